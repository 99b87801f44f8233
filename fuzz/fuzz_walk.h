// The read-side walk shared by the targets that mount a filesystem: the whole
// tree depth-first, every entry stat'ed, every file opened read-only and read
// to its end, the directory cursor moved back and forth, every handle closed.
#ifndef FUZZ_FUZZ_WALK_H
#define FUZZ_FUZZ_WALK_H

#include "lfs/lfs.h"

#include <cstddef>

// What one walk may cost: entries listed, tree depth, file bytes and calls.
struct fuzz_walk_budget {
    int entries = 512;
    int depth = 12;
    size_t bytes = 256 * 1024;
    int reads = 8192;
};

// Walks the tree of a mounted instance, reading files `chunk` bytes at a time
// (at most 4096). Checks besides the sanitizers: names are terminated, a read
// never returns more than asked nor more than the file's size, the position
// follows the bytes read, and no handle is left registered.
void fuzz_walk(lfs_t *lfs, lfs_size_t chunk, fuzz_walk_budget *budget);

#endif
