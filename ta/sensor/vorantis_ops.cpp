// The working chip driver: the capture task (a small state machine run once
// per read in one of twelve capture modes), sleep, finger detection and the
// finger query, self test, detect-level measurement, test patterns.
#include <cstring>

#include "fp_ta_platform.h"
#include "fp_ta_status.h"
#include "vorantis_chip.h"
#include "fp/vorantis_chip_table.h"
#include "vorantis_log.h"

namespace {

// Capture-task phases.
enum : uint32_t {
  // Each stage of a capture stores one of these in chip->phase. vorantis_read_start sets 1 and
  // vorantis_read sets 2 before running the task. The task ends at kPhaseFinished or kPhaseFailed
  // on every path. vorantis_task_idle treats 0, 8 and 9 as idle.
  kPhaseReadStarted = 1,
  kPhaseRunning = 2,
  kPhaseEntered = 3,
  kPhaseArmDown = 4,
  kPhaseProgramFrame = 5,
  kPhaseReadFrame = 6,
  kPhaseArmWake = 7,
  kPhaseFinished = 8,
  kPhaseFailed = 9,
};

// The answer comes from the chip table and depends on both hw_id and revision, so both must
// already be read into the chip state.
bool detects_through_f0(const vorantis_chip_t* chip) {
  return vorantis_chip_detects_through_f0(chip->hw_id, chip->revision);
}

bool prearms(const vorantis_chip_t* chip) { return vorantis_chip_prearms(chip->hw_id, chip->revision); }

// The register record lives on this stack frame for the single one-byte access.
int read_status(vorantis_chip_t* chip, uint8_t* status) {
  vorantis_reg_t reg{VORANTIS_REG_STATUS, 0, 1, status};
  return vorantis_reg_access(chip, &reg);
}

// Writes "F:DN" or "F:UP" at the start of the image buffer.
void put_marker(vorantis_chip_t* chip, const char* marker) {
  // No terminator is written. Setting available to 4 makes these four bytes the only data the read
  // reports, so the buffer must hold at least four bytes.
  memcpy(chip->buffer, marker, 4);
  chip->available = 4;
}

// Writes the finger-detection setting for kinds that detect by DC level. vorantis64_3 gets its own
// values and every other such kind gets the 56_64 values. The writes go in order (sample mode,
// capture extension, AC, DC) and stop at the first failure.
int write_index3_detection(vorantis_chip_t* chip) {
  static constexpr uint8_t kDc64[7] = {0x00, 0xD6, 0x91, 0x00, 0x00, 0x00, 0x00};
  static constexpr uint8_t kDc5664[7] = {0x00, 0x96, 0x91, 0x00, 0x00, 0x00, 0x00};
  const bool k64 = vorantis_kind(chip) == vorantis_chip_kind::vorantis64_3;
  int rc = vorantis_write_reg(chip, VORANTIS_REG_SAMPLE_MODE, 3, k64 ? 0x02BC41u : 0x0FA041u);
  if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_CAPTURE_EXT, 3, 0x00FF17u);
  if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_AC, 1, k64 ? 0x1Cu : 0x6Cu);
  if (rc == 0) rc = vorantis_write_block(chip, VORANTIS_REG_DC, k64 ? kDc64 : kDc5664, 7);
  return rc;
}

// Builds the AC byte from a per-kind base plus the low bits of ac_mode. For example, vorantis64_3
// with ac_mode 0x0B gives 0x18 + 3 = 0x1B. Kinds not given a base yield 0.
uint8_t ac_value(const vorantis_chip_t* chip) {
  const vorantis_setup_t& s = chip->setup;
  switch (vorantis_kind(chip)) {
    case vorantis_chip_kind::vorantis56_64_3: return static_cast<uint8_t>(0x60 + (s.ac_mode & 0x1F));
    case vorantis_chip_kind::vorantis64_3: return static_cast<uint8_t>(0x18 + (s.ac_mode & 7));
    case vorantis_chip_kind::vorantis88_3:
    case vorantis_chip_kind::vorantis88_2: return static_cast<uint8_t>(0x08 + (s.ac_mode & 7));
    case vorantis_chip_kind::vorantis160_3:
    case vorantis_chip_kind::vorantis160_2:
    case vorantis_chip_kind::vorantis56_3:
    case vorantis_chip_kind::vorantis56_2:
    case vorantis_chip_kind::none: break;
  }
  return 0;
}

