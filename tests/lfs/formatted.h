// A filesystem formatted and mounted on an erased test device, and helpers
// that write and read whole files, for the core's write-side tests.
#ifndef TESTS_LFS_FORMATTED_H
#define TESTS_LFS_FORMATTED_H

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

struct Formatted {
    std::unique_ptr<TestBd> bd;
    lfs_t lfs{};

    explicit Formatted(lfs_size_t block_size = 4096, lfs_size_t block_count = 32,
                       lfs_size_t cache_size = 256, lfs_size_t prog_size = 16) {
        bd = std::make_unique<TestBd>(block_size, block_count, 16, prog_size, cache_size);
        testing::internal::CaptureStdout();
        EXPECT_EQ(lfs_format(&lfs, &bd->cfg), 0);
        EXPECT_EQ(lfs_mount(&lfs, &bd->cfg), 0);
        testing::internal::GetCapturedStdout();
    }
    ~Formatted() { lfs_unmount(&lfs); }
    Formatted(const Formatted &) = delete;
    Formatted &operator=(const Formatted &) = delete;

    // What a fresh instance sees of the device.
    void remount() {
        lfs_unmount(&lfs);
        lfs = lfs_t{};
        ASSERT_EQ(lfs_mount(&lfs, &bd->cfg), 0);
    }
};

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

#endif
