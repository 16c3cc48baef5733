// The trusted application's heavy commands through the loader, as the HAL
// sends them, on each sensor of the virtual board: AUTHENTICATE against five
// fingers whose multitemplates are full, ENROLL_IMG with the duplicate check
// against four stored fingers, END_ENROLL, and the rating of a capture. The
// counters give the peak of the trusted application's heap during the
// command (all it holds, the database and frames included).
//
// The five fingers are enrolled, then grown as the HAL grows them: genuine
// touches are authenticated and each match is followed by UPDATE_TEMPLATE,
// until every multitemplate holds its capacity (or stops growing). The
// counters give the capacity and the templates reached, read back from the
// stored database.
//
// Captures are taken outside the timed part: the budgets are the trusted
// application's compute on one core.
//
// Every run carries the same counters (those that do not apply are 0), so
// that the csv and json formats take the table, and its label gives a digest
// of what the command produced (`out=`): the identify or enrol data of the
// reply, for UPDATE_TEMPLATE the stored fingers after the update, for
// STORETEMPLATE the reply and the stored fingers, for END_ENROLL the stored
// fingers with the new one, for GET_IMAGE_QUALITY and CAPTURE_IMAGE the
// rating, so two builds can be shown to compute the same. The digest is of
// the first timed command of a run, which starts from the same state however
// many iterations earlier runs took: two runs with different timings print
// the same digests (where the calls of one run capture on the rig they
// share, the digest is the run's first call's: FirstCallDigest).
//
// Under callgrind (--instr-atstart=no) only the timed commands are counted,
// so the instruction counts per command can be compared on a busy machine.
//
// With FP_BENCH_RIG_DIR set, every rig is kept in that folder once built (its
// device root and counters) and restored from it instead of built again: the
// growth of five full fingers takes over an hour under callgrind inside an
// emulator, so the counts on another processor load the rigs the host's build
// kept (bench/ta_commands_instructions.sh). A restored rig is the state its
// builder stored, not the live trusted application it left, so its digests
// may differ from a built rig's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fp/devroot.h"
#include "fp_db.h"
#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "fp/fp_cmd.h"
#include "qseecom/keymaster.h"
#include "sim/fp_sim.h"
#include "ta_flows.h"
#include "tee/device_secret.h"
#include "tee/heap.h"
#include "tee/log.h"
#include "tee/time.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

namespace fs = std::filesystem;
using fp::test::CmdReply;
using fp::test::Flows;
using fp::test::LoaderTa;
using fp::test::Params;

namespace {

constexpr uint16_t kChips[] = {0x0415, 0x0423, 0x0422};
constexpr uint32_t kEnrolImages = 30;  // images of an enrolment for the full fingers
constexpr uint32_t kFirstFinger = 11;
// Genuine touches a finger is given in a row without its multitemplate
// growing before it counts as full.
constexpr uint32_t kStaleTouches = 60;
constexpr uint32_t kTouchBatch = 6;  // touches between two reads of the stored database
constexpr uint32_t kProbeTouch = 5000;  // the first touch tried as the probe of an authentication
constexpr uint32_t kProbeTries = 40;

std::string g_root;
bool g_rig_stale = false;  // the rig's stored fingers were changed: start afresh

// FNV-1a over bytes, continuing from `h`.
uint32_t digest(const void* data, size_t n, uint32_t h = 2166136261u) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

void remove_root() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

bool install(const char* name, const char* folder) {
  fp_device_mkdirs(folder);
  char dest[4096];
  std::string device = std::string(folder) + "/" + name + ".so";
  if (fp_device_path(device.c_str(), dest, sizeof dest) != 0) return false;
  std::error_code ec;
  fs::copy_file(fs::path(FP_BENCH_FIRMWARE_DIR) / (std::string(name) + ".so"), dest,
                fs::copy_options::overwrite_existing, ec);
  return !ec;
}

// What the multitemplate of each used slot of the stored database holds,
// read back from the file the trusted application wrote at STORETEMPLATE.
struct SlotTemplates {
  uint32_t templates = 0;
  uint32_t capacity = 0;
};

std::vector<SlotTemplates> stored_multitemplates() {
  std::vector<SlotTemplates> out;
  fp_ta_context context{};
  if (fp_db_load(&context, 0) != 0 || context.user_db == nullptr) return out;
  for (uint32_t slot = 0; slot < FP_DB_MAX_FINGERS; ++slot) {
    fp_db_entry_t* entry = nullptr;
    if (fp_db_get_entry(context.user_db, 0, slot, &entry) != 0 || entry == nullptr || entry->state != 1 ||
        entry->blob == nullptr || entry->blob_size < 2) {
      continue;
    }
    if (out.size() <= slot) out.resize(slot + 1);
    // A packed template: its type letter, then the library's bytes.
    qmx_template* tpl = qmx_template_create(entry->blob[0], entry->blob + 1, entry->blob_size - 1);
    qmx_multitemplate* mt = tpl != nullptr ? qmx_multitemplate_deserialize(tpl) : nullptr;
    if (mt != nullptr) {
      out[slot].templates = qmx_template_store_get_count(qmx_multitemplate_get_store(mt));
      out[slot].capacity = qmx_multitemplate_get_capacity(mt);
    }
    qmx_multitemplate_release(mt);
    qmx_template_release(tpl);
  }
  fp_db_destroy(&context.user_db);
  return out;
}

// A started trusted application on one chip with `fingers` fingers enrolled
// from `images` touches each.
struct Rig {
  uint16_t chip = 0;
  std::unique_ptr<LoaderTa> ta;
  Flows flows;
  std::vector<uint8_t> key;
  uint32_t touch = 0;  // next unused touch number
  std::string error;

