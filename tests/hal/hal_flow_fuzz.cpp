// Fuzz target: the enrolment, authentication, removal and enumeration flows
// over answers of the trusted application taken from the input (capture
// results, enrolment records, identification records, finger lists, store
// and removal results, any values), with the configuration switches from its
// first byte. Every flow must end (each capture takes one answer; an empty
// script stops it), and every message must be one the framework knows.
#include <android/log_capture.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "daemon_test_util.h"
#include "fp_config.h"
#include "fp_flow_clock.h"
#include "fp_hal_module.h"
#include "fp_tool_services.h"
#include "fpdaemon_impl.h"

namespace {

fp::test::ScriptedProxy* g_made = nullptr;

fpTaProxy* make(fpTacImpl* owner) {
  g_made = new fp::test::ScriptedProxy(owner);
  return g_made;
}

int64_t g_now = 0;
int64_t now() { return g_now; }
void pause_for(int32_t ms) { g_now += ms; }

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  int32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return static_cast<int32_t>(v);
  }
  // Mostly the values the flows know, sometimes any value.
  int32_t pick(std::initializer_list<int32_t> known) {
    uint8_t b = byte();
    if (b >= 0xF0) return word();
    return known.begin()[b % known.size()];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The active group of the run (-1: none). No message may name another.
int32_t g_active_group = -1;

void check(const fingerprint_msg_t* msg, void*) {
  switch (msg->type) {
    case FINGERPRINT_ERROR:
    case FINGERPRINT_ACQUIRED:
      return;
    case FINGERPRINT_TEMPLATE_ENROLLING:
    case FINGERPRINT_TEMPLATE_REMOVED:
    case FINGERPRINT_AUTHENTICATED:
    case FINGERPRINT_TEMPLATE_ENUMERATING:
      // All four records carry the finger (gid first) at the same place.
      if (g_active_group == -1 || static_cast<int32_t>(msg->data.enroll.finger.gid) != g_active_group) abort();
      return;
    default:
      abort();
  }
}

void set_item(const char* name, int32_t value) {
  if (fp_config_item* item = fp_config_find_item(name)) item->value = value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    android_log_set_stderr(0);
    fp_flow_set_clock(now, pause_for);
    set_item("fp_config_feature_navigator", 0);
    return true;
  }();
  (void)once;
  if (size > 4096) return 0;
  Reader in(data, size);
  const uint8_t switches = in.byte();
  set_item("fp_config_feature_auth_unmatch_retry", switches & 1);
  set_item("fp_config_feature_auth_unmatch_retry_times", 1 + (switches >> 1) % 3);
  set_item("fp_config_feature_auth_retry_additional_2s", (switches >> 3) & 1);
  set_item("fp_config_feature_auth_success_continuous", (switches >> 4) & 1);
  set_item("fp_config_feature_auth_hal_control_update_tplt", (switches >> 5) & 1);
  set_item("fp_config_feature_disable_authorize_enroll", (switches >> 6) & 1);
  g_screen_on_off_status.store((switches >> 7) & 1);

  fpDameonImpl* daemon = new fpDameonImpl(nullptr, make, fp_create_tool_service);
  fp::test::ScriptedProxy* p = g_made;
  daemon->set_notify(check);
  const uint8_t flow_byte = in.byte();
  const uint8_t flow = flow_byte % 4;
  // Mostly the group the flows name (1); sometimes another or none, which
  // the flows refuse.
  const int32_t active_group = (flow_byte >> 2) % 8 == 7 ? 2 : (flow_byte >> 2) % 8 == 6 ? -1 : 1;
  p->authorize_rc = in.pick({0, -110, -22});
  p->start_rc = in.pick({0, -1});
  p->count_rc = in.pick({0, 0, 0, -2});
  p->begin_rc = in.pick({0, 0, -2});
  p->list_rc = in.pick({0, 0, 0, -2});
  p->store_rc = in.pick({0, 0, -5});
  p->store_fid = in.pick({0x51, 0x51, 0});
  const int fingers = in.byte() % 6;
  for (int i = 0; i < fingers; ++i) p->fids.push_back(in.pick({0x21, 0x22, 0x23, 0x24, 0x25}));
  while (!in.empty()) {
    switch (in.byte() % 3) {
      case 0:
        p->captures.push_back(in.pick({0, 0, 0, 8, -151, -2, 5, -2016}));
        break;
      case 1: {
        fp::test::EnrolStep s;
        s.rc = in.pick({0, 0, 0, -2, -2016});
        s.result = in.pick({0, 0, 1, 2, 3, 4, 6, -1});
        s.current = in.pick({0, 1, 2, 3});
        s.total = in.pick({3, 3, 0});
        p->enrols.push_back(s);
        break;
      }
      default: {
        fp::test::IdentifyStep s;
        s.rc = in.pick({0, 0, 0, -22, -2016});
        s.result = in.pick({0, 0, 1, 2});
        s.index = in.pick({-1, -2, -3, -4, -8, 0, -15});
        s.fid = in.pick({0x21, 0x22, 0});
        s.stop = (in.byte() & 0x1F) == 0;
        p->identifies.push_back(s);
      }
    }
  }
  fpTacImpl* tac = daemon->tac();
  g_active_group = active_group;
  if (active_group != -1) tac->set_active_group(active_group, "/data");
  switch (flow) {
    case 0: tac->enroll(nullptr, 1, 0); break;
    case 1: tac->authenticate(7, 1); break;
    case 2: tac->delete_fid(1, fingers != 0 ? p->fids.front() : 0, true); break;
    default: tac->enumerate();
  }
  delete daemon;
  return 0;
}
