// Frames into the hub from two processes. The input is a run of records
// {u8 who, u32 length, frame}: who 0 or 1 sends the frame from that process,
// 2 or 3 ends process 0 or 1 (no frame). The hub refuses what it cannot
// decode, keeps its counts straight and leaks nothing.
#include <cstdint>
#include <cstring>

#include "hub.h"

using android::hardware::hub::Hub;
using android::hardware::hub::Options;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Hub hub{Options{}};
  Hub::Proc* procs[2] = {hub.addProc(-1, 100, 1000, 1000), hub.addProc(-1, 200, 2000, 2000)};
  bool dead[2] = {false, false};
  size_t at = 0;
  while (at + 5 <= size) {
    const uint8_t who = data[at] % 4;
    uint32_t len;
    memcpy(&len, data + at + 1, 4);
    at += 5;
    if (who >= 2) {
      if (!dead[who - 2]) hub.procDied(procs[who - 2]);
      dead[who - 2] = true;
      continue;
    }
    if (len > size - at) len = static_cast<uint32_t>(size - at);
    if (!dead[who]) hub.onMessage(procs[who], data + at, len, {});
    at += len;
  }
  return 0;
}
