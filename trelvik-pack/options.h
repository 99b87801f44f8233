// Command line of trelvik-pack: the tree to pack, the geometry and size of the
// image, the image file to write, and what to print on the way.
#ifndef TRELVIK_PACK_OPTIONS_H
#define TRELVIK_PACK_OPTIONS_H

#include "cli/messages.h"

#include <cstdint>

// How trelvik-pack's lines begin and end.
constexpr cli_tool TRELVIK_PACK = {"trelvik-pack", "\n"};

// What trelvik-pack is asked to do.
enum class pack_mode {
    pack,    // build the image
    help,    // --help
    version, // --version
};

// What the command line asks for, checked: the paths are given, the numbers
// greater than 0, the limits within the filesystem's, and the size a whole
// number of at least two blocks, whose count fits 32-bit block numbers.
// With --like the block size and the size may be left to the model image
// (0 until pack_take_like fills them, which then checks the size).
struct pack_options {
    const char *pack_dir;
    const char *image;
    const char *like; // --like: the image whose superblock gives what is not given
    uint32_t block_size;
    uint32_t read_size; // 16 unless given
    uint32_t prog_size; // 16 unless given
    uint64_t fs_size;
    // --offset: the image is an existing file (a dump of a whole flash chip)
    // and the filesystem is packed into it at this offset, in place.
    bool has_offset;
    uint64_t offset;
    const char *fs_size_text; // -s as given, or null
    // The limits the image records; 0 for the filesystem's defaults
    // (255, 2147483647 and 1022 bytes).
    uint32_t name_max;
    uint32_t file_max;
    uint32_t attr_max;
    bool times;   // store modification times (not --no-times)
    bool quiet;   // -q: no progress lines
    bool verbose; // -v: a summary line at the end
    pack_mode mode;
};

// Parses argv against the options of trelvik-pack: -c, -b, -r, -p, -s, -i,
// --name-max, --file-max, --attr-max, --like and --offset with an argument
// (numbers as trelvik reads them, the size, the limits and the offset also
// with a K, M or G suffix),
// --no-times, -q, -v, --help and --version. A repeated option overrides the
// earlier one. Returns 0 for --help or --version (whatever else is on the
// line, unknown options aside), or when the command line can be run; else 1,
// after one line on standard error saying what is wrong.
int parse_pack_options(int argc, char **argv, pack_options *opt);

// With --like: fills in the block size, the size (the model's block count
// times its block size) and the limits that the command line left open, from
// the superblock of the model image, found as trelvik finds it, and checks
// the size against the block size. Returns 0; 1 after a usage error (a -b
// that does not divide the size taken from the model); or 255 after a line
// naming the model when its superblock cannot be found or used.
int pack_take_like(pack_options *opt);

// Writes the full help (options, exit statuses, examples) to standard output.
void pack_help();

#endif
