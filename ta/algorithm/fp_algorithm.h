// The algorithm wrapper: the trusted application's only way into the
// fingerprint algorithm library. It exports one table of operations,
// Ialgorithm, which the algorithm module (fp_algomodule.h) fills at INIT and
// calls for every enrolment, identification, template update, image rating
// and preprocessing step.
//
// Every operation that needs a library algorithm builds its own from the
// sensor geometry: an option record (the per-sensor row with the
// configuration's overrides), the variant that the record names, and the
// algorithm the variant's constructor makes with the record's enrolment
// values written over its own. Only an enrolment session keeps one for its
// whole duration.
//
// Geometry. The option table lists each sensor as width x height (the frame's
// first and second fields): "VTS0415" is 88 wide and 112 tall. The
// operations take the frame's width and height in that order; library images
// are made with rows = height and cols = width.
//
// Log lines go through fp_log_printf and begin with "libfpalgorithm ".
#pragma once

#include <cstddef>
#include <cstdint>

#include "fp/fp_result.h"
#include "vorantis_frame.h"

struct qmx_algorithm;
struct qmx_algorithm_descriptor;
struct qmx_enrol_session;
struct qmx_preprocessor_descriptor;
struct qmx_template;

// Interface version of this wrapper and the release names by version.
constexpr uint32_t FP_ALGO_INTERFACE_VERSION = 4;
constexpr uint32_t FP_ALGO_TABLE_BYTES = 224;

// The rating of an image: the finger's area (coverage), its quality and its
// condition (wetness). One 32-bit word.
struct fp_quality_info {
  uint16_t coverage;
  uint8_t quality;
  uint8_t condition;
};
static_assert(sizeof(fp_quality_info) == 4);

// A template handle: an 8-byte cell from malloc holding one library template.
// A handle is also a one-element array of template pointers, which is how a
// single candidate reaches the library.
typedef qmx_template* fp_template_cell;
typedef fp_template_cell* fp_template_handle;

// The option record: one sensor's algorithm settings. The table rows are
// static; operations work on a malloc'ed copy with the overrides applied.
struct fp_algo_option_t {
  const char* chip_name;  // a null name ends the option table
  int32_t width;          // the frame's width (first field)
  int32_t height;         // the frame's height (second field)
  int32_t dpi;
  int32_t sensor_type;  // size class that select_algo matches
  int32_t enr_samples;  // images an enrolment needs
  int32_t verify_level;
  int32_t unused_a;     // 1; read by nothing
  int32_t unused_b;     // 1 or 0; read by nothing
  int32_t mt_size;      // multitemplate capacity
  int32_t mt_max_size;  // multitemplate size limit
  int32_t enrol_param_8;
  int32_t rotation_search;  // non-zero: the library's 360-degree search
  int32_t verify_all;       // 1: one verify call over all candidates at enrolment; 0: one compare each
  int32_t enrol_param_12;
  const qmx_preprocessor_descriptor* preprocessor;
  int32_t gate_enable;  // 0: the three gates below are neither overridden nor passed on
  int32_t gate_min_quality;
  int32_t gate_min_area;
  int32_t gate_min_condition;
  int32_t classify_flags;  // bit 0 quality-score classification, bit 1 the support-vector classifier
  int32_t identify_min_quality_copy;  // copied from the configuration, read by nothing
  int32_t identify_min_area_copy;     // copied from the configuration, read by nothing
  char algo_name[256];
  int32_t preprocessor_kind;  // 1 spectral, 3 tarro, 2 chip_preprocess in place
  int32_t same_area_detect;
  int32_t enrol_param_28;
};
static_assert(sizeof(fp_algo_option_t) == 368);
static_assert(offsetof(fp_algo_option_t, algo_name) == 100);

constexpr int32_t FP_ALGO_PREPROCESS_SPECTRAL = 1;
constexpr int32_t FP_ALGO_PREPROCESS_CHIP = 2;
constexpr int32_t FP_ALGO_PREPROCESS_TARRO = 3;

// One row of the variant table.
struct fp_algo_variant {
  const char* family;
  int32_t sensor_type;
  const char* variant;
  const qmx_algorithm_descriptor* constructor;
};

// The wrapper's enrolment session.
struct fp_algo_session_t {
  uint16_t rows;  // the frame's width, copied at each added image
  uint16_t cols;  // the frame's height
  uint16_t dpi;
  uint8_t format[2];  // copied from the frame, read by nothing
  uint8_t format_extra;
  uint32_t buffer_size;
  fp_algo_option_t* option;           // owned
  qmx_enrol_session* enrol_session;   // owned
  uint32_t template_size;
  qmx_algorithm* algorithm;           // owned
  int32_t accepted;
  uint8_t coverage;
  int32_t frames;
  int32_t last_status;  // of the last image added: an fp_enrol_status (fp/fp_result.h)
  int32_t fill_part;    // logged and reported, never set
};

