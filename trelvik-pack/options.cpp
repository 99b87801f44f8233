// Command line of trelvik-pack.
#include "trelvik-pack/options.h"
#include "cli/numbers.h"

#include <cstdio>
#include <getopt.h>
#include <unistd.h>

int parse_pack_options(int argc, char **argv, pack_options *opt) {
    *opt = {};
    enum { OPT_HELP = 0x100, OPT_VERSION };
    static const option long_options[] = {
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    bool want_help = false;
    bool want_version = false;
    int c;
    while ((c = getopt_long(argc, argv, "c:b:r:p:s:i:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'c':
            opt->pack_dir = optarg;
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
        case 's':
            opt->fs_size = to_int(optarg);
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
    }
    if (want_help || want_version) {
        opt->mode = want_help ? pack_mode::help : pack_mode::version;
        return 0;
    }
    if (!opt->pack_dir || !opt->image || opt->block_size <= 0 || opt->read_size <= 0 ||
        opt->prog_size <= 0 || opt->fs_size <= 0 || opt->fs_size % opt->block_size != 0) {
        return -1;
    }
    return 0;
}

void pack_usage() {
    fputs("usage: trelvik-pack -c <pack-dir> -b <block-size> -r <read-size> -p <prog-size> -s "
          "<filesystem-size> -i <image-file-path>\r\n",
          stdout);
}

void pack_help() {
    fputs(
        R"(usage: trelvik-pack -c <pack-dir> -b <block-size> -r <read-size> -p <prog-size>
                    -s <filesystem-size> -i <image-file-path>

Builds an image of a flash filesystem (on-disk version 2.0, as trelvik
extracts) from the tree under pack-dir: every directory and regular file,
with each file's modification time in its attribute 0x74. Symbolic links,
pipes, sockets and devices are named on standard error and left out. The
image is written to a temporary file beside the target and renamed only when
complete.

Options (all six required):
  -c <pack-dir>          the host directory that becomes the image's root
  -b <block-size>        the device's block size; a multiple of 256
  -r <read-size>         the device's read size; must divide 256
  -p <prog-size>         the device's program size; must divide 256
  -s <filesystem-size>   the image size in bytes: a whole number of blocks,
                         at least two
  -i <image-file-path>   the image file to write
  --help                 print this help
  --version              print the version

Numbers are decimal or 0x followed by hexadecimal digits, greater than 0.
A repeated option overrides the earlier one.

Exit status:
  0    every entry was stored and the image written
  1    a wrong command line; a failure, after which no image is left at the
       target; or entries of other kinds were left out (the image holds
       everything else)

Examples:
  trelvik-pack -c site -b 4096 -r 16 -p 16 -s 262144 -i site.img
  trelvik -i site.img -x site-copy -b 4096 -r 16 -p 16
)",
        stdout);
}
