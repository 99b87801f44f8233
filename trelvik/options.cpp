// Command line of trelvik.
#include "trelvik/options.h"

#include <cstdio>
#include <getopt.h>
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
    enum { OPT_INFO = 0x100, OPT_JSON, OPT_ACCEPT_V2_1, OPT_NO_TIMES, OPT_HELP, OPT_VERSION };
    static const option long_options[] = {
        {"list", no_argument, nullptr, 'l'},
        {"info", no_argument, nullptr, OPT_INFO},
        {"json", no_argument, nullptr, OPT_JSON},
        {"accept-2.1", no_argument, nullptr, OPT_ACCEPT_V2_1},
        {"no-times", no_argument, nullptr, OPT_NO_TIMES},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    bool list = false;
    bool info = false;
    bool want_help = false;
    bool want_version = false;
    int c;
    while ((c = getopt_long(argc, argv, "x:i:b:p:r:s:l", long_options, nullptr)) != -1) {
        switch (c) {
        case 'x':
            opt->out_dir = optarg;
            break;
        case 'i':
            opt->image = optarg;
            break;
        case 'b':
            opt->block_size = to_int(optarg);
            opt->has_block_size = true;
            break;
        case 'r':
            opt->read_size = to_int(optarg);
            opt->has_read_size = true;
            break;
        case 'p':
            opt->prog_size = to_int(optarg);
            opt->has_prog_size = true;
            break;
        case 'l':
            list = true;
            break;
        case OPT_INFO:
            info = true;
            break;
        case OPT_JSON:
            opt->json = true;
            break;
        case OPT_ACCEPT_V2_1:
            opt->accept_v2_1 = true;
            break;
        case OPT_NO_TIMES:
            opt->no_times = true;
            break;
        case OPT_HELP:
            want_help = true;
            break;
        case OPT_VERSION:
            want_version = true;
            break;
        default:
            // -s (the size always comes from the image file), unknown options
            // and options without their argument change nothing.
            break;
        }
    }
    if (want_help || want_version) {
        opt->mode = want_help ? trelvik_mode::help : trelvik_mode::version;
        return 0;
    }
    opt->mode = list ? trelvik_mode::list : info ? trelvik_mode::info : trelvik_mode::extract;
    // A size that is given must be a number greater than 0.
    bool sizes_ok = (!opt->has_block_size || opt->block_size > 0) &&
                    (!opt->has_read_size || opt->read_size > 0) &&
                    (!opt->has_prog_size || opt->prog_size > 0);
    // Extraction needs -x; listing and the summary write nothing, and one
    // run does one of the three. --json shapes a listing or a summary.
    bool mode_ok = (list || info) ? !(list && info) && !opt->out_dir : opt->out_dir && !opt->json;
    if (!opt->image || !sizes_ok || !mode_ok) {
        return -1;
    }
    return 0;
}

void usage() {
    fputs("usage: trelvik -c <pack-dir> -b <block-size> -r <read-size> -p <prog-size> -s "
          "<filesystem-size> -i <image-file-path>\r\n",
          stdout);
}

void help() {
    fputs(
        R"(usage: trelvik -i <image> -x <out-dir> [-b <block-size>] [-r <read-size>] [-p <prog-size>]
       trelvik -i <image> -l [--json]
       trelvik -i <image> --info [--json]

Extracts an image of a flash filesystem (on-disk version 2.0; 2.1 with
--accept-2.1) onto the host, lists it, or summarises it. The image is only
read; -l and --info write nothing.

Options:
  -i <image>       the image file (required)
  -x <out-dir>     extract every directory and file under out-dir (created
                   with its parents when missing)
  -l, --list       list every entry: type, size, modification and creation
                   times (UTC) and path
  --info           print the superblock, the blocks in use, the number of
                   directories and files, and a map of the blocks
  --json           with -l or --info: one JSON document instead of text
  -b <block-size>  the block size; found from the superblock when absent
  -r <read-size>   read size (default 16); must divide 256
  -p <prog-size>   program size (default 16); must divide 256
  -s <anything>    accepted and ignored
  --accept-2.1     read on-disk version 2.1 images (refused by default)
  --no-times       do not set extracted files' modification times from the
                   image (attribute 0x74)
  --help           print this help
  --version        print the version

Numbers are decimal or 0x followed by hexadecimal digits, greater than 0.
Without -b, block sizes that are powers of two from 128 to 1048576 are
tried; one is taken only when blocks 0 and 1 hold a valid superblock
recording that block size and a block count the image holds. A line on
standard error says what was found. With -b, a superblock that records
another block size, or more blocks than the image holds, stops the run.

Exit status:
  0    done
  1    a wrong command line, or something could not be read, listed or
       extracted (each reported on standard error; the rest goes on)
  255  the image cannot be opened, is empty, cannot be mapped, has no usable
       superblock for the geometry, or cannot be mounted

Examples:
  trelvik -i examples/sample.img -x out/sample
  trelvik -i examples/sample.img -l
  trelvik -i examples/sample.img --info --json
  trelvik -i dump.bin -x out -b 8192
)",
        stdout);
}
