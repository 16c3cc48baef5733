// Statistics records: the line formats, rotation, time stamps and folders.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>

#include "fp_auth_statistical.h"
#include "fp_config.h"
#include "hal_test_util.h"
#include "test_support.h"

namespace fs = std::filesystem;
using fp::test::hal_logged;
using fp::test::kTagError;

namespace {

// Returns the configuration item that gates recording; the fixture sets its value to 1 before each
// test and back to 0 after it.
fp_config_item* record_switch() { return fp_config_find_item("fp_config_record_statistical"); }

// Each test starts with recording on, an empty log capture and a reset global record; TearDown
// switches recording off again so tests in other suites write no statistics.
class HalStatistics : public ::testing::Test {
 protected:
  void SetUp() override {
    record_switch()->value = 1;
    android_log_capture_clear();
    reset_global_big_data_result();
    // dir_ is a device-side path taken from the environment's hook; file() maps it into the host
    // tree of root_.
    dir_ = fp_global_env.hooks.get_fp_debug_base_dir();
  }
  void TearDown() override { record_switch()->value = 0; }

  // Joins dir_ and name with "/" and translates the device path to its host location, so "1.dat"
  // becomes the host copy of dir_/1.dat.
  std::string file(const char* name) const { return root_.host(dir_ + "/" + name); }

  fp::test::DeviceRoot root_;
  std::string dir_;
};

// A zeroed record with a fixed 14-digit stamp, the given type letter and image name "unknown";
// every numeric field not set by the caller stays 0.
big_data_result_t make(char type) {
  big_data_result_t r{};
  strcpy(r.timestamp, "20240102030405");
  r.type = type;
  strcpy(r.image_name, "unknown");
  return r;
}

// Serialises the fields the Python checker compares. The single-byte fields are cast to int so
// they print as numbers and not as characters, while type is written as a one-character string.
std::string json_of(const big_data_result_t& r) {
  std::ostringstream o;
  o << "{\"timestamp\":\"" << r.timestamp << "\",\"type\":\"" << r.type << "\",\"fid\":" << r.fid
    << ",\"result\":" << r.result << ",\"score\":" << r.score << ",\"quality\":" << r.quality
    << ",\"retry_count\":" << int(r.retry_count) << ",\"msg_index\":" << int(r.msg_index)
    << ",\"finger_status\":" << int(r.finger_status) << ",\"esd_exception\":" << r.esd_exception
    << ",\"current\":" << int(r.current) << ",\"total\":" << int(r.total) << ",\"template_size\":" << r.template_size
    << ",\"predict_result\":" << r.predict_result << ",\"image_name\":\"" << r.image_name << "\"}";
  return o.str();
}

}  // namespace

// Logs one record of each kind, collects the same records as a JSON array and hands both the
// written file and the JSON to stats_check.py, which exits with 0 only if every line matches its
// own formatting of the record.
TEST_F(HalStatistics, LinesMatchPythonFormatting) {
  std::vector<big_data_result_t> records;
  big_data_result_t a = make('A');
  a.fid = 0x1234abcd;
  a.result = -1;
  a.score = 12345;
  a.quality = 56;
  a.retry_count = 2;
  a.msg_index = 2;
  a.finger_status = 1;
  a.esd_exception = 3;
  a.template_size = 40000;
  a.predict_result = -7;
  strcpy(a.image_name, "/data/fp_data/fp_debug_20240102030405/fpimg_20240102030405_42.bmp");
  records.push_back(a);
  big_data_result_t e = make('E');
  e.fid = 7;
  e.current = 3;
  e.total = 12;
  e.quality = 80;
  e.msg_index = 0;
  e.template_size = 1234567;  // wider than its column
  records.push_back(e);
  big_data_result_t d = make('D');
  d.fid = 0xdeadbeef;
  records.push_back(d);
  records.push_back(make('S'));
  big_data_result_t x = make('X');
  x.score = 99;  // other types print no middle part
  records.push_back(x);
  // A lowercase type, an out-of-range message index and the largest retry_count go through the
  // same comparison.
  big_data_result_t lower = make('a');
  lower.result = 1;
  lower.msg_index = 9;  // "Unknown "
  lower.retry_count = 255;
  records.push_back(lower);
  big_data_result_t el = make('e');
  el.msg_index = 3;
  records.push_back(el);

  std::string json = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    log_statistical_result(&records[i]);
    // The comma goes before every element except the first, keeping the array valid JSON.
    json += (i ? "," : "") + json_of(records[i]);
  }
  json += "]";
  // Logging fixes both file names: the current file is 1.dat in the debug folder and its backup is
  // 2.dat.
  EXPECT_STREQ(fp_statiscal_file, (dir_ + "/1.dat").c_str());
  EXPECT_STREQ(fp_statiscal_bak_file, (dir_ + "/2.dat").c_str());

  std::string out;
  // The file path is passed as an argument in single quotes and the JSON as the command's standard
  // input; out holds the checker's output and is printed if it fails.
  int rc = fp::test::run_command(fp::test::python3() + " " + fp::test::hal_test_dir() + "/stats_check.py '" +
                                     file("1.dat") + "'",
                                 std::vector<uint8_t>(json.begin(), json.end()), &out);
  EXPECT_EQ(rc, 0) << out;
}

