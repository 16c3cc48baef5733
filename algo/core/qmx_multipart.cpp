/*
 * Reads and writes 'T' container templates. A container is an eight-byte magic, a version byte, a
 * part count and a big-endian header CRC; then, per part, a 16-bit type, 32-bit length, 32-bit CRC
 * and the part's bytes; then a four-byte trailer. Each edit parses into a fixed-size part list
 * whose entries point into the source templates, changes the list, and writes a fresh container,
 * leaving the source template unchanged. Parts inside fusion templates are reached through a table
 * of accessors chosen by part type, and qmx_template_get_part joins both lookups.
 */
#include "qmx_multipart.h"

#include <cstring>

#include "formats_matchers/fmt_bytes.h"
#include "formats_matchers/qmx_fusion.h"
#include "lib_result.h"
#include "qmx_context.h"
#include "qmx_crc32.h"
#include "qmx_template.h"
#include "tlv_codec.h"

using qmx_fmt::get_be16;
using qmx_fmt::get_be32;
using qmx_fmt::put_be16;
using qmx_fmt::put_be32;

namespace {

const uint8_t kMagic[8] = {'K', 'O', 'R', 'V', 'A', 'N', 'E', 0};
const uint8_t kTrailer[4] = {0x46, 0x4F, 0x4F, 0x46};
constexpr uint16_t kTagFusion = 0x7F2E;
constexpr uint16_t kTagExtra = 0xA2;

qmx_part_list* list_new() {
  qmx_part_list* list = static_cast<qmx_part_list*>(malloc(sizeof(qmx_part_list)));
  if (list) memset(list, 0, sizeof(qmx_part_list));
  return list;
}

// Index of the entry of that type, or -1.
int find_entry(const qmx_part_list* list, uint32_t type) {
  for (int i = 0; i < list->count; ++i) {
    if (list->entries[i].type == type) return i;
  }
  return -1;
}

// A part type that the container can hold: the parser stops at type 0, and
// the field is 16 bits wide.
bool part_type_ok(uint32_t type) { return type != 0 && type <= 0xFFFF; }

// The list of one template: its parts when it is a container, else one
// entry for the whole template. NULL when a container does not parse, the
// type cannot be a part, or memory runs out.
qmx_part_list* list_of(const qmx_template* tpl) {
  const uint32_t type = qmx_template_get_type(tpl);
  // A container contributes its own parts, so merging two containers merges their parts rather
  // than nesting one container in the other.
  if (type == 'T') return qmx_multipart_parse(tpl);
  if (!part_type_ok(type)) return nullptr;
  qmx_part_list* list = list_new();
  if (!list) return nullptr;
  list->version = 1;
  list->count = 1;
  // The single entry points at the template's bytes, so the list is usable only while the template
  // lives; its CRC is computed so that the written container passes a full check.
  list->entries[0] = {static_cast<uint16_t>(type), tpl->length, tpl->data, qmx_crc32(tpl->data, tpl->length)};
  return list;
}

// Forces version 1, the only version qmx_multipart_write accepts, and passes the given image on to
// the new template.
qmx_template* write_with_image(qmx_part_list* list, qmx_image* image) {
  list->version = 1;
  qmx_template* result = qmx_multipart_write(list);
  if (result) qmx_template_set_image(result, image);
  return result;
}

void clear_outputs(const uint8_t** data_out, uint32_t* length_out) {
  if (data_out) *data_out = nullptr;
  if (length_out) *length_out = 0;
}

// ---- Accessors into fusion containers ----

int card_part(const uint8_t* data, uint32_t length, uint16_t, const uint8_t** data_out, uint32_t* length_out) {
  tlv_element card{};
  // The fusion parser fills only the requested element, and its codes are mapped to library codes.
  const int rc = qmx_fusion_to_parts(data, length, &card, nullptr, nullptr, nullptr);
  if (rc != 0) return qmx_result_code(rc);
  *data_out = card.value;
  *length_out = card.length;
  return 0;
}

int block_map_part(const uint8_t* data, uint32_t length, uint16_t, const uint8_t** data_out,
                   uint32_t* length_out) {
  tlv_element map{};
  const int rc = qmx_fusion_to_parts(data, length, nullptr, &map, nullptr, nullptr);
  if (rc != 0) return qmx_result_code(rc);
  // A missing map is a bad format even though the container parsed.
  if (!map.value) return LIB_ERR_BAD_FORMAT;
  *data_out = map.value;
  *length_out = map.length;
  return 0;
}

// The value of a tag under 7F2E then A2.
int extra_part(const uint8_t* data, uint32_t length, uint16_t tag, const uint8_t** data_out,
               uint32_t* length_out) {
  const uint16_t path[3] = {kTagFusion, kTagExtra, tag};
  tlv_element found{};
  if (!tlv_find_nested_tag(data, length, path, 3, &found)) return LIB_ERR_BAD_FORMAT;
  *data_out = found.value;
  *length_out = found.length;
  return 0;
}

int whole_part(const uint8_t* data, uint32_t length, uint16_t, const uint8_t** data_out, uint32_t* length_out) {
  *data_out = data;
  *length_out = length;
  return 0;
}

// The whole container when it carries a spectral map.
int spectral_fusion_part(const uint8_t* data, uint32_t length, uint16_t, const uint8_t** data_out,
                         uint32_t* length_out) {
  const uint8_t* map = nullptr;
  uint32_t map_length = 0;
  // Only the presence of that tag is checked; its value is discarded.
  if (extra_part(data, length, 0xC5, &map, &map_length) != 0) return LIB_ERR_BAD_FORMAT;
  return whole_part(data, length, 0, data_out, length_out);
}

// The accessor slot of a requested part type, -1 for none.
int accessor_slot(uint32_t type) {
  switch (type) {
    case 2: return 0;
    case 'B': return 1;
    case 'M': return 2;
    case 'O': return 3;
    case 'C':
    case 'I':
    case 'J': return 4;
    case 'N': return 5;
    case 'Q': return 6;
    case 'S': return 7;
    default: return -1;
  }
}

uint16_t part_tag(uint32_t type) {
  for (const qmx_template_part_tag& pair : qmx_template_part_tags) {
    if (pair.type == type) return pair.tag;
  }
  return 0;
}

int fusion_part(const uint8_t* data, uint32_t length, uint32_t type, const uint8_t** data_out,
                uint32_t* length_out) {
  const int slot = accessor_slot(type);
  if (slot < 0 || !qmx_part_accessors[slot]) return LIB_ERR_BAD_FORMAT;
  // Only the slots served by block_map_part or extra_part get a tag from the part-tag table, and a
  // type missing from that table gets tag 0.
  const uint16_t tag = (slot == 1 || slot == 2 || slot == 3 || slot == 6 || slot == 7) ? part_tag(type) : 0;
  return qmx_part_accessors[slot](data, length, tag, data_out, length_out);
}

}  // namespace

