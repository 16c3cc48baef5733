// hidl_session: one end-to-end session in the current device root
// (FP_DEVICE_ROOT). Starts the hub (writing its transcript to FILE) and the
// scripted service; as the client calls every method and base method of
// IVorantisHidlSvc, and has the service call every method and base method of
// the client's IVorantisHidlSvcClientCallback.
//
//   hidl_session --transcript FILE
//
// Exits 0 when every call answered as the scripted service's table says.
// tests/hidl/check_parcels.py then reads the transcript.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hidl/hidl_types.h"
#include "hidl_test_support.h"
#include "scripted_service.h"

using namespace fp::hidltest;
using android::hardware::hidl_handle;
using android::hidl::base::V1_0::DebugInfo;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "hidl_session: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--transcript") {
    fprintf(stderr, "usage: %s --transcript FILE\n", argv[0]);
    return 2;
  }
  writeManifest({"android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc/default hwbinder"});
  Child hub = startHub({"--transcript", argv[2]});
  Child service = startService();
  sp<IVorantisHidlSvc> svc = IVorantisHidlSvc::getService();
  if (svc == nullptr) {
    fprintf(stderr, "hidl_session: no service\n");
    return 1;
  }

  check(int32_t(svc->svc_ctrl(5011, 1)) == 6012, "svc_ctrl");
  check(int32_t(svc->set_property(3, 1)) == 2002, "set_property");
  check(int32_t(svc->cancel()) == -2016, "cancel");
  check(int32_t(svc->capture_raw_img(0)) == 400, "capture_raw_img");
  check(int32_t(svc->finger_detect_async()) == 500, "finger_detect_async");
  check(int32_t(svc->set_callback(nullptr)) == 601, "set_callback null");
  sp<RecordingCallback> cb = new RecordingCallback;
  check(int32_t(svc->set_callback(cb)) == 600, "set_callback");
  int results = 0;
  svc->get_img_quality([&](int32_t r, const hidl_vec<int32_t>& v) {
    results += r == 0 && std::vector<int32_t>(v) == std::vector<int32_t>{70, 71, 72};
  });
  svc->get_size([&](int32_t r, const hidl_vec<int32_t>& v) {
    results += r == 0 && std::vector<int32_t>(v) == std::vector<int32_t>{88, 80};
  });
  svc->ext_cmd(hidl_vec<int8_t>(), [&](int32_t r, const hidl_vec<int8_t>& v) { results += r == 0 && v.size() == 0; });
  hidl_vec<int8_t> big = imagePattern(25600);
  svc->ext_cmd(big, [&](int32_t r, const hidl_vec<int8_t>& v) {
    bool reversed = v.size() == big.size();
    for (size_t i = 0; reversed && i < v.size(); ++i) reversed = v[i] == big[big.size() - 1 - i];
    results += r == 25600 && reversed;
  });
  check(results == 4, "result callbacks");

  // The base methods of the service, by transaction.
  size_t chain = 0;
  check(svc->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain = c.size(); }).isOk() && chain == 2,
        "interfaceChain");
  std::string descriptor;
  check(svc->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk() &&
            descriptor == IVorantisHidlSvc::descriptor,
        "interfaceDescriptor");
  size_t hashes = 0;
  check(svc->getHashChain([&](const auto& h) { hashes = h.size(); }).isOk() && hashes == 2, "getHashChain");
  DebugInfo info;
  check(svc->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk() && info.pid == -1, "getDebugInfo");
  check(svc->ping().isOk(), "ping");
  int fds[2];
  check(pipe2(fds, O_CLOEXEC) == 0, "pipe");
  native_handle_t* h = native_handle_create(1, 2);
  h->data[0] = fds[0];
  h->data[1] = 11;
  h->data[2] = 22;
  check(svc->debug(hidl_handle(h), hidl_vec<hidl_string>{hidl_string("dump"), hidl_string("-a")}).isOk(), "debug");
  native_handle_delete(h);
  close(fds[0]);
  close(fds[1]);
  check(svc->setHALInstrumentation().isOk(), "setHALInstrumentation");
  check(svc->notifySyspropsChanged().isOk(), "notifySyspropsChanged");

  // The service calls the client back: every method and base method.
  check(int32_t(svc->svc_ctrl(9002, 0)) == 0, "callbacks");
  check(cb->waitFor(4), "callbacks arrived");
  auto events = cb->events();
  check(events.size() == 4 && events[0].a == 7 && events[1].bytes.size() == 25600 && events[2].bytes.empty() &&
            events[3].b == 8,
        "callback values");
  svc->set_callback(nullptr);

  hub.kill(15);
  hub.wait();
  printf("hidl_session: %s\n", failures == 0 ? "all calls answered" : "failures");
  return failures == 0 ? 0 : 1;
}
