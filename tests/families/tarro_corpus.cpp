// Reference harness of the tarro family for the independent Python
// transcription (check_tarro.py). Reads one command per line on standard
// input and answers each with one line:
//
//   enc T <set>                 -> ok <template> | err <code>
//   dec <template>              -> ok <decoded set> | err <code>
//   rand <seed> <count>         -> ok <output> ...   (xorshift64*, decimal)
//   pose <tplA> <tplB> dx dy a  -> ok dx dy a N | err <code>
//   match <tplA> <tplB> dx dy a -> <code> <score> <matched> dx dy a
//   touch seed rows cols x_um y_um rot_mdeg touch_seed
//                               -> ok <pixels>   (finger-model grey touch)
//   extract rows cols <pixels>  -> ok <template> | err <code>   (500 dpi)
//   detect rows cols <pixels>   -> ok <maps> <detected> <described>
//
// Byte strings are hex. A set is width, height, count (16 bits each, big-
// endian) and per keypoint x, y (16 bits), orientation, score and the 128
// values; a decoded set adds per keypoint the packing and the 16 packed bytes.
// The detect answer gives the maps the detector and describer start from
// (blurred image S1, its Sobel gradients gx and gy as bytes, S2 = S1 blurred,
// angle and magnitude of S2, angle and magnitude of the image), then the
// detected keypoints {x, y, orientation, score} and the described ones as a
// set.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "imk_filters.h"
#include "qmx_algorithm.h"
#include "qmx_image.h"
#include "qmx_template.h"
#include "tarro.h"
#include "tarro_internal.h"
#include "tarro_test_util.h"
#include "tee/heap.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n + 1);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return n ? s : "-";
}

std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