// Indexed by accessor_slot; fusion_part reports a bad format for a NULL entry.
const qmx_part_accessor qmx_part_accessors[8] = {card_part,  block_map_part,       extra_part, extra_part,
                                                 whole_part, spectral_fusion_part, extra_part, extra_part};

namespace {

// Reads a container into the caller's list (zeroed first); false when the
// data is not a container. An empty template gives an empty list.
bool parse_into(const qmx_template* tpl, qmx_part_list* list) {
  // A NULL or empty template counts as a valid container with no parts, which lets
  // qmx_multipart_put build a container from nothing.
  memset(list, 0, sizeof(qmx_part_list));
  if (!tpl || !tpl->data || tpl->length == 0) return true;
  const uint8_t* data = tpl->data;
  const uint32_t size = tpl->length;
  // The whole fixed header, CRC included, must be there before it is read.
  if (size < QMX_MULTIPART_HEADER_SIZE || memcmp(data, kMagic, sizeof(kMagic)) != 0) return false;
  const uint8_t count = data[9];
  // A count above the list's capacity is refused before any entry is stored.
  if (count > QMX_MULTIPART_MAX_PARTS) return false;
  list->version = data[8];
  list->count = count;
  list->header_crc = get_be32(data + 10);
  uint32_t pos = QMX_MULTIPART_HEADER_SIZE;
  bool ok = true;
  for (uint8_t i = 0; i < count && ok; ++i) {
    // Every comparison is against what is left, so nothing can wrap.
    const uint32_t left = size - pos;
    qmx_part_entry& entry = list->entries[i];
    ok = left >= QMX_MULTIPART_PART_HEADER_SIZE;
    if (ok) {
      entry.type = get_be16(data + pos);
      entry.length = get_be32(data + pos + 2);
      entry.crc = get_be32(data + pos + 6);
      // For example, with 70 bytes left and a 10-byte part header, the part's data may be at most
      // 60 bytes; a zero type is refused as well.
      ok = entry.type != 0 && entry.length <= left - QMX_MULTIPART_PART_HEADER_SIZE;
    }
    if (ok) {
      entry.data = data + pos + QMX_MULTIPART_PART_HEADER_SIZE;
      pos += QMX_MULTIPART_PART_HEADER_SIZE + entry.length;
    }
  }
  // Every part read and exactly the trailer left.
  return ok && size - pos == QMX_MULTIPART_TRAILER_SIZE;
}

}  // namespace

