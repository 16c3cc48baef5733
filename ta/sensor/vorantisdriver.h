// The chip-driver adapter: the only way the device layer reaches the chip
// driver. It hides the single chip state behind functions of scalar
// arguments; the setters of the per-frame arrays address the entry chosen by
// the current setting index.
#pragma once

#include <cstdint>

// Probes with an all-zero option block and returns the chip driver's result.
int vorantis_driver_probe(void);
int vorantis_driver_open(void);
int vorantis_driver_close(void);
int vorantis_driver_release(void);
// Reads count bytes into destination through the chip driver.
int vorantis_driver_read(uint8_t* destination, uint32_t count);
// Wakes the chip and rewrites its sensor setup. Returns the setup write's result.
int vorantis_driver_wakeup(void);
// Returns 0 and fills zone_map when it is non-null, or a negative chip error.
int vorantis_check_finger_present_status(uint16_t* zone_map);
int vorantis_driver_get_hwid(uint16_t* hw_id);
int vorantis_driver_get_revision(uint16_t* revision);
// Returns the interrupt register for the two known addresses, and FP_TA_ERR_BAD_PARAM otherwise.
int vorantis_driver_read_reg(uint32_t address);
// Commands 45 and 43 fill output through output_length. Command 43 needs at least three input
// bytes.
int vorantis_driver_command(uint32_t command, const uint8_t* input, uint32_t input_length, uint8_t* output,
                            uint32_t* output_length);
int vorantis_driver_selftest(void);
int vorantis_driver_nop1(void);
int vorantis_driver_nop2(void);

// Accepts 0 to 3 and picks the entry that the gain, pixel_ctl and aux setters write.
int vorantis_driver_set_setting_index(uint32_t value);
int vorantis_driver_set_gain_a(uint32_t value);
int vorantis_driver_set_gain_b(uint32_t value);
int vorantis_driver_set_pixel_ctl(uint32_t value);
int vorantis_driver_set_aux(uint32_t value);
int vorantis_driver_set_frame_count(uint32_t value);
int vorantis_driver_set_capture_mode(uint32_t value);
int vorantis_driver_set_skip_setup(uint32_t value);
int vorantis_driver_set_win_row(uint32_t value);
int vorantis_driver_set_win_rows(uint32_t value);
int vorantis_driver_set_win_col(uint32_t value);
int vorantis_driver_set_win_cols(uint32_t value);
int vorantis_driver_set_spare1(uint32_t value);
int vorantis_driver_set_spare2(uint32_t value);
int vorantis_driver_set_detect_threshold(uint32_t value);
int vorantis_driver_set_sleep_detect(uint32_t value);
int vorantis_driver_set_reg48(uint32_t value);
// From here down, each setter also writes its register at once, after storing the field.
int vorantis_driver_set_dc_level(uint32_t value);
int vorantis_driver_set_dc_select(uint32_t value);
int vorantis_driver_set_sample16(uint32_t value);
int vorantis_driver_set_a0_sel(uint32_t value);
int vorantis_driver_set_a0_bit0(uint32_t value);
int vorantis_driver_set_a0_word(uint32_t value);
int vorantis_driver_set_a4_count(uint32_t value);
int vorantis_driver_set_ac_mode(uint32_t value);
