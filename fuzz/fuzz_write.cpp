// Fuzz target: a sequence of writing operations on a small device, with the
// power cut at a point the input chooses. The first bytes pick the device
// (geometry, erase cycles, limits, a bad block) and the cut (after how many
// device operations, and how many bytes of the program it interrupts reach the
// device); the rest is a sequence of operations (fuzz_write_op): format,
// mkdir, open with flags, write, read, seek, truncate, sync, close, rename,
// remove, the attribute operations, stat, listings, directory handles,
// remount, clean-up and size.
//
// A model of the tree follows the sequence: the committed contents and
// attributes of every entry, and what each open handle sees. Without a cut,
// every result must be the model's, and at the end, after every handle is
// closed, the device and a remount of it hold exactly the model's tree.
// After a cut the power comes back, the device must mount, the tree must be
// as before or as after the interrupted step (each handle's close is a step
// of its own), the shared walk reads everything, and the next writing
// operation must leave no orphan and no pending move. A format cut short is
// the exception: the device may then hold an older state of the filesystem
// it replaced, which is only mounted and walked, or no filesystem at all
// (the mount says LFS_ERR_CORRUPT), and then a new format must work.
//
// The model stops predicting (the run goes on, checked by the sanitizers and
// the mount and walk) when the device runs out of space, when a file is opened
// twice, when an open file or a directory open in a handle is removed or
// renamed, or when an attribute of the root is touched: what the core then
// does is not something the model can tell.
#include "fuzz_input.h"
#include "fuzz_tables.h"
#include "fuzz_walk.h"
#include "lfs/lfs_private.h"
#include "test_bd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr int ops_max = 200;
constexpr int slots = 4, dir_slots = 2;

// Contents derived from a pattern byte, so that an input names them cheaply.
bytes pattern(uint8_t seed, size_t n) {
    bytes d(n);
    for (size_t i = 0; i < n; i++)
        d[i] = uint8_t(seed * 37 + i * 7 + (i >> 8));
    return d;
}

// A path as passed to the core, and what it means: its components after "."
// and ".." are resolved, and whether it can name a new entry (it ends in a
// name, not in "/", "." or "..").
struct path {
    std::string raw;
    std::vector<std::string> comps;
    bool creatable = false;

    std::string key(size_t n) const {
        std::string k;
        for (size_t i = 0; i < n; i++)
            k += (i ? "/" : "") + comps[i];
        return k;
    }
    std::string key() const { return key(comps.size()); }
    bool root() const { return comps.empty(); }
};

path decode_path(fuzz_input *in) {
    const uint8_t b = in->u8();
    const uint32_t depth = b & 3, form = (b >> 2) & 7;
    path p;
    for (uint32_t i = 0; i < depth; i++)
        p.comps.push_back(fuzz_write_names[in->below(std::size(fuzz_write_names))]);
    for (uint32_t i = 0; i < depth; i++) {
        if (i > 0)
            p.raw += "/";
        if (i + 1 == depth && form == FUZZ_PATH_DOT)
            p.raw += "./";
        if (i + 1 == depth && form == FUZZ_PATH_DOTDOT)
            p.raw += "zz/../";
        p.raw += p.comps[i];
    }
    if (form == FUZZ_PATH_LEADING_SLASH)
        p.raw = "/" + p.raw;
    if (form == FUZZ_PATH_TRAILING)
        p.raw += "/";
    p.creatable = depth > 0 && form != FUZZ_PATH_TRAILING;
    return p;
}

// The committed state of one entry, as the model holds it and as it is read back.
struct entry_state {
    bool dir = false;
    bytes data;
    std::map<uint8_t, bytes> attrs;
    bool operator==(const entry_state &) const = default;
};
using tree_state = std::map<std::string, entry_state>;

// What an open handle sees.
struct handle_model {
    int obj = -1; // the entry's object; -1 when not open
    int flags = 0;
    bytes view;
    lfs_off_t pos = 0;
    bool dirty = false;
};

struct model {
    bool valid = true;
    struct node {
        bool dir;
        int obj;
    };
    std::map<std::string, node> tree; // by path without leading '/'
    std::map<int, entry_state> objs;  // contents and attributes
    int next_obj = 0;
    std::array<handle_model, slots> h;

    tree_state state() const {
        tree_state s;
        for (const auto &[k, n] : tree)
            s[k] = objs.at(n.obj);
        return s;
    }

