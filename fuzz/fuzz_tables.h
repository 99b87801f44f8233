// Choices that the first bytes of an input make, shared by the targets and the
// seed writer so that seeds decode as intended.
#ifndef FUZZ_FUZZ_TABLES_H
#define FUZZ_FUZZ_TABLES_H

#include <cstdint>

// Filesystem geometries: small blocks give many blocks per input; 4096 is
// what images in the field use.
struct fuzz_geometry {
    uint32_t block_size, read_size, prog_size, cache_size, lookahead_size;
};
inline constexpr fuzz_geometry fuzz_geometries[] = {
    {128, 16, 16, 64, 8},  {256, 16, 16, 256, 16},  {512, 1, 1, 128, 8},
    {1024, 4, 4, 256, 16}, {4096, 16, 16, 256, 16}, {512, 64, 64, 512, 32},
};

// Block sizes of the extraction target: those the tool takes with its 256-byte caches.
inline constexpr uint32_t fuzz_extract_block_sizes[] = {256, 512, 1024, 4096};

// What the extraction target plants in the output directory before the walk.
enum : uint8_t { FUZZ_PLANT_NONE, FUZZ_PLANT_OUT_DIR, FUZZ_PLANT_LINK, FUZZ_PLANTS };

// Sizes of the reads that copy files.
inline constexpr uint32_t fuzz_read_chunks[] = {1, 7, 64, 256, 1000, 4096};

// Key-value block sizes: multiples of 4 the engine takes, and sizes it must refuse.
inline constexpr int fuzz_kv_block_sizes[] = {64, 128, 256, 512, 1024, 4096, 100, 30};
// Mode bit of a partition input: the partition starts erased and a model is kept.
inline constexpr uint8_t FUZZ_KV_CLEAN = 0x80;

#endif
