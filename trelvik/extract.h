// Tree extraction: recreates the directory tree of the mounted image (the
// instance `lfs` of image.h) under a host directory.
#ifndef TRELVIK_EXTRACT_H
#define TRELVIK_EXTRACT_H

#include "lfs/lfs.h"

#include <cstdint>
#include <string>
#include <vector>

// Longest image or host path of an entry, in characters. An entry whose path
// would be longer is refused, never shortened.
constexpr unsigned PATH_CHARS_MAX = 4095;

// How an extraction runs.
struct extract_settings {
    // Files and directories get the modification time their entry records
    // (attribute 0x74, little-endian seconds in 4 or 8 bytes), as archive
    // tools do; a directory's once everything in it is written.
    bool set_times = true;
    // No progress lines on standard output.
    bool quiet = false;
    // Going past damage (--salvage): a directory that cannot be read, or a
    // file that cannot be opened, is reported as lost, naming `image`, and
    // the walk goes on.
    bool salvage = false;
    const char *image = nullptr;
};

// What an extraction wrote.
struct extract_totals {
    uint64_t dirs = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t cut_short = 0; // files written with fewer bytes than their size
    uint64_t lost = 0;      // directories and files that could not be read at all
    uint64_t found = 0;     // directories and files written below the found pairs
};

// A directory found outside the tree (by scanning the image for metadata
// logs), extracted below the output directory into `host`, a relative path.
// Its entries are shown in messages as `shown` followed by their names.
struct found_dir {
    lfs_block_t pair[2];
    std::string host;
    std::string shown;
};

// Walks the image directory `path` ("" for the root; null for none) depth-first and recreates
// every directory and regular file under the host directory `out_dir`,
// printing a line per directory and file on standard output (unless quiet)
// and one line per failure on standard error. Returns 0 when everything was
// extracted whole; 1 when anything was skipped or copied short, or when the
// walk had to stop (a host file that cannot be created or written, an image
// file that cannot be opened or closed).
//
// Host paths below `out_dir` are opened and created relative to their parent
// directory without following symbolic links, so nothing is ever written
// outside `out_dir`; `out_dir` itself may be a link. A time the host refuses
// is reported and marks the walk failed. `totals`, when given, receives what
// was written. The directories of `found`, when given, are extracted after
// the tree, each from its pair.
int copy_tree(const char *path, const char *out_dir, const extract_settings &settings = {},
              extract_totals *totals = nullptr, const std::vector<found_dir> *found = nullptr);

// Creates the host directory `path` and its missing parents with mode 0755.
// Returns 0, or -1 after printing "mkdir   error" when one cannot be made.
int create_dir(const char *path);

#endif
