// trelvik-pack: builds a flash filesystem image from a host directory tree.
// Exit status 0 when every entry was stored and the image written; 1 for a
// wrong command line (nothing written), or when the image was written but
// entries of other kinds were left out; 255 when no image was written after
// a valid command line (the tree does not fit, a name or a file is over the
// image's limits, a source or the --like image cannot be read, the image
// cannot be created or written; with --offset, the file to pack into is
// missing or too short).
#include "cli/image.h"
#include "trelvik-pack/options.h"
#include "trelvik-pack/output.h"
#include "trelvik-pack/pack.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exit status when no image was written.
constexpr int NO_IMAGE = 255;

// Memory for the core's name cache: room for the names of a few hundred
// thousand entries.
constexpr lfs_size_t PACK_NAME_CACHE = 16 << 20;

int image_failure(const char *image, const char *what, int err) {
    cli_file_error(&TRELVIK_PACK, image, "cannot %s the image: %s", what, strerror(err));
    return NO_IMAGE;
}

// Reads `size` bytes at `at` of `fd` into `dst`. Returns 0, or the system
// error number (EIO for a file that ends first).
int read_whole(int fd, uint8_t *dst, uint64_t size, uint64_t at) {
    while (size > 0) {
        ssize_t n = pread(fd, dst, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        dst += n;
        at += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return 0;
}

// Copies the existing file opt.image, which --offset packs into, to the
// image under construction, all but the filesystem's range, which stays
// erased. The copy keeps the file's permission bits. Returns 0, or NO_IMAGE
// after a line saying why: the file cannot be read, or the filesystem would
// end past its end.
int copy_dump(const pack_options &opt, int fd, output_image *out) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return image_failure(opt.image, "read", errno);
    }
    if (!S_ISREG(st.st_mode)) {
        cli_file_error(&TRELVIK_PACK, opt.image, "not a regular file");
        return NO_IMAGE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (opt.offset > size || opt.fs_size > size - opt.offset) {
        cli_file_error(&TRELVIK_PACK, opt.image,
                       "the filesystem from offset 0x%llx to 0x%llx ends past the end of the "
                       "file (%llu bytes)",
                       static_cast<unsigned long long>(opt.offset),
                       static_cast<unsigned long long>(opt.offset + opt.fs_size),
                       static_cast<unsigned long long>(size));
        return NO_IMAGE;
    }
    out->mode = st.st_mode & 07777;
    int err = output_create(opt.image, size, out);
    if (err != 0) {
        return image_failure(opt.image, "create", err);
    }
    uint64_t end = opt.offset + opt.fs_size;
    err = read_whole(fd, out->bytes, opt.offset, 0);
    if (err == 0) {
        err = read_whole(fd, out->bytes + end, size - end, end);
    }
    if (err != 0) {
        return image_failure(opt.image, "read", err);
    }
    return 0;
}

// Starts the image under construction: a new file of the filesystem's size,
// or with --offset a copy of the file to pack into; `data` then points at
// where the filesystem goes. Returns 0, or NO_IMAGE after a line saying why
// not.
int start_image(const pack_options &opt, output_image *out) {
    if (!opt.has_offset) {
        int err = output_create(opt.image, opt.fs_size, out);
        if (err != 0) {
            return image_failure(opt.image, "create", err);
        }
        data = out->bytes;
        return 0;
    }
    int fd = open(opt.image, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cli_file_error(&TRELVIK_PACK, opt.image, "%s", strerror(errno));
        return NO_IMAGE;
    }
    int status = copy_dump(opt, fd, out);
    close(fd);
    if (status == 0) {
        data = out->bytes + opt.offset;
    }
    return status;
}

// Formats the image under construction as an empty filesystem recording the
// chosen limits, and mounts it.
// Returns 0, 1 after a usage error when the core refuses the geometry (its
// own line on standard output says which rule), or NO_IMAGE.
int format_and_mount(const pack_options &opt) {
    config_fill(opt.block_size, opt.read_size, opt.prog_size,
                static_cast<lfs_size_t>(opt.fs_size / opt.block_size));
    cfg.name_max = opt.name_max;
    cfg.file_max = opt.file_max;
    cfg.attr_max = opt.attr_max;
    // Every name is looked up in its directory before it is stored: the
    // cache keeps that from reading the whole directory each time.
    cfg.name_cache_size = PACK_NAME_CACHE;
    int err = lfs_format(&lfs, &cfg);
    if (err == LFS_ERR_INVAL) {
        return cli_usage_error(&TRELVIK_PACK,
                               "the filesystem refuses -b %u -r %u -p %u; its line on standard "
                               "output says why",
                               opt.block_size, opt.read_size, opt.prog_size);
    }
    if (err < 0) {
        cli_file_error(&TRELVIK_PACK, opt.image, "cannot format the image (error=%d)", err);
        return NO_IMAGE;
    }
    err = lfs_mount(&lfs, &cfg);
    if (err < 0) {
        cli_file_error(&TRELVIK_PACK, opt.image, "cannot mount the new image (error=%d)", err);
        return NO_IMAGE;
    }
    return 0;
}

// Packs the tree open at `root` into a new image at opt.image, or into the
// file there at --offset. Returns the exit status.
int pack(const pack_options &opt, int root) {
    auto start = std::chrono::steady_clock::now();
    output_image out;
    int status = start_image(opt, &out);
    if (status != 0) {
        return status;
    }
    status = format_and_mount(opt);
    if (status != 0) {
        return status;
    }
    pack_walk walk = {};
    walk.lfs = &lfs;
    walk.skip_dev = out.dev;
    walk.skip_ino = out.ino;
    walk.times = opt.times;
    walk.quiet = opt.quiet;
    std::string host = opt.pack_dir;
    while (host.size() > 1 && host.back() == '/') {
        host.pop_back();
    }
    int err = pack_tree(&walk, root, host, "");
    lfs_unmount(&lfs);
    if (err != 0) {
        return NO_IMAGE;
    }
    err = output_commit(&out);
    if (err != 0) {
        return image_failure(opt.image, "write", err);
    }
    if (opt.verbose) {
        fflush(stdout);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        cli_summary(&TRELVIK_PACK, "packed", walk.dirs, walk.files, walk.bytes, took.count());
    }
    return walk.left_out ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    pack_options opt;
    if (parse_pack_options(argc, argv, &opt) != 0) {
        return 1;
    }
    if (opt.mode == pack_mode::help) {
        pack_help();
        return 0;
    }
    if (opt.mode == pack_mode::version) {
        cli_print_version(&TRELVIK_PACK);
        return 0;
    }
    if (opt.like) {
        if (int status = pack_take_like(&opt)) {
            return status;
        }
    }
    int root = open(opt.pack_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        cli_file_error(&TRELVIK_PACK, opt.pack_dir, "%s", strerror(errno));
        return NO_IMAGE;
    }
    int status = pack(opt, root);
    close(root);
    return status;
}