// Polls the status register after a sleep command: up to five reads, 1 ms
// apart, until bits 1 to 3 clear. Returns 0 when settled, a read failure
// (after its 1 ms wait), or 1 with the last masked status in *unsettled.
int settle(vorantis_chip_t* chip, uint8_t* unsettled) {
  uint8_t status = 0;
  for (int i = 0; i < 5; ++i) {
    int rc = read_status(chip, &status);
    if (rc != 0) {
      fp_delay_ms(1);
      return rc;
    }
    // Only bits 1 to 3 count. Status 0x11 masks to 0 and is settled, while 0x13 masks to 0x02 and
    // keeps polling.
    if ((status & 0x0E) == 0) return 0;
    fp_delay_ms(1);
  }
  *unsettled = static_cast<uint8_t>(status & 0x0E);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Register setters

int vorantis_write_a0(vorantis_chip_t* chip) {
  const vorantis_setup_t& s = chip->setup;
  // Packs the 24-bit word: a0_word in the top 16 bits, the fixed 0x40, a0_sel in bits 4 and 5,
  // sample16 in bit 1 and a0_bit0 in bit 0. For example, a0_word 0x0012, a0_sel 2, sample16 set
  // and a0_bit0 1 give 0x1200 + 0x40 + 0x20 + 2 + 1 = 0x001263.
  uint32_t v = static_cast<uint32_t>(s.a0_word) * 256u + 0x40u + (s.a0_sel & 3u) * 16u + (s.sample16 ? 2u : 0u) +
               (s.a0_bit0 & 1u);
  return vorantis_write_reg(chip, VORANTIS_REG_SAMPLE_MODE, 3, v);
}

int vorantis_write_dc(vorantis_chip_t* chip) {
  const vorantis_setup_t& s = chip->setup;
  // The block is already in wire order: dc_level high byte, then low byte, then 0x91 when
  // dc_select is 1 (else 0x80), then four zeros. For example, dc_level 0x0234 with select 1 sends
  // 02 34 91 00 00 00 00.
  uint8_t wire[7] = {static_cast<uint8_t>(s.dc_level >> 8), static_cast<uint8_t>(s.dc_level),
                     static_cast<uint8_t>(s.dc_select == 1 ? 0x91 : 0x80), 0, 0, 0, 0};
  return vorantis_write_block(chip, VORANTIS_REG_DC, wire, 7);
}

int vorantis_write_ac(vorantis_chip_t* chip) { return vorantis_write_reg(chip, VORANTIS_REG_AC, 1, ac_value(chip)); }

int vorantis_write_a4(vorantis_chip_t* chip) {
  // a4_count is ORed into the low byte. A count of 7 gives 0x00FF17, the same value the detection
  // setting writes, and a count of 16 or more also changes bit 4.
  return vorantis_write_reg(chip, VORANTIS_REG_CAPTURE_EXT, 3, 0x00FF10u | chip->setup.a4_count);
}

int vorantis_detect_ctl_7c(vorantis_chip_t* chip, int wake) {
  // The wake variant differs only by bit 29.
  return vorantis_write_reg(chip, VORANTIS_REG_DETECT_CTL, 4, wake ? 0x20900FFFu : 0x00900FFFu);
}

int vorantis_detect_ctl_f0(vorantis_chip_t* chip, int wake) {
  // The wake variant differs only by bit 17.
  return vorantis_write_reg(chip, VORANTIS_REG_DETECT_CTL_F0, 4, wake ? 0x00060060u : 0x00040060u);
}

int vorantis_detect_ctl_7c_type8(vorantis_chip_t* chip) {
  return vorantis_write_reg(chip, VORANTIS_REG_DETECT_CTL, 4, 0x14020FFFu);
}

// ---------------------------------------------------------------------------
// Per-frame settings, sample mode, patterns

int vorantis_capture_settings(vorantis_chip_t* chip, uint32_t index) {
  // The index selects the per-index setup entries. Index 0 is for image frames and 3 is for finger
  // detection, so a larger index would read past the four-entry arrays.
  if (index > 3) return FP_TA_ERR_BAD_ARGUMENT;
  const vorantis_setup_t& s = chip->setup;
  // Bit 8 of the pixel control word is always set on top of the stored value.
  int rc = vorantis_write_reg(chip, VORANTIS_REG_PIXEL_CTL, 2, s.pixel_ctl[index] | 0x0100u);
  // gain_b becomes the high byte and gain_a the low byte. For example, gain_b 0x0C with gain_a 0
  // gives 0x0C00.
  if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_GAIN, 2, static_cast<uint32_t>(s.gain_b[index]) << 8 | s.gain_a[index]);
  if (rc == 0 && vorantis_kind_detects_by_dc_level(vorantis_kind(chip))) {
    if (index == 3) {
      rc = write_index3_detection(chip);
    } else if (index == 0 && chip->mode != 3 && chip->mode != 4 && chip->mode != 11) {
      // Every write is checked: a failed one is reported, not hidden behind
      // the result of the last.
      rc = vorantis_write_a0(chip);
      if (rc == 0) rc = vorantis_write_a4(chip);
      if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_AC, 1, ac_value(chip));
      if (rc == 0) rc = vorantis_write_dc(chip);
    }
  }
  if (rc != 0) VORANTIS_KLOG("%s Error %d", "vorantis_capture_settings", rc);
  return rc;
}