  // A session ends with DEINIT, as the HAL ends it: the sensor device is
  // the platform's, and the next rig opens it afresh.
  ~Rig() {
    if (ta != nullptr) ta->send(TCI_FP_CMD_DEINIT);
  }

  // The folder of a kept rig, or "" without FP_BENCH_RIG_DIR.
  static std::string kept_folder(uint16_t hw_id, uint32_t fingers, uint32_t images) {
    const char* dir = getenv("FP_BENCH_RIG_DIR");
    if (dir == nullptr || *dir == '\0') return "";
    char name[48];
    snprintf(name, sizeof name, "0x%04x-%u-%u", hw_id, fingers, images);
    return (fs::path(dir) / name).string();
  }

  // Writes the device root and the counters to `folder`, the counters last:
  // a folder without them is not a kept rig.
  bool keep(const std::string& folder) const {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(fs::path(folder) / "root", ec);
    if (!ec) fs::copy(g_root, fs::path(folder) / "root", fs::copy_options::recursive, ec);
    if (ec) return false;
    FILE* f = fopen((fs::path(folder) / "counters").c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "%u %d %d %u %u %u\n", touch, taken, total, full_min, full_max, full_capacity);
    return fclose(f) == 0;
  }

  // The device root and counters of a kept rig; false when there is none.
  bool restore(const std::string& folder) {
    FILE* f = fopen((fs::path(folder) / "counters").c_str(), "r");
    if (f == nullptr) return false;
    const bool read = fscanf(f, "%u %d %d %u %u %u", &touch, &taken, &total, &full_min, &full_max, &full_capacity) == 6;
    fclose(f);
    std::error_code ec;
    if (read) fs::copy(fs::path(folder) / "root", g_root, fs::copy_options::recursive, ec);
    return read && !ec;
  }

