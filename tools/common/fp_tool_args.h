// The command-line convention of every program under tools/, in one place,
// so that a person who learnt one tool knows them all:
//   - `--help` (or `-h`) prints the usage to stdout and exits 0;
//   - a usage error (an unknown option, a missing value, a value out of
//     range, a missing required option) names the option, the value and what
//     is allowed (the board's chips listed), points to --help and exits 2;
//   - a size on the command line is WxH, width (columns) first, and every
//     size a tool prints is "W x H";
//   - an option that takes one value is given once (options meant to repeat
//     are declared so), a value never looks like an option (`--label --out`
//     is a missing label, not the label "--out"), and options that
//     contradict each other are refused by a rule the tool declares;
//   - output folders (and the folders of output files) are created with
//     their parents, and checked to take files, before any work starts; a
//     failure names the path and the system's reason ("No space left on
//     device", "Permission denied");
//   - one exit code per kind of fault, as the Python tools'
//     (tools/common/fp_tool_args.py): 1 an input that is missing or does not
//     parse, 2 a usage error, 3 an output that cannot be written, 4 a
//     program or module the tool needs is missing.
// Also two small pieces the corpus tools share: a SplitMix64 step for seeded
// draws and strict parsing of unsigned numbers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fp/vorantis_chip_table.h"
#include "sim/fp_image_file.h"
#include "sim/fp_sim.h"

inline uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A whole unsigned number (decimal, or hex after 0x) no larger than `max`.
inline bool parse_u64(const char* s, uint64_t max, uint64_t* out) {
  errno = 0;
  char* end = nullptr;
  if (*s == '-' || *s == '+' || *s == ' ') return false;
  const bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const unsigned long long v = strtoull(s, &end, hex ? 16 : 10);
  if (errno != 0 || end == s || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

namespace fp::tools {

constexpr int kInputExit = 1;
constexpr int kUsageExit = 2;
constexpr int kWriteExit = 3;
constexpr int kMissingExit = 4;

// The last lines of every tool's --help.
constexpr const char* kExitCodesHelp =
    "Exit codes: 0 done; 1 an input is missing, cannot be read or does not parse; 2 a usage\n"
    "error; 3 an output cannot be written (the system's reason named); 4 a program or module\n"
    "the tool needs is missing.\n";

// The system's reason for errno `code` ("No space left on device").
inline std::string reason(int code) { return strerror(code); }

// The exit code of a run that failed: kInputExit unless a write failed
// (write_failed() sets kWriteExit; fp_workers.h carries it out of a worker).
inline int& failure_exit() {
  static int code = kInputExit;
  return code;
}

// A write that failed: "<tool>: <path>: cannot be written (<reason>)" on
// stderr; returns kWriteExit for the caller to exit with.
inline int write_failed(const char* tool, const std::string& path, int code) {
  fprintf(stderr, "%s: %s: cannot be written (%s)\n", tool, path.c_str(), reason(code != 0 ? code : EIO).c_str());
  failure_exit() = kWriteExit;
  return kWriteExit;
}

// An 8-bit PGM file; false after write_failed() where it cannot be written.
inline bool write_pgm(const char* tool, const std::string& path, const uint8_t* pixels, uint32_t width,
                      uint32_t height) {
  errno = 0;
  if (fp_image_write_pgm(path.c_str(), pixels, width, height) == 0) return true;
  write_failed(tool, path, errno);
  return false;
}

// Closes an output file, its buffered bytes flushed: false with errno set
// when any write to it failed (a full disk shows only here).
inline bool close_output(FILE* f) {
  if (f == nullptr) return false;
  int code = 0;
  if (fflush(f) != 0) code = errno;
  if (ferror(f) != 0 && code == 0) code = errno != 0 ? errno : EIO;
  if (fclose(f) != 0 && code == 0) code = errno;
  if (code != 0) errno = code;
  return code == 0;
}

// Writes `text` to `path` whole: false with errno set otherwise.
inline bool write_whole_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool wrote = fwrite(text.data(), 1, text.size(), f) == text.size();
  const int code = errno;
  if (!close_output(f)) return false;
  if (!wrote) errno = code != 0 ? code : EIO;
  return wrote;
}

// "W x H": how every tool prints a size.
inline std::string size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// A rate (a fraction) in percent, four significant digits ("100 %",
// "2.5 %", "0.01234 %"), as the Python tools print it; "-" for none.
inline std::string percent(double rate) {
  if (std::isnan(rate)) return "-";
  char text[48];
  snprintf(text, sizeof text, "%.4g %%", 100.0 * rate);
  return text;
}

struct BoardChip {
  uint16_t hw_id;
  uint16_t width;   // columns
  uint16_t height;  // rows
};

// The chips the virtual board knows (it carries every chip row of the
// product), by hardware id.
inline const std::vector<BoardChip>& board_chips() {
  static const std::vector<BoardChip> chips = [] {
    std::vector<BoardChip> list;
    for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) list.push_back({chip.hw_id, chip.width, chip.height});
    std::sort(list.begin(), list.end(), [](const BoardChip& a, const BoardChip& b) { return a.hw_id < b.hw_id; });
    return list;
  }();
  return chips;
}

// "0x0415 (88 x 112), ...".
inline std::string board_chip_list() {
  std::string out;
  for (const BoardChip& c : board_chips()) {
    char id[16];
    snprintf(id, sizeof id, "0x%04x", c.hw_id);
    out += (out.empty() ? "" : ", ") + std::string(id) + " (" + size_text(c.width, c.height) + ")";
  }
  return out;
}

// The pixels of the board's largest sensor.
inline uint32_t largest_sensor_pixels() {
  uint32_t most = 0;
  for (const BoardChip& c : board_chips()) most = std::max<uint32_t>(most, static_cast<uint32_t>(c.width) * c.height);
  return most;
}

// An output folder: made with its parents when missing. False with a message
// naming it when it exists as something else or cannot be made or written.
inline bool make_folder(const std::string& path, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(path, ec) && !fs::is_directory(path, ec)) {
    *error = path + ": exists and is not a folder";
    return false;
  }
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path)) {
    *error = path + ": cannot be made (" + ec.message() + ")";
    return false;
  }
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    *error = path + ": cannot be written (" + strerror(errno) + ")";
    return false;
  }
  return true;
}

