// The delivered library as a hostile or unlucky caller drives it through
// the module (dlopen, "HMI", open), against the real trelk64 on the virtual
// board: a token handed in again or one of another kind, another group's
// id, the removal of a finger that is not there, a stranger's finger left
// resting on the sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ext_socket_fd.h"
#include "fp/devroot.h"
#include "hal_module_fixture.h"
#include "sim/fp_sim.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace fp::test {
namespace {

using namespace std::chrono_literals;

const char kMainFile[] = "/data/system/users/0/fpdata/user_data_0";

std::string listed(uint32_t gid, uint32_t fid) {
  return "enum " + std::to_string(gid) + " " + std::to_string(static_cast<int32_t>(fid)) + " 0";
}

using Words = std::vector<int32_t>;
constexpr int32_t kToolMagic = 0x00C03D06;

// A client of the extension socket: the command socket it connects and the
// data socket the service passes it. A client the service refuses gets no
// data socket.
class ToolSocket {
 public:
  explicit ToolSocket(const std::string& host) {
    for (int attempt = 0; attempt < 500 && data_ < 0; ++attempt) {
      close_all();
      const std::string folder = host.substr(0, host.rfind('/'));
      int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir,
               host.substr(host.rfind('/') + 1).c_str());
      cmd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool connected = dir >= 0 && ::connect(cmd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (dir >= 0) close(dir);
      if (connected) {
        data_ = receive_passed_fd(cmd_);
        return;  // accepted: served or refused, the answer is in
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~ToolSocket() { close_all(); }
  bool served() const { return data_ >= 0; }
  Words request(std::initializer_list<int32_t> words, size_t reply_words) {
    return request_words(std::vector<int32_t>(words), reply_words);
  }
  Words request_words(const std::vector<int32_t>& words, size_t reply_words) {
    EXPECT_EQ(send(cmd_, words.data(), words.size() * 4, MSG_NOSIGNAL), static_cast<ssize_t>(words.size() * 4));
    return read_words(cmd_, reply_words);
  }
  Words report(size_t n) { return read_words(data_, n); }

 private:
  static Words read_words(int fd, size_t n) {
    std::vector<uint8_t> bytes;
    while (bytes.size() < n * 4) {
      pollfd p{fd, POLLIN, 0};
      uint8_t buffer[256];
      if (poll(&p, 1, 20000) != 1) break;
      const ssize_t got = read(fd, buffer, std::min(sizeof buffer, n * 4 - bytes.size()));
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    Words w(bytes.size() / 4);
    memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
  }
  void close_all() {
    if (cmd_ >= 0) close(cmd_);
    if (data_ >= 0) close(data_);
    cmd_ = data_ = -1;
  }
  int cmd_ = -1;
  int data_ = -1;
};

class HostileCaller : public HalModuleTest {
 protected:
  // These tests read the trusted application's log.
  void SetUp() override {
    tee_log_record(1);
    HalModuleTest::SetUp();
  }
  void TearDown() override {
    HalModuleTest::TearDown();
    tee_log_record(0);
  }

  // On the device opened with its group, fingers A (seed 21) and B (seed
  // 33) enrolled, then B removed: the group's file from before the removal
  // (it still holds B), empty when an enrolment failed. The device is closed
  // afterwards. A test whose enrolments cannot complete is marked so.
  std::vector<uint8_t> file_before_a_removal(uint32_t* a, uint32_t* b, uint64_t* id_before) {
    open_with_group();
    Strings seen;
    *a = enrol_finger(21, &seen);
    if (unavailable_ || *a == 0) return {};
    *b = enrol_finger(33, &seen);
    EXPECT_NE(*b, 0u) << ::testing::PrintToString(seen);
    if (*b == 0) return {};
    *id_before = dev_->get_authenticator_id(dev_);
    std::vector<uint8_t> older = read_file(root_.host(kMainFile));
    EXPECT_EQ(dev_->remove(dev_, kGid, *b), 0);
    EXPECT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_TEMPLATE_REMOVED; }, &seen));
    close();
    return older;
  }

  // Finger `seed` on the sensor during an authentication: nothing
  // authenticates it.
  void expect_not_authenticated(uint32_t seed, uint64_t operation) {
    EXPECT_EQ(dev_->authenticate(dev_, operation, kGid), 0);
    ASSERT_TRUE(wait_armed());
    place(seed, 150, -150, 5);
    std::this_thread::sleep_for(500ms);
    fp_sim_lift_finger();
    for (const std::string& m : take()) EXPECT_EQ(m.rfind("auth", 0), std::string::npos) << m;
  }

  // An enrolment with `token` that the trusted application refuses: one
  // error message (hardware unavailable), nothing captured.
  void expect_refused(const hw_auth_token_t* token) {
    tee_log_clear();
    EXPECT_EQ(dev_->enroll(dev_, token, kGid, 60), 0);
    Strings seen;
    ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
    EXPECT_EQ(seen, (Strings{"err 1"}));
  }
};

// A token authorises one enrolment. Handed in again after it enrolled a
// finger it is refused; a challenge that post_enroll ended refuses the token
// made for it. Only the first finger is listed, also after a restart.
TEST_F(HostileCaller, ATokenEnrolsOneFinger) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  const hw_auth_token_t token = gatekeeper_token();
  Strings seen;
  const uint32_t fid = enrol_finger_with(&token, 21, &seen);
  SKIP_IF_ENROLMENT_UNAVAILABLE();
  ASSERT_NE(fid, 0u) << ::testing::PrintToString(seen);
  ASSERT_NO_FATAL_FAILURE(expect_refused(&token));
  EXPECT_EQ(tee_log_find("validate_incoming_token outgoing_challenge is zero!!!!!"), 1u);
  EXPECT_EQ(dev_->post_enroll(dev_), 0);
  ASSERT_NO_FATAL_FAILURE(expect_refused(&token));

