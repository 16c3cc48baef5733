// The chips of the product, one descriptor each: hardware id, the chip
// driver's kind, frame size, the values of the device layer's and the chip
// driver's own tables, the calibration, configuration set and algorithm
// option row the chip takes, and the chip's quirks by name.
//
// Everything that asks about a chip reads its descriptor: the sensor driver
// builds its chip table and its device table from these rows (their layouts
// are kept, so whoever reads those tables sees them as before) and switches
// on the kind; the configuration record picks its set by the row's key; the
// algorithm wrapper's option table is checked against the rows at compile
// time; the virtual board builds its chips from them; the HAL takes its
// finger-up rule from them; the tools list the board's chips from them. The
// rows live beside the records that cross the world boundary because all of
// those stand on this floor (cmake/layers.txt): the HAL may not include the
// trusted application's headers, nor the trusted application the board's.
//
// Adding a chip is one row here, plus its analogue front end on the board
// (sim/chip_kinds.cpp); docs/adding-a-chip.md lists what else a new size or
// a new kind needs and the tests that tell what was missed.
#pragma once

#include <cstddef>
#include <cstdint>

// The chip driver's register families, named as the driver names them. The
// number is the chip type that the driver's and the device layer's tables
// store; the code asks for the name.
enum class vorantis_chip_kind : int32_t {
  none = 0,  // no chip the driver runs (an id it does not know)
  vorantis160_3 = 2,
  vorantis160_2 = 3,
  vorantis56_3 = 4,
  vorantis56_2 = 5,
  vorantis88_3 = 6,
  vorantis88_2 = 7,
  vorantis64_3 = 8,
  vorantis56_64_3 = 9,
};

// The kind a stored chip type names; none for any other number.
constexpr vorantis_chip_kind vorantis_chip_kind_of(int64_t type) {
  return type >= 2 && type <= 9 ? static_cast<vorantis_chip_kind>(type) : vorantis_chip_kind::none;
}

// The number a table stores for a kind.
constexpr int32_t vorantis_chip_type(vorantis_chip_kind kind) { return static_cast<int32_t>(kind); }

// The vorantis64_3 and vorantis56_64_3 kinds detect the finger through their
// sample-mode, capture-extension and DC registers (0xA0, 0xA4, 0xDC); the
// driver's detection and sampling writes differ for them throughout.
constexpr bool vorantis_kind_detects_by_dc_level(vorantis_chip_kind kind) {
  return kind == vorantis_chip_kind::vorantis64_3 || kind == vorantis_chip_kind::vorantis56_64_3;
}

// The configuration set (fp_ta_config.cpp) a chip takes over the defaults.
enum class fp_ta_config_set : uint8_t {
  // None of its own: the configuration logs the id as unknown and takes the
  // 0x041x set, as it does for any id it has no set for.
  none,
  set_041x,
  set_0423,
  set_0422,
};

// A revision gate that no revision reaches (revisions are one byte).
constexpr uint16_t VORANTIS_NO_REVISION = 0xFFFF;

// What one chip does differently from the others of its kind, where the code
// used to ask for its hardware id.
struct vorantis_chip_quirks_t {
  // Which wire byte (b0 b1 b2) of the 3-byte revision register holds the
  // revision.
  uint8_t revision_wire_byte = 1;
  // The finger-zone read-out also reads the first group of zone detail
  // registers (0x78) ahead of the second (0x8C): 24 bytes instead of 12.
  bool zone_detail_a = false;
  // Wake detection is armed through detect control register 0x7C.
  bool wake_through_7c = false;
  // The chip has detect control register 0xF0; from this revision on,
  // finger-down and wake detection are armed through it.
  uint16_t f0_detect_from_revision = VORANTIS_NO_REVISION;
  // From this revision on the chip arms finger-down detection ahead of the
  // capture (capture mode 12, when the configuration waits for the finger),
  // reports full coverage in its calibration status, and such captures leave
  // the calibration alone.
  uint16_t prearm_from_revision = VORANTIS_NO_REVISION;
  // The mark map is sized for this chip, the one whose configuration set
  // enables it.
  bool mark_map = false;
};