    // A path resolved as the core's lookup does it: err 0 with `found` set
    // and `entry` a copy of the entry (not set for the root), or the error;
    // `creates` when only the last component is missing and the path can name
    // a new entry there.
    struct lookup {
        int err = 0;
        bool found = false;
        node entry{};
        bool creates = false;
        const node *get() const { return found ? &entry : nullptr; }
    };
    lookup resolve(const path &p) const {
        lookup r;
        for (size_t i = 0; i + 1 < p.comps.size(); i++) {
            auto it = tree.find(p.key(i + 1));
            if (it == tree.end() || !it->second.dir) {
                r.err = it == tree.end() ? LFS_ERR_NOENT : LFS_ERR_NOTDIR;
                return r;
            }
        }
        if (p.root())
            return r;
        auto it = tree.find(p.key());
        if (it == tree.end()) {
            r.err = LFS_ERR_NOENT;
            r.creates = p.creatable;
        } else {
            r.found = true;
            r.entry = it->second;
        }
        return r;
    }

    bool has_children(const std::string &k) const {
        auto it = tree.lower_bound(k + "/");
        return it != tree.end() && it->first.rfind(k + "/", 0) == 0;
    }

    bool open_on(int obj) const {
        return std::any_of(h.begin(), h.end(), [&](const handle_model &x) { return x.obj == obj; });
    }

    void add(const std::string &k, bool dir) {
        tree[k] = {dir, next_obj};
        objs[next_obj++] = entry_state{dir, {}, {}};
    }

    // Commits what handle s holds (a sync).
    void sync(int s) {
        handle_model &x = h[size_t(s)];
        if (x.dirty)
            objs[x.obj].data = x.view;
        x.dirty = false;
    }
};

struct file_slot {
    bool open = false;
    int flags = 0;
    lfs_file_t file{};
    lfs_file_config cfg{};
    std::array<uint8_t, 1024> buffer{};
};

struct dir_slot {
    bool open = false;
    std::string key; // what the model calls the directory
    lfs_dir_t dir{};
};

// One run: the device, the instance, the handles and the model.
struct run {
    std::unique_ptr<TestBd> bd;
    lfs_t *lfs;
    bool mounted = false;
    std::array<file_slot, slots> files;
    std::array<dir_slot, dir_slots> dirs;
    model m;
    // The committed states the device may hold after a cut: before and after
    // the step that was cut short.
    tree_state before, after;
    bool cut_seen = false, cut_checkable = false;
    // A format cut short may leave the other block of the old superblock
    // pair, an older state of the old filesystem: no state is predicted, and
    // what that older state refers to may since have been reused.
    bool formatting = false, cut_in_format = false;
    int op_index = 0;

    lfs_size_t name_max() const { return lfs->name_max; }

    // The model of step `next` replaces the current one when the core's result
    // is the predicted one. A cut, or the device running out of space, is not
    // a mismatch; any other difference breaks a property.
    bool settle(const char *what, int got, int want, model &next) {
        if (bd->powered_off) {
            if (!cut_seen) {
                cut_seen = true;
                cut_in_format = formatting;
                cut_checkable = m.valid && next.valid && !formatting;
                if (cut_checkable) {
                    before = m.state();
                    after = next.state();
                }
            }
            return false;
        }
        if (!next.valid) {
            m.valid = false;
            return false;
        }
        if (got != want && m.valid && got != LFS_ERR_NOSPC) {
            std::fprintf(stderr, "operation %d (%s): result %d, the model says %d\n", op_index,
                         what, got, want);
            fuzz_fail(__FILE__, __LINE__, "result differs from the model");
        }
        if (got != want || !m.valid) {
            m.valid = false;
            return false;
        }
        m = std::move(next);
        return true;
    }

    // Marks the model as unable to predict what follows.
    void give_up(model &next) { next.valid = false; }

    void detach_check(model &next, int obj) {
        if (next.open_on(obj))
            give_up(next);
    }
    void dir_handle_check(model &next, const std::string &k) {
        for (const dir_slot &d : dirs)
            if (d.open && (d.key == k || d.key.rfind(k + "/", 0) == 0))
                give_up(next);
    }

    // --- Steps ---

    void close_file(int s) {
        file_slot &f = files[size_t(s)];
        if (!f.open)
            return;
        model next = m;
        next.sync(s);
        next.h[size_t(s)] = handle_model{};
        const int got = lfs_file_close(lfs, &f.file);
        f.open = false;
        settle("close", got, 0, next);
    }

