// trelvik-mount: presents a flash filesystem image as a directory through
// FUSE. Read-only unless mounted with -o rw; the filesystem core is driven
// from the one thread of a single-threaded FUSE loop; a lock on the image
// file keeps a second trelvik-mount from writing it at the same time. The
// image may be a whole-flash dump with the filesystem inside: at --offset,
// or where a scan of the file finds the one filesystem it holds. Exit
// status 0 after unmounting, 1 for a usage error, 255 when the image cannot
// be used (or another trelvik-mount holds it) or the mountpoint cannot be
// mounted.
#define FUSE_USE_VERSION 31
#include "cli/args.h"
#include "cli/geometry.h"
#include "cli/messages.h"
#include "cli/numbers.h"
#include "cli/scan.h"
#include "cli/text.h"
#include "mount/volume.h"

#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

// --- FUSE operations: each hands its request to the volume ---

volume *vol() {
    return static_cast<volume *>(fuse_get_context()->private_data);
}

// How long the kernel keeps names and attributes of a read-only mount: the
// image does not change under it.
constexpr double CACHE_SECONDS = 86400;

open_file *file_of(const fuse_file_info *fi) {
    return fi ? reinterpret_cast<open_file *>(fi->fh) : nullptr;
}

void *op_init(fuse_conn_info *conn, fuse_config *cfg) {
    // Every listing brings its entries' attributes (see op_readdir), not
    // only the first part of one: `ls -l` and tree walkers read a whole
    // directory before they look at its entries.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    if (vol()->dev.writable) {
        // Removing an open file: FUSE asks to rename it to a hidden name,
        // which the volume takes as the removal, keeping the name in memory
        // only. With hard_remove FUSE would forget the file's name, and
        // fstat and lseek of its open descriptors would fail.
        cfg->hard_remove = 0;
    } else {
        // The image does not change while mounted (writers are locked out):
        // the kernel may keep what it read, names and attributes included,
        // for as long as the mount lasts.
        cfg->kernel_cache = 1;
        cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = CACHE_SECONDS;
    }
    return vol();
}

// Syncs the image file when the sync policy leaves it to unmounting, once
// the volume has committed everything.
void op_destroy(void *) {
    volume_unmount(vol());
    device_flush(&vol()->dev);
}

int op_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
    return volume_getattr(vol(), path, file_of(fi), st);
}

// Each entry comes with its attributes, read from the listing itself, and
// its position, from which a later call goes on: with the kernel's plus
// mode the listing answers the lookups of `ls -l` and of tree walkers.
int op_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t off, fuse_file_info *fi,
               fuse_readdir_flags flags) {
    if (!path) {
        // An open directory that was removed.
        return -ENOENT;
    }
    auto fill_flags = fuse_fill_dir_flags(flags & FUSE_READDIR_PLUS ? FUSE_FILL_DIR_PLUS : 0);
    return volume_readdir(
        vol(), path, off,
        [&](const char *name, const struct stat &st, off_t next) {
            return filler(buf, name, &st, next, fill_flags) == 0;
        },
        reinterpret_cast<open_dir *>(fi->fh));
}

// A listing read in parts goes on from where the last part ended (see
// volume_readdir).
int op_opendir(const char *, fuse_file_info *fi) {
    fi->fh = reinterpret_cast<uint64_t>(volume_opendir(vol()));
    return 0;
}

int op_releasedir(const char *, fuse_file_info *fi) {
    volume_releasedir(vol(), reinterpret_cast<open_dir *>(fi->fh));
    return 0;
}

int op_statfs(const char *, struct statvfs *st) {
    return volume_statfs(vol(), st);
}

// A descriptor opened for writing only writes straight through to the
// driver, bypassing the page cache: it can neither read nor be mapped, so
// the cache would do nothing for it, and without the cache the kernel no
// longer asks for the security.capability attribute before every write,
// one request in two of a large copy into the mount.
void write_through(fuse_file_info *fi) {
    if ((fi->flags & O_ACCMODE) == O_WRONLY) {
        fi->direct_io = 1;
    }
}