  // A token for a challenge that post_enroll ended, without an enrolment.
  const hw_auth_token_t unused = gatekeeper_token();
  EXPECT_EQ(dev_->post_enroll(dev_), 0);
  ASSERT_NO_FATAL_FAILURE(expect_refused(&unused));
  EXPECT_EQ(tee_log_find("validate_incoming_token challenge is not identical"), 1u);

  const Strings listed{"enum 0 " + std::to_string(static_cast<int32_t>(fid)) + " 0", "enum 0 0 0"};
  EXPECT_EQ(enumerate(), listed);
  close();
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  EXPECT_EQ(enumerate(), listed);
}

// Only the gatekeeper's password token of version 0 authorises an
// enrolment: the fingerprint token that authenticating an enrolled finger
// for the enrolment challenge yields, and correctly signed tokens of another
// type or version, are refused as forged ones.
TEST_F(HostileCaller, OnlyThePasswordTokenAuthorisesAnEnrolment) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  ENROL_FINGER(fid, 21);

  const uint64_t challenge = dev_->pre_enroll(dev_);
  ASSERT_NE(challenge, 0u);
  const fingerprint_msg_t match = authenticate_touch(challenge, 21);
  ASSERT_EQ(match.type, FINGERPRINT_AUTHENTICATED) << describe(match);
  ASSERT_EQ(match.data.authenticated.finger.fid, fid);
  const hw_auth_token_t fingerprint_token = match.data.authenticated.hat;
  const uint64_t token_challenge = fingerprint_token.challenge;
  ASSERT_EQ(token_challenge, challenge);
  const hw_auth_token_t foreign[] = {
      fingerprint_token,
      signed_token(challenge, 0, HW_AUTH_FINGERPRINT),
      signed_token(challenge, 7, HW_AUTH_PASSWORD),
      signed_token(challenge, 0, 0),
  };
  for (const hw_auth_token_t& token : foreign) {
    SCOPED_TRACE(::testing::Message() << "version " << int{token.version} << " type "
                                      << __builtin_bswap32(token.authenticator_type));
    ASSERT_NO_FATAL_FAILURE(expect_refused(&token));
    EXPECT_EQ(tee_log_find("validate_incoming_token HMAC doesn't match"), 1u);
  }
  EXPECT_EQ(enumerate(), (Strings{"enum 0 " + std::to_string(static_cast<int32_t>(fid)) + " 0", "enum 0 0 0"}));
  // The same challenge still takes the gatekeeper's token.
  const hw_auth_token_t password = signed_token(challenge, 0, HW_AUTH_PASSWORD);
  EXPECT_EQ(dev_->enroll(dev_, &password, kGid, 60), 0);
  ASSERT_TRUE(wait_armed());
  EXPECT_EQ(dev_->cancel(dev_), 0);
  EXPECT_EQ(take(), (Strings{"err 5"}));
}