qmx_part_list* qmx_multipart_parse(const qmx_template* tpl) {
  qmx_part_list* list = list_new();
  if (!list) return nullptr;
  if (!parse_into(tpl, list)) {
    free(list);
    return nullptr;
  }
  return list;
}

uint32_t qmx_multipart_header_crc(const qmx_part_list* list) {
  // The CRC block has a fixed size and is zero-filled, so unused part slots contribute zeros and
  // the CRC depends only on the version, the count and the used entries.
  uint8_t block[QMX_MULTIPART_CRC_BLOCK_SIZE] = {};
  block[0] = list->version;
  block[1] = list->count;
  // The count is clamped so that a list claiming more parts than fit cannot write past the block,
  // while the count byte still holds the list's own value.
  const uint8_t count = list->count <= QMX_MULTIPART_MAX_PARTS ? list->count : QMX_MULTIPART_MAX_PARTS;
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t* p = block + 2 + i * QMX_MULTIPART_PART_HEADER_SIZE;
    put_be16(p, list->entries[i].type);
    put_be32(p + 2, list->entries[i].length);
    put_be32(p + 6, list->entries[i].crc);
  }
  return qmx_crc32(block, sizeof(block));
}

qmx_template* qmx_multipart_write(const qmx_part_list* list) {
  // A NULL list, a version other than 1, too many parts, or a part with a length but no data gives
  // NULL.
  if (!list || list->version != 1 || list->count > QMX_MULTIPART_MAX_PARTS) return nullptr;
  // The total is summed in 64 bits and refused above 32 bits, because the template length is a
  // 32-bit value.
  uint64_t total = QMX_MULTIPART_HEADER_SIZE + QMX_MULTIPART_TRAILER_SIZE;
  for (uint8_t i = 0; i < list->count; ++i) {
    const qmx_part_entry& entry = list->entries[i];
    if (entry.length && !entry.data) return nullptr;
    total += QMX_MULTIPART_PART_HEADER_SIZE + static_cast<uint64_t>(entry.length);
  }
  if (total > 0xFFFFFFFFu) return nullptr;
  uint8_t* buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(total)));
  if (!buffer) return nullptr;
  memcpy(buffer, kMagic, sizeof(kMagic));
  buffer[8] = 1;
  buffer[9] = list->count;
  put_be32(buffer + 10, qmx_multipart_header_crc(list));
  uint8_t* p = buffer + QMX_MULTIPART_HEADER_SIZE;
  for (uint8_t i = 0; i < list->count; ++i) {
    const qmx_part_entry& entry = list->entries[i];
    put_be16(p, entry.type);
    put_be32(p + 2, entry.length);
    put_be32(p + 6, entry.crc);
    p += QMX_MULTIPART_PART_HEADER_SIZE;
    if (entry.length) memcpy(p, entry.data, entry.length);
    p += entry.length;
  }
  memcpy(p, kTrailer, sizeof(kTrailer));
  // The buffer is freed once qmx_template_create returns, whatever it returned.
  qmx_template* result = qmx_template_create('T', buffer, static_cast<uint32_t>(total));
  free(buffer);
  return result;
}