int op_open(const char *path, fuse_file_info *fi) {
    if (!vol()->dev.writable) {
        // Nothing changes a read-only image while it is mounted, so a file
        // needs no handle of its own: answering that opening is not
        // implemented makes the kernel open files without asking, and send
        // neither an open nor a release again, two requests fewer per file
        // read. Reads then name the file by its path (op_read).
        return -ENOSYS;
    }
    open_file *f;
    int err = volume_open(vol(), path, fi->flags, &f);
    if (!err) {
        fi->fh = reinterpret_cast<uint64_t>(f);
        write_through(fi);
    }
    return err;
}

int op_read(const char *path, char *buf, size_t size, off_t off, fuse_file_info *fi) {
    if (open_file *f = file_of(fi)) {
        return volume_read(vol(), f, buf, size, off);
    }
    return path ? volume_read_path(vol(), path, buf, size, off) : -EIO;
}

int op_release(const char *, fuse_file_info *fi) {
    return volume_release(vol(), file_of(fi));
}

// fsync and fdatasync of a file commit its data, then sync the image file
// (under either policy: at least what the application asked for).
int op_fsync(const char *, int, fuse_file_info *fi) {
    int err = volume_flush(vol(), file_of(fi));
    return err ? err : device_flush(&vol()->dev);
}