    void close_dir(int s) {
        dir_slot &d = dirs[size_t(s)];
        if (!d.open)
            return;
        lfs_dir_close(lfs, &d.dir);
        d.open = false;
    }

    // Closes every handle; a close releases the handle even when its sync
    // fails (after a cut).
    void close_all() {
        for (int s = 0; s < slots; s++)
            close_file(s);
        for (int s = 0; s < dir_slots; s++)
            close_dir(s);
    }

    void remount() {
        close_all();
        if (bd->powered_off)
            return;
        lfs_unmount(lfs);
        mounted = false;
        model next = m;
        const int got = lfs_mount(lfs, &bd->cfg);
        mounted = got == 0;
        FUZZ_CHECK(got == 0 || bd->powered_off);
        settle("remount", got, 0, next);
    }

    void format() {
        close_all();
        if (bd->powered_off)
            return;
        lfs_unmount(lfs);
        mounted = false;
        model next;
        next.valid = m.valid;
        formatting = true;
        int got = lfs_format(lfs, &bd->cfg);
        if (got == 0)
            got = lfs_mount(lfs, &bd->cfg);
        mounted = got == 0;
        FUZZ_CHECK(got == 0 || bd->powered_off);
        settle("format", got, 0, next);
        formatting = false;
    }

    void mkdir(const path &p) {
        model next = m;
        const model::lookup r = m.resolve(p);
        int want = r.err;
        if (want == 0)
            want = LFS_ERR_EXIST;
        else if (r.creates) {
            if (p.comps.back().size() > name_max())
                want = LFS_ERR_NAMETOOLONG;
            else {
                want = 0;
                next.add(p.key(), true);
            }
        }
        settle("mkdir", lfs_mkdir(lfs, p.raw.c_str()), want, next);
    }

    void open(int s, const path &p, uint8_t fb) {
        file_slot &f = files[size_t(s)];
        if (f.open)
            return;
        int flags = 1 + (fb & 3) % 3;
        if (fb & FUZZ_OPEN_CREAT)
            flags |= LFS_O_CREAT;
        if (fb & FUZZ_OPEN_EXCL)
            flags |= LFS_O_EXCL;
        if (fb & FUZZ_OPEN_TRUNC)
            flags |= LFS_O_TRUNC;
        if (fb & FUZZ_OPEN_APPEND)
            flags |= LFS_O_APPEND;

        model next = m;
        const model::lookup r = m.resolve(p);
        const model::node *n = r.get();
        int want = r.err;
        int obj = -1;
        if (want == 0 && !n) {
            want = (flags & LFS_O_EXCL) ? LFS_ERR_EXIST : LFS_ERR_ISDIR;
        } else if (want == 0) {
            if (flags & LFS_O_EXCL)
                want = LFS_ERR_EXIST;
            else if (n->dir)
                want = LFS_ERR_ISDIR;
            else
                obj = n->obj;
        } else if (r.creates && (flags & LFS_O_CREAT)) {
            if (p.comps.back().size() > name_max()) {
                want = LFS_ERR_NAMETOOLONG;
            } else {
                want = 0;
                next.add(p.key(), false);
                obj = next.tree.at(p.key()).obj;
            }
        }
        if (obj >= 0) {
            if (next.open_on(obj))
                give_up(next); // two handles on one file
            handle_model &x = next.h[size_t(s)];
            x = handle_model{obj, flags, next.objs.at(obj).data, 0, false};
            if (flags & LFS_O_TRUNC) {
                x.view.clear();
                x.dirty = true;
            }
        }

        f.cfg = lfs_file_config{};
        if (fb & FUZZ_OPEN_BUFFER)
            f.cfg.buffer = f.buffer.data();
        f.file = lfs_file_t{};
        const int got = lfs_file_opencfg(lfs, &f.file, p.raw.c_str(), flags, &f.cfg);
        f.open = got == 0;
        f.flags = flags;
        if (!f.open)
            next.h[size_t(s)] = handle_model{};
        settle("open", got, want, next);
        if (!f.open)
            m.h[size_t(s)] = handle_model{};
    }

