#include "sidecar_stand_in.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fp/devroot.h"

namespace fs = std::filesystem;

namespace fp::test {

std::string install_sidecar(const std::string& folder, SidecarVariant variant) {
  const char* name = variant == SidecarVariant::kWithoutAdd    ? "fp_ext_svc2_noadd.so"
                     : variant == SidecarVariant::kWithoutInit ? "fp_ext_svc2_noinit.so"
                                                               : "fp_ext_svc2.so";
  EXPECT_EQ(fp_device_mkdirs(folder.c_str()), 0) << folder;
  fs::path from = fs::path(binary_dir()) / "lib" / "sidecar" / name;
  char host[4096];
  EXPECT_EQ(fp_device_path(folder.c_str(), host, sizeof host), 0) << folder;
  fs::path to = fs::path(host) / "fp_ext_svc2.so";
  // A fresh file, never rewritten in place: a loaded copy stays intact.
  std::error_code ec;
  fs::remove(to, ec);
  // Without overwrite options copy_file fails on an existing target, so the remove above is also
  // what lets a second install into the same folder succeed.
  fs::copy_file(from, to, ec);
  EXPECT_FALSE(ec) << "cannot install " << from << ": " << ec.message();
  return to.string();
}

Sidecar::Sidecar(const std::string& folder, SidecarVariant variant) : path_(install_sidecar(folder, variant)) {
  handle_ = dlopen(path_.c_str(), RTLD_NOW);
  EXPECT_NE(handle_, nullptr) << dlerror();
  if (handle_ == nullptr) return;
  auto api = reinterpret_cast<fp_sidecar_api_fn>(dlsym(handle_, "fp_sidecar_api"));
  EXPECT_NE(api, nullptr);
  if (api != nullptr) controls_ = api();
  // The controls are reset as soon as they are obtained, so each Sidecar starts from their reset
  // state.
  if (controls_ != nullptr) controls_->reset();
}

Sidecar::~Sidecar() {
  if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace fp::test
