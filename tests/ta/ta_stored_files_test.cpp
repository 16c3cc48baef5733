// Files stored on one processor, read on the other: the template database of
// one enrolled finger (the file trelk64 stores, sealed under the tests' device
// secret) and the ISO/IEC 19794-2 and ANSI INCITS 378 records of a touch of
// that finger, written once on x86-64 and once on 64-bit ARM
// (tests/ta/stored/<processor>/ with the decisions the writer saw). On each
// processor both sets load and decide fixed probes as their writer did: the
// same AUTHENTICATE result, score, slot and finger id for the database, the
// same match-on-card code, decision and score for the records.
//
// tests/ta/make_stored_fixtures.sh regenerates both sets (the disabled
// StoredFiles.DISABLED_Write below, run on each processor).
//
// A third database, of 56 x 64 (tests/ta/stored/x86_64/0x0422/), was
// written before that sensor's fingers carried part 'R' (the dense ridge
// image its deepest stage fuses): its fingers must go on deciding exactly as
// they did, on every processor. The script does not remake it: written
// again today, its finger would carry the part.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/qmx_ansi378.h"
#include "formats/qmx_compactcard.h"
#include "formats/qmx_iso19794_2.h"
#include "formats/qmx_moc_wrapper.h"
#include "fp/devroot.h"
#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "minutiae_export.h"
#include "qseecom/keymaster.h"
#include "sim/fp_finger.h"
#include "sim/fp_sim.h"
#include "ta_flows.h"
#include "ta_test_util.h"
#include "tee/device_secret.h"
#include "tee/heap.h"
#include "tee/random.h"
#include "tee/time.h"
#include "test_support.h"

namespace fp::test {
namespace {

constexpr uint16_t kChip = 0x0415;
constexpr uint16_t kSmallChip = 0x0422;  // the database written before its fingers carried part 'R'
constexpr uint32_t kFinger = 41;
constexpr uint32_t kOtherFinger = 97;
constexpr uint64_t kUserId = 0x5EC0DE0001ull;
constexpr uint64_t kOperation = 0x0123456789ABCDEFull;
constexpr uint64_t kSeed = 0x5702ED;  // the writer's random bytes: a rerun stores the same database
constexpr uint32_t kGenuineTouch = 500;
constexpr uint32_t kImpostorTouch = 600;
constexpr uint32_t kRecordTouch = 400;  // the touch the records are made of
constexpr uint16_t kRecordSide = 160;   // pixels of the records' touch image, both ways
constexpr uint32_t kMocLevel = 6;       // the match-on-card false-accept level of the decisions
constexpr uint32_t kEnrolImages = 2;    // images of the stored enrolment: a small file
// 56 x 64 verifies at level 27: an enrolment of two of its small touches
// accepts none of the genuine touch's.
constexpr uint32_t kSmallEnrolImages = 8;
const char* const kDbFile = "/data/system/users/0/fpdata/user_data_0";
const char* const kProcessors[] = {"x86_64", "aarch64"};

const char* this_processor() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return nullptr;
#endif
}

// The sets' folder: tests/ta/stored, or FP_STORED_FIXTURE_DIR when set.
std::string stored_dir() {
  const char* base = getenv("FP_STORED_FIXTURE_DIR");
  return base != nullptr && *base ? std::string(base) : source_dir() + "/tests/ta/stored";
}

std::string fixture(const std::string& processor, const char* name) {
  return stored_dir() + "/" + processor + "/" + name;
}

// A session of trelk64 in the current device root as the HAL starts it, on
// the board with `chip`; DEINIT when it goes.
class Session {
 public:
  explicit Session(uint16_t chip = kChip) {
    std::vector<uint8_t> key(KEYMASTER_AUTH_TOKEN_KEY_BYTES);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x3C + 5 * i);
    key_ = key;
    EXPECT_EQ(tee_secret_file_set(KEYMASTER_AUTH_TOKEN_KEY_PATH, key.data(), KEYMASTER_AUTH_TOKEN_KEY_BYTES), 0);
    const std::vector<uint8_t> wrapped = keymaster_wrapped_key();
    tee_time_use_virtual(1000);
    tee_time_set_step(1);
    fp_sim_install(chip, 0x31);
    ta_ = std::make_unique<LoaderTa>();
    flows.send = ta_->sender();
    ok = ta_->started() && !wrapped.empty() &&
         send(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, Params().u32(0).u32(static_cast<uint32_t>(wrapped.size())).raw(wrapped))
                 .status == 0 &&
         send(TCI_FP_CMD_INIT).status == 0 && send(TCI_FP_CMD_SET_ACTIVE_GROUP, Params().u32(0)).status == 0 &&
         send(TCI_FP_CMD_LOAD_TEMPLATE).status == 0;
  }
  ~Session() {
    if (ta_->started()) send(TCI_FP_CMD_DEINIT);
    fp_sim_lift_finger();
    tee_time_use_real();
  }
  CmdReply send(uint32_t id, const Params& p = {}) { return ta_->send(id, p); }
  const std::vector<uint8_t>& key() const { return key_; }

