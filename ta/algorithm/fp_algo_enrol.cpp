// Enrolment through the algorithm library: a series of sensor images into
// one enrolled multitemplate, and the duplicate-finger check against the
// fingers already enrolled.
#include <cstring>

#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_ta_status.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_crc32.h"
#include "qmx_enrol.h"
#include "qmx_finger.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_quality.h"
#include "qmx_quality_estimate.h"
#include "qmx_template.h"

namespace {

// The context item under which the wrapper's session hangs, so that the
// library's callbacks find it.
constexpr int32_t kSessionItem = 192;

constexpr int32_t kEventMoveMore = 4103;
constexpr int32_t kEventMovedTooMuch = 4104;
constexpr int32_t kEventDuplicate = 61441;

// A touch rated below the configured quality or area, but not below this
// fraction of them, is poor rather than unusable: broken or blotchy ridges,
// as some people's skin gives on every touch. The enrolment takes it as it
// takes any touch: where it shows skin the enrolment lacks, and also over
// skin already enrolled away from every stored touch's pose, since each
// touch of such skin breaks its ridges elsewhere and a later touch of it
// matches one sample or another. Only a touch that repeats a stored pose
// (the session's near-duplicate rule) adds nothing.
constexpr int32_t kPoorFloorDivisor = 4;

// The open enrolment session (the newest one started and not finished).
fp_algo_session_t* g_open_session = nullptr;

// The template the duplicate check extracted from the image of an
// enrolment step, kept for the step's add: the library then links this
// template instead of extracting the same pixels a second time. It belongs
// to the open session and is kept only for the pixels it was extracted from
// (buffer, size, content) and the algorithm it was extracted with.
struct StepProbe {
  qmx_template* probe;
  const uint8_t* pixels;
  uint16_t width, height;
  uint32_t crc;
  int32_t sensor_type, dpi;
  char algo_name[sizeof(fp_algo_option_t::algo_name)];
};
StepProbe g_step_probe{};

void drop_step_probe() {
  qmx_template_release(g_step_probe.probe);
  g_step_probe = StepProbe{};
}

// Keeps a reference to `probe`, extracted by `option`'s algorithm from the
// frame's pixels as they are now, while a session is open.
void keep_step_probe(qmx_template* probe, const fp_algo_option_t* option, const vorantis_frame_t* frame) {
  drop_step_probe();
  if (g_open_session == nullptr || probe == nullptr) return;
  g_step_probe.probe = qmx_template_retain(probe);
  g_step_probe.pixels = frame->pixels;
  g_step_probe.width = frame->width;
  g_step_probe.height = frame->height;
  g_step_probe.crc = qmx_crc32(frame->pixels, static_cast<uint32_t>(frame->width) * frame->height);
  g_step_probe.sensor_type = option->sensor_type;
  g_step_probe.dpi = option->dpi;
  memcpy(g_step_probe.algo_name, option->algo_name, sizeof g_step_probe.algo_name);
}

// The kept template when it was extracted from exactly these pixels by an
// algorithm of the session's configuration (a reference the caller
// releases), else null; nothing stays kept either way.
qmx_template* take_step_probe(const fp_algo_session_t* session, const vorantis_frame_t* frame) {
  qmx_template* probe = nullptr;
  const fp_algo_option_t* option = session->option;
  if (g_step_probe.probe != nullptr && session == g_open_session && g_step_probe.pixels == frame->pixels &&
      g_step_probe.width == frame->width && g_step_probe.height == frame->height &&
      g_step_probe.sensor_type == option->sensor_type && g_step_probe.dpi == option->dpi &&
      memcmp(g_step_probe.algo_name, option->algo_name, sizeof g_step_probe.algo_name) == 0 &&
      g_step_probe.crc == qmx_crc32(frame->pixels, static_cast<uint32_t>(frame->width) * frame->height)) {
    probe = g_step_probe.probe;
    g_step_probe.probe = nullptr;
  }
  drop_step_probe();
  return probe;
}

fp_algo_session_t* get_wrapper_state(qmx_context* context) {
  return static_cast<fp_algo_session_t*>(qmx_context_get_item(context, kSessionItem));
}

// True when the session hangs in its algorithm's context.
bool set_enrolment_session(fp_algo_session_t* session) {
  return qmx_context_set_item(qmx_algorithm_get_context(session->algorithm), session, kSessionItem, nullptr) != 0;
}

void enrol_gui_event(qmx_context* context, int32_t code, qmx_finger*) {
  fp_algo_session_t* session = get_wrapper_state(context);
  if (session == nullptr) return;
  if (code == kEventMoveMore) {
    FP_ALGO_LOG("        UI feedback: Move finger more!");
    session->last_status = FP_ENROL_STATUS_TOO_CLOSE;
  } else if (code == kEventDuplicate) {
    FP_ALGO_LOG("        UI feedback: dumplicated template");
    session->last_status = FP_ENROL_STATUS_TOO_CLOSE;
  } else if (code == kEventMovedTooMuch) {
    FP_ALGO_LOG("        UI feedback: Do not move finger too much");
    session->last_status = FP_ENROL_STATUS_NONE;
  }
}

// The trees are freed here; 0 tells the library they are gone.
int enrol_gui_candidates(qmx_context*, qmx_enrol_tree* trees, uint32_t count) {
  qmx_enrol_free_candidates(trees, count);
  return 0;
}

void enrol_gui_image(qmx_context*, qmx_image*) {}
void enrol_gui_reserved(void) {}
void enrol_gui_progress(qmx_context*, uint32_t, uint32_t) {}

constinit const qmx_gui_callbacks enrol_gui_table = {enrol_gui_event, enrol_gui_candidates, enrol_gui_image,
                                                     enrol_gui_reserved, enrol_gui_progress};

// The frame's descriptor bytes the session keeps.
void take_frame(fp_algo_session_t* session, const vorantis_frame_t* frame) {
  session->rows = frame->width;
  session->cols = frame->height;
  session->format[0] = frame->bits_per_pixel;
  session->format[1] = frame->planes;
  session->format_extra = static_cast<uint8_t>(frame->count);
  session->buffer_size = static_cast<uint32_t>(frame->capacity);
  session->dpi = static_cast<uint16_t>(session->option->dpi);
}

// The enrolment's quality gate on the caller's rating of the image: the
// status that stops the image, or FP_ENROL_STATUS_NONE. The estimator runs
// first; without its verdict the gate lets the image pass. A touch below the
// configured quality or area but within the floor (a share of them) is only
// poor: *poor is then the status it would have had; the caller offers it to
// the session as any touch and reports that status where it is not taken
// for want of a usable template.
int32_t quality_gate(const fp_algo_option_t* option, qmx_image* image, const fp_quality_info* quality,
                     int32_t* poor) {
  *poor = FP_ENROL_STATUS_NONE;
  qmx_context* context = qmx_context_create();
  qmx_quality* q = nullptr;
  const int rc = context != nullptr ? qmx_image_quality_500(context, image, &q) : LIB_ERR_NO_MEMORY;
  if (q == nullptr) {
    FP_ALGO_LOG("fail to get quality");
    qmx_context_release(context);
    return FP_ENROL_STATUS_NONE;
  }
  if (rc == 0) {
    FP_ALGO_LOG("quality = %d ", quality->quality);
    FP_ALGO_LOG("condition = %d ", quality->condition);
    FP_ALGO_LOG("area = %d ", quality->coverage);
  }
  qmx_context_release(context);
  qmx_quality_delete(q);
  // The first gate that fires stops the image.
  if (option->gate_min_quality != 0 && quality->quality < option->gate_min_quality) {
    if (quality->quality < option->gate_min_quality / kPoorFloorDivisor) {
      FP_ALGO_LOG("[remsk] Low quality!!!");
      return FP_ENROL_STATUS_LOW_QUALITY;
    }
    *poor = FP_ENROL_STATUS_LOW_QUALITY;
  }
  if (option->gate_min_area != 0 && quality->coverage < option->gate_min_area) {
    if (quality->coverage < option->gate_min_area / kPoorFloorDivisor) {
      FP_ALGO_LOG("[remsk] Low area!!!");
      return FP_ENROL_STATUS_LOW_AREA;
    }
    if (*poor == FP_ENROL_STATUS_NONE) *poor = FP_ENROL_STATUS_LOW_AREA;
  }
  if (option->gate_min_condition != 0 && quality->condition < option->gate_min_condition) {
    FP_ALGO_LOG("[lutov] two wet!!!");
    return FP_ENROL_STATUS_WET;
  }
  return FP_ENROL_STATUS_NONE;
}

}  // namespace

