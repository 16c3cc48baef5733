// The test interface over the proxy, against the scripted trusted
// application: every operation reaches its proxy operation or command, the
// fixed-size outputs are filled exactly, the raw capture's and the image
// injection's bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fpTestIntfTaImpl.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "proxy_test_util.h"

namespace fp::test {
namespace {

using Ids = std::vector<uint32_t>;

// ProxyTest::SetUp and start() must run first; only then does the proxy hand out its test
// interface, which this fixture borrows and never frees.
class TestIntf : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    start();
    intf_ = proxy_->get_test_intf();  // the proxy's, for as long as it lives
    ASSERT_NE(intf_, nullptr);
  }
  fpTestIntf* intf_ = nullptr;
};

// Repeated calls hand back the same object.
TEST_F(TestIntf, OneObjectPerProxy) {
  EXPECT_EQ(proxy_->get_test_intf(), intf_);
  EXPECT_EQ(proxy_->get_test_intf(), intf_);
}

// Table-driven: each row scripts one-shot answers, calls one slot, and compares its return and the
// commands sent. Rows with no script and no commands show slots that return 0 without reaching the
// trusted application.
TEST_F(TestIntf, EverySlotReachesItsOperation) {
  int32_t a = -1;
  int32_t b = -1;
  int32_t c = -1;
  struct Row {
    const char* slot;
    std::vector<std::pair<uint32_t, TaAnswer>> script;
    std::function<int32_t()> call;
    int32_t result;
    Ids commands;
  };
  // The trusted application's statuses arrive converted: -505 becomes FP_HAL_NO_SPACE and -510
  // becomes FP_HAL_IO_ERROR, while finger detection reports -2 both as its result and through c.
  // The self-test's and the checkboard test's rows also expect a DEEP_SLEEP command after the test
  // command.
  const Row rows[] = {
      {"do_start_enroll_cmd", {{TCI_FP_CMD_START_ENROLL, answer(-505)}}, [&] { return intf_->do_start_enroll_cmd(); },
       FP_HAL_NO_SPACE, {TCI_FP_CMD_START_ENROLL}},
      {"do_finish_enroll_cmd", {}, [&] { return intf_->do_finish_enroll_cmd(); }, 0, {}},
      {"do_enroll_image_cmd", {}, [&] { return intf_->do_enroll_image_cmd(); }, 0, {}},
      {"do_get_finger_rect_cnt_cmd", {}, [&] { return intf_->do_get_finger_rect_cnt_cmd(&a); }, 0, {}},
      {"do_get_size_cmd", {{TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {192, 56, 8})}},
       [&] { return intf_->do_get_size_cmd(&a, &b); }, 0, {TCI_FP_CMD_GET_IMGAGE_DIMENTION}},
      {"do_set_property_cmd", {{TCI_FP_CMD_SET_PROPERTY, answer(0, {9})}},
       [&] { return intf_->do_set_property_cmd(0x7FFF, 5); }, 9, {TCI_FP_CMD_SET_PROPERTY}},
      {"do_get_image_quality_cmd", {{TCI_FP_CMD_GET_IMAGE_QUALITY, answer(0, {61, 40, 1})}},  // coverage, quality, condition
       [&] { return intf_->do_get_image_quality_cmd(&a, &b, &c); }, 0, {TCI_FP_CMD_GET_IMAGE_QUALITY}},
      {"do_tool_control_cmd", {{TCI_FP_CMD_SET_PROPERTY, answer(0, {8})}},
       [&] { return intf_->do_tool_control_cmd(121, 0); }, 8, {TCI_FP_CMD_SET_PROPERTY}},
      {"do_selftest_cmd", {{TCI_FP_CMD_SET_PROPERTY, answer(0, {-3u})}}, [&] { return intf_->do_selftest_cmd(&a); },
       -3, {TCI_FP_CMD_SET_PROPERTY, TCI_FP_CMD_DEEP_SLEEP}},
      // The trusted application's -510 (the sensor failed the test) is the
      // HAL's I/O error.
      {"do_checkboard_cmd", {{TCI_FP_CMD_CHECKBOARD_TEST, answer(-510)}}, [&] { return intf_->do_checkboard_cmd(&b); },
       FP_HAL_IO_ERROR, {TCI_FP_CMD_CHECKBOARD_TEST, TCI_FP_CMD_DEEP_SLEEP}},
      {"do_navigator_addkey_cmd", {}, [&] { return intf_->do_navigator_addkey_cmd(&a, 1); }, 0, {}},
      {"finger_detect_func", {{TCI_FP_CMD_WAIT_FOR_FINGER, answer(-510)}},
       [&] { return intf_->finger_detect_func(0, &c); }, -2, {TCI_FP_CMD_WAIT_FOR_FINGER}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.slot);
    // The outputs are reset so each row's checks see only what its own call wrote.
    a = b = c = -1;
    for (const auto& [id, ans] : r.script) ta_->once(id, ans);
    EXPECT_EQ(r.call(), r.result);
    EXPECT_EQ(sent(), r.commands);
    const std::string slot = r.slot;
    if (slot == "do_get_finger_rect_cnt_cmd") {
      EXPECT_EQ(a, -1) << "the count is not written";
    }
    if (slot == "do_get_size_cmd") {
      // Packs both outputs into one number: width 192 and height 56 give 192056; the third answer
      // word, 8, is not checked.
      EXPECT_EQ(a * 1000 + b, 192056);
    }
    if (slot == "do_set_property_cmd") {
      // The request's first two parameters carry the property id and the value.
      EXPECT_EQ(param_of(last_[0], 0), 0x7FFFu);
      EXPECT_EQ(param_of(last_[0], 1), 5u);
    }
    if (slot == "do_get_image_quality_cmd") {
      // The answer words 61, 40, 1 come out as a=61, b=1, c=40: the second output takes the third
      // word and the third output the second, so a*10000+b*100+c is 610140.
      EXPECT_EQ(a * 10000 + b * 100 + c, 610140) << "area, condition, quality";
    }
    if (slot == "do_selftest_cmd") {
      EXPECT_EQ(a, -3);
    }
    if (slot == "do_checkboard_cmd") {
      EXPECT_EQ(b, FP_HAL_IO_ERROR);
    }
    if (slot == "finger_detect_func") {
      EXPECT_EQ(c, -2);
    }
    // Clearing drops unused scripted answers so the next row starts from nothing.
    ta_->clear();
  }
}