    void write(int s, size_t len, uint8_t seed) {
        file_slot &f = files[size_t(s)];
        if (!f.open || (f.flags & 3) == LFS_O_RDONLY)
            return;
        const bytes data = pattern(seed, len);
        model next = m;
        handle_model &x = next.h[size_t(s)];
        int want = int(len);
        if ((x.flags & LFS_O_APPEND) && x.pos < x.view.size())
            x.pos = lfs_off_t(x.view.size());
        const lfs_off_t pos = x.pos;
        if (uint64_t(pos) + len > lfs->file_max) {
            want = LFS_ERR_FBIG;
        } else {
            if (pos > x.view.size() || len > 0)
                x.dirty = true;
            if (x.view.size() < pos + len)
                x.view.resize(pos + len, 0);
            std::copy(data.begin(), data.end(), x.view.begin() + pos);
            x.pos = pos + lfs_off_t(len);
        }
        const lfs_ssize_t got = lfs_file_write(lfs, &f.file, data.data(), lfs_size_t(len));
        settle("write", int(got), want, next);
    }

    void read(int s, size_t len) {
        file_slot &f = files[size_t(s)];
        if (!f.open || (f.flags & 3) == LFS_O_WRONLY)
            return;
        model next = m;
        handle_model &x = next.h[size_t(s)];
        const size_t left = x.pos < x.view.size() ? x.view.size() - x.pos : 0;
        const size_t n = std::min(len, left);
        bytes got_data(len);
        const lfs_ssize_t got = lfs_file_read(lfs, &f.file, got_data.data(), lfs_size_t(len));
        const bool same =
            !m.valid || got != lfs_ssize_t(n) || n == 0 ||
            std::equal(got_data.begin(), got_data.begin() + long(n), x.view.begin() + long(x.pos));
        x.pos += lfs_off_t(n);
        if (settle("read", int(got), int(n), next) && !same)
            fuzz_fail(__FILE__, __LINE__, "read returned other bytes than were written");
    }

    void seek(int s, int16_t off, int whence) {
        file_slot &f = files[size_t(s)];
        if (!f.open)
            return;
        model next = m;
        handle_model &x = next.h[size_t(s)];
        lfs_off_t npos = x.pos;
        if (whence == LFS_SEEK_SET)
            npos = lfs_off_t(off);
        else if (whence == LFS_SEEK_CUR)
            npos = x.pos + lfs_off_t(off);
        else
            npos = lfs_off_t(x.view.size()) + lfs_off_t(off);
        int want = int(npos);
        if (npos > lfs->file_max)
            want = LFS_ERR_INVAL;
        else
            x.pos = npos;
        settle("seek", int(lfs_file_seek(lfs, &f.file, off, whence)), want, next);
    }

    void truncate(int s, lfs_off_t size) {
        file_slot &f = files[size_t(s)];
        if (!f.open || (f.flags & 3) == LFS_O_RDONLY)
            return;
        model next = m;
        handle_model &x = next.h[size_t(s)];
        int want = 0;
        if (size >= 0x80000000u) {
            want = LFS_ERR_INVAL;
        } else if (size > lfs->file_max) {
            give_up(next); // zeros are written up to the limit
        } else if (size != x.view.size()) {
            x.view.resize(size, 0);
            x.dirty = true;
        }
        settle("truncate", lfs_file_truncate(lfs, &f.file, size), want, next);
    }

    void tell(int s) {
        file_slot &f = files[size_t(s)];
        if (!f.open)
            return;
        model next = m;
        const handle_model &x = m.h[size_t(s)];
        if (settle("tell", int(lfs_file_tell(lfs, &f.file)), int(x.pos), next)) {
            next = m;
            settle("size", int(lfs_file_size(lfs, &f.file)), int(x.view.size()), next);
        }
    }

    void sync(int s) {
        file_slot &f = files[size_t(s)];
        if (!f.open)
            return;
        model next = m;
        next.sync(s);
        settle("sync", lfs_file_sync(lfs, &f.file), 0, next);
    }

