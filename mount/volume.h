// The filesystem operations of trelvik-mount, independent of FUSE: a
// mounted image and its open files, and one function per operation a
// kernel filesystem interface asks for. Paths are absolute image paths
// ("/" is the root). Every operation returns 0 (or a count) on success and a
// negated errno value on failure: the core's codes pass through as the
// errno values they are, except that corrupt metadata and broken block lists
// become -EIO. On a read-only volume every change is -EROFS.
//
// The core is not thread-safe: a volume is used from one thread at a time.
#ifndef MOUNT_VOLUME_H
#define MOUNT_VOLUME_H

#include "lfs/lfs.h"
#include "mount/device.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// User attribute type that holds an entry's modification time: 4 or 8
// bytes, little-endian seconds since 1970.
constexpr uint8_t MTIME_ATTR = 0x74;

// An open regular file.
struct open_file {
    lfs_file_t file = {};
    std::string path; // its current path; empty once it was removed
    // Of a file removed while open: the name FUSE knows it by until its last
    // close (see volume_rename), which the image never holds.
    std::string hidden;
    bool touched = false; // data changed since its modification time was stored
    // Changed through this handle since its last commit: at most one handle
    // of a file is, see volume_read.
    bool unsynced = false;
    // The value of volume::data_commits when the handle last took the
    // file's committed state.
    uint64_t seen = 0;
    // The time of the last change while `touched`; of a removed file, its
    // modification time.
    time_t mtime = 0;
    // The handle's configuration: while a commit of the file's data runs,
    // it carries the time as the file's attribute, so that data and time
    // are stored in one commit.
    uint8_t time_bytes[8] = {};
    lfs_attr time_attr = {MTIME_ATTR, time_bytes, 0};
    lfs_file_config cfg = {nullptr, &time_attr, 0};
};

// An open directory: the core's handle of its listing, kept between the
// calls that list it in parts, so that each part goes on where the last one
// ended instead of reading the directory again from its start.
struct open_dir {
    lfs_dir_t dir = {};
    bool listing = false; // `dir` is open in the core
    // The position the last part ended at (the next entry's), and the
    // device's count of programs then.
    off_t next = 0;
    uint64_t programs = 0;
    // Blocks of the pairs listed so far: a listing that moves into one of
    // them again loops.
    std::unordered_set<lfs_block_t> seen;
};

// A directory's modification time not yet stored: the time of the last
// change of its entries, and when it became pending.
struct pending_time {
    time_t mtime = 0;
    time_t since = 0;
};

struct volume;
void volume_unmount(volume *v);

// Handles kept by volume_read_path: files read in turn by a few programs.
constexpr size_t READERS_KEPT = 16;

struct volume {
    image_device dev;
    lfs_config cfg = {};
    lfs_t lfs = {};
    bool mounted = false;
    // Time shown for entries that record none: the image file's.
    timespec image_mtime = {};
    std::vector<std::unique_ptr<open_file>> files;
    std::vector<std::unique_ptr<open_dir>> dirs;
    // Directories whose entries changed, by path: their new times, shown at
    // once and stored in batches (see volume_store_times).
    std::map<std::string, pending_time> dir_times;
    // Commits of changed file data, counted; by path, the count at the
    // file's last one.
    uint64_t data_commits = 0;
    std::map<std::string, uint64_t> committed_at;
    // Raised by every operation that may change which blocks are in use.
    uint64_t changes = 0;
    // The blocks in use as last counted, and the value of `changes` then.
    bool used_known = false;
    uint64_t used_at = 0;
    lfs_size_t used_blocks = 0;
    // The extended-attribute names of the entries of the directory listed
    // last, by path, valid while the device's count of programs is
    // `listed_at`.
    std::unordered_map<std::string, std::string> listed_xattrs;
    uint64_t listed_at = 0;
    // Of a read-only volume, the files last read by path (see
    // volume_read_path), the one read last at the end.
    std::vector<open_file *> readers;

    volume() = default;
    volume(const volume &) = delete;
    volume &operator=(const volume &) = delete;
    ~volume() { volume_unmount(this); }
};

// Opens the image file, read-only or for reading and writing. Returns 0 or
// a negated errno value as device_open does (-EINVAL for a file that is not
// a regular file, -ENODATA for an empty one).
int volume_open_image(volume *v, const char *image, bool writable);

// Mounts the open image with the given geometry. An image of on-disk
// version 2.1 is mounted only when `accept_v2_1` is set and the volume is
// read-only: the core never writes one. Returns 0; -EFBIG when the image
// holds more blocks than 32 bits count; or the core's negative mount code
// (for example -84 for an image it does not recognise, -22 for a version it
// does not take).
int volume_mount(volume *v, lfs_size_t block_size, lfs_size_t read_size, lfs_size_t prog_size,
                 bool accept_v2_1 = false);

// Closes every open file (committing its data), stores the pending
// directory times and unmounts; nothing when not mounted.
void volume_unmount(volume *v);