qmx_template* qmx_multipart_merge(qmx_template* a, qmx_template* b) {
  // A NULL side gives a new reference to the other one, so the caller releases the result in every
  // case.
  if (!a) return qmx_template_retain(b);
  if (!b) return qmx_template_retain(a);
  qmx_part_list* list_a = list_of(a);
  if (!list_a) return nullptr;
  qmx_part_list* list_b = list_of(b);
  if (!list_b) {
    free(list_a);
    return nullptr;
  }
  qmx_template* result = nullptr;
  bool full = false;
  for (uint8_t i = 0; i < list_b->count && !full; ++i) {
    const qmx_part_entry& entry = list_b->entries[i];
    // For a type present in both, a's part is kept and b's skipped; b's other parts are appended
    // after a's, in their own order.
    if (find_entry(list_a, entry.type) >= 0) continue;  // the part from a wins
    // If one of b's parts would not fit, the whole merge gives NULL rather than a partial
    // container.
    if (list_a->count >= QMX_MULTIPART_MAX_PARTS) {
      full = true;
    } else {
      list_a->entries[list_a->count++] = entry;
    }
  }
  if (!full) {
    result = write_with_image(list_a, a->image);
    // b's image, when it has one, replaces a's on the result.
    if (result && b->image) qmx_template_set_image(result, b->image);
  }
  // The lists are freed only after writing, because their entries point into the data of a and b.
  free(list_a);
  free(list_b);
  return result;
}

qmx_template* qmx_multipart_put(qmx_template* tpl, uint32_t type, const uint8_t* data, uint32_t length) {
  // The type is checked, and a length without data refused, before anything is parsed.
  if (!part_type_ok(type) || (length && !data)) return nullptr;
  qmx_part_list* list = qmx_multipart_parse(tpl);
  if (!list) return nullptr;
  qmx_template* result = nullptr;
  // An existing part of the type is replaced in place, otherwise the part is appended; a NULL tpl
  // gives a new container holding just this part.
  if (list->count < QMX_MULTIPART_MAX_PARTS) {
    int index = find_entry(list, type);
    if (index < 0) index = list->count++;
    list->entries[index] = {static_cast<uint16_t>(type), length, data, qmx_crc32(data, length)};
    result = write_with_image(list, tpl ? tpl->image : nullptr);
  }
  free(list);
  return result;
}

int qmx_multipart_get(const qmx_template* tpl, uint32_t type, const uint8_t** data_out, uint32_t* length_out) {
  clear_outputs(data_out, length_out);
  // Looked up in place: a lookup never runs out of memory.
  qmx_part_list list;
  if (!parse_into(tpl, &list)) return LIB_ERR_BAD_FORMAT;
  const int index = find_entry(&list, type);
  if (index < 0) return LIB_ERR_NOT_FOUND;
  if (data_out) *data_out = list.entries[index].data;
  if (length_out) *length_out = list.entries[index].length;
  return 0;
}

qmx_template* qmx_multipart_remove(qmx_template* tpl, uint32_t type, const uint8_t** data_out,
                                   uint32_t* length_out) {
  clear_outputs(data_out, length_out);
  qmx_part_list* list = qmx_multipart_parse(tpl);
  if (!list) return nullptr;
  qmx_template* result = nullptr;
  const int index = find_entry(list, type);
  // A missing type gives NULL with the outputs left cleared; on success the outputs point into
  // tpl's bytes, not into the new template.
  if (index >= 0) {
    if (data_out) *data_out = list->entries[index].data;
    if (length_out) *length_out = list->entries[index].length;
    // The last entry moves into the gap, so removal can change the order of the remaining parts;
    // for example, removing X from X, Y, Z leaves Z, Y.
    list->entries[index] = list->entries[--list->count];
    result = write_with_image(list, tpl ? tpl->image : nullptr);
  }
  free(list);
  return result;
}