// fsync of a directory: every change of a name is committed already; the
// directory times still pending are stored, then the image is synced.
int op_fsyncdir(const char *, int, fuse_file_info *) {
    int err = volume_store_times(vol(), true);
    int flushed = device_flush(&vol()->dev);
    return err ? err : flushed;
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
        write_through(fi);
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
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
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
    ops.fsyncdir = op_fsyncdir;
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

constexpr cli_tool TOOL = {"trelvik-mount", "\n"};

// Lines about the image's geometry, as the other messages of the program.
constexpr message_style MESSAGES = {"trelvik-mount: ", "\n"};

enum { OPT_ACCEPT_V2_1 = 0x100, OPT_OFFSET };

constexpr cli_option OPTIONS[] = {
    {'b', 'b', nullptr, true},       {'r', 'r', nullptr, true},
    {'p', 'p', nullptr, true},       {'o', 'o', nullptr, true},
    {'f', 'f', nullptr, false},      {'d', 'd', nullptr, false},
    {'s', 's', nullptr, false},      {OPT_ACCEPT_V2_1, 0, "accept-2.1", false},
    {'h', 'h', "help", false},       {'V', 'V', "version", false},
    {OPT_OFFSET, 0, "offset", true},
};

struct command_line {
    const char *image = nullptr;
    const char *mountpoint = nullptr;
    lfs_size_t block_size = 0; // 0: found from the superblock
    lfs_size_t read_size = 16;
    lfs_size_t prog_size = 16;
    bool writable = false;
    // -o sync=: when a writable image file is synced to its disk; empty
    // for the default, else the option as given, "sync=" included (checked
    // after parsing).
    std::string sync;
    // --offset: the filesystem starts `offset` bytes into the image file.
    bool has_offset = false;
    uint64_t offset = 0;
    // --accept-2.1, from the time when version 2.1 images were refused
    // without it: now it only leaves out the line saying the image is 2.1.
    bool accept_v2_1 = false;
    bool foreground = false;
    bool debug = false;
    bool help = false;
    bool version = false;
    // The -o options passed on to FUSE, one each, as written.
    std::vector<std::string> fuse_options;
};

// Takes one -o list: its options are separated by commas that no backslash
// escapes, as FUSE separates them. ro and rw set the mode (the last one
// wins), sync= the sync policy (the last one wins); every other option is
// passed on, debug also keeping the driver in the foreground as -d does.
void take_mount_options(const char *list, command_line *c) {
    std::string item;
    auto take = [&] {
        if (item == "ro" || item == "rw") {
            c->writable = item == "rw";
        } else if (item.starts_with("sync=")) {
            c->sync = item;
        } else if (!item.empty()) {
            c->foreground = c->foreground || item == "debug";
            c->fuse_options.push_back(item);
        }
        item.clear();
    };
    for (const char *p = list; *p; p++) {
        if (*p == ',') {
            take();
            continue;
        }
        item += *p;
        if (*p == '\\' && p[1]) {
            item += *++p;
        }
    }
    take();
}

// A size option: absent (`fallback`), or a number greater than 0 as trelvik
// reads it. Returns 0, or 1 after a usage error.
int size_option(char letter, const char *text, lfs_size_t fallback, lfs_size_t *out) {
    if (!text) {
        *out = fallback;
        return 0;
    }
    int32_t value = to_int(text);
    if (value <= 0) {
        return cli_usage_error(&TOOL, "-%c must be a number greater than 0", letter);
    }
    *out = static_cast<lfs_size_t>(value);
    return 0;
}

// Reads the command line into `c`. Returns 0, or 1 after a usage error.
// --help and --version need nothing else.
int parse_command_line(int argc, char **argv, command_line *c) {
    const char *block = nullptr;
    const char *read = nullptr;
    const char *prog = nullptr;
    const char *offset = nullptr;
    auto seen = [&](int id, const char *arg) {
        switch (id) {
        case 'b':
            block = arg;
            break;
        case 'r':
            read = arg;
            break;
        case 'p':
            prog = arg;
            break;
        case 'o':
            take_mount_options(arg, c);
            break;
        case 'd':
            c->debug = true;
            c->foreground = true;
            break;
        case 'f':
            c->foreground = true;
            break;
        case OPT_ACCEPT_V2_1:
            c->accept_v2_1 = true;
            break;
        case OPT_OFFSET:
            offset = arg;
            break;
        case 'h':
            c->help = true;
            break;
        case 'V':
            c->version = true;
            break;
        default:
            // -s: the loop is always single-threaded.
            break;
        }
        return 0;
    };
    std::vector<const char *> operands;
    if (cli_parse(&TOOL, argc, argv, OPTIONS, seen, &operands, cli_report::one_line) != 0) {
        return 1;
    }
    if (c->help || c->version) {
        return 0;
    }
    if (size_option('b', block, 0, &c->block_size) != 0 ||
        size_option('r', read, 16, &c->read_size) != 0 ||
        size_option('p', prog, 16, &c->prog_size) != 0) {
        return 1;
    }
    if (!c->sync.empty() && c->sync != "sync=fsync" && c->sync != "sync=commit") {
        return cli_usage_error(&TOOL, "-o sync must be fsync or commit, not '%s'",
                               printable(c->sync.substr(5)).c_str());
    }
    c->has_offset = offset != nullptr;
    if (offset && !parse_size(offset, &c->offset)) {
        return cli_usage_error(&TOOL,
                               "--offset must be a size in bytes, such as 0x290000 or 2624K");
    }
    switch (operands.size()) {
    case 0:
        return cli_usage_error(&TOOL, "an image and a mountpoint are needed");
    case 1:
        return cli_usage_error(&TOOL, "a mountpoint is needed after the image");
    case 2:
        c->image = operands[0];
        c->mountpoint = operands[1];
        return 0;
    default:
        return cli_usage_error(&TOOL, "too many arguments: '%s' after the image and the mountpoint",
                               printable(std::string(operands[2])).c_str());
    }
}

void print_help(fuse_args *args) {
    fputs("usage: trelvik-mount [options] <image> <mountpoint>\n"
          "\n"
          "Presents the flash filesystem image <image> (on-disk version 2.0, or 2.1\n"
          "read-only) as a directory at <mountpoint>.\n"
          "Unmount with: fusermount3 -u <mountpoint>\n"
          "\n"
          "Options:\n"
          "    -b <size>          block size of the image (by default the one its\n"
          "                       superblock records)\n"
          "    -r <size>          read size (default 16)\n"
          "    -p <size>          program size (default 16); give the device's own when\n"
          "                       writing an image that goes back onto a device\n"
          "    -o ro              read-only: the image is never changed (the default)\n"
          "    -o rw              read-write: every change is written to the image file\n"
          "    -o sync=fsync      with rw: the image file is synced to its disk when an\n"
          "                       application syncs a file or a directory of the mount\n"
          "                       (fsync, fdatasync) and at unmount (the default)\n"
          "    -o sync=commit     with rw: the image file is synced at every commit, so\n"
          "                       that it is a valid image on disk at every moment\n"
          "    -o <opt>[,<opt>]   ro, rw and sync= as above; every other option is passed\n"
          "                       on to FUSE (its options below)\n"
          "    -f                 stay in the foreground (end with Ctrl-C)\n"
          "    -d                 foreground, with FUSE's debugging output\n"
          "    -s                 accepted: requests are always served one at a time\n"
          "    --offset <n>       the filesystem starts n bytes into <image> (a dump of a\n"
          "                       whole flash chip): decimal, or 0x hexadecimal, with an\n"
          "                       optional K, M or G suffix (powers of 1024)\n"
          "    --accept-2.1       accepted so that older command lines still work:\n"
          "                       read-only mounts read on-disk version 2.1 images without\n"
          "                       it, with a line on standard error saying so (left out\n"
          "                       with this option); such images are never written\n"
          "    -h, --help         this help\n"
          "    -V, --version      the version, and the FUSE library's\n"
          "\n"
          "An image is mounted read-write by one trelvik-mount at a time: a read-write\n"
          "mount of an image another trelvik-mount has mounted, and a read-only mount\n"
          "of one mounted read-write, are refused (a lock on the image file, which\n"
          "other programs do not look at).\n"
          "\n"
          "Without --offset, when blocks 0 and 1 of <image> hold no superblock, the file\n"
          "is scanned: the one filesystem found is mounted, with a line saying where it\n"
          "lies; none or several found is an error that lists them. Inside a dump the\n"
          "filesystem has the block count its superblock records, and -o rw writes only\n"
          "its blocks: every byte of the file outside them stays as it is.\n"
          "\n"
          "Numbers are decimal, or 0x followed by hexadecimal digits, greater than 0\n"
          "(--offset may be 0).\n"
          "An entry's modification time is its user attribute 0x74 (4 or 8 bytes of\n"
          "little-endian seconds) where it has one, else the image file's. The\n"
          "extended attributes user.0x00 to user.0xff are the entries' user attributes\n"
          "of types 0x00 to 0xff.\n"
          "\n"
          "Exit status: 0 after unmounting; 1 for a usage error (a wrong command line,\n"
          "or an option FUSE does not take); 255 when the image cannot be used (also\n"
          "when another trelvik-mount holds it) or the mountpoint cannot be mounted.\n"
          "\n"
          "FUSE options:\n",
          stdout);
    fuse_lib_help(args);
}

// FUSE's own command line, freed on every path.
struct fuse_command_line {
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);

    fuse_command_line() = default;
    fuse_command_line(const fuse_command_line &) = delete;
    fuse_command_line &operator=(const fuse_command_line &) = delete;
    ~fuse_command_line() { fuse_opt_free_args(&args); }

    // Returns false when out of memory.
    bool add(const std::string &arg) { return fuse_opt_add_arg(&args, arg.c_str()) == 0; }
};

