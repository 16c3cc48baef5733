// BER-TLV codec and tree.
//
// Everything that reads outside data is bounded by the bytes the caller says
// it has; only tlv_read (and tlv_get_buffer_length) trust the buffer, for
// callers that already validated it.
#include "tlv_codec.h"

namespace {

// Accepts a tag whose high byte has all five low bits set (the two-byte marker) and whose low byte
// is a tag number from 1 to 127. Example: 0x9F02 passes, while 0x9F00 and 0x9F80 do not.
bool is_two_byte_tag(uint16_t tag) {
  uint32_t low = tag & 0xFFu;
  // Every two-byte tag that the reader accepts (number 1..127) can be sized
  // and written back, so a parsed tree always serialises again.
  return (tag >> 8) != 0 && ((tag >> 8) & 0x1Fu) == 0x1Fu && low >= 1 && low <= 127;
}

// Any value below 256 whose low five bits are not the 0x1F marker counts as a one-byte tag, 0x00
// included.
bool is_one_byte_tag(uint16_t tag) { return tag < 256 && (tag & 0x1Fu) != 0x1Fu; }

// Tag at buffer with `available` bytes: size 1 or 2, 0 when malformed or short.
uint32_t read_tag_bounded(const uint8_t* buffer, uint32_t available, uint16_t* tag) {
  *tag = 0;
  if (available < 1) return 0;
  uint8_t b0 = buffer[0];
  if ((b0 & 0x1Fu) != 0x1Fu) {
    *tag = b0;
    return 1;
  }
  if (available < 2) return 0;
  uint8_t b1 = buffer[1];
  // The marker calls for a second byte. A second byte with its top bit set would announce further
  // tag bytes, and a zero byte is not a tag number, so both are refused. Only two-byte tags with
  // numbers 1..127 are ever read.
  if (b1 == 0 || (b1 & 0x80u)) return 0;
  *tag = static_cast<uint16_t>((b0 << 8) | b1);
  return 2;
}

// Definite length at buffer: size 1..4, 0 when indefinite, reserved or short.
uint32_t read_length_bounded(const uint8_t* buffer, uint32_t available, uint32_t* length) {
  *length = 0;
  if (available < 1) return 0;
  uint8_t b0 = buffer[0];
  if (b0 < 0x80u) {
    *length = b0;
    return 1;
  }
  // The low seven bits count the length bytes that follow, and only one to three are taken, so
  // lengths stay below 2^24. Example: 82 01 2C gives 300 and a size of 3.
  uint32_t n = b0 & 0x7Fu;
  if (n < 1 || n > 3 || available < n + 1) return 0;
  uint32_t v = 0;
  for (uint32_t i = 1; i <= n; ++i) v = (v << 8) | buffer[i];
  *length = v;
  return n + 1;
}

// A failed read leaves the element with no tag, zero length and a null value, so callers never see
// stale fields.
void zero(tlv_element* e) {
  e->tag = 0;
  e->length = 0;
  e->value = nullptr;
}

// Encoded value length of a node, wide so that huge trees are noticed, and
// whether every length in it fits the 24-bit forms.
uint64_t value_length(const tlv_node* node, bool* ok) {
  // ok is only ever set to false, never back to true, so one bad node anywhere marks the whole
  // walk; callers start it at true.
  if (!tlv_tag_size(node->tag)) *ok = false;
  // Primitive nodes report their stored length. Constructed nodes ignore theirs and are sized from
  // their children.
  if (!tlv_is_constructed(node->tag)) {
    if (node->length > TLV_MAX_LENGTH) *ok = false;
    return node->length;
  }
  uint64_t sum = 0;
  for (const tlv_node* c = node->first_child; c; c = c->next) {
    uint64_t len = value_length(c, ok);
    // Each child adds its own header. A child length too wide for 32 bits is clamped only to pick
    // the four-byte length size. Example: two one-byte-tag children of lengths 1 and 200 add 3 +
    // 203, giving 206.
    sum += tlv_tag_size(c->tag) + tlv_length_size(len > TLV_MAX_LENGTH ? 0xFFFFFFFFu : static_cast<uint32_t>(len)) + len;
  }
  if (sum > TLV_MAX_LENGTH) *ok = false;
  return sum;
}

// Writes the node and its subtree into out, which must hold the size tlv_write_tree computes. The
// ok flag is ignored here, so the tree must already have passed value_length. Each nested call
// recomputes its own subtree length.
uint32_t write_node(const tlv_node* node, uint8_t* out) {
  bool ok = true;
  uint32_t len = static_cast<uint32_t>(value_length(node, &ok));
  uint32_t n = tlv_write_tag(out, node->tag);
  n += tlv_write_length(out + n, len);
  if (tlv_is_constructed(node->tag)) {
    for (const tlv_node* c = node->first_child; c; c = c->next) n += write_node(c, out + n);
  } else if (len) {
    // A node made without value bytes encodes as zeros rather than reading
    // through a null pointer.
    if (node->value) memcpy(out + n, node->value, len);
    else memset(out + n, 0, len);
    n += len;
  }
  return n;
}

// Splices the child at the front (first) or back of the parent's doubly linked child list, setting
// the other end when the list was empty. The child's old parent and sibling pointers are
// overwritten, so a node still in another list must be detached with tlv_remove first.
void link_child(tlv_node* parent, tlv_node* child, bool first) {
  child->parent = parent;
  if (first) {
    child->prev = nullptr;
    child->next = parent->first_child;
    if (parent->first_child) parent->first_child->prev = child;
    else parent->last_child = child;
    parent->first_child = child;
  } else {
    child->next = nullptr;
    child->prev = parent->last_child;
    if (parent->last_child) parent->last_child->next = child;
    else parent->first_child = child;
    parent->last_child = child;
  }
  parent->child_count++;
}

// A null child, such as a failed tlv_create would pass, reports LIB_ERR_NO_MEMORY. A primitive
// parent cannot hold children and gets LIB_ERR_BAD_SIZE.
int add_child(tlv_node* parent, tlv_node* child, bool first) {
  if (!child || !parent) return LIB_ERR_NO_MEMORY;
  if (!tlv_is_constructed(parent->tag)) return LIB_ERR_BAD_SIZE;
  link_child(parent, child, first);
  return LIB_OK;
}

// Builds the children of `parent` from its value bytes.
int parse_children(tlv_node* parent, const uint8_t* value, uint32_t length, int depth) {
  // Depth counts nesting from 1 at the root, so recursion stays within TLV_MAX_DEPTH however
  // deeply the input nests.
  if (depth > TLV_MAX_DEPTH) return LIB_ERR_UNREADABLE;
  uint32_t offset = 0;
  while (offset < length) {
    tlv_element e;
    // Each element is bounded by the bytes left in the parent's value, so a child never reaches
    // past its parent.
    uint32_t size = tlv_read_validate(value + offset, &e, length - offset);
    if (!size) return LIB_ERR_UNREADABLE;
    // The node borrows e.value, a pointer into the parsed buffer, so that buffer must outlive the
    // tree.
    tlv_node* child = tlv_create(e.tag, e.length, e.value);
    if (!child) return LIB_ERR_NO_MEMORY;
    link_child(parent, child, false);
    // Empty constructed elements get no children; the others recurse into their value.
    if (tlv_is_constructed(e.tag) && e.length != 0) {
      int rc = parse_children(child, e.value, e.length, depth + 1);
      // Children already linked stay on the parent when this fails; tlv_parse_buffer frees them by
      // deleting the root.
      if (rc) return rc;
    }
    offset += size;
  }
  return LIB_OK;
}

}  // namespace

