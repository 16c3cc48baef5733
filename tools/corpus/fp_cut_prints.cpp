// fp_cut_prints: touches of a small sensor cut out of folders of larger
// fingerprint images (whole fingertips), the way a small sensor sees a
// finger: enrolment touches move over the pad, verification touches are
// later impressions near its centre. Writes the folder layout fp_eval reads.
//
//   fp_cut_prints (--chip ID | --size WxH) --prints DIR [--prints DIR ...]
//                 --seed S [--dpi D] [--enrol-impressions A-B]
//                 [--enrol-per-impression N] [--probe-impressions A-B]
//                 [--probes-per-impression N] [--jobs J] --out DIR [--force]
//
// A folder of prints holds <finger>_<impression>.pgm or .bmp (8-bit grey,
// ridges dark), fingers numbered 0 .. 999. The finger of the n-th --prints
// folder (from 1) is named n * 1000 + its number, so that the fingers of
// several folders stay apart. For every finger:
//   - each print is resampled to the sensor's resolution when --dpi gives
//     the prints' own (the sensor's is the chip configuration's); a --dpi
//     holds for the --prints folders after it, up to the next --dpi;
//   - its finger pad is found (blocks whose grey levels vary like ridges,
//     the largest group of them);
//   - the enrolment impressions (default 1-4) give N touches each (default
//     4) placed around the pad's centre on an ellipse (N = 4: at +-0.3 of
//     the sensor's width and height for the first impression); each later
//     impression turns its placements on by a share of the step between
//     them (the m-th of M impressions by m / M), so that the M x N touches
//     lie at M x N places around one ring (a user moves the finger between
//     touches), not M times at the same N places; the probe impressions
//     (default 5-8) one touch each (or --probes-per-impression, for a
//     sequence of later touches) near the pad's centre, each shifted by up
//     to a quarter of the sensor's sides as the seed says; a window with
//     less than 85 % of it on the pad is moved towards the pad's centre;
//   - each touch's grey levels are mapped linearly to the mean and contrast
//     of the board's touches of the sensor (dark stays dark).
// Touches are numbered 1 .. in that order: enrolment first, then probes, so
// that fp_eval --enrol (impressions x N) enrols the enrolment touches.
//
// Files: DIR/<finger>_<touch>.pgm, binary PGM of the sensor's size, and
// DIR/corpus.csv, one line per touch:
//   finger,impression,set,print,role,x,y,pad_share
// set is the --prints folder's number, print the file the touch comes from,
// role "enrol" or "probe", x,y the touch's top-left pixel in the (resampled)
// print and pad_share the share of the touch on the pad.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_capture.h"
#include "fp_corpus_parts.h"
#include "fp_cut_prints_core.h"
#include "fp_eval.h"
#include "fp_tool_args.h"
#include "fp_workers.h"
#include "sim/fp_finger.h"
#include "sim/fp_image_file.h"