  bool start(uint16_t hw_id, uint32_t fingers, uint32_t images) {
    if (g_root.empty()) {
      g_root = (fs::temp_directory_path() / ("fp-bench-commands-" + std::to_string(getpid()))).string();
      atexit(remove_root);
    }
    remove_root();
    fs::create_directories(g_root);
    setenv("FP_DEVICE_ROOT", g_root.c_str(), 1);
    const std::string kept = kept_folder(hw_id, fingers, images);
    const bool restored = !kept.empty() && restore(kept);
    qsee_log_set_mask(0);
    tee_time_use_virtual(1000);
    tee_time_set_step(1);
    // A rig of enrolments from other than the configuration's image count
    // (and the same-area check off to fill them) is a factory image's:
    // the product image refuses both.
    const char* image = images != 0 ? "trelk64_factory" : "trelk64";
    if (!install(image, "/vendor/etc/firmware") || !install("keymaster64", "/system/etc/firmware")) {
      error = "cannot install the images";
      return false;
    }
    chip = hw_id;
    fp_sim_install(hw_id, 0x31);
    std::vector<uint8_t> wrapped = fp::test::keymaster_wrapped_key();
    key.assign(KEYMASTER_AUTH_TOKEN_KEY_BYTES, 0);
    if (wrapped.empty() || tee_secret_file(KEYMASTER_AUTH_TOKEN_KEY_PATH, key.data(), KEYMASTER_AUTH_TOKEN_KEY_BYTES) != 0) {
      error = "no token key";
      return false;
    }
    ta = std::make_unique<LoaderTa>(image);
    flows.send = ta->sender();
    if (ta->send(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, Params().u32(0).u32(static_cast<uint32_t>(wrapped.size())).raw(wrapped))
                .status != 0 ||
        ta->send(TCI_FP_CMD_INIT).status != 0 || ta->send(TCI_FP_CMD_SET_ACTIVE_GROUP, Params().u32(0)).status != 0 ||
        ta->send(TCI_FP_CMD_LOAD_TEMPLATE).status != 0) {
      error = "start-up failed";
      return false;
    }
    if (restored) {
      ta->send(TCI_FP_CMD_SET_PROPERTY, Params().u32(0x8002).u32(0));
      ta->send(TCI_FP_CMD_TA_CONFIG, Params().u32(1).u32(1));
      return true;
    }
    ta->send(TCI_FP_CMD_SET_PROPERTY, Params().u32(0x8002).u32(images));
    // A full multitemplate takes touches over the same area too.
    if (images != 0) ta->send(TCI_FP_CMD_TA_CONFIG, Params().u32(0).u32(0));
    for (uint32_t f = 0; f < fingers; ++f) {
      // A finger is stored with as many images as the library takes of
      // its touches (all of them once its models can link them).
      if (flows.begin_enrolment(key, 1) != 0) {
        error = "the enrolment does not start";
        return false;
      }
      // Touches closer than a few pixels at one angle are near-duplicates
      // the enrolment does not take: a full multitemplate needs many.
      std::vector<fp_lib_enroll_data_t> steps = flows.enrol_touches(kFirstFinger + f, touch, 4 * images + 60);
      touch += 4 * images + 60;
      if (flows.last_status != 0 || steps.empty()) {
        error = "enrolment failed: " + std::to_string(flows.last_status);
        return false;
      }
      taken = steps.back().current_count;
      total = steps.back().total_count;
      if (ta->send(TCI_FP_CMD_END_ENROLL).status != 0 || ta->send(TCI_FP_CMD_STORETEMPLATE).status != 0) {
        error = "the enrolment does not finish";
        return false;
      }
    }
    ta->send(TCI_FP_CMD_SET_PROPERTY, Params().u32(0x8002).u32(0));
    ta->send(TCI_FP_CMD_TA_CONFIG, Params().u32(1).u32(1));
    if (images != 0 && !fill(fingers)) return false;
    if (!kept.empty() && !keep(kept)) {
      error = "the rig cannot be kept in " + kept;
      return false;
    }
    return true;
  }

