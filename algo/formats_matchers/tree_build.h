// Building and writing the BER-TLV trees of cards and templates.
#pragma once

#include <cstdint>

#include "tlv_codec.h"

namespace qmx_fmt {

// Appends a primitive object (value not copied: it must outlive the write):
// 0, 9, 14.
int tree_add_object(tlv_node* parent, uint16_t tag, uint32_t length, const uint8_t* value);
// Appends an empty constructed node; null with *rc set when that fails.
tlv_node* tree_add_constructed(tlv_node* parent, uint16_t tag, int* rc);
// Writes the tree into a new heap buffer and deletes the tree, whatever the
// outcome; the outputs are set only on success.
int tree_write_and_delete(tlv_node* root, uint8_t** out, uint32_t* length);

}  // namespace qmx_fmt