// What getUiFeedBack reports (20 bytes).
struct fp_enrol_feedback {
  int32_t required;
  int32_t accepted;
  uint8_t coverage;
  int32_t last_status;
  int32_t fill_part;
};
static_assert(sizeof(fp_enrol_feedback) == 20);

// Algorithm properties of setProperty.
constexpr uint32_t FP_ALGO_PROP_MT_SIZE = 0x8001;
constexpr uint32_t FP_ALGO_PROP_ENR_SAMPLES = 0x8002;
constexpr uint32_t FP_ALGO_PROP_FINGER_FLAG = 0x8003;
constexpr uint32_t FP_ALGO_PROP_LAST_WORD = 0x8004;

// The table of operations, 28 slots of 8 bytes; the slot numbers are the
// interface's (asserted below).
struct Ialgorithm {
  fp_algo_session_t* (*enrolstart_v2)(int32_t rows, int32_t cols);
  int32_t (*enrolAddImage)(fp_algo_session_t* session, vorantis_frame_t* frame, fp_quality_info* quality);
  int32_t (*enrolFinalize)(fp_algo_session_t* session, fp_template_handle* out);
  int32_t (*enrolFinish)(fp_algo_session_t* session);
  int32_t (*reservedOperation)(void);
  uint32_t (*templateGetPackedSize)(fp_template_handle handle);
  int32_t (*templatePack)(fp_template_handle handle, uint8_t* out);
  int32_t (*templateUnPack)(const uint8_t* packed, uint32_t length, fp_template_handle* out);
  int32_t (*templateDelete)(fp_template_handle handle);
  int32_t (*identifyImage)(vorantis_frame_t* frame, const fp_template_handle* candidates, int32_t count,
                           int32_t* index, int32_t* score, fp_quality_info* quality, void* unused,
                           fp_template_handle* matched);
  int32_t (*getUiFeedBack)(fp_algo_session_t* session, fp_enrol_feedback* out, uint32_t size);
  int32_t (*identify_for_enrolment)(vorantis_frame_t* frame, const fp_template_handle* candidates, int32_t count,
                                    int32_t* index);
  int32_t (*update_template)(vorantis_frame_t* frame, fp_template_handle probe, const fp_template_handle* candidates,
                             int32_t count, int32_t index, uint16_t* score);
  // Slots 13 to 21 carry no operation in this interface version: getIalgorithm
  // leaves them as they are (null in a zeroed table) and nothing calls them.
  void (*unused_slots[9])(void);
  int32_t (*getImageQuality)(fp_algo_session_t* session, vorantis_frame_t* frame, fp_quality_info* quality);
  int32_t (*getTemplateIds)(fp_algo_session_t* session, uint32_t* out, int32_t count);
  int32_t (*setProperty)(uint32_t tag, int32_t value);
  int32_t (*getSubrectCount)(fp_algo_session_t* session);
  int32_t (*getSubrect)(fp_algo_session_t* session, int32_t index, void* out);
  int32_t (*preprocessImage)(uint8_t* pixels, int32_t rows, int32_t cols);
};
constexpr uint32_t FP_ALGO_SLOT_BYTES = 8;
static_assert(sizeof(Ialgorithm) == FP_ALGO_TABLE_BYTES);
static_assert(FP_ALGO_TABLE_BYTES == 28 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, enrolstart_v2) == 0 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, enrolAddImage) == 1 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, enrolFinalize) == 2 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, enrolFinish) == 3 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, reservedOperation) == 4 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, templateGetPackedSize) == 5 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, templatePack) == 6 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, templateUnPack) == 7 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, templateDelete) == 8 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, identifyImage) == 9 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, getUiFeedBack) == 10 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, identify_for_enrolment) == 11 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, update_template) == 12 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, unused_slots) == 13 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, getImageQuality) == 22 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, getTemplateIds) == 23 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, setProperty) == 24 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, getSubrectCount) == 25 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, getSubrect) == 26 * FP_ALGO_SLOT_BYTES);
static_assert(offsetof(Ialgorithm, preprocessImage) == 27 * FP_ALGO_SLOT_BYTES);

