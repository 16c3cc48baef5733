// Shared between the multitemplate's own files; not part of its interface.
#pragma once

#include <cstdint>

struct qmx_multitemplate;
struct qmx_store_node;
struct qmx_template;

// The index-th stored template, in store order, among those neither flagged
// unaligned nor added in the dynamic-update mode; NULL past the last.
const qmx_store_node* qmx_multitemplate_aligned_node(const qmx_multitemplate* mt, uint32_t index);
// The next such template after `node` (the first for NULL), or NULL.
const qmx_store_node* qmx_multitemplate_aligned_after(const qmx_multitemplate* mt, const qmx_store_node* node);
// A new transform of a stored template's alignment attribute (the identity
// when it is shorter than 6 bytes); NULL without memory.
struct qmx_transform* qmx_multitemplate_node_transform(const qmx_multitemplate* mt, const qmx_store_node* node);

// qmx_multitemplate_deserialize with the reason of a failure: 0; 3 data
// that is not a readable multitemplate (also an unknown settings version);
// 9 no memory; the parser's other codes.
qmx_multitemplate* qmx_multitemplate_read(qmx_template* tpl, int* code);
