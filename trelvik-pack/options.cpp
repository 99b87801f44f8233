// Command line of trelvik-pack.
#include "trelvik-pack/options.h"
#include "trelvik/options.h"

#include <cstdio>
#include <unistd.h>

int parse_pack_options(int argc, char **argv, pack_options *opt) {
    *opt = {};
    int c;
    while ((c = getopt(argc, argv, "c:b:r:p:s:i:")) != -1) {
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
        default:
            break;
        }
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