    void rename(const path &from, const path &to) {
        std::vector<std::pair<dir_slot *, std::string>> renamed_dirs;
        model next = m;
        const model::lookup ro = m.resolve(from), rn = m.resolve(to);
        const model::node *o = ro.get(), *n = nullptr;
        int want = ro.err;
        if (want == 0 && !o)
            want = LFS_ERR_INVAL;
        if (want == 0) {
            n = rn.get();
            want = rn.err;
            if (want == 0 && !n) {
                want = LFS_ERR_INVAL;
            } else if ((want == 0 || rn.creates) && o->dir &&
                       to.key().rfind(from.key() + "/", 0) == 0) {
                want = LFS_ERR_INVAL; // a directory into its own subtree
            } else if (rn.creates) {
                want = to.comps.back().size() > name_max() ? LFS_ERR_NAMETOOLONG : 0;
            } else if (want == 0 && n->dir != o->dir) {
                want = LFS_ERR_ISDIR;
            } else if (want == 0 && n->obj == o->obj) {
                n = nullptr; // onto itself: nothing changes
                o = nullptr;
            } else if (want == 0 && n->dir && m.has_children(to.key())) {
                want = LFS_ERR_NOTEMPTY;
            }
        }
        if (want == 0 && o) {
            const std::string ok = from.key(), nk = to.key();
            detach_check(next, o->obj);
            dir_handle_check(next, ok);
            if (n) {
                detach_check(next, n->obj);
                dir_handle_check(next, nk);
                next.objs.erase(n->obj);
            }
            // Move the entry and everything below it.
            std::map<std::string, model::node> moved;
            for (const auto &[k, node] : next.tree) {
                if (k == nk)
                    continue;
                if (k == ok)
                    moved[nk] = node;
                else if (k.rfind(ok + "/", 0) == 0)
                    moved[nk + k.substr(ok.size())] = node;
                else
                    moved[k] = node;
            }
            next.tree = std::move(moved);
            for (dir_slot &d : dirs)
                if (d.open && (d.key == ok || d.key.rfind(ok + "/", 0) == 0))
                    renamed_dirs.push_back({&d, nk + d.key.substr(ok.size())});
        }
        if (settle("rename", lfs_rename(lfs, from.raw.c_str(), to.raw.c_str()), want, next))
            for (auto &[d, key] : renamed_dirs)
                d->key = key;
    }

    void remove(const path &p) {
        model next = m;
        const model::lookup r = m.resolve(p);
        const model::node *n = r.get();
        int want = r.err;
        if (want == 0 && !n) {
            want = LFS_ERR_INVAL;
        } else if (want == 0 && n->dir && m.has_children(p.key())) {
            want = LFS_ERR_NOTEMPTY;
        } else if (want == 0) {
            detach_check(next, n->obj);
            dir_handle_check(next, p.key());
            next.objs.erase(n->obj);
            next.tree.erase(p.key());
        }
        settle("remove", lfs_remove(lfs, p.raw.c_str()), want, next);
    }

    // The entry an attribute operation acts on: 0 with *obj set, or the
    // lookup's error. The root's attributes are those of the first entry of
    // the root pair, which the model does not follow.
    int attr_target(const path &p, model &next, int *obj) {
        const model::lookup r = m.resolve(p);
        const model::node *n = r.get();
        const int err = r.err;
        *obj = -1;
        if (err == 0 && !n)
            give_up(next);
        else if (err == 0)
            *obj = n->obj;
        return err;
    }

    void setattr(const path &p, uint8_t type, uint8_t lb, uint8_t seed) {
        const lfs_size_t len = (lb & 0x80) ? lfs->attr_max - 1 + (lb & 3) : lb % 33;
        const bytes data = pattern(seed, len);
        model next = m;
        int obj, want = LFS_ERR_NOSPC;
        if (len <= lfs->attr_max) {
            want = attr_target(p, next, &obj);
            if (want == 0 && obj >= 0)
                next.objs[obj].attrs[type] = data;
        }
        settle("setattr", lfs_setattr(lfs, p.raw.c_str(), type, data.data(), len), want, next);
    }

    void removeattr(const path &p, uint8_t type) {
        model next = m;
        int obj;
        const int want = attr_target(p, next, &obj);
        if (want == 0 && obj >= 0)
            next.objs[obj].attrs.erase(type);
        settle("removeattr", lfs_removeattr(lfs, p.raw.c_str(), type), want, next);
    }