  // Grows every stored finger's multitemplate as the HAL does after each
  // match (UPDATE_TEMPLATE, then STORETEMPLATE) until it holds as many
  // templates as its capacity or genuine touches stop adding to it.
  bool fill(uint32_t fingers) {
    std::vector<SlotTemplates> slots = stored_multitemplates();
    if (slots.size() < fingers) {
      error = "the stored fingers cannot be read back";
      return false;
    }
    full_min = UINT32_MAX;
    full_max = 0;
    for (uint32_t f = 0; f < fingers; ++f) {
      int32_t slot = -1;
      uint32_t stale = 0;
      uint32_t held = 0;
      uint32_t capacity = 0;
      while (true) {
        if (slot >= 0) {
          held = slots[slot].templates;
          capacity = slots[slot].capacity;
          if (held >= capacity || stale >= kStaleTouches) break;
        }
        for (uint32_t k = 0; k < kTouchBatch; ++k) {
          if (ta->send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(7)).status != 0) {
            error = "BEGIN_AUTHENTICATE failed";
            return false;
          }
          CmdReply r = flows.authenticate(kFirstFinger + f, touch++);
          fp_lib_identify_data_t d = fp::test::identify_data(r);
          if (r.status == 0 && d.result == 1 && (slot < 0 || d.index == slot)) {
            slot = d.index;
            ta->send(TCI_FP_CMD_UPDATE_TEMPLATE);
          }
          ta->send(TCI_FP_CMD_END_AUTHENTICATE);
        }
        if (ta->send(TCI_FP_CMD_STORETEMPLATE).status != 0) {
          error = "STORETEMPLATE failed";
          return false;
        }
        slots = stored_multitemplates();
        if (slot >= 0 && (slots.size() <= static_cast<size_t>(slot))) {
          error = "a stored finger went missing";
          return false;
        }
        stale = slot >= 0 && slots[slot].templates > held ? 0 : stale + kTouchBatch;
        if (slot < 0 && stale >= kStaleTouches) {
          error = "the finger is not recognised";
          return false;
        }
      }
      full_min = std::min(full_min, held);
      full_max = std::max(full_max, held);
      full_capacity = capacity;
    }
    return true;
  }
  // Images of the last stored finger and of a full enrolment.
  int32_t taken = 0;
  int32_t total = 0;
  // Templates of the fullest and emptiest multitemplate after the updates,
  // and the capacity the stored multitemplates carry.
  uint32_t full_min = 0;
  uint32_t full_max = 0;
  uint32_t full_capacity = 0;
};

Rig* rig_for(benchmark::State& state, uint32_t fingers, uint32_t images) {
  static std::unique_ptr<Rig> rig;
  static uint32_t rig_fingers = 0;
  static uint32_t rig_images = 0;
  uint16_t chip = kChips[state.range(0)];
  if (rig == nullptr || g_rig_stale || rig->chip != chip || rig_fingers != fingers || rig_images != images) {
    rig.reset();
    g_rig_stale = false;
    rig = std::make_unique<Rig>();
    rig_fingers = fingers;
    rig_images = images;
    if (!rig->start(chip, fingers, images)) {
      state.SkipWithError(rig->error.c_str());
      rig.reset();
      return nullptr;
    }
  }
  return rig.get();
}

size_t g_resting = 0;  // heap held before the last timed command

// Times one command and keeps the largest heap peak it reached.
CmdReply timed(benchmark::State& state, LoaderTa& ta, uint32_t id, size_t* peak, const Params& params = {}) {
  g_resting = tee_heap_live_bytes();
  tee_heap_reset_peak();
  state.ResumeTiming();
  CALLGRIND_START_INSTRUMENTATION;
  CmdReply r = ta.send(id, params);
  CALLGRIND_STOP_INSTRUMENTATION;
  state.PauseTiming();
  *peak = std::max(*peak, tee_heap_peak_bytes());
  return r;
}

// Digest of the stored fingers' packed templates, read back from the file
// of the last STORETEMPLATE.
uint32_t stored_digest() {
  uint32_t h = digest(nullptr, 0);
  fp_ta_context context{};
  if (fp_db_load(&context, 0) != 0 || context.user_db == nullptr) return 0;
  for (uint32_t slot = 0; slot < FP_DB_MAX_FINGERS; ++slot) {
    fp_db_entry_t* entry = nullptr;
    if (fp_db_get_entry(context.user_db, 0, slot, &entry) != 0 || entry == nullptr || entry->state != 1 ||
        entry->blob == nullptr) {
      continue;
    }
    h = digest(&slot, sizeof slot, h);
    h = digest(entry->blob, entry->blob_size, h);
  }
  fp_db_destroy(&context.user_db);
  return h;
}

// Digest of a reply: its status and the reply bytes it declares.
uint32_t reply_digest(const CmdReply& r, uint32_t h = digest(nullptr, 0)) {
  h = digest(&r.status, sizeof r.status, h);
  return digest(r.reply.data(), std::min<size_t>(r.length, r.reply.size()), h);
}

