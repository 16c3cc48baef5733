// The sidecar stand-in against a table of the test's own: the order of the
// two entry points, the refusal switch, calls from the library's threads and
// the callback records the bridge tests rely on.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "sidecar_stand_in.h"

// The HAL's table under its exported name (the library finds it by name
// before its fill function has run).
extern "C" {
fp_ext_svc2_table fp_ext_svc2_api_inst;
}

namespace fp::test {
namespace {

std::atomic<int> g_size_calls{0};

int fake_get_size(int* width, int* height) {
  ++g_size_calls;
  if (width == nullptr || height == nullptr) return -22;
  *width = 7;
  *height = 9;
  return 0;
}

int fake_capture(int mode) { return 100 + mode; }

TEST(SidecarStandIn, AddThenFillAndCallsFromItsThreads) {
  DeviceRoot root;
  Sidecar lib;
  ASSERT_TRUE(lib.ok());
  void* handle = dlopen(lib.path().c_str(), RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  auto add = reinterpret_cast<int (*)(fp_ext_svc2_init_fn)>(dlsym(handle, "add_fp_ext_svc2"));
  auto init = reinterpret_cast<fp_ext_svc2_init_fn>(dlsym(handle, "init_fp_ext_svc2_api_impl"));
  ASSERT_NE(add, nullptr);
  ASSERT_NE(init, nullptr);

  lib->refuse_add(-1);
  EXPECT_EQ(add(init), -1);
  EXPECT_EQ(lib->init_count(), 0);
  lib->refuse_add(0);

  // A client during the add reaches the HAL's table by its name.
  memset(&fp_ext_svc2_api_inst, 0, sizeof fp_ext_svc2_api_inst);
  fp_ext_svc2_api_inst.ext_get_size = fake_get_size;
  fp_sidecar_call during{};
  during.entry = FP_SIDECAR_GET_SIZE;
  lib->call_during_add(&during);
  EXPECT_EQ(add(init), 0);
  lib->during_add_result(&during);
  EXPECT_EQ(during.result, 0);
  EXPECT_EQ(during.out[0], 7);
  EXPECT_EQ(during.out[1], 9);
  EXPECT_EQ(lib->add_count(), 2);

  fp_ext_svc2_table table{};
  table.ext_get_size = fake_get_size;
  table.ext_capture_raw_image = fake_capture;
  init(&table);
  EXPECT_EQ(lib->table(), &table);
  ASSERT_NE(table.finger_detect_cb, nullptr);
  ASSERT_NE(table.capture_cb, nullptr);
  ASSERT_NE(table.ext_info_cb, nullptr);

  fp_sidecar_call calls[4]{};
  int handles[4];
  for (int i = 0; i < 4; ++i) {
    calls[i].entry = i % 2 == 0 ? FP_SIDECAR_GET_SIZE : FP_SIDECAR_CAPTURE_RAW_IMAGE;
    calls[i].arg0 = i;
    handles[i] = lib->start(&calls[i]);
    ASSERT_GE(handles[i], 0);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lib->join(handles[i]), i % 2 == 0 ? 0 : 100 + i);
  EXPECT_EQ(calls[2].out[1], 9);
  fp_sidecar_call none{};
  none.entry = FP_SIDECAR_CANCEL;
  EXPECT_EQ(lib->invoke(&none), FP_SIDECAR_NO_ENTRY);
  none.entry = FP_SIDECAR_GET_SIZE;
  none.null_outputs = 1;
  EXPECT_EQ(lib->invoke(&none), -22);

  // Callbacks: recorded with their data, an entry called from inside.
  lib->call_in_callback(FP_SIDECAR_GET_SIZE);
  unsigned char image[300];
  for (int i = 0; i < 300; ++i) image[i] = static_cast<unsigned char>(i * 7);
  table.capture_cb(0, image, 300);
  table.finger_detect_cb(-3);
  int info[4] = {100, 8, 5, 0};
  table.ext_info_cb(info, 16);
  EXPECT_EQ(lib->wait_callbacks(FP_SIDECAR_CB_CAPTURE, 1, 1000), 1);
  auto rec = std::make_unique<fp_sidecar_cb_record>();
  lib->record(FP_SIDECAR_CB_CAPTURE, rec.get());
  EXPECT_EQ(rec->result, 0);
  EXPECT_EQ(rec->length, 300);
  EXPECT_EQ(memcmp(rec->data, image, 300), 0);
  EXPECT_EQ(rec->entry_result, 0);
  lib->record(FP_SIDECAR_CB_FINGER_DETECT, rec.get());
  EXPECT_EQ(rec->count, 1);
  EXPECT_EQ(rec->result, -3);
  EXPECT_TRUE(rec->null_data);
  lib->record(FP_SIDECAR_CB_EXT_INFO, rec.get());
  EXPECT_EQ(rec->length, 16);
  EXPECT_EQ(memcmp(rec->data, info, 16), 0);
  // A wait that is not met ends by its timeout with the count reached.
  EXPECT_EQ(lib->wait_callbacks(FP_SIDECAR_CB_EXT_INFO, 2, 20), 1);
  dlclose(handle);
}

TEST(SidecarStandIn, VariantsLackOneEntryPoint) {
  struct Case {
    SidecarVariant variant;
    bool add;
    bool init;
  } cases[] = {{SidecarVariant::kWhole, true, true},
               {SidecarVariant::kWithoutAdd, false, true},
               {SidecarVariant::kWithoutInit, true, false}};
  for (const Case& c : cases) {
    DeviceRoot root;
    Sidecar lib("/vendor/lib64", c.variant);
    ASSERT_TRUE(lib.ok());
    void* handle = dlopen(lib.path().c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(dlsym(handle, "add_fp_ext_svc2") != nullptr, c.add);
    EXPECT_EQ(dlsym(handle, "init_fp_ext_svc2_api_impl") != nullptr, c.init);
    dlclose(handle);
  }
}

}  // namespace
}  // namespace fp::test
