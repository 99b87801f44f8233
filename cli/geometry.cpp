// Finding and checking the block size of an image from its superblock.
#include "cli/geometry.h"

#include <cstdio>

// Reads the superblock of an image at candidate block sizes and turns its record into a block
// size, a verdict or a line on standard error. Each read goes through probe_superblock, which
// gives the core a throwaway configuration and instance over the caller's callbacks, so nothing is
// kept between calls. The searching and checking functions hand the record back through `probe`;
// the version helpers work from it and so come after one of them.
lfs_size_t cache_size_for(lfs_size_t block_size) {
    // 128 divides 256 and gives a 128-byte cache; 4096 is not below 256 and gives 256.
    return (block_size < CACHE_SIZE && CACHE_SIZE % block_size == 0) ? block_size : CACHE_SIZE;
}

superblock_probe probe_superblock(const lfs_config *device, uint32_t block_size,
                                  uint64_t image_size) {
    superblock_probe probe = {};
    uint64_t count = image_size / block_size;
    // Blocks 0 and 1 must both exist whole: 200 bytes at 128 give a count of 1 and are refused.
    // The upper bound makes the 32-bit cast below lossless. The probe returned is still zeroed, so
    // `found` is false.
    if (block_size % BLOCK_SIZE_MIN != 0 || count < 2 || count > UINT32_MAX) {
        return probe;
    }
    // A geometry the core always accepts for such a block size, whatever
    // the command line says about read and program sizes.
    lfs_config probe_cfg = {};
    probe_cfg.context = device->context;
    probe_cfg.read = device->read;
    probe_cfg.prog = device->prog;
    probe_cfg.erase = device->erase;
    probe_cfg.sync = device->sync;
    probe_cfg.read_size = 16;
    probe_cfg.prog_size = 16;
    // lfs_read and the other memory operations check bounds against the configuration passed to
    // them, so size and count here describe the probed geometry, not the caller's.
    probe_cfg.block_size = block_size;
    probe_cfg.block_count = static_cast<lfs_size_t>(count);
    probe_cfg.block_cycles = 1000;
    probe_cfg.cache_size = cache_size_for(block_size);
    probe_cfg.lookahead_size = 16;
    lfs_t probe_lfs = {};
    probe.found = lfs_fs_probe(&probe_lfs, &probe_cfg, &probe.sb) == 0;
    return probe;
}

uint32_t detect_block_size(const lfs_config *device, uint64_t image_size,
                           const message_style *style, superblock_probe *probe) {
    uint32_t found = 0;
    uint32_t again = 0;     // a second block size that also fits
    uint32_t too_short = 0; // a block size whose superblock records more blocks than there are
    superblock_probe short_probe = {};
    for (uint32_t size = BLOCK_SIZE_MIN; size <= BLOCK_SIZE_MAX; size *= 2) {
        superblock_probe p = probe_superblock(device, size, image_size);
        // Block 0 starts at byte 0 at every size, so a record can turn up at a size other than its
        // own; only one that names the size tried counts.
        if (!p.found || p.sb.block_size != size) {
            continue;
        }
        if (p.sb.block_count > image_size / size) {
            if (!too_short) {
                too_short = size;
                short_probe = p;
            }
            continue;
        }
        if (found) {
            // Two matches already make the answer ambiguous, so the search stops; `probe` keeps
            // the first.
            again = size;
            break;
        }
        found = size;
        *probe = p;
    }

    if (found && again) {
        fprintf(stderr,
                "%ssuperblocks for block sizes %u and %u found in blocks 0 and 1: give the "
                "block size with -b%s",
                style->prefix, found, again, style->eol);
        return 0;
    }
    if (found) {
        fprintf(stderr, "%sblock size %u found in the superblock (%u blocks)%s", style->prefix,
                found, probe->sb.block_count, style->eol);
        return found;
    }
    // Reached only without a full match. The record is handed out although the size is refused, so
    // its version can still be examined.
    if (too_short) {
        *probe = short_probe;
        fprintf(stderr,
                "%sthe superblock records block size %u and %u blocks, but the image holds only "
                "%llu blocks of that size%s",
                style->prefix, too_short, short_probe.sb.block_count,
                static_cast<unsigned long long>(image_size / too_short), style->eol);
        return 0;
    }
    // `probe` is left untouched on this path, so a caller that reads it afterwards must have
    // initialised it.
    fprintf(stderr,
            "%sno superblock in blocks 0 and 1 for any block size from %u to %u: give the "
            "block size with -b%s",
            style->prefix, BLOCK_SIZE_MIN, BLOCK_SIZE_MAX, style->eol);
    return 0;
}

bool check_block_size(const lfs_config *device, uint32_t block_size, uint64_t image_size,
                      const message_style *style, superblock_probe *probe) {
    *probe = probe_superblock(device, block_size, image_size);
    if (!probe->found) {
        return true;
    }
    const lfs_superblock_t &sb = probe->sb;
    // Sizes are compared first because the recorded count is in blocks of the recorded size, and
    // can be held against this image only once the two agree.
    if (sb.block_size != block_size) {
        // Suggested only when the core could take it.
        if (sb.block_size >= BLOCK_SIZE_MIN && sb.block_size % BLOCK_SIZE_MIN == 0) {
            fprintf(stderr, "%sthe superblock records block size %u, not %u: use -b %u%s",
                    style->prefix, sb.block_size, block_size, sb.block_size, style->eol);
        } else {
            fprintf(stderr, "%sthe superblock records block size %u, not %u%s", style->prefix,
                    sb.block_size, block_size, style->eol);
        }
        return false;
    }
    if (sb.block_count > image_size / block_size) {
        fprintf(stderr,
                "%sthe superblock records %u blocks of %u bytes, but the image holds only %llu%s",
                style->prefix, sb.block_count, block_size,
                static_cast<unsigned long long>(image_size / block_size), style->eol);
        return false;
    }
    return true;
}

// Stops at the first size that matches and ignores the block count, so a truncated image still
// counts as starting here.
bool superblock_at_start(const lfs_config *device, uint64_t image_size) {
    for (uint32_t size = BLOCK_SIZE_MIN; size <= BLOCK_SIZE_MAX; size *= 2) {
        superblock_probe p = probe_superblock(device, size, image_size);
        if (p.found && p.sb.block_size == size) {
            return true;
        }
    }
    return false;
}

bool is_version_2_1(const superblock_probe *probe) {
    return probe->found && probe->sb.version == LFS_DISK_VERSION_2_1;
}

void hint_version_option(const superblock_probe *probe, bool accepted, const message_style *style) {
    if (is_version_2_1(probe) && !accepted) {
        fprintf(stderr, "%sthe image is on-disk version 2.1: --accept-2.1 reads it%s",
                style->prefix, style->eol);
    }
}