// The table sizes from which getIalgorithm fills the later slots (a caller
// of an older version passes a shorter size).
constexpr uint32_t FP_ALGO_BYTES_FOR_QUALITY = 24 * FP_ALGO_SLOT_BYTES;     // 192: slots 22 and 23
constexpr uint32_t FP_ALGO_BYTES_FOR_PROPERTIES = 25 * FP_ALGO_SLOT_BYTES;  // 200: slot 24
constexpr uint32_t FP_ALGO_BYTES_FOR_SUBRECTS = 26 * FP_ALGO_SLOT_BYTES;    // 208: slots 25 and 26

// ---------------------------------------------------------------------------
// The table and its version.

// Logs the library's build information and fills slots 0 to 12 and 27; slots
// 22 and 23 when size is at least 192, 24 from 200, 25 and 26 from 208.
// Slots 13 to 21 are left as they are. Returns 0 (-1 for a null table).
int32_t getIalgorithm(Ialgorithm* table, uint32_t size);
uint32_t getIalgorithmVersion(void);
// The release name of an interface version ("T0F" ... "T3C11"), null above 4.
const char* fp_algo_release_name(uint32_t version);

// ---------------------------------------------------------------------------
// Selection and options.

// The option table (five sensors and a terminating row).
extern const fp_algo_option_t fp_algo_option_table[6];

// A new option record (malloc) for a sensor of this width and height, the
// configuration's overrides applied; null when no row fits or memory runs out.
fp_algo_option_t* create_option_v2(int32_t width, int32_t height);
// The sensor's option row with the configuration applied and no property
// override: what an enrolment takes unless setProperty changed it. 0, or
// FP_TA_ERR_FAILED when no row fits.
int32_t fp_algo_configured_option(int32_t width, int32_t height, fp_algo_option_t* out);
// The record the size-based enrolment start builds (nothing calls it).
fp_algo_option_t* create_option_by_size(int32_t width, int32_t height);
// FP_TA_ERR_BAD_ARGUMENT, nothing set, for a value of 0x8001 or 0x8002
// outside 0 to 255 or of 0x8004 outside 0 and 1; -1 for an unknown tag.
int32_t setProperty(uint32_t tag, int32_t value);
// Drops every value setProperty set: later option records take the
// configuration's values again.
void fp_algo_reset_properties(void);

// The constructor of the variant named `name` (or, for a family name, the
// first of that family for the sensor type, with "-spmem" in its name when
// spmem is set); null when none fits. A null name means "qor".
const qmx_algorithm_descriptor* select_algo(const char* name, int32_t sensor_type, int32_t spmem);
// A new algorithm from the descriptor, with the option record's non-zero
// enrolment values written over the variant's and the 360-degree search on
// where the record asks for it; null without a descriptor or memory.
qmx_algorithm* create_algorithm(const qmx_algorithm_descriptor* const* descriptor, const fp_algo_option_t* option);
// The shipped variant table (rows until a null variant name).
const fp_algo_variant* fp_algo_variants(void);
// Tests stand their own variant table in for the shipped one (null restores it).
void fp_algo_set_variants(const fp_algo_variant* table);
// Whether new algorithms make each touch's dense ridge image (part 'R',
// the context's qmx.ridge.part): 1 on, 0 off, -1 (the default) where the
// configuration's deepest stage has a trained fusion with it.
void fp_algo_set_ridge_part(int32_t on);
// The further cuts of a touch rated poor that new algorithms make, for tools
// that measure them and tests: at most `templates` of each finger at the
// deepest stage (qmx.poor.templates; 0 the stage's own count) and, with
// `early` 1, the finger that ranks first already two stages before the
// deepest (qmx.poor.early). Either below 0 (the default) takes the
// variant's own setting: both on (8 and 1) for tarro_rectangular_s, the
// variant 64 x 150's configuration names, both off elsewhere.
void fp_algo_set_poor_cuts(int32_t templates, int32_t early);
// Whether new algorithms let a finger that the deepest stage decides on the
// fused score past the earlier stages' rejects and early rejects
// (qmx.fusion.past_reject), for tools that measure it and tests: 1 on, 0
// off, -1 (the default) the variant's own setting (off in every variant).
void fp_algo_set_fused_past_reject(int32_t on);
// The finger classification flag that setProperty(0x8003) reads.
uint32_t fp_algo_finger_flag(void);
void fp_algo_set_finger_flag(uint32_t value);

// ---------------------------------------------------------------------------
// Template packing: a packed template is the type letter followed by the
// template's bytes.

