// The geometry of an image from its superblock: finding the block size when
// none is given, and checking one that is.
#ifndef TRELVIK_GEOMETRY_H
#define TRELVIK_GEOMETRY_H

#include "lfs/lfs.h"

#include <cstdint>

// Block sizes tried when none is given: powers of two over this range.
constexpr uint32_t BLOCK_SIZE_MIN = 128;
constexpr uint32_t BLOCK_SIZE_MAX = 1 << 20;

// What blocks 0 and 1 of the mapped image (`data`, image.h) record at one
// block size.
struct superblock_probe {
    bool found;          // a valid commit in blocks 0 or 1 holds the superblock entry
    lfs_superblock_t sb; // its record, when found
};

// Reads the superblock record for `block_size` over an image of `image_size`
// bytes, through the core and quietly. Reads nothing when the image holds
// fewer than two such blocks or the block size is not a multiple of 128.
superblock_probe probe_superblock(uint32_t block_size, uint64_t image_size);

// Finds the block size of the image: the one power of two from
// BLOCK_SIZE_MIN to BLOCK_SIZE_MAX whose superblock records that same block
// size and a block count the image holds. Writes one line on standard error:
// what was found, or why nothing was taken. Returns the block size, or 0.
// `probe` receives the record found.
uint32_t detect_block_size(uint64_t image_size, superblock_probe *probe);

// Checks a given block size against the superblock at that size: when the
// superblock records another block size, or more blocks than the image
// holds, writes a line saying so on standard error and returns false. An
// image without a readable superblock at that size passes (the mount
// decides). `probe` receives what was read.
bool check_block_size(uint32_t block_size, uint64_t image_size, superblock_probe *probe);

// The cache size for a block size: 256, or the block size itself when it is
// a smaller divisor of 256.
lfs_size_t cache_size_for(lfs_size_t block_size);

#endif
