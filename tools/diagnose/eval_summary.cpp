// fp_eval's summary.json as the diagnosis tools read it (eval_summary.h).
#include "eval_summary.h"

#include <algorithm>
#include <utility>

namespace fp::diagnose {

// Scans the text rather than parsing it as JSON. It looks for the "enrolments" key, the first '['
// after it and the first ']' after that. Each entry runs from one "finger" key inside those
// brackets to the next.
bool parse_offered(const std::string& text, std::vector<std::pair<uint32_t, uint32_t>>* out, std::string* error) {
  const size_t key = text.find("\"enrolments\"");
  const size_t open = key == std::string::npos ? key : text.find('[', key);
  // A missing key or '[' carries npos forward, so the one check below covers all three searches.
  const size_t close = open == std::string::npos ? open : text.find(']', open);
  if (close == std::string::npos) {
    *error = "no \"enrolments\" list of fp_eval";
    return false;
  }
  // A whole number of at most nine digits at text[*at], past it after.
  auto number = [&](size_t* at, size_t end, uint32_t* value) {
    size_t k = *at;
    uint32_t v = 0;
    // Nine digits keep v below 10^9, so it fits in uint32_t.
    while (k < end && k - *at < 9 && text[k] >= '0' && text[k] <= '9') {
      v = v * 10 + static_cast<uint32_t>(text[k++] - '0');
    }
    // A tenth digit fails rather than truncates: for 1234567890, nine digits are read, text[k] is
    // '0', and the call returns false.
    if (k == *at || (k < end && text[k] >= '0' && text[k] <= '9')) return false;
    *at = k;
    *value = v;
    return true;
  };
  // Past the blanks and one colon after a key ending before at.
  auto colon = [&](size_t at, size_t end) {
    while (at < end && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    if (at >= end || text[at] != ':') return end;
    ++at;
    while (at < end && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
  };
  static const std::string kFinger = "\"finger\"", kOffered = "\"offered\"";
  std::vector<std::pair<uint32_t, uint32_t>> found;
  size_t at = text.find(kFinger, open);
  while (at < close) {
    // Bounding each entry by the next "finger" key or ']' keeps a later entry's "offered" from
    // being taken.
    const size_t next = std::min(text.find(kFinger, at + kFinger.size()), close);
    size_t k = colon(at + kFinger.size(), next);
    uint32_t finger = 0, offered = 0;
    bool named = k < next && text[k] == '"';
    if (named) {
      ++k;
      named = number(&k, next, &finger) && k < next && text[k] == '"';
    }
    const size_t field = text.find(kOffered, at);
    // An "offered" found past next leaves k at next, so number reads no digit and fails.
    k = field < next ? colon(field + kOffered.size(), next) : next;
    if (!named || !number(&k, next, &offered)) {
      *error = "enrolment " + std::to_string(found.size() + 1) + " is not {\"finger\": \"N\", ..., \"offered\": M}";
      return false;
    }
    // A linear scan per entry, quadratic in the list length.
    for (const auto& [seen, count] : found) {
      if (seen == finger) {
        *error = "finger " + std::to_string(finger) + " enrolled twice";
        return false;
      }
    }
    found.emplace_back(finger, offered);
    at = next;
  }
  if (found.empty()) {
    *error = "an empty \"enrolments\" list";
    return false;
  }
  *out = std::move(found);
  return true;
}

}  // namespace fp::diagnose
