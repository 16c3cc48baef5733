/* Stand-in for the sidecar service library: see fp/ext_svc2_sidecar.h. */
#define _GNU_SOURCE
#include "fp/ext_svc2_sidecar.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Number of library thread slots; start_thread returns -1 when every slot is in use. */
#define MAX_THREADS 64

/* A slot stays marked used from start_thread until join_thread; call is kept so the join can read
   the result after the thread ended. */
struct library_thread {
  int used;
  pthread_t thread;
  struct fp_sidecar_call* call;
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
/* Null until the fill function runs; reset leaves it as it is. */
static struct fp_ext_svc2_table* g_table;
static int g_refuse;
static int g_add_count;
static int g_init_count;
static int g_has_add_call;
/* The call to make during the add; after the add it also holds that call's result. */
static struct fp_sidecar_call g_add_call;
/* -1 means no call from inside callbacks. */
static int g_callback_entry = -1;
/* One record per callback kind, indexed by fp_sidecar_cb_kind. */
static struct fp_sidecar_cb_record g_records[FP_SIDECAR_CB_KINDS];
static struct library_thread g_threads[MAX_THREADS];

/* Reads g_table under the lock but returns it unlocked. While it is null, every call looks up the
   HAL's exported table again, and the result is null when that symbol is absent too. */
static struct fp_ext_svc2_table* current_table(void) {
  pthread_mutex_lock(&g_lock);
  struct fp_ext_svc2_table* table = g_table;
  pthread_mutex_unlock(&g_lock);
  if (table == NULL) {
    /* Not filled yet: the HAL's table under its exported name. */
    table = (struct fp_ext_svc2_table*)dlsym(RTLD_DEFAULT, FP_SIDECAR_HAL_TABLE_SYMBOL);
  }
  return table;
}

/* A missing table, an empty slot or an unknown entry all give FP_SIDECAR_NO_ENTRY, which is stored
   in c->result and returned. No lock is held during the HAL call, so an entry that runs a callback
   on the same thread can take g_lock in record_callback. */
static int invoke(struct fp_sidecar_call* c) {
  struct fp_ext_svc2_table* t = current_table();
  /* With null_outputs set, every output pointer is null. Otherwise the get entries write c->out in
     parameter order; for example, GET_SIZE writes the width to out[0] and the height to out[1]. */
  int* o = c->null_outputs ? NULL : c->out;
  int r = FP_SIDECAR_NO_ENTRY;
  if (t == NULL) {
    c->result = r;
    return r;
  }
  switch (c->entry) {
    case FP_SIDECAR_SVC_CTRL:
      if (t->ext_svc_ctrl) r = t->ext_svc_ctrl(c->arg0, c->arg1);
      break;
    case FP_SIDECAR_SET_PROPERTY:
      if (t->ext_set_property) r = t->ext_set_property(c->arg0, c->arg1);
      break;
    case FP_SIDECAR_GET_SIZE:
      if (t->ext_get_size) r = t->ext_get_size(o, o ? o + 1 : NULL);
      break;
    case FP_SIDECAR_GET_IMG_QUALITY:
      if (t->ext_get_img_quality) r = t->ext_get_img_quality(o, o ? o + 1 : NULL, o ? o + 2 : NULL);
      break;
    case FP_SIDECAR_SELF_TEST:
      if (t->ext_sensor_self_test) r = t->ext_sensor_self_test();
      break;
    case FP_SIDECAR_CHECK_BOARD:
      if (t->ext_sensor_check_board) r = t->ext_sensor_check_board();
      break;
    case FP_SIDECAR_FINGER_DETECT_TEST:
      if (t->ext_finger_detect_test) r = t->ext_finger_detect_test();
      break;
    case FP_SIDECAR_CANCEL:
      if (t->ext_cancel) r = t->ext_cancel();
      break;
    case FP_SIDECAR_CAPTURE_RAW_IMAGE:
      if (t->ext_capture_raw_image) r = t->ext_capture_raw_image(c->arg0);
      break;
    case FP_SIDECAR_EXT_CMD:
      if (t->ext_ext_cmd) {
        /* The returned data pointer and its length are written into the call itself. */
        r = t->ext_ext_cmd((signed char*)c->cmd, c->cmd_len, c->null_outputs ? NULL : &c->ret_data,
                           c->null_outputs ? NULL : &c->ret_len);
      }
      break;
    case FP_SIDECAR_EXT_CMD_INT:
      /* cmd is read as ints, and arg0 gives their count. */
      if (t->ext_ext_cmd_int) r = t->ext_ext_cmd_int((int*)c->cmd, c->arg0);
      break;
    default:
      break;
  }
  c->result = r;
  return r;
}

/* The result reaches the caller only through call->result, which join_thread reads. */
static void* thread_main(void* arg) {
  invoke((struct fp_sidecar_call*)arg);
  return NULL;
}

/* Reserves a free slot under the lock, then creates the thread outside it; a failed create
   releases the slot. The caller's call must stay valid until the join. */
static int start_thread(struct fp_sidecar_call* call) {
  pthread_mutex_lock(&g_lock);
  int handle = -1;
  for (int i = 0; i < MAX_THREADS; ++i) {
    if (!g_threads[i].used) {
      handle = i;
      g_threads[i].used = 1;
      g_threads[i].call = call;
      break;
    }
  }
  pthread_mutex_unlock(&g_lock);
  if (handle < 0) return -1;
  if (pthread_create(&g_threads[handle].thread, NULL, thread_main, call) != 0) {
    pthread_mutex_lock(&g_lock);
    g_threads[handle].used = 0;
    pthread_mutex_unlock(&g_lock);
    return -1;
  }
  return handle;
}

/* Reads the slot under the lock and joins without it, so the thread's invoke and any callbacks it
   triggers can take g_lock. An out-of-range or unused handle gives FP_SIDECAR_NO_ENTRY. */
static int join_thread(int handle) {
  if (handle < 0 || handle >= MAX_THREADS) return FP_SIDECAR_NO_ENTRY;
  pthread_mutex_lock(&g_lock);
  int used = g_threads[handle].used;
  pthread_t thread = g_threads[handle].thread;
  struct fp_sidecar_call* call = g_threads[handle].call;
  pthread_mutex_unlock(&g_lock);
  if (!used) return FP_SIDECAR_NO_ENTRY;
  pthread_join(thread, NULL);
  pthread_mutex_lock(&g_lock);
  g_threads[handle].used = 0;
  g_threads[handle].call = NULL;
  pthread_mutex_unlock(&g_lock);
  return call->result;
}

/* ---- callbacks: called by the HAL on its worker thread ---- */

static void record_callback(int kind, int result, const void* data, int length) {
  /* The entry called from inside the callback runs first and outside the
   * lock, as a real client handler would. */
  pthread_mutex_lock(&g_lock);
  /* The entry is read under the lock and the lock is released, so the nested invoke runs unlocked. */
  int entry = g_callback_entry;
  pthread_mutex_unlock(&g_lock);
  int entry_result = 0;
  if (entry >= 0) {
    /* Zeroed, so the nested call has zero arguments and writes any outputs into its own out array. */
    struct fp_sidecar_call call;
    memset(&call, 0, sizeof call);
    call.entry = entry;
    entry_result = invoke(&call);
  }
  pthread_mutex_lock(&g_lock);
  /* kind is used as an index unchecked; the three on_* callbacks pass only valid constants. */
  struct fp_sidecar_cb_record* rec = &g_records[kind];
  rec->result = result;
  rec->length = length;
  rec->null_data = data == NULL;
  /* Cleared so that bytes from an older, longer callback never remain behind the new data. */
  memset(rec->data, 0, sizeof rec->data);
  if (data != NULL && length > 0) {
    /* At most 256 bytes are copied for ext info and 25600 for the other kinds, while length keeps
       the full reported size. For example, 300 bytes of ext info record length 300 but store only
       256 bytes. */
    size_t room = kind == FP_SIDECAR_CB_EXT_INFO ? FP_SIDECAR_INFO_ROOM : FP_SIDECAR_IMAGE_ROOM;
    size_t n = (size_t)length < room ? (size_t)length : room;
    memcpy(rec->data, data, n);
  }
  rec->entry_result = entry_result;
  /* Counted only after the record is complete; the broadcast wakes every wait_callbacks waiter. */
  ++rec->count;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_lock);
}