    void getattr(const path &p, uint8_t type, lfs_size_t size) {
        model next = m;
        int obj;
        int want = attr_target(p, next, &obj);
        bytes expect;
        if (want == 0 && obj >= 0) {
            const auto &attrs = m.objs.at(obj).attrs;
            auto it = attrs.find(type);
            if (it == attrs.end()) {
                want = LFS_ERR_NOATTR;
            } else {
                want = int(it->second.size());
                expect = it->second;
                expect.resize(std::min(size, lfs->attr_max), 0);
            }
        }
        bytes buf(size);
        const lfs_ssize_t got = lfs_getattr(lfs, p.raw.c_str(), type, buf.data(), size);
        buf.resize(std::min(size, lfs->attr_max));
        const bool check = next.valid && want >= 0 && obj >= 0;
        if (settle("getattr", int(got), want, next) && check && buf != expect)
            fuzz_fail(__FILE__, __LINE__, "getattr returned other bytes than were set");
    }

    void stat(const path &p) {
        model next = m;
        const model::lookup r = m.resolve(p);
        const model::node *n = r.get();
        const int want = r.err;
        struct lfs_info info {};
        const int got = lfs_stat(lfs, p.raw.c_str(), &info);
        if (settle("stat", got, want, next) && n) {
            FUZZ_CHECK(info.type == (n->dir ? LFS_TYPE_DIR : LFS_TYPE_REG));
            FUZZ_CHECK(n->dir || info.size == m.objs.at(n->obj).data.size());
            FUZZ_CHECK(info.name == p.comps.back());
        }
    }

    // A whole listing, compared with the model's children of the directory.
    void list(const path &p) {
        model next = m;
        const model::lookup r = m.resolve(p);
        const model::node *n = r.get();
        int want = r.err;
        if (want == 0 && n && !n->dir)
            want = LFS_ERR_NOTDIR;
        lfs_dir_t dir{};
        int got = lfs_dir_open(lfs, &dir, p.raw.c_str());
        std::map<std::string, std::pair<bool, lfs_size_t>> seen;
        int dots = 0;
        if (got == 0) {
            struct lfs_info info;
            int res = 0;
            // A listing longer than the whole tree stops there.
            size_t left = m.tree.size() + 3;
            while (left-- > 0 && (res = lfs_dir_read(lfs, &dir, &info)) == 1) {
                const std::string name = info.name;
                if (name == "." || name == "..") {
                    dots++;
                    continue;
                }
                FUZZ_CHECK(!m.valid || seen.count(name) == 0);
                seen[name] = {info.type == LFS_TYPE_DIR, info.size};
            }
            lfs_dir_close(lfs, &dir);
            got = res < 0 ? res : 0;
        }
        if (!settle("list", got, want, next) || want != 0)
            return;
        std::map<std::string, std::pair<bool, lfs_size_t>> expect;
        const std::string k = p.key(), prefix = k.empty() ? "" : k + "/";
        for (const auto &[path, node] : m.tree) {
            if (path.rfind(prefix, 0) != 0 || path.find('/', prefix.size()) != std::string::npos)
                continue;
            expect[path.substr(prefix.size())] = {
                node.dir, node.dir ? 0 : lfs_size_t(m.objs.at(node.obj).data.size())};
        }
        FUZZ_CHECK(dots == 2);
        FUZZ_CHECK(seen == expect);
    }

    void dir_open(int s, const path &p) {
        dir_slot &d = dirs[size_t(s)];
        if (d.open)
            return;
        d.dir = lfs_dir_t{};
        d.open = lfs_dir_open(lfs, &d.dir, p.raw.c_str()) == 0;
        d.key = p.key();
    }

    void dir_read(int s, int count) {
        dir_slot &d = dirs[size_t(s)];
        struct lfs_info info;
        for (int i = 0; d.open && i < count; i++)
            if (lfs_dir_read(lfs, &d.dir, &info) != 1)
                break;
    }

    void dir_seek(int s, uint8_t off) {
        dir_slot &d = dirs[size_t(s)];
        if (!d.open)
            return;
        if (off == 0xff)
            lfs_dir_rewind(lfs, &d.dir);
        else
            lfs_dir_seek(lfs, &d.dir, off % 32);
        lfs_dir_tell(lfs, &d.dir);
    }

    void cleanup() {
        model next = m;
        settle("cleanup", lfs_fs_cleanup(lfs), 0, next);
    }

    void fs_size() { lfs_fs_size(lfs); }

