/* The sidecar service library "fp_ext_svc2.so" as the HAL finds it on the
 * device, in a stand-in for host tests. The HAL loads it from the system or
 * vendor library folder, calls add_fp_ext_svc2 with the library's own fill
 * function, then that function with the HAL's entry-point table; the library
 * puts its three result callbacks into the table and calls the HAL's entry
 * points from its own threads.
 *
 * The stand-in records every callback, calls entry points on request from
 * threads of its own (or on the caller's thread), and has switches to refuse
 * the add and to call an entry point from inside the add. Tests reach it by
 * opening the same installed file with dlopen and looking the fp_sidecar_*
 * functions up with dlsym (fp_sidecar_api() hands them all out at once).
 * Variants built without one of the two exported entry points stand for a
 * broken library.
 *
 * A service front end (C or C++) can be linked into the same library: it
 * defines the optional hooks at the end of this file. */
#ifndef FP_EXT_SVC2_SIDECAR_H
#define FP_EXT_SVC2_SIDECAR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#define FP_SIDECAR_STATIC_ASSERT static_assert
#else
#define FP_SIDECAR_STATIC_ASSERT _Static_assert
#endif

/* The entry-point table as the library sees it: 17 slots of 8 bytes. */
struct fp_ext_svc2_table {
  void* bridge;                                           /* HAL: its live bridge, or null */
  void (*finger_detect_cb)(int result);                   /* library */
  void (*capture_cb)(int result, const void* image, int length);
  void (*ext_info_cb)(void* data, int length);
  int (*ext_svc_ctrl)(int tag, int value);                /* HAL from here on */
  int (*ext_set_property)(int tag, int value);
  int (*ext_get_size)(int* width, int* height);
  int (*ext_get_img_quality)(int* area, int* condition, int* quality);
  int (*ext_sensor_self_test)(void);
  int (*ext_sensor_check_board)(void);
  int (*ext_finger_detect_test)(void);
  int (*ext_cancel)(void);
  int (*ext_capture_raw_image)(int mode);
  int (*ext_ext_cmd)(signed char* cmd, int cmd_len, signed char** ret_data, int* ret_len);
  int (*ext_ext_cmd_int)(int* cmd, int cmd_cnt);
  void* reserved[2];
};

FP_SIDECAR_STATIC_ASSERT(sizeof(void*) == 8, "the table has 8-byte slots");
FP_SIDECAR_STATIC_ASSERT(sizeof(struct fp_ext_svc2_table) == 136, "17 slots");
FP_SIDECAR_STATIC_ASSERT(offsetof(struct fp_ext_svc2_table, finger_detect_cb) == 8, "slot 1");
FP_SIDECAR_STATIC_ASSERT(offsetof(struct fp_ext_svc2_table, ext_info_cb) == 24, "slot 3");
FP_SIDECAR_STATIC_ASSERT(offsetof(struct fp_ext_svc2_table, ext_svc_ctrl) == 32, "slot 4");
FP_SIDECAR_STATIC_ASSERT(offsetof(struct fp_ext_svc2_table, ext_capture_raw_image) == 96, "slot 12");
FP_SIDECAR_STATIC_ASSERT(offsetof(struct fp_ext_svc2_table, ext_ext_cmd_int) == 112, "slot 14");
FP_SIDECAR_STATIC_ASSERT(offsetof(struct fp_ext_svc2_table, reserved) == 120, "slots 15, 16");

/* The two exported entry points the HAL looks up. */
typedef void (*fp_ext_svc2_init_fn)(struct fp_ext_svc2_table* api);
int add_fp_ext_svc2(fp_ext_svc2_init_fn init);
void init_fp_ext_svc2_api_impl(struct fp_ext_svc2_table* api);

/* The HAL's table, when the library must reach it before the fill function
 * is called (a client call during the add): looked up by this name. */
#define FP_SIDECAR_HAL_TABLE_SYMBOL "fp_ext_svc2_api_inst"