// With group 0 active, operations that name another group are refused with
// one error each and change nothing: no finger is enrolled, matched or
// removed for them, and no message names them. Before any group is active
// there is nothing to enumerate.
TEST_F(HostileCaller, AnotherGroupsIdIsRefusedAndChangesNothing) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS, TCI_FP_CMD_REMOVE);
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(enumerate(), (Strings{"err 1"}));
  ASSERT_EQ(dev_->set_active_group(dev_, kGid, folder_), 0);
  ENROL_FINGER(fid, 21);
  Strings seen;
  const uint64_t id = dev_->get_authenticator_id(dev_);

  // An enrolment for group 5: refused before any touch is taken.
  const hw_auth_token_t token = gatekeeper_token();
  EXPECT_EQ(dev_->enroll(dev_, &token, 5, 60), 0);
  seen.clear();
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
  EXPECT_EQ(seen, (Strings{"err 1"}));
  place(33);
  std::this_thread::sleep_for(200ms);
  fp_sim_lift_finger();
  EXPECT_EQ(take(), Strings{}) << "nothing is captured for the refused enrolment";

  // Group 0's finger is not matched for group 9.
  const fingerprint_msg_t refused = authenticate_touch(0x99, 21, 9);
  EXPECT_EQ(describe(refused), "err 1");

  // Nor removed for group 7.
  EXPECT_EQ(dev_->remove(dev_, 7, fid), 0);
  seen.clear();
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
  EXPECT_EQ(seen, (Strings{"err 6"}));

  EXPECT_EQ(enumerate(), (Strings{listed(kGid, fid), "enum 0 0 0"}));
  EXPECT_EQ(dev_->get_authenticator_id(dev_), id);
  close();
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  EXPECT_EQ(enumerate(), (Strings{listed(kGid, fid), "enum 0 0 0"}));
  const fingerprint_msg_t match = authenticate_touch(0x98, 21);
  EXPECT_EQ(describe(match), "auth 0 " + std::to_string(static_cast<int32_t>(fid)));
}

// A removal that does not happen is not reported as one: a finger id that
// is not enrolled, and removing all fingers while the group's file cannot be
// read (the file stays as it was). Enumerate keeps listing what is there.
TEST_F(HostileCaller, ARemovalThatDidNotHappenIsAnError) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, TCI_FP_CMD_REMOVE);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  ENROL_FINGER(fid, 21);
  Strings seen;
  const uint64_t id = dev_->get_authenticator_id(dev_);
  EXPECT_EQ(dev_->remove(dev_, kGid, fid + 1), 0);
  seen.clear();
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
  EXPECT_EQ(seen, (Strings{"err 6"}));
  EXPECT_EQ(enumerate(), (Strings{listed(kGid, fid), "enum 0 0 0"}));
  EXPECT_EQ(dev_->get_authenticator_id(dev_), id) << "the finger that stays keeps its keys";

  // The stored file damaged: the group loads nothing, and removing all
  // fingers neither claims success nor touches the file.
  close();
  std::vector<uint8_t> file = read_file(root_.host(kMainFile));
  ASSERT_GT(file.size(), 60u);
  file[60] ^= 0x01;
  write_file(root_.host(kMainFile), file);
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_NE(dev_->set_active_group(dev_, kGid, folder_), 0);
  EXPECT_EQ(dev_->remove(dev_, kGid, 0), 0);
  seen.clear();
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
  EXPECT_EQ(seen, (Strings{"err 6"}));
  EXPECT_EQ(read_file(root_.host(kMainFile)), file);
}

// An older copy of the group's database put back, as its file or as its
// backup, does not bring a removed finger back: the group loads nothing
// (set_active_group reports the refusal), and neither the finger nor the old
// authenticator id returns. The files stay for the next store to replace.
TEST_F(HostileCaller, AnOlderCopyOfTheDatabaseBringsNoFingerBack) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS, TCI_FP_CMD_REMOVE);
  uint32_t a = 0, b = 0;
  uint64_t old_id = 0;
  const std::vector<uint8_t> old_file = file_before_a_removal(&a, &b, &old_id);
  SKIP_IF_ENROLMENT_UNAVAILABLE();
  ASSERT_FALSE(old_file.empty());
  const std::vector<uint8_t> current_file = read_file(root_.host(kMainFile));
  const std::string backup = std::string(kMainFile) + ".bak";

  for (bool as_backup : {false, true}) {
    SCOPED_TRACE(as_backup ? "as the backup" : "as the file");
    if (as_backup) std::remove(root_.host(kMainFile).c_str());
    write_file(root_.host(as_backup ? backup : kMainFile), old_file);
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_NE(dev_->set_active_group(dev_, kGid, folder_), 0);
    EXPECT_EQ(enumerate(), (Strings{"enum 0 0 0"}));
    EXPECT_NE(dev_->get_authenticator_id(dev_), old_id);
    // Finger B on the sensor: nothing to match it with.
    ASSERT_NO_FATAL_FAILURE(expect_not_authenticated(33, 0x77));
    close();
    EXPECT_EQ(read_file(root_.host(as_backup ? backup : kMainFile)), old_file);
    // The group's own file back in place (the refused load stored nothing).
    std::remove(root_.host(backup).c_str());
    write_file(root_.host(kMainFile), current_file);
  }
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  EXPECT_EQ(enumerate(), (Strings{listed(kGid, a), "enum 0 0 0"}));
}

