// fp_minutiae_dump: the card minutiae of every touch of a folder, one line
// per minutia, in sensor pixels (a diagnosis tool, not run by the tests).
//
//   fp_minutiae_dump --chip ID --images DIR [--planes OUT] [--preprocessed OUT]
//
// DIR holds <finger>_<impression>.pgm touches and a corpus.csv whose lines
// start with finger,impression (fp_corpus and fp_cut_prints write both).
// Each touch is extracted as the trusted application's algorithm wrapper
// extracts it. Output lines:
//   M finger impression x y angle type   (sensor pixels; angle 0..255, y down)
//   T finger impression count
// With --planes, the touch is also run through the half-resolution pipeline
// as the 250 slot runs it, and OUT gets per touch <name>.txt (sizes, then
// the container's minutiae in its frame: x y direction type quality),
// <name>-in.pgm (the resampled input), <name>-ridge.pgm (the ridge image
// before thinning, then the pixel periods and qualities as further rows)
// and <name>.planes (the planes in the input layout of the skeleton
// checker, tests/families/minutiae_skeleton_dump.cpp).
// With --preprocessed, OUT gets every touch as the algorithm sees it after
// the chip's preprocessing (<finger>_<impression>.pgm, what the templates
// and ridge images are made from) and DIR's corpus.csv, a cut folder of its
// own for tools that work on pixels.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_diag_chip.h"
#include "fp_progress.h"
#include "fp_tool_args.h"
#include "formats_matchers/qmx_compactcard.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_template.h"
#include "sim/fp_finger.h"
#include "sim/fp_image_file.h"
#include "sim/fp_sim.h"
#include "qmx_multipart.h"
#include "tee/log.h"
#include "minutiae_export.h"
#include "minutiae_pipeline.h"
#include "minutiae_planes_copy.h"

