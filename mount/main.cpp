// trelvik-mount: presents a flash filesystem image as a directory through
// FUSE. Read-only unless mounted with -o rw; the filesystem core is driven
// from the one thread of a single-threaded FUSE loop.
#define FUSE_USE_VERSION 31
#include "cli/geometry.h"
#include "cli/numbers.h"
#include "mount/volume.h"

#include <fuse.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef TRELVIK_MOUNT_VERSION
#define TRELVIK_MOUNT_VERSION "unknown"
#endif

namespace {

// --- FUSE operations: each hands its request to the volume ---

volume *vol() {
    return static_cast<volume *>(fuse_get_context()->private_data);
}

open_file *file_of(const fuse_file_info *fi) {
    return fi ? reinterpret_cast<open_file *>(fi->fh) : nullptr;
}

void *op_init(fuse_conn_info *, fuse_config *cfg) {
    if (vol()->dev.writable) {
        // Removing an open file removes it at once rather than hiding it
        // under another name; open handles keep their data until closed.
        // FUSE then passes no path for requests on such a handle: the
        // operations that take a handle work from the handle.
        cfg->hard_remove = 1;
    } else {
        // The image does not change while mounted: the kernel may keep
        // what it read.
        cfg->kernel_cache = 1;
    }
    return vol();
}

void op_destroy(void *) {
    volume_unmount(vol());
}

int op_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
    return volume_getattr(vol(), path, file_of(fi), st);
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *,
               fuse_readdir_flags) {
    if (!path) {
        // An open directory that was removed.
        return -ENOENT;
    }
    return volume_readdir(vol(), path, [&](const char *name, uint8_t type) {
        struct stat st = {};
        st.st_mode = type == LFS_TYPE_DIR ? S_IFDIR : S_IFREG;
        filler(buf, name, &st, 0, fuse_fill_dir_flags(0));
    });
}

int op_statfs(const char *, struct statvfs *st) {
    return volume_statfs(vol(), st);
}

int op_open(const char *path, fuse_file_info *fi) {
    open_file *f;
    int err = volume_open(vol(), path, fi->flags, &f);
    if (!err) {
        fi->fh = reinterpret_cast<uint64_t>(f);
    }
    return err;
}

int op_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
    return volume_read(vol(), file_of(fi), buf, size, off);
}

int op_release(const char *, fuse_file_info *fi) {
    return volume_release(vol(), file_of(fi));
}

int op_fsync(const char *, int, fuse_file_info *fi) {
    return volume_flush(vol(), file_of(fi));
}

int op_flush(const char *, fuse_file_info *fi) {
    return volume_flush(vol(), file_of(fi));
}

int op_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
    return volume_write(vol(), file_of(fi), buf, size, off);
}

int op_create(const char *path, mode_t, fuse_file_info *fi) {
    open_file *f;
    int err = volume_create(vol(), path, fi->flags, &f);
    if (!err) {
        fi->fh = reinterpret_cast<uint64_t>(f);
    }
    return err;
}

int op_truncate(const char *path, off_t size, fuse_file_info *fi) {
    return volume_truncate(vol(), path, file_of(fi), size);
}

int op_mkdir(const char *path, mode_t) {
    return volume_mkdir(vol(), path);
}

int op_unlink(const char *path) {
    return volume_unlink(vol(), path);
}

int op_rmdir(const char *path) {
    return volume_rmdir(vol(), path);
}

int op_rename(const char *from, const char *to, unsigned flags) {
    return volume_rename(vol(), from, to, flags);
}

int op_utimens(const char *path, const timespec ts[2], fuse_file_info *) {
    if (!path) {
        // An open file that was removed: there is no entry to keep a time.
        return 0;
    }
    return volume_utimens(vol(), path, ts);
}

// Entries have no owner or permission bits of their own: changing them is
// accepted and changes nothing, so that copying tools that preserve them
// do not fail.
int op_chmod(const char *path, mode_t, fuse_file_info *fi) {
    struct stat st;
    return volume_getattr(vol(), path, file_of(fi), &st);
}

int op_chown(const char *path, uid_t, gid_t, fuse_file_info *fi) {
    struct stat st;
    return volume_getattr(vol(), path, file_of(fi), &st);
}

int op_getxattr(const char *path, const char *name, char *buf, size_t size) {
    return volume_getxattr(vol(), path, name, buf, size);
}

int op_setxattr(const char *path, const char *name, const char *value, size_t size, int flags) {
    return volume_setxattr(vol(), path, name, value, size, flags);
}

int op_listxattr(const char *path, char *buf, size_t size) {
    return volume_listxattr(vol(), path, buf, size);
}

int op_removexattr(const char *path, const char *name) {
    return volume_removexattr(vol(), path, name);
}