// The group's database gone (deleted, emptied) while the replay-protected
// record says it held a finger, or followed by bytes that are no part of
// it: set_active_group reports the loss (the record's count in the log)
// instead of an empty group, and nothing is stored over the record, so the
// file put back brings the finger back.
TEST_F(HostileCaller, ALostDatabaseIsAnErrorNotAnEmptyGroup) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, TCI_FP_CMD_REMOVE);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  ENROL_FINGER(fid, 21);
  close();
  const std::vector<uint8_t> stored = read_file(root_.host(kMainFile));
  std::vector<uint8_t> longer = stored;
  longer.insert(longer.end(), 16, 0x5A);
  struct Case {
    const char* name;
    bool remove;
    std::vector<uint8_t> bytes;
    const char* logged;
  };
  const Case cases[] = {
      {"deleted", true, {}, "its database is missing or empty, the anchor records 1 finger(s)"},
      {"emptied", false, {}, "its database is missing or empty, the anchor records 1 finger(s)"},
      {"trailing bytes", false, longer, "no usable database for gid 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove) {
      ASSERT_EQ(std::remove(root_.host(kMainFile).c_str()), 0);
    } else {
      write_file(root_.host(kMainFile), c.bytes);
    }
    ASSERT_NO_FATAL_FAILURE(open());
    tee_log_clear();
    EXPECT_NE(dev_->set_active_group(dev_, kGid, folder_), 0);
    EXPECT_GE(tee_log_find(c.logged), 1u);
    // Removing every finger cannot store an empty group over the record.
    EXPECT_EQ(dev_->remove(dev_, kGid, 0), 0);
    Strings seen;
    ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
    close();
    write_file(root_.host(kMainFile), stored);
    ASSERT_NO_FATAL_FAILURE(open_with_group());
    EXPECT_EQ(enumerate(), (Strings{listed(kGid, fid), "enum 0 0 0"}));
    close();
  }
}

// The replay-protected partition's state deleted (a blank partition) beside
// the group's database, the current file or an older copy that still holds
// a removed finger: the database was stored under an anchor, so this is a
// loss that set_active_group reports, not a first boot that would take the
// older copy and bring the finger back. Nothing is loaded or stored over the
// files.
TEST_F(HostileCaller, ABlankAnchorPartitionIsALossNotAFirstBoot) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS, TCI_FP_CMD_REMOVE);
  uint32_t a = 0, b = 0;
  uint64_t id_before = 0;
  const std::vector<uint8_t> older = file_before_a_removal(&a, &b, &id_before);
  SKIP_IF_ENROLMENT_UNAVAILABLE();
  ASSERT_FALSE(older.empty());
  const std::vector<uint8_t> current = read_file(root_.host(kMainFile));
  for (const std::vector<uint8_t>* file : {&current, &older}) {
    SCOPED_TRACE(file == &current ? "the current file" : "an older copy");
    std::remove(root_.host("/dev/block/mmcblk0rpmb").c_str());
    write_file(root_.host(kMainFile), *file);
    ASSERT_NO_FATAL_FAILURE(open());
    tee_log_clear();
    EXPECT_NE(dev_->set_active_group(dev_, kGid, folder_), 0);
    EXPECT_GE(tee_log_find("was stored under an anchor that gid 0 no longer has: lost"), 1u);
    EXPECT_EQ(enumerate(), (Strings{"enum 0 0 0"}));
    // Finger B on the sensor: nothing to match it with.
    ASSERT_NO_FATAL_FAILURE(expect_not_authenticated(33, 0x78));
    close();
    EXPECT_EQ(read_file(root_.host(kMainFile)), *file);
  }
}

// Running out of memory in the trusted application while a touch of the
// enrolled finger is identified (the n-th allocation after its capture
// fails) is an error the framework hears, or the match: never a no-match,
// which would count towards the lock-out. A cancelled enrolment ends its
// session in the trusted application at once: what it held is freed before
// the next operation.
TEST_F(HostileCaller, NoMemoryIsAnErrorNotAMissAndACancelledEnrolmentEndsAtOnce) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  ENROL_FINGER(fid, 21);
  set_config("fp_config_feature_auth_unmatch_retry", 0);
  int errors = 0;
  for (uint64_t n : {1u, 2u, 5u, 40u}) {
    SCOPED_TRACE(n);
    after_each_command([n](uint32_t id, int32_t status) {
      if (id == TCI_FP_CMD_CAPTURE_IMAGE && status == 0) tee_heap_fail_nth(n);
      if (id == TCI_FP_CMD_AUTHENTICATE) tee_heap_fail_nth(0);
    });
    const fingerprint_msg_t m = authenticate_touch(0x300 + n, 21);
    after_each_command(nullptr);
    tee_heap_fail_nth(0);
    fp_sim_lift_finger();
    ASSERT_TRUE(m.type == FINGERPRINT_ERROR || m.type == FINGERPRINT_AUTHENTICATED) << describe(m);
    if (m.type == FINGERPRINT_AUTHENTICATED) {
      EXPECT_EQ(m.data.authenticated.finger.fid, fid) << "a failed allocation reported as no match";
    } else {
      EXPECT_EQ(m.data.error, FINGERPRINT_ERROR_UNABLE_TO_PROCESS);
      ++errors;
    }
  }
  EXPECT_GT(errors, 0) << "no allocation of an identification failed";

  // An enrolment cancelled after one touch.
  ASSERT_TRUE(wait_armed());
  const size_t live = tee_heap_live_count();
  const uint32_t sleeps = answered(TCI_FP_CMD_DEEP_SLEEP);
  const uint32_t waits = answered(TCI_FP_CMD_WAIT_FOR_FINGER);
  hw_auth_token_t token = gatekeeper_token();
  EXPECT_EQ(dev_->enroll(dev_, &token, kGid, 60), 0);
  ASSERT_TRUE(wait_authentication_armed(waits));
  place(33, 0, 0, 1);
  Strings seen;
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_TEMPLATE_ENROLLING; }, &seen))
      << ::testing::PrintToString(seen);
  fp_sim_lift_finger();
  EXPECT_EQ(dev_->cancel(dev_), 0);
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
  for (int i = 0; i < 5000 && answered(TCI_FP_CMD_DEEP_SLEEP) == sleeps; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GT(answered(TCI_FP_CMD_DEEP_SLEEP), sleeps);
  EXPECT_EQ(tee_heap_live_count(), live) << "the enrolment's session outlived it";
}