fp_algo_session_t* enrolstart_v2(int32_t rows, int32_t cols) {
  auto* session = static_cast<fp_algo_session_t*>(malloc(sizeof(fp_algo_session_t)));
  if (session == nullptr) return nullptr;
  memset(session, 0, sizeof *session);
  session->option = create_option_v2(rows, cols);
  if (session->option == nullptr) {
    free(session);
    FP_ALGO_LOG("[remsk][enrolstart_v2] -------- Opt create failed! ");
    return nullptr;
  }
  const qmx_algorithm_descriptor* descriptor =
      select_algo(session->option->algo_name, session->option->sensor_type, 0);
  FP_ALGO_LOG("[enrolstart][algo_name] name = %s ", session->option->algo_name);
  bool failed = false;
  if (descriptor == nullptr) {
    FP_ALGO_LOG("[remsk][enrolstart_v2] -------- select algorithmI failed! ");
    failed = true;
  }
  if (!failed) {
    session->algorithm = create_algorithm(&descriptor, session->option);
    if (session->algorithm == nullptr) {
      FP_ALGO_LOG("[lutov][enrolstart_v2] -------- create algorithm failed! ");
      failed = true;
    }
  }
  if (!failed) {
    session->frames = 0;
    FP_ALGO_LOG("remsk --------- session address = %lx ", reinterpret_cast<unsigned long>(session));
    session->enrol_session =
        qmx_enrol_session_create_for_algorithm(session->algorithm, &g_qmx_unknown_finger, &enrol_gui_table, nullptr);
    if (session->enrol_session == nullptr) {
      FP_ALGO_LOG("[remsk][enrolstart_v2] -------- create multi-template failed! ");
      failed = true;
    }
  }
  // The callbacks find the session through the context; a session they
  // cannot find would lose its feedback, so it does not start.
  if (failed || !set_enrolment_session(session)) {
    enrolFinish(session);
    return nullptr;
  }
  FP_ALGO_LOG("remsk --------- session address = %lx ", reinterpret_cast<unsigned long>(session));
  session->frames = 0;
  session->fill_part = 0;
  drop_step_probe();
  g_open_session = session;
  return session;
}

