// The pieces of the spectral alignment, for its tests.
//
// Search geometry. The first map is moved onto the second (fixed) one. A
// search pose (angle A, 512 per turn; x, y in 1/32 block) carries block p of
// the moved map (column, row) to
//   f = R(A) (p - c_moved) + c_fixed + (x, y) / 32,
// c the centre ((columns - 1) / 2, (rows - 1) / 2) of each map, and
// compares it with the fixed block nearest to f. The moved map is rendered
// for each angle and sub-block offset (x mod 32, y mod 32) onto a square
// canvas; whole blocks are shifts of the canvas.
#pragma once

#include <cstdint>

#include "imk_images.h"
#include "spectral_align.h"
#include "spectral_map.h"

struct qmx_spectral_search_pose {
  int32_t angle;  // 512 per turn
  int32_t x;      // 1/32 block
  int32_t y;
  int32_t score;
  int32_t pairs;
};

// What every rendering and correlation of one search shares.
struct qmx_spectral_setup {
  int32_t side;            // moved canvas: side x side entries
  int32_t fixed_rows, fixed_cols;
  int32_t moved_rows, moved_cols;
  int32_t centre_x, centre_y;  // canvas offset in the fixed grid, whole blocks
  int32_t half_x, half_y;      // the rest of the centring, 0 or 32 (1/64 block)
};

struct qmx_spectral_box {
  int32_t first_row, first_col, last_row, last_col;
};

extern "C" {

void qmx_spectral_pose_setup(const qmx_feature_map* fixed, const qmx_feature_map* moved,
                             const qmx_spectral_alignment_params* params, qmx_spectral_setup* setup);
// Canvases are planar imk_image records (2 bytes per entry): `rows` rows of
// orientations, then `rows` rows of frequencies, each row `stride` bytes
// (the columns padded to 8), so that a row of either plane is contiguous.
// The bytes of a canvas count 16 more after the planes: a correlation reads
// whole vectors, up to 15 entries past the last one it compares.
uint32_t qmx_spectral_canvas_stride(int32_t cols);
uint64_t qmx_spectral_canvas_bytes(int32_t rows, int32_t cols);
// Renders the map at the pose's angle and sub-block offsets onto `canvas`
// (side x side entries, orientation + angle and frequency; 0 where no
// present block lands). The box is the whole canvas.
void qmx_spectral_render_map(const qmx_feature_map* map, imk_image* canvas, const qmx_spectral_search_pose* pose,
                             const qmx_spectral_setup* setup, qmx_spectral_box* box);
// The same with only the entries of `window` rendered (the rest stay 0).
void qmx_spectral_render_window(const qmx_feature_map* map, imk_image* canvas, const qmx_spectral_search_pose* pose,
                                const qmx_spectral_setup* setup, const qmx_spectral_box* window,
                                qmx_spectral_box* box);
// The moved map laid out once for a search's many renderings: a 16-bit
// entry per block, its orientation in the low byte and its frequency in the
// high one. A block without a peak has frequency 0 and, as orientation,
// minus the turn of the latest rendering, so that turned it comes out 0
// like an entry where no block lands; the list of those blocks lets a
// rendering at another turn set them anew.
struct qmx_spectral_packed_map {
  uint16_t* entries;  // block_rows x block_cols
  uint16_t* absent;   // indexes of the blocks without a peak
  uint32_t absent_count;
  int32_t turn;  // the turn the absent entries cancel, 0 .. 255
};
// Bytes of a packed map's two arrays, and the map packed into them (the
// memory is the caller's, at least that many bytes, 2-byte aligned).
uint64_t qmx_spectral_packed_bytes(const qmx_feature_map* map);
void qmx_spectral_pack_map(const qmx_feature_map* map, uint8_t* memory, qmx_spectral_packed_map* packed);
// qmx_spectral_render_window of the packed map: the same canvas.
void qmx_spectral_render_packed(const qmx_feature_map* map, qmx_spectral_packed_map* packed, imk_image* canvas,
                                const qmx_spectral_search_pose* pose, const qmx_spectral_setup* setup,
                                const qmx_spectral_box* window, qmx_spectral_box* box);
// The rows and columns of the moved canvas that a correlation at any pose
// within `range` (1/32 block, both axes) of `start` compares with the fixed
// map; the rest of the canvas never meets it (an empty window has
// last < first).
void qmx_spectral_search_window(const qmx_spectral_search_pose* start, int32_t range, const qmx_spectral_setup* setup,
                                qmx_spectral_box* window);
// The fixed map as its own canvas (the zero pose).
void qmx_spectral_render_fixed(const qmx_feature_map* map, imk_image* canvas, qmx_spectral_box* box);
// Scores the moved canvas laid on the fixed one at the pose's whole-block
// offsets; fills the pose's score and pairs.
void qmx_spectral_map_correlate(const imk_image* fixed, const qmx_spectral_box* fixed_box, const imk_image* moved,
                                const qmx_spectral_box* moved_box, qmx_spectral_search_pose* pose,
                                const qmx_spectral_setup* setup);
// Local search around `start`; 0, or 9 when its canvases cannot be had.
int qmx_spectral_pose_search(const qmx_spectral_search_pose* start, const qmx_feature_map* fixed,
                             const qmx_feature_map* moved, const qmx_spectral_alignment_params* params,
                             qmx_spectral_search_pose* best);
// The 27 values of the first map moved onto the second at the pose.
void qmx_spectral_pose_features(const qmx_feature_map* first, const qmx_feature_map* second,
                                const qmx_spectral_search_pose* pose, const qmx_spectral_alignment_params* params,
                                uint16_t* values);
// The caller's pose (image pixels) as a search pose of the two maps, and back.
void qmx_spectral_pose_to_search(const qmx_spectral_pose* pose, const qmx_feature_map* first,
                                 const qmx_feature_map* second, qmx_spectral_search_pose* out);
void qmx_spectral_pose_from_search(const qmx_spectral_search_pose* pose, const qmx_feature_map* first,
                                   const qmx_feature_map* second, qmx_spectral_pose* out);

}  // extern "C"
