// Command line of trelvik-pack: the tree to pack, the geometry and size of the
// image, and the image file to write.
#ifndef TRELVIK_PACK_OPTIONS_H
#define TRELVIK_PACK_OPTIONS_H

#include <cstdint>

// What trelvik-pack is asked to do.
enum class pack_mode {
    pack,    // build the image
    help,    // --help
    version, // --version
};

// What the command line asks for. Paths are null until given; numbers are 0
// until given, -1 when the text is not a number.
struct pack_options {
    const char *pack_dir;
    const char *image;
    int32_t block_size;
    int32_t read_size;
    int32_t prog_size;
    int32_t fs_size;
    pack_mode mode;
};

// Parses argv with the option string "c:b:r:p:s:i:", the long options --help
// and --version, and the numbers of trelvik (to_int); unknown options and
// missing arguments are reported by the option parser and otherwise ignored,
// and a repeated option overrides the earlier one. Returns 0 for --help or
// --version (whatever else is on the line), or when all six options were
// given, every number is greater than 0 and the filesystem size is a whole
// number of blocks; else -1.
int parse_pack_options(int argc, char **argv, pack_options *opt);

// Writes the usage line to standard output.
void pack_usage();

// Writes the full help (options, exit statuses, examples) to standard output.
void pack_help();

#endif