namespace {

using fp::cut::Grey;
using fp::cut::Tone;
using fp::cut::Window;

constexpr const char* kUsage =
    "usage: fp_cut_prints (--chip ID | --size WxH) --prints DIR [--prints DIR ...] --seed S\n"
    "                     [--dpi D] [--enrol-impressions A-B] [--enrol-per-impression N]\n"
    "                     [--probe-impressions A-B] [--probes-per-impression N] [--jobs J]\n"
    "                     --out DIR [--force]\n"
    "  --chip ID                 a chip of the board (0x0415, 0x0423, 0x0422, ...): its sensor's\n"
    "                            size and resolution\n"
    "  --size WxH                a sensor of W columns and H rows (at the configuration's\n"
    "                            resolution for that size, else the board's sensors')\n"
    "  --prints DIR              a folder of prints <finger>_<impression>.pgm|bmp (8-bit grey,\n"
    "                            ridges dark, fingers 0..999); repeatable: the fingers of the\n"
    "                            n-th folder are named n*1000 + their number\n"
    "  --seed S                  seed of the probes' shifts\n"
    "  --dpi D                   the resolution of the prints of the --prints folders after it\n"
    "                            (up to the next --dpi): they are resampled to the sensor's\n"
    "                            (without it they are taken at the sensor's resolution)\n"
    "  --enrol-impressions A-B   impressions cut into enrolment touches (default 1-4)\n"
    "  --enrol-per-impression N  enrolment touches per impression, placed around the pad's\n"
    "                            centre, each impression between the places of the others\n"
    "                            (default 4)\n"
    "  --probe-impressions A-B   impressions cut into probes near the pad's centre, one each\n"
    "                            unless --probes-per-impression says more (default 5-8)\n"
    "  --probes-per-impression N probes cut from each probe impression, each at its own shift\n"
    "                            (default 1; the first is the one a single probe would be)\n"
    "  --jobs J                  processes (default: one per processor); the bytes do not\n"
    "                            depend on it\n"
    "  --out DIR                 folder for the touches, made with its parents; it must be empty\n"
    "  --force                   write into a folder that is not empty\n"
    "Output files:\n"
    "DIR/<finger>_<touch>.pgm (enrolment touches first, then the probes) and\n"
    "DIR/corpus.csv (finger,impression,set,print,role,x,y,pad_share: impression is the\n"
    "touch's number, as in its file's name, print the file of the --prints folder numbered set\n"
    "it is cut from, role enrol or probe, x,y its top-left pixel in that print at the\n"
    "sensor's resolution, pad_share the share of it on the finger pad). Says on stderr the\n"
    "resolution each folder is taken at. Refused before anything is written: prints smaller\n"
    "than the sensor, without a finger pad, without ridge structure (noise) or without a ridge\n"
    "pattern (orientations that do not agree from place to place: smoothed noise), a print\n"
    "the image reader refuses (cut short, two images in one file, larger than any print),\n"
    "and the same\n"
    "print twice (by its decoded pixels, whatever its path or format: the same folder given\n"
    "twice, a print saved again as BMP or PGM, lossily or with a few pixels changed; one print\n"
    "when at most 1 % of the pixels differ by more than 8 grey levels).\n";

struct Range {
  uint32_t first = 0;
  uint32_t last = 0;
};

struct FingerPrints {
  uint32_t set = 0;  // 1 ..
  std::string folder;
  double dpi = 0;  // the folder's prints' resolution; 0: the sensor's
  uint32_t number = 0;
  std::map<uint32_t, std::string> files;  // impression -> file name
};

struct Plan {
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint32_t sensor_dpi = 0;
  uint64_t seed = 0;
  Range enrol{1, 4};
  uint32_t per_impression = 4;
  Range probe{5, 8};
  uint32_t probes_per_impression = 1;
  std::string out;
  Tone tone;
  std::vector<FingerPrints> fingers;
};

uint64_t finger_id(const FingerPrints& f) { return uint64_t{f.set} * 1000 + f.number; }

// "A-B" with 1 <= A <= B <= 1000.
Range range_value(fp::tools::Args& args) {
  const std::string v = args.value();
  const size_t dash = v.find('-');
  uint64_t a = 0, b = 0;
  if (dash == std::string::npos || !parse_u64(v.substr(0, dash).c_str(), 1000, &a) ||
      !parse_u64(v.substr(dash + 1).c_str(), 1000, &b) || a < 1 || b < a) {
    args.bad("impressions A-B, from 1 to 1000 with A <= B (e.g. 1-4)");
  }
  return {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
}

// The digits of `s` as a number up to `max`; false for anything else.
bool digits(const std::string& s, uint64_t max, uint64_t* out) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() <= 9 &&
         parse_u64(s.c_str(), max, out);
}

// The prints of a folder, by finger. False with a message for a folder that
// cannot be read, an image whose name is not <finger>_<impression>, or one
// without images.
bool list_prints(const std::string& folder, double dpi, uint32_t set, std::vector<FingerPrints>* fingers,
                 std::string* error) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) {
    *error = folder + ": cannot open the folder";
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  std::map<uint64_t, FingerPrints> found;
  for (const std::string& name : names) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext != "pgm" && ext != "bmp") continue;
    const std::string stem = name.substr(0, dot);
    const size_t bar = stem.find('_');
    uint64_t finger = 0, impression = 0;
    if (bar == std::string::npos || !digits(stem.substr(0, bar), 999, &finger) ||
        !digits(stem.substr(bar + 1), 1000000, &impression) || impression < 1) {
      *error = folder + "/" + name + ": the name is not <finger>_<impression>." + ext +
               " with a finger from 0 to 999 and impressions from 1";
      return false;
    }
    FingerPrints& f = found[finger];
    f.set = set;
    f.folder = folder;
    f.dpi = dpi;
    f.number = static_cast<uint32_t>(finger);
    if (f.files.count(static_cast<uint32_t>(impression)) != 0) {
      *error = folder + "/" + name + ": impression " + std::to_string(impression) + " of finger " +
               std::to_string(finger) + " is also " + f.files[static_cast<uint32_t>(impression)];
      return false;
    }
    f.files[static_cast<uint32_t>(impression)] = name;
  }
  if (found.empty()) {
    *error = folder + ": no prints (<finger>_<impression>.pgm or .bmp)";
    return false;
  }
  for (auto& [number, f] : found) fingers->push_back(std::move(f));
  return true;
}

