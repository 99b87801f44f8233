// Finding the filesystems inside a larger file, such as a dump of a whole
// flash chip: boot loader, partition table, application and a filesystem
// partition somewhere in the middle.
#ifndef CLI_SCAN_H
#define CLI_SCAN_H

#include "cli/geometry.h"
#include "cli/messages.h"
#include "lfs/lfs.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One filesystem found in a file.
struct found_fs {
    uint64_t offset;      // of its block 0 in the file
    uint32_t block_size;  // as its superblock records it
    uint32_t block_count; // as its superblock records it
    uint32_t version;     // on-disk version, major in the upper 16 bits
    bool whole;           // every block lies inside the file
    int64_t blocks_used;  // distinct blocks its tree reaches; -1 when it cannot be walked
};

// Scans `size` bytes at `bytes` for filesystems: at every offset that is a
// multiple of 512 (of 128 for block sizes below 512), whether a superblock
// commit that validates through the core (checksums, magic, a recorded block
// size equal to the spacing of the pair) starts there or one block further.
// A filesystem is counted once, whichever of its two blocks was seen. Only a
// whole filesystem whose superblock validated is mounted (read-only), to
// count its blocks in use. Memory stays bounded by the block sizes tried; at
// most `limit` filesystems are returned, in order of offset.
std::vector<found_fs> scan_filesystems(const uint8_t *bytes, uint64_t size, size_t limit = 64);

// "2.0", "2.1", ... for an on-disk version.
std::string version_text(uint32_t version);

// For a file whose blocks 0 and 1 hold no superblock at any block size:
// scans it, and when exactly one filesystem lies in it, stores it in `out`
// and writes "filesystem found at offset 0x290000: block size 4096, 384
// blocks" on standard error. When none or several are found, writes what
// was found and that --offset chooses, and returns false.
bool find_single_filesystem(const uint8_t *bytes, uint64_t size, const message_style *style,
                            found_fs *out);

// Where a filesystem lies in a file, and its geometry.
struct fs_place {
    uint64_t offset;      // of its block 0 in the file
    uint32_t block_size;  // found from its superblock, or given and checked
    uint32_t block_count; // its superblock's inside a larger file; else the file's whole blocks
    superblock_probe probe;
};

// What the command line says about where the filesystem lies.
struct place_request {
    const char *image;   // for messages
    uint64_t file_size;  // bytes of the file
    bool has_offset;     // --offset given: the filesystem starts at `offset`
    uint64_t offset;     //
    uint32_t block_size; // -b, or 0 to find it from the superblock
    bool may_scan;       // a file with no superblock at its start may be scanned
};

// Places the filesystem of a file: at --offset, at the file's start, or
// (when allowed, and blocks 0 and 1 hold no superblock) where `scan` finds
// the one filesystem of a whole-flash dump; then finds its block size from
// the superblock there, or checks the one given, as at offset 0. `device_at`
// points the caller's block device at a base offset and returns its
// operations. Returns false after writing, with `tool` and `style`, why the
// file cannot be used: an offset past its end, no filesystem or several, a
// geometry the superblock contradicts, a filesystem cut short by the end of
// the file, or no superblock at an offset to give the block count.
bool place_filesystem(const cli_tool *tool, const message_style *style, const place_request &req,
                      const std::function<lfs_config(uint64_t base)> &device_at,
                      const std::function<bool(found_fs *)> &scan, fs_place *out);

#endif