TEST_F(TestIntf, TemplateIdsFillSixtyTwoWordsAndRectanglesTwelve) {
  constexpr uint32_t kGuard = 0x5A5A5A5A;
  TaAnswer ids = answer(0, {62});
  // The ids start at byte 8 of the reply, one word each; 64 are supplied so that a read past 62
  // would overwrite the guards.
  for (uint32_t i = 0; i < 64; ++i) ids.word(8 + 4 * i, 1000 + i);  // more than asked for
  ta_->once(TCI_FP_CMD_GET_TEMPLATE_IDS, ids);
  std::vector<int32_t> out(64, static_cast<int32_t>(kGuard));
  int32_t count = 0;
  EXPECT_EQ(intf_->do_get_templateIds_cmd(out.data(), &count), 0);
  // This read resets the recorded requests; the failed ids request and the rectangle request below
  // are then read together.
  sent();
  EXPECT_EQ(param_of(last_[0], 0), 62u) << "the request asks for the 62 ids it reads";
  EXPECT_EQ(count, 62);
  for (int i = 0; i < 62; ++i) EXPECT_EQ(out[i], 1000 + i);
  EXPECT_EQ(out[62], static_cast<int32_t>(kGuard));
  EXPECT_EQ(out[63], static_cast<int32_t>(kGuard));
  // A failing status gives -2 and one error line.
  ta_->once(TCI_FP_CMD_GET_TEMPLATE_IDS, answer(-1));
  EXPECT_EQ(intf_->do_get_templateIds_cmd(out.data(), &count), -2);
  EXPECT_EQ(hal_logged(kTagError, "fpTestIntfTaImpl do_get_template_ids_cmd ERROR!!"), 1u);

  TaAnswer rect = answer(0);
  // The rectangle words start at byte 4 of the reply; 14 are supplied and only 12 may be copied,
  // leaving the guard in r[12].
  for (uint32_t i = 0; i < 14; ++i) rect.word(4 + 4 * i, 70 + i);
  ta_->once(TCI_FP_CMD_GET_SUBRECT, rect);
  std::vector<int32_t> r(13, static_cast<int32_t>(kGuard));
  EXPECT_EQ(intf_->do_get_finger_rect_cmd(3, r.data()), 0);
  sent();
  // last_[0] is the failed ids request from above, so the rectangle request is last_[1]; its first
  // parameter is the index 3.
  EXPECT_EQ(param_of(last_[1], 0), 3u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(r[i], 70 + i);
  EXPECT_EQ(r[12], static_cast<int32_t>(kGuard));
  ta_->once(TCI_FP_CMD_GET_SUBRECT, answer(-5));
  EXPECT_EQ(intf_->do_get_finger_rect_cmd(3, r.data()), -2);
}

// The raw capture's last step: CAPTURE_IMAGE, the size, RETRIVE_IMAGE, and
// the copy into the tool's 25600-byte buffer.
TEST_F(TestIntf, RawCaptureCopiesAtMostTheToolBufferAndNeedsAnImage) {
  // captureImgExecution is on the implementation and not on the interface, hence the cast.
  auto* impl = static_cast<fpTestIntfTaImpl*>(intf_);
  // 160 by 160 at 8 bits is 25600 bytes, the tool buffer's size.
  ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));
  // A patterned image, so that a shifted or partial copy fails the memcmp.
  auto image_of = [](uint32_t n) {
    std::vector<uint8_t> image(n);
    for (uint32_t i = 0; i < n; ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
    return image;
  };
  // The reply carries the declared length as its first word and the image from byte 8, so the
  // declared length can differ from the bytes actually sent.
  auto retrieve = [](const std::vector<uint8_t>& image, uint32_t declared) {
    TaAnswer a = answer(0, {declared});
    a.bytes(8, image.data(), image.size());
    return a;
  };
  struct Row {
    const char* what;
    int32_t capture_status;
    std::vector<uint8_t> image;
    uint32_t declared;
    int32_t retrieve_status;
    int32_t result;
    int32_t len;
  };
  // An image one byte over the buffer gives -22 and a length of 0. A failed capture gives -2 and
  // leaves len unwritten at -1. A refused retrieval, an empty image or a declared length beyond
  // the reply each give -2 with len 0.
  const Row rows[] = {
      {"an image that fills the buffer", 0, image_of(25600), 25600, 0, 0, 25600},
      {"a small image", 0, image_of(100), 100, 0, 0, 100},
      {"one byte more than the buffer", 0, image_of(25601), 25601, 0, -22, 0},
      {"capture fails", 1, {}, 0, 0, -2, -1},
      {"no image comes back", 0, {}, 0, -512, -2, 0},
      {"an empty image", 0, {}, 0, 0, -2, 0},
      {"a length beyond the reply", 0, image_of(50), 100, 0, -2, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ta_->once(TCI_FP_CMD_CAPTURE_IMAGE, answer(r.capture_status));
    TaAnswer a = retrieve(r.image, r.declared);
    // The status is set after the body is built, so a refused retrieval can still carry bytes.
    a.status = r.retrieve_status;
    ta_->once(TCI_FP_CMD_RETRIVE_IMAGE, a);
    // 64 extra bytes of 0xA5 after the tool's buffer; any changed byte past the copied image
    // counts as a stray write.
    std::vector<uint8_t> buffer(FP_TOOL_IMAGE_BYTES + 64, 0xA5);
    int32_t len = -1;
    EXPECT_EQ(impl->captureImgExecution(&len, buffer.data(), 1), r.result);
    EXPECT_EQ(len, r.len);
    size_t copied = r.result == 0 ? r.image.size() : 0;
    if (copied != 0) {
      EXPECT_EQ(memcmp(buffer.data(), r.image.data(), copied), 0);
    }
    for (size_t i = copied; i < buffer.size(); ++i) {
      if (buffer[i] != 0xA5) {
        ADD_FAILURE() << "byte " << i << " written";
        break;
      }
    }
    Ids ids = sent();
    if (r.capture_status != 0) {
      EXPECT_EQ(ids, (Ids{TCI_FP_CMD_CAPTURE_IMAGE}));
    } else {
      EXPECT_EQ(ids.back(), static_cast<uint32_t>(TCI_FP_CMD_RETRIVE_IMAGE));
      // The third argument of captureImgExecution reaches RETRIVE_IMAGE as its first parameter.
      EXPECT_EQ(param_of(last_.back(), 0), 1u) << "the enhancement flag";
    }
    // Clearing also drops the standing dimension answer, so it is scripted again.
    ta_->clear();
    ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));
  }
}