int vorantis_capture_set_sample_mode(vorantis_chip_t* chip, int on) {
  // Kinds that detect by DC level are left untouched and report success.
  if (vorantis_kind_detects_by_dc_level(vorantis_kind(chip))) return 0;
  uint8_t ac = on ? 0x0A : 0x0B;
  int rc = vorantis_write_reg(chip, VORANTIS_REG_AC, 1, ac);
  // The most significant byte of the sample-mode word is left 0.
  if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_SAMPLE_MODE, 3, static_cast<uint32_t>(ac) << 8 | (on ? 0x0Cu : 0x0Eu));
  if (rc != 0) VORANTIS_KLOG("%s Error %d", "vorantis_capture_set_sample_mode", rc);
  return rc;
}

int vorantis_test_pattern(vorantis_chip_t* chip, int inverse) {
  // The transmit output of the pattern; 0 where the kind takes the DC-level
  // pattern setting instead.
  uint8_t txout = 0;
  // A chip of kind none fails before any register is written.
  switch (vorantis_kind(chip)) {
    case vorantis_chip_kind::vorantis160_3:
    case vorantis_chip_kind::vorantis160_2:
    case vorantis_chip_kind::vorantis56_3:
      txout = 0x04;
      break;
    case vorantis_chip_kind::vorantis56_2:
    case vorantis_chip_kind::vorantis88_3:
    case vorantis_chip_kind::vorantis88_2:
      txout = 0x14;
      break;
    case vorantis_chip_kind::vorantis64_3:
    case vorantis_chip_kind::vorantis56_64_3:
      break;
    case vorantis_chip_kind::none:
      return FP_TA_ERR_BAD_ARGUMENT;
  }
  // Only inverse equal to 1 selects 0x55AA; any other value selects 0xAA55.
  int rc = vorantis_write_reg(chip, VORANTIS_REG_TEST_PATTERN, 2, inverse == 1 ? 0x55AAu : 0xAA55u);
  if (rc != 0) return rc;
  if (txout != 0) {
    rc = vorantis_write_reg(chip, VORANTIS_REG_TXOUT, 1, txout);
    if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_PIXEL_CTL, 2, 0x0F0E);
    if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_GAIN, 2, 0x0C00);
    return rc;
  }
  // Reached only by vorantis64_3 and vorantis56_64_3. They take a fixed transmit output and pixel
  // control, and no gain write.
  rc = vorantis_write_reg(chip, VORANTIS_REG_TXOUT, 1, 0x86);
  if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_PIXEL_CTL, 2, 0x0106);
  return rc;
}

int vorantis_checkerboard_pattern(vorantis_chip_t* chip, uint16_t pattern) {
  // The full type setup runs first, so the pattern and the index 0 frame settings are written on
  // top of it.
  int rc = vorantis_write_sensor_setup(chip);
  if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_TEST_PATTERN, 2, pattern);
  if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_TXOUT, 1, 0x04);
  if (rc == 0) rc = vorantis_capture_settings(chip, 0);
  return rc;
}

// ---------------------------------------------------------------------------
// Sleep and finger detection

int vorantis_sleep(vorantis_chip_t* chip, int deep) {
  const char* what = deep ? "deep" : "regular";
  // The wake result is not checked; only the sleep command and the settling decide the result.
  vorantis_wake(chip);
  int rc = vorantis_cmd(chip, deep ? VORANTIS_CMD_DEEP_SLEEP : VORANTIS_CMD_SLEEP);
  if (rc != 0) {
    VORANTIS_KLOG("%s %s command failed %d", "vorantis_sleep", what, rc);
    return rc;
  }
  uint8_t unsettled = 0;
  rc = settle(chip, &unsettled);
  if (rc == 0) return 0;
  if (rc < 0) VORANTIS_KLOG("%s %s read status failed %d", "vorantis_sleep", what, rc);
  VORANTIS_KLOG("%s %s FAILED", "vorantis_sleep", what);
  // A status read failure inside settle is logged but then reported like an unsettled status. A
  // deep sleep gives FP_TA_ERR_IO and a regular one gives FP_TA_ERR_NOT_SETTLED, which the idle
  // detect loop tolerates.
  return deep ? FP_TA_ERR_IO : FP_TA_ERR_NOT_SETTLED;
}

int vorantis_wait_finger_present(vorantis_chip_t* chip) {
  // Reading with clear set discards any interrupt left from earlier. A negative value is an access
  // failure and is returned as is.
  int irq = vorantis_read_irq(chip, 1);
  if (irq < 0) return irq;
  // Without sleep_detect, detection is armed directly and the status is not polled.
  if (!chip->setup.sleep_detect) return vorantis_cmd(chip, VORANTIS_CMD_ARM_DETECT);
  int rc = vorantis_cmd(chip, VORANTIS_CMD_SLEEP);
  if (rc != 0) {
    VORANTIS_KLOG("%s command failed %d", "vorantis_wait_finger_present", rc);
    return rc;
  }
  uint8_t unsettled = 0;
  rc = settle(chip, &unsettled);
  if (rc < 0) VORANTIS_KLOG("%s read status failed %d", "vorantis_wait_finger_present", rc);
  // The value is a positive mask of bits 1 to 3. The capture task still writes its marker for it,
  // then ends in kPhaseFailed with that value as task_result. vorantis_read rejects only negative
  // results, so it copies that marker.
  if (rc == 1) return unsettled;  // armed, but the status never settled
  return rc;
}

