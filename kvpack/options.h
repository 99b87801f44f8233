// Command line of kvpack: the partition to create or edit, its geometry, the
// changes given as options, the inputs and how to read them.
#pragma once

#include "kvpack/changes.h"
#include "kvpack/input.h"

#include "cli/messages.h"

#include <cstdint>
#include <vector>

// How kvpack's lines begin and end.
constexpr cli_tool KVPACK = {"kvpack", "\n"};

// Largest partition kvpack builds or edits; key-value partitions are small,
// and the engine holds the whole of one in memory.
constexpr int64_t KVPACK_IMAGE_MAX = int64_t(1) << 30;

enum class kvpack_mode {
    create,  // -o
    edit,    // -e
    help,    // --help
    version, // --version
};

// What the command line asks for, checked: one image, a block size that is
// a multiple of 4 from 4 to 65532, for -o a block count of at least 1 with the
// partition at most KVPACK_IMAGE_MAX bytes, and well-formed --set-hex digits.
struct kvpack_options {
    kvpack_mode mode = kvpack_mode::create;
    const char *image = nullptr; // the file of -o or -e
    int block_count = 0;         // -n, for -o
    int block_size = 4096;       // -b
    kvpack_format format = kvpack_format::detect;
    bool dry_run = false;
    std::vector<kvpack_change> changes; // --set, --set-hex and --del, in order
    std::vector<const char *> inputs;   // "-" is standard input
};

// Parses argv. A repeated -o, -e, -n or -b overrides the earlier one. Returns
// 0 for --help or --version (whatever else is on the line, unknown options
// aside), or when the command line can be run; else 1, after one line on
// standard error saying what is wrong.
int kvpack_parse_options(int argc, char **argv, kvpack_options *opt);

// Writes the full help to standard output.
void kvpack_help();
