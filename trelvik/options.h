// Command line of trelvik: the numbers given to -b, -r and -p, the options and
// the usage line.
#ifndef TRELVIK_OPTIONS_H
#define TRELVIK_OPTIONS_H

#include <cstdint>

// What trelvik is asked to do.
enum class trelvik_mode {
    extract, // recreate the tree under -x
    list,    // -l: one line per entry, nothing written
    info,    // --info: the superblock, the counts and a map of the blocks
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
    bool json;        // --json: -l or --info as one JSON document
    bool accept_v2_1; // --accept-2.1: read on-disk version 2.1 images
    bool no_times;    // --no-times: leave the modification times of extracted files alone
};

// True when every character is an ASCII decimal digit (the empty text too).
bool is_number(const char *text);

// True when the text is "0x" followed only by hexadecimal digits (possibly
// none). An upper-case X is not accepted.
bool is_hex(const char *text);

// The value of a decimal or 0x-prefixed hexadecimal text, or -1 when the text
// is neither or its value does not fit a signed 32-bit integer.
int32_t to_int(const char *text);

// Parses argv with the short options "x:i:b:p:r:s:l" and the long options
// --list, --info, --json, --accept-2.1, --no-times, --help and --version;
// unknown options and missing arguments are reported by the option parser and
// otherwise ignored, and a repeated option overrides the earlier one. Returns
// 0 for a usable command line: --help or --version; or the image, with -x to
// extract (and neither -l nor --info), and each size given greater than 0.
// Returns -1 otherwise.
int parse_options(int argc, char **argv, trelvik_options *opt);

// Writes the usage line to standard output.
void usage();

// Writes the full help (options, exit statuses, examples) to standard output.
void help();

#endif
