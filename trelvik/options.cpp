// Command line of trelvik.
#include "trelvik/options.h"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

constexpr int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Accumulates digits of `base` into a value, giving up (-1) as soon as the
// value leaves the signed 32-bit range, so no length of text can overflow.
int32_t parse_digits(const char *text, int base) {
    int64_t value = 0;
    for (; *text; text++) {
        value = value * base + hex_value(*text);
        if (value > INT32_MAX) {
            return -1;
        }
    }
    return static_cast<int32_t>(value);
}

} // namespace

bool is_number(const char *text) {
    for (; *text; text++) {
        if (!is_digit(*text)) {
            return false;
        }
    }
    return true;
}

bool is_hex(const char *text) {
    if (text[0] != '0' || text[1] != 'x') {
        return false;
    }
    for (text += 2; *text; text++) {
        if (hex_value(*text) < 0) {
            return false;
        }
    }
    return true;
}

int32_t to_int(const char *text) {
    if (is_number(text)) {
        return parse_digits(text, 10);
    }
    if (is_hex(text)) {
        return parse_digits(text + 2, 16);
    }
    return -1;
}

int parse_options(int argc, char **argv, trelvik_options *opt) {
    *opt = {};
    int c;
    while ((c = getopt(argc, argv, "x:i:b:p:r:s:")) != -1) {
        switch (c) {
        case 'x':
            opt->out_dir = optarg;
            break;
        case 'i':
            opt->image = optarg;
            break;
        case 'b':
            opt->block_size = to_int(optarg);
            break;
        case 'r':
            opt->read_size = to_int(optarg);
            break;
        case 'p':
            opt->prog_size = to_int(optarg);
            break;
        default:
            // -s (the size always comes from the image file), unknown options
            // and options without their argument change nothing.
            break;
        }
    }
    if (!opt->image || !opt->out_dir || opt->block_size <= 0 || opt->prog_size <= 0 ||
        opt->read_size <= 0) {
        return -1;
    }
    return 0;
}

void usage() {
    fputs("usage: trelvik -c <pack-dir> -b <block-size> -r <read-size> -p <prog-size> -s "
          "<filesystem-size> -i <image-file-path>\r\n",
          stdout);
}
