// Shared between the multitemplate's own files; not part of its interface.
#pragma once

#include <cstdint>

struct qmx_multitemplate;
struct qmx_store_node;

// The index-th stored template, in store order, among those neither flagged
// unaligned nor added in the dynamic-update mode; NULL past the last.
const qmx_store_node* qmx_multitemplate_aligned_node(const qmx_multitemplate* mt, uint32_t index);
