// hidl_scripted_service: serves the scripted IVorantisHidlSvc over the hub.
//
//   hidl_scripted_service [--name NAME] [--call-inside] [--break twice|never|value] [--extra-connection]
//
// Prints "ready" once registered, then serves until killed. With
// --extra-connection the process first opens a second connection to the hub
// and closes it again without a word on it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fp/devroot.h"

#include "hidl/binder.h"
#include "scripted_service.h"

using fp::hidltest::Break;
using fp::hidltest::ScriptedService;

namespace {

// A connection to the hub beside the runtime's own, closed at once.
bool openAndCloseHubConnection() {
  char path[sizeof(sockaddr_un::sun_path)];
  if (fp_device_path("/dev/hwbinder", path, sizeof path) != 0) return false;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, strlen(path) + 1);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "default";
  Break brk = Break::kNone;
  bool inside = false;
  bool extra = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--call-inside") {
      inside = true;
    } else if (a == "--extra-connection") {
      extra = true;
    } else if (a == "--break" && i + 1 < argc) {
      std::string m = argv[++i];
      brk = m == "twice" ? Break::kCallbackTwice : m == "never" ? Break::kCallbackNever : Break::kValueFails;
    } else {
      fprintf(stderr, "usage: %s [--name NAME] [--call-inside] [--break twice|never|value] [--extra-connection]\n",
              argv[0]);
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
  if (extra && !openAndCloseHubConnection()) {
    fprintf(stderr, "hidl_scripted_service: no second connection to the hub\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  android::hardware::joinRpcThreadpool();
  return 0;
}