// authenticate with no finger enrolled answers at once with an error, as the
// HAL contract has it, rather than capturing a touch and saying nothing.
TEST_F(HostileCaller, AuthenticationWithNoFingerAnswersAtOnce) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, AUTH_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  EXPECT_EQ(enumerate(), (Strings{"enum 0 0 0"}));
  EXPECT_EQ(dev_->authenticate(dev_, 0x66, kGid), 0);
  Strings seen;
  EXPECT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen, 5000));
  EXPECT_EQ(seen, (Strings{"err 2"}));
  EXPECT_EQ(answered(TCI_FP_CMD_CAPTURE_IMAGE), 0u) << "no touch is waited for";
}

// set_active_group takes only a folder it can write and a group id of the
// framework's users; a refused call changes nothing.
TEST_F(HostileCaller, ActiveGroupRefusesAFileAndAForeignGroupId) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  ENROL_FINGER(fid, 21);
  const uint64_t id = dev_->get_authenticator_id(dev_);
  const std::string file = std::string(folder_) + "/a_file";
  write_file(root_.host(file), {1, 2, 3});
  struct Case {
    int32_t gid;
    const char* path;
  };
  const Case cases[] = {
      {static_cast<int32_t>(kGid), file.c_str()}, {-1, folder_}, {-7, folder_}, {0x7FFFFFFF, folder_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gid) + " " + c.path);
    EXPECT_EQ(dev_->set_active_group(dev_, c.gid, c.path), -22);
    EXPECT_EQ(enumerate(), (Strings{listed(kGid, fid), "enum 0 0 0"}));
    EXPECT_EQ(dev_->get_authenticator_id(dev_), id);
  }
}

// The extension socket, where it is the tool service: its folder is not
// open to others, and outside the factory mode a tool gets neither a raw
// image nor a wipe, and disturbs no framework operation. In the factory mode
// the framework hears of both: its authentication ends with an error, and
// the wipe is reported finger by finger with a new authenticator id. A
// client whose uid and gid are not the configured ones is not served.
TEST_F(HostileCaller, TheToolSocketChecksItsClientsAndKeepsFactoryStepsToTheFactory) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS, TCI_FP_CMD_REMOVE);
  set_config("fp_config_feature_enable_ext_svc2", 0);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  ENROL_FINGER(fid, 21);
  const uint64_t id = dev_->get_authenticator_id(dev_);
  const std::string socket_path = root_.host("/data/vorantis/socket");
  {
    ToolSocket tool(socket_path);
    ASSERT_TRUE(tool.served());
  }
  struct stat st {};
  ASSERT_EQ(stat(root_.host("/data/vorantis").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 027, 0u) << "the socket's folder is 0750 or tighter";

  // Outside the factory mode, during the framework's authentication.
  ASSERT_TRUE(wait_armed());
  uint32_t waits = answered(TCI_FP_CMD_WAIT_FOR_FINGER);
  EXPECT_EQ(dev_->authenticate(dev_, 0x55, kGid), 0);
  ASSERT_TRUE(wait_authentication_armed(waits));
  {
    ToolSocket tool(socket_path);
    ASSERT_TRUE(tool.served());
    EXPECT_EQ(tool.request({29, 0}, 1), (Words{kToolMagic}));
    EXPECT_EQ(tool.report(2), (Words{12, -1})) << "no raw image";
    EXPECT_EQ(tool.request({30, 5013, 1}, 2), (Words{kToolMagic, -1})) << "no wipe";
  }
  EXPECT_EQ(describe(touch_until_result(21)), "auth 0 " + std::to_string(static_cast<int32_t>(fid)))
      << "the authentication went on";
  EXPECT_EQ(enumerate(), (Strings{listed(kGid, fid), "enum 0 0 0"}));
  EXPECT_EQ(dev_->get_authenticator_id(dev_), id);

  // In the factory mode: a raw capture ends the authentication with an
  // error; the wipe is reported and renews the authenticator id.
  set_config("fp_config_feature_tool_factory_mode", 1);
  ASSERT_TRUE(wait_armed());
  waits = answered(TCI_FP_CMD_WAIT_FOR_FINGER);
  EXPECT_EQ(dev_->authenticate(dev_, 0x56, kGid), 0);
  ASSERT_TRUE(wait_authentication_armed(waits));
  {
    ToolSocket tool(socket_path);
    ASSERT_TRUE(tool.served());
    EXPECT_EQ(tool.request({29, 0}, 1), (Words{kToolMagic}));
    Strings seen;
    EXPECT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen, 5000));
    EXPECT_EQ(seen, (Strings{"err 1"}));
    EXPECT_EQ(tool.request({30, 5013, 1}, 2), (Words{kToolMagic, 0}));
    seen.clear();
    EXPECT_TRUE(
        wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_TEMPLATE_REMOVED; }, &seen, 5000));
    EXPECT_EQ(seen, (Strings{"removed 0 " + std::to_string(static_cast<int32_t>(fid)) + " 0"}));
    EXPECT_EQ(tool.request({30, 5013, 0}, 2), (Words{kToolMagic, 0}));
  }
  EXPECT_EQ(enumerate(), (Strings{"enum 0 0 0"}));
  EXPECT_NE(dev_->get_authenticator_id(dev_), id);

  // A client of another user and group is not served.
  set_config("fp_config_value_tool_client_uid", 4242);
  set_config("fp_config_value_tool_client_gid", 4242);
  ToolSocket stranger(socket_path);
  EXPECT_FALSE(stranger.served());
}

