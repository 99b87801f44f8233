// The filesystem operations of trelvik-mount over the core's public
// interface.
#include "mount/volume.h"

#include "lfs/lfs_private.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string_view>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_set>

namespace {

constexpr const char XATTR_PREFIX[] = "user.0x";
constexpr size_t XATTR_PREFIX_LEN = sizeof XATTR_PREFIX - 1;
// Longest attribute the format can store: the size field of an entry is 10
// bits and its top value marks a removed attribute.
constexpr lfs_size_t ATTR_BYTES_MAX = 0x3fe;

// Refuses a change to a read-only volume; on a writable one, notes that the
// blocks in use may change.
int begin_change(volume *v) {
    if (!v->dev.writable) {
        return -EROFS;
    }
    v->changes++;
    return 0;
}

// One bit per block of the device: the blocks a walk passed, each counted
// once however often the walk passes it.
struct block_set {
    std::vector<uint64_t> bits;
    lfs_size_t count = 0;
};

int add_block(void *data, lfs_block_t block) {
    auto *set = static_cast<block_set *>(data);
    // A damaged pointer past the device names no block.
    if (block / 64 < set->bits.size()) {
        uint64_t bit = uint64_t(1) << (block % 64);
        if (!(set->bits[block / 64] & bit)) {
            set->bits[block / 64] |= bit;
            set->count++;
        }
    }
    return 0;
}

uint64_t le_bytes(const uint8_t *p, int n) {
    uint64_t value = 0;
    for (int i = n - 1; i >= 0; i--) {
        value = value << 8 | p[i];
    }
    return value;
}

// The modification time from the result `n` of reading an entry's time
// attribute into `buf`, as entry_mtime gives it.
int mtime_of(volume *v, lfs_ssize_t n, const uint8_t *buf, timespec *out) {
    if (n == LFS_ERR_NOATTR || (n >= 0 && n != 4 && n != 8)) {
        *out = v->image_mtime;
        return 0;
    }
    if (n < 0) {
        return volume_errno(n);
    }
    uint64_t value = le_bytes(buf, n);
    out->tv_sec = n == 4 ? static_cast<time_t>(value) : static_cast<time_t>(int64_t(value));
    out->tv_nsec = 0;
    return 0;
}

// The modification time an entry records, or the image file's when it
// records none in a form this tool reads (4 or 8 bytes).
int entry_mtime(volume *v, const char *path, timespec *out) {
    uint8_t buf[8];
    return mtime_of(v, lfs_getattr(&v->lfs, path, MTIME_ATTR, buf, sizeof buf), buf, out);
}

// The bytes of `seconds` as a modification time, in `buf` (8 bytes): 4 when
// the value fits an unsigned 32-bit count, as most image tools write it,
// else 8. Returns how many.
lfs_size_t encode_mtime(time_t seconds, uint8_t *buf) {
    auto value = static_cast<uint64_t>(seconds);
    lfs_size_t n = seconds >= 0 && value <= UINT32_MAX ? 4 : 8;
    for (lfs_size_t i = 0; i < n; i++) {
        buf[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return n;
}

// Stores `seconds` as the modification time of `path`.
int store_mtime(volume *v, const char *path, time_t seconds) {
    uint8_t buf[8];
    lfs_size_t n = encode_mtime(seconds, buf);
    return volume_errno(lfs_setattr(&v->lfs, path, MTIME_ATTR, buf, n));
}

time_t now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// -ENAMETOOLONG when a component of `path` is longer than the image's name
// limit, else 0: the core would look such a name up and not find it.
int check_names(volume *v, const char *path) {
    size_t run = 0;
    for (const char *p = path;; p++) {
        if (*p == '/' || *p == '\0') {
            if (run > v->lfs.name_max) {
                return -ENAMETOOLONG;
            }
            run = 0;
            if (*p == '\0') {
                return 0;
            }
        } else {
            run++;
        }
    }
}

// The directory that holds `path` ("/" for an entry of the root).
std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Whether the last component of `path` is a name FUSE hides an open file
// under while it removes it: ".fuse_hidden" and 16 hexadecimal digits.
bool is_hidden_name(const std::string &path) {
    constexpr std::string_view prefix = ".fuse_hidden";
    std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) {
        return false;
    }
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
}

// Makes the time of the directory holding `path` pending: now.
void note_dir_change(volume *v, const std::string &path) {
    std::string dir = parent_of(path);
    if (dir == "/") {
        return;
    }
    time_t now = now_seconds();
    auto [it, added] = v->dir_times.try_emplace(dir, pending_time{now, now});
    it->second.mtime = now;
}

bool is_below(const std::string &path, const std::string &dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// Renames the keys of `map` that are `from` or below it to `to` and below,
// after a rename of `from` to `to`; what `to` had goes.
template <typename T>
void move_keys(std::map<std::string, T> *map, const std::string &from, const std::string &to) {
    map->erase(to);
    std::vector<std::pair<std::string, T>> moved;
    for (auto it = map->begin(); it != map->end();) {
        if (it->first == from || is_below(it->first, from)) {
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            it = map->erase(it);
        } else {
            ++it;
        }
    }
    map->insert(moved.begin(), moved.end());
}

// Parses "user.0xNN" into the attribute type.
bool xattr_type(const char *name, uint8_t *type) {
    if (strncmp(name, XATTR_PREFIX, XATTR_PREFIX_LEN) != 0) {
        return false;
    }
    const char *hex = name + XATTR_PREFIX_LEN;
    unsigned value = 0;
    for (int i = 0; i < 2; i++) {
        char c = hex[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = unsigned(c - 'a' + 10);
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    if (hex[2] != '\0') {
        return false;
    }
    *type = static_cast<uint8_t>(value);
    return true;
}

// Reads user attribute `type` of `path` whole into `buf` (ATTR_BYTES_MAX
// bytes). Returns its length or a negated errno value (-ENODATA when absent).
int attr_read(volume *v, const char *path, uint8_t type, uint8_t *buf) {
    lfs_ssize_t n = lfs_getattr(&v->lfs, path, type, buf, ATTR_BYTES_MAX);
    if (n == LFS_ERR_NOATTR) {
        return -ENODATA;
    }
    if (n < 0) {
        return volume_errno(n);
    }
    // Longer than the image's own limit, so not read whole: damage.
    if (static_cast<lfs_size_t>(n) > std::min(ATTR_BYTES_MAX, v->lfs.attr_max)) {
        return -EIO;
    }
    return n;
}

// The user attribute types that entry `id` of the fetched pair `m` holds,
// in one walk of the pair's log backwards: the newest tag of a type says
// whether it is there (a removal tag says not), splices shift the id as they
// do for the core's own lookup of one attribute, and the entry's creation
// ends the walk. Returns 0 or a negated errno value.
int entry_attr_types(volume *v, const lfs_mdir_t *m, uint16_t id, std::bitset<256> *present) {
    std::bitset<256> decided;
    lfs_off_t off = m->off;
    lfs_tag_t ntag = m->etag;
    int want = id;
    // An entry moved away from this pair still counts in its ids.
    if (lfs_gstate_hasmovehere(&v->lfs.gdisk, m->pair) && lfs_tag_id(v->lfs.gdisk.tag) <= id) {
        want++;
    }
    while (off >= sizeof(lfs_tag_t) + lfs_tag_dsize(ntag)) {
        off -= lfs_tag_dsize(ntag);
        lfs_tag_t tag = ntag;
        uint32_t stored;
        int err = lfs_bd_read(&v->lfs, nullptr, &v->lfs.rcache, sizeof stored, m->pair[0], off,
                              &stored, sizeof stored);
        if (err) {
            return volume_errno(err);
        }
        ntag = lfs_tag_load(stored, tag) & 0x7fffffff;
        if (lfs_tag_type1(tag) == LFS_TYPE_SPLICE && lfs_tag_id(tag) <= want) {
            if (tag == (lfs_mktag(LFS_TYPE_CREATE, 0, 0) | lfs_mktag(0, want, 0))) {
                break;
            }
            want -= lfs_tag_splice(tag);
            if (want < 0 || want >= 0x3ff) {
                break;
            }
        }
        if (lfs_tag_type1(tag) == LFS_TYPE_USERATTR && lfs_tag_id(tag) == want) {
            uint8_t type = lfs_tag_type3(tag) & 0xff;
            if (!decided[type]) {
                decided[type] = true;
                (*present)[type] = !lfs_tag_isdelete(tag);
            }
        }
    }
    return 0;
}

// The extended-attribute names of the attribute types present, in order,
// each ended by a 0 byte.
std::string xattr_names(const std::bitset<256> &present) {
    std::string names;
    for (unsigned type = 0; type <= 0xff; type++) {
        if (present[type]) {
            char name[16];
            snprintf(name, sizeof name, "%s%02x", XATTR_PREFIX, type);
            names.append(name, strlen(name) + 1);
        }
    }
    return names;
}

// Whether the core's handle of `f` is open: it is closed only when opening
// it again after a rename failed.
bool is_open(const open_file *f) {
    return (f->file.flags & LFS_F_OPENED) != 0;
}

open_file *new_open_file(volume *v, const char *path) {
    v->files.push_back(std::make_unique<open_file>());
    v->files.back()->path = path;
    return v->files.back().get();
}

void forget_open_file(volume *v, open_file *f) {
    std::erase_if(v->files, [f](const std::unique_ptr<open_file> &p) { return p.get() == f; });
}

int open_with(volume *v, const char *path, int lflags, open_file **out) {
    open_file *f = new_open_file(v, path);
    int err = lfs_file_opencfg(&v->lfs, &f->file, path, lflags, &f->cfg);
    if (err) {
        forget_open_file(v, f);
        return volume_errno(err);
    }
    f->seen = v->data_commits;
    *out = f;
    return 0;
}

// Notes a change of the data of `f` now.
void touch(open_file *f) {
    f->touched = true;
    f->mtime = now_seconds();
}

// Gives the next commit of the entry of `f`, when its data changed, the
// time of its last change (which getattr has shown since), also when no
// data is left to commit. Returns whether it did.
bool attach_time(open_file *f) {
    if (!f->touched || f->path.empty()) {
        return false;
    }
    f->time_attr.size = encode_mtime(f->mtime, f->time_bytes);
    f->cfg.attr_count = 1;
    f->file.flags |= LFS_F_DIRTY;
    return true;
}

// After the commit that `attach_time` prepared ended with `err`; a commit of
// changed data is counted for the other handles of the file.
void detach_time(volume *v, open_file *f, bool attached, int err) {
    f->cfg.attr_count = 0;
    if (err) {
        return;
    }
    if (attached) {
        f->touched = false;
    }
    if (f->unsynced && !f->path.empty()) {
        v->committed_at[f->path] = ++v->data_commits;
        f->seen = v->data_commits;
    }
    f->unsynced = false;
}

// Commits the data of `f` and its time, in one commit. Returns 0 or a core
// code.
int sync_file(volume *v, open_file *f) {
    bool attached = attach_time(f);
    int err = lfs_file_sync(&v->lfs, &f->file);
    detach_time(v, f, attached, err);
    return err;
}

// Closes `f` after committing as sync_file does.
int close_file(volume *v, open_file *f) {
    bool attached = attach_time(f);
    int err = lfs_file_close(&v->lfs, &f->file);
    detach_time(v, f, attached, err);
    return err;
}

// The open file FUSE knows by the hidden name `path`, if any.
open_file *hidden_file(volume *v, const std::string &path) {
    for (auto &f : v->files) {
        if (!f->hidden.empty() && f->hidden == path) {
            return f.get();
        }
    }
    return nullptr;
}

// Whether `path` has an open file.
bool has_open_file(volume *v, const std::string &path) {
    return std::any_of(v->files.begin(), v->files.end(),
                       [&](const std::unique_ptr<open_file> &f) { return f->path == path; });
}

int catch_up(volume *v, open_file *f);

// Turns the open files of `path`, whose entry is about to go, into removed
// files: each keeps its time, and is known as `hidden` when not empty.
// Returns them, for undo_detach when the entry stays after all.
std::vector<open_file *> detach_files(volume *v, const std::string &path,
                                      const std::string &hidden) {
    std::vector<open_file *> detached;
    timespec stored = v->image_mtime;
    if (has_open_file(v, path)) {
        entry_mtime(v, path.c_str(), &stored);
    }
    // From here on each handle is its own view of the file: all of them
    // start from its latest state.
    for (auto &f : v->files) {
        if (f->path == path && is_open(f.get())) {
            catch_up(v, f.get());
        }
    }
    for (auto &f : v->files) {
        if (f->path != path) {
            continue;
        }
        if (!f->touched) {
            f->mtime = stored.tv_sec;
        }
        f->path.clear();
        f->hidden = hidden;
        detached.push_back(f.get());
    }
    return detached;
}

void undo_detach(const std::vector<open_file *> &detached, const std::string &path) {
    for (open_file *f : detached) {
        f->path = path;
        f->hidden.clear();
    }
}

// After the entry of removed files went: their handles still read and write
// the blocks they held. Marked as holding uncommitted data, they keep those
// blocks from the allocator until closed (a commit of a removed file writes
// nothing); inline data lives in the handle's cache.
void hold_blocks(volume *v) {
    for (auto &f : v->files) {
        if (f->path.empty() && is_open(f.get()) && !(f->file.flags & LFS_F_INLINE)) {
            f->file.flags |= LFS_F_DIRTY;
        }
    }
}

// Opens `f` again at its path, at the same position, after the entry it was
// opened on moved there. A file that cannot be opened again stays closed:
// its later operations fail with EIO.
void reopen(volume *v, open_file *f) {
    lfs_soff_t pos = lfs_file_tell(&v->lfs, &f->file);
    int access = static_cast<int>(f->file.flags & 3);
    // Nothing left to commit: the data was committed before the move.
    lfs_file_close(&v->lfs, &f->file);
    if (lfs_file_opencfg(&v->lfs, &f->file, f->path.c_str(), access, &f->cfg) == 0 && pos > 0 &&
        lfs_file_seek(&v->lfs, &f->file, pos, LFS_SEEK_SET) < 0) {
        lfs_file_close(&v->lfs, &f->file);
    }
    f->seen = v->data_commits;
}

// The open file of `path` that can write, if any: the one with uncommitted
// changes first.
open_file *open_writer(volume *v, const char *path) {
    open_file *writer = nullptr;
    for (auto &f : v->files) {
        if (f->path == path && is_open(f.get()) && (f->file.flags & 3) != LFS_O_RDONLY &&
            (!writer || f->unsynced)) {
            writer = f.get();
        }
    }
    return writer;
}

// Commits the uncommitted changes of the handles of `path` other than
// `self`. Returns 0 or a negated errno value.
int sync_others(volume *v, const std::string &path, open_file *self) {
    for (auto &g : v->files) {
        if (g.get() != self && g->unsynced && g->path == path && is_open(g.get())) {
            v->changes++;
            int err = sync_file(v, g.get());
            if (err) {
                return volume_errno(err);
            }
        }
    }
    return 0;
}

// Opens `path` with the core's flags `lflags`. A truncating open commits
// the other handles' changes first, so that none undoes the truncation;
// the truncation itself is then the uncommitted change of the new handle.
int open_truncating(volume *v, const char *path, int lflags, open_file **out) {
    if (lflags & LFS_O_TRUNC) {
        int err = sync_others(v, path, nullptr);
        if (err) {
            return err;
        }
    }
    int err = open_with(v, path, lflags, out);
    if (!err && (lflags & LFS_O_TRUNC)) {
        (*out)->unsynced = true;
    }
    return err;
}

// Before `f` reads or changes its file: the other handles' changes are
// committed, and `f` takes the committed state again when it changed since
// `f` last did (`f` has no uncommitted changes then: only one handle of a
// file has at a time). Returns 0 or a negated errno value.
int catch_up(volume *v, open_file *f) {
    if (f->path.empty()) {
        return 0;
    }
    int err = sync_others(v, f->path, f);
    if (err) {
        return err;
    }
    auto it = v->committed_at.find(f->path);
    if (it != v->committed_at.end() && it->second > f->seen) {
        reopen(v, f);
        if (!is_open(f)) {
            return -EIO;
        }
    }
    return 0;
}

// Closes the core's handle of `d`, if open.
void stop_listing(volume *v, open_dir *d) {
    if (d->listing) {
        lfs_dir_close(&v->lfs, &d->dir);
        d->listing = false;
    }
}

} // namespace

void volume_unmount(volume *v) {
    if (!v->mounted) {
        return;
    }
    for (auto &f : v->files) {
        if (is_open(f.get())) {
            close_file(v, f.get());
        }
    }
    v->files.clear();
    v->readers.clear();
    for (auto &d : v->dirs) {
        stop_listing(v, d.get());
    }
    v->dirs.clear();
    volume_store_times(v, true);
    lfs_unmount(&v->lfs);
    v->mounted = false;
}

int volume_store_times(volume *v, bool all) {
    if (!v->dev.writable) {
        return 0;
    }
    time_t now = now_seconds();
    int first = 0;
    for (auto it = v->dir_times.begin(); it != v->dir_times.end();) {
        if (!all && now - it->second.since < DIR_TIME_DELAY) {
            ++it;
            continue;
        }
        v->changes++;
        int err = store_mtime(v, it->first.c_str(), it->second.mtime);
        if (err && err != -ENOENT) {
            first = first ? first : err;
            // Tried again later (a full device may have room then), except
            // at the end.
            if (!all) {
                ++it;
                continue;
            }
        }
        it = v->dir_times.erase(it);
    }
    return first;
}

int volume_errno(int code) {
    if (code >= 0) {
        return code;
    }
    if (code == LFS_ERR_CORRUPT || code == LFS_ERR_BROKEN_CTZ || code < -4095) {
        return -EIO;
    }
    return code;
}

int volume_open_image(volume *v, const char *image, bool writable) {
    int err = device_open(image, writable, &v->dev);
    if (err) {
        return err;
    }
    struct stat st = {};
    if (fstat(v->dev.fd, &st) == 0) {
        v->image_mtime = st.st_mtim;
    }
    return 0;
}

int volume_mount(volume *v, lfs_size_t block_size, lfs_size_t read_size, lfs_size_t prog_size,
                 bool accept_v2_1) {
    int err = device_config(&v->dev, block_size, read_size, prog_size, &v->cfg);
    if (err) {
        return err;
    }
    v->cfg.accept_v2_1 = accept_v2_1 && !v->dev.writable;
    err = lfs_mount(&v->lfs, &v->cfg);
    if (err) {
        return err;
    }
    v->mounted = true;
    return 0;
}

namespace {

// A time not yet stored is shown at once: a directory's pending one, or the
// last change of a file being written. Puts it into `mtime` when `path` has
// one.
void unstored_time(volume *v, const std::string &path, timespec *mtime) {
    auto pending = v->dir_times.find(path);
    if (pending != v->dir_times.end()) {
        *mtime = {pending->second.mtime, 0};
    }
    for (auto &other : v->files) {
        if (other->touched && other->path == path) {
            *mtime = {other->mtime, 0};
        }
    }
}

// Fills the type, size and block count of `st` for an entry of `type`. The
// size of a file is `committed` unless a handle knows a newer one: one with
// uncommitted changes (a truncation on opening included), or `f` of a file
// removed while open.
void set_type_and_size(volume *v, const char *path, open_file *f, uint8_t type,
                       lfs_size_t committed, struct stat *st) {
    if (type == LFS_TYPE_DIR) {
        st->st_mode = S_IFDIR | 0755;
        return;
    }
    st->st_mode = S_IFREG | 0644;
    open_file *writer = f && f->path.empty() ? f : open_writer(v, path);
    st->st_size = writer && (writer->unsynced || writer->path.empty())
                      ? lfs_file_size(&v->lfs, &writer->file)
                      : committed;
    st->st_blocks = (st->st_size + 511) / 512;
}

} // namespace

int volume_getattr(volume *v, const char *path, open_file *f, struct stat *st) {
    *st = {};
    lfs_info info = {};
    if (!f && path) {
        f = hidden_file(v, path);
        int err = check_names(v, path);
        // A hidden name FUSE tries is free, however long.
        if (err && !f) {
            return is_hidden_name(path) ? -ENOENT : err;
        }
    }
    if (f && !is_open(f)) {
        return -EIO;
    }
    if (f && f->path.empty()) {
        // Removed while open: only the handle knows it.
        info.type = LFS_TYPE_REG;
        st->st_mtim = st->st_atim = st->st_ctim = {f->mtime, 0};
    } else {
        const char *at = f ? f->path.c_str() : path;
        int err = lfs_stat(&v->lfs, at, &info);
        if (err) {
            return volume_errno(err);
        }
        timespec mtime;
        err = entry_mtime(v, at, &mtime);
        if (err) {
            return err;
        }
        unstored_time(v, at, &mtime);
        st->st_mtim = st->st_atim = st->st_ctim = mtime;
        path = at;
    }
    set_type_and_size(v, path, f, info.type, info.size, st);
    // A directory's link count is not known without listing it; 1 tells
    // tree walkers not to rely on it. A removed file has no link.
    st->st_nlink = f && f->path.empty() ? 0 : 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_blksize = v->cfg.block_size;
    return 0;
}

namespace {

// Whether the open handle of `d` goes on listing `path` from `off`: the last
// call ended there and, when something was written since, the handle still
// stands on an entry (the core drops the pair of a handle whose entry is
// removed) of the directory that `path` names now (not one removed and made
// again).
bool can_go_on(volume *v, open_dir *d, const char *path, off_t off) {
    if (!d->listing || off == 0 || off != d->next) {
        return false;
    }
    if (d->programs == v->dev.programs) {
        return true;
    }
    if (lfs_pair_isnull(d->dir.m.pair)) {
        return false;
    }
    lfs_dir_t now = {};
    if (lfs_dir_open(&v->lfs, &now, path) != 0) {
        return false;
    }
    bool same = lfs_pair_cmp(now.head, d->dir.head) == 0;
    lfs_dir_close(&v->lfs, &now);
    return same;
}

// Opens the core's handle of `d` on `path` at position `off`. Returns 0, 1
// for a position past the end (nothing to list), or a negated errno value.
int start_listing(volume *v, open_dir *d, const char *path, off_t off) {
    stop_listing(v, d);
    int err = lfs_dir_open(&v->lfs, &d->dir, path);
    if (err) {
        return volume_errno(err);
    }
    d->listing = true;
    if (off > 0) {
        err =
            lfs_dir_seek(&v->lfs, &d->dir, static_cast<lfs_off_t>(std::min<off_t>(off, INT32_MAX)));
        if (err) {
            stop_listing(v, d);
            // The core refuses a position past the last entry.
            return err == LFS_ERR_INVAL ? 1 : volume_errno(err);
        }
    }
    d->seen = {d->dir.m.pair[0], d->dir.m.pair[1]};
    return 0;
}

} // namespace

open_dir *volume_opendir(volume *v) {
    v->dirs.push_back(std::make_unique<open_dir>());
    return v->dirs.back().get();
}

void volume_releasedir(volume *v, open_dir *d) {
    stop_listing(v, d);
    std::erase_if(v->dirs, [d](const std::unique_ptr<open_dir> &p) { return p.get() == d; });
}

int volume_readdir(
    volume *v, const char *path, off_t off,
    const std::function<bool(const char *name, const struct stat &st, off_t next)> &fill,
    open_dir *d) {
    // A listing with no open directory lists from a handle of its own.
    open_dir once;
    open_dir *od = d ? d : &once;
    struct stat dir_st;
    int err = volume_getattr(v, path, nullptr, &dir_st);
    if (err) {
        stop_listing(v, od);
        return err;
    }
    if (!can_go_on(v, od, path, off)) {
        err = start_listing(v, od, path, off);
        if (err) {
            return err < 0 ? err : 0;
        }
    }
    lfs_dir_t &dir = od->dir;
    lfs_block_t current = dir.m.pair[0];
    std::string prefix = strcmp(path, "/") == 0 ? "/" : std::string(path) + "/";
    // The listing keeps each entry's attribute names, which tools that list
    // with details ask for next.
    if (off == 0 || v->listed_at != v->dev.programs) {
        v->listed_xattrs.clear();
        v->listed_at = v->dev.programs;
    }
    off_t ended = off;
    lfs_info info;
    int res;
    for (;;) {
        // Where the handle stood: it goes back there when `fill` takes no
        // more, so that the next call starts with the entry not taken.
        lfs_mdir_t at_m = dir.m;
        uint16_t at_id = dir.id;
        lfs_off_t at_pos = dir.pos;
        auto put_back = [&] {
            if (dir.m.pair[0] != at_m.pair[0]) {
                od->seen.erase(dir.m.pair[0]);
                od->seen.erase(dir.m.pair[1]);
            }
            dir.m = at_m;
            dir.id = at_id;
            dir.pos = at_pos;
        };
        res = lfs_dir_read(&v->lfs, &dir, &info);
        if (res != 1) {
            break;
        }
        if (dir.m.pair[0] != current) {
            if (od->seen.contains(dir.m.pair[0]) || od->seen.contains(dir.m.pair[1])) {
                res = LFS_ERR_CORRUPT;
                break;
            }
            od->seen.insert(dir.m.pair[0]);
            od->seen.insert(dir.m.pair[1]);
            current = dir.m.pair[0];
        }
        // "." and ".." come first from the core; an entry whose name cannot
        // be a path component cannot be reached and is left out.
        if (dir.pos <= 2) {
            if (!fill(info.name, dir_st, dir.pos)) {
                put_back();
                break;
            }
            ended = dir.pos;
            continue;
        }
        if (info.name[0] == '\0' || strcmp(info.name, ".") == 0 || strcmp(info.name, "..") == 0 ||
            strchr(info.name, '/')) {
            continue;
        }
        // The time is read where the listing stands, unless one not yet
        // stored is shown; the type and size are those volume_getattr
        // gives.
        uint8_t buf[8];
        timespec mtime;
        res = mtime_of(v, lfs_getattrat(&v->lfs, &dir, info.name, MTIME_ATTR, buf, sizeof buf), buf,
                       &mtime);
        if (res) {
            break;
        }
        std::bitset<256> present;
        res = entry_attr_types(v, &dir.m, static_cast<uint16_t>(dir.id - 1), &present);
        if (res) {
            break;
        }
        std::string child = prefix + info.name;
        v->listed_xattrs[child] = xattr_names(present);
        unstored_time(v, child, &mtime);
        struct stat st = dir_st;
        st.st_mtim = st.st_atim = st.st_ctim = mtime;
        set_type_and_size(v, child.c_str(), nullptr, info.type, info.size, &st);
        if (!fill(info.name, st, dir.pos)) {
            put_back();
            break;
        }
        ended = dir.pos;
    }
    od->next = ended;
    od->programs = v->dev.programs;
    if (res < 0 || !d) {
        stop_listing(v, od);
    }
    return res < 0 ? volume_errno(res) : 0;
}

int volume_statfs(volume *v, struct statvfs *st) {
    *st = {};
    // The core's running count of blocks in use counts a block once per
    // reference and drifts with failed writes: the walk counts each block
    // once.
    if (!v->used_known || v->used_at != v->changes) {
        block_set set;
        set.bits.assign((v->cfg.block_count + 63) / 64, 0);
        int err = lfs_fs_traverse(&v->lfs, add_block, &set);
        if (err) {
            return volume_errno(err);
        }
        v->used_known = true;
        v->used_at = v->changes;
        v->used_blocks = set.count;
    }
    fsblkcnt_t blocks = v->cfg.block_count;
    st->f_bsize = v->cfg.block_size;
    st->f_frsize = v->cfg.block_size;
    st->f_blocks = blocks;
    st->f_bfree = blocks - std::min<fsblkcnt_t>(blocks, v->used_blocks);
    st->f_bavail = st->f_bfree;
    st->f_namemax = v->lfs.name_max;
    return 0;
}

int volume_open(volume *v, const char *path, int flags, open_file **out) {
    if (int err = check_names(v, path)) {
        return err;
    }
    int access = flags & O_ACCMODE;
    if (access != O_RDONLY || (flags & O_TRUNC)) {
        int err = begin_change(v);
        if (err) {
            return err;
        }
    }
    // Writable files are opened for reading too, so that a read on them is
    // never refused by the core.
    int lflags = access == O_RDONLY ? LFS_O_RDONLY : LFS_O_RDWR;
    if (flags & O_TRUNC) {
        lflags |= LFS_O_TRUNC;
    }
    int err = open_truncating(v, path, lflags, out);
    if (!err && (flags & O_TRUNC)) {
        touch(*out);
    }
    return err;
}

int volume_create(volume *v, const char *path, int flags, open_file **out) {
    int err = check_names(v, path);
    if (!err) {
        err = begin_change(v);
    }
    if (err) {
        return err;
    }
    lfs_info info;
    bool existed = lfs_stat(&v->lfs, path, &info) == 0;
    int lflags = LFS_O_RDWR | LFS_O_CREAT;
    if (flags & O_EXCL) {
        lflags |= LFS_O_EXCL;
    }
    if (flags & O_TRUNC) {
        lflags |= LFS_O_TRUNC;
    }
    err = open_truncating(v, path, lflags, out);
    if (err) {
        return err;
    }
    touch(*out);
    if (!existed) {
        note_dir_change(v, path);
    }
    volume_store_times(v, false);
    return 0;
}

int volume_read(volume *v, open_file *f, char *buf, size_t size, off_t off) {
    if (!is_open(f)) {
        return -EIO;
    }
    if (off < 0) {
        return -EINVAL;
    }
    if (off >= static_cast<off_t>(v->lfs.file_max) || size == 0) {
        return 0;
    }
    if (int err = catch_up(v, f)) {
        return err;
    }
    if (lfs_file_tell(&v->lfs, &f->file) != off) {
        lfs_soff_t pos =
            lfs_file_seek(&v->lfs, &f->file, static_cast<lfs_soff_t>(off), LFS_SEEK_SET);
        if (pos < 0) {
            return volume_errno(pos);
        }
    }
    size = std::min<size_t>(size, INT32_MAX);
    size_t done = 0;
    while (done < size) {
        lfs_ssize_t n =
            lfs_file_read(&v->lfs, &f->file, buf + done, static_cast<lfs_size_t>(size - done));
        if (n < 0) {
            return volume_errno(n);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int volume_read_path(volume *v, const char *path, char *buf, size_t size, off_t off) {
    auto kept = std::find_if(v->readers.begin(), v->readers.end(),
                             [&](const open_file *f) { return f->path == path; });
    open_file *f;
    if (kept != v->readers.end()) {
        f = *kept;
        v->readers.erase(kept);
    } else {
        if (int err = volume_open(v, path, O_RDONLY, &f)) {
            return err;
        }
        if (v->readers.size() == READERS_KEPT) {
            volume_release(v, v->readers.front());
            v->readers.erase(v->readers.begin());
        }
    }
    v->readers.push_back(f);
    return volume_read(v, f, buf, size, off);
}

int volume_write(volume *v, open_file *f, const char *buf, size_t size, off_t off) {
    int err = begin_change(v);
    if (err) {
        return err;
    }
    if (!is_open(f)) {
        return -EIO;
    }
    if (off < 0) {
        return -EINVAL;
    }
    if (static_cast<uint64_t>(off) + size > v->lfs.file_max) {
        return -EFBIG;
    }
    err = catch_up(v, f);
    if (err) {
        return err;
    }
    // Seeking ends a writing phase, which copies the rest of the block: only
    // a write somewhere else than where the last one ended seeks.
    if (lfs_file_tell(&v->lfs, &f->file) != off) {
        lfs_soff_t pos =
            lfs_file_seek(&v->lfs, &f->file, static_cast<lfs_soff_t>(off), LFS_SEEK_SET);
        if (pos < 0) {
            return volume_errno(pos);
        }
    }
    f->unsynced = true;
    lfs_ssize_t n = lfs_file_write(&v->lfs, &f->file, buf, static_cast<lfs_size_t>(size));
    if (n < 0) {
        return volume_errno(n);
    }
    touch(f);
    return n;
}

int volume_flush(volume *v, open_file *f) {
    if (!is_open(f)) {
        return -EIO;
    }
    if ((f->file.flags & 3) == LFS_O_RDONLY) {
        return 0;
    }
    v->changes++;
    int err = sync_file(v, f);
    if (err) {
        return volume_errno(err);
    }
    volume_store_times(v, false);
    return 0;
}

int volume_release(volume *v, open_file *f) {
    if (!is_open(f)) {
        forget_open_file(v, f);
        return 0;
    }
    // Closing a writer commits its data, or lets go of blocks it held, as
    // does closing a removed file.
    if ((f->file.flags & 3) != LFS_O_RDONLY || f->path.empty()) {
        v->changes++;
    }
    int err = close_file(v, f);
    forget_open_file(v, f);
    volume_store_times(v, false);
    return volume_errno(err);
}

int volume_truncate(volume *v, const char *path, open_file *f, off_t size) {
    if (!f && path) {
        f = hidden_file(v, path);
        if (int err = f ? 0 : check_names(v, path)) {
            return err;
        }
    }
    int err = begin_change(v);
    if (err) {
        return err;
    }
    if (size < 0) {
        return -EINVAL;
    }
    if (size > static_cast<off_t>(v->lfs.file_max)) {
        return -EFBIG;
    }
    if (f && !is_open(f)) {
        return -EIO;
    }
    // An open writer of the file is used, so that its pending data and the
    // truncation are committed in order.
    bool own = false;
    if (!f) {
        f = open_writer(v, path);
    }
    if (!f) {
        err = open_with(v, path, LFS_O_RDWR, &f);
        if (err) {
            return err;
        }
        own = true;
    }
    err = catch_up(v, f);
    if (!err) {
        f->unsynced = true;
        err = lfs_file_truncate(&v->lfs, &f->file, static_cast<lfs_off_t>(size));
    }
    if (!err) {
        touch(f);
        err = sync_file(v, f);
    }
    if (own) {
        int close_err = lfs_file_close(&v->lfs, &f->file);
        err = err ? err : close_err;
        forget_open_file(v, f);
    }
    return volume_errno(err);
}

int volume_mkdir(volume *v, const char *path) {
    int err = check_names(v, path);
    if (!err) {
        err = begin_change(v);
    }
    if (err) {
        return err;
    }
    err = lfs_mkdir(&v->lfs, path);
    if (err) {
        return volume_errno(err);
    }
    // The new directory's own time is pending too: stored with its
    // parent's, not by a commit of its own.
    time_t now = now_seconds();
    v->dir_times[path] = {now, now};
    note_dir_change(v, path);
    volume_store_times(v, false);
    return 0;
}

namespace {

// Removes `path` when it is of the wanted type (LFS_TYPE_REG or
// LFS_TYPE_DIR); open files of it keep their data but lose their path,
// known as `hidden` from then on when that is not empty.
int remove_entry(volume *v, const char *path, uint8_t type, const std::string &hidden = {}) {
    int err = begin_change(v);
    if (err) {
        return err;
    }
    lfs_info info;
    err = lfs_stat(&v->lfs, path, &info);
    if (err) {
        return volume_errno(err);
    }
    if (info.type != type) {
        return type == LFS_TYPE_DIR ? -ENOTDIR : -EISDIR;
    }
    std::vector<open_file *> detached = detach_files(v, path, hidden);
    err = lfs_remove(&v->lfs, path);
    if (err) {
        undo_detach(detached, path);
        return volume_errno(err);
    }
    hold_blocks(v);
    v->dir_times.erase(path);
    v->committed_at.erase(path);
    note_dir_change(v, path);
    volume_store_times(v, false);
    return 0;
}

} // namespace

int volume_unlink(volume *v, const char *path) {
    // FUSE removes the hidden name of a removed file after its last close;
    // the entry went at the removal.
    if (open_file *f = hidden_file(v, path)) {
        for (auto &other : v->files) {
            if (other->hidden == f->hidden) {
                other->hidden.clear();
            }
        }
        return 0;
    }
    if (int err = check_names(v, path)) {
        return err;
    }
    return remove_entry(v, path, LFS_TYPE_REG);
}

int volume_rmdir(volume *v, const char *path) {
    if (int err = check_names(v, path)) {
        return err;
    }
    return remove_entry(v, path, LFS_TYPE_DIR);
}

int volume_rename(volume *v, const char *from, const char *to, unsigned flags) {
    int err = begin_change(v);
    if (err) {
        return err;
    }
    if (flags & ~unsigned(RENAME_NOREPLACE)) {
        return -EINVAL;
    }
    std::string old_path = from;
    std::string new_path = to;
    // FUSE hiding an open file it is asked to remove (or to replace): the
    // file is removed, and the hidden name stays in memory only.
    if (is_hidden_name(new_path) && parent_of(new_path) == parent_of(old_path) &&
        has_open_file(v, old_path) && !hidden_file(v, new_path) && !flags) {
        return remove_entry(v, from, LFS_TYPE_REG, new_path);
    }
    err = check_names(v, from);
    if (!err) {
        err = check_names(v, to);
    }
    if (err) {
        return err;
    }
    // A directory cannot move below itself.
    if (is_below(new_path, old_path)) {
        return -EINVAL;
    }
    lfs_info info;
    if ((flags & RENAME_NOREPLACE) && lfs_stat(&v->lfs, to, &info) == 0) {
        return -EEXIST;
    }
    if (old_path == new_path) {
        return volume_errno(lfs_rename(&v->lfs, from, to));
    }
    // The core's handle of a file stays with the entry it was opened on,
    // which a rename deletes: the open files of a moving file commit their
    // data first and are opened again at the new path afterwards.
    std::vector<open_file *> moving;
    for (auto &f : v->files) {
        if (f->path == old_path && is_open(f.get())) {
            err = volume_flush(v, f.get());
            if (err) {
                return err;
            }
            moving.push_back(f.get());
        }
    }
    // Open files of a replaced file become removed files.
    std::vector<open_file *> detached = detach_files(v, new_path, {});
    err = lfs_rename(&v->lfs, from, to);
    if (err) {
        undo_detach(detached, new_path);
        return volume_errno(err);
    }
    hold_blocks(v);
    for (auto &f : v->files) {
        if (f->path == old_path || is_below(f->path, old_path)) {
            f->path = new_path + f->path.substr(old_path.size());
        }
    }
    for (open_file *f : moving) {
        reopen(v, f);
    }
    // Pending times and commit counts move with their entries; a replaced
    // entry's go.
    move_keys(&v->dir_times, old_path, new_path);
    move_keys(&v->committed_at, old_path, new_path);
    note_dir_change(v, old_path);
    note_dir_change(v, new_path);
    volume_store_times(v, false);
    return 0;
}

int volume_utimens(volume *v, const char *path, const timespec ts[2]) {
    open_file *removed = hidden_file(v, path);
    int err = removed ? 0 : check_names(v, path);
    if (!err) {
        err = begin_change(v);
    }
    if (err) {
        return err;
    }
    // No times: both are now, as for utimensat.
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    if (!ts) {
        ts = now;
    }
    if (removed) {
        // Kept in memory only, for its open handles.
        if (ts[1].tv_nsec != UTIME_OMIT) {
            removed->touched = false;
            removed->mtime = ts[1].tv_nsec == UTIME_NOW ? now_seconds() : ts[1].tv_sec;
        }
        return 0;
    }
    lfs_info info;
    err = lfs_stat(&v->lfs, path, &info);
    if (err) {
        return volume_errno(err);
    }
    if (ts[1].tv_nsec == UTIME_OMIT) {
        return 0;
    }
    v->dir_times.erase(path);
    time_t seconds = ts[1].tv_nsec == UTIME_NOW ? now_seconds() : ts[1].tv_sec;
    err = store_mtime(v, path, seconds);
    if (err) {
        return err;
    }
    // The time given wins over the one a later commit of written data would
    // store.
    for (auto &f : v->files) {
        if (f->path == path) {
            f->touched = false;
        }
    }
    return 0;
}

int volume_getxattr(volume *v, const char *path, const char *name, char *buf, size_t size) {
    if (int err = check_names(v, path)) {
        return err;
    }
    // Only the user namespace is kept: for the others (security.*,
    // system.* with the ACLs) the answer is that the filesystem has no such
    // attributes at all, as for setxattr, so that tools that list with
    // details (ls -l asks two for each entry) stop asking after the first.
    if (strncmp(name, "user.", 5) != 0) {
        return -EOPNOTSUPP;
    }
    uint8_t type;
    if (!xattr_type(name, &type)) {
        return -ENODATA;
    }
    uint8_t value[ATTR_BYTES_MAX];
    int n = attr_read(v, path, type, value);
    if (n < 0 || size == 0) {
        return n;
    }
    if (size < static_cast<size_t>(n)) {
        return -ERANGE;
    }
    memcpy(buf, value, static_cast<size_t>(n));
    return n;
}

int volume_setxattr(volume *v, const char *path, const char *name, const char *value, size_t size,
                    int flags) {
    int err = check_names(v, path);
    if (!err) {
        err = begin_change(v);
    }
    if (err) {
        return err;
    }
    uint8_t type;
    if (!xattr_type(name, &type)) {
        return -ENOTSUP;
    }
    if (size > std::min(ATTR_BYTES_MAX, v->lfs.attr_max)) {
        return -ERANGE;
    }
    if (flags & (XATTR_CREATE | XATTR_REPLACE)) {
        uint8_t old[ATTR_BYTES_MAX];
        int n = attr_read(v, path, type, old);
        if (n < 0 && n != -ENODATA) {
            return n;
        }
        if ((flags & XATTR_CREATE) && n >= 0) {
            return -EEXIST;
        }
        if ((flags & XATTR_REPLACE) && n < 0) {
            return -ENODATA;
        }
    }
    return volume_errno(lfs_setattr(&v->lfs, path, type, value, static_cast<lfs_size_t>(size)));
}

int volume_listxattr(volume *v, const char *path, char *buf, size_t size) {
    std::string names;
    auto listed = v->listed_xattrs.find(path);
    if (v->listed_at == v->dev.programs && listed != v->listed_xattrs.end()) {
        names = listed->second;
    } else {
        lfs_mdir_t m;
        const char *rest = path;
        lfs_stag_t tag = lfs_dir_find(&v->lfs, &m, &rest, nullptr);
        if (tag < 0) {
            return volume_errno(tag);
        }
        uint16_t id = lfs_tag_id(tag);
        // The root has no entry of its own: its attributes are those of
        // the superblock entry.
        if (id == 0x3ff) {
            id = 0;
            int err = lfs_dir_fetch(&v->lfs, &m, v->lfs.root);
            if (err) {
                return volume_errno(err);
            }
        }
        std::bitset<256> present;
        int err = entry_attr_types(v, &m, id, &present);
        if (err) {
            return err;
        }
        names = xattr_names(present);
    }
    if (size == 0) {
        return static_cast<int>(names.size());
    }
    if (size < names.size()) {
        return -ERANGE;
    }
    memcpy(buf, names.data(), names.size());
    return static_cast<int>(names.size());
}

int volume_removexattr(volume *v, const char *path, const char *name) {
    int err = check_names(v, path);
    if (!err) {
        err = begin_change(v);
    }
    if (err) {
        return err;
    }
    uint8_t type;
    if (!xattr_type(name, &type)) {
        return -ENODATA;
    }
    uint8_t old[ATTR_BYTES_MAX];
    int n = attr_read(v, path, type, old);
    if (n < 0) {
        return n;
    }
    return volume_errno(lfs_removeattr(&v->lfs, path, type));
}