Bytes unhex(const std::string& s) {
  Bytes out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Empty inputs still come as a pointer: only a missing template is "none".
const uint8_t* ptr(const Bytes& b) {
  static const uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

// The raw set form; `decoded` adds packing and packed bytes per keypoint.
Bytes set_bytes(const tarro_keypoint_set& s, bool decoded) {
  Bytes b;
  put16(b, s.width);
  put16(b, s.height);
  put16(b, static_cast<uint32_t>(s.count));
  for (int32_t i = 0; i < s.count; ++i) {
    const tarro_keypoint& k = s.points[i];
    put16(b, k.x);
    put16(b, k.y);
    b.push_back(k.orientation);
    b.push_back(k.score);
    b.insert(b.end(), k.descriptor, k.descriptor + TARRO_DESCRIPTOR_VALUES);
    if (decoded) {
      b.push_back(k.descriptor_type);
      b.insert(b.end(), k.packed, k.packed + TARRO_PACKED_BYTES);
    }
  }
  return b;
}

std::vector<tarro_keypoint> parse_set(const Bytes& b, tarro_keypoint_set* s) {
  s->width = get16(b, 0);
  s->height = get16(b, 2);
  s->count = get16(b, 4);
  std::vector<tarro_keypoint> points(static_cast<size_t>(s->count));
  size_t at = 6;
  for (auto& k : points) {
    memset(&k, 0, sizeof(k));
    k.x = get16(b, at);
    k.y = get16(b, at + 2);
    k.orientation = b[at + 4];
    k.score = b[at + 5];
    memcpy(k.descriptor, &b[at + 6], TARRO_DESCRIPTOR_VALUES);
    at += 6 + TARRO_DESCRIPTOR_VALUES;
  }
  return points;
}

std::string cmd_enc(std::istringstream& in) {
  int type = 0;
  std::string set_hex;
  in >> type >> set_hex;
  tarro_keypoint_set s;
  std::vector<tarro_keypoint> points = parse_set(unhex(set_hex), &s);
  s.points = points.empty() ? nullptr : points.data();
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  const int rc = tarro_template_encode_type(&s, static_cast<uint8_t>(type), &bytes, &length);
  if (rc != 0) return "err " + std::to_string(rc);
  std::string out = "ok " + hex(bytes, length);
  tee_heap_free(bytes);
  return out;
}

std::string cmd_dec(std::istringstream& in) {
  std::string t;
  in >> t;
  const Bytes b = unhex(t);
  tarro_keypoint_set s = {};
  const int rc = tarro_template_decode(ptr(b), static_cast<uint32_t>(b.size()), &s);
  if (rc != 0) return "err " + std::to_string(rc);
  std::string out = "ok " + hex(set_bytes(s, true));
  tee_heap_free(s.points);
  return out;
}

std::string cmd_rand(std::istringstream& in) {
  uint64_t state = 0;
  int count = 0;
  in >> state >> count;
  std::string out = "ok";
  for (int i = 0; i < count; ++i) out += " " + std::to_string(tarro_random_next(&state));
  return out;
}

std::string cmd_pose(std::istringstream& in) {
  std::string ta, tb;
  int32_t dx = 0, dy = 0, angle = 0;
  in >> ta >> tb >> dx >> dy >> angle;
  const Bytes a = unhex(ta), b = unhex(tb);
  tarro_keypoint_set sa = {}, sb = {};
  int rc = tarro_template_decode(ptr(a), static_cast<uint32_t>(a.size()), &sa);
  if (rc == 0) rc = tarro_template_decode(ptr(b), static_cast<uint32_t>(b.size()), &sb);
  tarro_transform xf = {dx, dy, static_cast<uint8_t>(angle)};
  int32_t n = 0;
  if (rc == 0) rc = tarro_match_pose(&sa, &sb, &xf, &n);
  tee_heap_free(sa.points);
  tee_heap_free(sb.points);
  if (rc != 0) return "err " + std::to_string(rc);
  return "ok " + std::to_string(xf.dx) + " " + std::to_string(xf.dy) + " " + std::to_string(xf.angle) + " " +
         std::to_string(n);
}

std::string cmd_match(std::istringstream& in) {
  std::string ta, tb;
  int32_t dx = 0, dy = 0, angle = 0;
  in >> ta >> tb >> dx >> dy >> angle;
  const Bytes a = unhex(ta), b = unhex(tb);
  tarro_transform xf = {dx, dy, static_cast<uint8_t>(angle)};
  int16_t* score = nullptr;
  uint8_t matched = 2;
  const int rc = tarro_match(ptr(a), static_cast<uint32_t>(a.size()), ptr(b), static_cast<uint32_t>(b.size()),
                             &score, &matched, &xf);
  const int value = score ? *score : -1;
  tee_heap_free(score);
  return std::to_string(rc) + " " + std::to_string(value) + " " + std::to_string(matched) + " " +
         std::to_string(xf.dx) + " " + std::to_string(xf.dy) + " " + std::to_string(xf.angle);
}

std::string cmd_touch(std::istringstream& in) {
  uint32_t seed = 0, rows = 0, cols = 0, touch_seed = 0;
  int32_t x = 0, y = 0, rot = 0;
  in >> seed >> rows >> cols >> x >> y >> rot >> touch_seed;
  return "ok " + hex(tarro_test::touch(seed, tarro_test::pose(x, y, rot, touch_seed), static_cast<uint16_t>(rows),
                                      static_cast<uint16_t>(cols)));
}

std::string cmd_extract(std::istringstream& in) {
  uint32_t rows = 0, cols = 0;
  std::string p;
  in >> rows >> cols >> p;
  const Bytes pixels = unhex(p);
  qmx_image* image = qmx_image_create(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), 500, 500,
                                      pixels.data(), 0);
  if (!image) return "err 9";
  qmx_template* tpl = nullptr;
  const int rc = qmx_tarro_extractor.extract(nullptr, image, nullptr, 'O', &tpl);
  qmx_image_release(image);
  if (rc != 0) return "err " + std::to_string(rc);
  std::string out = "ok " + hex(qmx_template_get_data(tpl), qmx_template_get_size(tpl));
  qmx_template_release(tpl);
  return out;
}

std::string cmd_detect(std::istringstream& in) {
  uint32_t rows = 0, cols = 0;
  std::string p;
  in >> rows >> cols >> p;
  const Bytes pixels = unhex(p);
  const size_t n = pixels.size();
  Bytes s1(n), s2(n), gx(n), gy(n), angle2(n), mag2(n), angle(n), mag(n);
  imk_blur_weighted_uint8(pixels.data(), rows, cols, s1.data());
  imk_sobel_2(s1.data(), rows, cols, reinterpret_cast<int8_t*>(gx.data()), reinterpret_cast<int8_t*>(gy.data()));
  imk_blur_weighted_uint8(s1.data(), rows, cols, s2.data());
  tarro_gradients(s2.data(), rows, cols, angle2.data(), mag2.data());
  tarro_gradients(pixels.data(), rows, cols, angle.data(), mag.data());
  tarro_detected_keypoint* found = nullptr;
  int32_t count = 0;
  if (tarro_detect_keypoints(pixels.data(), rows, cols, &found, &count) != 0) return "err 9";
  Bytes detected;
  for (int32_t i = 0; i < count; ++i) {
    put16(detected, found[i].x);
    put16(detected, found[i].y);
    detected.push_back(found[i].orientation);
    detected.push_back(found[i].score);
  }
  std::vector<tarro_keypoint> described(static_cast<size_t>(count));
  if (count > 0 && tarro_describe_keypoints(pixels.data(), rows, cols, found, count, described.data()) != 0) {
    tee_heap_free(found);
    return "err 9";
  }
  tee_heap_free(found);
  tarro_keypoint_set set = {static_cast<uint16_t>(cols), static_cast<uint16_t>(rows),
                            described.empty() ? nullptr : described.data(), count};
  return "ok " + hex(s1) + " " + hex(gx) + " " + hex(gy) + " " + hex(s2) + " " + hex(angle2) + " " + hex(mag2) +
         " " + hex(angle) + " " + hex(mag) + " " + hex(detected) + " " + hex(set_bytes(set, false));
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string out;
    if (cmd == "enc") out = cmd_enc(in);
    else if (cmd == "dec") out = cmd_dec(in);
    else if (cmd == "rand") out = cmd_rand(in);
    else if (cmd == "pose") out = cmd_pose(in);
    else if (cmd == "match") out = cmd_match(in);
    else if (cmd == "touch") out = cmd_touch(in);
    else if (cmd == "extract") out = cmd_extract(in);
    else if (cmd == "detect") out = cmd_detect(in);
    else out = "unknown";
    std::cout << out << "\n";
  }
  return tee_heap_live_count() == 0 ? 0 : 1;
}
