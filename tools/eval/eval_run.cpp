// Enrolment and verification through the trusted application's algorithm
// wrapper, on threads.
//
// The wrapper runs one command at a time in the trusted application, and its
// enrolment keeps process-wide state (the open session, the mark of the last
// image it preprocessed in place, a template kept from the duplicate check).
// So starting, stepping and ending enrolments happen one at a time here
// (under a lock), while finishing, rating, extraction and comparison run in
// parallel. Every thread verifies against its own copies of
// the enrolled templates, unpacked from the bytes the trusted application
// would store, since the library's reference counts are not shared between
// threads.
#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_eval.h"
#include "fp_progress.h"
#include "fp_ta_capture_gate.h"
#include "qmx_algorithm.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_match_result.h"
#include "qmx_template.h"
#include "qmx_verifier.h"

namespace fp::eval {
namespace {

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs body(i) for i in [0, count) on `threads` threads.
template <typename Body>
void parallel_for(int count, int threads, Body body) {
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int i = next++; i < count; i = next++) body(i);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads && t < count; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

// A frame over a copy of the pixels, as the sensor module hands it over.
struct Frame {
  std::vector<uint8_t> pixels;
  vorantis_frame_t frame{};
  Frame(const Corpus& corpus, const Impression& imp) : pixels(imp.pixels) {
    frame.width = static_cast<uint16_t>(corpus.width);
    frame.height = static_cast<uint16_t>(corpus.height);
    frame.resolution = VORANTIS_RESOLUTION_DPI;
    frame.bits_per_pixel = 8;
    frame.planes = 1;
    frame.pixels = pixels.data();
    frame.capacity = static_cast<int32_t>(pixels.size());
  }
};

// The capture command's gate on the wrapper's rating of the image.
// The rating stays in *quality, as the capture leaves it for the next command.
bool capture_gate(const Chip& chip, Frame& f, fp_quality_info* quality) {
  *quality = fp_quality_info{};
  const int32_t rc = getImageQuality(nullptr, &f.frame, quality);
  return fp_capture_rating_passes(rc, *quality, chip.min_coverage);
}

std::mutex g_enrolment_state;

// The rule behind a touch the session did not count, from the status the
// wrapper left for the HAL's reply.
Refusal refusal_of(int32_t last_status) {
  switch (last_status) {
    case FP_ENROL_STATUS_TOO_CLOSE: return Refusal::NearDuplicate;
    case FP_ENROL_STATUS_WET: return Refusal::Wet;
    case FP_ENROL_STATUS_LOW_QUALITY: return Refusal::QualityGate;
    case FP_ENROL_STATUS_LOW_AREA: return Refusal::LowArea;
    default: return Refusal::Other;
  }
}

}  // namespace

const char* refusal_name(Refusal rule) {
  switch (rule) {
    case Refusal::CaptureGate: return "capture gate";
    case Refusal::QualityGate: return "quality gate";
    case Refusal::LowArea: return "low area";
    case Refusal::Wet: return "wet";
    case Refusal::NearDuplicate: return "near-duplicate";
    case Refusal::Other: return "other";
  }
  return "?";
}

const char* refusal_key(Refusal rule) {
  switch (rule) {
    case Refusal::CaptureGate: return "capture_gate";
    case Refusal::QualityGate: return "quality_gate";
    case Refusal::LowArea: return "low_area";
    case Refusal::Wet: return "wet";
    case Refusal::NearDuplicate: return "near_duplicate";
    case Refusal::Other: return "other";
  }
  return "?";
}

EnrolOutcome enrol_finger(const Chip& chip, const Corpus& corpus, const Finger& finger, int enrol, EnrolTimes* times) {
  EnrolOutcome out;
  fp_algo_session_t* session = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_enrolment_state);
    session = enrolstart_v2(static_cast<int32_t>(corpus.width), static_cast<int32_t>(corpus.height));
  }
  if (session == nullptr) return out;
  // The session says what it requires before its first touch, so that a
  // finger whose every touch the capture gate stops still reports it (not N).
  fp_enrol_feedback start{};
  int required = getUiFeedBack(session, &start, sizeof start) == 0 ? start.required : 0;
  int previous = 0;
  for (int k = 0; k < enrol && !(required > 0 && previous >= required); ++k) {
    const Impression& imp = finger.impressions[static_cast<size_t>(k)];
    ++out.offered;
    Frame f(corpus, imp);
    fp_quality_info quality{};
    if (!capture_gate(chip, f, &quality)) {
      ++out.gated;
      ++out.refused[static_cast<int>(Refusal::CaptureGate)];
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(g_enrolment_state);
      const double t0 = cpu_ms();
      enrolAddImage(session, &f.frame, &quality);
      times->steps.push_back(cpu_ms() - t0);
    }
    fp_enrol_feedback feedback{};
    getUiFeedBack(session, &feedback, sizeof feedback);
    required = feedback.required;
    if (feedback.accepted > previous) {
      previous = feedback.accepted;
    } else {
      ++out.not_accepted;
      ++out.refused[static_cast<int>(refusal_of(feedback.last_status))];
    }
  }
  out.accepted = previous;
  out.required = required;
  if (previous >= required && required > 0) {
    fp_template_handle handle = nullptr;
    const double t0 = cpu_ms();
    const int32_t rc = enrolFinalize(session, &handle);
    times->finish = cpu_ms() - t0;
    if (rc == 0) {
      const uint32_t size = templateGetPackedSize(handle);
      out.packed.resize(size);
      out.enrolled = size != 0 && templatePack(handle, out.packed.data()) == 0;
      if (!out.enrolled) out.packed.clear();
    }
    templateDelete(handle);
  }
  std::lock_guard<std::mutex> lock(g_enrolment_state);
  enrolFinish(session);
  return out;
}

