// Byte-order helpers shared by the builder's sources.
#pragma once

#include <cstdint>
#include <span>

namespace imgbuild {

// Lowest byte first: 0x00020001 is written as 01 00 02 00. The span must have at least four bytes,
// as indexing doesn't check.
inline void put_le32(std::span<uint8_t> at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        at[i] = uint8_t(v >> (8 * i));
    }
}

inline void put_be32(std::span<uint8_t> at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        at[i] = uint8_t(v >> (24 - 8 * i));
    }
}

inline uint32_t get_le32(std::span<const uint8_t> at) {
    // Widened before shifting, since a byte promoted to int may overflow at `<< 24`.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

inline uint32_t get_be32(std::span<const uint8_t> at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

} // namespace imgbuild
