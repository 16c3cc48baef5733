// hidl_sidecar_client: a tool client of the sidecar's IVorantisHidlSvc, in
// a process of its own. Reads one command per line from its standard input
// and answers each with one line:
//
//   size                 -> "size R WIDTH HEIGHT"
//   quality              -> "quality R AREA CONDITION QUALITY"
//   ctrl TAG VALUE       -> "ctrl R"              (svc_ctrl)
//   property TAG VALUE   -> "property R"          (set_property)
//   ext HEX              -> "ext R HEX"           (ext_cmd; "-" for no bytes)
//   callback             -> "callback R"          (set_callback of its recorder)
//   capture MODE         -> "capture R"
//   detect               -> "detect R"            (finger_detect_async)
//   cancel               -> "cancel R"
//   image                -> "image RESULT LENGTH BYTES" once the next
//                           onRawImageCaptured arrived; its bytes go to FILE
//   detected             -> "detected RESULT" once the next onFingerDetected
//                           arrived
//   passive              -> "passive LENGTH HEX" once the next
//                           onCommonPassiveRsp arrived
//
//   hidl_sidecar_client FILE
//
// A call that fails prints "NAME failed STATUS". Ends at the end of its input.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "hidl_test_support.h"

using namespace fp::hidltest;

namespace {

std::string hex(const std::vector<int8_t>& bytes) {
  if (bytes.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int8_t b : bytes) {
    s += digits[(uint8_t(b) >> 4) & 15];
    s += digits[uint8_t(b) & 15];
  }
  return s;
}

std::vector<int8_t> unhex(const std::string& s) {
  std::vector<int8_t> bytes;
  for (size_t i = 0; s != "-" && i + 1 < s.size(); i += 2) {
    bytes.push_back(static_cast<int8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string failure(const char* name, const ::android::hardware::details::return_status& r) {
  return std::string(name) + " failed " + r.description();
}

// Waits for the next event of `method` after the `*seen` events taken so far.
bool next(const sp<RecordingCallback>& cb, const std::string& method, size_t* seen, RecordingCallback::Event* out) {
  for (;;) {
    if (!cb->waitFor(*seen + 1, std::chrono::seconds(60))) return false;
    auto events = cb->events();
    while (*seen < events.size()) {
      const RecordingCallback::Event& e = events[(*seen)++];
      if (e.method == method) {
        *out = e;
        return true;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  sp<IVorantisHidlSvc> svc = IVorantisHidlSvc::getService();
  if (svc == nullptr) {
    say("no service");
    return 1;
  }
  say("ready");
  sp<RecordingCallback> cb = new RecordingCallback;
  size_t seenImages = 0;
  size_t seenDetects = 0;
  size_t seenPassive = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::ostringstream out;
    if (cmd == "size" || cmd == "quality") {
      auto show = [&](int32_t r, const hidl_vec<int32_t>& v) {
        out << cmd << " " << r;
        for (int32_t x : v) out << " " << x;
      };
      Return<void> r = cmd == "size" ? svc->get_size(show) : svc->get_img_quality(show);
      if (!r.isOk()) out << failure(cmd.c_str(), r);
    } else if (cmd == "ext") {
      std::string bytes;
      in >> bytes;
      Return<void> r = svc->ext_cmd(hidl_vec<int8_t>(unhex(bytes)), [&](int32_t res, const hidl_vec<int8_t>& v) {
        out << "ext " << res << " " << hex(std::vector<int8_t>(v.begin(), v.end()));
      });
      if (!r.isOk()) out << failure("ext", r);
    } else if (cmd == "callback" || cmd == "capture" || cmd == "detect" || cmd == "cancel" || cmd == "ctrl" ||
               cmd == "property") {
      int32_t a = 0;
      int32_t b = 0;
      in >> a >> b;
      Return<int32_t> r = cmd == "callback"   ? svc->set_callback(cb)
                          : cmd == "capture"  ? svc->capture_raw_img(a)
                          : cmd == "detect"   ? svc->finger_detect_async()
                          : cmd == "ctrl"     ? svc->svc_ctrl(a, b)
                          : cmd == "property" ? svc->set_property(a, b)
                                              : svc->cancel();
      if (r.isOk()) {
        out << cmd << " " << int32_t(r);
      } else {
        out << failure(cmd.c_str(), r);
      }
    } else if (cmd == "image") {
      RecordingCallback::Event e;
      if (!next(cb, "onRawImageCaptured", &seenImages, &e)) {
        out << "image none";
      } else {
        std::ofstream(argv[1], std::ios::binary)
            .write(reinterpret_cast<const char*>(e.bytes.data()), static_cast<std::streamsize>(e.bytes.size()));
        out << "image " << e.a << " " << e.b << " " << e.bytes.size();
      }
    } else if (cmd == "detected") {
      RecordingCallback::Event e;
      if (!next(cb, "onFingerDetected", &seenDetects, &e)) {
        out << "detected none";
      } else {
        out << "detected " << e.a;
      }
    } else if (cmd == "passive") {
      RecordingCallback::Event e;
      if (!next(cb, "onCommonPassiveRsp", &seenPassive, &e)) {
        out << "passive none";
      } else {
        out << "passive " << e.b << " " << hex(e.bytes);
      }
    } else {
      out << "unknown " << cmd;
    }
    say(out.str());
  }
  return 0;
}