struct vorantis_chip_desc_t {
  uint16_t hw_id;
  vorantis_chip_kind kind;  // the driver's and the device layer's chip type
  uint8_t width;            // frame width: sensor columns
  uint8_t height;           // frame height: sensor rows
  uint8_t depth;            // bits per pixel
  uint8_t col_unit;         // pixels per column unit of the capture window
  bool in_driver;           // the chip driver identifies it (a chip-table row)
  bool in_device;           // the device layer runs it (a device-table row)
  // Clock words, one per layer's table: the device layer's row and the chip
  // driver's row each carry their own, and they disagree because they are two
  // layers' records, not one setting: the device layer's is 8000 for the
  // vorantis160_3 and vorantis56_3 kinds (0x0431, 0x0418, 0x0434) and 5000
  // for the others, the chip driver's 8000 for every chip. No operation reads
  // either (the device record keeps its copy as `clock_word`, the driver
  // none): neither times anything, so the disagreement changes no behaviour.
  // Both stay as the two tables give them, since the tables' readers see their
  // rows whole. 0 where the chip has no row in that table.
  uint16_t device_clock_word;
  uint16_t driver_clock_word;
  // The navigation matcher's column margin, column search range, row search
  // range, navigation image width and height (device table).
  uint16_t nav[5];
  // The capture calibration holds gain rows for this id (vorantis_cac.cpp,
  // one or more per chip, chosen by hardware id and revision).
  bool calibration_rows;
  fp_ta_config_set config_set;
  // The algorithm wrapper's option row for this size (fp_algo_option.cpp,
  // `chip_name`); the wrapper finds it by the frame's width and height, and a
  // static assertion there holds the two together.
  const char* option_row;
  vorantis_chip_quirks_t quirks;
};

// Searched in this order; the driver's and the device layer's tables keep it.
inline constexpr vorantis_chip_desc_t VORANTIS_CHIPS[] = {
    // id, kind, width, height, depth, col unit, driver, device, device clock, driver clock, nav,
    //   calibration, configuration set, option row, quirks
    {0x0431, vorantis_chip_kind::vorantis160_3, 160, 160, 8, 8, false, true, 8000, 0, {24, 4, 8, 80, 80},  //
     true, fp_ta_config_set::none, "VTS0418", {}},
    {0x0432, vorantis_chip_kind::vorantis160_2, 160, 160, 8, 8, false, true, 5000, 0, {24, 4, 8, 80, 80},  //
     true, fp_ta_config_set::none, "VTS0418", {}},
    {0x0418, vorantis_chip_kind::vorantis160_3, 160, 160, 8, 8, true, true, 8000, 8000, {24, 4, 8, 80, 80},  //
     true, fp_ta_config_set::none, "VTS0418", {}},
    {0x0433, vorantis_chip_kind::vorantis160_2, 160, 160, 8, 8, true, true, 5000, 8000, {24, 4, 8, 80, 80},  //
     true, fp_ta_config_set::none, "VTS0418", {}},
    {0x0434, vorantis_chip_kind::vorantis56_3, 56, 192, 8, 8, true, true, 8000, 8000, {24, 4, 8, 80, 80},  //
     true, fp_ta_config_set::none, "VTS0412", {}},
    {0x0435, vorantis_chip_kind::vorantis56_2, 56, 192, 8, 8, true, true, 5000, 8000, {24, 4, 8, 80, 80},  //
     true, fp_ta_config_set::none, "VTS0412", {}},
    {0x0415, vorantis_chip_kind::vorantis88_3, 88, 112, 8, 8, true, true, 5000, 8000, {10, 6, 8, 44, 56},  //
     true, fp_ta_config_set::set_041x, "VTS0415", {.f0_detect_from_revision = 0x17, .prearm_from_revision = 0x30}},
    // Known to the chip driver, refused by the device layer.
    {0x0436, vorantis_chip_kind::vorantis88_2, 88, 112, 8, 8, true, false, 0, 8000, {0, 0, 0, 0, 0},  //
     false, fp_ta_config_set::none, "VTS0415", {}},
    {0x0423, vorantis_chip_kind::vorantis64_3, 64, 150, 8, 8, true, true, 5000, 8000, {10, 6, 8, 32, 75},  //
     true, fp_ta_config_set::set_0423, "VTS0423", {.revision_wire_byte = 2, .zone_detail_a = true, .mark_map = true}},
    {0x0422, vorantis_chip_kind::vorantis56_64_3, 56, 64, 8, 8, true, true, 5000, 8000, {10, 6, 8, 28, 32},  //
     true, fp_ta_config_set::set_0422, "VTS0422", {.zone_detail_a = true, .wake_through_7c = true}},
};

