// trelvik-pack: builds a flash filesystem image from a host directory tree.
// Exit status 0 when every entry was stored, 1 for a usage error, a failure
// (no image is left at the target then) or entries of other kinds left out
// (the image holds everything else).
#include "cli/image.h"
#include "trelvik-pack/options.h"
#include "trelvik-pack/output.h"
#include "trelvik-pack/pack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int image_failure(const char *what, const char *image, int err) {
    fprintf(stderr, "can't %s image file %s: error=%d (%s)\r\n", what, image, err, strerror(err));
    return 1;
}

int core_failure(const char *what, const char *image, int err) {
    fprintf(stderr, "can't %s image file %s: error=%d\r\n", what, image, err);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    pack_options opt;
    if (parse_pack_options(argc, argv, &opt) != 0) {
        pack_usage();
        return 1;
    }
    if (opt.mode == pack_mode::help) {
        pack_help();
        return 0;
    }
    if (opt.mode == pack_mode::version) {
        puts("trelvik-pack " TRELVIK_PACK_VERSION);
        return 0;
    }
    int root = open(opt.pack_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        fprintf(stderr, "can't read source directory %s: error=%d (%s)\r\n", opt.pack_dir, errno,
                strerror(errno));
        return 1;
    }

    output_image out;
    int err = output_create(opt.image, static_cast<uint64_t>(opt.fs_size), &out);
    if (err != 0) {
        return image_failure("create", opt.image, err);
    }
    data = out.bytes;
    config_fill(static_cast<lfs_size_t>(opt.block_size), static_cast<lfs_size_t>(opt.read_size),
                static_cast<lfs_size_t>(opt.prog_size),
                static_cast<lfs_size_t>(opt.fs_size / opt.block_size));
    err = lfs_format(&lfs, &cfg);
    if (err < 0) {
        return core_failure("format", opt.image, err);
    }
    err = lfs_mount(&lfs, &cfg);
    if (err < 0) {
        return core_failure("mount", opt.image, err);
    }
    pack_walk walk = {&lfs, out.dev, out.ino, false};
    std::string host = opt.pack_dir;
    while (host.size() > 1 && host.back() == '/') {
        host.pop_back();
    }
    err = pack_tree(&walk, root, host, "");
    close(root);
    lfs_unmount(&lfs);
    if (err != 0) {
        return 1;
    }
    err = output_commit(&out);
    if (err != 0) {
        return image_failure("write", opt.image, err);
    }
    return walk.left_out ? 1 : 0;
}
