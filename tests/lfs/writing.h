// Helpers of the core's write-side tests: a formatted and mounted test
// device, entries committed through the internal operations, and read-back
// through the public interface.
#ifndef TESTS_LFS_WRITING_H
#define TESTS_LFS_WRITING_H

#include "lfs/lfs_private.h"
#include "test_bd.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct Fresh {
    std::unique_ptr<TestBd> bd;
    lfs_t lfs{};
    bool mounted = false;

    // A blank device of block_count blocks, formatted and mounted; the
    // instance keeps a name cache of name_cache bytes (0: none).
    explicit Fresh(lfs_size_t block_count = 64, lfs_size_t block_size = 4096,
                   int32_t block_cycles = -1, lfs_size_t prog_size = 16,
                   lfs_size_t cache_size = 256, lfs_size_t name_cache = 0) {
        bd = std::make_unique<TestBd>(block_size, block_count, 16, prog_size, cache_size);
        bd->cfg.block_cycles = block_cycles;
        bd->cfg.name_cache_size = name_cache;
        EXPECT_EQ(lfs_format(&lfs, &bd->cfg), 0);
        remount();
    }
    ~Fresh() {
        if (mounted) {
            lfs_unmount(&lfs);
        }
    }
    // Mounts again from what the device holds.
    void remount() {
        if (mounted) {
            lfs_unmount(&lfs);
        }
        int err = lfs_mount(&lfs, &bd->cfg);
        EXPECT_EQ(err, 0);
        mounted = err == 0;
    }
    // The pair of the root directory, fetched.
    lfs_mdir_t root() {
        lfs_mdir_t dir{};
        EXPECT_EQ(lfs_dir_fetch(&lfs, &dir, lfs.root), 0);
        return dir;
    }
};

// Commits a new inline file `name` holding `data` as entry `id` of `dir`.
inline int add_file(lfs_t *lfs, lfs_mdir_t *dir, uint16_t id, const std::string &name,
                    const std::string &data) {
    const struct lfs_mattr attrs[3] = {
        {lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr},
        {lfs_mktag(LFS_TYPE_REG, id, static_cast<uint32_t>(name.size())), name.data()},
        {lfs_mktag(LFS_TYPE_INLINESTRUCT, id, static_cast<uint32_t>(data.size())), data.data()},
    };
    return lfs_dir_commit(lfs, dir, attrs, 3);
}

// Makes an empty directory `name` as entry `id` of parent (whose pair must
// not be split): a new pair linked into the list right after the parent.
inline int add_dir(lfs_t *lfs, lfs_mdir_t *parent, uint16_t id, const std::string &name,
                   lfs_mdir_t *out) {
    int err = lfs_dir_alloc(lfs, out);
    if (err) {
        return err;
    }
    out->tail[0] = parent->tail[0];
    out->tail[1] = parent->tail[1];
    err = lfs_dir_commit(lfs, out, nullptr, 0);
    if (err) {
        return err;
    }
    lfs_block_t pair[2] = {out->pair[0], out->pair[1]};
    lfs_pair_tole32(pair);
    const struct lfs_mattr attrs[4] = {
        {lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr},
        {lfs_mktag(LFS_TYPE_DIR, id, static_cast<uint32_t>(name.size())), name.data()},
        {lfs_mktag(LFS_TYPE_DIRSTRUCT, id, sizeof(pair)), pair},
        {lfs_mktag(LFS_TYPE_SOFTTAIL, 0x3ff, sizeof(pair)), pair},
    };
    lfs_alloc_ack(lfs);
    return lfs_dir_commit(lfs, parent, attrs, 4);
}

// The names a listing of `path` returns, without "." and "..", or one
// "error N" element.
inline std::vector<std::string> names(lfs_t *lfs, const char *path) {
    lfs_dir_t dir{};
    int err = lfs_dir_open(lfs, &dir, path);
    if (err) {
        return {"error " + std::to_string(err)};
    }
    std::vector<std::string> out;
    struct lfs_info info;
    int res;
    while ((res = lfs_dir_read(lfs, &dir, &info)) == 1) {
        std::string name = info.name;
        if (name != "." && name != "..") {
            out.push_back(name);
        }
    }
    lfs_dir_close(lfs, &dir);
    if (res < 0) {
        out.push_back("error " + std::to_string(res));
    }
    return out;
}

