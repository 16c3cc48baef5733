// hidl_scripted_service: serves the scripted IVorantisHidlSvc over the hub.
//
//   hidl_scripted_service [--name NAME] [--call-inside] [--break twice|never|value]
//
// Prints "ready" once registered, then serves until killed.
#include <cstdio>
#include <cstring>
#include <string>

#include "hidl/binder.h"
#include "scripted_service.h"

using fp::hidltest::Break;
using fp::hidltest::ScriptedService;

int main(int argc, char** argv) {
  std::string name = "default";
  Break brk = Break::kNone;
  bool inside = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--call-inside") {
      inside = true;
    } else if (a == "--break" && i + 1 < argc) {
      std::string m = argv[++i];
      brk = m == "twice" ? Break::kCallbackTwice : m == "never" ? Break::kCallbackNever : Break::kValueFails;
    } else {
      fprintf(stderr, "usage: %s [--name NAME] [--call-inside] [--break twice|never|value]\n", argv[0]);
      return 2;
    }
  }
  android::hardware::configureRpcThreadpool(4, true);
  android::sp<ScriptedService> service = new ScriptedService(brk);
  service->callBackInsideSetCallback(inside);
  android::status_t err = service->registerAsService(name);
  if (err != android::OK) {
    fprintf(stderr, "hidl_scripted_service: registerAsService(%s) failed: %d\n", name.c_str(), err);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  android::hardware::joinRpcThreadpool();
  return 0;
}