// A print as its file holds it (not resampled), or the reason it cannot be
// read: by the tools' one image reader (fp_eval's), a BMP by its format's
// rules, a file larger than any print can be refused before it is read.
bool decode_print(const std::string& path, Grey* out, std::string* error) {
  return fp::eval::read_image(path, &out->pixels, &out->width, &out->height, error, fp::eval::BmpRows::Format,
                              fp::eval::max_print_file_bytes());
}

// The same print twice (the same folder given twice, one file copied under
// two names, or saved again as BMP, as PGM with a comment, lossily, with a
// few pixels touched up, cropped by a few columns or shifted) would make one
// finger two, each the other's impostor with a print identical to its own:
// the false accepts fp_eval then counts are no impostors' at all. Every
// print the cut uses is compared by its decoded pixels: first the earlier
// prints' block sums against this one's at every shift
// (fp::cut::close_shifts), then pixel by pixel at the few shifts that come
// close (fp::cut::same_print_at); false with a message naming both files at
// the first pair found. 480 prints of 388 x 374 pixels take about 20 s of
// one processor: most shifts of two other prints part after a few blocks.
bool refuse_same_prints(const Plan& p, std::string* error) {
  struct Seen {
    std::string path;
    fp::cut::Look look;
  };
  std::vector<Seen> seen;
  Grey print, other;
  for (const FingerPrints& f : p.fingers) {
    for (const Range& r : {p.enrol, p.probe}) {
      for (uint32_t k = r.first; k <= r.last; ++k) {
        const auto it = f.files.find(k);
        if (it == f.files.end()) continue;
        const std::string path = f.folder + "/" + it->second;
        if (!decode_print(path, &print, error)) return false;
        const fp::cut::Look look = fp::cut::look(print, true);
        for (const Seen& s : seen) {
          const std::vector<fp::cut::Shift> shifts = fp::cut::close_shifts(s.look, look);
          if (shifts.empty()) continue;
          if (!decode_print(s.path, &other, error)) return false;
          if (std::any_of(shifts.begin(), shifts.end(),
                          [&](const fp::cut::Shift& at) { return fp::cut::same_print_at(other, print, at.dx, at.dy); })) {
            *error = path + " and " + s.path +
                     " hold the same print (the same pixels, or all but a few, perhaps cropped or shifted by a "
                     "few pixels): a finger given twice would be counted as its own impostor (the same --prints "
                     "folder twice, or a print saved again in another format?)";
            return false;
          }
        }
        fp::cut::Look first = look;
        first.phases.resize(1);
        seen.push_back({path, std::move(first)});
      }
    }
  }
  return true;
}

// The resolution of the board's sensors when they all share one (0 when
// they do not): a sensor of a --size the configuration has no row for is
// taken to have it.
uint32_t board_dpi() {
  uint32_t dpi = 0;
  for (const fp::tools::BoardChip& c : fp::tools::board_chips()) {
    fp_algo_built built{};
    fp_algo_build(c.width, c.height, &built);
    const uint32_t d = built.option != nullptr ? static_cast<uint32_t>(built.option->dpi) : 0;
    fp_algo_unbuild(&built, nullptr, nullptr);
    if (d == 0) continue;
    if (dpi != 0 && d != dpi) return 0;
    dpi = d;
  }
  return dpi;
}