int vorantis_mode12_prearm(vorantis_chip_t* chip) {
  static constexpr uint8_t kBlock[12] = {0x01, 0x18, 0x00, 0x06, 0x00, 0x20, 0x00, 0x10, 0x0C, 0x80, 0x80, 0xE2};
  // Neither the interrupt read nor the C8 write is checked; only the block write and the arming
  // decide the result.
  vorantis_read_irq(chip, 1);
  vorantis_write_reg(chip, VORANTIS_REG_C8, 1, 4);
  int rc = vorantis_write_block(chip, VORANTIS_REG_MODE12_BLOCK, kBlock, 12);
  if (rc == 0) rc = vorantis_wait_finger_present(chip);
  return rc;
}

int vorantis_wait_calibration(vorantis_chip_t* chip) {
  // Polls up to 210 times, about 1 ms apart, and stops early when interrupt bit 1 appears. Running
  // out of polls is not itself a failure: bit 1 of the last byte of the calibration status
  // decides.
  for (int i = 0; i < 210; ++i) {
    int irq = vorantis_read_irq(chip, 1);
    if (irq > 0 && (irq & 0x02)) break;
    fp_delay_ms(1);
  }
  uint8_t wire[12] = {};
  int rc = vorantis_read_block(chip, VORANTIS_REG_CAL_STATUS, wire, 12);
  if (rc != 0) return rc;
  return (wire[11] & 0x02) ? 0 : FP_TA_ERR_IO;
}

int vorantis_arm_down(vorantis_chip_t* chip) {
  int rc = 0;
  const vorantis_chip_kind kind = vorantis_kind(chip);
  // vorantis56_64_3 and vorantis64_3 write the detect control at 0x7C. Other kinds use the 0xF0
  // control only where the table says so, and otherwise just arm.
  if (kind == vorantis_chip_kind::vorantis56_64_3) {
    rc = vorantis_detect_ctl_7c(chip, 0);
  } else if (kind == vorantis_chip_kind::vorantis64_3) {
    rc = vorantis_detect_ctl_7c_type8(chip);
  } else if (detects_through_f0(chip)) {
    rc = vorantis_detect_ctl_f0(chip, 0);
  }
  if (rc == 0) rc = vorantis_wait_finger_present(chip);
  return rc;
}

int vorantis_arm_wake(vorantis_chip_t* chip) {
  int rc = 0;
  // The wake choice depends on hw_id alone, while the 0xF0 fallback also uses the revision.
  if (vorantis_chip_quirks(chip->hw_id).wake_through_7c) {
    rc = vorantis_detect_ctl_7c(chip, 1);
  } else if (detects_through_f0(chip)) {
    rc = vorantis_detect_ctl_f0(chip, 1);
  }
  if (rc == 0) rc = vorantis_wait_finger_present(chip);
  return rc;
}

// ---------------------------------------------------------------------------
// The capture task