// The program's name and the -o options passed on: what FUSE's help is
// given.
bool add_passed_options(const command_line &c, fuse_command_line *fuse_cl) {
    if (!fuse_cl->add(TOOL.name)) {
        return false;
    }
    for (const std::string &o : c.fuse_options) {
        if (!fuse_cl->add("-o" + o)) {
            return false;
        }
    }
    return true;
}

// For a mount, after the passed options: -d, the mode, and the image as the
// filesystem's name.
bool add_mount_options(const command_line &c, fuse_command_line *fuse_cl) {
    std::string name = "-ofsname=";
    for (const char *p = c.image; *p; p++) {
        if (*p == ',' || *p == '\\') {
            name += '\\';
        }
        name += *p;
    }
    return (!c.debug || fuse_cl->add("-d")) && fuse_cl->add(c.writable ? "-orw" : "-oro") &&
           fuse_cl->add("-osubtype=trelvik") && fuse_cl->add(name);
}

// A FUSE instance, destroyed on every path.
struct fuse_instance {
    fuse *f = nullptr;

    fuse_instance() = default;
    fuse_instance(const fuse_instance &) = delete;
    fuse_instance &operator=(const fuse_instance &) = delete;
    ~fuse_instance() {
        if (f) {
            fuse_destroy(f);
        }
    }
};

