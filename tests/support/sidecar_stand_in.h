// The sidecar stand-in as the tests use it: installed below the device root
// where the HAL looks for the library, and opened by the test itself so that
// it reaches the very instance the HAL loads.
#pragma once

#include <string>

#include "fp/ext_svc2_sidecar.h"
#include "test_support.h"

namespace fp::test {

// A request for the stand-in to call table entry `entry` with two arguments.
inline fp_sidecar_call call_of(int entry, int arg0 = 0, int arg1 = 0) {
  fp_sidecar_call c{};
  c.entry = entry;
  c.arg0 = arg0;
  c.arg1 = arg1;
  return c;
}

// Variants of the stand-in: whole, or without one exported entry point.
enum class SidecarVariant { kWhole, kWithoutAdd, kWithoutInit };

// Copies the variant into `folder` ("/system/lib64" or "/vendor/lib64") below
// the current device root as "fp_ext_svc2.so"; returns the host path.
std::string install_sidecar(const std::string& folder = "/system/lib64",
                            SidecarVariant variant = SidecarVariant::kWhole);

// An installed stand-in held open by the test: its state outlives the HAL's
// dlclose, and the test drives it through the controls.
class Sidecar {
 public:
  explicit Sidecar(const std::string& folder = "/system/lib64", SidecarVariant variant = SidecarVariant::kWhole);
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  bool ok() const { return controls_ != nullptr; }
  const fp_sidecar_controls* operator->() const { return controls_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  const fp_sidecar_controls* controls_ = nullptr;
};

}  // namespace fp::test
