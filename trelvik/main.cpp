// trelvik: extracts the directory tree of a flash filesystem image onto the
// host. Exit status 0 when everything was extracted, 1 for a usage error or a
// failed extraction, 255 when the image cannot be opened, mapped or mounted.
#include "trelvik/extract.h"
#include "trelvik/image.h"
#include "trelvik/options.h"

#include <cstdio>

int main(int argc, char **argv) {
    trelvik_options opt;
    if (parse_options(argc, argv, &opt) != 0) {
        usage();
        return 1;
    }

    image_map img;
    switch (image_open(opt.image, static_cast<uint32_t>(opt.block_size), &img)) {
    case IMAGE_OK:
        break;
    case IMAGE_OPEN_FAIL:
        fputs("open fail\r\n", stderr);
        return 255;
    case IMAGE_WRONG_FILE:
        fputs("wrong file\r\n", stderr);
        return 255;
    case IMAGE_MMAP_FAIL:
        fputs("mmap fail\r\n", stderr);
        return 255;
    }
    data = img.bytes;
    config_fill(static_cast<lfs_size_t>(opt.block_size), static_cast<lfs_size_t>(opt.read_size),
                static_cast<lfs_size_t>(opt.prog_size),
                static_cast<lfs_size_t>(img.size / static_cast<uint32_t>(opt.block_size)));

    int err = lfs_mount(&lfs, &cfg);
    if (err < 0) {
        fprintf(stderr, "mount error: error=%d\r\n", err);
        return 255;
    }
    return copy_tree("", opt.out_dir);
}