// The operations of a read-only or a read-write volume.
fuse_operations make_operations(bool vol_writable) {
    fuse_operations ops = {};
    ops.init = op_init;
    ops.destroy = op_destroy;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.statfs = op_statfs;
    ops.open = op_open;
    ops.read = op_read;
    ops.release = op_release;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    if (!vol_writable) {
        return ops;
    }
    ops.create = op_create;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.truncate = op_truncate;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.utimens = op_utimens;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.setxattr = op_setxattr;
    ops.removexattr = op_removexattr;
    return ops;
}

// --- Command line ---

struct command_line {
    // Strings of -b, -r and -p, allocated by the option parser.
    char *block = nullptr;
    char *read = nullptr;
    char *prog = nullptr;
    const char *image = nullptr;
    const char *mountpoint = nullptr;
    int writable = 0;
    int accept_v2_1 = 0; // --accept-2.1: mount on-disk version 2.1 images read-only
    int foreground = 0;
    int help = 0;
    int version = 0;
    int extra = 0; // a third non-option argument

    command_line() = default;
    command_line(const command_line &) = delete;
    command_line &operator=(const command_line &) = delete;
    ~command_line() {
        free(block);
        free(read);
        free(prog);
    }
};

// The argument vector, released at the end of main on every path.
struct argument_vector {
    fuse_args args;
    argument_vector(int argc, char **argv) : args(FUSE_ARGS_INIT(argc, argv)) {}
    argument_vector(const argument_vector &) = delete;
    argument_vector &operator=(const argument_vector &) = delete;
    ~argument_vector() { fuse_opt_free_args(&args); }
};

enum { KEY_RO, KEY_RW, KEY_HELP, KEY_VERSION, KEY_FOREGROUND, KEY_DEBUG, KEY_SINGLE };

const fuse_opt option_specs[] = {
    {"-b %s", offsetof(command_line, block), 0},
    {"-r %s", offsetof(command_line, read), 0},
    {"-p %s", offsetof(command_line, prog), 0},
    {"--accept-2.1", offsetof(command_line, accept_v2_1), 1},
    FUSE_OPT_KEY("ro", KEY_RO),
    FUSE_OPT_KEY("rw", KEY_RW),
    FUSE_OPT_KEY("-h", KEY_HELP),
    FUSE_OPT_KEY("--help", KEY_HELP),
    FUSE_OPT_KEY("-V", KEY_VERSION),
    FUSE_OPT_KEY("--version", KEY_VERSION),
    FUSE_OPT_KEY("-f", KEY_FOREGROUND),
    FUSE_OPT_KEY("-d", KEY_DEBUG),
    FUSE_OPT_KEY("debug", KEY_DEBUG),
    FUSE_OPT_KEY("-s", KEY_SINGLE),
    FUSE_OPT_END,
};

// Keeps the options for FUSE's own set-up (and -d, which also keeps the
// driver in the foreground); takes out ro/rw (the mode is added back below),
// -f, -s (the loop is always single-threaded) and the two paths.
int option_seen(void *data, const char *arg, int key, fuse_args *) {
    auto *c = static_cast<command_line *>(data);
    switch (key) {
    case KEY_FOREGROUND:
    case KEY_DEBUG:
        c->foreground = 1;
        return key == KEY_DEBUG;
    case KEY_SINGLE:
        return 0;
    case KEY_RO:
    case KEY_RW:
        c->writable = key == KEY_RW;
        return 0;
    case KEY_HELP:
        c->help = 1;
        return 0;
    case KEY_VERSION:
        c->version = 1;
        return 0;
    case FUSE_OPT_KEY_NONOPT:
        if (!c->image) {
            c->image = arg;
        } else if (!c->mountpoint) {
            c->mountpoint = arg;
        } else {
            c->extra = 1;
        }
        return 0;
    default:
        return 1;
    }
}

constexpr const char USAGE[] = "usage: trelvik-mount [options] <image> <mountpoint>\n";

// Lines about the image's geometry, as the other messages of the program.
constexpr message_style MESSAGES = {"trelvik-mount: ", "\n"};

void print_help(fuse_args *args) {
    printf("%s\n"
           "Presents the flash filesystem image <image> as a directory at <mountpoint>.\n"
           "Unmount with: fusermount3 -u <mountpoint>\n"
           "\n"
           "Options:\n"
           "    -b <size>          block size of the image (decimal, or 0x and hexadecimal;\n"
           "                       by default the one its superblock records)\n"
           "    -r <size>          read size (default 16)\n"
           "    -p <size>          program size (default 16); give the device's own when\n"
           "                       writing an image that goes back onto a device\n"
           "    -o ro              read-only: the image is never changed (the default)\n"
           "    -o rw              read-write: every change is written to the image file\n"
           "    --accept-2.1       mount an image of on-disk version 2.1, read-only (such\n"
           "                       images are refused by default and cannot be written)\n"
           "    -f                 stay in the foreground (end with Ctrl-C)\n"
           "    -d                 foreground, with FUSE's debugging output\n"
           "    -h, --help         this help\n"
           "    -V, --version      the version\n"
           "\n"
           "An entry's modification time is its user attribute 0x74 (4 or 8 bytes of\n"
           "little-endian seconds) where it has one, else the image file's. The\n"
           "extended attributes user.0x00 to user.0xff are the entries' user attributes\n"
           "of types 0x00 to 0xff.\n"
           "\n"
           "Exit status: 0 after unmounting; 1 for a wrong command line; 255 when the\n"
           "image cannot be opened or mounted, or the mountpoint cannot be mounted.\n"
           "\n",
           USAGE);
    fuse_lib_help(args);
}