// The topmost folder of `path` that does not exist yet (empty when `path`
// exists): what make_folder(path) will make.
inline std::string first_missing_folder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec || fs::exists(p, ec)) return {};
  while (p.has_parent_path() && p.parent_path() != p && !fs::exists(p.parent_path(), ec)) p = p.parent_path();
  return p.string();
}

// Undoes make_folder for a run that then wrote nothing: removes `top` (from
// first_missing_folder) when it holds nothing but empty folders.
inline void remove_empty_folders(const std::string& top) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (top.empty() || !fs::is_directory(top, ec)) return;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec)) return;
  }
  fs::remove_all(top, ec);
}

// An output file written at the end of a run: its folder made with its
// parents and the file itself tried for writing now, so that a run of
// minutes does not end in a file it cannot write. Leaves no file behind
// where there was none. False with a message naming the path and the reason.
inline bool check_output_file(const std::string& path, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A folder that is there need not take new files when the file is there
  // already (a device such as /dev/full, a file given write access alone):
  // opening the file below says whether it can be written.
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec) && !make_folder(parent.string(), error)) return false;
  if (fs::is_directory(path, ec)) {
    *error = path + ": is a folder, not a file";
    return false;
  }
  const bool existed = fs::exists(path, ec);
  FILE* f = fopen(path.c_str(), "a");
  if (f == nullptr) {
    *error = path + ": cannot be written (" + strerror(errno) + ")";
    return false;
  }
  fclose(f);
  if (!existed) remove(path.c_str());
  return true;
}

// check_output_file, or the tool stops with kWriteExit after
// "<tool>: <option> <path>: <reason>".
inline void need_output_file(const char* tool, const char* option, const std::string& path) {
  std::string error;
  if (check_output_file(path, &error)) return;
  fprintf(stderr, "%s: %s %s\n", tool, option, error.c_str());
  exit(kWriteExit);
}

// make_folder, or the tool stops with kWriteExit after
// "<tool>: <option> <path>: <reason>".
inline void need_output_folder(const char* tool, const char* option, const std::string& path) {
  std::string error;
  if (make_folder(path, &error)) return;
  fprintf(stderr, "%s: %s %s\n", tool, option, error.c_str());
  exit(kWriteExit);
}

// Opens a run's output before the work, which may take minutes: stdout for
// an empty path, else the file, its folder made with its parents. A path that
// cannot take it stops the run now: null, with "<tool>: --out <path>: <reason>"
// on stderr.
inline FILE* open_output_before_work(const char* tool, const std::string& path) {
  if (path.empty()) return stdout;
  std::string error;
  FILE* o = nullptr;
  if (check_output_file(path, &error)) {
    o = fopen(path.c_str(), "w");
    if (o == nullptr) error = path + ": cannot be written (" + strerror(errno) + ")";
  }
  if (o == nullptr) fprintf(stderr, "%s: --out %s\n", tool, error.c_str());
  return o;
}