TouchRating rate_touch(const Chip& chip, const Corpus& corpus, const Impression& imp) {
  Frame f(corpus, imp);
  fp_quality_info quality{};
  TouchRating out;
  out.passes = capture_gate(chip, f, &quality);
  out.quality = quality.quality;
  out.coverage = quality.coverage;
  out.condition = quality.condition;
  return out;
}

Status extract_probe(const Chip& chip, const Corpus& corpus, const Impression& imp, fp_algo_built* built,
                     qmx_template** probe_template) {
  *probe_template = nullptr;
  *built = fp_algo_built{};
  Frame f(corpus, imp);
  fp_quality_info quality{};
  if (!capture_gate(chip, f, &quality)) return Status::CaptureGate;
  // The wrapper's identification: the algorithm built for the sensor, the
  // pixels preprocessed as the option asks, then the probe's template (which
  // identification would extract stage by stage).
  fp_algo_build(static_cast<int32_t>(corpus.width), static_cast<int32_t>(corpus.height), built);
  qmx_image* image = nullptr;
  if (built->option != nullptr && built->algorithm != nullptr) {
    fp_algo_preprocess_buffer(built->option, qmx_algorithm_get_context(built->algorithm), f.pixels.data(),
                              f.frame.width, f.frame.height);
    image = fp_algo_frame_image(&f.frame, static_cast<uint16_t>(built->option->dpi), false);
  }
  if (image != nullptr) qmx_algorithm_extract_template(built->algorithm, image, nullptr, probe_template);
  qmx_image_release(image);
  return *probe_template != nullptr ? Status::Ok : Status::NoTemplate;
}

namespace {

// One probe against a list of enrolled fingers, on the calling thread's own
// templates.
struct Prober {
  const Chip& chip;
  const Corpus& corpus;
  std::vector<fp_template_handle> templates;  // per finger, null when not enrolled

