// Image folders and the chip's settings.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_eval.h"
#include "fp_ta_config.h"
#include "fp_tool_args.h"
#include "qmx_algorithm.h"
#include "qmx_verifier.h"
#include "sim/fp_image_file.h"
#include "sim/fp_sim.h"

namespace fp::eval {
namespace {

// Lowercases ASCII letters only, so an extension check such as "PGM" against "pgm" does not depend
// on the locale; every other byte passes unchanged.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// True only for a non-empty run of ASCII digits, so an empty label or impression never counts as a
// number.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Labels that are numbers sort as numbers, before the others.
bool label_less(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  // When exactly one label is numeric, that one comes first: the result is true when a is numeric
  // and b is not.
  if (na != nb) return na;
  if (na) {
    // Leading zeros are dropped before comparing, so "007" and "7" compare equal here. An all-zero
    // label becomes empty, because find_first_not_of gives npos and min clamps it to the size.
    const std::string ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // The shorter digit string is the smaller number, and no integer conversion is needed: "9"
    // sorts before "10" because it has 1 digit against 2.
    if (ta.size() != tb.size()) return ta.size() < tb.size();
    if (ta != tb) return ta < tb;
  }
  // Ties such as "007" against "7" fall back to plain string order, and non-numeric labels use
  // that order directly, so every pair of distinct labels has a defined order.
  return a < b;
}

using fp::tools::size_text;

// These are the six ASCII white-space bytes, which a PGM header allows between its fields.
bool space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and '#' comments of a PGM from *pos.
void skip_pgm_space(const std::vector<uint8_t>& b, size_t* pos) {
  // Stops at the first byte that is neither white space nor inside a comment, or at the end of the
  // buffer. A comment runs up to the next line break, and the next pass skips that break as white
  // space.
  while (*pos < b.size()) {
    if (space(b[*pos])) {
      ++*pos;
    } else if (b[*pos] == '#') {
      while (*pos < b.size() && b[*pos] != '\n' && b[*pos] != '\r') ++*pos;
    } else {
      return;
    }
  }
}

// A PGM header number (at most 9 digits) at *pos; false when there is none.
bool pgm_header_number(const std::vector<uint8_t>& b, size_t* pos, uint64_t* out) {
  skip_pgm_space(b, pos);
  uint64_t v = 0;
  int digits = 0;
  // Reads at most ten digits. A tenth digit makes the result false, so a width such as 1234567890
  // is refused rather than taken as a number.
  while (*pos < b.size() && b[*pos] >= '0' && b[*pos] <= '9' && digits < 10) {
    v = v * 10 + (b[*pos] - '0');
    ++*pos;
    ++digits;
  }
  *out = v;
  return digits > 0 && digits <= 9;
}


// The images against the touches corpus.csv lists: the same set.
bool check_against_list(const std::string& dir, const std::map<std::string, std::map<int, std::string>>& files,
                        std::string* error) {
  // corpus.csv is looked for in the image folder itself.
  const std::string list_path = dir + "/corpus.csv";
  FILE* f = fopen(list_path.c_str(), "rb");
  if (f == nullptr) {
    *error = list_path + ": cannot be read (" + strerror(errno) + ")";
    return false;
  }
  std::string text;
  char chunk[65536];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  std::vector<std::pair<std::string, int>> touches;
  if (!parse_corpus_list(text, &touches, error)) {
    *error = list_path + ": " + *error;
    return false;
  }
  std::map<std::string, std::map<int, bool>> listed;
  // This is the set of listed (finger, impression) pairs, used to find images on disk that the
  // list does not name.
  for (const auto& [finger, k] : touches) listed[finger][k] = true;
  std::vector<std::string> unlisted;
  for (const auto& [finger, impressions] : files) {
    for (const auto& [k, name] : impressions) {
      // count is checked first, so operator[] is only reached for fingers already present and adds
      // no empty entry.
      if (listed.count(finger) == 0 || listed[finger].count(k) == 0) unlisted.push_back(name);
    }
  }
  if (!unlisted.empty()) {
    std::string some;
    // Only the first three unlisted names are quoted, and "..." marks the rest. They come in label
    // order and then impression order, as the maps iterate.
    for (size_t i = 0; i < unlisted.size() && i < 3; ++i) some += (i ? ", " : "") + unlisted[i];
    *error = dir + ": " + std::to_string(unlisted.size()) + " image" + (unlisted.size() == 1 ? "" : "s") + " (" +
             some + (unlisted.size() > 3 ? ", ..." : "") +
             ") not listed in corpus.csv: left from another corpus? Write the corpus to an empty folder";
    return false;
  }
  // This is the reverse direction: every listed touch must have an image. Together with the loop
  // above, the two sets must be equal. Duplicate lines in the list pass both checks.
  for (const auto& [finger, k] : touches) {
    const auto it = files.find(finger);
    if (it == files.end() || it->second.count(k) == 0) {
      *error = list_path + " lists impression " + std::to_string(k) + " of finger " + finger +
               ", but its image is missing";
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns a readable reason when a PGM or BMP is cut short or carries bytes after its image, and
// an empty string otherwise. The empty string is also returned for unknown formats and
// out-of-range header values, which fp_image_decode then refuses.
std::string image_layout_problem(const std::vector<uint8_t>& b) {
  const auto text = [](uint64_t v) { return std::to_string(v); };
  // P5 is binary PGM and P2 is plain text PGM. Both headers hold the width, the height and maxval,
  // in that order.
  if (b.size() >= 2 && b[0] == 'P' && (b[1] == '5' || b[1] == '2')) {
    size_t pos = 2;
    uint64_t w = 0, h = 0, maxval = 0;
    if (!pgm_header_number(b, &pos, &w) || !pgm_header_number(b, &pos, &h) || !pgm_header_number(b, &pos, &maxval)) {
      // The file ends inside the header (its width, height or maxval is
      // missing): a file cut short, not some other format.
      if (pos >= b.size()) return "truncated: the file ends in the PGM header, after " + text(b.size()) + " bytes";
      return {};
    }
    // Header values out of range are not a layout problem. Returning empty leaves them for the
    // decoder to report.
    if (w == 0 || h == 0 || w > FP_IMAGE_MAX_SIDE || h > FP_IMAGE_MAX_SIDE || maxval == 0 || maxval > 255) {
      return {};
    }
    const uint64_t pixels = w * h;
    size_t end = 0;  // the first byte after the raster
    if (b[1] == '5') {
      // In P5 one white-space byte follows maxval before the raster, so it is not counted. For
      // example, a 2x2 image whose header number ends at pos 11 needs at least 16 bytes.
      const uint64_t have = pos < b.size() ? b.size() - pos - 1 : 0;
      if (have < pixels) {
        return "truncated: the header promises " + size_text(static_cast<uint32_t>(w), static_cast<uint32_t>(h)) +
               " pixels (" + text(pixels) + " bytes), the file holds " + text(have);
      }
      // end is the position after that separator byte and one byte per pixel.
      end = pos + 1 + pixels;
    } else {
      uint64_t values = 0, v = 0;
      while (values < pixels && pgm_header_number(b, &pos, &v)) ++values;
      if (values < pixels) {
        skip_pgm_space(b, &pos);
        if (pos < b.size()) return {};  // not a number: the decoder's fault to name
        return "truncated: the header promises " + size_text(static_cast<uint32_t>(w), static_cast<uint32_t>(h)) +
               " pixels, the file holds " + text(values);
      }
      end = pos;
    }
    // White space after the raster is allowed; anything else is reported.
    size_t next = end;
    while (next < b.size() && space(b[next])) ++next;
    if (next < b.size()) {
      // A 'P' followed by '1' to '7' is taken as the magic number of another Netpbm image.
      if (b.size() - next >= 2 && b[next] == 'P' && b[next + 1] >= '1' && b[next + 1] <= '7') {
        return "holds more than one image (another begins at byte " + text(next) +
               "): one image a file, or the first would be taken for all";
      }
      return text(b.size() - next) + " bytes follow the image's " + text(pixels) +
             " pixels: a damaged file, or more than one image";
    }
    return {};
  }
  // A file starting with "BM" that is shorter than the 14-byte file header plus the 40-byte info
  // header cannot hold a whole BMP.
  if (b.size() >= 2 && b.size() < 54 && b[0] == 'B' && b[1] == 'M') {
    return "truncated: a BMP's headers take 54 bytes, the file holds " + text(b.size());
  }
  if (b.size() >= 54 && b[0] == 'B' && b[1] == 'M') {
    // BMP header fields are little-endian.
    const auto le32 = [&](size_t at) {
      return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
             static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    };
    // Offset 10 holds the start of the pixel array, 18 the width, 22 the signed height and 28 the
    // bits per pixel. Only 8-bit images are checked further.
    const uint32_t offset = le32(10);
    const auto w = static_cast<int32_t>(le32(18)), h = static_cast<int32_t>(le32(22));
    if (w <= 0 || h == 0 || h == INT32_MIN || static_cast<uint32_t>(w) > FP_IMAGE_MAX_SIDE) return {};
    // A negative height marks rows stored top-down; the row count is its magnitude.
    const uint64_t rows = static_cast<uint64_t>(h < 0 ? -static_cast<int64_t>(h) : h);
    if (rows > FP_IMAGE_MAX_SIDE || b[28] != 8 || b[29] != 0) return {};
    // Each row is padded to a multiple of 4 bytes. Width 5 gives 8 bytes a row, so 10 rows after
    // an offset of 1078 need 1158 bytes.
    const uint64_t need = uint64_t{offset} + ((static_cast<uint64_t>(w) + 3) & ~uint64_t{3}) * rows;
    if (b.size() < need) {
      return "truncated: the header promises " + size_text(static_cast<uint32_t>(w), static_cast<uint32_t>(rows)) +
             " pixels up to byte " + text(need) + ", the file holds " + text(b.size()) + " bytes";
    }
  }
  return {};
}

uint64_t max_image_file_bytes() {
  // Plain PGM spends at most four characters on a pixel ("255 "); headers,
  // comments, a BMP's palette and row padding fit in the rest.
  return 4ull * fp::tools::largest_sensor_pixels() + 4096;
}

// Uses the same per-pixel allowance as max_image_file_bytes, but over the largest image side
// squared instead of the board's sensors.
uint64_t max_print_file_bytes() { return 4ull * FP_IMAGE_MAX_SIDE * FP_IMAGE_MAX_SIDE + 4096; }

// Reads a whole file under a byte cap, checks its layout, decodes it with fp_image_decode and
// copies the pixels out. width and height are set only on success. A max_bytes of 0 selects the
// sensor-derived cap, and every failure puts a path-prefixed reason in error.
bool read_image(const std::string& path, std::vector<uint8_t>* pixels, uint32_t* width, uint32_t* height,
                std::string* error, BmpRows rows, uint64_t max_bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": cannot be read (" + strerror(errno) + ")";
    return false;
  }
  const bool touch = max_bytes == 0;
  const uint64_t cap = touch ? max_image_file_bytes() : max_bytes;
  struct stat st {};
  std::vector<uint8_t> bytes;
  // fstat lets an oversized file be refused before anything is read. When fstat fails, the size
  // check inside the loop still applies.
  bool large = fstat(fileno(f), &st) == 0 && static_cast<uint64_t>(st.st_size) > cap;
  uint8_t chunk[65536];
  size_t n = 0;
  // The cap holds for files that grow while they are read, too.
  while (!large && (n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + n);
    large = bytes.size() > cap;
  }
  const bool failed = ferror(f) != 0;
  // errno is taken before fclose can change it. EIO is used when the failed read left errno at 0.
  const int read_errno = errno != 0 ? errno : EIO;
  fclose(f);
  if (large) {
    *error = path + ": " + (st.st_size > 0 ? std::to_string(st.st_size) : "over " + std::to_string(cap)) +
             " bytes, larger than " +
             (touch ? std::string("any image of the board's sensors") : "an image this tool reads") + " can be (at most " +
             std::to_string(cap) + " bytes); not read";
    return false;
  }
  if (failed) {
    *error = path + ": cannot be read (" + strerror(read_errno) + ")";
    return false;
  }
  const std::string problem = image_layout_problem(bytes);
  if (!problem.empty()) {
    *error = path + ": " + problem;
    return false;
  }
  uint8_t* decoded = nullptr;
  uint32_t w = 0, h = 0;
  if (fp_image_decode(bytes.data(), bytes.size(), &decoded, &w, &h) != 0) {
    *error = path + ": not an 8-bit PGM or BMP image";
    return false;
  }
  // The decoder's buffer is copied and then freed at once. The copy holds w*h bytes, row after
  // row.
  pixels->assign(decoded, decoded + static_cast<size_t>(w) * h);
  fp_image_free(decoded);
  // The decoder shows a bottom-up BMP the right way up; the HAL's captures
  // keep the sensor's rows in the order it wrote them, so they are taken as
  // stored.
  if (rows == BmpRows::HalCapture && bytes.size() >= 26 && bytes[0] == 'B' && bytes[1] == 'M') {
    // This is the signed height from the BMP info header at offset 22, read little-endian.
    const int32_t stored_height = static_cast<int32_t>(static_cast<uint32_t>(bytes[22]) | bytes[23] << 8 |
                                                       bytes[24] << 16 | static_cast<uint32_t>(bytes[25]) << 24);
    // A positive height means the rows are stored bottom-up. Swapping row r with row h-1-r for the
    // first h/2 rows restores that stored order; for an odd h, the middle row stays where it is.
    if (stored_height > 0) {
      for (uint32_t r = 0; r < h / 2; ++r) {
        std::swap_ranges(pixels->begin() + static_cast<ptrdiff_t>(r) * w,
                         pixels->begin() + static_cast<ptrdiff_t>(r + 1) * w,
                         pixels->begin() + static_cast<ptrdiff_t>(h - 1 - r) * w);
      }
    }
  }
  *width = w;
  *height = h;
  return true;
}

// Parses corpus.csv text into (finger, impression) pairs in file order. Columns after the second
// are ignored and blank lines are skipped. touches is cleared first, so after a failure it holds
// the lines parsed up to that point.
bool parse_corpus_list(const std::string& text, std::vector<std::pair<std::string, int>>* touches,
                       std::string* error) {
  touches->clear();
  size_t line_start = 0;
  int line_number = 0;
  while (line_start < text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    std::string line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    ++line_number;
    // CRLF line endings are accepted by dropping a trailing carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line_number == 1) {
      if (line.rfind("finger,impression", 0) != 0) {
        *error = "line 1 is not the header finger,impression,...";
        return false;
      }
      continue;
    }
    if (line.empty()) continue;
    // Only the first two fields are read: "left,02,extra" gives finger "left" and impression 2.
    const size_t c1 = line.find(',');
    const size_t c2 = c1 == std::string::npos ? std::string::npos : line.find(',', c1 + 1);
    const std::string finger = line.substr(0, c1);
    const std::string impression =
        c1 == std::string::npos ? "" : line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    // The six-digit limit keeps std::stoi within int, and "0" or "000" fail the at-least-1 test. A
    // finger holding a slash or backslash is refused.
    if (finger.empty() || finger.find_first_of("/\\") != std::string::npos || !all_digits(impression) ||
        impression.size() > 6 || std::stoi(impression) < 1) {
      *error = "line " + std::to_string(line_number) + " does not begin with a finger and an impression from 1";
      return false;
    }
    touches->emplace_back(finger, std::stoi(impression));
  }
  return true;
}

// Builds a Corpus from a folder of <finger>_<impression>.pgm or .bmp images. Names are collected
// and sorted, parsed into a finger-to-impression-to-file map and checked against corpus.csv when
// it is present. Each image is then read in label and impression order and held to the given
// sensor size. The first problem stops the load, with its reason in error; out is reset at the
// start.
bool load_folder(const std::string& dir, uint32_t width, uint32_t height, Corpus* out, std::string* error,
                 BmpRows rows) {
  *out = Corpus{};
  out->width = width;
  out->height = height;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *error = dir + ": cannot open the folder (" + strerror(errno) + ")";
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  closedir(d);
  // Sorting makes the scan, and so which error is reported first, independent of the order readdir
  // returns.
  std::sort(names.begin(), names.end());

  std::map<std::string, std::map<int, std::string>> files;  // finger -> number -> file
  std::string matching_size_file;
  bool have_list = false;
  for (const std::string& name : names) {
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
    const std::string path = dir + "/" + name;
    struct stat st {};
    // corpus.csv is only noted here; it is compared once every image name is known.
    if (name == "corpus.csv") {
      have_list = true;
      continue;
    }
    // Other files are counted, not refused, so the folder may hold notes or other data.
    if (ext != "pgm" && ext != "bmp") {
      ++out->ignored_files;
      continue;
    }
    // A .pgm or .bmp name that is not a regular file, such as a directory, stops the load.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = path + ": not a readable file";
      return false;
    }
    const std::string stem = name.substr(0, dot);
    // The last underscore splits the label from the number, so labels may hold underscores
    // themselves: "left_index_3.pgm" gives finger "left_index" and impression 3.
    const size_t bar = stem.rfind('_');
    const std::string label = bar == std::string::npos ? "" : stem.substr(0, bar);
    const std::string number = bar == std::string::npos ? "" : stem.substr(bar + 1);
    if (label.empty() || !all_digits(number) || number.size() > 6 || std::stoi(number) < 1) {
      *error = path + ": the name is not <finger>_<impression>." + ext + " with impressions numbered from 1";
      return false;
    }
    const int k = std::stoi(number);
    auto& slot = files[label];
    // Two names for one impression, such as "a_1.pgm" and "a_01.bmp", are refused. The message
    // quotes the name met earlier in sorted order.
    if (slot.count(k) != 0) {
      *error = path + ": impression " + std::to_string(k) + " of finger " + label + " is also " + slot[k];
      return false;
    }
    slot[k] = name;
  }
  if (files.empty()) {
    *error = dir + ": no images (<finger>_<impression>.pgm or .bmp)";
    return false;
  }
  // The list is compared before any image is read, so a folder that does not match fails before
  // decoding starts.
  if (have_list && !check_against_list(dir, files, error)) return false;
  out->listed = have_list;
  std::vector<std::string> labels;
  for (const auto& [label, impressions] : files) labels.push_back(label);
  std::sort(labels.begin(), labels.end(), label_less);
  for (const std::string& label : labels) {
    const auto& impressions = files[label];
    Finger finger;
    finger.label = label;
    int expected = 1;
    // The inner map yields impressions in ascending order, so a gap shows as the first k that
    // differs from the expected count. Impressions 1, 2 and 4 fail at 4, naming impression 3 as
    // missing.
    for (const auto& [k, name] : impressions) {
      if (k != expected) {
        *error = dir + "/" + name + ": impression " + std::to_string(expected) + " of finger " + label +
                 " is missing (impressions are numbered from 1 without gaps)";
        return false;
      }
      ++expected;
      Impression imp;
      imp.file = name;
      imp.number = k;
      uint32_t w = 0, h = 0;
      if (!read_image(dir + "/" + name, &imp.pixels, &w, &h, error, rows)) return false;
      // Every image must have the sensor size passed in. When an earlier image did match, its name
      // is quoted to show that the folder mixes sizes.
      if (w != width || h != height) {
        *error = dir + "/" + name + ": " + size_text(w, h) + " pixels, but the sensor gives " +
                 size_text(width, height) +
                 (matching_size_file.empty() ? "" : " (as " + matching_size_file + " has: images of mixed sizes)");
        return false;
      }
      if (matching_size_file.empty()) matching_size_file = name;
      finger.impressions.push_back(std::move(imp));
    }
    out->fingers.push_back(std::move(finger));
  }
  return true;
}

// Checks that each finger can give enrol impressions to enrolment and still keep at least one
// impression for verification.
bool check_protocol(const Corpus& corpus, int enrol, std::string* error) {
  if (corpus.fingers.empty()) {
    *error = "no fingers";
    return false;
  }
  if (enrol < 1) {
    *error = "enrolment needs at least one impression";
    return false;
  }
  // The case where every finger has a single impression is tested first, for its clearer message.
  // Otherwise the loop below would only name the first such finger.
  const bool single = std::all_of(corpus.fingers.begin(), corpus.fingers.end(),
                                  [](const Finger& f) { return f.impressions.size() == 1; });
  if (single) {
    *error = "every finger has a single impression: nothing to enrol and compare";
    return false;
  }
  for (const Finger& f : corpus.fingers) {
    // A finger needs strictly more than enrol impressions. With enrol 3, a finger with 3
    // impressions fails and one with 4 leaves one probe.
    if (static_cast<int>(f.impressions.size()) <= enrol) {
      *error = "finger " + f.label + " has " + std::to_string(f.impressions.size()) + " impression" +
               (f.impressions.size() == 1 ? "" : "s") + " and enrolment takes " + std::to_string(enrol) +
               ": none is left to verify";
      return false;
    }
  }
  return true;
}

// Fills Chip from the simulated sensor size and from the algorithm configuration built for that
// size. It fails for an unknown hw_id or for a size with no configuration. The built algorithm is
// released on both paths, so out keeps only plain values.
bool setup_chip(uint16_t hw_id, Chip* out, std::string* error) {
  char id[16];
  // The hex id used in messages: hw_id 10 prints as 0x000a.
  snprintf(id, sizeof id, "0x%04x", hw_id);
  uint16_t rows = 0, cols = 0;
  // A zero return marks an unknown chip.
  if (fp_sim_sensor_size(hw_id, &rows, &cols) == 0) {
    *error = std::string("unknown chip ") + id;
    return false;
  }
  // The configuration is built once for the process, as the trusted
  // application builds it at INIT; a second chip keeps the first one's.
  if (fp_config == nullptr && fp_ta_config_init(hw_id) != 0) {
    *error = "cannot build the configuration";
    return false;
  }
  out->hw_id = hw_id;
  out->width = cols;
  out->height = rows;
  out->min_coverage = fp_config->min_coverage;
  fp_algo_built built{};
  // cols is passed as the width and rows as the height, matching out->width and out->height.
  fp_algo_build(cols, rows, &built);
  if (built.option == nullptr || built.algorithm == nullptr) {
    *error = std::string("chip ") + id + " (" + size_text(cols, rows) + ") has no algorithm configuration";
    fp_algo_unbuild(&built, nullptr, nullptr);
    return false;
  }
  out->configuration = built.option->algo_name;
  out->enrol_samples = built.option->enr_samples;
  out->verify_level = fp_algo_level(built.option->verify_level);
  // Decisions need the threshold table of a model of the deciding verifier.
  out->decisions = false;
  const qmx_verifier_descriptor* verifier = qmx_algorithm_last_decision_verifier(built.algorithm);
  const qmx_verifier_model* const* models = qmx_algorithm_get_models(built.algorithm);
  // models is a null-terminated array. One model of the deciding verifier that carries thresholds
  // is enough to set decisions.
  for (int i = 0; models != nullptr && models[i] != nullptr; ++i) {
    if (models[i]->verifier == verifier && models[i]->thresholds != nullptr) out->decisions = true;
  }
  fp_algo_unbuild(&built, nullptr, nullptr);
  return true;
}

void set_enrol_samples(int samples) { setProperty(FP_ALGO_PROP_ENR_SAMPLES, samples); }

}  // namespace fp::eval