extern "C" {

// The class is clamped to 3, and the constructed flag sets bit 0x20 of the first byte. Numbers up
// to 30 fit in that byte, numbers 31..127 take the 0x1F marker plus a second byte, and larger
// numbers give 0. Example: class 2, primitive, number 40 gives 0x9F28; class 2, constructed,
// number 5 gives 0xA5.
uint16_t tlv_make_tag(uint32_t tag_class, int constructed, uint32_t number) {
  uint32_t cls = tag_class > 3 ? 3 : tag_class;
  uint32_t first = (cls << 6) | (constructed ? 0x20u : 0u);
  if (number <= 30) return static_cast<uint16_t>(first | number);
  if (number <= 127) return static_cast<uint16_t>(((first | 0x1Fu) << 8) | number);
  return 0;
}

uint32_t tlv_tag_size(uint16_t tag) {
  if (is_one_byte_tag(tag)) return 1;
  if (is_two_byte_tag(tag)) return 2;
  return 0;
}

// The class is the top two bits of the first tag byte. Tags of neither form report class 3.
uint32_t tlv_tag_class(uint16_t tag) {
  if (is_one_byte_tag(tag)) return (tag >> 6) & 3u;
  if (is_two_byte_tag(tag)) return (tag >> 14) & 3u;
  return 3;
}

// The flag is the same bit in either form: 0x20 of a one-byte tag, 0x2000 of a two-byte tag.
// Malformed tags count as primitive.
int tlv_is_constructed(uint16_t tag) {
  if (is_one_byte_tag(tag)) return (tag & 0x20u) ? 1 : 0;
  if (is_two_byte_tag(tag)) return (tag & 0x2000u) ? 1 : 0;
  return 0;
}

int tlv_is_primitive(uint16_t tag) { return tlv_is_constructed(tag) ? 0 : 1; }

// Example: 300 is written as 82 01 2C, so it needs 3. Everything from 65536 up reports 4, even
// lengths that tlv_write_length refuses.
uint32_t tlv_length_size(uint32_t length) {
  if (length < 128) return 1;
  if (length < 256) return 2;
  if (length < 65536) return 3;
  return 4;
}

uint32_t tlv_write_tag(uint8_t* buffer, uint16_t tag) {
  switch (tlv_tag_size(tag)) {
    case 1:
      buffer[0] = static_cast<uint8_t>(tag);
      return 1;
    case 2:
      buffer[0] = static_cast<uint8_t>(tag >> 8);
      buffer[1] = static_cast<uint8_t>(tag);
      return 2;
    default:
      return 0;
  }
}

// Lengths below 128 take the short form. Longer ones take 0x80 plus the byte count, followed by
// the value big-endian.
uint32_t tlv_write_length(uint8_t* buffer, uint32_t length) {
  if (length > TLV_MAX_LENGTH) return 0;
  uint32_t size = tlv_length_size(length);
  if (size == 1) {
    buffer[0] = static_cast<uint8_t>(length);
    return 1;
  }
  buffer[0] = static_cast<uint8_t>(0x80u | (size - 1));
  for (uint32_t i = 1; i < size; ++i) buffer[i] = static_cast<uint8_t>(length >> (8 * (size - 1 - i)));
  return size;
}

// Passing the largest size a tag (2) or length header (4) can take means well-formed input is
// never refused for shortness. Bytes are still read only as far as the first byte calls for, and
// the caller must guarantee they exist.
uint32_t tlv_read_tag(const uint8_t* buffer, uint16_t* tag) { return read_tag_bounded(buffer, 2, tag); }

uint32_t tlv_read_length(const uint8_t* buffer, uint32_t* length) { return read_length_bounded(buffer, 4, length); }

// The buffer must have room for tag, length and value. An unknown tag or overlong length returns 0
// without writing, and value is read only when length is nonzero.
uint32_t tlv_write(uint8_t* buffer, const tlv_element* element) {
  if (!tlv_tag_size(element->tag) || element->length > TLV_MAX_LENGTH) return 0;
  uint32_t n = tlv_write_tag(buffer, element->tag);
  n += tlv_write_length(buffer + n, element->length);
  if (element->length) memcpy(buffer + n, element->value, element->length);
  return n + element->length;
}

// The unchecked reader is the checked one without a limit: a header is at
// most six bytes, and a 24-bit length never passes the limit.
uint32_t tlv_read(const uint8_t* buffer, tlv_element* element) { return tlv_read_validate(buffer, element, UINT32_MAX); }

// Gives the encoded size of the element at buffer, header plus value, or 0 when its header is
// malformed.
uint32_t tlv_get_buffer_length(const uint8_t* buffer) {
  tlv_element e;
  return tlv_read(buffer, &e);
}

uint32_t tlv_read_validate(const uint8_t* buffer, tlv_element* element, uint32_t available) {
  uint16_t tag;
  uint32_t length;
  uint32_t ts = read_tag_bounded(buffer, available, &tag);
  uint32_t ls = ts ? read_length_bounded(buffer + ts, available - ts, &length) : 0;
  // The test is written as a subtraction so that ts + ls + length cannot wrap; a nonzero ls means
  // ts + ls already fit in available. Example: with available 4 and bytes 04 05, length 5 exceeds
  // 2, so the result is 0.
  if (!ls || length > available - ts - ls) {
    zero(element);
    return 0;
  }
  element->tag = tag;
  element->length = length;
  element->value = buffer + ts + ls;
  return ts + ls + length;
}

// Walks every nested element with an explicit stack of TLV_VALIDATE_FRAMES frames instead of
// recursion, and nesting deeper than that is reported malformed. Example: for 30 03 02 01 05,
// reading 30 03 exhausts and drops the top frame, then its 3 value bytes are pushed. Reading 02 01
// 05 empties that frame, and a primitive at depth 0 returns LIB_OK.
int tlv_validate_buffer(const uint8_t* buffer, uint32_t length) {
  struct Frame {
    const uint8_t* start;
    uint32_t length;
    uint32_t position;
  };
  Frame stack[TLV_VALIDATE_FRAMES];
  int depth = 1;
  stack[0] = {buffer, length, 0};
  for (;;) {
    Frame& top = stack[depth - 1];
    tlv_element e;
    uint32_t size = tlv_read_validate(top.start + top.position, &e, top.length - top.position);
    if (!size) return LIB_ERR_MALFORMED;
    top.position += size;
    // Only levels that still have elements to read hold a frame.
    if (top.position >= top.length) --depth;
    if (tlv_is_constructed(e.tag)) {
      if (depth == TLV_VALIDATE_FRAMES) return LIB_ERR_MALFORMED;
      stack[depth++] = {e.value, e.length, 0};
    } else if (depth == 0) {
      return LIB_OK;
    }
  }
}

// Only sibling elements at this one level are scanned, and the first matching tag wins. A
// malformed element ends the scan with 0, the same result as a missing tag.
int tlv_find_tag(const uint8_t* buffer, uint32_t length, uint16_t tag, tlv_element* element) {
  uint32_t offset = 0;
  while (offset < length) {
    tlv_element e;
    uint32_t size = tlv_read_validate(buffer + offset, &e, length - offset);
    if (!size) return 0;
    if (e.tag == tag) {
      *element = e;
      return 1;
    }
    offset += size;
  }
  return 0;
}

// Each path entry is searched for inside the value of the previous match, so path {A, B} finds B
// among A's direct children. element is left untouched unless the whole path matches.
int tlv_find_nested_tag(const uint8_t* buffer, uint32_t length, const uint16_t* path, uint32_t path_length,
                        tlv_element* element) {
  if (path_length == 0) return 0;
  tlv_element e{};
  const uint8_t* b = buffer;
  uint32_t n = length;
  for (uint32_t i = 0; i < path_length; ++i) {
    if (!tlv_find_tag(b, n, path[i], &e)) return 0;
    b = e.value;
    n = e.length;
  }
  *element = e;
  return 1;
}

// Constructed nodes drop length and value, because their size comes from their children. Primitive
// nodes keep value as a borrowed pointer. Malformed tags and overlong primitive lengths return
// null.
tlv_node* tlv_create(uint16_t tag, uint32_t length, const uint8_t* value) {
  if (!tlv_tag_size(tag)) return nullptr;
  bool constructed = tlv_is_constructed(tag);
  if (!constructed && length > TLV_MAX_LENGTH) return nullptr;
  auto* node = static_cast<tlv_node*>(malloc(sizeof(tlv_node)));
  if (!node) return nullptr;
  node->tag = tag;
  node->length = constructed ? 0 : length;
  node->value = constructed ? nullptr : value;
  node->parent = node->next = node->prev = node->first_child = node->last_child = nullptr;
  node->child_count = 0;
  return node;
}

int tlv_insert_child(tlv_node* parent, tlv_node* child) { return add_child(parent, child, true); }

int tlv_append_child(tlv_node* parent, tlv_node* child) { return add_child(parent, child, false); }

// Detaches the node from its parent and siblings without freeing it. A root or already detached
// node is left as it is.
void tlv_remove(tlv_node* node) {
  if (!node || !node->parent) return;
  tlv_node* parent = node->parent;
  if (node->prev) node->prev->next = node->next;
  else parent->first_child = node->next;
  if (node->next) node->next->prev = node->prev;
  else parent->last_child = node->prev;
  parent->child_count--;
  node->parent = node->next = node->prev = nullptr;
}

// Frees the node and its whole subtree but not the borrowed value bytes. It does not unlink the
// node from its own parent, so a node still in a tree must be removed first.
void tlv_delete(tlv_node* node) {
  if (!node) return;
  while (node->first_child) {
    tlv_node* child = node->first_child;
    tlv_remove(child);
    tlv_delete(child);
  }
  free(node);
}

// Only the first element at buffer is parsed, and any bytes after it are ignored. Primitive values
// in the tree point into buffer. On failure the partial tree is freed and root stays null.
int tlv_parse_buffer(const uint8_t* buffer, uint32_t length, tlv_node** root) {
  *root = nullptr;
  tlv_element e;
  if (!buffer || !tlv_read_validate(buffer, &e, length)) return LIB_ERR_UNREADABLE;
  tlv_node* node = tlv_create(e.tag, e.length, e.value);
  if (!node) return LIB_ERR_NO_MEMORY;
  if (tlv_is_constructed(e.tag)) {
    int rc = parse_children(node, e.value, e.length, 1);
    if (rc) {
      tlv_delete(node);
      return rc;
    }
  }
  *root = node;
  return LIB_OK;
}

// Searches depth-first through node, its later siblings and all their descendants, in encoding
// order; the first match wins.
tlv_node* tlv_find_tag_in_tree(tlv_node* node, uint16_t tag) {
  for (tlv_node* n = node; n; n = n->next) {
    if (n->tag == tag) return n;
    if (tlv_node* found = tlv_find_tag_in_tree(n->first_child, tag)) return found;
  }
  return nullptr;
}

// Only direct children are searched.
tlv_node* tlv_find_child(tlv_node* node, uint16_t tag) {
  if (!node) return nullptr;
  for (tlv_node* c = node->first_child; c; c = c->next) {
    if (c->tag == tag) return c;
  }
  return nullptr;
}

// Returns the value length rebuilt from the subtree, clamped to UINT32_MAX. Unlike tlv_write_tree,
// it does not reject trees too long to encode.
uint32_t tlv_get_length(const tlv_node* node) {
  if (!node) return 0;
  bool ok = true;
  uint64_t len = value_length(node, &ok);
  return len > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(len);
}

// With buffer_out null, only the size is reported. The buffer comes from malloc and belongs to the
// caller. A malformed tag or a length above TLV_MAX_LENGTH anywhere in the tree gives
// LIB_ERR_MALFORMED before anything is allocated.
int tlv_write_tree(const tlv_node* node, uint8_t** buffer_out, uint32_t* size_out) {
  if (size_out) *size_out = 0;
  if (!node) return LIB_ERR_NO_MEMORY;
  bool ok = true;
  uint64_t len = value_length(node, &ok);
  if (!ok) return LIB_ERR_MALFORMED;
  // A true ok means len fits in the 24-bit forms, so the casts lose nothing.
  uint32_t total = tlv_tag_size(node->tag) + tlv_length_size(static_cast<uint32_t>(len)) + static_cast<uint32_t>(len);
  if (buffer_out) {
    auto* out = static_cast<uint8_t*>(malloc(total));
    if (!out) return LIB_ERR_NO_MEMORY;
    write_node(node, out);
    *buffer_out = out;
  }
  if (size_out) *size_out = total;
  return LIB_OK;
}

uint16_t tlv_get_tag(const tlv_node* node) { return node ? node->tag : 0; }
// Constructed nodes hold a null value; their content lives in their children.
const uint8_t* tlv_get_value(const tlv_node* node) { return node ? node->value : nullptr; }
tlv_node* tlv_get_parent(const tlv_node* node) { return node ? node->parent : nullptr; }
tlv_node* tlv_get_next(const tlv_node* node) { return node ? node->next : nullptr; }
tlv_node* tlv_get_prev(const tlv_node* node) { return node ? node->prev : nullptr; }
tlv_node* tlv_get_child(const tlv_node* node) { return node ? node->first_child : nullptr; }
tlv_node* tlv_get_last_child(const tlv_node* node) { return node ? node->last_child : nullptr; }

}  // extern "C"
