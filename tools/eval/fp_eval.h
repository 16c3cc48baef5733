// Accuracy evaluation of the trusted application's algorithm path on a
// folder of fingerprint images, in the protocol of the public fingerprint
// verification competitions.
//
// The folder holds 8-bit images named <finger>_<impression>.pgm (binary or
// plain PGM) or .bmp (8 bits with a palette, read by the format's rules: a
// positive height stores the bottom row first; with --hal-captures the rows
// are taken in the order the file stores them, as the HAL saves captures),
// impressions numbered from 1 without gaps, every image of the chip's sensor
// size. The first N impressions of each finger enrol it through the
// algorithm wrapper's enrolment session, exactly as the trusted application
// does for that chip; every later impression is a genuine attempt against
// its own finger and an impostor attempt against every other enrolled
// finger, verified as the trusted application authenticates.
//
// Each capture first passes the capture command's gate (the wrapper's image
// rating: quality of at least 10 and the configuration's minimum coverage).
// A touch that fails it is not given to the enrolment; a probe that fails it,
// or from which no template can be extracted, is a failure to acquire (FTA):
// its attempts are rejected, and they count in FRR and in FAR's attempts.
// The enrolment requires the configuration's count of accepted touches (N
// when N is smaller), as the trusted application asks for touches until its
// session has them; once it has them, the rest of the N impressions are not
// used. The session does not count every touch (near-duplicates of earlier
// ones, touches its own gate stops), so N is best larger than the count, as
// a user gives more touches than the count when some are not taken. An enrolment that does not reach its required count from the N given
// (or that cannot be finished) is a failure to enrol (FTE);
// that finger then gets no genuine attempts and is no impostor target, but
// its later impressions still serve as impostor probes.
//
// Security levels. Each attempt is scored at the score-only level, which runs
// every stage and reports the best normalised score N; the decision at level
// L (0..27) is N > threshold(L), the very comparison a verification at level
// L makes. Level L stands for a false accept rate of 2^(-threshold(L)/2048):
// level 3k is 10^-k, level 14 is 1/50,000, level 22 about 1/20,000,000 and
// level 27 about 1e-9.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct fp_algo_built;
struct qmx_template;

