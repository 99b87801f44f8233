/*
 * Directories recurse and files are read in a loop, both drawing on one shared budget, so entries,
 * bytes and reads spent in one subtree are gone for its later siblings. An error from the core
 * just ends that file or directory, since a damaged image may fail anywhere; only a broken
 * property aborts.
 */
#include "fuzz_walk.h"

#include "fuzz_input.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

void read_file(lfs_t *lfs, const std::string &path, lfs_size_t chunk, fuzz_walk_budget *b) {
    lfs_file_t file{};
    if (lfs_file_open(lfs, &file, path.c_str(), LFS_O_RDONLY) != 0)
        return;
    const lfs_soff_t size = lfs_file_size(lfs, &file);
    struct lfs_info info;
    lfs_fstat(lfs, &file, &info);
    // Shared by all calls and never resized, so chunk must not exceed 4096.
    static std::vector<uint8_t> buffer(4096);
    lfs_size_t total = 0;
    // Both limits matter: with chunk 1, 8192 reads run out after 8 KiB, far below the default byte
    // budget.
    while (b->bytes > 0 && b->reads > 0) {
        const lfs_size_t want = lfs_size_t(std::min<size_t>(chunk, b->bytes));
        const lfs_ssize_t got = lfs_file_read(lfs, &file, buffer.data(), want);
        b->reads--;
        if (got <= 0)
            break;
        FUZZ_CHECK(lfs_size_t(got) <= want);
        total += lfs_size_t(got);
        b->bytes -= size_t(got);
        // The sign is tested first because the cast would turn a negative size into a huge limit.
        FUZZ_CHECK(size >= 0 && total <= lfs_size_t(size));
        FUZZ_CHECK(lfs_file_tell(lfs, &file) == lfs_soff_t(total));
    }
    // Back to a position inside the file, and once more from there.
    if (size > 0 && b->reads > 0) {
        const lfs_soff_t at = lfs_soff_t(total / 2);
        if (lfs_file_seek(lfs, &file, at, LFS_SEEK_SET) == at) {
            lfs_file_read(lfs, &file, buffer.data(), std::min<lfs_size_t>(chunk, 64));
            b->reads--;
        }
    }
    lfs_file_close(lfs, &file);
}

void walk(lfs_t *lfs, const std::string &path, int depth, lfs_size_t chunk, fuzz_walk_budget *b) {
    lfs_dir_t dir{};
    if (lfs_dir_open(lfs, &dir, path.c_str()) != 0)
        return;
    struct lfs_info info;
    while (b->entries > 0 && lfs_dir_read(lfs, &dir, &info) == 1) {
        b->entries--;
        FUZZ_CHECK(std::memchr(info.name, 0, sizeof info.name) != nullptr);
        if (std::strcmp(info.name, ".") == 0 || std::strcmp(info.name, "..") == 0)
            continue;
        const std::string child = path + "/" + info.name;
        struct lfs_info st;
        lfs_stat(lfs, child.c_str(), &st);
        // The root is depth 0, so with a limit of 12 a directory at depth 12 is still listed but
        // its subdirectories are only stat'ed; this also bounds directory loops.
        if (info.type == LFS_TYPE_DIR && depth < b->depth)
            walk(lfs, child, depth + 1, chunk, b);
        else if (info.type == LFS_TYPE_REG)
            read_file(lfs, child, chunk, b);
    }
    // The cursor operations: back to a position seen, then to the start.
    const lfs_soff_t end = lfs_dir_tell(lfs, &dir);
    if (end >= 0 && b->entries > 0 && lfs_dir_seek(lfs, &dir, lfs_off_t(end) / 2) == 0)
        lfs_dir_read(lfs, &dir, &info);
    if (lfs_dir_rewind(lfs, &dir) == 0)
        lfs_dir_read(lfs, &dir, &info);
    lfs_dir_close(lfs, &dir);
}

} // namespace

void fuzz_walk(lfs_t *lfs, lfs_size_t chunk, fuzz_walk_budget *budget) {
    walk(lfs, "", 0, chunk, budget);
    struct lfs_info info;
    lfs_stat(lfs, "/", &info);
    // The caller must hold no open file or directory on this instance, or this fails.
    FUZZ_CHECK(lfs->mlist == nullptr);
}