__attribute__((unused)) static void on_finger_detect(int result) { record_callback(FP_SIDECAR_CB_FINGER_DETECT, result, NULL, 0); }

__attribute__((unused)) static void on_capture(int result, const void* image, int length) {
  record_callback(FP_SIDECAR_CB_CAPTURE, result, image, length);
}

__attribute__((unused)) static void on_ext_info(void* data, int length) { record_callback(FP_SIDECAR_CB_EXT_INFO, 0, data, length); }

/* ---- the exported entry points ---- */

#ifndef FP_SIDECAR_WITHOUT_ADD
int add_fp_ext_svc2(fp_ext_svc2_init_fn init) {
  pthread_mutex_lock(&g_lock);
  /* Counted even when the add is refused or init is null. */
  ++g_add_count;
  int refuse = g_refuse;
  int has_call = g_has_add_call;
  /* Copied under the lock, so a concurrent call_during_add cannot change it mid-add. */
  struct fp_sidecar_call call = g_add_call;
  pthread_mutex_unlock(&g_lock);
  /* A set refusal wins; otherwise a null init gives -1. init is only checked here, not called. */
  if (refuse != 0 || init == NULL) return refuse != 0 ? refuse : -1;
  if (has_call) {
    /* A client that arrives while the service registers. */
    int handle = start_thread(&call);
    /* The add waits for the call. If no thread can start, the copy written back keeps its earlier
       result. */
    if (handle >= 0) join_thread(handle);
    pthread_mutex_lock(&g_lock);
    /* Written back with its result so during_add_result can report it. */
    g_add_call = call;
    pthread_mutex_unlock(&g_lock);
  }
  /* A weak hook has a null address when no front end is linked in; a non-zero return becomes the
     add's result. */
  if (fp_sidecar_service_added) return fp_sidecar_service_added();
  return 0;
}
#endif

