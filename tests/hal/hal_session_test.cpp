// A recorded session of the command channel, decoded by an independent
// Python codec written from the trusted application's request and reply
// layouts (channel_codec.py): every request must decode to the values the
// scenario asked for, with all other bytes zero, and every reply must decode
// to what the HAL's parsers made of it.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "channel_test_util.h"
#include "fp/build_id.h"
#include "fpTa_commandprocessor.h"

namespace {

using fp::test::ChannelRoot;
using fp::test::Recorder;
using fp::test::Reply;

// Writes each byte as two lowercase hex digits, high nibble first, so {0x3a, 0x05} becomes "3a05";
// n of 0 gives an empty string.
std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Byte i is (seed * 7 + i * 31) truncated to 8 bits: seed 1 gives 7, 38, 69, and at i = 9 it gives
// 286, which wraps to 30. Different seeds give buffers with different content, so a decoder that
// reads the wrong field does not get a matching value by chance.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 7 + i * 31);
  return v;
}

// One step: what the scenario asks for (JSON object text), how the HAL
// builds and sends it, the scripted reply, and what the HAL's parser made of
// the reply (JSON object text, filled after the send).
struct Step {
  // Request as JSON object text, in the form the Python codec must decode from the recorded
  // request bytes.
  std::string request;
  // Builds and sends the command on the shared processor; returns the status that sendCmd or the
  // send helper gave back.
  std::function<int32_t(fpTaCmdProcessor&)> send;
  // Bytes the recorder hands back as the reply to this step's request.
  std::vector<uint8_t> reply;
  // Status the recorder reports for this exchange; the send must return exactly this value.
  int32_t status;
  // Runs after the send and turns what the HAL's parser extracted from the reply into JSON object
  // text for expect.json.
  std::function<std::string(fpTaCmdProcessor&)> parse;
};

// Each helper builds JSON text: kv prints the number in decimal via std::to_string, and ks puts
// the string between quotes as it stands.
std::string obj(const std::string& body) { return "{" + body + "}"; }
template <typename T>
std::string kv(const char* key, T v) {
  return "\"" + std::string(key) + "\": " + std::to_string(v);
}
std::string ks(const char* key, const std::string& v) { return "\"" + std::string(key) + "\": \"" + v + "\""; }