// True for a folder without entries (or one that does not exist).
inline bool folder_is_empty(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return true;
  return std::filesystem::is_directory(path, ec) && std::filesystem::is_empty(path, ec);
}

// Walks a command line in the convention above:
//
//   Args args("fp_eval", kUsage, argc, argv);
//   while (args.next()) {
//     if (args.option("--chip")) chip = args.chip(&width, &height);
//     else if (args.option("--enrol")) enrol = args.number(1, 255);
//     else if (args.flag("--truth")) truth = true;
//     else if (args.option("--compare", Args::kRepeats)) compare.push_back(args.text());
//     else args.unknown();
//   }
//   args.contradict("--sequence", "--truth", "why they cannot go together");
//
// Every refusal prints its message and ends the program with exit code 2.
class Args {
 public:
  // An option that may be given more than once (each value taken).
  static constexpr bool kRepeats = true;

  Args(const char* tool, const char* usage, int argc, char** argv, int first = 1)
      : tool_(tool), usage_(usage), argc_(argc), argv_(argv), next_(first) {}

  // Steps to the next argument; false at the end. --help and -h print the
  // usage to stdout and end the program with 0.
  bool next() {
    if (next_ >= argc_) return false;
    current_ = argv_[next_++];
    name_.clear();
    value_ = nullptr;
    if (current_ == "--help" || current_ == "-h") help();
    return true;
  }

  // The argument is the flag `name` (a usage error the second time).
  bool flag(const char* name) {
    if (current_ != name) return false;
    name_ = name;
    if (given(name)) fail(name_ + " given twice: give it once");
    given_.push_back({name_, ""});
    return true;
  }

  // The argument is the option `name`, which takes the next one as its value:
  // a usage error when there is none, when the next one looks like an option
  // (`--label --out X`), and when the option was given before unless it
  // `repeats`.
  bool option(const char* name, bool repeats = false) {
    if (current_ != name) return false;
    name_ = name;
    if (next_ >= argc_) fail(name_ + " needs a value");
    value_ = argv_[next_++];
    if (looks_like_option(value_)) {
      fail(name_ + " " + value_ + " is not allowed: it looks like an option (the value of " + name_ + " is missing?)");
    }
    if (!repeats && given(name)) {
      fail(name_ + " given twice (" + quoted(given_value(name)) + " and " + quoted(value_) + "): give it once");
    }
    given_.push_back({name_, value_});
    return true;
  }

  // Whether the option or flag `name` was given (so far).
  bool given(const std::string& name) const {
    return std::any_of(given_.begin(), given_.end(), [&](const auto& g) { return g.first == name; });
  }
  // The (first) value the option `name` was given; empty when none.
  std::string given_value(const std::string& name) const {
    for (const auto& g : given_) {
      if (g.first == name) return g.second;
    }
    return {};
  }

  // A declared rule: options `a` and `b` contradict each other (`why` says
  // how); a usage error when both were given.
  void contradict(const std::string& a, const std::string& b, const std::string& why) const {
    if (given(a) && given(b)) contradiction(a, b, why);
  }
  [[noreturn]] void contradiction(const std::string& a, const std::string& b, const std::string& why) const {
    fail(a + " and " + b + " contradict each other: " + why);
  }

  // "--out", "-x": an option, not a value; "-3", "-.5" and "-" are values.
  static bool looks_like_option(const char* v) {
    if (v[0] != '-' || v[1] == '\0') return false;
    return v[1] == '-' || !((v[1] >= '0' && v[1] <= '9') || v[1] == '.');
  }

  // The argument is a value of its own (not an option); *out takes it.
  bool positional(std::string* out) {
    if (current_.empty() || current_[0] == '-') return false;
    *out = current_;
    return true;
  }

  const char* value() const { return value_ != nullptr ? value_ : current_.c_str(); }

