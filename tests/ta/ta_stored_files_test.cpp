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
// A database of 64 x 150 (tests/ta/stored/<processor>/0x0423/), written on
// each processor too, holds a finger whose every template carries part 'R'
// (the dense ridge image its deepest stage fuses): it decides on the fused
// score, and must go on loading and deciding as its writer saw. The script
// regenerates it alone with `make_stored_fixtures.sh 0x0423`.
//
// A database of 56 x 64 (tests/ta/stored/x86_64/0x0422/) was written before
// that sensor's fingers carried part 'R': its fingers must go on deciding
// exactly as they did, on every processor, by the stage's own tables. Two of
// its probes lie within a fraction of a percent of that stage's threshold,
// so that such a finger taking the fused path or another table shows. The
// script does not remake it: written again today, its finger would carry
// the part.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats_matchers/qmx_ansi378.h"
#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "formats_matchers/qmx_moc_wrapper.h"
#include "fp/devroot.h"
#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "minutiae_export.h"
#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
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
constexpr uint16_t kRidgeChip = 0x0423;  // a database whose finger carries part 'R'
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
// 64 x 150 verifies at level 22: a finger of three templates accepts the
// genuine touch at the top level (27) of its fused score, where a finger of
// two refuses it (level 21). About 9.7 KB a template with its part 'R'.
constexpr uint32_t kRidgeEnrolImages = 3;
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
  explicit Session(uint16_t chip = kChip, const char* image = "trelk64") {
    std::vector<uint8_t> key(KEYMASTER_AUTH_TOKEN_KEY_BYTES);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x3C + 5 * i);
    key_ = key;
    EXPECT_EQ(tee_secret_file_set(KEYMASTER_AUTH_TOKEN_KEY_PATH, key.data(), KEYMASTER_AUTH_TOKEN_KEY_BYTES), 0);
    const std::vector<uint8_t> wrapped = keymaster_wrapped_key();
    tee_time_use_virtual(1000);
    tee_time_set_step(1);
    fp_sim_install(chip, 0x31);
    ta_ = std::make_unique<LoaderTa>(image);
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
    root.install_image("trelk64_factory");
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

// Per stored template of a database's first finger: whether it carries
// part 'R'. The database is opened and parsed by the outside readers.
std::vector<bool> ridge_parts(const std::string& path) {
  std::string plain, parsed;
  EXPECT_EQ(run_command(python_tool("fp_secure_file.py") + " " + to_hex(test_device_secret()), read_file(path), &plain),
            0);
  EXPECT_EQ(run_command(python_tool("fp_db_format.py") + " parse", std::vector<uint8_t>(plain.begin(), plain.end()),
                        &parsed),
            0);
  const size_t at = parsed.find(" blob ");
  const std::vector<uint8_t> packed =
      at == std::string::npos ? std::vector<uint8_t>() : from_hex(parsed.substr(at + 6, parsed.find('\n', at) - at - 6));
  std::vector<bool> out;
  if (packed.size() < 2 || packed[0] != 'P') {
    ADD_FAILURE() << path << ": no packed finger in slot 0";
    return out;
  }
  qmx_template* tpl = qmx_template_create('P', packed.data() + 1, static_cast<uint32_t>(packed.size() - 1));
  qmx_multitemplate* mt = tpl ? qmx_multitemplate_deserialize(tpl) : nullptr;
  EXPECT_NE(mt, nullptr) << path;
  for (const qmx_store_node* node = mt ? mt->store->first : nullptr; node; node = node->next) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    out.push_back(qmx_multipart_get(node->tpl, QMX_PART_RIDGE, &data, &length) == 0 && length > 0);
  }
  qmx_multitemplate_release(mt);
  qmx_template_release(tpl);
  return out;
}

// A touch that AUTHENTICATE decides, named in the decisions.
struct Probe {
  const char* name;
  uint32_t finger;
  uint32_t touch;
};

// A genuine and an impostor touch.
const std::vector<Probe> kProbes = {{"genuine", kFinger, kGenuineTouch}, {"impostor", kOtherFinger, kImpostorTouch}};

// 56 x 64's finger without part 'R' decides on its deepest stage's own
// rows: at its level (27), on the combined score of its 8 templates against
// 40,121. After the two above, touch 164 passes with 40,222 (0.25 % above)
// and touch 72 stays at 39,979 (0.35 % below). Taken on the fused path the
// first is refused; judged by the fused table the second is accepted.
const std::vector<Probe> kSmallProbes = {
    kProbes[0], kProbes[1], {"genuine just above the threshold", kFinger, 164},
    {"genuine just below the threshold", kFinger, 72}};

// 64 x 150's finger with part 'R' decides on the fused score. The deepest
// stage's own rows take the first two probes the same way; after them,
// touch 330 is accepted on the fused score and refused by the stage's rows,
// so that such a finger decided without its correlation shows.
const std::vector<Probe> kRidgeProbes = {
    kProbes[0], kProbes[1], {"genuine on the fused score alone", kFinger, 330}};

// What a stored database decides on this processor on the board with
// `chip`: AUTHENTICATE of each probe in turn, one line each. A touch's
// scores depend on the touches before it in the session: the order is part
// of the fixture.
std::string decide_database(const std::string& path, uint16_t chip, const std::vector<Probe>& probes = kProbes) {
  Root r;
  const std::vector<uint8_t> db = read_file(path);
  EXPECT_FALSE(db.empty());
  EXPECT_EQ(fp_device_mkdirs("/data/system/users/0/fpdata"), 0);
  write_file(r.root.host(kDbFile), db);
  Session s(chip);
  EXPECT_TRUE(s.ok) << path << ": the database does not load";
  s.send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(kOperation));
  std::string out;
  for (const Probe& p : probes) {
    out += std::string("database ") + p.name + " " + identify_line(s.flows.authenticate(p.finger, p.touch)) + "\n";
  }
  s.send(TCI_FP_CMD_END_AUTHENTICATE);
  return out;
}