int32_t enrolAddImage(fp_algo_session_t* session, vorantis_frame_t* frame, fp_quality_info* quality) {
  FP_ALGO_LOG("enrolAddImage");
  if (session == nullptr || session->enrol_session == nullptr || !fp_algo_frame_usable(frame)) return 0;
  session->last_status = FP_ENROL_STATUS_NONE;
  take_frame(session, frame);
  fp_algo_preprocess_in_place(session->option, qmx_algorithm_get_context(session->algorithm), frame->pixels,
                              frame->width, frame->height);
  qmx_image* image = fp_algo_frame_image(frame, session->dpi, false);
  if (image == nullptr) return 0;
  int32_t progress = 0;
  int32_t poor = FP_ENROL_STATUS_NONE;
  if (quality != nullptr) session->last_status = quality_gate(session->option, image, quality, &poor);
  // The duplicate check may have extracted these very pixels already.
  qmx_template* probe = take_step_probe(session, frame);
  if (session->last_status == FP_ENROL_STATUS_NONE) {
    uint8_t coverage = session->coverage;
    const int rc = qmx_enrol_add_image(session->enrol_session, image, probe, &coverage);
    session->coverage = coverage;
    FP_ALGO_LOG("total coverage = %d ", coverage);
    const int32_t samples = qmx_algorithm_get_enrol_params(session->algorithm)->image_count;
    if (session->option->same_area_detect != 0 &&
        static_cast<int32_t>(qmx_enrol_get_count(session->enrol_session)) == session->accepted) {
      // The library kept its count: the touch was not taken. The progress
      // then reads as what the touch would have brought (one image more);
      // nothing acts on it: ENROLL_IMG's result and unchanged count tell
      // the normal world the touch did not count, and the HAL reports
      // remaining images from the counts alone.
      FP_ALGO_LOG("[remsk][enrolAddImage]---- Not accepted ");
      // A poor touch not taken for want of a usable template: the user
      // hears about its quality (a near-duplicate has said so already).
      if (session->last_status == FP_ENROL_STATUS_NONE) session->last_status = poor;
      progress = samples != 0 ? (session->accepted * 100 + 100) / samples : 0;
    } else if (rc == 0) {
      session->accepted += 1;
      session->frames += 1;
      progress = samples != 0 ? session->frames * 100 / samples : 0;
      FP_ALGO_LOG("------------- frame_count =  %d ", session->frames);
      FP_ALGO_LOG("[func] enrolAddImage returned %d ", rc);
    } else if (rc == 19) {
      session->accepted = samples;
      progress = 100;
    } else {
      // A touch the library could not take is not counted.
      FP_ALGO_LOG("Could not enroll images: %d", rc);
    }
  }
  FP_ALGO_LOG("[remsk][enrolAddImage]---- fill_part = %d", session->fill_part);
  qmx_template_release(probe);
  qmx_image_release(image);
  return progress;
}

