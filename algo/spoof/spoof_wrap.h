// Two's-complement 32-bit arithmetic for the spoof-detection library: the
// library's sums and products wrap on overflow (a trained model depends on the
// values they give), so they are done in unsigned arithmetic, where wrapping
// is defined, and read back as int32.
#pragma once

#include <cstdint>

namespace spoof {

inline int32_t wrap_add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t wrap_sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int32_t wrap_mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
inline int32_t wrap_neg(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
inline int32_t wrap_shl(int32_t a, int n) { return static_cast<int32_t>(static_cast<uint32_t>(a) << n); }
// Truncating division that gives the wrapped quotient for (INT32_MIN, -1)
// instead of trapping; b must not be 0.
inline int32_t wrap_div(int32_t a, int32_t b) { return b == -1 ? wrap_neg(a) : a / b; }

}  // namespace spoof
