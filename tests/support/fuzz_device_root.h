// Setup shared by the fuzz targets over stored files: a device root of their
// own with the tests' device secret.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tee/device_secret.h"
#include "tee/log.h"

namespace fp::fuzz {

// The device secret the fuzz targets' devices have.
inline void device_secret(uint8_t (&secret)[32]) {
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(0x40 + i);
}

// A device root named `name` in the working folder (the build tree), made
// afresh per run since libFuzzer may end the process without running exit
// handlers; the tests' device secret; the log silenced.
inline void use_device_root(const char* name) {
  std::string root = (std::filesystem::current_path() / name).string();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::create_directories(root);
  setenv("FP_DEVICE_ROOT", root.c_str(), 1);
  uint8_t secret[32];
  device_secret(secret);
  if (tee_device_secret_set(secret) != 0) abort();
  qsee_log_set_mask(0);
}

// A stored file's bytes, or none when it cannot be read.
inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

}  // namespace fp::fuzz