// The grey mean and contrast of the board's touches of this sensor: the
// medians over touches of 8 fingers, placed as users place them.
Tone board_tone(uint16_t rows, uint16_t cols) {
  std::vector<double> means, contrasts;
  std::vector<uint8_t> img(static_cast<size_t>(rows) * cols);
  for (uint32_t i = 1; i <= 8; ++i) {
    const auto seed = static_cast<uint32_t>(mix(0x70E5 + i));
    fp_finger* f = fp_finger_create(seed);
    if (f == nullptr) continue;
    const fp_sim_pose pose = fp::capture::random_touch(seed, mix(seed), rows, cols, 0.9, nullptr);
    if (fp_finger_touch_grey(f, &pose, rows, cols, img.data()) == 0) {
      const Tone t = fp::cut::tone_of(img.data(), img.size());
      means.push_back(t.mean);
      contrasts.push_back(t.contrast);
    }
    fp_finger_release(f);
  }
  Tone t;
  if (means.empty()) return t;
  std::sort(means.begin(), means.end());
  std::sort(contrasts.begin(), contrasts.end());
  t.mean = means[means.size() / 2];
  t.contrast = contrasts[contrasts.size() / 2];
  return t;
}

// A print at the sensor's resolution, or the reason it cannot be used.
bool load_print(const Plan& p, const std::string& path, double dpi, Grey* print, std::string* error) {
  Grey raw;
  if (!decode_print(path, &raw, error)) return false;
  const double scale = dpi > 0 ? p.sensor_dpi / dpi : 1.0;
  if (!fp::cut::resample(raw, scale, 4 * FP_IMAGE_MAX_SIDE, print)) {
    *error = path + ": cannot be resampled by " + std::to_string(scale);
    return false;
  }
  return true;
}

// Cuts a finger's touches into the output folder; with !write only checks
// that every print it needs can give them.
bool cut_finger(const Plan& p, const FingerPrints& f, bool write) {
  const uint64_t id = finger_id(f);
  std::string lines;
  uint32_t touch = 1;
  auto cut_impression = [&](uint32_t impression, bool enrol) {
    const std::string path = f.folder + "/" + f.files.at(impression);
    Grey print;
    std::string error;
    if (!load_print(p, path, f.dpi, &print, &error)) {
      fprintf(stderr, "\nfp_cut_prints: %s\n", error.c_str());
      return false;
    }
    const fp::cut::Pad pad = fp::cut::find_pad(print);
    error = fp::cut::refusal(print, pad, p.cols, p.rows);
    if (!error.empty()) {
      fprintf(stderr, "\nfp_cut_prints: %s: %s%s\n", path.c_str(), error.c_str(),
              f.dpi > 0 ? (" (at " + std::to_string(p.sensor_dpi) + " dpi)").c_str() : "");
      return false;
    }
    if (!write) return true;
    std::vector<Window> windows;
    if (enrol) {
      windows = fp::cut::enrol_windows(pad, p.cols, p.rows, p.per_impression, impression - p.enrol.first,
                                       p.enrol.last - p.enrol.first + 1);
    } else {
      const uint64_t draw = mix(mix(p.seed ^ 0xC07) ^ (id << 20) ^ impression);
      for (uint32_t j = 0; j < p.probes_per_impression; ++j) {
        windows.push_back(fp::cut::probe_window(pad, p.cols, p.rows, j == 0 ? draw : mix(draw ^ j)));
      }
    }
    for (const Window& w : windows) {
      const std::vector<uint8_t> img = fp::cut::cut_window(print, w, p.cols, p.rows, p.tone);
      const std::string name = p.out + "/" + std::to_string(id) + "_" + std::to_string(touch) + ".pgm";
      if (!fp::tools::write_pgm("\nfp_cut_prints", name, img.data(), p.cols, p.rows)) return false;
      char place[96];
      snprintf(place, sizeof place, "%s,%d,%d,%.4f\n", enrol ? "enrol" : "probe", w.x, w.y, w.pad_share);
      lines += std::to_string(id) + "," + std::to_string(touch) + "," + std::to_string(f.set) + "," +
               f.files.at(impression) + "," + place;
      ++touch;
    }
    return true;
  };
  for (uint32_t k = p.enrol.first; k <= p.enrol.last; ++k) {
    if (!cut_impression(k, true)) return false;
  }
  for (uint32_t k = p.probe.first; k <= p.probe.last; ++k) {
    if (!cut_impression(k, false)) return false;
  }
  if (!write) return true;
  if (fp::tools::write_corpus_part(p.out, id, lines)) return true;
  fp::tools::write_failed("\nfp_cut_prints", fp::tools::corpus_part_path(p.out, id), errno);
  return false;
}