// A separator record writes exactly 84 hyphens and a newline, 85 bytes; that size is also what the
// rotation test expects each record to add.
TEST_F(HalStatistics, SeparatorIsOnlyHyphens) {
  big_data_result_t s = make('S');
  log_statistical_result(&s);
  auto bytes = fp::test::read_file(file("1.dat"));
  ASSERT_EQ(bytes.size(), 85u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(84, '-') + "\n");
}

TEST_F(HalStatistics, RemovalLine) {
  log_delete_fid_statistical_info(0x1a2b);
  auto bytes = fp::test::read_file(file("1.dat"));
  std::string line(bytes.begin(), bytes.end());
  // The fid is printed in hex, right-aligned in eight columns (0x1a2b gives "    1a2b"), after a
  // 14-digit stamp, with zero size and prediction.
  EXPECT_TRUE(std::regex_match(
      line, std::regex("\\d{14}  \t Delete  \t fid:    1a2b \t Tplt_Size:0      \t Predict_Result:0    \t unknown\n")))
      << line;
  // The removal also leaves the global record with type 'D'.
  EXPECT_EQ(get_big_data_result()->type, 'D');
}

// Rotation is decided before each write, from the current file's size: a file over 5,000,000 bytes
// moves to 2.dat, replacing the older backup, and the record starts a fresh 1.dat.
TEST_F(HalStatistics, RotatesOnlyBeyondFiveMillionBytes) {
  const big_data_result_t sep = make('S');
  for (long size : {5000000L, 5000001L}) {
    fs::remove(file("2.dat"));
    // The 10-byte backup shows whether 2.dat was replaced.
    fp::test::write_file(file("2.dat"), std::vector<uint8_t>(10, 'o'));  // an older generation to be replaced
    fp::test::write_file(file("1.dat"), std::vector<uint8_t>(static_cast<size_t>(size), 'x'));
    log_statistical_result(&sep);
    if (size == 5000000L) {
      // Exactly 5,000,000 bytes is not beyond the limit: appended, no rotation.
      EXPECT_EQ(fs::file_size(file("1.dat")), 5000085u);
      EXPECT_EQ(fs::file_size(file("2.dat")), 10u);
      // The next event finds it beyond the limit.
      log_statistical_result(&sep);
      EXPECT_EQ(fs::file_size(file("2.dat")), 5000085u);
      EXPECT_EQ(fs::file_size(file("1.dat")), 85u);
    } else {
      EXPECT_EQ(fs::file_size(file("2.dat")), 5000001u);
      EXPECT_EQ(fs::file_size(file("1.dat")), 85u);
    }
  }
}

// /data is removed first so that any write would have to recreate it; its absence afterwards shows
// that neither call created a folder or file.
TEST_F(HalStatistics, NothingIsWrittenWhileRecordingIsOff) {
  record_switch()->value = 0;
  fs::remove_all(root_.host("/data"));
  big_data_result_t a = make('A');
  log_statistical_result(&a);
  log_delete_fid_statistical_info(3);
  EXPECT_FALSE(fs::exists(root_.host("/data")));
}

// The reset clears every other field but keeps the ESD count; the last line sets it back to 0
// because the record is global and shared with later tests.
TEST_F(HalStatistics, ResetKeepsTheEsdCount) {
  big_data_result_t* r = get_big_data_result();
  r->esd_exception = 5;
  r->score = 9;
  r->type = 'A';
  reset_global_big_data_result();
  EXPECT_EQ(r->esd_exception, 5);
  EXPECT_EQ(r->score, 0);
  EXPECT_EQ(r->type, 0);
  r->esd_exception = 0;
}

