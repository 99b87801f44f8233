// trelvik --scan: the filesystems inside a file, such as a whole-flash dump.
#ifndef TRELVIK_SCAN_H
#define TRELVIK_SCAN_H

#include <cstdint>
#include <cstdio>

// Scans the `size` bytes of the mapped file `image_path` and prints on `out`
// one line per filesystem found (offset, block size, block count, on-disk
// version, whether it lies whole in the file, blocks in use), or with `json`
// one JSON document. Returns 0, or 1 after a line on standard error when
// the file holds no filesystem.
int print_scan(bool json, FILE *out, const char *image_path, const uint8_t *bytes, uint64_t size);

#endif