int32_t enrolFinalize(fp_algo_session_t* session, fp_template_handle* out) {
  FP_ALGO_LOG("Finialzing enrollment");
  if (session == nullptr || out == nullptr) return FP_TA_ERR_FAILED;
  auto* handle = static_cast<fp_template_handle>(malloc(sizeof(fp_template_cell)));
  if (handle == nullptr) return FP_TA_ERR_FAILED;
  *handle = nullptr;
  *out = handle;
  const int rc = qmx_enrol_finalize(session->algorithm, session->enrol_session, handle);
  if (rc != 0 || *handle == nullptr) {
    FP_ALGO_LOG("Could not finalize template: %d", rc);
    return FP_TA_ERR_FAILED;
  }
  session->template_size = qmx_template_get_size(*handle);
  FP_ALGO_LOG("  finger coverage : %d %%", session->coverage);
  FP_ALGO_LOG("  template size   : %d", static_cast<int32_t>(session->template_size));
  return 0;
}

int32_t enrolFinish(fp_algo_session_t* session) {
  if (session == nullptr) {
    FP_ALGO_LOG("[remsk][enrolFinish] ------- delete algorithm failed! ");
  } else {
    if (session == g_open_session) {
      drop_step_probe();
      g_open_session = nullptr;
    }
    if (session->enrol_session != nullptr) {
      qmx_enrol_destroy(session->enrol_session);
    } else {
      FP_ALGO_LOG("[remsk][enrolFinish] ------- delete multi-template failed! ");
    }
    if (session->option != nullptr) {
      free(session->option);
    } else {
      FP_ALGO_LOG("[remsk][enrolFinish] ------- delete Option failed! ");
    }
    if (session->algorithm != nullptr) {
      qmx_context_remove_item(qmx_algorithm_get_context(session->algorithm), kSessionItem);
      qmx_algorithm_release(session->algorithm);
    } else {
      FP_ALGO_LOG("[remsk][enrolFinish] ------- delete algorithm failed! ");
    }
    free(session);
  }
  FP_ALGO_LOG("remsk --------- enroll finished ");
  return 0;
}

