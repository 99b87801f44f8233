// Command line of trelvik: the numbers given to -b, -r and -p, the options and
// the usage line.
#ifndef TRELVIK_OPTIONS_H
#define TRELVIK_OPTIONS_H

#include "cli/messages.h"

#include <cstdint>

// What trelvik is asked to do.
enum class trelvik_mode {
    extract, // recreate the tree under -x
    list,    // -l: one line per entry, nothing written
    info,    // --info: the superblock, the counts and a map of the blocks
    check,   // --check: the consistency check
    history, // --history: what older commits still record
    scan,    // --scan: the filesystems inside the file
    help,    // --help
    version, // --version
};

// What the command line asks for. Paths are null until given. A size is 0
// until given (its `has_` flag then false), -1 when the text is not a number.
struct trelvik_options {
    const char *image;
    const char *out_dir;
    int32_t block_size;
    int32_t read_size;
    int32_t prog_size;
    bool has_block_size;
    bool has_read_size;
    bool has_prog_size;
    trelvik_mode mode;
    bool json;        // --json: -l, --info, --check or --history as one JSON document
    bool accept_v2_1; // --accept-2.1: read on-disk version 2.1 images
    bool no_times;    // --no-times: leave the modification times of extracted entries alone
    bool quiet;       // -q: no progress lines
    bool verbose;     // -v: a summary line at the end
    bool salvage;     // --salvage: with -x, extract past damage
    bool recover;     // --recover: with -x, extract what --history finds
    bool has_offset;  // --offset: the filesystem lies `offset` bytes into the file
    uint64_t offset;
};

// How trelvik's lines begin and end.
constexpr cli_tool TRELVIK = {"trelvik", "\r\n"};

// Parses argv with the short options "x:i:b:p:r:s:lqv" and the long options
// --list, --info, --check, --history, --salvage, --recover, --scan,
// --offset, --json, --accept-2.1, --no-times, --quiet, --verbose, --help
// and --version; a
// repeated option overrides the earlier one, and arguments that are not
// options are ignored. Returns 0 for a usable command line: --help or
// --version; or the image, with -x to extract (also with --salvage or
// --recover), or -l, --info, --check, --history or --scan, and each size given
// greater than 0. Otherwise returns 1 after
// writing what is wrong: the option parser's line for an unknown option or
// a missing argument, the usage line (usage()) where the command line of
// the extraction asks for it, and a line with the reason for options that
// do not go together.
int parse_options(int argc, char **argv, trelvik_options *opt);

// Writes the usage line to standard output.
void usage();

// Writes the full help (options, exit statuses, examples) to standard output.
void help();

#endif