    void step(fuzz_input *in) {
        const uint32_t op = in->below(FW_OPS);
        const uint32_t lim = 2 * bd->cfg.block_size + 64;
        switch (op) {
        case FW_FORMAT:
            format();
            break;
        case FW_MKDIR:
            mkdir(decode_path(in));
            break;
        case FW_OPEN: {
            const int s = int(in->below(slots));
            const path p = decode_path(in);
            open(s, p, in->u8());
            break;
        }
        case FW_WRITE: {
            const int s = int(in->below(slots));
            const size_t len = in->u16() % lim;
            write(s, len, in->u8());
            break;
        }
        case FW_READ: {
            const int s = int(in->below(slots));
            read(s, in->u16() % lim);
            break;
        }
        case FW_SEEK: {
            const int s = int(in->below(slots));
            const auto off = int16_t(in->u16());
            seek(s, off, int(in->below(3)));
            break;
        }
        case FW_TRUNCATE: {
            const int s = int(in->below(slots));
            const uint16_t v = in->u16();
            truncate(s, v == 0xffff ? 0x80000000u : v % lim);
            break;
        }
        case FW_TELL:
            tell(int(in->below(slots)));
            break;
        case FW_SYNC:
            sync(int(in->below(slots)));
            break;
        case FW_CLOSE:
            close_file(int(in->below(slots)));
            break;
        case FW_RENAME: {
            const path from = decode_path(in);
            rename(from, decode_path(in));
            break;
        }
        case FW_REMOVE:
            remove(decode_path(in));
            break;
        case FW_SETATTR: {
            const path p = decode_path(in);
            const uint8_t type = fuzz_write_attr_types[in->below(std::size(fuzz_write_attr_types))];
            const uint8_t lb = in->u8();
            setattr(p, type, lb, in->u8());
            break;
        }
        case FW_REMOVEATTR: {
            const path p = decode_path(in);
            removeattr(p, fuzz_write_attr_types[in->below(std::size(fuzz_write_attr_types))]);
            break;
        }
        case FW_GETATTR: {
            const path p = decode_path(in);
            const uint8_t type = fuzz_write_attr_types[in->below(std::size(fuzz_write_attr_types))];
            getattr(p, type, in->below(40));
            break;
        }
        case FW_STAT:
            stat(decode_path(in));
            break;
        case FW_LIST:
            list(decode_path(in));
            break;
        case FW_DIR_OPEN: {
            const int s = int(in->below(dir_slots));
            dir_open(s, decode_path(in));
            break;
        }
        case FW_DIR_READ: {
            const int s = int(in->below(dir_slots));
            dir_read(s, 1 + int(in->below(8)));
            break;
        }
        case FW_DIR_SEEK: {
            const int s = int(in->below(dir_slots));
            dir_seek(s, in->u8());
            break;
        }
        case FW_DIR_CLOSE:
            close_dir(int(in->below(dir_slots)));
            break;
        case FW_REMOUNT:
            remount();
            break;
        case FW_CLEANUP:
            cleanup();
            break;
        case FW_FS_SIZE:
            fs_size();
            break;
        }
    }

    // --- Reading the device back ---

    // The tree as listed and read through the core; false on any error.
    bool read_state(const std::string &dir, tree_state *out) {
        lfs_dir_t d{};
        if (lfs_dir_open(lfs, &d, dir.c_str()) != 0)
            return false;
        std::vector<std::pair<std::string, bool>> children;
        struct lfs_info info;
        int res;
        while ((res = lfs_dir_read(lfs, &d, &info)) == 1 && children.size() < 512) {
            const std::string name = info.name;
            if (name != "." && name != "..")
                children.emplace_back(name, info.type == LFS_TYPE_DIR);
        }
        lfs_dir_close(lfs, &d);
        if (res < 0)
            return false;
        for (const auto &[name, isdir] : children) {
            const std::string k = dir.empty() ? name : dir + "/" + name;
            if (out->count(k))
                return false;
            entry_state &e = (*out)[k];
            e.dir = isdir;
            for (uint8_t type : fuzz_write_attr_types) {
                bytes buf(lfs->attr_max);
                const lfs_ssize_t n = lfs_getattr(lfs, k.c_str(), type, buf.data(), lfs->attr_max);
                if (n >= 0) {
                    buf.resize(size_t(n));
                    e.attrs[type] = buf;
                } else if (n != LFS_ERR_NOATTR) {
                    return false;
                }
            }
            if (isdir) {
                if (!read_state(k, out))
                    return false;
                continue;
            }
            lfs_file_t f{};
            if (lfs_file_open(lfs, &f, k.c_str(), LFS_O_RDONLY) != 0)
                return false;
            uint8_t buf[512];
            lfs_ssize_t n;
            while ((n = lfs_file_read(lfs, &f, buf, sizeof buf)) > 0)
                e.data.insert(e.data.end(), buf, buf + n);
            lfs_file_close(lfs, &f);
            if (n < 0)
                return false;
        }
        return true;
    }