// Google Benchmark calls a benchmark again, with more iterations, until its
// run is long enough, and the captures of the earlier calls change what the
// later ones compute (the sensor learns from each capture). Where a call
// captures on the rig it keeps, the run's digest is its first call's, and
// that call starts from a freshly built rig.
class FirstCallDigest {
 public:
  // Before rig_for.
  void begin(const benchmark::State& state) {
    chip_ = state.range(0);
    if (digests_.count(chip_) == 0) g_rig_stale = true;
  }
  uint32_t keep(uint32_t out) { return digests_.emplace(chip_, out).first->second; }

 private:
  int64_t chip_ = 0;
  std::map<int64_t, uint32_t> digests_;
};

// The counters every run carries, so that the table has one set of columns.
constexpr const char* kCounters[] = {"peak_heap_KiB", "resting_heap_KiB", "stored_images", "full_images",
                                     "mt_capacity",   "mt_templates_min", "mt_templates_max", "probe_touches",
                                     "result",        "updated"};

void report(benchmark::State& state, const Rig& rig, size_t peak, uint32_t out = 0) {
  const uint16_t chip = rig.chip;
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
  // What the trusted application held before the command (database,
  // frames, candidates): the command's own share is the difference.
  state.counters["resting_heap_KiB"] = static_cast<double>(g_resting) / 1024.0;
  // Images the last stored finger was enrolled with, of a full enrolment.
  state.counters["stored_images"] = rig.taken;
  state.counters["full_images"] = rig.total;
  state.counters["mt_capacity"] = rig.full_capacity;
  state.counters["mt_templates_min"] = rig.full_min;
  state.counters["mt_templates_max"] = rig.full_max;
  for (const char* name : kCounters) {
    if (state.counters.find(name) == state.counters.end()) state.counters[name] = 0;
  }
  char label[32];
  snprintf(label, sizeof label, "0x%04x out=%08x", chip, out);
  state.SetLabel(label);
}

// The first of the finger's touches from kProbeTouch on that matches, so
// that a match is what is timed (the last one tried when none does: the
// `result` counter tells). With `keep` the authentication of the match
// stays open, its capture the working image.
uint32_t matching_touch(Rig& rig, uint32_t finger, bool keep = false) {
  uint32_t probe = kProbeTouch;
  for (; probe + 1 < kProbeTouch + kProbeTries; ++probe) {
    rig.ta->send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(42));
    const bool hit = fp::test::identify_data(rig.flows.authenticate(finger, probe)).result == 1;
    if (hit && keep) return probe;
    rig.ta->send(TCI_FP_CMD_END_AUTHENTICATE);
    if (hit) break;
  }
  return probe;
}

// The probes of an authentication: the enrolled finger, one that was never
// enrolled, and that one dry and pressed hard. The dry touch rates below the
// quality from which the stages' rejects judge (qmx.algorithm.quality_passon),
// so every finger passes the earlier stages and none matches at the deepest:
// AUTHENTICATE's worst case on every sensor (the board's impostors otherwise
// rarely pass the earlier stages of even one finger).
//
// The fused probe: a touch of the enrolled finger moved off the place it was
// enrolled over (kFusedTouch moved by kFusedShiftX, kFusedShiftY), not rated
// poor, that reaches the deepest stage of its finger and is rejected there
// on the fused score. It pays every correlation of the fused decision, which
// a probe rated poor is spared (the impostor above ends before that stage,
// the dry one is rated poor). It lies partly off the sensor (coverage 16,
// quality 82 on 88 x 112: the reply flags it partial as well as unmatched),
// so a touch of more skin may pay more a correlation. Chosen on 88 x 112
// among rejected moved touches of the finger as the one whose count rose
// with the correlations a fused finger takes (with three, six and every
// kept template, docs/log/2026-12-14-accuracy-record.md, "More correlations
// for a probe not rated poor"); the other chips are not measured with it.
enum class Probe { kGenuine, kImpostor, kDryImpostor, kFused };
constexpr uint32_t kFusedTouch = 5002;
constexpr int32_t kFusedShiftX = 3500;
constexpr int32_t kFusedShiftY = 0;
constexpr int32_t kDryMoisture = -80;
constexpr int32_t kHardPressure = 90;