namespace {
const char kUsage[] =
    "usage: fp_minutiae_dump --chip ID --images DIR [--planes OUT] [--preprocessed OUT]\n"
    "The card minutiae of every touch of a folder, as the trusted application's algorithm\n"
    "wrapper extracts them (a diagnosis tool).\n"
    "  --chip ID           a chip of the board: its sensor, preprocessing and extractor\n"
    "  --images DIR        touches <finger>_<impression>.pgm and a corpus.csv whose lines start\n"
    "                      with finger,impression (fp_corpus, fp_touch and fp_cut_prints write\n"
    "                      both), of the chip's sensor size: a touch that cannot be read or is\n"
    "                      another size stops the run\n"
    "  --planes OUT        also run each touch through the half-resolution pipeline and write\n"
    "                      its planes to the folder OUT (made with its parents before the run)\n"
    "  --preprocessed OUT  also write each touch as the algorithm sees it after the chip's\n"
    "                      preprocessing to the folder OUT, with DIR's corpus.csv\n"
    "Output files:\n"
    "  stdout   M finger impression x y angle type  one line per minutia (sensor pixels, y\n"
    "           down; angle 0..255 of a turn; type the card's)\n"
    "           T finger impression count            one line per touch after its minutiae\n"
    "  OUT/<finger>_<impression>.txt (--planes)    S rows cols plane_rows plane_cols, then\n"
    "           M x y direction type quality per minutia of the container, in its frame\n"
    "  OUT/<name>-in.pgm, -ridge.pgm, .planes      the resampled input; the ridge image, pixel\n"
    "           periods and qualities as one PGM; the planes in the skeleton checker's layout\n"
    "  OUT/<finger>_<impression>.pgm, OUT/corpus.csv (--preprocessed)  a cut folder of its own\n"
    "  stderr: progress, labelled fp_minutiae_dump.\n";

std::string g_planes;
std::string g_preprocessed;

// Writes a file of an output folder with `fill`: false, after a line on
// stderr naming the file, when it cannot be written.
template <typename Fill>
bool write_planes_file(const std::string& path, const char* mode, Fill fill) {
  FILE* f = fopen(path.c_str(), mode);
  if (f) {
    fill(f);
    if (fp::tools::close_output(f)) return true;
  }
  fp::tools::write_failed("fp_minutiae_dump", path, errno);
  return false;
}

// The half-resolution pipeline on the touch resampled as the 250 slot does,
// with its ridge image before thinning and its minutiae (working frame).
// False when a file of the --planes folder cannot be written (said on stderr).
bool planes_of(qmx_context* context, const uint8_t* pixels, uint16_t rows, uint16_t cols, uint16_t dpi,
               const std::string& name) {
  uint16_t h = 0, v = 0, r = 0, c = 0;
  const int32_t target = qmx_context_get_int(context, "qmx.extractor.dpi", 500) / 2;
  qmx_extractor_geometry_step(static_cast<uint16_t>(target), 2, dpi, dpi, rows, cols, &h, &v, &r, &c);
  std::vector<uint8_t> copy(pixels, pixels + static_cast<size_t>(rows) * cols);
  qmx_image* img = qmx_image_create(rows, cols, dpi, dpi, copy.data(), 0);
  qmx_image* small = img ? qmx_image_resize(img, r, c, h, v) : nullptr;
  if (!small) {
    qmx_image_release(img);
    return true;
  }
  std::vector<uint8_t> px(qmx_image_get_pixels(small), qmx_image_get_pixels(small) + static_cast<size_t>(r) * c);
  qmx_template_container* k = qmx_template_container_alloc();
  k->options = 0x0472 | QMX_EXPORT_HALF_RESOLUTION;
  k->minutiae.owner[QMX_OWNER_MAX_COUNT] = 255;
  k->minutiae.owner[QMX_OWNER_SORT_ORDER] = 21;
  k->orientation.flags = QMX_FIELD_REQUESTED;
  k->frequency.flags = QMX_FIELD_REQUESTED;
  fp::minutiae::PipelinePlanes planes;
  const qmx_minutiae_probe probe = {fp::minutiae::keep_planes, nullptr, &planes};
  std::vector<uint8_t> work = px;  // the pipeline works on its buffer in place
  qmx_minutiae_extract_image_probed(work.data(), r, c, k, &probe);
  const std::string base = g_planes + "/" + name;
  const bool written =
      write_planes_file(base + ".txt", "w",
                        [&](FILE* f) {
                          fprintf(f, "S %u %u %u %u\n", r, c, planes.rows, planes.cols);
                          for (int i = 0; i < k->minutiae.count; ++i) {
                            const auto& m = k->minutiae.minutiae[i];
                            fprintf(f, "M %d %d %u %u %u\n", m.x, m.y, m.direction, m.type, m.quality);
                          }
                        }) &&
      write_planes_file(base + "-in.pgm", "wb",
                        [&](FILE* f) {
                          fprintf(f, "P5 %u %u 255\n", c, r);
                          fwrite(px.data(), 1, px.size(), f);
                        }) &&
      // Three planes of the working frame one below the other: the ridge
      // image, the pixel periods and the qualities.
      write_planes_file(base + "-ridge.pgm", "wb",
                        [&](FILE* f) {
                          if (planes.rows == 0) return;
                          fprintf(f, "P5 %u %u 255\n", planes.cols, 3 * planes.rows);
                          for (uint8_t b : planes.ridge) fputc(b ? 255 : 0, f);
                          for (uint8_t b : planes.wavelength) fputc(b, f);
                          for (uint8_t b : planes.quality) fputc(b, f);
                        }) &&
      // The planes in the skeleton checker's input layout (one case).
      write_planes_file(base + ".planes", "wb", [&](FILE* f) {
        if (planes.rows == 0) return;
        const uint32_t head[4] = {1, planes.rows, planes.cols, 2};
        fwrite(head, 4, 4, f);
        for (const auto* plane :
             {&planes.ridge, &planes.valley, &planes.orientation, &planes.quality, &planes.wavelength})
          fwrite(plane->data(), 1, plane->size(), f);
      });
  qmx_template_container_free(k);
  qmx_image_release(small);
  qmx_image_release(img);
  return written;
}
}

