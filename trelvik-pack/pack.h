// The packing walk: copies a host directory tree into a mounted image through
// the core's public operations.
#ifndef TRELVIK_PACK_PACK_H
#define TRELVIK_PACK_PACK_H

#include "lfs/lfs.h"

#include <string>
#include <sys/types.h>
#include <vector>

// User attribute holding an entry's modification time: 4 bytes, unsigned
// seconds since 1970, little-endian.
constexpr uint8_t PACK_ATTR_MTIME = 0x74;

// One walk: the mounted instance it writes, a host file it must never store
// (the image being written, when it lies inside the tree), what to store and
// print, and what was stored and left out.
struct pack_walk {
    lfs_t *lfs;
    dev_t skip_dev;
    ino_t skip_ino;
    bool times; // store modification times
    bool quiet; // print no progress lines
    bool left_out;
    uint64_t dirs;               // directories stored, the root not counted
    uint64_t files;              // regular files stored
    uint64_t bytes;              // bytes of the regular files stored
    std::vector<uint8_t> buffer; // host bytes on their way to the image
};

// Stores the entries of the host directory open at `dirfd` (shown as `host`
// in messages) into the image directory `path` ("" for the root), in byte
// order of their names and depth-first: each directory (empty ones too) with
// lfs_mkdir, each regular file with its bytes, and with `times` the
// modification time of each (a directory's set once its contents are in).
// Unless `quiet`, prints one progress line per stored entry on standard
// output. Entries of other kinds are never opened or followed: each is
// reported on standard error, sets `left_out`, and the walk goes on. Returns
// 0, or -1 after one line on standard error naming the host path and the
// reason, when a directory or file cannot be read or the core refuses an
// entry (no space, a name or a file over the image's limits); the walk stops
// there.
int pack_tree(pack_walk *walk, int dirfd, const std::string &host, const std::string &path);

#endif