    // The shared walk, which must not write.
    void walk() {
        const unsigned writes = bd->progs + bd->erases;
        fuzz_walk_budget b;
        fuzz_walk(lfs, 64, &b);
        FUZZ_CHECK(bd->progs + bd->erases == writes);
    }

    // End of a sequence without a cut: every handle closed, the device holds
    // the model's tree, and so does a remount of it.
    void finish() {
        for (int pass = 0; pass < 2; pass++) {
            if (m.valid) {
                tree_state found;
                FUZZ_CHECK(read_state("", &found));
                FUZZ_CHECK(found == m.state());
            }
            walk();
            lfs_unmount(lfs);
            mounted = lfs_mount(lfs, &bd->cfg) == 0;
            FUZZ_CHECK(mounted);
        }
    }

    // After a cut: every handle let go with the power still off, power back,
    // and what the device holds must mount, read and take the next change.
    void recover() {
        close_all();
        if (mounted)
            lfs_unmount(lfs);
        bd->reset_counts();
        bd->power_cut_after = -1;
        int err = lfs_mount(lfs, &bd->cfg);
        if (err && cut_in_format) {
            // A format cut short may leave neither the filesystem it
            // replaced nor the new one; formatting again must work.
            FUZZ_CHECK(err == LFS_ERR_CORRUPT);
            FUZZ_CHECK(lfs_format(lfs, &bd->cfg) == 0);
            err = lfs_mount(lfs, &bd->cfg);
        }
        mounted = err == 0;
        FUZZ_CHECK(mounted);
        if (cut_checkable) {
            tree_state found;
            FUZZ_CHECK(read_state("", &found));
            FUZZ_CHECK(found == before || found == after);
        }
        walk();
        err = lfs_mkdir(lfs, "probe");
        FUZZ_CHECK(err == 0 || err == LFS_ERR_NOSPC || cut_in_format);
        if (err == 0)
            FUZZ_CHECK(!lfs_gstate_hasorphans(&lfs->gstate) && !lfs_gstate_hasmove(&lfs->gstate));
        walk();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{{data, size}};
    const fuzz_write_geometry &g =
        fuzz_write_geometries[in.below(std::size(fuzz_write_geometries))];
    const uint8_t opts = in.u8();
    const uint16_t cut = in.u16();
    const uint8_t prefix = in.u8();

    // One instance address for every run: the core keeps a default file
    // configuration per instance address for the life of the process.
    static lfs_t lfs;
    lfs = lfs_t{};
    run r;
    r.lfs = &lfs;
    r.bd = std::make_unique<TestBd>(g.block_size, g.block_count, g.read_size, g.prog_size,
                                    g.cache_size);
    lfs_config &c = r.bd->cfg;
    c.lookahead_size = g.lookahead_size;
    c.block_cycles = fuzz_write_block_cycles[opts & 3];
    if (opts & FUZZ_WRITE_NAME_MAX)
        c.name_max = 16;
    if (opts & FUZZ_WRITE_ATTR_MAX)
        c.attr_max = 8;
    if (opts & FUZZ_WRITE_FILE_MAX)
        c.file_max = 3000;
    if (opts & FUZZ_WRITE_BAD_BLOCK)
        r.bd->bad_blocks.insert(2 + in.below(g.block_count - 2));

    FUZZ_CHECK(lfs_format(&lfs, &c) == 0);
    FUZZ_CHECK(lfs_mount(&lfs, &c) == 0);
    r.mounted = true;
    r.bd->reset_counts();
    if (cut != 0) {
        r.bd->power_cut_after = long(cut) - 1;
        r.bd->cut_prefix = prefix;
    }

    for (r.op_index = 0; r.op_index < ops_max && !in.empty() && !r.bd->powered_off; r.op_index++)
        r.step(&in);
    if (!r.bd->powered_off && r.mounted)
        r.close_all();
    if (!r.bd->powered_off)
        r.bd->power_cut_after = -1;
    if (r.bd->powered_off)
        r.recover();
    else
        r.finish();
    if (r.mounted)
        lfs_unmount(&lfs);
    return 0;
}
