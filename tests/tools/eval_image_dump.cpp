// Prints what fp_eval's image reader makes of a file, for the readers' table
// check: "W H" and then the pixels row by row, top row first, one decimal
// value a pixel; or the reader's refusal on stderr and exit status 1.
//   eval_image_dump [--hal-captures] FILE
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fp_eval.h"

int main(int argc, char** argv) {
  const bool hal = argc == 3 && strcmp(argv[1], "--hal-captures") == 0;
  if (argc != 2 && !hal) {
    fprintf(stderr, "usage: eval_image_dump [--hal-captures] FILE\n");
    return 2;
  }
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  std::string error;
  if (!fp::eval::read_image(argv[argc - 1], &pixels, &width, &height, &error,
                            hal ? fp::eval::BmpRows::HalCapture : fp::eval::BmpRows::Format)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  printf("%u %u\n", width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) printf("%s%u", x ? " " : "", pixels[static_cast<size_t>(y) * width + x]);
    printf("\n");
  }
  return 0;
}
