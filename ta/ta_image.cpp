// The trusted-application image: the entry points come from ta_core, which is
// linked whole; this unit only anchors the image.
#include "fp_ta.h"