// Stores the pending directory times: all of them with `all`, else those
// pending for DIR_TIME_DELAY seconds or more. One commit per directory; a
// directory that is gone is dropped. Returns 0 or the first error; a time
// that could not be stored stays pending unless `all`. The operations that
// change the tree, and flush and release, store the times that are due
// after their own work, and do not fail when that fails.
constexpr time_t DIR_TIME_DELAY = 2;
int volume_store_times(volume *v, bool all);

// The mapping of a core code to the errno value reported for it.
int volume_errno(int code);

// Every operation that takes a path answers -ENAMETOOLONG when a component
// of it is longer than the image's name limit.

// --- Reading the tree ---
// The entry of `path`, or the file `f`. A file removed while open has a
// link count of 0 and the size and time its handle knows.
int volume_getattr(volume *v, const char *path, open_file *f, struct stat *st);
// Calls `fill` with each name of the directory from position `off` on (0:
// the start), its attributes as volume_getattr gives them and the position
// of the entry after it, until `fill` returns false: "." and ".." first
// (both with the attributes of the directory listed), then the entries in
// the image's order, read from the listing with no lookup of each. A
// position past the end lists nothing.
//
// With an open directory `d` (volume_opendir), a call whose `off` is where
// the last call with `d` ended goes on from there with the core's handle,
// which follows the commits made since: an entry added or removed since
// the listing began may be listed or not, every other entry is listed once.
// Another `off` reads the listing again from its start up to it.
int volume_readdir(
    volume *v, const char *path, off_t off,
    const std::function<bool(const char *name, const struct stat &st, off_t next)> &fill,
    open_dir *d = nullptr);
// An open directory for volume_readdir; forgotten by volume_releasedir.
open_dir *volume_opendir(volume *v);
void volume_releasedir(volume *v, open_dir *d);
// The geometry, and as blocks in use the distinct blocks reachable from the
// superblock, the directories, the files and the open files: a walk of the
// whole filesystem, counted again only after something changed.
int volume_statfs(volume *v, struct statvfs *st);

// --- Files. `flags` are the open(2) flags. ---
int volume_open(volume *v, const char *path, int flags, open_file **out);
int volume_create(volume *v, const char *path, int flags, open_file **out);
// Each handle of a file is a separate view in the core: before one reads,
// writes or truncates, the uncommitted changes of the file's other handles
// are committed, and it takes the file's committed state again when that
// changed since it last did; so every handle sees every write, and no
// handle's commit undoes another's.
int volume_read(volume *v, open_file *f, char *buf, size_t size, off_t off);
// Reads the file at `path` of a read-only volume, for a reader that holds
// no handle: through a handle kept open for the next reads of the same file,
// one of the READERS_KEPT last read.
int volume_read_path(volume *v, const char *path, char *buf, size_t size, off_t off);
int volume_write(volume *v, open_file *f, const char *buf, size_t size, off_t off);
// Commits the file's data and, when it changed, its modification time (the
// time of the last change); stores the directory times that are due.
int volume_flush(volume *v, open_file *f);
// Commits like volume_flush, then closes and forgets the file. The last
// close of a removed file frees its blocks.
int volume_release(volume *v, open_file *f);
int volume_truncate(volume *v, const char *path, open_file *f, off_t size);

// --- Names. Each change of a directory's entries makes its time pending
// (the root has none). ---
int volume_mkdir(volume *v, const char *path);
// A file removed while open keeps its data for its open handles, and its
// blocks until the last of them is closed.
int volume_unlink(volume *v, const char *path);
int volume_rmdir(volume *v, const char *path);
// `flags` are those of renameat2: RENAME_NOREPLACE is honoured,
// RENAME_EXCHANGE is -EINVAL. FUSE removes an open file by renaming it to
// ".fuse_hidden" and 16 hexadecimal digits in its directory: such a rename
// of an open file removes it as volume_unlink does, and the hidden name
// stays known (to getattr, truncate, utimens and unlink) until its last
// close.
int volume_rename(volume *v, const char *from, const char *to, unsigned flags);
// Stores the modification time ts[1] (UTIME_NOW and UTIME_OMIT as for
// utimensat; no `ts` means now); the access time ts[0] is not kept. It wins
// over a pending one.
int volume_utimens(volume *v, const char *path, const timespec ts[2]);

// --- User attributes as extended attributes named "user.0x" plus the type
// as two lower-case hexadecimal digits ("user.0x74"). Results as for
// getxattr(2) and friends: the value's length, -ENODATA when absent,
// -ERANGE when the buffer is too small (size 0 asks for the length). ---
int volume_getxattr(volume *v, const char *path, const char *name, char *buf, size_t size);
int volume_setxattr(volume *v, const char *path, const char *name, const char *value, size_t size,
                    int flags);
int volume_listxattr(volume *v, const char *path, char *buf, size_t size);
int volume_removexattr(volume *v, const char *path, const char *name);

#endif