// The whole contents of file `path`, or "error N".
inline std::string contents(lfs_t *lfs, const char *path) {
    lfs_file_t file{};
    int err = lfs_file_open(lfs, &file, path, LFS_O_RDONLY);
    if (err) {
        return "error " + std::to_string(err);
    }
    std::string out;
    char buf[256];
    lfs_ssize_t n;
    while ((n = lfs_file_read(lfs, &file, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    lfs_file_close(lfs, &file);
    if (n < 0) {
        return "error " + std::to_string(n);
    }
    return out;
}

// Distinct bytes for each seed, so that misplaced data shows.
inline std::vector<uint8_t> pattern(size_t size, unsigned seed = 0) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) {
        data[i] = static_cast<uint8_t>(i * 131 + i / 251 + seed * 17 + 1);
    }
    return data;
}

inline std::vector<uint8_t> text(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Opens path with flags, writes data and closes: the first error, else 0.
inline int put_file(lfs_t *lfs, const char *path, const std::vector<uint8_t> &data,
                    int flags = LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC) {
    lfs_file_t file{};
    int err = lfs_file_open(lfs, &file, path, flags);
    if (err) {
        return err;
    }
    lfs_ssize_t n = lfs_file_write(lfs, &file, data.data(), static_cast<lfs_size_t>(data.size()));
    int cerr = lfs_file_close(lfs, &file);
    if (n < 0) {
        return n;
    }
    return cerr;
}

// The whole contents of path; *err gets the first error, else 0.
inline std::vector<uint8_t> file_contents(lfs_t *lfs, const char *path, int *err) {
    std::vector<uint8_t> out;
    lfs_file_t file{};
    *err = lfs_file_open(lfs, &file, path, LFS_O_RDONLY);
    if (*err) {
        return out;
    }
    uint8_t buf[700];
    lfs_ssize_t n;
    while ((n = lfs_file_read(lfs, &file, buf, sizeof(buf))) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    int cerr = lfs_file_close(lfs, &file);
    *err = n < 0 ? n : cerr;
    return out;
}

// One entry of a tree as listed and read through the core.
struct TreeEntry {
    bool dir = false;
    std::vector<uint8_t> data;
    bool operator==(const TreeEntry &) const = default;
};
using Tree = std::map<std::string, TreeEntry>;

// Lists and reads the tree under path into out, keyed by path without the
// leading '/'. LFS_ERR_EXIST when a directory lists a name twice; otherwise
// the first error, or 0.
inline int read_tree(lfs_t *lfs, const std::string &path, Tree *out) {
    lfs_dir_t dir{};
    int err = lfs_dir_open(lfs, &dir, path.c_str());
    if (err) {
        return err;
    }
    std::vector<std::pair<std::string, bool>> children;
    struct lfs_info info;
    int res;
    while ((res = lfs_dir_read(lfs, &dir, &info)) == 1) {
        std::string name = info.name;
        if (name != "." && name != "..") {
            children.emplace_back(name, info.type == LFS_TYPE_DIR);
        }
    }
    lfs_dir_close(lfs, &dir);
    if (res < 0) {
        return res;
    }
    for (const auto &[name, isdir] : children) {
        std::string child = path.empty() ? name : path + "/" + name;
        if (out->count(child)) {
            return LFS_ERR_EXIST;
        }
        TreeEntry &entry = (*out)[child];
        entry.dir = isdir;
        err = isdir ? read_tree(lfs, child, out) : 0;
        if (!isdir) {
            entry.data = file_contents(lfs, child.c_str(), &err);
        }
        if (err) {
            return err;
        }
    }
    return 0;
}

// The metadata pairs on the list, from the superblock pair on.
inline std::vector<std::array<lfs_block_t, 2>> pair_list(lfs_t *lfs) {
    std::vector<std::array<lfs_block_t, 2>> pairs;
    lfs_mdir_t dir{};
    dir.tail[0] = 0;
    dir.tail[1] = 1;
    while (!lfs_pair_isnull(dir.tail) && pairs.size() < lfs->cfg->block_count) {
        lfs_block_t tail[2] = {dir.tail[0], dir.tail[1]};
        if (lfs_dir_fetch(lfs, &dir, tail)) {
            break;
        }
        pairs.push_back({dir.pair[0], dir.pair[1]});
    }
    return pairs;
}

// What f prints on standard output: the core's diagnostic lines.
inline std::string printed(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Counts the calls of a traversal.
inline int count_block(void *data, lfs_block_t block) {
    (void)block;
    *static_cast<int *>(data) += 1;
    return 0;
}

#endif