int vorantis_capture_task(vorantis_chip_t* chip) {
  chip->phase = kPhaseEntered;
  uint32_t mode = chip->mode;
  vorantis_setup_t& s = chip->setup;
  int rc = 0;
  // The mode is checked again here because vorantis_poll can start the task without
  // vorantis_read_start.
  if (mode < 1 || mode > 12) {
    rc = FP_TA_ERR_BAD_ARGUMENT;
  } else {
    bool arm_first = false;
    bool arm_after = false;
    bool navigation = false;
    uint32_t frames = 0;
    // With skip_setup set, the type setup is not rewritten and the registers keep what earlier
    // calls left.
    auto type_setup = [&]() { return s.skip_setup ? 0 : vorantis_write_sensor_setup(chip); };
    switch (mode) {
      case 1:
        rc = type_setup();
        arm_first = true;
        break;
      case 2:
      case 9:
      case 10:
        rc = type_setup();
        frames = s.frame_count;
        break;
      case 3:
      case 4:
        s.sample16 = 0;
        rc = vorantis_test_pattern(chip, mode == 4 ? 1 : 0);
        frames = 1;
        break;
      case 5:
      case 6:
        rc = vorantis_checkerboard_pattern(chip, mode == 5 ? 0xFFFF : 0x0000);
        frames = 1;
        break;
      case 7:
        rc = type_setup();
        arm_first = true;
        break;
      case 8:
        rc = type_setup();
        arm_after = true;
        break;
      case 11:
        frames = 1;
        navigation = true;
        break;
      default:  // 12
        // pre_arm is stored in the setup and nothing in this file clears it. A later mode 10
        // therefore waits for calibration, and later frame loops skip per-frame settings.
        s.pre_arm = 1;
        rc = type_setup();
        if (rc >= 0) vorantis_mode12_prearm(chip);  // its result is not checked
        arm_first = true;
        break;
    }
    // Positive results from the setup steps count as success from here on.
    if (rc >= 0) rc = 0;

    // The capture window (first row, rows, first column, columns).
    if (rc == 0) {
      // Columns are given in column units and scaled to the chip. For example, win_col 2 with
      // col_unit 8 sends 16; products above 255 are cut to their low byte.
      uint8_t window[4] = {s.win_row, s.win_rows, static_cast<uint8_t>(s.win_col * chip->col_unit),
                           static_cast<uint8_t>(s.win_cols * chip->col_unit)};
      rc = vorantis_write_block(chip, VORANTIS_REG_WINDOW, window, 4);
    }
    if (rc == 0 && mode == 10 && s.pre_arm == 1) rc = vorantis_wait_calibration(chip);

    // Modes 1, 7 and 12 write the detection settings and arm for a finger going down. Only modes 7
    // and 12 leave the "F:DN" marker.
    if (rc == 0 && arm_first) {
      rc = vorantis_capture_settings(chip, 3);
      if (rc == 0) {
        chip->phase = kPhaseArmDown;
        rc = vorantis_arm_down(chip);
        if (rc >= 0 && (mode == 7 || mode == 12)) put_marker(chip, "F:DN");
      }
    } else if (rc == 0 && frames > 0) {
      const vorantis_chip_kind kind = vorantis_kind(chip);
      // Mode 9 switches sample mode on only for identified kinds that do not detect by DC level.
      if (mode == 9 && kind != vorantis_chip_kind::none && !vorantis_kind_detects_by_dc_level(kind)) {
        rc = vorantis_capture_set_sample_mode(chip, 1);
      }
      // For example, 80 rows by 8 columns with col_unit 8 give 5120 bytes. 16-bit samples double
      // that to 10240, and navigation keeps a quarter.
      uint32_t frame_bytes = static_cast<uint32_t>(s.win_rows) * s.win_cols * chip->col_unit;
      if (s.sample16) frame_bytes *= 2;
      if (navigation) frame_bytes /= 4;
      uint32_t offset = 0;
      for (uint32_t i = 0; rc == 0 && i < frames; ++i) {
        chip->phase = kPhaseProgramFrame;
        // The frame index doubles as the settings index, so without pre_arm a frame_count above 4
        // fails on the fifth frame with FP_TA_ERR_BAD_ARGUMENT.
        if (s.pre_arm != 1) rc = vorantis_capture_settings(chip, i);
        if (rc == 0 && navigation) rc = vorantis_write_reg(chip, VORANTIS_REG_CAPTURE_EXT, 3, 0x01AA10);
        if (rc == 0) rc = vorantis_cmd(chip, VORANTIS_CMD_CAPTURE);
        if (rc != 0) break;
        chip->phase = kPhaseReadFrame;
        // Frames are stored end to end in the image buffer. available grows by a full frame even
        // when the read fails, and the loop condition then stops at the failed frame.
        rc = vorantis_read_image(chip, chip->buffer, offset, frame_bytes, chip->buffer_size);
        chip->available += frame_bytes;
        chip->task_result = rc;
        offset += frame_bytes;
      }
      // Written only after every frame succeeded; the mode 12 pre-arm writes 4 to the same
      // register.
      if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_C8, 1, 6);
    } else if (rc == 0 && arm_after) {
      // Mode 8 records kPhaseArmWake before the detection settings, so a failure there leaves that
      // phase until the task's end overwrites it.
      chip->phase = kPhaseArmWake;
      rc = vorantis_capture_settings(chip, 3);
      if (rc == 0) {
        rc = vorantis_arm_wake(chip);
        if (rc >= 0) put_marker(chip, "F:UP");
      }
    }
  }
  // The final code replaces any per-frame read result stored in the loop.
  chip->task_result = rc;
  if (rc != 0) {
    chip->phase = kPhaseFailed;
    VORANTIS_KLOG("%s %s %d", "vorantis_capture_task", rc == FP_TA_ERR_INTERRUPTED ? "TERMINATED" : "FAILED", rc);
    return rc;
  }
  chip->phase = kPhaseFinished;
  return 0;
}

int vorantis_read_start(vorantis_chip_t* chip) {
  chip->phase = kPhaseReadStarted;
  // Starting a read clears the stop request and all buffer counters, so each read begins with an
  // empty buffer.
  chip->state = 1;
  chip->read_offset = 0;
  chip->available = 0;
  chip->drained = 0;
  chip->stop = 0;
  // An invalid capture mode leaves mode 0, which the capture task would also reject.
  if (chip->setup.capture_mode < 1 || chip->setup.capture_mode > 12) {
    chip->mode = 0;
    return FP_TA_ERR_BAD_ARGUMENT;
  }
  chip->mode = chip->setup.capture_mode;
  return 0;
}

