// hidl_test_client: a tool client in a process of its own, for tests that
// need a client to die or a lookup on a connection of its own.
//
//   hidl_test_client --hold-callback [NAME]
//   hidl_test_client --lookup NAME
//
// --hold-callback hands a callback to the service NAME ("default"), prints
// "ready" and waits to be killed. --lookup asks the hub once for the service
// NAME and prints "found 1" or "found 0".
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hidl_test_support.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--lookup") {
    android::sp<fp::hidltest::IVorantisHidlSvc> found = fp::hidltest::IVorantisHidlSvc::tryGetService(argv[2]);
    printf("found %d\n", found != nullptr ? 1 : 0);
    fflush(stdout);
    return 0;
  }
  if (argc < 2 || std::string(argv[1]) != "--hold-callback") {
    fprintf(stderr, "usage: %s --hold-callback [NAME] | --lookup NAME\n", argv[0]);
    return 2;
  }
  std::string name = argc > 2 ? argv[2] : "default";
  android::sp<fp::hidltest::IVorantisHidlSvc> svc = fp::hidltest::waitForService(name);
  if (svc == nullptr) return 1;
  android::sp<fp::hidltest::RecordingCallback> cb = new fp::hidltest::RecordingCallback;
  int32_t r = svc->set_callback(cb);
  printf("ready %d\n", r);
  fflush(stdout);
  for (;;) pause();
}
