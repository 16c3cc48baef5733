/*
 * Shared test helpers: build and source folders taken from the environment with compiled defaults,
 * per-test device roots kept inside one scratch folder per test program, whole-file and shell
 * helpers, death-test setup for cross builds, the allocation-failure sweep and a correlation.
 * DeviceRoot points FP_DEVICE_ROOT at a fresh folder and restores the earlier value when
 * destroyed, so roots nest.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include "fp/devroot.h"
#include "tee/heap.h"

namespace fs = std::filesystem;

namespace fp::test {

namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  // An exported but empty variable counts as unset and falls back to the compiled default.
  return (v != nullptr && v[0] != '\0') ? v : fallback;
}
}  // namespace

std::string source_dir() { return env_or("FP_SOURCE_DIR", FP_SOURCE_DIR_DEFAULT); }
std::string binary_dir() { return env_or("FP_BINARY_DIR", FP_BINARY_DIR_DEFAULT); }
std::string firmware_dir() { return env_or("FP_FIRMWARE_DIR", FP_FIRMWARE_DIR_DEFAULT); }

namespace {

// Zero in processes that inherited the folder rather than making it.
pid_t g_scratch_owner = 0;
std::string g_scratch;

void remove_scratch() {
  // A forked child inherits the atexit registration; without this check its exit would delete the
  // folder its parent still uses.
  if (getpid() != g_scratch_owner) return;
  std::error_code ec;
  fs::remove_all(g_scratch, ec);
}

// The folder that holds this test program's device roots: made by its first
// root and removed when the program ends. A root's own destructor removes it
// at once; the folder catches the roots no destructor reaches, such as those
// of a "threadsafe" death test, which runs the test again in a child process
// that ends with _exit. Children inherit the folder through the environment
// and leave it to the process that made it.
fs::path scratch_folder() {
  const char* inherited = getenv("FP_TEST_SCRATCH");
  std::error_code ec;
  // An inherited name is used only while the folder still exists; otherwise this process makes its
  // own and becomes its owner.
  if (inherited != nullptr && inherited[0] != '\0' && fs::is_directory(inherited, ec)) return inherited;
  std::string tmpl = (fs::temp_directory_path() / "fp-test-XXXXXX").string();
  // When no folder can be made, roots go straight into the system temporary folder and nothing is
  // registered for removal.
  if (mkdtemp(tmpl.data()) == nullptr) return fs::temp_directory_path();
  g_scratch = tmpl;
  g_scratch_owner = getpid();
  setenv("FP_TEST_SCRATCH", g_scratch.c_str(), 1);
  atexit(remove_scratch);
  return g_scratch;
}

// Made as the program starts, so that a death test's child, which may make
// the program's first root, finds it.
const bool g_scratch_made = !scratch_folder().empty();

}  // namespace

DeviceRoot::DeviceRoot() {
  std::string tmpl = (scratch_folder() / "fp-root-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << errno;
  }
  path_ = tmpl;
  // The earlier value is kept so the destructor restores an enclosing root, or unsets the variable
  // when there was none.
  const char* prev = getenv("FP_DEVICE_ROOT");
  if (prev != nullptr) {
    had_previous_ = true;
    previous_ = prev;
  }
  setenv("FP_DEVICE_ROOT", path_.c_str(), 1);
}

DeviceRoot::~DeviceRoot() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (had_previous_) setenv("FP_DEVICE_ROOT", previous_.c_str(), 1);
  else unsetenv("FP_DEVICE_ROOT");
}

std::string DeviceRoot::host(const std::string& device_path) const {
  char out[4096];
  int rc = fp_device_path(device_path.c_str(), out, sizeof out);
  EXPECT_EQ(rc, 0) << device_path;
  return out;
}

void DeviceRoot::install_image(const std::string& name, const std::string& folder, const std::string& as) const {
  ASSERT_EQ(fp_device_mkdirs(folder.c_str()), 0);
  fs::path from = fs::path(firmware_dir()) / (name + ".so");
  // An empty `as` keeps the image's own name.
  fs::path to = fs::path(host(folder)) / ((as.empty() ? name : as) + ".so");
  std::error_code ec;
  // Overwriting lets a test install the same image twice, for example a factory image over a
  // normal one.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << "cannot install " << from << ": " << ec.message();
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, the same as an empty file.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) { return fs::exists(path); }

const char* test_emulator() {
  const char* emulator = getenv("FP_TEST_EMULATOR");
  return emulator && *emulator ? emulator : nullptr;
}

void use_threadsafe_death_tests() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* emulator = test_emulator();
  if (!emulator) return;
  std::vector<std::string> argv = testing::internal::GetInjectableArgvs();
  // The emulator is prepended only once, so repeated calls do not stack it in the children's
  // command line.
  if (!argv.empty() && argv[0] == emulator) return;
  argv.insert(argv.begin(), emulator);
  testing::internal::SetInjectableArgvs(argv);
}

int run_command(const std::string& command, const std::vector<uint8_t>& input, std::string* output) {
  std::string in_path = (fs::temp_directory_path() / "fp-cmd-in-XXXXXX").string();
  int fd = mkstemp(in_path.data());
  if (fd < 0) return -1;
  // The descriptor is closed at once; write_file reopens the file by name.
  close(fd);
  write_file(in_path, input);
  // The input path is single-quoted for the shell.
  std::string full = command + " < '" + in_path + "'";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) {
    fs::remove(in_path);
    return -1;
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  fs::remove(in_path);
  if (output != nullptr) *output = out;
  // A command ended by a signal, like a failed popen, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int sweep_allocation_failures(const std::function<int()>& op, const std::function<void(int, int)>& check,
                              const std::function<void()>& reset) {
  int failures = 0;
  // The loop stops at the first run whose armed failure was never reached: an op making 3
  // allocations fails at n = 1, 2, 3, runs cleanly at n = 4, and the sweep returns 3.
  for (int n = 1; n < 100000; ++n) {
    if (reset) reset();
    size_t live_before = tee_heap_live_count();
    tee_heap_fail_nth(static_cast<uint64_t>(n));
    int result = op();
    bool reached = tee_heap_fail_pending() == 0;
    // Disarmed before `check` runs, so the check's own allocations never take the armed failure.
    tee_heap_fail_nth(0);
    if (!reached) break;
    ++failures;
    check(n, result);
    EXPECT_EQ(tee_heap_live_count(), live_before) << "allocation failure " << n << " leaked";
  }
  // Clears the state left by the final, unfailed run.
  if (reset) reset();
  return failures;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0;
  double mb = 0;
  // Only a's length is read; b must be at least as long.
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(a.size());
  mb /= static_cast<double>(b.size());
  double ab = 0;
  double aa = 0;
  double bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  // Two constant series give 0 / 0, which is NaN; {1, 2, 3} against {2, 4, 6} gives 1.
  return ab / std::sqrt(aa * bb);
}

}  // namespace fp::test
