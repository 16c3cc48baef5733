// The chip's side of the SPI protocol.
//
// One chip-select cycle is one exchange. Its first byte is a register address
// or a command code. For a register, the bytes driven after the header are the
// value to write; when nothing is driven after the header the chip clocks the
// register's value out instead (a read). Values travel most significant byte
// first. The status register 0x14 and register 0xF4 take one dummy byte after
// the address.
//
// Interrupt status (registers 0x18 and 0x1C, the latter clears on read):
//   bit 0  finger event (this bit is the interrupt line)
//   bit 1  the chip's own calibration finished (pre-arm mode)
//   bit 2  image read-out error
//   bit 7  command complete (does not raise the line)
#include <cstring>

#include "board_state.h"

namespace fpsim {
namespace {

bool is_command(uint8_t op) {
  switch (op) {
    case 0x24: case 0x28: case 0x2C: case 0x30: case 0x34: case 0x38: case 0xF8:
      return true;
    default:
      return false;
  }
}

uint32_t header_length(uint8_t address) { return (address == 0x14 || address == 0xF4) ? 2 : 1; }

uint32_t reg_value(const Chip& c, uint8_t address) {
  uint32_t v = 0;
  const std::vector<uint8_t>& r = c.regs[address];
  for (size_t i = 0; i < r.size() && i < 4; ++i) v = (v << 8) | r[i];
  return v;
}

bool prearm_mode(const Chip& c) {
  for (uint8_t byte : c.regs[0x58]) {
    if (byte != 0) return true;
  }
  return false;
}

void wake(Chip& c) {
  c.power = FP_SIM_ACTIVE;
  c.settle_left = 0;
}

void complete(Chip& c) {
  if (c.no_completion > 0) {
    --c.no_completion;
    return;
  }
  c.irq = static_cast<uint8_t>(c.irq | 0x80);
}

DetectRule detect_rule(const Chip& c) {
  if (vorantis_chip_has_detect_f0(c.hw_id)) {
    switch (reg_value(c, 0xF0)) {
      case 0x00040060: return DetectRule::Down;
      case 0x00060060: return DetectRule::Up;
      default: return DetectRule::Change;
    }
  }
  switch (reg_value(c, 0x7C)) {
    case 0x00900FFF: return DetectRule::Down;
    case 0x14020FFF: return DetectRule::Down;  // the vorantis64_3 kind's finger-down control
    case 0x20900FFF: return DetectRule::Up;
    default: return DetectRule::Change;
  }
}

void arm(Board& b) {
  Chip& c = b.chip;
  c.armed = true;
  c.rule = detect_rule(c);
  c.baseline_present = finger_present(b);
  evaluate_detection(b);
}

uint8_t read_status(Chip& c) {
  if (c.status_fault) return c.status_fault_value;
  if (c.settle_left > 0) {
    --c.settle_left;
    return static_cast<uint8_t>(c.status_awake | 0x0E);
  }
  return c.power == FP_SIM_ACTIVE ? c.status_awake : 0x10;
}

uint8_t read_irq_clear(Board& b) {
  Chip& c = b.chip;
  uint8_t v = c.irq;
  c.irq = 0;
  // In pre-arm mode the chip calibrates itself while a finger rests on it; a
  // cycle takes a few status reads and starts again after each clear.
  if (prearm_mode(c) && finger_present(b)) {
    if (c.calibration_countdown == 0) {
      c.calibration_countdown = c.calibration_reads;
    } else if (--c.calibration_countdown == 0) {
      c.irq = static_cast<uint8_t>(c.irq | 0x02);
      c.calibration_passed = true;
    }
  } else {
    c.calibration_countdown = 0;
  }
  update_line(b);
  return v;
}

// Fills `out` with n bytes of register `address` in wire order.
void read_register(Board& b, uint8_t address, uint8_t* out, uint32_t n) {
  Chip& c = b.chip;
  uint8_t value[32] = {};
  uint32_t width = 0;
  switch (address) {
    case 0x00:
      value[0] = static_cast<uint8_t>(c.hw_id >> 8);
      value[1] = static_cast<uint8_t>(c.hw_id);
      width = 2;
      break;
    case 0x04:
      memcpy(value, c.revision_bytes, 3);
      width = 3;
      break;
    case 0x14:
      value[0] = read_status(c);
      width = 1;
      break;
    case 0x18:
      value[0] = c.irq;
      width = 1;
      break;
    case 0x1C:
      value[0] = read_irq_clear(b);
      width = 1;
      break;
    case 0x3C: {
      uint8_t levels[12];
      uint16_t map = covered_zone_map(b, levels);
      memcpy(value, c.zone_base, 11);
      uint8_t last = c.calibration_passed ? 0x02 : 0x00;
      if (prearm_mode(c) && (map & 0x0FFF) == 0x0FFF) last |= 0x04;
      value[11] = last;
      width = 12;
      break;
    }
    case 0x78:
      if (vorantis_chip_quirks(c.hw_id).zone_detail_a) memcpy(value, c.zone_base, 12);
      width = 12;
      break;
    case 0x80:
      value[0] = static_cast<uint8_t>(c.zone_map >> 8);
      value[1] = static_cast<uint8_t>(c.zone_map);
      width = 2;
      break;
    case 0x8C:
      memcpy(value, c.zone_level, 12);
      width = 12;
      break;
    default: {
      const std::vector<uint8_t>& r = c.regs[address];
      width = static_cast<uint32_t>(r.size() < sizeof value ? r.size() : sizeof value);
      if (width > 0) memcpy(value, r.data(), width);
      break;
    }
  }
  for (uint32_t i = 0; i < n; ++i) out[i] = i < width ? value[i] : 0x00;
}

void write_register(Board& b, uint8_t address, const uint8_t* value, uint32_t n) {
  Chip& c = b.chip;
  c.regs[address].assign(value, value + n);
  wake(c);
  if (address == 0x08 && n >= 1 && value[0] == 0x55) chip_soft_reset(b);
}

void read_out(Board& b, uint8_t* rx, uint32_t clocked) {
  Chip& c = b.chip;
  // The command slot and one turnaround byte come before the image data.
  if (clocked >= 1) rx[0] = 0x00;
  if (clocked >= 2) rx[1] = 0x00;
  if (clocked <= 2) {
    c.irq = static_cast<uint8_t>(c.irq | 0x04);  // a read-out without data
    c.frame_ready = false;
    return;
  }
  uint32_t n = clocked - 2;
  uint8_t* data = rx + 2;
  bool error = false;
  if (!c.frame_ready) {
    memset(data, 0x00, n);
    error = true;
  } else {
    uint32_t have = static_cast<uint32_t>(c.frame.size());
    uint32_t copy = n < have ? n : have;
    memcpy(data, c.frame.data(), copy);
    if (n > have) {
      memset(data + copy, 0xFF, n - copy);  // clocked past the frame: the FIFO ran dry
      error = true;
    }
    c.frame_ready = false;
  }
  if (c.readout_errors > 0) {
    --c.readout_errors;
    for (uint32_t i = 0; i < n; i += 7) data[i] ^= 0x5A;
    error = true;
  }
  if (error) c.irq = static_cast<uint8_t>(c.irq | 0x04);
}

void command(Board& b, uint8_t op, uint8_t* rx, uint32_t clocked) {
  Chip& c = b.chip;
  switch (op) {
    case 0x24:  // finger query: latch the zone map and the zone levels
      wake(c);
      c.zone_map = covered_zone_map(b, c.zone_level);
      complete(c);
      break;
    case 0x28:  // arm finger detection, chip stays awake
      wake(c);
      arm(b);
      complete(c);
      break;
    case 0x2C:
      read_out(b, rx, clocked);
      break;
    case 0x30:  // capture one frame
      wake(c);
      c.armed = false;
      front_end_capture(b);
      ++c.frames_captured;
      complete(c);
      break;
    case 0x34:  // regular sleep, finger detection armed
      c.power = FP_SIM_SLEEP;
      c.settle_left = c.settle_reads;
      arm(b);
      break;
    case 0x38:  // deep sleep, no detection
      c.power = FP_SIM_DEEP_SLEEP;
      c.settle_left = c.settle_reads;
      c.armed = false;
      break;
    default:  // 0xF8
      wake(c);
      complete(c);
      break;
  }
  update_line(b);
}

}  // namespace

void chip_soft_reset(Board& b) {
  Chip& c = b.chip;
  c.irq = 0;
  c.armed = false;
  c.power = FP_SIM_ACTIVE;
  c.settle_left = 0;
  c.status_awake = c.bad_reset ? c.bad_reset_value : 0x1E;
  c.frame_ready = false;
  c.calibration_countdown = 0;
  c.calibration_passed = false;
  c.zone_map = 0;
  update_line(b);
}

void chip_power_up(Board& b) {
  Chip& c = b.chip;
  for (std::vector<uint8_t>& r : c.regs) r.clear();
  c.regs[0xC4] = {0x12};  // transmitter on
  memset(c.zone_level, 0, sizeof c.zone_level);
  memset(c.zone_base, 0, sizeof c.zone_base);
  for (int z = 0; z < 12; ++z) c.zone_base[z] = static_cast<uint8_t>(0x20 + 3 * z);
  chip_soft_reset(b);
}

void chip_transfer(Board& b, const uint8_t* tx, uint32_t tx_length, uint8_t* rx, uint32_t clocked) {
  std::vector<uint8_t> scratch;
  if (rx == nullptr) {
    scratch.resize(clocked);
    rx = scratch.data();
  }
  memset(rx, 0x00, clocked);
  if (tx == nullptr || tx_length == 0 || clocked == 0) return;  // MOSI never driven
  uint8_t op = tx[0];
  if (is_command(op)) {
    command(b, op, rx, clocked);
    return;
  }
  uint32_t header = header_length(op);
  if (tx_length > header) {
    write_register(b, op, tx + header, tx_length - header);
  } else if (clocked > header) {
    read_register(b, op, rx + header, clocked - header);
  }
}

}  // namespace fpsim
