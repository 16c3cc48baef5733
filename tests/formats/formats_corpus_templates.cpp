// Compact cards, fusion and qor templates of the corpus.
#include "formats_corpus.h"

void templates(corpus::Writer&) {}