bool merge_csv(const Plan& p) {
  std::vector<uint64_t> ids;
  for (const FingerPrints& f : p.fingers) ids.push_back(finger_id(f));
  return fp::tools::merge_corpus_parts(p.out, "finger,impression,set,print,role,x,y,pad_share", ids);
}

int cut(Plan& p, const std::vector<std::pair<std::string, double>>& folders, uint32_t jobs, const char* dpi_source);

}  // namespace

int main(int argc, char** argv) {
  Plan p;
  uint64_t jobs = fp::tools::default_jobs();
  bool have_seed = false;
  bool force = false;
  std::vector<std::pair<std::string, double>> folders;  // with the --dpi before it
  double dpi = 0;
  bool dpi_pending = false;  // a --dpi with no --prints after it yet
  // The sensor given by one of --chip and --size: the other would drop it
  // without a word.
  std::string sensor_option;
  fp::tools::Args args("fp_cut_prints", kUsage, argc, argv);
  while (args.next()) {
    if (args.option("--chip")) {
      if (sensor_option == "--size") args.fail("--size and --chip both give the sensor's size: give one of them");
      sensor_option = "--chip";
      args.chip(&p.cols, &p.rows);
    } else if (args.option("--size")) {
      if (sensor_option == "--chip") args.fail("--chip and --size both give the sensor's size: give one of them");
      sensor_option = "--size";
      args.size(16, 1024, &p.cols, &p.rows);
    } else if (args.option("--prints", fp::tools::Args::kRepeats)) {
      folders.emplace_back(args.text(), dpi);
      dpi_pending = false;
    } else if (args.option("--seed")) {
      p.seed = args.number(0, UINT64_MAX);
      have_seed = true;
    } else if (args.option("--dpi", fp::tools::Args::kRepeats)) {
      // One --dpi before each group of --prints: a second one before any
      // folder would drop the first without a word.
      if (dpi_pending) args.fail("--dpi given twice before a --prints: give one resolution for the folders after it");
      dpi = args.real(100, 5000);
      dpi_pending = true;
    } else if (args.option("--enrol-impressions")) {
      p.enrol = range_value(args);
    } else if (args.option("--enrol-per-impression")) {
      p.per_impression = static_cast<uint32_t>(args.number(1, 64));
    } else if (args.option("--probe-impressions")) {
      p.probe = range_value(args);
    } else if (args.option("--probes-per-impression")) {
      p.probes_per_impression = static_cast<uint32_t>(args.number(1, 64));
    } else if (args.option("--jobs")) {
      jobs = args.number(1, 256);
    } else if (args.option("--out")) {
      p.out = args.text();
    } else if (args.flag("--force")) {
      force = true;
    } else {
      args.unknown();
    }
  }
  args.need(p.rows != 0, "--chip or --size");
  args.need(!folders.empty(), "--prints");
  args.need(have_seed, "--seed");
  args.need(!p.out.empty(), "--out");
  if (p.enrol.last >= p.probe.first && p.probe.last >= p.enrol.first) {
    args.fail("--enrol-impressions and --probe-impressions overlap: a probe cut from an enrolled impression "
              "would be compared with itself");
  }
  if (folders.size() > 999) args.fail("at most 999 --prints folders");
  // The sensor's resolution is the chip configuration's.
  fp_algo_built built{};
  fp_algo_build(p.cols, p.rows, &built);  // as fp_eval builds it: columns first
  p.sensor_dpi = built.option != nullptr ? static_cast<uint32_t>(built.option->dpi) : 0;
  fp_algo_unbuild(&built, nullptr, nullptr);
  // A --size without a row of its own: the resolution every sensor of the
  // board has.
  const char* dpi_source = "the configuration's";
  if (p.sensor_dpi == 0) {
    p.sensor_dpi = board_dpi();
    dpi_source = "the board's sensors'";
  }
  if (dpi != (folders.empty() ? 0 : folders.back().second)) {
    args.fail("--dpi after the last --prints holds for no folder: give it before the --prints folders it is for");
  }
  if (std::any_of(folders.begin(), folders.end(), [](const auto& f) { return f.second > 0; }) && p.sensor_dpi == 0) {
    args.fail("--dpi: no resolution is known for a sensor of " + fp::tools::size_text(p.cols, p.rows) +
              "; give a --chip");
  }
  args.refuse_filled_out(p.out, force);
  // The folder is made (and tried) before the prints are read: a run that
  // cannot write stops before its work. A run refused later leaves no
  // folder it made behind.
  const std::string made = fp::tools::first_missing_folder(p.out);
  fp::tools::need_output_folder("fp_cut_prints", "--out", p.out);
  const int rc = cut(p, folders, static_cast<uint32_t>(jobs), dpi_source);
  if (rc != 0) fp::tools::remove_empty_folders(made);
  return rc;
}