TEST(Session, RecordedSessionDecodesIndependently) {
  ChannelRoot root;
  // The channel has to open before any step can send.
  ASSERT_EQ(taOpen(), 0);
  // The sizes match the lengths the commands carry: a 120-byte key, a 69-byte token, a 100-byte
  // image, a 1000-byte block and a 1500-byte reply chunk.
  const auto key = pattern(120, 1);
  const auto token = pattern(69, 2);
  const auto image = pattern(100, 3);
  const auto block = pattern(1000, 4);
  const auto chunk = pattern(1500, 5);
  const std::string folder = "/data/system/users/0/fpdata";
  // Every byte of the operation id differs (11 22 ... 88 in little-endian order), so a swapped or
  // truncated half decodes to a different number.
  const uint64_t op_id = 0x8877665544332211ull;
  const uint8_t array_data[6] = {1, 2, 3, 4, 5, 6};

  std::vector<Step> steps;
  // A 4-byte reply holding only the reply header, 0x80000000 | command id (command 3 gives
  // 0x80000003); the longer replies below use the same header word.
  auto word = [](uint32_t id) { return Reply(4).u32(0, 0x80000000u | id).data(); };
  // For steps whose reply carries nothing the HAL hands back to its caller, the parsed side is an
  // empty object.
  auto no_parse = [](fpTaCmdProcessor&) { return std::string("{}"); };
  steps.push_back({obj(kv("cmd", 37) + ", " + kv("key_length", 120) + ", " + ks("key", hex(key.data(), key.size()))),
                   [&](auto& p) {
                     p.constructSetAuthTokenKeyCmd(key.data(), 120);
                     return p.sendCmd();
                   },
                   Reply(8).u32(0, 0x80000025).data(), 0,
                   [](auto& p) {
                     // Starts at 9 rather than 0, so the recorded result shows whether the parser
                     // stored the reply's zero second word or left the value alone.
                     uint32_t v = 9;
                     p.process_one_par_rsp(&v);
                     return obj(kv("result", v));
                   }});
  steps.push_back({obj(kv("cmd", 1)), [](auto& p) { return p.send_cmd_no_payload(1); }, word(1), 0, no_parse});
  steps.push_back({obj(kv("cmd", 3) + ", " + kv("gid", 7) + ", " + ks("folder", folder)),
                   [&](auto& p) {
                     p.constructSetActiveGroupCmd(7, folder.c_str());
                     return p.sendCmd();
                   },
                   word(3), 0, no_parse});
  steps.push_back({obj(kv("cmd", 36) + ", " + kv("total", 0) + ", " + kv("n", 0)),
                   [](auto& p) {
                     // With a null list and zero counts, the request must decode to total 0 and n
                     // 0, with every other byte zero.
                     p.construct_load_template_cmd(nullptr, 0, 0);
                     return p.sendCmd();
                   },
                   Reply(8).u32(0, 0x80000024).data(), 0, no_parse});
  steps.push_back({obj(kv("cmd", 4)), [](auto& p) { return p.send_cmd_no_payload(4); },
                   Reply(16).u32(0, 0x80000004).u64(8, 0x0A0B0C0D01020304ull).data(), 0, [](auto& p) {
                     uint64_t c = 0;
                     p.processPreEnrollRsp(&c);
                     return obj(kv("challenge", c));
                   }});
  steps.push_back({obj(kv("cmd", 26) + ", " + ks("token", hex(token.data(), 69))),
                   [&](auto& p) {
                     // The 69 pattern bytes are copied into the token struct so that the request
                     // carries a known token.
                     hw_auth_token_t t;
                     memcpy(&t, token.data(), 69);
                     p.constructAuthorizeEnrolCmd(26, &t);
                     return p.sendCmd();
                   },
                   word(26), 0, no_parse});
  steps.push_back({obj(kv("cmd", 7) + ", " + kv("mode", 1)), [](auto& p) { return p.send_cmd_one_par(7, 1); }, word(7),
                   0, no_parse});
  steps.push_back({obj(kv("cmd", 8)), [](auto& p) { return p.send_cmd_no_payload(8); },
                   Reply(8).u32(0, 0x80000008).u32(4, 9).data(), 0, [](auto& p) {
                     return obj(kv("finger_down", p.processCheckFingerPresentRsp(PRESENT_MODE_FINGER_DOWN)) + ", " +
                                kv("finger_up", p.processCheckFingerPresentRsp(PRESENT_MODE_FINGER_UP)));
                   }});
  // Scripts a status of 8 instead of 0; the send must return that transport status unchanged.
  steps.push_back({obj(kv("cmd", 9)), [](auto& p) { return p.send_cmd_no_payload(9); }, word(9), 8, no_parse});
  steps.push_back({obj(kv("cmd", 11)), [](auto& p) { return p.send_cmd_no_payload(11); },
                   Reply(36).u32(0, 0x8000000B).u32(8, 37).u32(12, 70).u32(16, 0).u32(20, 5).u32(24, 12).u32(32, 950).data(),
                   0, [](auto& p) {
                     fp_lib_enroll_data_t e{};
                     p.processEnrollImgRsp(&e);
                     return obj(kv("progress", e.progress) + ", " + kv("quality", e.quality) + ", " +
                                kv("enroll_result", e.enroll_result) + ", " + kv("current", e.current_count) + ", " +
                                kv("total", e.total_count) + ", " + kv("coverage", e.coverage));
                   }});
  steps.push_back({obj(kv("cmd", 34)), [](auto& p) { return p.send_cmd_no_payload(34); },
                   Reply(8).u32(0, 0x80000022).u32(4, 0x1A2B3C4D).data(), 0, [](auto& p) {
                     uint32_t v = 0;
                     p.process_one_par_rsp(&v);
                     return obj(kv("result", v));
                   }});
  steps.push_back({obj(kv("cmd", 13) + ", " + kv("operation_id", op_id)),
                   [&](auto& p) {
                     p.constructBeginAuthCmd(13, op_id);
                     return p.sendCmd();
                   },
                   word(13), 0, no_parse});
  {
    // 109 bytes: header words up to offset 32, where 69 gives the token length, then the 69 token
    // bytes from offset 36 to 105; offsets 16 and 105 to 108 stay zero.
    Reply r(109);
    r.u32(0, 0x8000000E).u32(4, 1).u32(8, 9001).u32(12, 0).u32(20, 777).u32(24, 63).u32(28, 0x1A2B3C4D).u32(32, 69);
    r.bytes(36, token.data(), 69);
    steps.push_back({obj(kv("cmd", 14)), [](auto& p) { return p.send_cmd_no_payload(14); }, r.data(), 0, [](auto& p) {
                       fp_lib_identify_data_t d{};
                       int32_t fid = 0;
                       hw_auth_token_t t;
                       p.processAuthenticateRsp(&d, &fid, nullptr, &t);
                       // fid is printed as unsigned so that JSON gets the same number the codec
                       // decodes from the raw word.
                       return obj(kv("result", d.result) + ", " + kv("score", d.score) + ", " + kv("index", d.index) +
                                  ", " + kv("coverage", d.coverage) + ", " + kv("quality", d.quality) + ", " +
                                  kv("fid", static_cast<uint32_t>(fid)) + ", " +
                                  ks("token", hex(reinterpret_cast<const uint8_t*>(&t), 69)));
                     }});
  }
  {
    Reply r(28);
    r.u32(0, 0x80000010).u32(4, 0x1A2B3C4D).u32(8, 0x55).u32(24, 2);
    steps.push_back({obj(kv("cmd", 16)), [](auto& p) { return p.send_cmd_no_payload(16); }, r.data(), 0, [](auto& p) {
                       // Zero-initialised, so entries the parser does not fill print as 0 in the
                       // expected list.
                       int32_t ids[5] = {};
                       int32_t count = 0;
                       p.processGetEnrolledFidsRsp(ids, 5, &count);
                       std::string list;
                       for (int i = 0; i < 5; ++i) list += (i ? ", " : "") + std::to_string(ids[i]);
                       return obj("\"fids\": [" + list + "], " + kv("count", count));
                     }});
  }
  {
    // 8 header bytes plus 62 words, 256 bytes in all, holding the ids 1000 to 1061.
    Reply r(8 + 4 * 62);
    r.u32(0, 0x80000013).u32(4, 62);
    for (int i = 0; i < 62; ++i) r.u32(8 + 4 * i, static_cast<uint32_t>(1000 + i));
    steps.push_back({obj(kv("cmd", 19) + ", " + kv("n", 62)),
                     [](auto& p) {
                       p.constructGetTemplateIdsCmd();
                       return p.sendCmd();
                     },
                     r.data(), 0, [](auto& p) {
                       int32_t ids[62];
                       int32_t n = 0;
                       p.processGetTemplateIdsRsp(&n, ids);
                       std::string list;
                       for (int i = 0; i < 62; ++i) list += (i ? ", " : "") + std::to_string(ids[i]);
                       return obj(kv("n", n) + ", \"ids\": [" + list + "]");
                     }});
  }
  steps.push_back({obj(kv("cmd", 17) + ", " + kv("flag", 1)),
                   [](auto& p) {
                     p.constructRelCoordsCmd(1);
                     return p.sendCmd();
                   },
                   Reply(16).u32(0, 0x80000011).u32(4, 0).u32(8, static_cast<uint32_t>(-6)).u32(12, 14).data(), 0,
                   [](auto& p) {
                     int32_t x, y, s;
                     p.processGetRelCoordsRsp(&x, &y, &s);
                     // The JSON keys, not the order of the parser's arguments, decide the match,
                     // so s goes first here.
                     return obj(kv("result", s) + ", " + kv("x", x) + ", " + kv("y", y));
                   }});
  steps.push_back({obj(kv("cmd", 20) + ", " + kv("tag", 10) + ", " + kv("value", 0)),
                   [](auto& p) {
                     p.constructSetProperityCmd(10, 0);
                     return p.sendCmd();
                   },
                   Reply(8).u32(0, 0x80000014).u32(4, 8).data(), 0, [](auto& p) {
                     uint32_t v = 0;
                     p.process_one_par_rsp(&v);
                     return obj(kv("result", v));
                   }});
  steps.push_back({obj(kv("cmd", 18)), [](auto& p) { return p.send_cmd_no_payload(18); },
                   Reply(16).u32(0, 0x80000012).u32(4, 1100).u32(8, 72).u32(12, 1).data(), 0, [](auto& p) {
                     int32_t a, c, q;
                     p.processGetImageQualityRsp(&a, &c, &q);
                     return obj(kv("coverage", a) + ", " + kv("quality", q) + ", " + kv("condition", c));
                   }});
  steps.push_back({obj(kv("cmd", 23)), [](auto& p) { return p.send_cmd_no_payload(23); },
                   Reply(16).u32(0, 0x80000017).u32(4, 64).u32(8, 150).u32(12, 8).data(), 0, [](auto& p) {
                     int32_t w, h;
                     p.processGetImgFormatRsp(&w, &h);
                     return obj(kv("width", w) + ", " + kv("height", h));
                   }});
  {
    Reply r(220);
    // The build id's 40 bytes go at offset 148, after zero padding; offsets 188 to 211 also stay
    // zero. The words at 212 and 216 follow the build id.
    r.u32(0, 0x80000020).u32(4, 22).u32(8, 0x0422).u32(12, 1).u32(16, 1);
    r.bytes(148, FP_BUILD_ID, 40).u32(212, 1).u32(216, 0);
    steps.push_back({obj(kv("cmd", 32)), [](auto& p) { return p.send_cmd_no_payload(32); }, r.data(), 0, [](auto& p) {
                       uint32_t rev = 0, hw = 0;
                       // The parser's return value is recorded as "check" next to the build id it
                       // compared against.
                       int32_t rc = p.process_get_tee_info_rsp(&rev, &hw);
                       return obj(kv("revision", rev) + ", " + kv("hwid", hw) + ", " + kv("check", rc) + ", " +
                                  ks("build_id", FP_BUILD_ID));
                     }});
  }
  steps.push_back({obj(kv("cmd", 33) + ", " + kv("index", 3) + ", " + kv("length", 100) + ", " +
                       ks("image", hex(image.data(), image.size()))),
                   [&](auto& p) {
                     p.constructInjectloadCmd(reinterpret_cast<const char*>(image.data()), 100, 3);
                     return p.sendCmd();
                   },
                   word(33), 0, no_parse});
  steps.push_back({obj(kv("cmd", 46) + ", " + kv("total", 1000) + ", " + kv("n", 1000) + ", " +
                       ks("data", hex(block.data(), block.size()))),
                   [&](auto& p) {
                     p.construct_send_block_to_ta_cmd(reinterpret_cast<const char*>(block.data()), 1000, 1000);
                     return p.sendCmd();
                   },
                   Reply(8).u32(0, 0x8000002E).data(), 0, [](auto& p) {
                     uint32_t v = 1;
                     p.process_one_par_rsp(&v);
                     return obj(kv("result", v));
                   }});
  {
    Reply r(12 + 1500);
    // Header word, 252 at offset 4 (reported as bytes left), the length 1500 at offset 8, then the
    // chunk itself from offset 12.
    r.u32(0, 0x80000026).u32(4, 252).u32(8, 1500).bytes(12, chunk.data(), 1500);
    steps.push_back({obj(kv("cmd", 38) + ", " + kv("flag", 0)), [](auto& p) { return p.send_cmd_one_par(38, 0); },
                     r.data(), 0, [](auto& p) {
                       const uint8_t* data = nullptr;
                       size_t len = 0;
                       uint32_t left = 0;
                       // The returned pointer refers to the parser's view of the reply; it is read
                       // at once, before the next step replaces the reply.
                       p.process_get_byte_array_rsp(&data, &len, &left);
                       return obj(kv("left", left) + ", " + kv("length", len) + ", " +
                                  ks("data", hex(data, len)));
                     }});
  }
  steps.push_back({obj(kv("cmd", 5) + ", " + kv("gid", 0) + ", " + kv("fid", 0x1A2B3C4D)),
                   [](auto& p) {
                     p.constructGidFidCmd(5, 0, 0x1A2B3C4D);
                     return p.sendCmd();
                   },
                   word(5), 0, no_parse});
  steps.push_back({obj(kv("cmd", 41) + ", " + kv("same_finger", 1) + ", " + kv("same_area", 1)),
                   [](auto& p) {
                     // The first config field is zero; only the two flags named in the request are
                     // set.
                     fp_cmd_ta_feature_config cfg{0, 1, 1};
                     p.construct_ta_feature_config_cmd(&cfg);
                     return p.sendCmd();
                   },
                   word(41), 0, no_parse});
  steps.push_back({obj(kv("cmd", 22) + ", " + kv("index", 1)),
                   [](auto& p) {
                     p.constructGetFingerRectCmd(1);
                     return p.sendCmd();
                   },
                   Reply(52).u32(0, 0x80000016).u32(4, 5).u32(48, 6).data(), 0, [](auto& p) {
                     int32_t rect[12];
                     p.processGetFingerRectRsp(rect);
                     std::string list;
                     for (int i = 0; i < 12; ++i) list += (i ? ", " : "") + std::to_string(rect[i]);
                     return obj("\"rect\": [" + list + "]");
                   }});
  steps.push_back({obj(kv("cmd", 43) + ", " + kv("length", 6) + ", " + ks("data", hex(array_data, 6))),
                   [&](auto& p) { return p.send_cmd_array_para(43, array_data, 6); },
                   Reply(8 + 3).u32(0, 0x8000002B).u32(4, 3).data(), 0, [](auto& p) {
                     const uint8_t* data = nullptr;
                     size_t len = 0;
                     p.process_get_msg_array_rsp(&data, &len);
                     return obj(kv("length", len));
                   }});

  // One processor serves every step in order, and each parse reads the reply of the send just
  // before it.
  fpTaCmdProcessor p;
  Recorder rec;
  std::string expect = "[\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    // The reply has to be scripted before the send, since the recorder answers the next request
    // with it.
    rec.script(steps[i].status, steps[i].reply);
    int32_t rc = steps[i].send(p);
    EXPECT_EQ(rc, steps[i].status) << steps[i].request;
    // The status recorded is the one returned, so expect.json still matches the session if the
    // EXPECT above fails.
    expect += (i ? ",\n" : "") + obj("\"request\": " + steps[i].request + ", \"status\": " + std::to_string(rc) +
                                     ", \"parsed\": " + steps[i].parse(p));
  }
  expect += "\n]\n";
  auto exchanges = rec.take();
  // Exactly one recorded exchange per step; without this, the session file and the expected list
  // could pair up the wrong steps.
  ASSERT_EQ(exchanges.size(), steps.size());

  // session.bin: per exchange u32 request size, request area, u32 response
  // size, response (status, reply length, reply).
  std::string dir = root.root().host("/data/session");
  std::filesystem::create_directories(dir);
  std::vector<uint8_t> session;
  // Writes a little-endian u32 length, then the bytes: 3 bytes become 03 00 00 00 followed by
  // those 3 bytes.
  auto put = [&](const std::vector<uint8_t>& bytes) {
    uint8_t n[4];
    fp::test::put_le32(n, static_cast<uint32_t>(bytes.size()));
    session.insert(session.end(), n, n + 4);
    session.insert(session.end(), bytes.begin(), bytes.end());
  };
  for (const auto& e : exchanges) {
    put(e.request);
    put(e.response);
  }
  fp::test::write_file(dir + "/session.bin", session);
  fp::test::write_file(dir + "/expect.json", std::vector<uint8_t>(expect.begin(), expect.end()));
  std::string out;
  // The paths are wrapped in single quotes for the shell, and stderr is merged into out so that
  // the codec's messages appear when the check fails.
  int rc = fp::test::run_command(fp::test::python3() + " " + fp::test::hal_test_dir() + "/channel_codec.py '" + dir +
                                     "/session.bin' '" + dir + "/expect.json' 2>&1",
                                 {}, &out);
  // An exit status of 0 means the codec decoded every request and reply to the expected values.
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