int main(int argc, char** argv) {
  uint32_t hw = 0;
  std::string dir;
  fp::tools::Args args("fp_minutiae_dump", kUsage, argc, argv);
  while (args.next()) {
    if (args.option("--chip")) {
      hw = args.chip();
    } else if (args.option("--images")) {
      dir = args.text();
    } else if (args.option("--planes")) {
      g_planes = args.text();
    } else if (args.option("--preprocessed")) {
      g_preprocessed = args.text();
    } else {
      args.unknown();
    }
  }
  args.need(hw != 0, "--chip");
  args.need(!dir.empty(), "--images");
  // Made before any touch is read: a folder that cannot take the planes
  // stops the run before its work, naming the path and the reason.
  if (!g_planes.empty()) fp::tools::need_output_folder("fp_minutiae_dump", "--planes", g_planes);
  if (!g_preprocessed.empty()) fp::tools::need_output_folder("fp_minutiae_dump", "--preprocessed", g_preprocessed);
  qsee_log_set_mask(0);
  fp::diagnose::DiagChip chip;
  if (!fp::diagnose::diag_chip_setup("fp_minutiae_dump", hw, &chip)) return 1;
  const uint16_t rows = chip.rows, cols = chip.cols;
  const fp_algo_built built = chip.built;
  qmx_context* context = qmx_algorithm_get_context(built.algorithm);
  uint16_t h = 0, v = 0, r = 0, c = 0;
  qmx_algorithm_get_template_geometry(built.algorithm, static_cast<uint16_t>(built.option->dpi),
                                      static_cast<uint16_t>(built.option->dpi), rows, cols, &h, &v, &r, &c);
  const double scale = static_cast<double>(cols) / c;
  FILE* csv = fopen((dir + "/corpus.csv").c_str(), "r");
  if (!csv) {
    fprintf(stderr, "fp_minutiae_dump: %s/corpus.csv: cannot be read (%s)\n", dir.c_str(), strerror(errno));
    return 1;
  }
  char line[512];
  std::vector<std::string> lines;
  while (fgets(line, sizeof line, csv)) lines.emplace_back(line);
  fclose(csv);
  if (!g_preprocessed.empty() && !write_planes_file(g_preprocessed + "/corpus.csv", "w", [&](FILE* f) {
        for (const std::string& l : lines) fputs(l.c_str(), f);
      })) {
    return fp::tools::kWriteExit;
  }
  fp::tools::Progress progress("fp_minutiae_dump", lines.size());
  for (size_t k = 0; k < lines.size(); progress.update(++k)) {
    unsigned finger = 0, impression = 0;
    if (sscanf(lines[k].c_str(), "%u,%u", &finger, &impression) != 2) continue;
    const std::string path = dir + "/" + std::to_string(finger) + "_" + std::to_string(impression) + ".pgm";
    // A touch that cannot be read, or another sensor's, stops the run: the
    // minutiae of the touches left would pass for the folder's.
    std::vector<uint8_t> pixels;
    if (!fp::diagnose::diag_read_touch("\nfp_minutiae_dump", path, hw, chip, &pixels)) return 1;
    fp_algo_preprocess_buffer(built.option, context, pixels.data(), cols, rows);
    if (!g_preprocessed.empty()) {
      const std::string out =
          g_preprocessed + "/" + std::to_string(finger) + "_" + std::to_string(impression) + ".pgm";
      if (!fp::tools::write_pgm("\nfp_minutiae_dump", out, pixels.data(), cols, rows)) return fp::tools::kWriteExit;
    }
    const uint16_t dpi = static_cast<uint16_t>(built.option->dpi);
    if (!g_planes.empty() && !planes_of(context, pixels.data(), rows, cols, dpi,
                                        std::to_string(finger) + "_" + std::to_string(impression))) {
      return fp::tools::kWriteExit;
    }
    qmx_image* img = qmx_image_create(rows, cols, dpi, dpi, pixels.data(), 0);
    qmx_template* tpl = nullptr;
    if (img) qmx_algorithm_extract_template(built.algorithm, img, nullptr, &tpl);
    qmx_image_release(img);
    const uint8_t* card = nullptr;
    uint32_t card_length = 0;
    qmx_minutiastruct ms{};
    if (tpl && qmx_template_get_part(tpl, QMX_TEMPLATE_ISO_COMPACT_CARD, &card, &card_length) == 0)
      qmx_convert_iso_compactcard_to_minutiastruct(card, card_length, &ms);
    for (int i = 0; i < ms.count; ++i) {
      const auto& m = ms.minutiae[i];
      printf("M %u %u %.1f %.1f %u %u\n", finger, impression, m.x * scale, m.y * scale, m.direction, m.type);
    }
    printf("T %u %u %d\n", finger, impression, ms.count);
    qmx_template_release(tpl);
  }
  return 0;
}