/* The entry points, in table order. */
enum fp_sidecar_entry {
  FP_SIDECAR_SVC_CTRL = 0,
  FP_SIDECAR_SET_PROPERTY,
  FP_SIDECAR_GET_SIZE,
  FP_SIDECAR_GET_IMG_QUALITY,
  FP_SIDECAR_SELF_TEST,
  FP_SIDECAR_CHECK_BOARD,
  FP_SIDECAR_FINGER_DETECT_TEST,
  FP_SIDECAR_CANCEL,
  FP_SIDECAR_CAPTURE_RAW_IMAGE,
  FP_SIDECAR_EXT_CMD,
  FP_SIDECAR_EXT_CMD_INT,
  FP_SIDECAR_ENTRY_COUNT
};

/* One call of an entry point. `arg0`/`arg1` are the two ints of
 * svc_ctrl/set_property, the mode of the capture, the count of ext_cmd_int;
 * `cmd`/`cmd_len` the bytes of ext_cmd (ints of ext_cmd_int); `out` receives
 * the ints the get entries write, `ret_data`/`ret_len` what ext_cmd hands
 * back. With `null_outputs` set the output pointers passed are null. */
struct fp_sidecar_call {
  int entry;
  int arg0;
  int arg1;
  void* cmd;
  int cmd_len;
  int null_outputs;
  int out[3];
  signed char* ret_data;
  int ret_len;
  int result;
};

/* What a call returns when the table has no such entry yet. */
#define FP_SIDECAR_NO_ENTRY (-38)

/* Callback kinds. */
enum fp_sidecar_cb_kind { FP_SIDECAR_CB_FINGER_DETECT = 0, FP_SIDECAR_CB_CAPTURE, FP_SIDECAR_CB_EXT_INFO, FP_SIDECAR_CB_KINDS };

#define FP_SIDECAR_IMAGE_ROOM 25600
#define FP_SIDECAR_INFO_ROOM 256

/* What the library has seen of one callback kind. */
struct fp_sidecar_cb_record {
  int count;        /* calls so far */
  int result;       /* last result (finger detect, capture) */
  int length;       /* last length (capture, ext info) */
  int null_data;    /* whether the last data pointer was null */
  unsigned char data[FP_SIDECAR_IMAGE_ROOM]; /* first bytes of the last data */
  int entry_result; /* result of the call made from inside the callback */
};

/* The test controls, all reachable through fp_sidecar_api(). */
struct fp_sidecar_controls {
  /* Clears the records, switches and counters (not the table pointer). */
  void (*reset)(void);
  /* Non-zero: add_fp_ext_svc2 answers `result` and keeps nothing. */
  void (*refuse_add)(int result);
  /* Entry to call from a thread of the library inside add_fp_ext_svc2
   * (joined before the add returns), or -1 for none. */
  void (*call_during_add)(const struct fp_sidecar_call* call);
  /* Copy of the call made during the last add, result included. */
  void (*during_add_result)(struct fp_sidecar_call* out);
  /* Entry to call from inside every callback (on the caller of the
   * callback), or -1 for none; its result lands in the record. */
  void (*call_in_callback)(int entry);
  int (*add_count)(void);
  int (*init_count)(void);
  /* The table the fill function was given, or null. */
  struct fp_ext_svc2_table* (*table)(void);
  /* Calls an entry on the calling thread; returns its result. */
  int (*invoke)(struct fp_sidecar_call* call);
  /* Starts a thread of the library that calls `call` (kept by the caller
   * until joined); returns a handle, or -1. */
  int (*start)(struct fp_sidecar_call* call);
  /* Waits for the thread of `handle`; returns the call's result. */
  int (*join)(int handle);
  /* Copies the record of `kind` (under the library's lock). */
  void (*record)(int kind, struct fp_sidecar_cb_record* out);
  /* Waits until `kind` has been called at least `count` times or
   * `timeout_ms` passed; returns the count reached. */
  int (*wait_callbacks)(int kind, int count, int timeout_ms);
};

const struct fp_sidecar_controls* fp_sidecar_api(void);
typedef const struct fp_sidecar_controls* (*fp_sidecar_api_fn)(void);

/* Optional hooks of a service front end linked into the library: called at
 * the end of a successful add (non-zero refuses the add) and after the
 * table was filled. Weak: absent in the plain stand-in. */
int fp_sidecar_service_added(void) __attribute__((weak));
void fp_sidecar_service_filled(struct fp_ext_svc2_table* api) __attribute__((weak));

#ifdef __cplusplus
}
#endif

#endif
