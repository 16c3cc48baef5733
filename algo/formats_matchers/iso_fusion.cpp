// Fusion and qor templates: the TLV containers around a compact card.
#include "formats_matchers/fmt_bytes.h"
#include "iso_fusion_internal.h"
#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_format_codes.h"
#include "formats_matchers/qmx_fusion.h"
#include "tree_build.h"

using namespace qmx_fmt;

namespace {

// A1 collects copies of the card's extended data objects; A2 holds the proprietary object and the
// fusion parts.
constexpr uint16_t TAG_A1 = 0xA1;
constexpr uint16_t TAG_A2 = 0xA2;
constexpr uint16_t TAG_PROPRIETARY = 0x82;

}  // namespace

// Wraps a compact card in a tree under the card tag. A1 holds those card objects that are present,
// and A2 holds the proprietary object, the block map, the image record and the 6-byte size part,
// each only when available. Returns QMX_FMT_NOT_RECORD when the card has no valid length.
int qmx_iso_compactcard_to_iso_fusion(const uint8_t* card, uint32_t card_length, const qmx_orientation_field* orientation,
                                      const qmx_frequency_field* frequency, const uint8_t* pixels, int rows, int cols,
                                      uint8_t impression_type, uint8_t finger_quality, uint8_t** templ, uint32_t* length) {
  if (qmx_iso19794_2_compact_card_get_length(card, card_length) == 0) return QMX_FMT_NOT_RECORD;
  if (orientation == nullptr || rows < 0 || cols < 0 || rows > 0xFFFF || cols > 0xFFFF) return LIB_ERR_BAD_SIZE;
  // A zero row or column count means no image record and no size part.
  const bool sized = rows != 0 && cols != 0;
  uint8_t* map = nullptr;
  uint8_t* image = nullptr;
  uint32_t map_length = 0, image_length = 0;
  int rc = LIB_OK;
  // The block map needs both fields with their blocks, of equal size.
  if (frequency != nullptr && frequency->blocks_down > 0 && frequency->blocks_across > 0 &&
      frequency->blocks_down == orientation->blocks_down && frequency->blocks_across == orientation->blocks_across) {
    rc = fusion_block_map(orientation, frequency, true, &map, &map_length);
  }
  if (rc == 0 && pixels != nullptr && sized) {
    rc = qmx_fusion_qmximage_encode(pixels, rows, cols, 500, 500, impression_type, &image, &image_length);
  }
  // Size part: version 1, rows and columns as little-endian 16-bit values, then the quality. For
  // example, 400 x 300 gives 01 90 01 2C 01 followed by the quality byte.
  uint8_t size_part[6] = {1, 0, 0, 0, 0, finger_quality};
  put_le16(size_part + 1, static_cast<uint32_t>(rows));
  put_le16(size_part + 3, static_cast<uint32_t>(cols));

  // Every later step runs only while rc is 0, so the first failure skips the rest and ends in
  // tlv_delete.
  tlv_node* root = rc == 0 ? tlv_create(CC_TAG_CARD, 0, nullptr) : nullptr;
  if (rc == 0 && root == nullptr) rc = LIB_ERR_NO_MEMORY;
  tlv_node* a1 = rc == 0 ? tree_add_constructed(root, TAG_A1, &rc) : nullptr;
  tlv_node* a2 = rc == 0 ? tree_add_constructed(root, TAG_A2, &rc) : nullptr;
  tlv_element e;
  // A card object that cannot be read is left out, not treated as an error.
  static const uint16_t card_objects[] = {0x81, 0x90, 0x92, 0x93, 0x94};
  for (uint16_t tag : card_objects) {
    if (rc == 0 && qmx_cc_read_extended_data(card, card_length, 1, tag, &e) == 0) rc = tree_add_object(a1, tag, e.length, e.value);
  }
  if (rc == 0 && qmx_cc_read_extended_data(card, card_length, 0, TAG_PROPRIETARY, &e) == 0) {
    rc = tree_add_object(a2, TAG_PROPRIETARY, e.length, e.value);
  }
  if (rc == 0 && map != nullptr) rc = tree_add_object(a2, FUSION_TAG_BLOCK_MAP, map_length, map);
  if (rc == 0 && image != nullptr) rc = tree_add_object(a2, FUSION_TAG_IMAGE, image_length, image);
  if (rc == 0 && sized) rc = tree_add_object(a2, FUSION_TAG_IMAGE_SIZE, sizeof(size_part), size_part);
  if (rc == 0) {
    // The write consumes the tree; on failure the tree is deleted instead. Both temporary buffers
    // are freed on either path.
    rc = tree_write_and_delete(root, templ, length);
  } else {
    tlv_delete(root);
  }
  free(map);
  free(image);
  return rc;
}

// The same container without image pixels: the size part is still written when rows and columns
// are nonzero.
int qmx_iso_compactcard_to_iso_qor(const uint8_t* card, uint32_t card_length, const qmx_orientation_field* orientation,
                                   const qmx_frequency_field* frequency, int rows, int cols, uint8_t finger_quality,
                                   uint8_t** templ, uint32_t* length) {
  return qmx_iso_compactcard_to_iso_fusion(card, card_length, orientation, frequency, nullptr, rows, cols, 0,
                                           finger_quality, templ, length);
}

