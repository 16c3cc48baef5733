// BER-TLV codec and tree of the template containers.
//
// Tags are one or two bytes, held in 16 bits (the first byte high for a
// two-byte tag: 0xC000 class, 0x2000 constructed, 0x1F00, number 1..127 in the
// low byte). Lengths are definite, written in the shortest of the forms
// 0..127 | 81 n | 82 nn | 83 nnn, so a length must fit 24 bits to be written.
//
// Result codes: 0 success, 4 buffer does not validate (or a tree that cannot
// be encoded), 5 element cannot be read, 9 out of memory or missing node,
// 14 parent is not constructed.
#pragma once

#include <cstdint>

#include "lib_result.h"

constexpr uint32_t TLV_MAX_LENGTH = 0xFFFFFFu;   // largest length the codec can write
constexpr int TLV_VALIDATE_FRAMES = 8;           // pending levels tlv_validate_buffer keeps
constexpr int TLV_MAX_DEPTH = 32;                // constructed levels tlv_parse_buffer descends

// One element: tag, value length and a pointer to the value bytes.
struct tlv_element {
  uint16_t tag;
  uint32_t length;
  const uint8_t* value;
};

// One tree node (one heap block). A constructed node has length 0 and no
// value; its length comes from its children. A primitive node's value bytes
// are neither copied nor owned.
struct tlv_node {
  uint16_t tag;
  uint32_t length;
  const uint8_t* value;
  tlv_node* parent;
  tlv_node* next;
  tlv_node* prev;
  tlv_node* first_child;
  tlv_node* last_child;
  int32_t child_count;
};

extern "C" {

// Tags and lengths.
uint16_t tlv_make_tag(uint32_t tag_class, int constructed, uint32_t number);  // 0 for number >= 128
uint32_t tlv_tag_size(uint16_t tag);                 // 1, 2, or 0 when the value is not a tag
uint32_t tlv_tag_class(uint16_t tag);                // 0..3 (3 for a value that is not a tag)
int tlv_is_constructed(uint16_t tag);
int tlv_is_primitive(uint16_t tag);
uint32_t tlv_length_size(uint32_t length);           // 1, 2, 3 or 4
uint32_t tlv_write_tag(uint8_t* buffer, uint16_t tag);          // bytes written, 0 for a non-tag
uint32_t tlv_write_length(uint8_t* buffer, uint32_t length);    // bytes written, 0 above 24 bits
uint32_t tlv_read_tag(const uint8_t* buffer, uint16_t* tag);    // bytes read, 0 (tag 0) when malformed
uint32_t tlv_read_length(const uint8_t* buffer, uint32_t* length);  // bytes read, 0 (length 0) when not definite

// Single elements.
// Writes tag, length and a copy of the value; total size, or 0 when the tag
// is not a tag or the length cannot be written.
uint32_t tlv_write(uint8_t* buffer, const tlv_element* element);
// Unchecked reader for buffers known to hold the whole element: total size,
// or 0 with the record zeroed when the tag or the length form is bad.
uint32_t tlv_read(const uint8_t* buffer, tlv_element* element);
// Size of the element at the buffer as encoded there (0 when unreadable).
uint32_t tlv_get_buffer_length(const uint8_t* buffer);
// Checked reader: 0 with the record zeroed when the tag, the length bytes or
// the value would pass the available bytes, or are malformed.
uint32_t tlv_read_validate(const uint8_t* buffer, tlv_element* element, uint32_t available);
// 0 when the buffer is a well-formed sequence of elements whose constructed
// elements nest within TLV_VALIDATE_FRAMES pending levels, else 4.
int tlv_validate_buffer(const uint8_t* buffer, uint32_t length);
// 1 and the element when a top-level element has the tag, else 0.
int tlv_find_tag(const uint8_t* buffer, uint32_t length, uint16_t tag, tlv_element* element);
// Follows a path of tags down through nested values: 1 and the last element, else 0.
int tlv_find_nested_tag(const uint8_t* buffer, uint32_t length, const uint16_t* path, uint32_t path_length,
                        tlv_element* element);

// Tree.
// New unlinked node; null when out of memory, when the tag is not a tag or a
// primitive length cannot be written.
tlv_node* tlv_create(uint16_t tag, uint32_t length, const uint8_t* value);
int tlv_insert_child(tlv_node* parent, tlv_node* child);   // first child; 9 null child, 14 primitive parent
int tlv_append_child(tlv_node* parent, tlv_node* child);   // last child; same results
void tlv_remove(tlv_node* node);                            // unlink from the parent; nothing for a root
void tlv_delete(tlv_node* node);                            // free node and subtree (does not unlink node)
// Tree of the element at the start of the buffer, which holds `length` bytes:
// 0, 5 (unreadable or truncated element, nesting deeper than TLV_MAX_DEPTH)
// or 9; on failure nothing stays allocated and *root is null.
int tlv_parse_buffer(const uint8_t* buffer, uint32_t length, tlv_node** root);
tlv_node* tlv_find_tag_in_tree(tlv_node* node, uint16_t tag);
tlv_node* tlv_find_child(tlv_node* node, uint16_t tag);
// Primitive: the length field; constructed: the encoded size of its children
// (UINT32_MAX when that does not fit 32 bits).
uint32_t tlv_get_length(const tlv_node* node);
// Encoded size through *size_out; with buffer_out, a new heap buffer of
// exactly that size holding the node (the caller frees it). 0, 9 when the
// allocation fails or node is null, 4 when some length passes 24 bits.
int tlv_write_tree(const tlv_node* node, uint8_t** buffer_out, uint32_t* size_out);

uint16_t tlv_get_tag(const tlv_node* node);
const uint8_t* tlv_get_value(const tlv_node* node);
tlv_node* tlv_get_parent(const tlv_node* node);
tlv_node* tlv_get_next(const tlv_node* node);
tlv_node* tlv_get_prev(const tlv_node* node);
tlv_node* tlv_get_child(const tlv_node* node);
tlv_node* tlv_get_last_child(const tlv_node* node);

}  // extern "C"
