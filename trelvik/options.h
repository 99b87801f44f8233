// Command line of trelvik: the numbers given to -b, -r and -p, the options and
// the usage line.
#ifndef TRELVIK_OPTIONS_H
#define TRELVIK_OPTIONS_H

#include <cstdint>

// What the command line asks for. Paths are null until given; sizes are 0
// until given, -1 when the text is not a number.
struct trelvik_options {
    const char *image;
    const char *out_dir;
    int32_t block_size;
    int32_t read_size;
    int32_t prog_size;
};

// True when every character is an ASCII decimal digit (the empty text too).
bool is_number(const char *text);

// True when the text is "0x" followed only by hexadecimal digits (possibly
// none). An upper-case X is not accepted.
bool is_hex(const char *text);

// The value of a decimal or 0x-prefixed hexadecimal text, or -1 when the text
// is neither or its value does not fit a signed 32-bit integer.
int32_t to_int(const char *text);

// Parses argv with the option string "x:i:b:p:r:s:"; unknown options and
// missing arguments are reported by the option parser and otherwise ignored,
// and a repeated option overrides the earlier one. Returns 0 when the image,
// the output directory and three sizes greater than 0 were given, else -1.
int parse_options(int argc, char **argv, trelvik_options *opt);

// Writes the usage line to standard output.
void usage();

#endif