// Puts the parsed card tree under a QOR root together with a short-form block map. A parse that
// runs out of memory gives QMX_FMT_BAD_FIELDS; an unreadable buffer or a root that is not a card
// gives QMX_FMT_BAD_BLOCK.
int qmx_iso_compactcard_to_qor(const uint8_t* card, uint32_t card_length, const qmx_orientation_field* orientation,
                               const qmx_frequency_field* frequency, uint8_t** templ, uint32_t* length) {
  tlv_node* tree = nullptr;
  int rc = tlv_parse_buffer(card, card_length, &tree);
  if (rc == LIB_ERR_NO_MEMORY) return QMX_FMT_BAD_FIELDS;
  if (rc != 0 || tree->tag != CC_TAG_CARD) {
    tlv_delete(tree);
    return QMX_FMT_BAD_BLOCK;
  }
  uint8_t* map = nullptr;
  uint32_t map_length = 0;
  tlv_node* root = nullptr;
  // Fails with LIB_ERR_BAD_SIZE when either field is missing, empty or of a different size; this
  // ends as QMX_FMT_BAD_FIELDS.
  rc = fusion_block_map(orientation, frequency, false, &map, &map_length);
  if (rc == 0) {
    root = tlv_create(FUSION_TAG_QOR, 0, nullptr);
    rc = root == nullptr ? LIB_ERR_NO_MEMORY : tlv_append_child(root, tree);
  }
  if (rc == 0) {
    // Without this, the card tree would be deleted twice: once with the root and once on its own
    // below.
    tree = nullptr;  // the qor root owns the card's tree now
    rc = tree_add_object(root, FUSION_TAG_BLOCK_MAP, map_length, map);
  }
  if (rc == 0) {
    rc = tree_write_and_delete(root, templ, length);
    // The root has been consumed by the write and must not be deleted again.
    root = nullptr;
  }
  tlv_delete(root);
  tlv_delete(tree);
  free(map);
  // Every failure after parsing is reported as QMX_FMT_BAD_FIELDS.
  return rc == 0 ? LIB_OK : QMX_FMT_BAD_FIELDS;
}

// Adds one object to the first A2 found anywhere in the parsed tree; a template without A2 gives
// LIB_ERR_BAD_SIZE.
int qmx_iso_fusion_insert(const uint8_t* templ, uint32_t length, uint16_t tag, const uint8_t* data, uint32_t size,
                          uint8_t** result, uint32_t* result_length) {
  tlv_node* root = nullptr;
  if (int rc = tlv_parse_buffer(templ, length, &root)) return rc;
  tlv_node* a2 = tlv_find_tag_in_tree(root, TAG_A2);
  int rc = a2 == nullptr ? LIB_ERR_BAD_SIZE : tree_add_object(a2, tag, size, data);
  if (rc != 0) {
    tlv_delete(root);
    return rc;
  }
  return tree_write_and_delete(root, result, result_length);
}

// Strips the image object and writes back everything else.
int qmx_fusion_to_qor(const uint8_t* templ, uint32_t length, uint8_t** result, uint32_t* result_length) {
  tlv_node* root = nullptr;
  if (int rc = tlv_parse_buffer(templ, length, &root)) return rc;
  tlv_node* image = tlv_find_tag_in_tree(root, FUSION_TAG_IMAGE);
  if (image == nullptr || image == root) {  // a bare image is no template to strip
    tlv_delete(root);
    return QMX_FMT_BAD_BLOCK;
  }
  tlv_remove(image);
  tlv_delete(image);
  return tree_write_and_delete(root, result, result_length);
}

// Splits a card-rooted or QOR-rooted template into the card and its block map, image and size
// part. Parts that are not found stay zeroed, and null outputs are skipped.
int qmx_fusion_to_parts(const uint8_t* templ, uint32_t length, tlv_element* card, tlv_element* c1, tlv_element* c2,
                        tlv_element* c3) {
  tlv_element parts[4] = {};
  tlv_element root;
  // The root element must span exactly `length` bytes, so trailing or missing bytes reject the
  // template.
  if (templ == nullptr || tlv_read_validate(templ, &root, length) != length) return QMX_FMT_BAD_BLOCK;
  static const uint16_t tags[3] = {FUSION_TAG_BLOCK_MAP, FUSION_TAG_IMAGE, FUSION_TAG_IMAGE_SIZE};
  if (root.tag == CC_TAG_CARD) {
    // A card-rooted template is itself the card; its fusion parts are looked up under A2.
    parts[0] = {CC_TAG_CARD, length, templ};
    for (int i = 0; i < 3; ++i) {
      const uint16_t path[2] = {TAG_A2, tags[i]};
      tlv_find_nested_tag(root.value, root.length, path, 2, &parts[i + 1]);
    }
  } else if (root.tag == FUSION_TAG_QOR) {
    tlv_element first;
    const uint32_t size = tlv_read_validate(root.value, &first, root.length);
    // In a QOR template the first child must be the card; the parts are searched across the root's
    // value.
    if (size == 0 || first.tag != CC_TAG_CARD) return QMX_FMT_BAD_BLOCK;
    parts[0] = {CC_TAG_CARD, size, root.value};
    for (int i = 0; i < 3; ++i) tlv_find_tag(root.value, root.length, tags[i], &parts[i + 1]);
  } else {
    return QMX_FMT_BAD_BLOCK;
  }
  tlv_element* outs[4] = {card, c1, c2, c3};
  for (int i = 0; i < 4; ++i) {
    if (outs[i] != nullptr) *outs[i] = parts[i];
  }
  return LIB_OK;
}

// Only the card part is decoded; the block map and image are ignored.
int qmx_fusion_to_minutiastruct(const uint8_t* templ, uint32_t length, qmx_minutiastruct* minutiae) {
  tlv_element card{};
  if (int rc = qmx_fusion_to_parts(templ, length, &card, nullptr, nullptr, nullptr)) return rc;
  return qmx_convert_iso_compactcard_to_minutiastruct(card.value, card.length, minutiae);
}

int qmx_qor_to_minutiastruct(const uint8_t* templ, uint32_t length, qmx_minutiastruct* minutiae) {
  return qmx_fusion_to_minutiastruct(templ, length, minutiae);
}
