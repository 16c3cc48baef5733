// Where a candidate's compared templates place the probe on the finger. A
// stored template's alignment maps its group's frame onto it, and its match
// maps it onto the probe, so the match after the alignment is the probe's
// place in the group's frame. A genuine probe's right matches put it at one
// spot of the finger whichever template they come from; an impostor's fall
// anywhere. What that agreement is worth as evidence was weighed once (the
// accuracy record under docs/log/); it needs the poses only, no correlation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct qmx_algorithm;
struct qmx_template;
struct qmx_transform;

namespace fp::calibrate {

// The verifiers' working frame against the sensor's: label_dpi names the
// transforms' unit (1/128000 inch at that resolution is a working pixel's
// 1/128000), work_x and work_y are working pixels per sensor pixel, and the
// probe's centre is where its place is read.
struct PlaceFrame {
  int32_t label_dpi = 500;
  double work_x = 1.0;
  double work_y = 1.0;
  double centre_x = 0.0;  // working pixels
  double centre_y = 0.0;
};

// The frame of a probe of rows x cols sensor pixels at dpi, from the geometry
// the stages' extractors ask of it (the one the dense ridge correlation
// brings its start poses through).
PlaceFrame place_frame(const qmx_algorithm* algorithm, uint16_t dpi, uint16_t rows, uint16_t cols);

// The probe's place in a group's frame: its centre there (sensor pixels)
// and its turn (degrees, -180 exclusive to 180).
struct Place {
  bool found = false;  // the stage gave a pose
  double x = 0.0;
  double y = 0.0;
  double angle = 0.0;
};

// One compared template (store order, as score_candidate takes them).
struct TemplatePlace {
  uint8_t group = 255;  // its alignment group; 255 stored without one
  bool linked = false;  // stored with its place in that group (a whole alignment attribute and a group)
  Place before;         // from the pose of the stage before the deepest
  Place deepest;        // from the deepest stage's own pose
};

// The probe's place in the group's frame from one match: the match
// (template onto probe) after the stored alignment (group onto template).
// Not found where either is NULL or memory runs out.
Place probe_place(const qmx_transform* stored, const qmx_transform* match, const PlaceFrame& frame);

// Every aligned template of an enrolled finger against the probe, matched
// through the stages as identification carries them. *place_ms (may be
// NULL) adds the thread CPU time of turning the poses into places, what
// the agreement would cost identification beyond the matches it makes
// anyway. False when the finger cannot be read or a match fails with an
// error.
bool place_probe(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed, qmx_template* probe,
                 const PlaceFrame& frame, std::vector<TemplatePlace>* out, double* place_ms);

// The file's cell of the compared templates: per template
// "score:correlation:group:linked:xb:yb:ab:xd:yd:ad" joined by ';' (b the
// stage before the deepest, d the deepest; an empty x, y and angle where a
// stage gave no pose). scores and ridge as score_candidate gives them.
std::string place_cells(const std::vector<TemplatePlace>& places, const std::vector<uint16_t>& scores,
                        const std::vector<uint16_t>& ridge);

// The header line of the places file (fp_calibrate attempts --places).
extern const char* const kPlacesHeader;

}  // namespace fp::calibrate
