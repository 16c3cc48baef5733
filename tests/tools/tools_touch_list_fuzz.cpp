// Fuzz target: the merge of a folder's corpus.csv with the touches of a run
// of fp_touch into it (fp::tools::merge_touch_list): any text as the file
// there, the first byte choosing the finger the run replaces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fp_corpus_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string header = "finger,impression,x";
  const uint64_t finger = data[0] % 4;
  const std::string existing(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> lines = {std::to_string(finger) + ",2,b", std::to_string(finger) + ",1,a"};
  std::string out, error;
  if (!fp::tools::merge_touch_list(existing, header, finger, lines, &out, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  // The header once, then every line ordered by finger and impression, this
  // finger's lines the new ones alone.
  if (out.compare(0, header.size() + 1, header + "\n") != 0 || out.back() != '\n') abort();
  if (out.find("\n" + std::to_string(finger) + ",1,a\n" + std::to_string(finger) + ",2,b\n") == std::string::npos) {
    abort();
  }
  uint64_t last_finger = 0, last_impression = 0;
  size_t start = header.size() + 1, own = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    uint64_t f = 0, k = 0;
    const size_t comma = line.find(',');
    const size_t next = line.find(',', comma + 1);
    if (comma == std::string::npos || !parse_u64(line.substr(0, comma).c_str(), UINT64_MAX, &f) ||
        !parse_u64(line.substr(comma + 1, next - comma - 1).c_str(), UINT64_MAX, &k)) {
      abort();
    }
    if (f < last_finger || (f == last_finger && k < last_impression)) abort();
    last_finger = f;
    last_impression = k;
    own += f == finger ? 1 : 0;
  }
  if (own != lines.size()) abort();
  return 0;
}
