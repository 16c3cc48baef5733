// The sidecar stand-in serving IVorantisHidlSvc as "default": a tool client
// in a process of its own (hidl_sidecar_client) calls it through the hub,
// and the sidecar maps each call onto the HAL's entry-point table and each
// of the table's result callbacks onto the client callback.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "fp/devroot.h"
#include "fp/ext_svc2_sidecar.h"
#include "hidl_test_support.h"
#include "scripted_service.h"
#include "test_support.h"

namespace fp::hidltest {
namespace {

const char* kManifestLine = "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc/default hwbinder";

// The sidecar with its service front end, installed where the HAL looks for
// it and opened by the test as well (its controls, its entry points).
class SidecarLibrary {
 public:
  SidecarLibrary() {
    EXPECT_EQ(fp_device_mkdirs("/system/lib64"), 0);
    char to[4096];
    fp_device_path("/system/lib64/fp_ext_svc2.so", to, sizeof to);
    std::filesystem::copy_file(buildProgram("lib/sidecar-hidl/fp_ext_svc2.so"), to,
                               std::filesystem::copy_options::overwrite_existing);
    handle_ = dlopen(to, RTLD_NOW);
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (handle_ == nullptr) return;
    add = reinterpret_cast<int (*)(fp_ext_svc2_init_fn)>(dlsym(handle_, "add_fp_ext_svc2"));
    init = reinterpret_cast<fp_ext_svc2_init_fn>(dlsym(handle_, "init_fp_ext_svc2_api_impl"));
    auto api = reinterpret_cast<fp_sidecar_api_fn>(dlsym(handle_, "fp_sidecar_api"));
    controls = api != nullptr ? api() : nullptr;
  }
  // The library keeps its service threads: it is never unloaded.
  bool ok() const { return add != nullptr && init != nullptr && controls != nullptr; }

  int (*add)(fp_ext_svc2_init_fn) = nullptr;
  fp_ext_svc2_init_fn init = nullptr;
  const fp_sidecar_controls* controls = nullptr;

