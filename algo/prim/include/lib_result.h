// Result codes of the algorithm primitives and image kernels.
#pragma once

constexpr int LIB_OK = 0;
constexpr int LIB_ERR_MALFORMED = 4;      // BER-TLV buffer (or card record) does not validate
constexpr int LIB_ERR_UNREADABLE = 5;     // a TLV element cannot be read
constexpr int LIB_ERR_NO_MEMORY = 9;      // scratch could not be had; nothing was written
constexpr int LIB_ERR_BAD_SIZE = 14;      // a size does not fit (or a TLV parent is primitive)