int vorantis_read(uint32_t count, uint8_t* destination) {
  vorantis_chip_t* chip = vorantis_chip_state();
  int rc = vorantis_read_start(chip);
  if (rc != 0) return rc;
  chip->phase = kPhaseRunning;
  // The task's return value is ignored; its outcome is taken from task_result instead.
  vorantis_capture_task(chip);
  // State 3 survives the read; any other state returns to 0.
  if (chip->state != 3) chip->state = 0;
  if (chip->task_result < 0) return chip->task_result;
  // Never more than the caller's count: in 16-bit mode a short read leaves
  // the rest of the frame available for the next one.
  uint32_t n = chip->available < count ? chip->available : count;
  if (n == 0) return 0;
  // The copy starts two bytes past read_offset, so the buffer must hold n + 2 bytes from there.
  memcpy(destination, chip->buffer + chip->read_offset + 2, n);
  chip->read_offset += n;
  chip->available -= n;
  // drained marks that the last byte produced by this task has been handed out.
  if (chip->available == 0) chip->drained = 1;
  return static_cast<int>(n);
}

int vorantis_close(void) {
  vorantis_chip_t* chip = vorantis_chip_state();
  // stop ends vorantis_idle_detect_loop at its next check. The deep sleep result is ignored, so
  // closing always reports 0.
  chip->stop = 1;
  chip->state = 0;
  vorantis_sleep(chip, 1);
  return 0;
}

// ---------------------------------------------------------------------------
// Finger query and zones

int vorantis_read_zone_map(vorantis_chip_t* chip) {
  int result = 0;
  // The first failure is kept as the result, but the later steps still run.
  int irq = vorantis_read_irq(chip, 1);
  if (irq < 0) result = irq;
  int rc = vorantis_cmd(chip, VORANTIS_CMD_FINGER_QUERY);
  if (rc != 0 && result == 0) result = rc;
  uint8_t map[2] = {};
  vorantis_reg_t reg{VORANTIS_REG_ZONE_MAP, 0, 2, map};
  rc = vorantis_reg_access(chip, &reg);
  // The access stores the value least significant byte first. The wire bytes 0x0F 0xFF therefore
  // give map[0] 0xFF, map[1] 0x0F and a zone map of 0x0FFF, which is stored even when the read
  // failed.
  chip->zone_map = static_cast<uint16_t>(map[0] | map[1] << 8);
  if (rc != 0 && result == 0) result = rc;
  return result != 0 ? result : chip->zone_map;
}

int vorantis_read_zone_regs(vorantis_chip_t* chip, uint8_t* out, uint32_t* out_length) {
  uint8_t scratch[24];
  // A null out uses a scratch area. A non-null out must hold 24 bytes on chips with the
  // zone_detail_a quirk and 12 on the others.
  uint8_t* dst = out != nullptr ? out : scratch;
  int rc;
  if (vorantis_chip_quirks(chip->hw_id).zone_detail_a) {
    vorantis_reg_t a{VORANTIS_REG_ZONE_DETAIL_A, 0, 12, dst};
    // Only the second access decides the result.
    vorantis_reg_access(chip, &a);
    vorantis_reg_t b{VORANTIS_REG_ZONE_DETAIL_B, 0, 12, dst + 12};
    rc = vorantis_reg_access(chip, &b);
    if (out_length != nullptr) *out_length = 24;
  } else {
    vorantis_reg_t b{VORANTIS_REG_ZONE_DETAIL_B, 0, 12, dst};
    rc = vorantis_reg_access(chip, &b);
    if (out_length != nullptr) *out_length = 12;
  }
  return rc;
}

int vorantis_finger_query(vorantis_chip_t* chip) {
  // On pre-arming chips, bit 2 of the last calibration status byte short-cuts the query. The block
  // read result is not checked and the buffer starts zeroed.
  if (prearms(chip)) {
    uint8_t wire[12] = {};
    vorantis_read_block(chip, VORANTIS_REG_CAL_STATUS, wire, 12);
    if (wire[11] & 0x04) return 0x0FFF;  // every detect zone covered
  }
  // The settings result is ignored. The detail registers are read and discarded, and only the zone
  // map result is returned.
  vorantis_capture_settings(chip, 3);
  int result = vorantis_read_zone_map(chip);
  vorantis_read_zone_regs(chip, nullptr, nullptr);
  return result;
}

int vorantis_count_zones(vorantis_chip_t* chip) {
  int map = vorantis_read_zone_map(chip);
  if (map < 0) return map;
  int n = 0;
  // Counts the low 12 bits of the map: 0x0FFF gives 12 and 0x0013 gives 3.
  for (int z = 0; z < 12; ++z) n += (map >> z) & 1;
  return n;
}

// ---------------------------------------------------------------------------
// Self test, measurements, loops

