// The library's ridge image and its phase-only correlation at a pose, for
// check_ridge_steps.py to hold ridge_steps.py's transcription to:
//   ridge_image_dump image DPI FILE.pgm
//     "rows cols", then the samples on one line (-8 off the skin)
//   ridge_image_dump poc DPI STORED.pgm PROBE.pgm ANGLE DX16 DY16
//     "score peak shared" of qmx_ridge_poc at its default search
// Exit 1 with a message on a file it cannot read or a call that fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ridge_correlate.h"
#include "ridge_poc.h"

namespace {

bool read_pgm(const char* path, std::vector<uint8_t>* pixels, int* rows, int* cols) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  char magic[3] = {0};
  int most = 0;
  const bool ok = fscanf(f, "%2s %d %d %d", magic, cols, rows, &most) == 4 && strcmp(magic, "P5") == 0 &&
                  most == 255 && *rows > 0 && *cols > 0 && *rows <= 2048 && *cols <= 2048 && fgetc(f) != EOF;
  if (ok) {
    pixels->resize(static_cast<size_t>(*rows) * *cols);
    const bool whole = fread(pixels->data(), 1, pixels->size(), f) == pixels->size();
    fclose(f);
    return whole;
  }
  fclose(f);
  return false;
}

qmx_ridge_image* make(const char* path, int dpi) {
  std::vector<uint8_t> pixels;
  int rows = 0, cols = 0;
  qmx_ridge_image* image = nullptr;
  if (!read_pgm(path, &pixels, &rows, &cols) ||
      qmx_ridge_image_make(pixels.data(), static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
                           static_cast<uint16_t>(dpi), &image) != 0) {
    fprintf(stderr, "ridge_image_dump: no ridge image of %s\n", path);
    exit(1);
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "image") == 0) {
    qmx_ridge_image* image = make(argv[3], atoi(argv[2]));
    printf("%u %u\n", image->rows, image->cols);
    for (size_t k = 0; k < static_cast<size_t>(image->rows) * image->cols; ++k) printf("%d ", image->samples[k]);
    printf("\n");
    qmx_ridge_image_delete(image);
    return 0;
  }
  if (argc == 8 && strcmp(argv[1], "poc") == 0) {
    qmx_ridge_image* a = make(argv[3], atoi(argv[2]));
    qmx_ridge_image* b = make(argv[4], atoi(argv[2]));
    const qmx_ridge_pose pose{atoi(argv[5]), atoi(argv[6]), atoi(argv[7])};
    const qmx_ridge_search search = qmx_ridge_poc_default_search();
    qmx_ridge_poc_match m{};
    const int rc = qmx_ridge_poc(a, b, &pose, &search, &m);
    qmx_ridge_image_delete(a);
    qmx_ridge_image_delete(b);
    if (rc != 0) {
      fprintf(stderr, "ridge_image_dump: qmx_ridge_poc failed (%d)\n", rc);
      return 1;
    }
    printf("%d %d %u\n", m.score, m.peak, m.shared);
    return 0;
  }
  fprintf(stderr, "usage: ridge_image_dump image DPI FILE.pgm | poc DPI STORED.pgm PROBE.pgm ANGLE DX16 DY16\n");
  return 2;
}
