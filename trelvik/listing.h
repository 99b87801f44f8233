// Listing and summarising the mounted image (the instance `lfs` of image.h)
// without writing anything, in the image or on the host.
#ifndef TRELVIK_LISTING_H
#define TRELVIK_LISTING_H

#include <cstdint>
#include <cstdio>

// Lists every entry of the tree depth-first, one line each on `out`: type (d or f), size,
// modification and creation times (UTC) where the entry records them, and path; or, with `json`,
// one JSON document
// {"entries": [...]}. What cannot be read is reported on standard error and
// skipped. Returns 0, or 1 when anything was skipped.
int list_tree(bool json, FILE *out);

// Prints on `out` the superblock, the blocks in use, the number of directories and
// files, and a map of the device with one character per block (S the
// superblock pair, M other metadata pairs, F file data, ! a block claimed as
// both, . free), wrapped to the terminal's width; or, with `json`, the same
// as one JSON object. What cannot be read is reported on standard error and
// left out. Returns 0, or 1 when anything was left out.
int print_info(bool json, FILE *out, const char *image_path, uint64_t image_size,
               uint64_t offset = 0);

#endif