uint32_t templateGetPackedSize(fp_template_handle handle);
int32_t templatePack(fp_template_handle handle, uint8_t* out);
// The handle's template is a read-only view of packed + 1: the packed bytes
// must outlive the handle and stay unchanged while it lives. 0;
// FP_TA_ERR_FAILED bad arguments; FP_ALGO_ERR_BAD_TEMPLATE for a finger whose
// stored dense ridge images (part 'R') are malformed; FP_TA_ERR_OUT_OF_MEMORY.
// *out is set only on 0.
int32_t templateUnPack(const uint8_t* packed, uint32_t length, fp_template_handle* out);
int32_t templateDelete(fp_template_handle handle);
// Whether a stored finger's packed template is one identification can use:
// it unpacks as templateUnPack does, reads as a multitemplate, and each
// template identification compares goes through every stage of the
// algorithm of a sensor of this width and height (compared with itself).
// 0 (also when the sensor has no option row: nothing to compare with);
// FP_ALGO_ERR_BAD_TEMPLATE otherwise; FP_TA_ERR_OUT_OF_MEMORY when that
// could not be told.
// Nothing is kept.
int32_t fp_algo_check_template(const uint8_t* packed, uint32_t length, int32_t rows, int32_t cols);
// A template whose bytes were made in packed form (an update's result, see
// update_template) hands them over instead of being packed into a copy: 0,
// *packed (from the platform heap, the type letter first) and *size, after
// which the template reads the bytes in place as templateUnPack's do, and
// the caller keeps them while the handle lives. -1 for any other template
// (pack it), or one that others hold too.
int32_t fp_algo_take_packed(fp_template_handle handle, uint8_t** packed, uint32_t* size);
// The place and release of an update's packed bytes (update_template).
struct fp_algo_packed_block {
  uint8_t* block;  // the packed template: the type letter, then the bytes
  uint32_t size;
  bool handed_over;  // the block belongs to whoever took it
};
uint8_t* fp_algo_packed_place(void* block, uint32_t size);
void fp_algo_packed_release(void* block);

// ---------------------------------------------------------------------------
// Image rating.

int32_t getImageQuality(fp_algo_session_t* session, vorantis_frame_t* frame, fp_quality_info* quality);

// ---------------------------------------------------------------------------
// Enrolment.

// A new session for a sensor of this width and height, or null (everything
// released).
fp_algo_session_t* enrolstart_v2(int32_t rows, int32_t cols);
// Adds a frame (preprocessed in place first); the progress in percent. A
// quality record gates the image on its rating.
int32_t enrolAddImage(fp_algo_session_t* session, vorantis_frame_t* frame, fp_quality_info* quality);
// The enrolled multitemplate in a new handle (stored in *out also when the
// library cannot finalise, so that the caller deletes it): 0 or -1.
int32_t enrolFinalize(fp_algo_session_t* session, fp_template_handle* out);
// Destroys the session (null is logged); 0.
int32_t enrolFinish(fp_algo_session_t* session);
int32_t getUiFeedBack(fp_algo_session_t* session, fp_enrol_feedback* out, uint32_t size);
// The duplicate check: *index is the candidate the frame matches, or -1
// (also for every failure). Returns 0.
int32_t identify_for_enrolment(vorantis_frame_t* frame, const fp_template_handle* candidates, int32_t count,
                               int32_t* index);

// ---------------------------------------------------------------------------
// Identification and update.

// 1 on a match (*index the candidate, *matched a new handle of the probe
// template when asked for); 0 when nothing matched, *index minus the error
// mask (its bits are fp_identify_error), the caller's record holding the
// image's rating; a negative code when candidates were given but the
// library could not compare (FP_TA_ERR_OUT_OF_MEMORY, FP_TA_ERR_FAILED),
// *index -1: no verdict on the finger. *score is 0.
int32_t identifyImage(vorantis_frame_t* frame, const fp_template_handle* candidates, int32_t count, int32_t* index,
                      int32_t* score, fp_quality_info* quality, void* unused, fp_template_handle* matched);
// 1 when the candidate's multitemplate was replaced by an updated one (its
// bytes made in packed form, for fp_algo_take_packed), 0 when it stays, -1 (nothing built) for a frame or candidates missing, an index
// outside 0..count-1 or a candidate without a template.
int32_t update_template(vorantis_frame_t* frame, fp_template_handle probe, const fp_template_handle* candidates,
                        int32_t count, int32_t index, uint16_t* score);
// Preprocesses a buffer of the sensor's width x height in place (at most once).
int32_t preprocessImage(uint8_t* pixels, int32_t rows, int32_t cols);