// A touch of `finger` moved by (dx, dy) micrometres from touch_pose's,
// captured.
int32_t capture_moved(Rig& rig, uint32_t finger, uint32_t touch, int32_t dx, int32_t dy) {
  fp_sim_pose pose = fp::test::touch_pose(finger, touch);
  pose.x_um += dx;
  pose.y_um += dy;
  fp_sim_lift_finger();
  if (fp_sim_place_finger(finger, &pose) != 0) return -1;
  return rig.ta->send(TCI_FP_CMD_CAPTURE_IMAGE).status;
}

int32_t capture_probe(Rig& rig, Probe kind, uint32_t finger, uint32_t touch) {
  if (kind == Probe::kFused) return capture_moved(rig, finger, kFusedTouch, kFusedShiftX, kFusedShiftY);
  if (kind != Probe::kDryImpostor) return rig.flows.capture_touch(finger, touch);
  fp_sim_pose pose = fp::test::touch_pose(finger, touch);
  pose.moisture = kDryMoisture;
  pose.pressure = kHardPressure;
  fp_sim_lift_finger();
  if (fp_sim_place_finger(finger, &pose) != 0) return -1;
  return rig.ta->send(TCI_FP_CMD_CAPTURE_IMAGE).status;
}

// AUTHENTICATE of one capture against five full fingers; the run's digest is
// its first call's.
void authenticate(benchmark::State& state, Probe kind) {
  static FirstCallDigest runs[4];
  FirstCallDigest& run = runs[static_cast<int>(kind)];
  run.begin(state);
  Rig* rig = rig_for(state, 5, kEnrolImages);
  if (rig == nullptr) return;
  LoaderTa& ta = *rig->ta;
  const bool genuine = kind == Probe::kGenuine;
  const uint32_t finger = genuine || kind == Probe::kFused ? kFirstFinger + 2 : 999;
  const uint32_t probe = genuine ? matching_touch(*rig, finger) : kProbeTouch;
  ta.send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(42));
  if (capture_probe(*rig, kind, finger, probe) != 0) {
    state.SkipWithError("no capture");
    return;
  }
  state.counters["probe_touches"] = probe - kProbeTouch + 1;
  size_t peak = 0;
  int32_t matched = 0;
  uint32_t out = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    CmdReply r = timed(state, ta, TCI_FP_CMD_AUTHENTICATE, &peak);
    matched = static_cast<int32_t>(r.u32(4));
    const fp_lib_identify_data_t d = fp::test::identify_data(r);
    if (first) out = digest(&d, sizeof d, digest(&r.status, sizeof r.status));
    first = false;
    state.ResumeTiming();
  }
  ta.send(TCI_FP_CMD_END_AUTHENTICATE);
  fp_sim_lift_finger();
  state.counters["result"] = matched;
  report(state, *rig, peak, run.keep(out));
}

void BM_AuthenticateGenuine(benchmark::State& state) { authenticate(state, Probe::kGenuine); }
void BM_AuthenticateImpostor(benchmark::State& state) { authenticate(state, Probe::kImpostor); }
void BM_AuthenticateWorst(benchmark::State& state) { authenticate(state, Probe::kDryImpostor); }
void BM_AuthenticateFused(benchmark::State& state) { authenticate(state, Probe::kFused); }

// UPDATE_TEMPLATE after a match of a full finger (five full fingers
// stored): the matched multitemplate updated, packed into its slot in place
// of the old one. After each update the stored fingers are loaded again and
// the same capture identified again, so that every update starts from the
// same fingers and the same match; `updated` counts the updates that
// changed the finger.
//
// An update changes more than the finger (the sensor's mark map learns from
// the capture), and so do the commands of earlier runs on the rig: every run
// starts from freshly grown fingers, and its first update is stored, the
// digest of the stored fingers showing what it computed (the later updates
// start from the fingers it stored).
void BM_UpdateTemplate(benchmark::State& state) {
  g_rig_stale = true;
  Rig* rig = rig_for(state, 5, kEnrolImages);
  if (rig == nullptr) return;
  LoaderTa& ta = *rig->ta;
  const uint32_t finger = kFirstFinger + 2;
  const uint32_t probe = matching_touch(*rig, finger, true);
  size_t peak = 0;
  int64_t updated = 0;
  uint32_t out = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    // The trusted application learns only from a capture of its own just
    // matched, and once from it: every update after the first needs the
    // touch captured and matched again.
    if (!first) {
      ta.send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(42));
      if (fp::test::identify_data(rig->flows.authenticate(finger, probe)).result != 1) {
        state.SkipWithError("the capture does not match");
        break;
      }
    }
    updated += timed(state, ta, TCI_FP_CMD_UPDATE_TEMPLATE, &peak).u32(4);
    ta.send(TCI_FP_CMD_END_AUTHENTICATE);
    if (first && ta.send(TCI_FP_CMD_STORETEMPLATE).status == 0) out = stored_digest();
    first = false;
    ta.send(TCI_FP_CMD_LOAD_TEMPLATE);
    state.ResumeTiming();
  }
  // The rig's fingers changed: the next run starts afresh.
  g_rig_stale = true;
  fp_sim_lift_finger();
  state.counters["updated"] = static_cast<double>(updated);
  report(state, *rig, peak, out);
}