TEST(HalTimestamp, MatchesStrftimeUnderAFixedZone) {
  // A zone without daylight saving whose offset is not whole hours.
  const char* old = getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  // In POSIX TZ syntax the sign is inverted, so "XST-5:30" is UTC+5:30 with no daylight rule.
  setenv("TZ", "XST-5:30", 1);
  tzset();
  char buf[28];
  // before and after bracket the call, so the stamp must equal the formatting of one of those two
  // seconds.
  time_t before = time(nullptr);
  ASSERT_NE(get_current_timestamp(buf, sizeof buf), nullptr);
  time_t after = time(nullptr);
  EXPECT_EQ(strlen(buf), 14u);

  auto c_strftime = [](time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char s[32];
    strftime(s, sizeof s, "%Y%m%d%H%M%S", &tm);
    return std::string(s);
  };
  // Python with an explicit +05:30 offset, independent of the TZ rules.
  std::string py;
  // Python prints the stamps of before and after, separated by a space; one of them must be buf
  // and the other the C formatting of the other second, which shows that the TZ rule and the
  // explicit offset agree.
  fp::test::run_command(fp::test::python3() +
                            " -c 'import sys,datetime as d; z=d.timezone(d.timedelta(hours=5, minutes=30)); "
                            "print(*(d.datetime.fromtimestamp(int(t), z).strftime(\"%Y%m%d%H%M%S\") "
                            "for t in sys.argv[1:]))' " +
                            std::to_string(before) + " " + std::to_string(after),
                        {}, &py);
  EXPECT_TRUE(buf == c_strftime(before) || buf == c_strftime(after)) << buf;
  EXPECT_TRUE(py == std::string(buf) + " " + c_strftime(after) + "\n" ||
              py == c_strftime(before) + " " + std::string(buf) + "\n")
      << buf << " / " << py;

  // A statistics record's stamp: the same digits, and the number they spell.
  big_data_result_t record{};
  // The record gets both the digit string and a numeric time equal to those digits read as a
  // decimal number, e.g. "20240102030405" gives 20240102030405; stamped covers a second boundary
  // crossed after after.
  stamp_big_data_result(&record);
  const std::string digits(record.timestamp);
  const time_t stamped = time(nullptr);
  EXPECT_TRUE(digits == c_strftime(before) || digits == c_strftime(after) || digits == c_strftime(stamped)) << digits;
  EXPECT_EQ(record.time, std::stoull(digits));

  // The zone is restored before the buffer checks, and tzset makes the restored value take effect.
  if (old != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  // The buffer must be longer than 20 bytes.
  android_log_capture_clear();
  // A size of 20 and a null buffer are each refused with one error line, hence the count of 2,
  // while 21 bytes is the smallest size accepted.
  char small[21];
  EXPECT_EQ(get_current_timestamp(small, 20), nullptr);
  EXPECT_EQ(get_current_timestamp(nullptr, 28), nullptr);
  EXPECT_EQ(hal_logged(kTagError, "Invalid timestamp buffer"), 2u);
  EXPECT_EQ(get_current_timestamp(small, 21), small);
  EXPECT_EQ(strlen(small), 14u);
}

TEST(HalFolders, RecursiveCreatePath) {
  fp::test::DeviceRoot root;
  // A null path gives -22, the negated EINVAL; an existing path, with or without a trailing slash,
  // gives 0.
  EXPECT_EQ(recursive_create_path(nullptr), -22);
  EXPECT_EQ(recursive_create_path("/data/a/b/c"), 0);
  EXPECT_TRUE(fs::is_directory(root.host("/data/a/b/c")));
  EXPECT_EQ(recursive_create_path("/data/a/b/c/"), 0);
  EXPECT_EQ(recursive_create_path("/data/a/b/d/"), 0);
  EXPECT_TRUE(fs::is_directory(root.host("/data/a/b/d")));

  // A file in the way: the negated errno, logged.
  fp::test::write_file(root.host("/data/a/file"), {1});
  android_log_capture_clear();
  // The failure is the negated errno of the directory creation, logged once with the error tag.
  EXPECT_EQ(recursive_create_path("/data/a/file/x"), -ENOTDIR);
  EXPECT_EQ(hal_logged(kTagError, "fp_auth_statistical create dir failed:"), 1u);
}
