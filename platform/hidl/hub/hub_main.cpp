// fp_hidl_hub: the host's binder driver and hardware service manager.
//
//   fp_hidl_hub [--socket PATH] [--transcript FILE] [--manifest FILE]
//               [--keep-dead-registrations]
//
// Listens on /dev/hwbinder below the device root (FP_DEVICE_ROOT) unless
// --socket names another path; runs until SIGTERM or SIGINT.
#include <cstdio>
#include <cstring>
#include <string>

#include "hub.h"

int main(int argc, char** argv) {
  android::hardware::hub::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (a == "--socket" && value(&options.socketPath)) continue;
    if (a == "--transcript" && value(&options.transcriptPath)) continue;
    if (a == "--manifest" && value(&options.manifestPath)) continue;
    if (a == "--keep-dead-registrations") {
      options.keepDeadRegistrations = true;
      continue;
    }
    fprintf(stderr, "usage: %s [--socket PATH] [--transcript FILE] [--manifest FILE] [--keep-dead-registrations]\n",
            argv[0]);
    return 2;
  }
  android::hardware::hub::Hub hub(options);
  return hub.run();
}
