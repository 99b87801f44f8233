// Helpers of the core's write-side tests: a formatted and mounted test
// device, entries committed through the internal operations, and read-back
// through the public interface.
#ifndef TESTS_LFS_WRITING_H
#define TESTS_LFS_WRITING_H

#include "lfs/lfs_private.h"
#include "test_bd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

struct Fresh {
    std::unique_ptr<TestBd> bd;
    lfs_t lfs{};
    bool mounted = false;

    // A blank device of block_count blocks, formatted and mounted.
    explicit Fresh(lfs_size_t block_count = 64, lfs_size_t block_size = 4096,
                   int32_t block_cycles = -1, lfs_size_t prog_size = 16) {
        bd = std::make_unique<TestBd>(block_size, block_count, 16, prog_size, 256);
        bd->cfg.block_cycles = block_cycles;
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

// Counts the calls of a traversal.
inline int count_block(void *data, lfs_block_t block) {
    (void)block;
    *static_cast<int *>(data) += 1;
    return 0;
}

#endif