  Prober(const Chip& c, const Corpus& k, const std::vector<EnrolOutcome>& enrolments) : chip(c), corpus(k) {
    for (const EnrolOutcome& e : enrolments) {
      fp_template_handle h = nullptr;
      if (e.enrolled) templateUnPack(e.packed.data(), static_cast<uint32_t>(e.packed.size()), &h);
      templates.push_back(h);
    }
  }
  ~Prober() {
    for (fp_template_handle h : templates) templateDelete(h);
  }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Fills the attempts (their finger fields set) of one probe; false when the
  // probe failed to acquire.
  bool probe(const Impression& imp, std::vector<Attempt>* attempts) {
    const double t0 = cpu_ms();
    qmx_template* probe_template = nullptr;
    fp_algo_built built{};
    const Status failure = extract_probe(chip, corpus, imp, &built, &probe_template);
    const double prepared = cpu_ms() - t0;
    for (Attempt& a : *attempts) {
      a.ms = prepared;
      for (int& s : a.stage_score) s = -1;
      a.score = -1;
      a.quality = -1;
      a.poor = false;
      if (failure != Status::Ok) {
        a.status = failure;
        continue;
      }
      const double t1 = cpu_ms();
      qmx_template* candidate = *templates[static_cast<size_t>(a.finger)];
      qmx_match_result* result = nullptr;
      const int rc = qmx_algorithm_verify_template_result(built.algorithm, &candidate, 1, probe_template,
                                                          QMX_LEVEL_SCORE_ONLY, &result);
      if (rc != 0 || result == nullptr) {
        a.status = Status::Error;
        a.code = rc;
      } else {
        a.status = Status::Ok;
        a.score = result->score;
        // Identification's own rating of the probe: a poor one is taken
        // through the stages otherwise, so a miss is read against it.
        a.quality = result->quality;
        a.poor = qmx_quality_rated_poor(static_cast<uint32_t>(result->quality),
                                        qmx_quality_passon(qmx_algorithm_get_context(built.algorithm)));
        for (int s = 0; s < kStages; ++s) {
          const qmx_stage_statistics& st = result->candidates[0].stage[s];
          a.stage_score[s] = st.compared > 0 ? st.best_score : -1;
        }
      }
      qmx_match_result_release(result);
      a.ms += cpu_ms() - t1;
    }
    qmx_template_release(probe_template);
    fp_algo_unbuild(&built, nullptr, nullptr);
    return failure == Status::Ok;
  }
};

}  // namespace

const char* status_name(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::CaptureGate: return "fta-gate";
    case Status::NoTemplate: return "fta-template";
    case Status::Error: return "error";
  }
  return "?";
}