int vorantis_selftest_short(void) {
  vorantis_chip_t* chip = vorantis_chip_state();
  // The result is 0 on success and 0xFF on any failure, and it is also kept in the chip state.
  chip->selftest_result = 0;
  vorantis_wake(chip);
  bool ok = vorantis_read_hwid(chip) == 0;
  if (ok && vorantis_reset(chip) != 0) {
    VORANTIS_KLOG("%s reset fail on exit.", "selftest,");
    ok = false;
  }
  if (ok) {
    uint8_t status = 0;
    int rc = read_status(chip, &status);
    VORANTIS_KLOG("%s read status reg:0x%x", "vorantis_selftest_short", status);
    if (rc != 0) {
      ok = false;
    } else if ((status & 0x1E) != 0x1E) {
      VORANTIS_KLOG("%s status check fail on exit: %d.", "selftest,", status & 0x1E);
      ok = false;
    }
  }
  chip->selftest_result = ok ? 0 : 0xFF;
  return chip->selftest_result;
}

int vorantis_capture_buffer(vorantis_chip_t* chip, uint8_t* buffer, uint32_t offset, uint32_t length) {
  int rc = vorantis_cmd(chip, VORANTIS_CMD_CAPTURE);
  if (rc != 0) {
    VORANTIS_KLOG("%s, error", "vorantis_capture_buffer");
    VORANTIS_KLOG("%s FAILED %d", "vorantis_capture_buffer", rc);
    return rc;
  }
  // The length limit is always the chip's own buffer_size, whichever buffer is passed.
  rc = vorantis_read_image(chip, buffer, offset, length, chip->buffer_size);
  if (rc != 0) VORANTIS_KLOG("%s FAILED %d", "vorantis_capture_buffer", rc);
  return rc;
}

uint32_t vorantis_darkness_sum(const uint8_t* bytes, uint32_t length) {
  uint32_t sum = 0;
  // Each byte maps to 31 - byte/8: 0 gives 31, 100 gives 19 and 255 gives 0. Sixty-four bytes
  // reach at most 1984.
  for (uint32_t i = 0; i < length; ++i) sum += 31u - bytes[i] / 8u;
  return sum;
}

int vorantis_measure_detect_level(vorantis_chip_t* chip) {
  int rc = vorantis_write_sensor_setup(chip);
  if (rc == 0) rc = vorantis_capture_settings(chip, 3);
  if (rc != 0) return rc;
  uint8_t tx = 0x80;
  // DC-level kinds skip reading the transmit output and use 0x80 as its base.
  if (!vorantis_kind_detects_by_dc_level(vorantis_kind(chip))) {
    vorantis_reg_t reg{VORANTIS_REG_TXOUT, 0, 1, &tx};
    rc = vorantis_reg_access(chip, &reg);
    if (rc != 0) return rc;
  }
  // Bit 1 of the transmit output is cleared for the measurement.
  rc = vorantis_write_reg(chip, VORANTIS_REG_TXOUT, 1, tx & ~0x02u);
  if (rc != 0) return rc;
  uint32_t best = 0;
  for (int w = 1; w >= 0; --w) {
    const vorantis_setup_t& s = chip->setup;
    // Each pass captures a 9-row window above the calibration row, 8 columns wide, with the first
    // column aligned down to a column-unit multiple. A cal_row of 0 wraps to row 255.
    uint8_t window[4] = {static_cast<uint8_t>(s.cal_row[w] - 1), 9,
                         static_cast<uint8_t>((s.cal_col[w] / chip->col_unit) * chip->col_unit), 8};
    rc = vorantis_write_block(chip, VORANTIS_REG_WINDOW, window, 4);
    if (rc == 0) rc = vorantis_capture_buffer(chip, chip->buffer, 0, 72);
    if (rc != 0) return rc;
    // The first 8 of the 72 captured bytes are skipped and the remaining 64 summed. The darker of
    // the two windows wins.
    uint32_t sum = vorantis_darkness_sum(chip->buffer + 8, 64);
    if (sum > best) best = sum;
  }
  // Sums above 509 are rejected, so the level returned lies in 0 to 254. For example, a best sum
  // of 300 gives 150.
  if (best > 509) return FP_TA_ERR_BAD_ARGUMENT;
  return static_cast<int>(best / 2);
}

int vorantis_idle_detect_loop(vorantis_chip_t* chip) {
  for (;;) {
    // Calibrate the detection to the current background.
    if (chip->stop) return 0;
    vorantis_wake(chip);
    int level = vorantis_measure_detect_level(chip);
    if (level < 0) return level;
    int rc = vorantis_set_finger_detect_threshold(chip, level);
    if (rc == 0) rc = vorantis_write_sensor_setup(chip);
    const vorantis_setup_t& s = chip->setup;
    // Writes the index 3 gain and pixel control directly, on top of the type setup.
    if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_GAIN, 2, static_cast<uint32_t>(s.gain_b[3]) << 8 | s.gain_a[3]);
    if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_PIXEL_CTL, 2, s.pixel_ctl[3] | 0x0100u);
    if (rc != 0) return rc;
    rc = vorantis_sleep(chip, 0);
    bool settled = rc == 0;
    if (rc != 0 && rc != FP_TA_ERR_NOT_SETTLED) return rc;
    for (;;) {
      if (settled) {
        if (chip->stop) return 0;
        int value = vorantis_wait_finger_present(chip);
        if (value == 0) value = vorantis_read_zone_map(chip);
        if (value < 0) return value;
        // Recalibrates when bit 5 or 6 is set and all 12 zone bits are set. An unsettled mask from
        // the wait holds only bits 1 to 3, so it never breaks the loop.
        if ((value & 0x60) && (value & 0xFFF) == 0xFFF) break;  // recalibrate
      }
      rc = vorantis_sleep(chip, 0);
      if (rc != 0 && rc != FP_TA_ERR_NOT_SETTLED) return rc;
      settled = true;
    }
  }
}

