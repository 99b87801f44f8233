// Command line of trelvik-pack.
#include "trelvik-pack/options.h"

#include "cli/args.h"
#include "cli/numbers.h"
#include "cli/text.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

enum {
    OPT_NO_TIMES = 0x100,
    OPT_HELP,
    OPT_VERSION,
};

constexpr cli_option OPTIONS[] = {
    {'c', 'c', nullptr, true},
    {'b', 'b', nullptr, true},
    {'r', 'r', nullptr, true},
    {'p', 'p', nullptr, true},
    {'s', 's', nullptr, true},
    {'i', 'i', nullptr, true},
    {'q', 'q', "quiet", false},
    {'v', 'v', "verbose", false},
    {OPT_NO_TIMES, 0, "no-times", false},
    {OPT_HELP, 0, "help", false},
    {OPT_VERSION, 0, "version", false},
};

// Read and program sizes when the command line gives none, as trelvik takes
// them.
constexpr uint32_t DEFAULT_IO_SIZE = 16;

// The arguments of the options with one, as last given; null until given.
struct option_texts {
    const char *block_size;
    const char *read_size;
    const char *prog_size;
    const char *fs_size;
};

// The number a -b, -r or -p argument gives, or 0 when it is not a number
// greater than 0.
uint32_t positive(const char *text) {
    int32_t value = to_int(text);
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

// Reads the geometry and size into `opt`. Returns 0, or 1 after the usage
// error.
int check_numbers(const option_texts &text, pack_options *opt) {
    if (!text.block_size) {
        return cli_usage_error(&TRELVIK_PACK, "-b is required");
    }
    opt->block_size = positive(text.block_size);
    if (!opt->block_size) {
        return cli_usage_error(&TRELVIK_PACK, "-b must be a number greater than 0");
    }
    opt->read_size = text.read_size ? positive(text.read_size) : DEFAULT_IO_SIZE;
    if (!opt->read_size) {
        return cli_usage_error(&TRELVIK_PACK, "-r must be a number greater than 0");
    }
    opt->prog_size = text.prog_size ? positive(text.prog_size) : DEFAULT_IO_SIZE;
    if (!opt->prog_size) {
        return cli_usage_error(&TRELVIK_PACK, "-p must be a number greater than 0");
    }
    if (!text.fs_size) {
        return cli_usage_error(&TRELVIK_PACK, "-s is required");
    }
    if (!parse_size(text.fs_size, &opt->fs_size)) {
        return cli_usage_error(&TRELVIK_PACK,
                               "-s must be a size in bytes, such as 262144, 0x40000 or 256K");
    }
    if (opt->fs_size % opt->block_size != 0) {
        return cli_usage_error(&TRELVIK_PACK, "-s must be a whole number of %u-byte blocks",
                               opt->block_size);
    }
    uint64_t blocks = opt->fs_size / opt->block_size;
    if (blocks < 2) {
        return cli_usage_error(&TRELVIK_PACK, "the image needs at least two blocks; -s %s gives %u",
                               text.fs_size, static_cast<unsigned>(blocks));
    }
    if (blocks > UINT32_MAX) {
        return cli_usage_error(&TRELVIK_PACK,
                               "-s gives more blocks than 32-bit block numbers reach");
    }
    return 0;
}

} // namespace

int parse_pack_options(int argc, char **argv, pack_options *opt) {
    *opt = {};
    opt->times = true;
    option_texts text = {};
    bool want_help = false;
    bool want_version = false;
    auto seen = [&](int id, const char *arg) {
        switch (id) {
        case 'c':
            opt->pack_dir = arg;
            break;
        case 'i':
            opt->image = arg;
            break;
        case 'b':
            text.block_size = arg;
            break;
        case 'r':
            text.read_size = arg;
            break;
        case 'p':
            text.prog_size = arg;
            break;
        case 's':
            text.fs_size = arg;
            break;
        case 'q':
            opt->quiet = true;
            break;
        case 'v':
            opt->verbose = true;
            break;
        case OPT_NO_TIMES:
            opt->times = false;
            break;
        case OPT_HELP:
            want_help = true;
            break;
        case OPT_VERSION:
            want_version = true;
            break;
        default:
            break;
        }
        return 0;
    };
    std::vector<const char *> operands;
    if (cli_parse(&TRELVIK_PACK, argc, argv, OPTIONS, seen, &operands) != 0) {
        return 1;
    }
    if (want_help || want_version) {
        opt->mode = want_help ? pack_mode::help : pack_mode::version;
        return 0;
    }
    if (!operands.empty()) {
        return cli_usage_error(&TRELVIK_PACK, "unexpected argument '%s'",
                               printable(operands[0]).c_str());
    }
    if (!opt->pack_dir) {
        return cli_usage_error(&TRELVIK_PACK, "-c is required");
    }
    if (!opt->image) {
        return cli_usage_error(&TRELVIK_PACK, "-i is required");
    }
    // An image is built beside its target and renamed into place, which
    // standard output cannot be.
    if (strcmp(opt->image, "-") == 0) {
        return cli_usage_error(&TRELVIK_PACK,
                               "-i -: an image cannot be written to standard output; ./- "
                               "names a file called -");
    }
    if (check_numbers(text, opt) != 0) {
        return 1;
    }
    if (opt->quiet && opt->verbose) {
        return cli_usage_error(&TRELVIK_PACK, "-q and -v exclude each other");
    }
    return 0;
}

void pack_help() {
    fputs(
        R"(usage: trelvik-pack -c <pack-dir> -b <block-size> -s <filesystem-size>
                    -i <image> [-r <read-size>] [-p <prog-size>] [--no-times]
                    [-q | -v]

Builds an image of a flash filesystem (on-disk version 2.0, as trelvik
extracts) from the tree under pack-dir: every directory and regular file,
with the modification time of each in its attribute 0x74 (a directory's
stored after its contents). Symbolic links, pipes, sockets and devices are
named on standard error and left out. The image is written to a temporary
file beside the target and renamed only when complete; when the run is
interrupted (SIGINT, SIGTERM, SIGHUP, SIGPIPE) the temporary file is
removed and a file already at the target keeps its bytes.

Options:
  -c <pack-dir>          the host directory that becomes the image's root
                         (required)
  -b <block-size>        the device's block size (required); a multiple of
                         256
  -r <read-size>         the device's read size (default 16); must divide 256
  -p <prog-size>         the device's program size (default 16); must divide
                         256
  -s <filesystem-size>   the image size in bytes (required): a whole number
                         of blocks, at least two; a K, M or G suffix
                         multiplies by 1024, 1024^2 or 1024^3
  -i <image>             the image file to write (required); "-" is refused,
                         as an image cannot be written to standard output
                         (./- names a file called "-")
  --no-times             store no modification times
  -q, --quiet            no progress lines on standard output
  -v, --verbose          a line at the end on standard error with the
                         directories, files and bytes stored and the time
                         taken
  --help                 print this help
  --version              print the version

Numbers are decimal or 0x followed by hexadecimal digits, greater than 0.
A repeated option overrides the earlier one. A wrong command line is
reported in one line on standard error, and nothing is written.

Exit status:
  0    every entry was stored and the image written
  1    a wrong command line; or the image was written but entries of other
       kinds were left out (the image holds everything else)
  255  no image was written: the tree does not fit, a source cannot be read,
       or the image cannot be created or written

Examples:
  trelvik-pack -c site -b 4096 -s 256K -i site.img
  trelvik -i site.img -x site-copy
)",
        stdout);
}