// STORETEMPLATE and LOAD_TEMPLATE of the database of five full fingers. The
// digest is of the first reply, and for STORETEMPLATE of the fingers it
// stored (the enrolments and the growth of the rig).
void stored_database_command(benchmark::State& state, uint32_t id) {
  Rig* rig = rig_for(state, 5, kEnrolImages);
  if (rig == nullptr) return;
  size_t peak = 0;
  uint32_t out = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    CmdReply r = timed(state, *rig->ta, id, &peak);
    if (r.status != 0) {
      state.SkipWithError("the command failed");
      break;
    }
    if (first) out = id == TCI_FP_CMD_STORETEMPLATE ? reply_digest(r, stored_digest()) : reply_digest(r);
    first = false;
    state.ResumeTiming();
  }
  report(state, *rig, peak, out);
}

void BM_StoreTemplate(benchmark::State& state) { stored_database_command(state, TCI_FP_CMD_STORETEMPLATE); }
void BM_LoadTemplate(benchmark::State& state) { stored_database_command(state, TCI_FP_CMD_LOAD_TEMPLATE); }

// ENROLL_IMG of a fresh touch while four fingers are stored (the duplicate
// check compares with each of them). What a run's captures leave on the
// device (the sensor's learnt state) changes the next run's first reply, so
// every run starts from freshly enrolled fingers.
void BM_EnrollImg(benchmark::State& state) {
  g_rig_stale = true;
  Rig* rig = rig_for(state, 4, 0);
  if (rig == nullptr) return;
  LoaderTa& ta = *rig->ta;
  size_t peak = 0;
  bool open = false;
  uint32_t out = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    if (!open) {
      open = rig->flows.begin_enrolment(rig->key, 1) == 0;
      if (!open) {
        state.SkipWithError("the enrolment does not start");
        break;
      }
    }
    rig->flows.capture_touch(kFirstFinger + 10, rig->touch++);
    CmdReply r = timed(state, ta, TCI_FP_CMD_ENROLL_IMG, &peak);
    fp_lib_enroll_data_t d = fp::test::enroll_data(r);
    if (r.status != 0 || d.current_count >= d.total_count) open = false;
    // The first touch's reply: the same touch of the same rig in every run.
    if (first) out = digest(&d, sizeof d, digest(&r.status, sizeof r.status));
    first = false;
    state.ResumeTiming();
  }
  fp_sim_lift_finger();
  report(state, *rig, peak, out);
}

// END_ENROLL of an enrolment of the configured number of images; the new
// finger is removed again outside the timed part. The digest is of the
// first reply's status and of the fingers stored with the new one (stored
// once more without it, so that the stored file is as before); the reply's
// finger id is drawn at random.
void BM_EndEnroll(benchmark::State& state) {
  static FirstCallDigest run;
  run.begin(state);
  Rig* rig = rig_for(state, 4, 0);
  if (rig == nullptr) return;
  LoaderTa& ta = *rig->ta;
  size_t peak = 0;
  uint32_t out = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    if (rig->flows.begin_enrolment(rig->key, 1) != 0) {
      state.SkipWithError("the enrolment does not start");
      break;
    }
    rig->flows.enrol_touches(kFirstFinger + 20, rig->touch);
    rig->touch += 100;
    CmdReply r = timed(state, ta, TCI_FP_CMD_END_ENROLL, &peak);
    if (r.status != 0) {
      state.SkipWithError("END_ENROLL failed");
      break;
    }
    const bool digest_it = first && ta.send(TCI_FP_CMD_STORETEMPLATE).status == 0;
    if (digest_it) out = digest(&r.status, sizeof r.status, stored_digest());
    ta.send(TCI_FP_CMD_REMOVE, Params().u32(0).u32(r.u32(4)));
    if (digest_it) ta.send(TCI_FP_CMD_STORETEMPLATE);
    first = false;
    state.ResumeTiming();
  }
  report(state, *rig, peak, run.keep(out));
}