// Stores an enrolment of kFinger made on the board with `chip` under seeded
// random bytes (a rerun stores the same database) at `path`. Its few images
// are fewer than the configuration's, which only the factory image takes
// (its enrolment is the product image's in every other respect).
void write_database(const std::string& path, uint16_t chip, uint32_t images = kEnrolImages) {
  Root r;
  tee_random_use_seeded(kSeed);
  Session s(chip, "trelk64_factory");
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
// the stage's own tables, which the fusion leaves as they were; the two
// touches at the threshold fall on their sides of it.
TEST(StoredFiles, ASmallSensorsDatabaseWithoutTheRidgePartDecidesAsItsWriterDid) {
  const std::string dir = stored_dir() + "/x86_64/0x0422";
  const std::string want = text_of(read_file(dir + "/decisions.txt"));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(ridge_parts(dir + "/user_data_0"), std::vector<bool>(kSmallEnrolImages, false));
  EXPECT_EQ(decide_database(dir + "/user_data_0", kSmallChip, kSmallProbes), want);
  EXPECT_NE(want.find("database genuine status 0 result 1 "), std::string::npos) << want;
  EXPECT_NE(want.find("database impostor status 0 result 0 "), std::string::npos) << want;
  EXPECT_NE(want.find("database genuine just above the threshold status 0 result 1 "), std::string::npos) << want;
  EXPECT_NE(want.find("database genuine just below the threshold status 0 result 0 "), std::string::npos) << want;
}

// 64 x 150's databases of a finger whose every template carries part 'R',
// written on each processor: both load on this one and decide as their
// writers saw, the genuine touches on the fused score (one of them
// refused by the deepest stage's own rows).
TEST(StoredFiles, ARidgeSensorsDatabaseWithTheRidgePartDecidesAsItsWriterDid) {
  std::vector<std::string> recorded;
  for (const char* processor : kProcessors) {
    SCOPED_TRACE(processor);
    const std::string dir = stored_dir() + "/" + processor + "/0x0423";
    const std::string want = text_of(read_file(dir + "/decisions.txt"));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(ridge_parts(dir + "/user_data_0"), std::vector<bool>(kRidgeEnrolImages, true));
    EXPECT_EQ(decide_database(dir + "/user_data_0", kRidgeChip, kRidgeProbes), want);
    recorded.push_back(want);
  }
  EXPECT_EQ(recorded[0], recorded[1]);
  EXPECT_NE(recorded[0].find("database genuine status 0 result 1 "), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[0].find("database impostor status 0 result 0 "), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[0].find("database genuine on the fused score alone status 0 result 1 "), std::string::npos)
      << recorded[0];
}

// The folder of this processor's sets (or below FP_STORED_FIXTURE_DIR),
// made when missing; empty on a processor without sets.
std::string writer_dir(const std::string& folder) {
  const char* processor = this_processor();
  EXPECT_NE(processor, nullptr);
  if (processor == nullptr) return "";
  const std::string dir = stored_dir() + "/" + processor + folder;
  std::filesystem::create_directories(dir);
  return dir;
}

void write_decisions(const std::string& dir, const std::string& decisions) {
  write_file(dir + "/decisions.txt", std::vector<uint8_t>(decisions.begin(), decisions.end()));
  printf("%s:\n%s", dir.c_str(), decisions.c_str());
}

// Writes this processor's database of `chip` into its folder: an enrolment
// of kFinger from `images` images, and what it decides.
void write_database_set(const std::string& folder, uint16_t chip, uint32_t images, const std::vector<Probe>& probes) {
  const std::string dir = writer_dir(folder);
  if (dir.empty()) return;
  write_database(dir + "/user_data_0", chip, images);
  write_decisions(dir, decide_database(dir + "/user_data_0", chip, probes));
}

// Writes this processor's set into tests/ta/stored/<processor>/ (or below
// FP_STORED_FIXTURE_DIR): an enrolment of kFinger stored by trelk64 under
// seeded random bytes, the records of one touch, and the decisions.
TEST(StoredFiles, DISABLED_Write) {
  const std::string dir = writer_dir("");
  ASSERT_FALSE(dir.empty());
  write_database(dir + "/user_data_0", kChip);
  const std::vector<uint8_t> grey = touch_image(kFinger, kRecordTouch);
  write_file(dir + "/finger.iso", record_of(grey, QMX_EXPORT_KIND_ISO));
  write_file(dir + "/finger.ansi", record_of(grey, QMX_EXPORT_KIND_ANSI));
  write_decisions(dir, decide(this_processor(), ProbeCards()));
}

// Writes this processor's 64 x 150 set into tests/ta/stored/<processor>/0x0423/:
// an enrolment of kFinger whose templates carry part 'R', and its decisions.
TEST(StoredFiles, DISABLED_WriteRidgeDatabase) {
  write_database_set("/0x0423", kRidgeChip, kRidgeEnrolImages, kRidgeProbes);
}

// How the 56 x 64 set was written (by the library before its fingers carried
// part 'R'; run with today's library it would store the part, so the set is
// kept as it was written, not remade).
TEST(StoredFiles, DISABLED_WriteSmallSensorDatabase) {
  write_database_set("/0x0422", kSmallChip, kSmallEnrolImages, kSmallProbes);
}

}  // namespace
}  // namespace fp::test