// SET_PROPERTY from a tool (socket command 25): outside the factory mode
// only the tags that read or test reach the trusted application; those that
// change enrolment, matching, capture or calibration are refused and nothing
// is sent. In the factory mode they go through.
TEST_F(HostileCaller, ToolPropertiesThatChangeTheSetupAreTheFactorys) {
  SKIP_UNLESS_SERVED(START_COMMANDS, TCI_FP_CMD_SET_PROPERTY);
  set_config("fp_config_feature_enable_ext_svc2", 0);
  ASSERT_NO_FATAL_FAILURE(open());
  struct Case {
    int32_t tag;
    int32_t value;
    bool factory;
    bool sent;
  };
  const Case cases[] = {
      {0x8001, 1, false, false},  // template capacity
      {0x8002, 1, false, false},  // enrolment samples
      {0x8004, 1, false, false},
      {0, 0xFFF, false, false},   // zone mask
      {1, 2, false, false},       // calibration parameter
      {4, 3, false, false},       // capture mode
      {8, 0, false, false},       // calibration re-applied
      {10, 0, false, true},       // image bit width: a read
      {0x8003, 0, false, true},   // classification flag: a read
      {3, 0, false, true},        // sensor self test
      {0x8002, 0, true, true},    // the configuration's own sample count
      {1, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tag 0x" << std::hex << c.tag << (c.factory ? " factory" : ""));
    set_config("fp_config_feature_tool_factory_mode", c.factory ? 1 : 0);
    const uint32_t before = answered(TCI_FP_CMD_SET_PROPERTY);
    {
      ToolSocket tool(root_.host("/data/vorantis/socket"));
      ASSERT_TRUE(tool.served());
      EXPECT_EQ(tool.request({25, c.tag, c.value}, 1), (Words{kToolMagic}));
    }
    EXPECT_EQ(answered(TCI_FP_CMD_SET_PROPERTY) - before, c.sent ? 1u : 0u);
  }
}

// A tool's read (socket commands 24, 26, 27, 31, 36) during the framework's
// authentication is refused as busy (EBUSY where the reply has a result)
// and leaves the authentication running: no error reaches the framework and
// the next touch is matched. Once the framework's operation is over the
// same reads are served.
TEST_F(HostileCaller, ToolReadsLeaveTheFrameworksAuthenticationRunning) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS);
  set_config("fp_config_feature_enable_ext_svc2", 0);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  ENROL_FINGER(fid, 21);
  const std::string socket_path = root_.host("/data/vorantis/socket");
  constexpr int32_t kBusy = -16;
  struct Case {
    const char* name;
    std::vector<int32_t> request;
    size_t reply_words;
    Words reply_begins;
    Words report;  // on the data socket
  };
  const Case cases[] = {
      {"image size", {24}, 3, {kToolMagic, 0, 0}, {}},
      {"image quality", {26}, 4, {kToolMagic, 0, 0, 0}, {}},
      {"template ids", {27}, 64, {kToolMagic, 0}, {}},
      {"self test", {31}, 2, {kToolMagic, kBusy}, {}},
      {"finger-detect test", {36, 0}, 1, {kToolMagic}, {13, kBusy}},
  };
  uint64_t operation = 0x7100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wait_armed());
    const uint32_t waits = answered(TCI_FP_CMD_WAIT_FOR_FINGER);
    EXPECT_EQ(dev_->authenticate(dev_, ++operation, kGid), 0);
    ASSERT_TRUE(wait_authentication_armed(waits));
    take();
    {
      ToolSocket tool(socket_path);
      ASSERT_TRUE(tool.served());
      const Words reply = tool.request_words(c.request, c.reply_words);
      ASSERT_EQ(reply.size(), c.reply_words);
      EXPECT_EQ(Words(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(c.reply_begins.size())),
                c.reply_begins);
      if (!c.report.empty()) {
        EXPECT_EQ(tool.report(c.report.size()), c.report);
      }
    }
    const fingerprint_msg_t result = touch_until_result(21);
    EXPECT_EQ(describe(result), "auth 0 " + std::to_string(static_cast<int32_t>(fid)))
        << "the authentication went on";
  }
  // No framework operation once enumerate has run: the reads are served.
  EXPECT_EQ(enumerate(), (Strings{listed(kGid, fid), "enum 0 0 0"}));
  ToolSocket tool(socket_path);
  ASSERT_TRUE(tool.served());
  const Words size = tool.request({24}, 3);
  ASSERT_EQ(size.size(), 3u);
  EXPECT_GT(size[1], 0);
  EXPECT_GT(size[2], 0);
  const Words self_test = tool.request({31}, 2);
  ASSERT_EQ(self_test.size(), 2u);
  EXPECT_NE(self_test[1], kBusy);
}