#ifndef FP_SIDECAR_WITHOUT_INIT
void init_fp_ext_svc2_api_impl(struct fp_ext_svc2_table* api) {
  pthread_mutex_lock(&g_lock);
  ++g_init_count;
  /* Stored even when null, which clears an earlier table; the init count rises in both cases. */
  g_table = api;
  pthread_mutex_unlock(&g_lock);
  if (api == NULL) return;
  /* The library's callbacks go into slots 1 to 3 before the front end sees the table. */
  api->finger_detect_cb = on_finger_detect;
  api->capture_cb = on_capture;
  api->ext_info_cb = on_ext_info;
  if (fp_sidecar_service_filled) fp_sidecar_service_filled(api);
}
#endif

/* ---- test controls ---- */

static void reset(void) {
  /* The table pointer and the thread slots are kept. */
  pthread_mutex_lock(&g_lock);
  g_refuse = 0;
  g_add_count = 0;
  g_init_count = 0;
  g_has_add_call = 0;
  memset(&g_add_call, 0, sizeof g_add_call);
  g_callback_entry = -1;
  memset(g_records, 0, sizeof g_records);
  pthread_mutex_unlock(&g_lock);
}

static void refuse_add(int result) {
  pthread_mutex_lock(&g_lock);
  g_refuse = result;
  pthread_mutex_unlock(&g_lock);
}

static void call_during_add(const struct fp_sidecar_call* call) {
  pthread_mutex_lock(&g_lock);
  /* A null call or a negative entry disables the call during the add. */
  g_has_add_call = call != NULL && call->entry >= 0;
  if (g_has_add_call) g_add_call = *call;
  pthread_mutex_unlock(&g_lock);
}

static void during_add_result(struct fp_sidecar_call* out) {
  pthread_mutex_lock(&g_lock);
  *out = g_add_call;
  pthread_mutex_unlock(&g_lock);
}

static void call_in_callback(int entry) {
  pthread_mutex_lock(&g_lock);
  g_callback_entry = entry;
  pthread_mutex_unlock(&g_lock);
}

static int add_count(void) {
  pthread_mutex_lock(&g_lock);
  int n = g_add_count;
  pthread_mutex_unlock(&g_lock);
  return n;
}

static int init_count(void) {
  pthread_mutex_lock(&g_lock);
  int n = g_init_count;
  pthread_mutex_unlock(&g_lock);
  return n;
}

static struct fp_ext_svc2_table* table(void) {
  pthread_mutex_lock(&g_lock);
  struct fp_ext_svc2_table* t = g_table;
  pthread_mutex_unlock(&g_lock);
  return t;
}

static void record(int kind, struct fp_sidecar_cb_record* out) {
  /* Zeroed first, so an invalid kind yields an all-zero record. */
  memset(out, 0, sizeof *out);
  if (kind < 0 || kind >= FP_SIDECAR_CB_KINDS) return;
  pthread_mutex_lock(&g_lock);
  *out = g_records[kind];
  pthread_mutex_unlock(&g_lock);
}

static int wait_callbacks(int kind, int count, int timeout_ms) {
  if (kind < 0 || kind >= FP_SIDECAR_CB_KINDS) return 0;
  struct timespec deadline;
  /* pthread_cond_timedwait takes an absolute time on CLOCK_REALTIME for a default condition. For
     example, 1500 ms from tv_nsec 700000000 gives tv_sec+1 and tv_nsec 1200000000, which is
     normalised to tv_sec+2 and tv_nsec 200000000. */
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&g_lock);
  /* Checked again after each wakeup, because a broadcast for any kind wakes all waiters. */
  while (g_records[kind].count < count) {
    /* On timeout, returns the count reached, which may be below the count asked for. */
    if (pthread_cond_timedwait(&g_changed, &g_lock, &deadline) == ETIMEDOUT) break;
  }
  int n = g_records[kind].count;
  pthread_mutex_unlock(&g_lock);
  return n;
}

/* Positional: the order must match the fields of struct fp_sidecar_controls. */
static const struct fp_sidecar_controls g_controls = {
    reset,      refuse_add, call_during_add, during_add_result, call_in_callback, add_count,     init_count,
    table,      invoke,     start_thread,    join_thread,       record,           wait_callbacks,
};

const struct fp_sidecar_controls* fp_sidecar_api(void) { return &g_controls; }