// A size option: absent (`fallback`), or a number greater than 0 as trelvik
// reads it.
bool size_option(const char *text, lfs_size_t fallback, lfs_size_t *out) {
    if (!text) {
        *out = fallback;
        return true;
    }
    int32_t value = to_int(text);
    if (value <= 0) {
        return false;
    }
    *out = static_cast<lfs_size_t>(value);
    return true;
}

// The options handed to FUSE besides the kept ones: the mode, and the image
// as the filesystem's name.
int add_fuse_arguments(fuse_args *args, const command_line &c) {
    std::string name = "fsname=";
    for (const char *p = c.image; *p; p++) {
        if (*p == ',' || *p == '\\') {
            name += '\\';
        }
        name += *p;
    }
    if (fuse_opt_add_arg(args, c.writable ? "-orw" : "-oro") != 0 ||
        fuse_opt_add_arg(args, "-osubtype=trelvik") != 0 ||
        fuse_opt_add_arg(args, ("-o" + name).c_str()) != 0) {
        return -1;
    }
    return 0;
}

// Mounts at the mountpoint and serves requests on this one thread until
// unmounted or interrupted. Returns the exit status.
int serve(fuse_args *args, const command_line &c, volume *v) {
    fuse_operations ops = make_operations(c.writable);
    fuse *f = fuse_new(args, &ops, sizeof ops, v);
    if (!f) {
        // FUSE has said which option it does not take.
        return 1;
    }
    int status = 255;
    if (fuse_mount(f, c.mountpoint) == 0) {
        fuse_session *se = fuse_get_session(f);
        if (fuse_daemonize(c.foreground) == 0 && fuse_set_signal_handlers(se) == 0) {
            // Ending by a signal (Ctrl-C, or the end of the session) is the
            // normal way out; only a failure of the loop is not.
            status = fuse_loop(f) < 0 ? 255 : 0;
            fuse_remove_signal_handlers(se);
        }
        fuse_unmount(f);
    }
    fuse_destroy(f);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    argument_vector argv_kept(argc, argv);
    fuse_args &args = argv_kept.args;
    command_line c;
    if (fuse_opt_parse(&args, &c, option_specs, option_seen) != 0) {
        fputs(USAGE, stderr);
        return 1;
    }
    if (c.help) {
        print_help(&args);
        return 0;
    }
    if (c.version) {
        printf("trelvik-mount %s (FUSE library %s)\n", TRELVIK_MOUNT_VERSION, fuse_pkgversion());
        return 0;
    }
    lfs_size_t block_size, read_size, prog_size;
    if (!c.image || !c.mountpoint || c.extra || !size_option(c.block, 0, &block_size) ||
        !size_option(c.read, 16, &read_size) || !size_option(c.prog, 16, &prog_size)) {
        fputs(USAGE, stderr);
        return 1;
    }

    // Unmounted by FUSE's destroy operation, or at the end of main when
    // FUSE never started.
    volume v;
    int err = volume_open_image(&v, c.image, c.writable);
    if (err) {
        fprintf(stderr, "trelvik-mount: cannot open %s: %s\n", c.image, strerror(-err));
        return 255;
    }
    // The block size: found from the superblock when not given, else
    // checked against it, as trelvik does.
    lfs_config device = device_operations(&v.dev);
    superblock_probe probe = {};
    if (!block_size) {
        block_size = detect_block_size(&device, v.dev.size, &MESSAGES, &probe);
        if (!block_size) {
            return 255;
        }
    } else if (!check_block_size(&device, block_size, v.dev.size, &MESSAGES, &probe)) {
        return 255;
    }
    // A version 2.1 image cannot be written: refused before the core is
    // asked, whether or not such images are accepted. (One whose superblock
    // the probe does not see is refused by the core: a writable volume never
    // accepts version 2.1.)
    if (c.writable && is_version_2_1(&probe)) {
        fputs("trelvik-mount: the image is on-disk version 2.1, which cannot be written: mount "
              "it read-only with --accept-2.1\n",
              stderr);
        return 255;
    }
    err = volume_mount(&v, block_size, read_size, prog_size, c.accept_v2_1);
    if (err) {
        fprintf(stderr, "trelvik-mount: cannot mount %s: error=%d\n", c.image, err);
        hint_version_option(&probe, c.accept_v2_1, &MESSAGES);
        return 255;
    }
    // The core's diagnostic lines so far reach the terminal before FUSE
    // detaches from it.
    fflush(stdout);
    if (add_fuse_arguments(&args, c) != 0) {
        fputs("trelvik-mount: out of memory\n", stderr);
        return 1;
    }
    return serve(&args, c, &v);
}
