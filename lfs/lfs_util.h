// Small arithmetic, byte-order and heap utilities of the filesystem core, and
// the checksum used by every commit.
#ifndef LFS_UTIL_H
#define LFS_UTIL_H

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Diagnostic lines: source file, line of the report, level, message. They go
// to standard output, through the same stream as the embedding tool's own
// progress lines, so their order there is the order of the events.
#define LFS_TRACE_(level, fmt, ...)                                                                \
    printf("%s:%d:" level ": " fmt "%s\n", __FILE__, __LINE__, __VA_ARGS__)
#define LFS_DEBUG(...) LFS_TRACE_("debug", __VA_ARGS__, "")
#define LFS_WARN(...) LFS_TRACE_("warn", __VA_ARGS__, "")
#define LFS_ERROR(...) LFS_TRACE_("error", __VA_ARGS__, "")

// Programming errors only; never a condition that image bytes can reach.
#define LFS_ASSERT(test) assert(test)

static inline uint32_t lfs_max(uint32_t a, uint32_t b) {
    return (a > b) ? a : b;
}

static inline uint32_t lfs_min(uint32_t a, uint32_t b) {
    return (a < b) ? a : b;
}

static inline uint64_t lfs_min64(uint64_t a, uint64_t b) {
    return (a < b) ? a : b;
}

static inline uint32_t lfs_aligndown(uint32_t a, uint32_t alignment) {
    return a - (a % alignment);
}

static inline uint32_t lfs_alignup(uint32_t a, uint32_t alignment) {
    return lfs_aligndown(a + alignment - 1, alignment);
}

// Smallest n with 2^n >= a; callers pass a >= 2.
static inline uint32_t lfs_npw2(uint32_t a) {
    return 32 - static_cast<uint32_t>(std::countl_zero(a - 1));
}

// Trailing zero bits; callers pass a != 0.
static inline uint32_t lfs_ctz(uint32_t a) {
    return static_cast<uint32_t>(std::countr_zero(a));
}

static inline uint32_t lfs_popc(uint32_t a) {
    return static_cast<uint32_t>(std::popcount(a));
}

// a - b as a signed difference: positive when a comes after b in a wrapping
// sequence.
static inline int lfs_scmp(uint32_t a, uint32_t b) {
    return static_cast<int>(a - b);
}

static inline uint32_t lfs_fromle32(uint32_t a) {
    if constexpr (std::endian::native == std::endian::little) {
        return a;
    } else {
        return __builtin_bswap32(a);
    }
}

static inline uint32_t lfs_tole32(uint32_t a) {
    return lfs_fromle32(a);
}

static inline uint32_t lfs_frombe32(uint32_t a) {
    if constexpr (std::endian::native == std::endian::big) {
        return a;
    } else {
        return __builtin_bswap32(a);
    }
}

static inline uint32_t lfs_tobe32(uint32_t a) {
    return lfs_frombe32(a);
}

// The checksum register after feeding it size bytes of buffer. No initial or
// final inversion: callers start at 0xffffffff and store the register itself.
uint32_t lfs_crc(uint32_t crc, const void *buffer, size_t size);

static inline void *lfs_malloc(size_t size) {
    return malloc(size);
}

static inline void lfs_free(void *p) {
    free(p);
}

#endif