// The reason an image file cannot be opened, as trelvik words the reasons
// that are not the system's.
const char *open_error_text(int err) {
    switch (err) {
    case -EINVAL:
        return "not a regular file";
    case -ENODATA:
        return "empty file";
    default:
        return strerror(-err);
    }
}

// " (pid N)" or " (pids N, M)" for the processes found, or nothing.
std::string pid_list(const std::vector<pid_t> &pids) {
    std::string text;
    for (pid_t pid : pids) {
        text +=
            (text.empty() ? (pids.size() == 1 ? " (pid " : " (pids ") : ", ") + std::to_string(pid);
    }
    return text.empty() ? text : text + ")";
}

// Takes the image's lock: one writer, or any number of readers. Returns 0,
// or 255 after a line saying who holds the image. A file that cannot be
// locked at all is mounted, after a line saying it is not protected.
int lock_image(const command_line &c, volume *v) {
    lock_holder holder;
    int err = device_lock(&v->dev, &holder);
    if (err == -EAGAIN) {
        std::string pids = pid_list(holder.pids);
        if (holder.program == "trelvik-pack") {
            cli_file_error(&TOOL, c.image, "being written by trelvik-pack%s", pids.c_str());
        } else if (holder.writer) {
            cli_file_error(&TOOL, c.image, "already mounted read-write by another trelvik-mount%s",
                           pids.c_str());
        } else {
            cli_file_error(&TOOL, c.image,
                           "already mounted read-only by another trelvik-mount%s: a read-write "
                           "mount needs the image alone",
                           pids.c_str());
        }
        return 255;
    }
    if (err) {
        cli_file_error(&TOOL, c.image,
                       "cannot be locked (%s): nothing keeps another trelvik-mount from "
                       "mounting it at the same time",
                       strerror(-err));
    }
    return 0;
}

// Finds the one filesystem inside the image file, as a whole-flash dump
// holds it: writes what was found on standard error, and returns false
// when the file holds none or several (or cannot be mapped).
bool scan_image(const command_line &c, volume *v, found_fs *found) {
    void *map = mmap(nullptr, v->dev.size, PROT_READ, MAP_PRIVATE, v->dev.fd, 0);
    if (map == MAP_FAILED) {
        cli_file_error(&TOOL, c.image, "cannot be scanned: %s", strerror(errno));
        return false;
    }
    bool one =
        find_single_filesystem(static_cast<const uint8_t *>(map), v->dev.size, &MESSAGES, found);
    munmap(map, v->dev.size);
    return one;
}

// Sets where the filesystem lies in the image file, as trelvik does: at
// --offset, at the file's start, or where a scan finds the one filesystem
// of a whole-flash dump; then its block size. Inside a larger file the
// device ends where the superblock says. Returns the block size, or 0 after
// a line saying why the image cannot be used.
lfs_size_t place_image(const command_line &c, volume *v, superblock_probe *probe) {
    image_device &dev = v->dev;
    place_request req = {};
    req.image = c.image;
    req.file_size = dev.size;
    req.has_offset = c.has_offset;
    req.offset = c.offset;
    req.block_size = c.block_size;
    req.may_scan = true;
    fs_place place;
    bool placed = place_filesystem(
        &TOOL, &MESSAGES, req,
        [&](uint64_t base) {
            dev.base = base;
            return device_operations(&dev);
        },
        [&](found_fs *found) { return scan_image(c, v, found); }, &place);
    if (!placed) {
        return 0;
    }
    if (dev.base != 0 || c.has_offset) {
        dev.length = static_cast<uint64_t>(place.block_count) * place.block_size;
    }
    *probe = place.probe;
    return place.block_size;
}

