// Building and writing the BER-TLV trees of cards and templates.
#include "tree_build.h"

#include "formats_matchers/qmx_format_codes.h"

namespace qmx_fmt {

int tree_add_object(tlv_node* parent, uint16_t tag, uint32_t length, const uint8_t* value) {
  tlv_node* node = tlv_create(tag, length, value);
  if (node == nullptr) return LIB_ERR_NO_MEMORY;
  const int rc = tlv_append_child(parent, node);
  // A node whose append failed is not attached to parent, so it is deleted here.
  if (rc != 0) tlv_delete(node);
  return rc;
}

// The node is returned so that children can be appended to it.
tlv_node* tree_add_constructed(tlv_node* parent, uint16_t tag, int* rc) {
  tlv_node* node = tlv_create(tag, 0, nullptr);
  *rc = node == nullptr ? LIB_ERR_NO_MEMORY : tlv_append_child(parent, node);
  if (*rc != 0) {
    tlv_delete(node);
    return nullptr;
  }
  return node;
}

int tree_write_and_delete(tlv_node* root, uint8_t** out, uint32_t* length) {
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  const int rc = tlv_write_tree(root, &buffer, &size);
  // The tree is deleted before rc is checked, so the caller must not use root afterwards, even on
  // failure.
  tlv_delete(root);
  if (rc != 0) return rc;
  *out = buffer;
  *length = size;
  return LIB_OK;
}

}  // namespace qmx_fmt
