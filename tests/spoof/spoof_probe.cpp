// spoof_probe: runs the spoof-detection library's functions for the Python
// reference checks (check_spoof.py), over a plain binary protocol on
// stdin/stdout. Integers little-endian.
//
//   spoof_probe fft        in: records of 32 i32 real, 32 i32 imaginary parts;
//                          out: the same after spoof_fft32
//   spoof_probe features   in: records u16 height, u16 width, pixels, flags;
//                          out: 720 i32 values, then the flags as left
//   spoof_probe board      out: board frames, each u16 height, u16 width,
//                          pixels, the flag image of spoof_segment_blocks,
//                          720 i32 values of spoof_extract_features
//   spoof_probe network    in: records u32 layer count, i32 sizes, weights,
//                          biases, input minima, input maxima, u32 samples,
//                          i32 values; out: per sample i32 raw value of
//                          spoof_network_evaluate and i32 score of
//                          spoof_classify
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fp_capture.h"
#include "spoof_error.h"
#include "spoof_features.h"
#include "spoof_filters.h"
#include "spoof_network.h"
#include "spoof_segment.h"

namespace {

bool read_all(void* p, size_t n) { return n == 0 || fread(p, 1, n, stdin) == n; }
void write_all(const void* p, size_t n) { fwrite(p, 1, n, stdout); }
template <class T>
void put(T v) {
  write_all(&v, sizeof v);
}

int fft() {
  int32_t re[32], im[32];
  while (read_all(re, sizeof re)) {
    if (!read_all(im, sizeof im)) return 1;
    spoof_fft32(re, im);
    write_all(re, sizeof re);
    write_all(im, sizeof im);
  }
  return 0;
}

int features() {
  uint16_t size[2];
  while (read_all(size, sizeof size)) {
    const size_t n = static_cast<size_t>(size[0]) * size[1];
    std::vector<uint8_t> pixels(n), flags(n);
    if (!read_all(pixels.data(), n) || !read_all(flags.data(), n)) return 1;
    std::vector<int32_t> values(SPOOF_FEATURE_COUNT, -1);
    spoof_extract_features(pixels.data(), flags.data(), values.data(), size[0], size[1]);
    write_all(values.data(), values.size() * sizeof(int32_t));
    write_all(flags.data(), n);
  }
  return 0;
}

// Finger frames of both sensor sizes through the capture loop, and a partial
// touch at the sensor's edge.
int board() {
  struct Shot {
    uint16_t chip;
    uint32_t seed;
    double share;  // 0: a centred touch
  };
  const Shot shots[] = {{0x0415, 11, 0}, {0x0415, 12, 0.5}, {0x0418, 13, 0}, {0x0418, 14, 0.6}};
  for (const Shot& shot : shots) {
    fp::capture::Sensor sensor;
    if (!fp::capture::sensor_for_chip(shot.chip, &sensor)) return 1;
    fp::capture::Options options;
    options.hw_id = shot.chip;
    fp::capture::Scene scene;
    scene.seed = shot.seed;
    if (shot.share > 0) {
      scene.pose = fp::capture::edge_touch(shot.seed, shot.seed * 7u, sensor.height, sensor.width, shot.share, nullptr);
    } else {
      fp_sim_pose_init(&scene.pose);
    }
    fp::capture::Frame frame;
    if (fp::capture::capture(options, scene, &frame) != 0 && frame.pixels.empty()) return 1;
    const int32_t h = frame.height, w = frame.width;
    const int32_t br = (h + 15) / 16, bc = (w + 15) / 16;
    std::vector<uint8_t> flags(frame.pixels), maps(static_cast<size_t>(3) * br * bc);
    spoof_segment_blocks(flags.data(), h, w, maps.data(), maps.data() + br * bc, maps.data() + 2 * br * bc, br, bc);
    put<uint16_t>(frame.height);
    put<uint16_t>(frame.width);
    write_all(frame.pixels.data(), frame.pixels.size());
    write_all(flags.data(), flags.size());
    std::vector<int32_t> values(SPOOF_FEATURE_COUNT);
    spoof_extract_features(frame.pixels.data(), flags.data(), values.data(), h, w);
    write_all(values.data(), values.size() * sizeof(int32_t));
  }
  return 0;
}

template <class T>
bool read_vector(std::vector<T>* v, size_t n) {
  v->resize(n);
  return read_all(v->data(), n * sizeof(T));
}

int network() {
  uint32_t layers = 0;
  while (read_all(&layers, sizeof layers)) {
    std::vector<int32_t> sizes;
    if (!read_vector(&sizes, layers)) return 1;
    spoof_network_t* net = spoof_network_create(sizes.data(), static_cast<int32_t>(layers));
    if (!net) return 2;
    if (!read_all(net->weights, sizeof(int32_t) * net->weight_count) ||
        !read_all(net->biases, sizeof(int32_t) * net->bias_count) ||
        !read_all(net->input_min, sizeof(int32_t) * sizes[0]) || !read_all(net->input_max, sizeof(int32_t) * sizes[0]))
      return 1;
    uint32_t samples = 0;
    std::vector<int32_t> values;
    if (!read_all(&samples, sizeof samples) || !read_vector(&values, static_cast<size_t>(samples) * sizes[0])) return 1;
    int32_t total = 0;
    for (int32_t s : sizes) total += s;
    std::vector<int32_t> work(total), scores(samples, -1);
    for (uint32_t i = 0; i < samples; ++i) {
      std::copy(values.begin() + static_cast<ptrdiff_t>(i) * sizes[0],
                values.begin() + static_cast<ptrdiff_t>(i + 1) * sizes[0], work.begin());
      put<int32_t>(spoof_network_evaluate(work.data(), net));
    }
    const spoof_feature_vector_t vector = {sizes[0], static_cast<int32_t>(samples), values.data()};
    spoof_clear_error();
    spoof_classify(&vector, &net, scores.data());
    if (spoof_get_error() != 0) return 3;
    write_all(scores.data(), scores.size() * sizeof(int32_t));
    spoof_network_destroy(&net);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int rc = 64;
  if (mode == "fft") rc = fft();
  if (mode == "features") rc = features();
  if (mode == "board") rc = board();
  if (mode == "network") rc = network();
  fflush(stdout);
  return rc;
}