// The extension socket's folder is the service's own. Made by the service,
// or its own from before, it is 0750; a folder another user made
// beforehand, a symbolic link (here to the fingerprint data folder) or a
// file in its place is refused: no socket is made there and the link's
// target keeps its mode.
TEST_F(HostileCaller, TheToolSocketsFolderIsItsOwn) {
  SKIP_UNLESS_SERVED(START_COMMANDS);
  set_config("fp_config_feature_enable_ext_svc2", 0);
  const std::string folder = root_.host("/data/vorantis");
  const std::string socket = folder + "/socket";
  const std::string data_folder = root_.host(folder_of(kGid));
  ASSERT_EQ(fp_device_mkdirs(folder_of(kGid).c_str()), 0);
  ASSERT_EQ(chmod(data_folder.c_str(), 0700), 0);
  constexpr uid_t kStranger = 4242;
  enum Kind { kMissing, kOwnOpen, kStrangers, kLink, kFile };
  struct Case {
    const char* name;
    Kind kind;
    bool served;
  };
  const Case cases[] = {
      {"missing", kMissing, true},
      {"the service's own, open to all", kOwnOpen, true},
      {"another user's", kStrangers, false},
      {"a symbolic link", kLink, false},
      {"a file", kFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == kStrangers && geteuid() != 0) {
      GTEST_LOG_(INFO) << "not root: no folder of another user can be made";
      continue;
    }
    ASSERT_EQ(fp_device_mkdirs("/data"), 0);
    switch (c.kind) {
      case kMissing:
        break;
      case kOwnOpen:
      case kStrangers:
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
        if (c.kind == kStrangers) {
          ASSERT_EQ(chown(folder.c_str(), kStranger, kStranger), 0);
        }
        break;
      case kLink:
        ASSERT_EQ(symlink(data_folder.c_str(), folder.c_str()), 0);
        break;
      case kFile:
        write_file(folder, {1, 2, 3});
        break;
    }
    ASSERT_NO_FATAL_FAILURE(open());
    if (c.served) {
      ToolSocket tool(socket);
      EXPECT_TRUE(tool.served());
    }
    // Closing ends the service thread: what it made or refused is done.
    close();
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    struct stat sock {};
    const bool has_socket = lstat(socket.c_str(), &sock) == 0 && S_ISSOCK(sock.st_mode);
    EXPECT_EQ(has_socket, c.served);
    struct stat data {};
    ASSERT_EQ(stat(data_folder.c_str(), &data), 0);
    EXPECT_EQ(data.st_mode & 07777, 0700u) << "the fingerprint data folder keeps its mode";
    if (c.served) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
    if (c.kind == kStrangers) {
      EXPECT_EQ(st.st_uid, kStranger);
      EXPECT_EQ(st.st_mode & 07777, 0777u) << "a refused folder is left as it was";
    }
    std::filesystem::remove_all(folder);
    for (const auto& entry : std::filesystem::directory_iterator(data_folder)) {
      EXPECT_NE(entry.path().filename(), "socket");
    }
  }
}

