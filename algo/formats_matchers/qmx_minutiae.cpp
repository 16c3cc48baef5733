// The extractor's result container.
#include "formats_matchers/qmx_minutiae.h"

// Zeroing the new block leaves every buffer pointer null; qmx_template_container_free passes each
// one to free, which ignores null, so an unfilled container can be freed too.
qmx_template_container* qmx_template_container_alloc() {
  void* p = malloc(sizeof(qmx_template_container));
  if (p != nullptr) memset(p, 0, sizeof(qmx_template_container));
  return static_cast<qmx_template_container*>(p);
}

void qmx_template_container_free(qmx_template_container* c) {
  if (c == nullptr) return;
  free(c->quality.values);
  free(c->orientation.values);
  free(c->orientation.fine_values);
  free(c->frequency.values);
  free(c->frequency.fine_values);
  free(c->image);
  free(c);
}