// The rating CAPTURE_IMAGE gives a capture (GET_IMAGE_QUALITY rates the
// working image the same way), and the whole CAPTURE_IMAGE with the capture.
void BM_CaptureRating(benchmark::State& state) {
  static FirstCallDigest run;
  run.begin(state);
  Rig* rig = rig_for(state, 4, 0);
  if (rig == nullptr) return;
  LoaderTa& ta = *rig->ta;
  rig->flows.capture_touch(kFirstFinger, 7000);
  size_t peak = 0;
  uint32_t out = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    CmdReply r = timed(state, ta, TCI_FP_CMD_GET_IMAGE_QUALITY, &peak);
    if (first) out = reply_digest(r);
    first = false;
    state.ResumeTiming();
  }
  fp_sim_lift_finger();
  report(state, *rig, peak, run.keep(out));
}

void BM_CaptureImage(benchmark::State& state) {
  static FirstCallDigest run;
  run.begin(state);
  Rig* rig = rig_for(state, 4, 0);
  if (rig == nullptr) return;
  LoaderTa& ta = *rig->ta;
  fp_sim_pose pose = fp::test::touch_pose(kFirstFinger, 7001);
  fp_sim_place_finger(kFirstFinger, &pose);
  size_t peak = 0;
  uint32_t out = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    CmdReply r = timed(state, ta, TCI_FP_CMD_CAPTURE_IMAGE, &peak);
    // The reply is its word alone: the rating of the first capture stands
    // for the image it took.
    if (first) out = reply_digest(ta.send(TCI_FP_CMD_GET_IMAGE_QUALITY), reply_digest(r));
    first = false;
    state.ResumeTiming();
  }
  fp_sim_lift_finger();
  report(state, *rig, peak, run.keep(out));
}

}  // namespace

BENCHMARK(BM_AuthenticateGenuine)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuthenticateImpostor)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuthenticateWorst)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuthenticateFused)->DenseRange(0, 0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateTemplate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreTemplate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTemplate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnrollImg)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndEnroll)->DenseRange(0, 2)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureRating)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureImage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// BENCHMARK_MAIN's steps, after a note on stderr of what the table's columns
// are (the csv and json outputs on stdout stay as the library writes them).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fputs("bench_ta_commands: the columns, per command:\n"
        "  Time      wall-clock time; CPU the thread's CPU time, the budgets' measure (on a busy machine Time\n"
        "            runs far above it)\n"
        "  /0 /1 /2  the chips 0x0415, 0x0423, 0x0422, as the label names them; out= the digest of what the\n"
        "            command computed\n"
        "  peak_heap_KiB     the trusted application's heap peak during the command, KiB of 1024 bytes, what it\n"
        "                    held before included (resting_heap_KiB)\n"
        "  result            the AUTHENTICATE reply's result: 1 match (2 one not to update), 0 no match,\n"
        "                    -2 not a finger\n"
        "  probe_touches     touches tried for a matching probe; updated: UPDATE_TEMPLATE calls that changed\n"
        "                    the finger\n"
        "  stored_images, full_images  images of the last stored finger and of a full enrolment; mt_*: the\n"
        "                    grown fingers' templates and capacity\n"
        "  a counter that does not apply to a command is 0\n",
        stderr);
#ifdef NDEBUG
  // Debian's libbenchmark is built without NDEBUG, and says so as if the
  // program were.
  fputs("bench_ta_commands: this program and the trusted application are built optimised (NDEBUG); a "
        "\"***WARNING*** Library was built as DEBUG\" below is the benchmark library's own (the harness, not the "
        "timed commands).\n",
        stderr);
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