namespace fp::eval {

constexpr int kLevels = 28;  // decision levels 0..27
constexpr int kStages = 5;   // stage blocks of a match result

// ---------------------------------------------------------------------------
// Image folders.

struct Impression {
  std::string file;  // file name within the folder
  int number = 0;    // 1, 2, ...
  std::vector<uint8_t> pixels;  // height rows of width bytes
};

struct Finger {
  std::string label;
  std::vector<Impression> impressions;  // by number, from 1
};

struct Corpus {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Finger> fingers;
  int ignored_files = 0;  // files that are neither images nor the corpus's pose list
  bool listed = false;    // the folder's corpus.csv listed every image
};

// The largest image file read: every image of the board's largest sensor
// fits, even as plain PGM text; a larger file cannot be one of them and is
// refused before it is read.
uint64_t max_image_file_bytes();

// What is wrong with the layout of an image file whose header reads well: a
// raster shorter than the header promises ("truncated: ...", a file cut
// short in a copy), or more after the raster than white space (a second
// image: the netpbm formats allow several in one file, and a decoder would
// take the first without a word). Empty when neither; other faults are the
// decoder's to name.
std::string image_layout_problem(const std::vector<uint8_t>& bytes);

// How a BMP's rows are taken. A BMP of positive height stores its bottom
// row first, and every other program writes and reads it so; the HAL saves
// its captures with that height but the sensor's top row first. Only a
// folder of the HAL's own captures is read in their order, when asked.
enum class BmpRows { Format, HalCapture };

// The largest file of a print (a whole fingertip, larger than any sensor):
// an image of the decoder's largest sides, even as plain PGM text.
uint64_t max_print_file_bytes();

// Reads one image file (PGM, or BMP as `rows` says): the one reader of the
// C++ tools. False with a message naming the file when it cannot be read or
// decoded, is truncated, holds more than one image, or is larger than
// `max_bytes` (0: max_image_file_bytes(), a touch of the board's sensors;
// max_print_file_bytes() for prints).
bool read_image(const std::string& path, std::vector<uint8_t>* pixels, uint32_t* width, uint32_t* height,
                std::string* error, BmpRows rows = BmpRows::Format, uint64_t max_bytes = 0);

// The touches (finger label, impression number) a corpus.csv as fp_corpus
// writes it lists. False with a message naming the line that is not one.
bool parse_corpus_list(const std::string& text, std::vector<std::pair<std::string, int>>* touches,
                       std::string* error);

// Reads the folder; every image must be width x height. When the folder
// holds corpus.csv (fp_corpus's list of the touches it wrote), the images
// must be exactly the touches it lists: an image it does not list is left
// from another corpus and would pass for a touch of this one. False with a
// message naming the file (or the finger) at the first thing that cannot be
// used.
bool load_folder(const std::string& dir, uint32_t width, uint32_t height, Corpus* out, std::string* error,
                 BmpRows rows = BmpRows::Format);

// Checks that the corpus allows the protocol with `enrol` enrolment
// impressions: at least one finger, and more than `enrol` impressions for
// every finger. False with a message.
bool check_protocol(const Corpus& corpus, int enrol, std::string* error);

// ---------------------------------------------------------------------------
// The chip.

struct Chip {
  uint16_t hw_id = 0;
  uint32_t width = 0;   // columns
  uint32_t height = 0;  // rows
  std::string configuration;  // the configuration's algorithm name
  int enrol_samples = 0;      // the configuration's enrolment count
  int verify_level = 0;       // the level the trusted application verifies at
  uint32_t min_coverage = 0;  // the capture gate's coverage
  bool decisions = false;     // the algorithm's decision model has threshold tables
};

// Builds the trusted application's configuration for the chip (process-wide,
// once) and reads the chip's algorithm settings. False with a message for a
// chip the board does not know or one without an algorithm configuration.
bool setup_chip(uint16_t hw_id, Chip* out, std::string* error);
// Makes enrolments take `samples` touches (the wrapper's enrolment-count
// property); 0 restores the configuration's count.
void set_enrol_samples(int samples);

// ---------------------------------------------------------------------------
// The run.

enum class Status { Ok, CaptureGate, NoTemplate, Error };
const char* status_name(Status status);

struct Attempt {
  int probe_finger = 0;  // index into Corpus::fingers
  int probe_number = 0;  // impression number
  int finger = 0;        // the enrolled finger compared against
  bool genuine = false;
  Status status = Status::Ok;
  int code = 0;        // library code of an Error
  int score = 0;       // normalised score (0..63276); -1 when there is none
  int stage_score[kStages];  // largest combined score per stage; -1 not reached
  int quality = -1;    // the probe's quality as identification read it; -1 when not verified
  bool poor = false;   // identification rated the probe poor (quality below its pass-on value)
  double ms = 0;       // CPU time of the verification (rating, extraction, comparison)
};

// Why a touch offered to an enrolment was not taken: the capture command's
// gate, the enrolment's own gates on the capture's rating (quality, area,
// wetness), the session's near-duplicate rule, or the session not counting
// it for another reason (an extraction or library failure).
enum class Refusal { CaptureGate, QualityGate, LowArea, Wet, NearDuplicate, Other };
constexpr int kRefusals = 6;
// The rule's name in the printed table, and its key in summary.json.
const char* refusal_name(Refusal rule);
const char* refusal_key(Refusal rule);

struct EnrolOutcome {
  bool enrolled = false;
  int offered = 0;         // impressions used, at most N: the session stops asking once it has its count
  int required = 0;        // touches the session requires (0 when it reported none)
  int accepted = 0;        // touches the session accepted
  int gated = 0;           // touches the capture gate stopped
  int not_accepted = 0;    // touches the wrapper did not count (near-duplicates, its own gate, errors)
  int refused[kRefusals] = {};  // touches not taken, by the rule that refused them (gated and not_accepted split)
  std::vector<uint8_t> packed;  // the enrolled template as the trusted application stores it
};

struct Results {
  std::vector<EnrolOutcome> enrolments;  // per finger
  std::vector<Attempt> attempts;         // probe order, then finger order
  std::vector<double> enrol_step_ms;     // CPU time of each enrolment step
  std::vector<double> finish_ms;         // CPU time of each finishing
  int probes = 0;
  int probes_failed = 0;  // failures to acquire
  int stage_count = 0;
};

// CPU times of one finger's enrolment: each step, and the finishing (-1 when
// there was none).
struct EnrolTimes {
  std::vector<double> steps;
  double finish = -1;
};

// Enrols one finger from its first `enrol` impressions as the trusted
// application's wrapper does: each touch through the capture gate, then the
// session's step, until the session has the touches it requires; the
// template packed as it would be stored. Safe to call from several threads
// (the wrapper's enrolment state is taken one at a time).
EnrolOutcome enrol_finger(const Chip& chip, const Corpus& corpus, const Finger& finger, int enrol, EnrolTimes* times);

// The capture command's rating of one touch: the wrapper's grades of the
// image and whether the capture gate lets it through (a touch it stops is
// neither enrolled nor verified).
struct TouchRating {
  bool passes = false;
  int quality = 0;    // 0..100
  int coverage = 0;   // finger area, as the gate reads it
  int condition = 0;  // share of bright pixels in the finger's interior
};
TouchRating rate_touch(const Chip& chip, const Corpus& corpus, const Impression& imp);

// A probe's template as the wrapper's identification makes it: the capture
// gate, the algorithm built for the sensor, the preprocessing, the
// extraction. Ok with *probe_template set (the caller releases it) or the
// failure to acquire; *built is the algorithm it was extracted with (the
// caller unbuilds it with fp_algo_unbuild whatever the outcome).
Status extract_probe(const Chip& chip, const Corpus& corpus, const Impression& imp, fp_algo_built* built,
                     qmx_template** probe_template);

// Enrols and verifies with `jobs` threads (at least 1); the results do not
// depend on their number. With `progress`, the share done is shown on stderr.
// impostors_from_enrolment: the impressions offered to the enrolment are also
// impostor probes, each against every other enrolled finger (a finger's own
// enrolment touches never meet it), so that a small set of fingers measures
// the impostors' rates further down; genuine attempts and FTA stay those of
// the later impressions.
// progress: the name of the tool whose progress lines these are ("fp_eval:
// probes ..."); none shown for null.
Results run(const Chip& chip, const Corpus& corpus, int enrol, int jobs, const char* progress = nullptr,
            bool impostors_from_enrolment = false);

// ---------------------------------------------------------------------------
// Learning in use: each enrolled finger's later touches in order, its
// template updated after every touch the trusted application accepts.

struct SequenceStep {
  int finger = 0;      // index into Corpus::fingers
  int position = 0;    // 0 .. the finger's later touches - 1, in impression order
  int probe_number = 0;
  Status status = Status::Ok;
  int code = 0;        // library code of an Error
  int score = -1;      // normalised score against the template as it stood before this touch
  int enrolled_score = -1;  // the same against the template as enrolled (no learning)
  bool matched = false;  // the wrapper's identification at the configuration's level matched
  bool updated = false;  // and the template update replaced the finger's template
};

struct SequenceResults {
  std::vector<SequenceStep> steps;  // finger order, then position
  std::vector<int> lengths;         // per finger: its later touches (0 when not enrolled)
  std::vector<Attempt> impostors;   // every later touch against every other finger's learned template
};

// For every enrolled finger of `results`, its impressions after the first
// `enrol` in order: each rated and scored against the finger's template as it
// stands (as run() scores an attempt), then identified by the wrapper at the
// configuration's level against that finger alone and, on a match, folded
// into the template by the wrapper's update (what AUTHENTICATE and
// UPDATE_TEMPLATE do). Then every later touch meets every other finger's
// template as learned, as run() makes its impostor attempts. Fingers run on
// `jobs` threads; the results do not depend on their number.
SequenceResults run_sequence(const Chip& chip, const Corpus& corpus, int enrol, const Results& results, int jobs,
                             const char* progress = nullptr);

// ---------------------------------------------------------------------------
// Rates and reports.

// The normalised score of a level's threshold, and the rate it stands for.
int level_threshold(int level);
double level_far(int level);
// Accepted at the level.
bool accepted(const Attempt& attempt, int level);

struct Rate {
  long errors = 0;
  long attempts = 0;
  bool measured() const { return attempts > 0; }
  double value() const { return attempts > 0 ? static_cast<double>(errors) / static_cast<double>(attempts) : 0.0; }
};

struct Eer {
  bool measured = false;
  double value = 0, low = 0, high = 0;
  int threshold = 0;  // normalised score: accepted above it
};
// The equal error rate of the attempts' scores (attempts without a score are
// rejected at every threshold), bounded as the competitions bound it.
Eer equal_error_rate(const std::vector<Attempt>& attempts);

// The one-sided 95 % upper confidence bound of a rate of `errors` in
// `attempts` (exact binomial, Clopper-Pearson): the largest true rate under
// which seeing this few errors still has a 5 % chance. For 0 errors it is
// 1 - 0.05^(1/n), about 3/n (the rule of three). 1 for no attempts.
double upper_bound_95(long errors, long attempts);

// Operating points of the competitions, over every score threshold: the
// lowest FNMR with FMR at most 1 % (FMR100), at most 0.1 % (FMR1000) and 0
// (ZeroFMR), and the lowest FMR with FNMR 0 (ZeroFNMR); each with the
// threshold where it is reached (accepted above it).
struct OperatingPoint {
  bool measured = false;
  double value = 0;
  int threshold = 0;
};
struct OperatingPoints {
  OperatingPoint fmr100, fmr1000, zero_fmr, zero_fnmr;
};
OperatingPoints operating_points(const std::vector<Attempt>& attempts);

// Median and 95th percentile of a sample (0 for an empty one).
double percentile(std::vector<double> values, double p);

// Text as a JSON string (quoted, with escapes).
std::string json_string(const std::string& s);

bool write_attempts_csv(const std::string& path, const Corpus& corpus, const Results& results, std::string* error);
// `label` names the population (e.g. the images' folder) in the plots.
// `fused_past_reject`: the run was made with the rule fp_eval's
// --fused-past-reject asks for (written only then, "fused_past_reject": true).
// `ridge_part`: fp_algo_set_ridge_part's setting of the run (1 on, 0 off,
// written only then as "ridge_part": "on" or "off"; -1 the configuration's
// own, not written).
bool write_summary_json(const std::string& path, const Chip& chip, const Corpus& corpus, int enrol,
                        const Results& results, const std::string& label, bool fused_past_reject, int ridge_part,
                        std::string* error);
std::string summary_table(const Chip& chip, const Corpus& corpus, int enrol, const Results& results);

// The sequence's FRR per level over the first and the last quarter of every
// finger's touches (a finger of n touches gives ceil(n / 4) to each), against
// the template as learned and, beside it, as enrolled; the updates made; and
// FAR per level of the later touches against the learned templates beside
// run()'s against the enrolled ones. sequence.csv holds every step.
bool write_sequence_files(const std::string& out_dir, const Chip& chip, const Corpus& corpus, int enrol,
                          const Results& results, const SequenceResults& sequence,
                          std::string* error);  // sequence.csv, sequence.json
std::string sequence_table(const Chip& chip, int enrol, const Results& results, const SequenceResults& sequence);

}  // namespace fp::eval