// Extended command 1 carries {width, height, length} and the image.
TEST_F(TestIntf, ExtendedCommandHeads) {
  // Three little-endian words give width, height and length, followed by numbered bytes; with
  // fewer than 12 bytes the head stays all zero.
  auto data_of = [](int32_t width, int32_t height, int32_t length, size_t bytes) {
    std::vector<uint8_t> d(bytes, 0);
    if (bytes >= 12) {
      put_le32(d.data(), static_cast<uint32_t>(width));
      put_le32(d.data() + 4, static_cast<uint32_t>(height));
      put_le32(d.data() + 8, static_cast<uint32_t>(length));
    }
    for (size_t i = 12; i < bytes; ++i) d[i] = static_cast<uint8_t>(i);
    return d;
  };
  struct Row {
    const char* what;
    int32_t sub;
    std::vector<uint8_t> data;
    int32_t result;
  };
  // The store holds 25600 bytes: a longer image, a length larger than the bytes after the head, a
  // negative length or a head shorter than 12 bytes gives -22, and any sub-command other than 1
  // gives -1.
  const Row rows[] = {
      {"1000 image bytes", 1, data_of(40, 25, 1000, 1012), 0},
      {"an empty image", 1, data_of(0, 0, 0, 12), 0},
      {"the whole store", 1, data_of(160, 160, 25600, 25612), 0},
      {"more than the store holds", 1, data_of(160, 161, 25601, 25613), -22},
      {"a length beyond the data", 1, data_of(40, 25, 1001, 1012), -22},
      {"a negative length", 1, data_of(40, 25, -1, 1012), -22},
      {"a head cut short", 1, data_of(0, 0, 0, 11), -22},
      {"no data", 1, {}, -22},
      {"another sub-command", 2, data_of(40, 25, 1000, 1012), -1},
      {"sub-command 0", 0, {}, -1},
  };
  // What was stored is what the next injection sends.
  auto expect_stored = [this](const std::vector<uint8_t>& data) {
    // The injection after a capture sends the stored image: its length as parameter 1 and its
    // bytes from request offset 28.
    proxy_->after_image_captured();
    sent();
    ASSERT_EQ(last_.size(), 1u);
    uint32_t length = le32(data.data() + 8);
    EXPECT_EQ(param_of(last_[0], 1), length);
    EXPECT_EQ(memcmp(last_[0].request.data() + 28, data.data() + 12, length), 0);
  };
  // Points at the last accepted data. It is checked right after row 0 and then cleared; rows 1 and
  // 2 are accepted later, so at the end it points at the whole store, and every later refusal must
  // have left that image in place.
  const std::vector<uint8_t>* stored = nullptr;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    uint8_t sentinel = 0;
    uint8_t* out = &sentinel;
    uint32_t out_len = 99;
    EXPECT_EQ(intf_->do_ext_cmd(r.sub, static_cast<int32_t>(r.data.size()), r.data.empty() ? nullptr : r.data.data(),
                                &out, &out_len),
              r.result);
    // Every call, accepted or refused, clears both outputs, and rec_->count() stays 0.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(rec_->count(), 0u);
    if (r.result == 0) stored = &r.data;
    if (stored == &rows[0].data) {
      expect_stored(*stored);
      stored = nullptr;
    }
  }
  // The refusals after the last image left it as it was.
  ASSERT_NE(stored, nullptr);
  expect_stored(*stored);
  EXPECT_EQ(rec_->count(), 0u);
}

}  // namespace
}  // namespace fp::test
