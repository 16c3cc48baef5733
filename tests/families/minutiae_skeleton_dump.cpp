// Runs the thinning, the junction detector and its filters on the cases read
// from standard input and writes every stage's result to standard output,
// for the plain Python reference (minutiae_skeleton_check.py) to compare.
//
// Input: u32 case count, then per case u32 rows, cols, scale and five
// rows x cols byte planes: ridge image, valley image (0 object, 1
// background), pixel orientations, pixel qualities, pixel wavelengths.
// Output per case: the thinned ridge and valley images, both skeletons after
// detection, the count map of the ridge skeleton, and the minutiae after the
// valley detection, the ridge detection, the pair merge, the ending check
// and (half resolution only) the orientation filter, each as a u32 count and
// records of y, x (i16), direction, type, quality (u8).
//
// With the argument "board" it writes instead the planes the extraction
// pipeline makes of a few touches of the virtual board's finger (in the
// input format above).
#include <cstdio>
#include <cstring>
#include <vector>

#include "minutiae_skeleton.h"
#include "minutiae_test_board.h"

namespace {

bool read_u32(uint32_t* v) { return fread(v, 4, 1, stdin) == 1; }
void write_u32(uint32_t v) { fwrite(&v, 4, 1, stdout); }
void write_bytes(const std::vector<uint8_t>& v) { fwrite(v.data(), 1, v.size(), stdout); }

void write_list(const qmx_minutia* m, int count) {
  write_u32(static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    int16_t yx[2] = {m[i].y, m[i].x};
    fwrite(yx, 2, 2, stdout);
    uint8_t rest[3] = {m[i].direction, m[i].type, m[i].quality};
    fwrite(rest, 1, 3, stdout);
  }
}

void thin(std::vector<uint8_t>& image, uint32_t rows, uint32_t cols) {
  std::vector<uint8_t*> rp(rows);
  for (uint32_t r = 0; r < rows; ++r) rp[r] = image.data() + r * cols;
  if (qmx_skeleton_trace(rp.data(), static_cast<int32_t>(rows), static_cast<int32_t>(cols), 1) != 0) {
    fprintf(stderr, "thinning failed\n");
  }
}

int run_cases() {
  uint32_t cases = 0;
  if (!read_u32(&cases)) return 1;
  for (uint32_t k = 0; k < cases; ++k) {
    uint32_t rows, cols, scale;
    if (!read_u32(&rows) || !read_u32(&cols) || !read_u32(&scale)) return 1;
    const size_t n = static_cast<size_t>(rows) * cols;
    std::vector<uint8_t> planes[5];
    for (auto& p : planes) {
      p.resize(n);
      if (n > 0 && fread(p.data(), 1, n, stdin) != n) return 1;
    }
    std::vector<uint8_t>& ridge = planes[0];
    std::vector<uint8_t>& valley = planes[1];
    thin(ridge, rows, cols);
    thin(valley, rows, cols);
    write_bytes(ridge);
    write_bytes(valley);
    std::vector<uint8_t> counts(n);
    qmx_minutia list[255] = {};
    uint8_t count = 0;
    const int32_t r = static_cast<int32_t>(rows), c = static_cast<int32_t>(cols), s = static_cast<int32_t>(scale);
    qmx_minutiae_from_skeleton(valley.data(), planes[4].data(), planes[2].data(), r, c, 1, planes[3].data(), list,
                               &count, counts.data(), s);
    const int after_valley = count;
    qmx_minutiae_from_skeleton(ridge.data(), planes[4].data(), planes[2].data(), r, c, 0, planes[3].data(), list,
                               &count, counts.data(), s);
    write_bytes(ridge);
    write_bytes(valley);
    write_bytes(counts);
    write_list(list, after_valley);
    write_list(list, count);
    int n2 = qmx_minutiae_merge_pairs(list, count, s);
    write_list(list, n2);
    n2 = qmx_minutiae_validate_endings(list, n2, ridge.data(), counts.data(), planes[4].data(), r, c, s);
    write_list(list, n2);
    if (scale == 2) n2 = qmx_minutiae_filter_orientation(list, n2, planes[2].data(), r, c, s);
    write_list(list, n2);
  }
  return 0;
}

int write_board_cases() {
  std::vector<minutiae_test::PipelinePlanes> all = minutiae_test::board_planes();
  write_u32(static_cast<uint32_t>(all.size()));
  for (const auto& p : all) {
    write_u32(p.rows);
    write_u32(p.cols);
    write_u32(p.scale);
    write_bytes(p.ridge);
    write_bytes(p.valley);
    write_bytes(p.orientation);
    write_bytes(p.quality);
    write_bytes(p.wavelength);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "board") == 0) return write_board_cases();
  return run_cases();
}