// Opens, locks and mounts the image for `c`, with its geometry checked
// against the superblock first. Returns 0, or 255 after a line saying why
// not.
int mount_image(const command_line &c, volume *v) {
    int err = volume_open_image(v, c.image, c.writable);
    if (err) {
        cli_file_error(&TOOL, c.image, "%s", open_error_text(err));
        return 255;
    }
    v->dev.sync = c.sync == "sync=commit" ? sync_policy::commit : sync_policy::fsync;
    if (lock_image(c, v) != 0) {
        return 255;
    }
    superblock_probe probe = {};
    lfs_size_t block_size = place_image(c, v, &probe);
    if (!block_size) {
        return 255;
    }
    // The core never writes a version 2.1 image: refused before it is
    // asked. (One whose superblock the probe does not see is refused by the
    // core: a writable volume never takes version 2.1.)
    if (c.writable && is_version_2_1(&probe)) {
        cli_file_error(&TOOL, c.image,
                       "an image of on-disk version 2.1, which cannot be written: mount it "
                       "read-only");
        return 255;
    }
    // A read-only volume reads version 2.1 too.
    err = volume_mount(v, block_size, c.read_size, c.prog_size, true);
    if (err) {
        cli_file_error(&TOOL, c.image, "cannot mount: error=%d", err);
        return 255;
    }
    if (v->lfs.superblock.version == LFS_DISK_VERSION_2_1 && !c.accept_v2_1) {
        cli_file_error(&TOOL, c.image, "an image of on-disk version 2.1");
    }
    return 0;
}

// Mounts at the mountpoint and serves requests on this one thread until
// unmounted or interrupted. Returns the exit status.
int serve(fuse *f, const char *mountpoint, bool foreground) {
    if (fuse_mount(f, mountpoint) != 0) {
        // FUSE has said why.
        return 255;
    }
    int status = 255;
    fuse_session *se = fuse_get_session(f);
    if (fuse_daemonize(foreground) == 0 && fuse_set_signal_handlers(se) == 0) {
        // Ending by a signal (Ctrl-C, or the end of the session) is the
        // normal way out; only a failure of the loop is not.
        status = fuse_loop(f) < 0 ? 255 : 0;
        fuse_remove_signal_handlers(se);
    }
    fuse_unmount(f);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    command_line c;
    if (parse_command_line(argc, argv, &c) != 0) {
        return 1;
    }
    fuse_command_line fuse_cl;
    if (!add_passed_options(c, &fuse_cl)) {
        cli_error(&TOOL, "out of memory");
        return 255;
    }
    if (c.help) {
        print_help(&fuse_cl.args);
        return 0;
    }
    if (c.version) {
        cli_print_version(&TOOL);
        printf("FUSE library %s\n", fuse_pkgversion());
        return 0;
    }
    if (!add_mount_options(c, &fuse_cl)) {
        cli_error(&TOOL, "out of memory");
        return 255;
    }

    // Unmounted by FUSE's destroy operation, or when it goes out of scope
    // after the FUSE instance.
    volume v;
    fuse_instance instance;
    fuse_operations ops = make_operations(c.writable);
    // Before the image is opened, so that an option FUSE does not take is
    // refused with nothing done.
    instance.f = fuse_new(&fuse_cl.args, &ops, sizeof ops, &v);
    if (!instance.f) {
        // FUSE has said which option it does not take.
        return 1;
    }
    if (int status = mount_image(c, &v)) {
        return status;
    }
    // The daemon works from the root directory: FUSE mounts, and unmounts
    // at the end, the mountpoint by its absolute name.
    std::unique_ptr<char, decltype(&free)> mountpoint(realpath(c.mountpoint, nullptr), free);
    if (!mountpoint) {
        cli_file_error(&TOOL, c.mountpoint, "%s", strerror(errno));
        return 255;
    }
    // The core's diagnostic lines so far reach the terminal before FUSE
    // detaches from it.
    fflush(stdout);
    return serve(instance.f, mountpoint.get(), c.foreground);
}
