// Helpers of the trusted application's data tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace fp::test {

// The fixed device secret of these tests: bytes 0x40, 0x41, ... 0x5F.
std::vector<uint8_t> test_device_secret();
void install_test_device_secret();

// A replay-protected partition that holds no anchor yet, as on a device whose
// databases were stored before anchors were kept: a database file a test
// writes itself is then taken (once) by the next load of its group.
void forget_database_anchors();

std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }
std::vector<uint8_t> from_hex(const std::string& h);

// "<python> <source>/tests/ta/<script>" for run_command.
std::string python_tool(const std::string& script);

// Number of captured log lines that contain `needle`. A test program that
// calls it keeps the secure world's log from its start (ta_test_log.cpp).
size_t log_has(const std::string& needle);

// The token key as the HAL gets it: asks keymaster64 (installed in the device
// root, with its key file in place) for the wrapped key.
std::vector<uint8_t> wrapped_key_from_keymaster();

// A device root ready for the trusted application through the host loader:
// trelk64, trelk64_factory and keymaster64 installed, the tests' device
// secret, and keymaster64's token key (bytes 0x3C + 5 i) in its key file.
// The token key.
std::vector<uint8_t> install_loader_images(const DeviceRoot& root);

}  // namespace fp::test
