// Helpers shared by the test suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fp::test {

// A fresh device root for one test: a temporary folder that FP_DEVICE_ROOT
// names while the object lives; removed with everything in it afterwards.
class DeviceRoot {
 public:
  DeviceRoot();
  ~DeviceRoot();
  DeviceRoot(const DeviceRoot&) = delete;
  DeviceRoot& operator=(const DeviceRoot&) = delete;

  const std::string& path() const { return path_; }
  // Host path of a device path ("/data/..." -> "<root>/data/...").
  std::string host(const std::string& device_path) const;
  // Copies the built image `name` (trelk64, keymaster64, ...) into the device
  // folder `folder` as "<name>.so", or as "<as>.so" (the factory image
  // trelk64_factory in place of trelk64, as a factory's device carries it).
  void install_image(const std::string& name, const std::string& folder = "/vendor/etc/firmware",
                     const std::string& as = "") const;

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

// Folders of the build and the source tree.
std::string source_dir();
std::string binary_dir();
std::string firmware_dir();

// The emulator that runs the build's programs in a cross build (CTest's
// FP_TEST_EMULATOR), or null when they run on this host as they are.
const char* test_emulator();

// Death tests in the "threadsafe" style, which starts the test program afresh
// for each statement (the test processes have threads); in a cross build the
// program is started through the emulator.
void use_threadsafe_death_tests();

// Whole-file helpers.
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_exists(const std::string& path);

// Runs a command through the shell with `input` on its standard input;
// returns the exit status and fills `output` with its standard output.
int run_command(const std::string& command, const std::vector<uint8_t>& input, std::string* output);

// Walks every allocation of `op` through the platform heap's failure switch:
// for n = 1, 2, ... the n-th allocation fails, `op` runs and `check(n,
// result)` judges the outcome, until a run finishes without reaching the
// armed failure. `op` returns its result code. Returns the number of runs
// with a failed allocation. The heap's live count must be back where it was
// after every run, which the sweep asserts.
int sweep_allocation_failures(const std::function<int()>& op,
                              const std::function<void(int n, int result)>& check,
                              const std::function<void()>& reset = nullptr);

// Pearson correlation of two series of equal length.
double correlation(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace fp::test
