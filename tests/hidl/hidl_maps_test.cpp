// The factory maps across loading and unloading the interface library. This
// test does not link the library: it loads it with dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "hidl/base.h"
#include "test_support.h"

namespace {

using android::hardware::details::gBnConstructorMap;
using android::hardware::details::gBsConstructorMap;

const char* kSvc = "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc";
const char* kCallback = "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvcClientCallback";

TEST(HidlMaps, LoadingFillsTheFactoryMapsAndUnloadingEmptiesThem) {
  const std::string path = fp::test::binary_dir() + "/lib/android.hardware.vorantishidlsvc@2.0.so";
  // Two rounds show that a second load registers both descriptors again after the first unload
  // removed them, so registration is not a one-time effect.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const char* d : {kSvc, kCallback}) {
      // Before each load neither descriptor may be in either map, so any entry found after dlopen
      // must come from the library's own loading.
      EXPECT_FALSE(gBnConstructorMap.contains(d));
      EXPECT_FALSE(gBsConstructorMap.contains(d));
    }
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* d : {kSvc, kCallback}) {
      EXPECT_TRUE(gBnConstructorMap.contains(d)) << d;
      EXPECT_TRUE(gBsConstructorMap.contains(d)) << d;
    }
    // Exactly two entries means the library registers only these two descriptors in the Bn map.
    EXPECT_EQ(gBnConstructorMap.size(), 2u);
    ASSERT_EQ(dlclose(lib), 0);
    // With RTLD_NOLOAD, dlopen returns null only when the library is no longer resident, so the
    // checks below test a real unload and not a handle kept alive elsewhere.
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    for (const char* d : {kSvc, kCallback}) {
      EXPECT_FALSE(gBnConstructorMap.contains(d)) << d;
      EXPECT_FALSE(gBsConstructorMap.contains(d)) << d;
    }
  }
}

}  // namespace