  Flows flows;
  bool ok = false;

 private:
  std::vector<uint8_t> key_;
  std::unique_ptr<LoaderTa> ta_;
};

// A device root with the images and the tests' device secret.
struct Root {
  Root() {
    root.install_image("trelk64");
    root.install_image("keymaster64", "/system/etc/firmware");
    install_test_device_secret();
  }
  DeviceRoot root;
};

// The grey picture of touch `i` of a board finger.
std::vector<uint8_t> touch_image(uint32_t finger, uint32_t i) {
  std::vector<uint8_t> grey(size_t{kRecordSide} * kRecordSide);
  fp_finger* f = fp_finger_create(finger);
  const fp_sim_pose pose = touch_pose(finger, i);
  const int rc = f != nullptr ? fp_finger_touch_grey(f, &pose, kRecordSide, kRecordSide, grey.data()) : -1;
  fp_finger_release(f);
  EXPECT_EQ(rc, 0);
  return grey;
}

// The record of kind `kind` (ISO or ANSI, version 3) of a touch.
std::vector<uint8_t> record_of(const std::vector<uint8_t>& grey, uint8_t kind) {
  std::vector<uint8_t> pixels = grey;
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  const int rc = qmx_extract_template_format(pixels.data(), kRecordSide, kRecordSide, 0, 0, 0, 0, 64, 21,
                                             QMX_EXPORT_VERSION_3, kind, &buffer, &length);
  EXPECT_EQ(rc, 0);
  std::vector<uint8_t> out;
  if (rc == 0 && buffer != nullptr) out.assign(buffer, buffer + length);
  qmx_template_buffer_free(buffer);
  return out;
}

// The compact card of an ISO or ANSI record (empty when it does not read).
std::vector<uint8_t> card_of(const std::vector<uint8_t>& record, bool ansi) {
  std::vector<uint8_t> iso = record;
  if (ansi) {
    uint8_t* converted = nullptr;
    if (qmx_convert_ansi378_to_iso19794_2(record.data(), static_cast<uint32_t>(record.size()), CC_MAX_MINUTIAE,
                                          &converted) != 0) {
      return {};
    }
    iso.assign(converted, converted + qmx_iso19794_2_get_length(converted));
    tee_heap_free(converted);
  }
  uint8_t* card = nullptr;
  uint32_t length = 0;
  if (qmx_convert_iso_standard_to_compactcard(iso.data(), static_cast<uint32_t>(iso.size()), CC_MAX_MINUTIAE, &card,
                                              &length) != 0) {
    return {};
  }
  std::vector<uint8_t> out(card, card + length);
  tee_heap_free(card);
  return out;
}

// Match on card of the stored record against a probe's: code, decision (at
// false-accept level kMocLevel) and score.
std::string verify(const std::vector<uint8_t>& stored, bool ansi, const std::vector<uint8_t>& probe_card) {
  const std::vector<uint8_t> card = card_of(stored, ansi);
  if (card.empty()) return "unreadable";
  uint8_t decision = 9;
  uint16_t score[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
  qmx_moc_pose pose{};
  const int rc = qmx_moc_enroll_verify(card.data(), static_cast<uint32_t>(card.size()), probe_card.data(),
                                       static_cast<uint32_t>(probe_card.size()), &pose, kMocLevel, &decision, score, 2);
  char line[96];
  snprintf(line, sizeof line, "rc %d decision %d score %u", rc, decision, static_cast<unsigned>(score[0]));
  return line;
}

std::string identify_line(const CmdReply& r) {
  const fp_lib_identify_data_t d = identify_data(r);
  char line[160];
  snprintf(line, sizeof line, "status %d result %d score %d index %d coverage %d quality %d fid %u",
           static_cast<int>(r.status), d.result, d.score, d.index, d.coverage, d.quality,
           r.u32(FP_FIELD_AT(fp_rsp_authenticate, fid)));
  return line;
}

// The probes of the records: compact cards of a genuine and an impostor
// touch, made on this processor.
struct ProbeCards {
  std::vector<uint8_t> genuine =
      card_of(record_of(touch_image(kFinger, kGenuineTouch), QMX_EXPORT_KIND_ISO), false);
  std::vector<uint8_t> impostor =
      card_of(record_of(touch_image(kOtherFinger, kImpostorTouch), QMX_EXPORT_KIND_ISO), false);
};

// What a stored database decides on this processor on the board with
// `chip`: AUTHENTICATE of a genuine and an impostor touch, one line each.
std::string decide_database(const std::string& path, uint16_t chip) {
  Root r;
  const std::vector<uint8_t> db = read_file(path);
  EXPECT_FALSE(db.empty());
  EXPECT_EQ(fp_device_mkdirs("/data/system/users/0/fpdata"), 0);
  write_file(r.root.host(kDbFile), db);
  Session s(chip);
  EXPECT_TRUE(s.ok) << path << ": the database does not load";
  s.send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(kOperation));
  std::string out = "database genuine " + identify_line(s.flows.authenticate(kFinger, kGenuineTouch)) + "\n";
  out += "database impostor " + identify_line(s.flows.authenticate(kOtherFinger, kImpostorTouch)) + "\n";
  s.send(TCI_FP_CMD_END_AUTHENTICATE);
  return out;
}

