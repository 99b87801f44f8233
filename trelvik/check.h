// The consistency check of an image (--check): both blocks of every pair,
// every commit's checksum, the bounds of every entry, every reference, the
// skip lists, blocks claimed twice, loops in the list of pairs and in the
// tree, the global state (a pending move, orphans, directories missing from
// the list) and file sizes against the device. Reads the image's bytes only.
#ifndef TRELVIK_CHECK_H
#define TRELVIK_CHECK_H

#include "trelvik/image_model.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// damage: something is lost or at odds; repairable: a state left by an
// operation cut short, which the next write of the core finishes or undoes
// (a pending move, orphans, an unfinished commit).
enum class finding_kind { damage, repairable };

// One thing found wrong.
struct finding {
    finding_kind kind;
    const char *code;                // short name of the kind of problem
    std::string where;               // "pair {5, 6}", "block 12", "/a.txt", ...
    std::string what;                // what is wrong, as a sentence
    std::vector<lfs_block_t> blocks; // the blocks concerned
    std::vector<std::string> paths;  // the paths it affects
};

// What the check found, with the sizes of what it walked.
struct check_report {
    std::vector<finding> findings;
    size_t pairs = 0;
    size_t directories = 0;
    size_t files = 0;
    size_t blocks_used = 0;
};

// Checks the image read into `model`.
check_report check_model(const image_model &model);

// Writes `report` on `out`: one line per finding and a summary, or with
// `json` one JSON document. `mount_err` is the mount's result (0 when the
// image mounts). Returns the status of the check: 0 sound, 1 findings in an
// image that mounts, 255 an image that does not mount.
int print_check(const check_report &report, bool json, FILE *out, const char *image_path,
                int mount_err);

#endif