 private:
  void* handle_ = nullptr;
};

// ---- a HAL table of the test's own ----

std::mutex g_mu;
std::vector<std::string> g_calls;
std::vector<signed char> g_ret;  // what ext_ext_cmd hands back

void note(const std::string& s) {
  std::lock_guard<std::mutex> l(g_mu);
  g_calls.push_back(s);
}

std::vector<std::string> takeCalls() {
  std::lock_guard<std::mutex> l(g_mu);
  std::vector<std::string> c;
  c.swap(g_calls);
  return c;
}

fp_ext_svc2_table fakeTable() {
  fp_ext_svc2_table t{};
  t.ext_svc_ctrl = [](int tag, int value) {
    note("svc_ctrl " + std::to_string(tag) + " " + std::to_string(value));
    return tag * 10 + value;
  };
  t.ext_set_property = [](int tag, int value) {
    note("set_property " + std::to_string(tag) + " " + std::to_string(value));
    return tag - value;
  };
  t.ext_get_size = [](int* width, int* height) {
    note("get_size");
    *width = 192;
    *height = 56;
    return 0;
  };
  t.ext_get_img_quality = [](int* area, int* condition, int* quality) {
    note("get_img_quality");
    *area = 61;
    *condition = 40;
    *quality = 1;
    return 3;
  };
  t.ext_finger_detect_test = [] {
    note("finger_detect_test");
    return 0;
  };
  t.ext_cancel = [] {
    note("cancel");
    return 0;
  };
  t.ext_capture_raw_image = [](int mode) {
    note("capture_raw_image " + std::to_string(mode));
    return 0;
  };
  t.ext_ext_cmd = [](signed char* cmd, int len, signed char** ret, int* retLen) {
    std::string s = "ext_cmd " + std::to_string(len) + ":";
    for (int i = 0; i < len; ++i) s += " " + std::to_string(cmd[i]);
    note(s);
    std::lock_guard<std::mutex> l(g_mu);
    *ret = g_ret.empty() ? nullptr : g_ret.data();
    *retLen = static_cast<int>(g_ret.size());
    return 7;
  };
  return t;
}

class HidlSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    writeManifest({kManifestLine});
    hub_ = startHub();
    ASSERT_TRUE(hub_.running());
    takeCalls();
  }
  // Sends one command to the client and takes its answer.
  std::string ask(Child& client, const std::string& command) {
    EXPECT_TRUE(client.send(command)) << command;
    std::string line;
    EXPECT_TRUE(client.readLine(&line, std::chrono::seconds(30))) << command;
    return line;
  }
  Child startClient() {
    imageFile_ = mRoot.path() + "/image.bin";
    Child c({buildProgram("tests/hidl/hidl_sidecar_client"), imageFile_}, true);
    std::string line;
    EXPECT_TRUE(c.readLine(&line, std::chrono::seconds(30)));
    EXPECT_EQ(line, "ready");
    return c;
  }
  std::vector<int8_t> image() const {
    std::ifstream in(imageFile_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::vector<int8_t>(bytes.begin(), bytes.end());
  }

  fp::test::DeviceRoot mRoot;
  Child hub_;
  std::string imageFile_;
};

TEST_F(HidlSidecar, EveryCallGoesToItsTableEntryAndEveryResultToTheClient) {
  static SidecarLibrary* lib = new SidecarLibrary;  // loaded once, for good
  ASSERT_TRUE(lib->ok());
  lib->controls->reset();
  ASSERT_EQ(lib->add(lib->init), 0);
  Child client = startClient();

  // Registered, but not yet handed the table: what the HAL answers without
  // a bridge.
  EXPECT_EQ(ask(client, "size"), "size -2 0 0");
  EXPECT_EQ(ask(client, "ctrl 1 2"), "ctrl -2");
  EXPECT_TRUE(takeCalls().empty());

  static fp_ext_svc2_table table = fakeTable();
  lib->init(&table);
  struct Row {
    const char* command;
    const char* answer;
    const char* call;
  };
  const Row rows[] = {
      {"size", "size 0 192 56", "get_size"},
      {"quality", "quality 3 61 40 1", "get_img_quality"},
      {"ctrl 5011 1", "ctrl 50111", "svc_ctrl 5011 1"},
      {"property 9 4", "property 5", "set_property 9 4"},
      {"cancel", "cancel 0", "cancel"},
      {"capture 2", "capture 0", "capture_raw_image 2"},
      {"detect", "detect 0", "finger_detect_test"},
      {"ext 0100000004000000ff7f0102", "ext 7 -", "ext_cmd 12: 1 0 0 0 4 0 0 0 -1 127 1 2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(ask(client, r.command), r.answer);
    EXPECT_EQ(takeCalls(), std::vector<std::string>{r.call});
  }
  // Bytes handed back by the entry go back to the client.
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_ret = {3, -2, 1};
  }
  EXPECT_EQ(ask(client, "ext -"), "ext 7 03fe01");
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"ext_cmd 0:"});

  // The table's result callbacks, called as the HAL's worker would, reach
  // the client's callback, and the stand-in's records still see them.
  EXPECT_EQ(ask(client, "callback"), "callback 0");
  std::vector<int8_t> board = imagePattern(25600);
  table.capture_cb(0, board.data(), 25600);
  EXPECT_EQ(ask(client, "image"), "image 0 25600 25600");
  EXPECT_EQ(image(), board);
  table.capture_cb(-2016, board.data(), 0);
  EXPECT_EQ(ask(client, "image"), "image -2016 0 0");
  table.finger_detect_cb(-16);
  EXPECT_EQ(ask(client, "detected"), "detected -16");
  int32_t info[4] = {100, 8, 0x51, 0};
  table.ext_info_cb(info, 16);
  EXPECT_EQ(ask(client, "passive"), "passive 16 6400000008000000" "5100000000000000");
  EXPECT_EQ(lib->controls->wait_callbacks(FP_SIDECAR_CB_CAPTURE, 2, 1000), 2);
  EXPECT_EQ(lib->controls->wait_callbacks(FP_SIDECAR_CB_FINGER_DETECT, 1, 1000), 1);
  EXPECT_EQ(lib->controls->wait_callbacks(FP_SIDECAR_CB_EXT_INFO, 1, 1000), 1);
}

}  // namespace
}  // namespace fp::hidltest