constexpr size_t VORANTIS_CHIP_COUNT = sizeof VORANTIS_CHIPS / sizeof VORANTIS_CHIPS[0];

// The row of a hardware id, or null.
constexpr const vorantis_chip_desc_t* vorantis_chip_desc(uint32_t hw_id) {
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) {
    if (chip.hw_id == hw_id) return &chip;
  }
  return nullptr;
}

// The quirks of a hardware id; an unknown id has none.
constexpr vorantis_chip_quirks_t vorantis_chip_quirks(uint32_t hw_id) {
  const vorantis_chip_desc_t* chip = vorantis_chip_desc(hw_id);
  return chip != nullptr ? chip->quirks : vorantis_chip_quirks_t{};
}

// The chip the mark map is sized for.
constexpr const vorantis_chip_desc_t& vorantis_mark_map_chip() {
  const vorantis_chip_desc_t* found = nullptr;
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) {
    if (chip.quirks.mark_map) found = &chip;
  }
  return *found;
}

// A chip of this revision has passed a revision gate of its row. The
// revision is taken whole: a value reported wider than the register's byte
// is not cut down to pass a gate it does not reach.
constexpr bool vorantis_chip_from_revision(uint32_t revision, uint16_t gate) {
  return gate != VORANTIS_NO_REVISION && revision >= gate;
}

// The chip has detect control register 0xF0 (at any revision).
constexpr bool vorantis_chip_has_detect_f0(uint32_t hw_id) {
  return vorantis_chip_quirks(hw_id).f0_detect_from_revision != VORANTIS_NO_REVISION;
}

// Finger-down and wake detection go through detect control register 0xF0.
constexpr bool vorantis_chip_detects_through_f0(uint32_t hw_id, uint32_t revision) {
  return vorantis_chip_from_revision(revision, vorantis_chip_quirks(hw_id).f0_detect_from_revision);
}

// The chip pre-arms finger-down detection (see prearm_from_revision).
constexpr bool vorantis_chip_prearms(uint32_t hw_id, uint32_t revision) {
  return vorantis_chip_from_revision(revision, vorantis_chip_quirks(hw_id).prearm_from_revision);
}

// The trusted application arms wake detection through a detect control
// register for this chip (0x7C or 0xF0), so the chip raises its interrupt when
// the finger leaves; on every other chip a lift is seen only by asking.
constexpr bool vorantis_chip_interrupts_on_lift(uint32_t hw_id, uint32_t revision) {
  return vorantis_chip_quirks(hw_id).wake_through_7c || vorantis_chip_detects_through_f0(hw_id, revision);
}

// What the rows must hold for the tables built from them: one row per id, a
// kind the driver runs, a revision byte within the 3-byte register, a chip
// for the mark map, and a driver clock word exactly where the driver has a
// row (and a device clock word where the device layer has one).
constexpr bool vorantis_chips_consistent() {
  int mark_map_chips = 0;
  for (size_t i = 0; i < VORANTIS_CHIP_COUNT; ++i) {
    const vorantis_chip_desc_t& chip = VORANTIS_CHIPS[i];
    for (size_t j = i + 1; j < VORANTIS_CHIP_COUNT; ++j) {
      if (VORANTIS_CHIPS[j].hw_id == chip.hw_id) return false;
    }
    if (vorantis_chip_kind_of(vorantis_chip_type(chip.kind)) == vorantis_chip_kind::none) return false;
    if (chip.quirks.revision_wire_byte > 2) return false;
    if (chip.in_driver != (chip.driver_clock_word != 0)) return false;
    if (chip.in_device != (chip.device_clock_word != 0)) return false;
    mark_map_chips += chip.quirks.mark_map ? 1 : 0;
  }
  return mark_map_chips == 1;
}
static_assert(vorantis_chips_consistent(), "the chip rows contradict themselves");