int vorantis_debug_finger_detect_setting(vorantis_chip_t* chip, uint8_t a, uint8_t b, uint8_t c) {
  // c becomes the low byte of pixel control, with bit 8 set. a is the low gain byte and b the high
  // one.
  int rc = vorantis_write_reg(chip, VORANTIS_REG_PIXEL_CTL, 2, 0x0100u + c);
  if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_GAIN, 2, static_cast<uint32_t>(b) << 8 | a);
  if (rc == 0 && vorantis_kind_detects_by_dc_level(vorantis_kind(chip))) rc = write_index3_detection(chip);
  if (rc != 0) VORANTIS_KLOG("%s Error %d", "vorantis_debug_finger_detect_setting", rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Kept with the driver; nothing in the system calls these.

int vorantis_poll(vorantis_chip_t* chip) {
  int rc = 0;
  // State 2 runs the idle detection, and state 1 runs one capture task.
  if (chip->state == 2) {
    rc = vorantis_idle_detect_loop(chip);
  } else if (chip->state == 1) {
    rc = vorantis_capture_task(chip);
  }
  if (chip->state != 3) chip->state = 0;
  return rc;
}

void vorantis_set_state(vorantis_chip_t* chip, uint32_t state) {
  chip->state = state;
  // Setting a state clears stop, dropping a pending close request.
  chip->stop = 0;
}

void vorantis_request_detect(vorantis_chip_t* chip) { vorantis_set_state(chip, 2); }

int vorantis_get_cac_result(vorantis_chip_t* chip) {
  uint8_t wire[12] = {};
  int rc = vorantis_read_block(chip, VORANTIS_REG_CAL_STATUS, wire, 12);
  if (rc != 0) return rc;
  // Checks the same calibration status bit that vorantis_wait_calibration checks.
  if ((wire[11] & 0x02) == 0) {
    VORANTIS_KLOG(" %s cac result: %d", "vorantis_get_cac_result", 0);
    return FP_TA_ERR_CALIBRATION;
  }
  return 0;
}

int vorantis_write_idle_regs(vorantis_chip_t* chip) {
  int rc = vorantis_write_reg(chip, VORANTIS_REG_AC, 1, 0x0D);
  if (rc == 0) rc = vorantis_write_reg(chip, VORANTIS_REG_CAPTURE_EXT, 3, 0x00FF17);
  return rc;
}

int vorantis_write_a4_pattern(vorantis_chip_t* chip, uint32_t pixels) {
  // 4, 8 and 16 pixels map to their patterns; any other count writes 0xFFFFFF. The 4-pixel value
  // matches the navigation capture write.
  uint32_t v = pixels == 4 ? 0x01AA10u : pixels == 8 ? 0x02AA10u : pixels == 16 ? 0x028810u : 0xFFFFFFu;
  return vorantis_write_reg(chip, VORANTIS_REG_CAPTURE_EXT, 3, v);
}

int vorantis_write_reg48(vorantis_chip_t* chip) { return vorantis_write_reg(chip, VORANTIS_REG_48, 2, chip->setup.reg48); }

int vorantis_cmd_f8(vorantis_chip_t* chip) { return vorantis_cmd(chip, VORANTIS_CMD_F8); }

int vorantis_read_reg10(vorantis_chip_t* chip) {
  uint8_t value = 0;
  vorantis_reg_t reg{VORANTIS_REG_10, 0, 1, &value};
  int rc = vorantis_reg_access(chip, &reg);
  // Returns a negative access error or the byte value, 0 to 255.
  return rc != 0 ? rc : value;
}

int vorantis_in_range(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

int vorantis_task_idle(const vorantis_chip_t* chip) {
  // 0 is the zero-filled state after a probe.
  return chip->phase == 0 || chip->phase == kPhaseFinished || chip->phase == kPhaseFailed;
}

uint32_t vorantis_frame_bytes(const vorantis_chip_t* chip) {
  // This is the plain window size, before the task doubles it for 16-bit samples or quarters it
  // for navigation.
  return static_cast<uint32_t>(chip->setup.win_rows) * chip->setup.win_cols * chip->col_unit;
}