namespace {

// The share done on stderr, from any thread.
class SharedProgress {
 public:
  // Lines "<tool>: <what> ..."; none for a null tool.
  SharedProgress(const char* tool, const char* what, uint64_t total)
      : show_(tool != nullptr), progress_(std::string(tool != nullptr ? tool : "") + ": " + what, total) {}
  void step() {
    if (!show_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.update(++done_);
  }

 private:
  bool show_;
  std::mutex mutex_;
  fp::tools::Progress progress_;
  uint64_t done_ = 0;
};

}  // namespace

namespace {

// The attempts of every probe (see run) against the enrolled fingers of
// out->enrolments, into out's attempts, probes and failures to acquire.
void score_probes(const Chip& chip, const Corpus& corpus, int enrol, int threads, const char* progress,
                  bool impostors_from_enrolment, Results* out);

}  // namespace

Results run(const Chip& chip, const Corpus& corpus, int enrol, int threads, const char* progress,
            bool impostors_from_enrolment) {
  Results results;
  const int fingers = static_cast<int>(corpus.fingers.size());
  if (threads < 1) threads = 1;
  {
    fp_algo_built built{};
    fp_algo_build(static_cast<int32_t>(corpus.width), static_cast<int32_t>(corpus.height), &built);
    if (built.algorithm != nullptr) results.stage_count = qmx_algorithm_stage_count(built.algorithm);
    fp_algo_unbuild(&built, nullptr, nullptr);
  }

  results.enrolments.resize(static_cast<size_t>(fingers));
  std::vector<EnrolTimes> times(static_cast<size_t>(fingers));
  {
    SharedProgress shown(progress, "enrolments", static_cast<uint64_t>(fingers));
    parallel_for(fingers, threads, [&](int i) {
      results.enrolments[static_cast<size_t>(i)] =
          enrol_finger(chip, corpus, corpus.fingers[static_cast<size_t>(i)], enrol, &times[static_cast<size_t>(i)]);
      shown.step();
    });
  }
  for (const EnrolTimes& t : times) {
    results.enrol_step_ms.insert(results.enrol_step_ms.end(), t.steps.begin(), t.steps.end());
    if (t.finish >= 0) results.finish_ms.push_back(t.finish);
  }
  score_probes(chip, corpus, enrol, threads, progress, impostors_from_enrolment, &results);
  return results;
}

namespace {

void score_probes(const Chip& chip, const Corpus& corpus, int enrol, int threads, const char* progress,
                  bool impostors_from_enrolment, Results* out) {
  Results& results = *out;
  if (threads < 1) threads = 1;
  const int fingers = static_cast<int>(corpus.fingers.size());
  // Every impression after the enrolment's is a probe; its attempts go
  // against its own finger (when enrolled) and every other enrolled finger.
  // With impostors_from_enrolment the enrolment's impressions come first,
  // each against the other enrolled fingers only.
  struct Probe {
    int finger;
    int index;
    size_t first_attempt;
    size_t attempt_count;
    bool counted;  // in the probes and their failures to acquire
  };
  std::vector<Probe> probes;
  for (int f = 0; f < fingers; ++f) {
    const Finger& finger = corpus.fingers[static_cast<size_t>(f)];
    const size_t first = impostors_from_enrolment ? 0 : static_cast<size_t>(enrol);
    for (size_t k = first; k < finger.impressions.size(); ++k) {
      const bool counted = k >= static_cast<size_t>(enrol);
      Probe p{f, static_cast<int>(k), results.attempts.size(), 0, counted};
      for (int g = 0; g < fingers; ++g) {
        if (!results.enrolments[static_cast<size_t>(g)].enrolled || (!counted && g == f)) continue;
        Attempt a;
        a.probe_finger = f;
        a.probe_number = finger.impressions[k].number;
        a.finger = g;
        a.genuine = g == f;
        results.attempts.push_back(a);
      }
      p.attempt_count = results.attempts.size() - p.first_attempt;
      if (p.attempt_count == 0 && !counted) continue;
      probes.push_back(p);
      if (counted) ++results.probes;
    }
  }

  std::atomic<int> failed{0};
  std::atomic<int> next{0};
  SharedProgress shown(progress, "probes", probes.size());
  auto worker = [&] {
    Prober prober(chip, corpus, results.enrolments);
    for (int i = next++; i < static_cast<int>(probes.size()); i = next++) {
      const Probe& p = probes[static_cast<size_t>(i)];
      std::vector<Attempt> mine(results.attempts.begin() + static_cast<ptrdiff_t>(p.first_attempt),
                                results.attempts.begin() + static_cast<ptrdiff_t>(p.first_attempt + p.attempt_count));
      const Impression& imp = corpus.fingers[static_cast<size_t>(p.finger)].impressions[static_cast<size_t>(p.index)];
      if (!prober.probe(imp, &mine) && p.counted) ++failed;
      std::copy(mine.begin(), mine.end(), results.attempts.begin() + static_cast<ptrdiff_t>(p.first_attempt));
      shown.step();
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads && t < static_cast<int>(probes.size()); ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  results.probes_failed = failed;
}

}  // namespace

SequenceResults run_sequence(const Chip& chip, const Corpus& corpus, int enrol, const Results& results, int threads,
                             const char* progress) {
  SequenceResults out;
  const int fingers = static_cast<int>(corpus.fingers.size());
  std::vector<std::vector<SequenceStep>> per_finger(static_cast<size_t>(fingers));
  Results learned;
  learned.enrolments.resize(static_cast<size_t>(fingers));
  SharedProgress shown(progress, "sequences", static_cast<uint64_t>(fingers));
  parallel_for(fingers, threads < 1 ? 1 : threads, [&](int f) {
    const EnrolOutcome& e = results.enrolments[static_cast<size_t>(f)];
    const Finger& finger = corpus.fingers[static_cast<size_t>(f)];
    fp_template_handle handle = nullptr, enrolled = nullptr;
    if (e.enrolled) {
      templateUnPack(e.packed.data(), static_cast<uint32_t>(e.packed.size()), &handle);
      templateUnPack(e.packed.data(), static_cast<uint32_t>(e.packed.size()), &enrolled);
    }
    if (handle != nullptr && enrolled != nullptr) {
      for (size_t k = static_cast<size_t>(enrol); k < finger.impressions.size(); ++k) {
        const Impression& imp = finger.impressions[k];
        SequenceStep step;
        step.finger = f;
        step.position = static_cast<int>(k) - enrol;
        step.probe_number = imp.number;
        // The score against the template as it stands, as run() scores.
        qmx_template* probe_template = nullptr;
        fp_algo_built built{};
        step.status = extract_probe(chip, corpus, imp, &built, &probe_template);
        for (int pass = 0; pass < 2 && step.status == Status::Ok; ++pass) {
          qmx_template* candidate = pass == 0 ? *handle : *enrolled;
          qmx_match_result* result = nullptr;
          const int rc = qmx_algorithm_verify_template_result(built.algorithm, &candidate, 1, probe_template,
                                                              QMX_LEVEL_SCORE_ONLY, &result);
          if (rc != 0 || result == nullptr) {
            step.status = Status::Error;
            step.code = rc;
          } else {
            (pass == 0 ? step.score : step.enrolled_score) = result->score;
          }
          qmx_match_result_release(result);
        }
        qmx_template_release(probe_template);
        fp_algo_unbuild(&built, nullptr, nullptr);
        if (step.status == Status::Ok) {
          // What AUTHENTICATE and UPDATE_TEMPLATE do with the capture: the
          // identification preprocesses the working frame in place (state
          // the wrapper keeps process-wide), the update reads the raw one.
          Frame working(corpus, imp), raw(corpus, imp);
          std::lock_guard<std::mutex> lock(g_enrolment_state);
          int32_t index = -1, ignored = 0;
          fp_quality_info quality{};
          fp_template_handle matched = nullptr;
          step.matched = identifyImage(&working.frame, &handle, 1, &index, &ignored, &quality, nullptr, &matched) == 1;
          if (step.matched) {
            uint16_t update_score = 0;
            step.updated = update_template(&raw.frame, matched, &handle, 1, index, &update_score) == 1;
          }
          templateDelete(matched);
        }
        per_finger[static_cast<size_t>(f)].push_back(step);
      }
    }
    if (handle != nullptr) {
      EnrolOutcome& kept = learned.enrolments[static_cast<size_t>(f)];
      kept.packed.resize(templateGetPackedSize(handle));
      kept.enrolled = !kept.packed.empty() && templatePack(handle, kept.packed.data()) == 0;
    }
    templateDelete(handle);
    templateDelete(enrolled);
    shown.step();
  });
  // Every later touch against every other finger's learned template: what
  // the learning does to impostors.
  score_probes(chip, corpus, enrol, threads, progress, false, &learned);
  for (const Attempt& a : learned.attempts) {
    if (!a.genuine) out.impostors.push_back(a);
  }
  for (const std::vector<SequenceStep>& steps : per_finger) {
    out.lengths.push_back(static_cast<int>(steps.size()));
    out.steps.insert(out.steps.end(), steps.begin(), steps.end());
  }
  return out;
}

}  // namespace fp::eval