namespace {

// The run once the output folder is there: 0, or 1 after a message.
int cut(Plan& p, const std::vector<std::pair<std::string, double>>& folders, uint32_t jobs, const char* dpi_source) {
  std::string error;
  // The resolution each folder is taken at, said where no --dpi gave it.
  for (const auto& [folder, folder_dpi] : folders) {
    if (folder_dpi > 0) {
      fprintf(stderr, "fp_cut_prints: %s: prints at %g dpi, resampled to the sensor's %u dpi (%s)\n", folder.c_str(),
              folder_dpi, p.sensor_dpi, dpi_source);
    } else {
      fprintf(stderr,
              "fp_cut_prints: %s: no --dpi given before it: its prints are taken at the sensor's resolution%s, not "
              "resampled\n",
              folder.c_str(), p.sensor_dpi > 0 ? (" (" + std::to_string(p.sensor_dpi) + " dpi, " + dpi_source + ")").c_str() : "");
    }
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    if (!list_prints(folders[i].first, folders[i].second, static_cast<uint32_t>(i + 1), &p.fingers, &error)) {
      fprintf(stderr, "fp_cut_prints: %s\n", error.c_str());
      return 1;
    }
  }
  for (const FingerPrints& f : p.fingers) {
    for (const Range& r : {p.enrol, p.probe}) {
      for (uint32_t k = r.first; k <= r.last; ++k) {
        if (f.files.count(k) == 0) {
          fprintf(stderr, "fp_cut_prints: %s: impression %u of finger %u is missing\n", f.folder.c_str(), k, f.number);
          return 1;
        }
      }
    }
  }
  if (!refuse_same_prints(p, &error)) {
    fprintf(stderr, "fp_cut_prints: %s; nothing written\n", error.c_str());
    return 1;
  }
  // Every print is checked before anything is written: a refused one
  // leaves no half corpus behind.
  const auto fingers = static_cast<uint32_t>(p.fingers.size());
  if (!fp::tools::run_workers("fp_cut_prints: checking", fingers, jobs,
                              [&](uint32_t, uint32_t i) { return cut_finger(p, p.fingers[i], false); })) {
    fprintf(stderr, "fp_cut_prints: nothing written\n");
    return 1;
  }
  p.tone = board_tone(p.rows, p.cols);
  const bool ok = fp::tools::run_workers("fp_cut_prints", fingers, jobs,
                                         [&](uint32_t, uint32_t i) { return cut_finger(p, p.fingers[i], true); });
  if (!ok) {
    fprintf(stderr, "fp_cut_prints: failed\n");
    return fp::tools::failure_exit();
  }
  if (!merge_csv(p)) return fp::tools::write_failed("fp_cut_prints", p.out + "/corpus.csv", errno);
  const uint32_t per_finger =
      (p.enrol.last - p.enrol.first + 1) * p.per_impression + (p.probe.last - p.probe.first + 1) * p.probes_per_impression;
  printf("fp_cut_prints: %zu fingers, %u touches each (%u enrolment, then probes) of %s in %s; grey mean %.1f, "
         "contrast %.1f as the board's touches\n",
         p.fingers.size(), per_finger, (p.enrol.last - p.enrol.first + 1) * p.per_impression,
         fp::tools::size_text(p.cols, p.rows).c_str(), p.out.c_str(), p.tone.mean, p.tone.contrast);
  return 0;
}

}  // namespace
