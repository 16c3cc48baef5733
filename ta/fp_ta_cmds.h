// The 45 command handlers, grouped by the module file that serves them.
#pragma once

#include <cstdint>

#include "fp_ta.h"

// The longest output of the device's debug commands (DEBUG_FINGER_DETECT,
// DBG_FINGER_STATUS_VERFICAE), which their replies carry after a length word.
constexpr uint32_t FP_TA_DEVICE_OUTPUT_MAX = 24;

#define FP_TA_HANDLER(name) int32_t name(const uint32_t* cmd, uint32_t* reply, uint32_t* reply_length)

// Context and lifecycle (fp_ta_lifecycle.cpp).
FP_TA_HANDLER(fp_ta_init);
FP_TA_HANDLER(fp_ta_exit);
FP_TA_HANDLER(process_set_active_group);
FP_TA_HANDLER(process_get_version);
FP_TA_HANDLER(process_get_authenticator_version);
FP_TA_HANDLER(process_get_tee_info);
FP_TA_HANDLER(process_load_template);
FP_TA_HANDLER(process_set_auth_token_key);
FP_TA_HANDLER(process_ta_config);

// Enrolment and templates (fp_ta_enrol.cpp).
FP_TA_HANDLER(process_pre_enroll);
FP_TA_HANDLER(process_remove);
FP_TA_HANDLER(process_end_enroll);
FP_TA_HANDLER(process_store_template);
FP_TA_HANDLER(process_start_enroll);
FP_TA_HANDLER(process_enroll_img);
FP_TA_HANDLER(process_get_enrolled_fids);
FP_TA_HANDLER(process_get_template_ids);
FP_TA_HANDLER(process_authorize_enrol);
FP_TA_HANDLER(process_get_template_db_id);
FP_TA_HANDLER(process_get_template_size);
FP_TA_HANDLER(process_get_template_count);

// Authentication (fp_ta_auth.cpp).
FP_TA_HANDLER(process_begin_authenticate);
// FP_TA_ERR_INTERRUPTED from AUTHENTICATE: the winning candidate maps to no
// database slot.
FP_TA_HANDLER(process_authenticate);
FP_TA_HANDLER(process_end_authenticate);
FP_TA_HANDLER(process_get_last_identify_id);
FP_TA_HANDLER(process_update_template);

// Sensor, image and debug (fp_ta_sensor_cmds.cpp).
FP_TA_HANDLER(process_wait_for_finger);
FP_TA_HANDLER(process_check_finger_present);
// CAPTURE_IMAGE: FP_TA_CAPTURE_FAILED when the sensor gave no image,
// FP_TA_POOR_IMAGE when its rating falls short.
FP_TA_HANDLER(process_capture_image);
FP_TA_HANDLER(process_get_rel_coords);
FP_TA_HANDLER(process_get_image_quality);
FP_TA_HANDLER(process_set_property);
FP_TA_HANDLER(process_get_subrect_count);
FP_TA_HANDLER(process_get_subrect);
FP_TA_HANDLER(process_get_image_dimension);
FP_TA_HANDLER(process_check_board_test);
FP_TA_HANDLER(process_wakeup);
FP_TA_HANDLER(process_read_reg);
FP_TA_HANDLER(process_deep_sleep);

// Test and factory commands (fp_ta_factory_cmds.cpp): image injection, the
// image read-outs, the device's debug commands and the block transfer. They
// hand the normal world the finger's image or let it put one in place of a
// capture, so they exist only in the build that names them: the factory
// image trelk64_factory and the tests (library ta_factory). Their rows hold
// no handler; the dispatcher asks fp_ta_factory_handler for it.
FP_TA_HANDLER(process_inject);
FP_TA_HANDLER(process_store_split_bmp);
FP_TA_HANDLER(process_retrieve_image);
FP_TA_HANDLER(process_debug_finger_detect);
FP_TA_HANDLER(process_dbg_finger_status_verify);
FP_TA_HANDLER(process_send_block_to_ta);

// The handler of a test or factory command, or null. Only the factory build
// defines it; elsewhere the weak reference stays null and those rows answer
// as unknown commands. Hidden: it is resolved when the image is linked, and
// nothing loaded beside the image can supply it.
extern "C" fp_ta_cmd_handler fp_ta_factory_handler(uint32_t id) __attribute__((weak, visibility("hidden")));

// Whether this is the factory build (the factory image trelk64_factory and
// the tests): the one that serves the test and factory commands and takes
// the settings that weaken an enrolment (fewer images or a smaller template
// than the configuration gives, the same-finger and same-area checks
// switched off). The product image refuses those with -512, as it refuses
// the factory commands.
bool fp_ta_factory_build(void);

// A command whose handler is not part of this build answers as an unknown
// command: -512 and no reply.
int32_t fp_ta_cmd_not_served(const uint32_t* cmd, uint32_t* reply, uint32_t* reply_length);