int32_t getUiFeedBack(fp_algo_session_t* session, fp_enrol_feedback* out, uint32_t size) {
  FP_ALGO_LOG("getUiFeedBack");
  if (session == nullptr || out == nullptr || size < sizeof(fp_enrol_feedback)) return FP_TA_ERR_FAILED;
  out->required = session->option->enr_samples;
  out->accepted = session->accepted;
  out->coverage = session->coverage;
  out->last_status = session->last_status;
  out->fill_part = session->fill_part;
  return 0;
}

int32_t identify_for_enrolment(vorantis_frame_t* frame, const fp_template_handle* candidates, int32_t count,
                               int32_t* index) {
  if (index == nullptr) return 0;
  // Every way out that finds no enrolled finger reports -1.
  *index = -1;
  FP_ALGO_LOG("[func]   identify_for_enrollment() 20160201");
  FP_ALGO_LOG("[func]   caditate_count = %d ", count);
  if (!fp_algo_frame_usable(frame) || !fp_algo_candidates_usable(candidates, count)) return 0;
  fp_algo_built built{};
  fp_algo_build(frame->width, frame->height, &built);
  if (built.option == nullptr || built.algorithm == nullptr) {
    fp_algo_unbuild(&built, nullptr, nullptr);
    return 0;
  }
  fp_algo_preprocess_in_place(built.option, qmx_algorithm_get_context(built.algorithm), frame->pixels, frame->width,
                              frame->height);
  qmx_template* probe = nullptr;
  qmx_image* image = fp_algo_frame_image(frame, static_cast<uint16_t>(built.option->dpi), false);
  FP_ALGO_LOG("[QMX]qmx_algorithm_extract_template in identify_for_enrolment Start");
  const int extracted = image != nullptr ? qmx_algorithm_extract_template(built.algorithm, image, nullptr, &probe)
                                         : LIB_ERR_NO_MEMORY;
  qmx_image_release(image);
  FP_ALGO_LOG("[QMX]qmx_algorithm_extract_template Ends");
  // Only a whole extraction stands in for the add's own.
  keep_step_probe(extracted == 0 ? probe : nullptr, built.option, frame);
  const int32_t level = fp_algo_level(built.option->verify_level);
  if (probe == nullptr) {
    FP_ALGO_LOG("Not match!");
  } else if (built.option->verify_all == 0) {
    // One comparison per finger; a score above the level's threshold is a
    // match, as a verification at that level decides it.
    for (int32_t i = 0; i < count; ++i) {
      uint16_t score = 0;
      const int rc = qmx_algorithm_compare_template(built.algorithm, candidates[i], 1, probe, &score);
      if (rc != 0) {
        FP_ALGO_LOG("    verification failed: %d", rc);
        break;
      }
      if (score > qmx_level_thresholds[level]) {
        *index = i;
        FP_ALGO_LOG("    decision: MATCH ");
        FP_ALGO_LOG("    score is %d ", score);
        break;
      }
    }
    if (*index < 0) FP_ALGO_LOG("Not match!");
  } else {
    qmx_template** list = fp_algo_candidate_list(candidates, count);
    if (list == nullptr) {
      FP_ALGO_LOG("[lutov] malloc failed in line: %d", 700);
    } else {
      FP_ALGO_LOG("[lutov] before verify template.");
      int32_t decision = 0;
      int32_t matched = -1;
      const int rc = qmx_algorithm_verify_template(built.algorithm, list, static_cast<uint8_t>(count), probe, level,
                                                   &decision, nullptr, &matched, nullptr);
      free(list);
      if (rc != 0) {
        FP_ALGO_LOG("    verification failed: %d", rc);
        FP_ALGO_LOG("Not match!");
      } else if (decision == 1 && matched >= 0 && matched < count) {
        *index = matched;
        FP_ALGO_LOG("    decision: MATCH ");
      } else {
        FP_ALGO_LOG("Not match!");
      }
    }
  }
  qmx_template_release(probe);
  fp_algo_unbuild(&built, nullptr, nullptr);
  return 0;
}