  // A whole number min .. max (decimal, or hex after 0x).
  uint64_t number(uint64_t min, uint64_t max) {
    uint64_t v = 0;
    if (!parse_u64(value(), max, &v) || v < min) bad("a whole number from " + num(min) + " to " + num(max));
    return v;
  }
  // A whole number min .. max that may be negative.
  int64_t signed_number(int64_t min, int64_t max) {
    const char* s = value();
    const bool negative = s[0] == '-';
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
    if (!parse_u64(s + (negative ? 1 : 0), limit, &magnitude) || (min >= 0 && negative)) {
      bad("a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (v < min || v > max) bad("a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return v;
  }
  // A number min .. max.
  double real(double min, double max) {
    errno = 0;
    char* end = nullptr;
    const double v = strtod(value(), &end);
    if (errno != 0 || end == value() || *end != '\0' || !std::isfinite(v) || v < min || v > max) {
      bad("a number from " + shortest(min) + " to " + shortest(max));
    }
    return v;
  }
  // Text that is not empty.
  std::string text() {
    if (value()[0] == '\0') bad("a name that is not empty");
    return value();
  }
  // One of `choices`; its index.
  size_t choice(std::initializer_list<const char*> choices) {
    std::string allowed;
    size_t i = 0;
    for (const char* c : choices) {
      if (strcmp(value(), c) == 0) return i;
      allowed += (i++ == 0 ? "" : ", ") + std::string(c);
    }
    bad("one of " + allowed);
  }
  // A chip of the board; its sensor's width and height.
  uint16_t chip(uint16_t* width = nullptr, uint16_t* height = nullptr) {
    uint64_t id = 0;
    uint16_t rows = 0, cols = 0;
    if (!parse_u64(value(), 0xFFFF, &id) || id == 0 || fp_sim_sensor_size(static_cast<uint16_t>(id), &rows, &cols) == 0) {
      bad("a chip of the board: " + board_chip_list());
    }
    if (width != nullptr) *width = cols;
    if (height != nullptr) *height = rows;
    return static_cast<uint16_t>(id);
  }
  // WxH (width = columns first), each side from `min` to `max` pixels.
  void size(uint32_t min, uint32_t max, uint16_t* width, uint16_t* height) {
    // Each side a whole decimal number of its own: sscanf's %u would take
    // 4294967376 for 80.
    const std::string v = value();
    const size_t x = v.find('x');
    const bool digits_only = v.find_first_not_of("0123456789x") == std::string::npos;
    uint64_t w = 0, h = 0;
    if (!digits_only || x == std::string::npos || v.find('x', x + 1) != std::string::npos || !parse_u64(v.substr(0, x).c_str(), max, &w) ||
        !parse_u64(v.substr(x + 1).c_str(), max, &h) || w < min || h < min) {
      bad("WxH, width (columns) then height (rows), each from " + num(min) + " to " + num(max) + " (e.g. 88x112)");
    }
    *width = static_cast<uint16_t>(w);
    *height = static_cast<uint16_t>(h);
  }

  // A required option: a usage error naming it alone when it was not given.
  void need(bool given, const std::string& option) const {
    if (!given) fail(option + " is needed");
  }

  // An --out folder that holds files is refused unless `force`: touches of
  // another corpus left in it would pass for this one's. A path that exists
  // as something else (a file, /dev/full) is no usage error but an output
  // that cannot be written: need_output_folder says so, exit 3.
  void refuse_filled_out(const std::string& out, bool force) const {
    std::error_code ec;
    const bool other = std::filesystem::exists(out, ec) && !std::filesystem::is_directory(out, ec);
    if (force || other || folder_is_empty(out)) return;
    fail("--out " + out + " is not empty (it may hold another corpus, whose touches would mix with these); "
         "give an empty or new folder, or --force to write over it");
  }

  // The current argument is not an option this tool knows.
  [[noreturn]] void unknown() const {
    if (!current_.empty() && current_[0] == '-') fail("unknown option " + current_);
    fail("unexpected argument " + quoted(current_));
  }
  // The current option's value is not allowed; `allowed` says what is.
  [[noreturn]] void bad(const std::string& allowed) const {
    fail(name_ + " " + quoted(value()) + " is not allowed: " + allowed);
  }
  // Any other usage error (e.g. a required option missing).
  [[noreturn]] void fail(const std::string& message) const {
    fprintf(stderr, "%s: %s\n%s: see %s --help\n", tool_, message.c_str(), tool_, tool_);
    exit(kUsageExit);
  }
  [[noreturn]] void help() const {
    fputs(usage_, stdout);
    fputs(kExitCodesHelp, stdout);
    exit(0);
  }

 private:
  static std::string num(uint64_t v) { return std::to_string(v); }
  static std::string shortest(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  static std::string quoted(const std::string& v) { return v.empty() ? "\"\"" : v; }

  const char* tool_;
  const char* usage_;
  int argc_;
  char** argv_;
  int next_;
  std::string current_;
  std::string name_;
  const char* value_ = nullptr;
  std::vector<std::pair<std::string, std::string>> given_;  // option, value (flags: "")
};

}  // namespace fp::tools
