#include "chip_kinds.h"

#include <array>
#include <iterator>

namespace fpsim {
namespace {

// Gain tables of the chip families (entry 0 the largest gain).
constexpr double kGains9804[18] = {9.8039, 9.2593, 8.6207, 8.0645, 7.4627, 6.8493, 6.2893, 5.6818, 5.1020,
                                   4.5249, 3.9370, 3.3445, 2.7624, 2.1882, 1.6234, 1.2887, 1.1455, 1.0};
constexpr double kGains1282[18] = {12.8205, 12.0482, 11.2360, 10.4167, 9.6154, 8.8496, 8.0645, 7.2993, 6.4935,
                                   5.7143,  4.9505,  4.1841,  3.4014,  2.6247, 1.8727, 1.4144, 1.2019, 1.0};
constexpr double kGains8547[18] = {8.5470, 7.6336, 6.8966, 6.0241, 5.3476, 4.6948, 4.0323, 3.5211, 3.0211,
                                   2.5253, 2.2026, 1.8868, 1.5528, 1.3736, 1.1834, 1.0,    1.0,    1.0};
constexpr double kGains7141[18] = {7.1415, 6.5057, 5.8145, 5.1539, 4.6089, 4.0675, 3.5116, 3.1164, 2.6957,
                                   2.2743, 2.0095, 1.7441, 1.4796, 1.3354, 1.1666, 1.0,    1.0,    1.0};

constexpr double kScales88[4] = {1.0, 1.29, 1.6383, 2.6704};
constexpr uint8_t kWords88[4] = {20, 4, 16, 0};
constexpr double kScales64[7] = {1.0, 1.1716, 1.3941, 1.7563, 1.8944, 2.6371, 4.1256};
constexpr uint8_t kWords64[7] = {7, 6, 5, 4, 3, 2, 1};

constexpr FrontEndRow kFe160a{kGains9804, 5.62, 255, nullptr, nullptr, 0, 0.0};
constexpr FrontEndRow kFe56{kGains1282, 7.98, 255, nullptr, nullptr, 0, 0.0};
constexpr FrontEndRow kFe160{kGains8547, 3.1, 127, nullptr, nullptr, 0, 0.0};
constexpr FrontEndRow kFe88{kGains8547, 2.8622, 127, kScales88, kWords88, 4, 0.0};
constexpr FrontEndRow kFe64{kGains7141, 2.8935, 127, kScales64, kWords64, 7, 0.095};
constexpr FrontEndRow kFe5664{kGains7141, 2.8935, 127, kScales64, kWords64, 7, 0.0};

// Detect zones: 8 x 8 pixel squares; zone z = column index x row count + row index.
constexpr ZoneLayout kZones160{4, 3, {16, 56, 88, 128}, {20, 76, 132, 0}};
constexpr ZoneLayout kZones88{3, 4, {8, 40, 72, 0}, {10, 38, 66, 94}};
constexpr ZoneLayout kZones64{3, 4, {8, 24, 48, 0}, {128, 90, 52, 14}};
constexpr ZoneLayout kZones5664{3, 4, {8, 24, 40, 0}, {4, 20, 36, 52}};
// The 192 x 56 chips watch the same three columns spread over their length.
constexpr ZoneLayout kZones56{3, 4, {8, 24, 40, 0}, {16, 64, 112, 160}};

// The analogue side of each chip of the product's rows.
struct Analogue {
  uint16_t hw_id;
  const FrontEndRow* front_end;
  const ZoneLayout* zones;
};
constexpr Analogue kAnalogue[] = {
    {0x0418, &kFe160, &kZones160},  {0x0433, &kFe160, &kZones160},  {0x0434, &kFe56, &kZones56},
    {0x0435, &kFe56, &kZones56},    {0x0415, &kFe88, &kZones88},    {0x0436, &kFe88, &kZones88},
    {0x0423, &kFe64, &kZones64},    {0x0422, &kFe5664, &kZones5664},
    // Older 160 x 160 parts that the chip driver does not know.
    {0x0431, &kFe160a, &kZones160}, {0x0432, &kFe160a, &kZones160},
};

constexpr const Analogue* analogue_of(uint16_t hw_id) {
  for (const Analogue& a : kAnalogue) {
    if (a.hw_id == hw_id) return &a;
  }
  return nullptr;
}

// The board carries exactly the product's chips, each with its analogue side.
constexpr bool every_chip_has_its_analogue_side() {
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) {
    if (analogue_of(chip.hw_id) == nullptr) return false;
  }
  for (const Analogue& a : kAnalogue) {
    if (vorantis_chip_desc(a.hw_id) == nullptr) return false;
  }
  return std::size(kAnalogue) == VORANTIS_CHIP_COUNT;
}
static_assert(every_chip_has_its_analogue_side(), "every chip row needs its front end and zones here, and only those");

// The chips as the board runs them: identity, size, the driver's kind (none
// for a chip the driver does not identify, as the board answers for it) and
// the revision byte from the chip's row.
constexpr std::array<ChipKind, VORANTIS_CHIP_COUNT> board_kinds() {
  std::array<ChipKind, VORANTIS_CHIP_COUNT> kinds{};
  for (size_t i = 0; i < VORANTIS_CHIP_COUNT; ++i) {
    const vorantis_chip_desc_t& chip = VORANTIS_CHIPS[i];
    const Analogue* a = analogue_of(chip.hw_id);
    kinds[i] = ChipKind{chip.hw_id, chip.in_driver ? chip.kind : vorantis_chip_kind::none, chip.height, chip.width,
                        chip.quirks.revision_wire_byte, a->front_end, a->zones};
  }
  return kinds;
}
constexpr std::array<ChipKind, VORANTIS_CHIP_COUNT> kKinds = board_kinds();

constexpr ZoneLayout kZonesGeneric{3, 4, {8, 28, 48, 0}, {4, 20, 36, 52}};
constexpr ChipKind kGeneric{0, vorantis_chip_kind::none, 64, 64, 1, &kFe88, &kZonesGeneric};

}  // namespace

bool chip_kind_known(uint16_t hw_id) {
  for (const ChipKind& k : kKinds) {
    if (k.hw_id == hw_id) return true;
  }
  return false;
}

const ChipKind& chip_kind(uint16_t hw_id) {
  for (const ChipKind& k : kKinds) {
    if (k.hw_id == hw_id) return k;
  }
  return kGeneric;
}

void zone_origin(const ZoneLayout& layout, int z, int* row, int* col) {
  int g = z / layout.row_count;
  int h = z % layout.row_count;
  *col = layout.col_origin[g];
  *row = layout.row_origin[h];
}

}  // namespace fpsim
