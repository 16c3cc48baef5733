// Fuzz target: the chip model's side of the wire. The input is a series of
// exchanges, each: one byte of driven length n, two bytes (little-endian) of
// clocked length (capped), then n driven bytes. Whatever the driver sends,
// the board answers within the clocked bytes and keeps its state sound.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/fp_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool placed = false;
  if (!placed) {
    fp_sim_install(0x0423, 5);
    fp_sim_place_finger(3, nullptr);  // made once: the finger's scene stays for every run
    placed = true;
  }
  fp_sim_fault_clear_all();
  size_t pos = 0;
  std::vector<uint8_t> rx;
  int exchanges = 0;
  while (pos + 3 <= size && exchanges++ < 64) {
    uint32_t driven = data[pos];
    uint32_t clocked = (data[pos + 1] | data[pos + 2] << 8) % 40000u;
    pos += 3;
    if (driven > size - pos) driven = static_cast<uint32_t>(size - pos);
    rx.assign(clocked + 1, 0xA5);
    fp_sim_spi_transfer(data + pos, driven, rx.data(), clocked);
    if (rx[clocked] != 0xA5) __builtin_trap();  // wrote past the clocked bytes
    pos += driven;
  }
  return 0;
}
