// Shared between the fusion writers and the block map code.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"

namespace qmx_fmt {

// The block map C1 of two fields of equal size (new heap buffer): the long
// form with the prefix-coded fine fields when allowed and both fields carry
// them, else the short form. 0, 9, 14 (fields missing, empty or unequal).
int fusion_block_map(const qmx_block_field* orientation, const qmx_block_field* frequency, bool allow_long,
                     uint8_t** map, uint32_t* length);

}  // namespace qmx_fmt