// Stores an enrolment of kFinger made by trelk64 on the board with `chip`
// under seeded random bytes (a rerun stores the same database) at `path`.
void write_database(const std::string& path, uint16_t chip, uint32_t images = kEnrolImages) {
  Root r;
  tee_random_use_seeded(kSeed);
  Session s(chip);
  ASSERT_TRUE(s.ok);
  s.send(TCI_FP_CMD_SET_PROPERTY, Params().u32(0x8002).u32(images));
  ASSERT_NE(s.flows.enrol(kFinger, s.key(), kUserId), 0u) << s.flows.last_status;
  tee_random_use_system();
  write_file(path, read_file(r.root.host(kDbFile)));
}

// What one processor's set decides on this processor, one line per probe.
std::string decide(const std::string& processor, const ProbeCards& probes) {
  std::string out = decide_database(fixture(processor, "user_data_0"), kChip);
  for (const bool ansi : {false, true}) {
    const std::vector<uint8_t> stored = read_file(fixture(processor, ansi ? "finger.ansi" : "finger.iso"));
    const std::string kind = ansi ? "ansi" : "iso";
    out += kind + " genuine " + verify(stored, ansi, probes.genuine) + "\n";
    out += kind + " impostor " + verify(stored, ansi, probes.impostor) + "\n";
  }
  return out;
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(StoredFiles, EachProcessorsFilesLoadAndDecideAsTheirWriterDid) {
  const ProbeCards probes;
  std::vector<std::string> recorded;
  for (const char* processor : kProcessors) {
    SCOPED_TRACE(processor);
    const std::string want = text_of(read_file(fixture(processor, "decisions.txt")));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(decide(processor, probes), want);
    recorded.push_back(want);
  }
  // Both writers decided alike, and as a matcher should.
  EXPECT_EQ(recorded[0], recorded[1]);
  EXPECT_NE(recorded[0].find("database genuine status 0 result 1 "), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[0].find("database impostor status 0 result 0 "), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[0].find("iso genuine rc 0 decision 1 "), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[0].find("ansi genuine rc 0 decision 1 "), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[0].find("iso impostor rc 0 decision 0 "), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[0].find("ansi impostor rc 0 decision 0 "), std::string::npos) << recorded[0];
}

// 56 x 64's database of before its fingers carried part 'R', written on
// x86-64: read on every processor, its finger decides exactly as its writer
// saw (the same result, score, slot, coverage, quality and finger id), by
// the stage's own tables, which the fusion leaves as they were.
TEST(StoredFiles, ASmallSensorsDatabaseWithoutTheRidgePartDecidesAsItsWriterDid) {
  const std::string dir = stored_dir() + "/x86_64/0x0422";
  const std::string want = text_of(read_file(dir + "/decisions.txt"));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(decide_database(dir + "/user_data_0", kSmallChip), want);
  EXPECT_NE(want.find("database genuine status 0 result 1 "), std::string::npos) << want;
  EXPECT_NE(want.find("database impostor status 0 result 0 "), std::string::npos) << want;
}

// Writes this processor's set into tests/ta/stored/<processor>/ (or below
// FP_STORED_FIXTURE_DIR): an enrolment of kFinger stored by trelk64 under
// seeded random bytes, the records of one touch, and the decisions.
TEST(StoredFiles, DISABLED_Write) {
  const char* processor = this_processor();
  ASSERT_NE(processor, nullptr);
  const std::string dir = stored_dir() + "/" + processor;
  std::filesystem::create_directories(dir);
  write_database(dir + "/user_data_0", kChip);
  const std::vector<uint8_t> grey = touch_image(kFinger, kRecordTouch);
  write_file(dir + "/finger.iso", record_of(grey, QMX_EXPORT_KIND_ISO));
  write_file(dir + "/finger.ansi", record_of(grey, QMX_EXPORT_KIND_ANSI));
  const std::string decisions = decide(processor, ProbeCards());
  write_file(dir + "/decisions.txt", std::vector<uint8_t>(decisions.begin(), decisions.end()));
  printf("%s:\n%s", dir.c_str(), decisions.c_str());
}

// How the 56 x 64 set was written (by the library before its fingers carried
// part 'R'; run with today's library it would store the part, so the set is
// kept as it was written, not remade).
TEST(StoredFiles, DISABLED_WriteSmallSensorDatabase) {
  const char* processor = this_processor();
  ASSERT_NE(processor, nullptr);
  const std::string dir = stored_dir() + "/" + processor + "/0x0422";
  std::filesystem::create_directories(dir);
  write_database(dir + "/user_data_0", kSmallChip, kSmallEnrolImages);
  const std::string decisions = decide_database(dir + "/user_data_0", kSmallChip);
  write_file(dir + "/decisions.txt", std::vector<uint8_t>(decisions.begin(), decisions.end()));
  printf("%s:\n%s", dir.c_str(), decisions.c_str());
}

}  // namespace
}  // namespace fp::test
