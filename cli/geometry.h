// The geometry of an image from its superblock: finding the block size when
// none is given, and checking one that is. Shared by trelvik and
// trelvik-mount: the image is reached through the block-device operations
// of a configuration the caller supplies.
#ifndef CLI_GEOMETRY_H
#define CLI_GEOMETRY_H

#include "lfs/lfs.h"

#include <cstdint>

// Block sizes tried when none is given: powers of two over this range.
constexpr uint32_t BLOCK_SIZE_MIN = 128;
constexpr uint32_t BLOCK_SIZE_MAX = 1 << 20;

// What blocks 0 and 1 of the image record at one block size.
struct superblock_probe {
    bool found;          // a valid commit in blocks 0 or 1 holds the superblock entry
    lfs_superblock_t sb; // its record, when found
};

// How the lines of the functions below are written on standard error: each
// begins with `prefix` and ends with `eol`.
struct message_style {
    const char *prefix;
    const char *eol;
};

// Reads the superblock record for `block_size` over an image of `image_size`
// bytes, through the core and quietly. `device` supplies the block-device
// operations and their context; its other fields are not used. Reads
// nothing when the image holds fewer than two such blocks or the block size
// is not a multiple of 128.
superblock_probe probe_superblock(const lfs_config *device, uint32_t block_size,
                                  uint64_t image_size);

// Finds the block size of the image: the one power of two from
// BLOCK_SIZE_MIN to BLOCK_SIZE_MAX whose superblock records that same block
// size and a block count the image holds. Writes one line on standard error:
// what was found, or why nothing was taken. Returns the block size, or 0.
// `probe` receives the record found.
uint32_t detect_block_size(const lfs_config *device, uint64_t image_size,
                           const message_style *style, superblock_probe *probe);

// Checks a given block size against the superblock at that size: when the
// superblock records another block size, or more blocks than the image
// holds, writes a line saying so on standard error and returns false. An
// image without a readable superblock at that size passes (the mount
// decides). `probe` receives what was read.
bool check_block_size(const lfs_config *device, uint32_t block_size, uint64_t image_size,
                      const message_style *style, superblock_probe *probe);

// Whether blocks 0 and 1 hold a valid superblock commit that records the
// block size they were read at, at any of the block sizes tried: false for
// a file in which the filesystem does not start at its first byte (a
// whole-flash dump).
bool superblock_at_start(const lfs_config *device, uint64_t image_size);

// Whether blocks 0 and 1 hold a superblock of on-disk version 2.1, which the
// core reads only when its configuration accepts it, and never writes.
bool is_version_2_1(const superblock_probe *probe);

// After a failed mount: when the probe saw version 2.1 and such images were
// not `accepted`, writes one line on standard error naming the option that
// reads them.
void hint_version_option(const superblock_probe *probe, bool accepted, const message_style *style);

// The largest size of the core's cache buffers.
constexpr lfs_size_t CACHE_SIZE = 256;

// The cache size for a block size: 256, or the block size itself when it is
// a smaller divisor of 256.
lfs_size_t cache_size_for(lfs_size_t block_size);

#endif