// Only containers are edited; any other type gives NULL.
qmx_template* qmx_template_remove_part(qmx_template* tpl, uint32_t type) {
  if (qmx_template_get_type(tpl) != 'T') return nullptr;
  return qmx_multipart_remove(tpl, type, nullptr, nullptr);
}

int qmx_multipart_has_part(const qmx_template* tpl, uint32_t type) {
  qmx_part_list list;
  return parse_into(tpl, &list) && find_entry(&list, type) >= 0 ? 1 : 0;
}

int qmx_template_has_part(const qmx_template* tpl, uint32_t type) {
  if (!tpl) return 0;
  if (qmx_template_get_type(tpl) == 'T') return qmx_multipart_has_part(tpl, type);
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // For other template types, a part counts only when qmx_template_get_part finds non-empty data,
  // so a zero-length part reads as absent.
  return qmx_template_get_part(tpl, type, &data, &length) == 0 && data && length ? 1 : 0;
}

int qmx_multipart_is_empty(const qmx_template* tpl) {
  // A NULL, empty or unparseable template counts as empty.
  if (!tpl || !tpl->data || tpl->length == 0) return 1;
  qmx_part_list* list = qmx_multipart_parse(tpl);
  if (!list) return 1;
  const int empty = list->count == 0 ? 1 : 0;
  free(list);
  return empty;
}

int qmx_multipart_check(const qmx_template* tpl, int level) {
  // Level 0 checks only the magic and the trailer at the end. Level 1 also parses the container
  // and compares the header CRC, and level 2 and above also compares every part's CRC. A parse
  // failure gives 0.
  if (!tpl || !tpl->data || tpl->length <= 7) return 0;
  const uint8_t* data = tpl->data;
  const uint32_t size = tpl->length;
  if (memcmp(data, kMagic, sizeof(kMagic)) != 0 ||
      memcmp(data + size - sizeof(kTrailer), kTrailer, sizeof(kTrailer)) != 0) {
    return 0;
  }
  if (level == 0) return 1;
  qmx_part_list* list = qmx_multipart_parse(tpl);
  if (!list) return 0;
  int valid = 1;
  if (level >= 1 && qmx_multipart_header_crc(list) != list->header_crc) valid = 0;
  if (valid && level >= 2) {
    for (uint8_t i = 0; i < list->count && valid; ++i) {
      const qmx_part_entry& entry = list->entries[i];
      if (qmx_crc32(entry.data, entry.length) != entry.crc) valid = 0;
    }
  }
  free(list);
  return valid;
}

int qmx_template_get_part(const qmx_template* tpl, uint32_t type, const uint8_t** data_out, uint32_t* length_out) {
  if (data_out) *data_out = nullptr;
  if (length_out) *length_out = 0;
  if (!tpl || !data_out || !length_out) return LIB_ERR_BAD_ARGUMENT;
  const uint32_t own = qmx_template_get_type(tpl);
  // A template asked for its own type yields its whole bytes.
  if (own == type) {
    *data_out = tpl->data;
    *length_out = tpl->length;
    return 0;
  }
  if (own == 'C' || own == 'N') return fusion_part(tpl->data, tpl->length, type, data_out, length_out);
  if (own != 'T') return LIB_ERR_BAD_FORMAT;
  const int rc = qmx_multipart_get(tpl, type, data_out, length_out);
  // Only a missing part falls through to the next lookup; a container that does not parse returns
  // its error.
  if (rc != LIB_ERR_NOT_FOUND) return rc;
  // No part of that type: look inside the container's fusion part.
  const uint8_t* fusion = nullptr;
  uint32_t fusion_length = 0;
  // A container without a 'C' part returns the code from that lookup.
  const int fusion_rc = qmx_multipart_get(tpl, 'C', &fusion, &fusion_length);
  if (fusion_rc != 0) return fusion_rc;
  return fusion_part(fusion, fusion_length, type, data_out, length_out);
}