// Group 0's file copied over group 10's is not group 10's: the group loads
// empty (the refusal reported), with an authenticator id of its own, and
// takes an enrolment; group 0 keeps its finger.
TEST_F(HostileCaller, AnotherGroupsFileIsNotTaken) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, TCI_FP_CMD_REMOVE);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  ENROL_FINGER(a, 21);
  Strings seen;
  const uint64_t id0 = dev_->get_authenticator_id(dev_);
  close();
  write_file(root_.host("/data/system/users/0/fpdata/user_data_10"), read_file(root_.host(kMainFile)));

  ASSERT_NO_FATAL_FAILURE(open());
  const std::string folder10 = folder_of(10);
  EXPECT_NE(dev_->set_active_group(dev_, 10, folder10.c_str()), 0);
  EXPECT_NE(dev_->get_authenticator_id(dev_), id0);
  EXPECT_EQ(enumerate(), (Strings{"enum 10 0 0"}));
  seen.clear();
  const uint32_t c = enrol_finger(33, &seen, 10);
  ASSERT_NE(c, 0u) << ::testing::PrintToString(seen);
  EXPECT_EQ(enumerate(), (Strings{listed(10, c), "enum 10 0 0"}));
  ASSERT_EQ(dev_->set_active_group(dev_, kGid, folder_), 0);
  EXPECT_EQ(enumerate(), (Strings{listed(kGid, a), "enum 0 0 0"}));
  EXPECT_EQ(dev_->get_authenticator_id(dev_), id0);
}

// A stranger's finger left resting on the sensor. The configured number of
// retries bounds the identifications of a touch: the first misses are held
// back and the one that completes the count is reported, once. Without the
// two-second window the library then waits for the finger to lift; with it
// (the default) it goes on identifying the resting finger for two seconds,
// as fast as the sensor delivers images, and reports none of those misses.
// Neither way does a lift report a miss again.
TEST_F(HostileCaller, AStrangerRestingOnTheSensorIsReportedOnce) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  ENROL_FINGER(fid, 21);
  // The first capture only waits for the finger to come down, so the touch
  // below is the first one the authentication sees.
  set_config("fp_config_feature_auth_first_enter_nowait_up", 1);
  struct Case {
    int32_t retry, times, window;
    size_t identified;  // identifications up to the report
  };
  const Case cases[] = {
      {1, 2, 1, 2},  // the defaults
      {1, 2, 0, 2},
      {1, 3, 0, 3},
      {1, 1, 0, 1},
      {0, 3, 0, 1},  // retry off: every miss reported at once
  };
  uint64_t operation = 0x5170;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "retry " << c.retry << " times " << c.times << " window " << c.window);
    set_config("fp_config_feature_auth_unmatch_retry", c.retry);
    set_config("fp_config_feature_auth_unmatch_retry_times", c.times);
    set_config("fp_config_feature_auth_retry_additional_2s", c.window);
    ASSERT_TRUE(wait_armed());
    const uint32_t waits = answered(TCI_FP_CMD_WAIT_FOR_FINGER);
    const uint32_t identifications = answered(TCI_FP_CMD_AUTHENTICATE);
    ASSERT_EQ(dev_->authenticate(dev_, ++operation, kGid), 0);
    ASSERT_TRUE(wait_authentication_armed(waits));
    take();
    place(9021);
    Strings seen;
    ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_AUTHENTICATED; }, &seen));
    Strings reported(c.identified, "acq 0");
    reported.push_back("auth 0 0");
    EXPECT_EQ(seen, reported);
    if (c.window == 0) {
      // The next capture waits for the finger to leave: nothing is
      // identified while it rests.
      ASSERT_TRUE(wait_authentication_armed(waits + 1));
      EXPECT_EQ(answered(TCI_FP_CMD_AUTHENTICATE) - identifications, c.identified);
    } else {
      // The window identifies the resting finger again (hang guard; one
      // more identification is enough on a slow build).
      for (int i = 0; i < 2500 && answered(TCI_FP_CMD_AUTHENTICATE) - identifications <= c.identified; ++i) {
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_GT(answered(TCI_FP_CMD_AUTHENTICATE) - identifications, c.identified);
    }
    fp_sim_lift_finger();
    ASSERT_TRUE(wait_authentication_armed(waits + 1 + (c.window == 0 ? 1 : 0)));
    EXPECT_EQ(dev_->cancel(dev_), 0);
    seen.clear();
    ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "err 5");
    seen.pop_back();
    // The window's captures are good images; their misses say nothing.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "acq 0"), static_cast<std::ptrdiff_t>(seen.size()))
        << ::testing::PrintToString(seen);
    if (c.window == 0) {
      EXPECT_EQ(seen, Strings{});
    }
  }
  // The finger that is enrolled is still matched.
  EXPECT_EQ(describe(authenticate_touch(++operation, 21)), "auth 0 " + std::to_string(static_cast<int32_t>(fid)));
}

}  // namespace
}  // namespace fp::test
