// Fuzz target: any bytes as a filesystem image. The first byte picks the
// geometry, the second how files are read; the rest is the device. The image
// is mounted, the whole tree walked, every entry stat'ed, every file read to
// its end (within a budget) and every handle closed, then the instance is
// unmounted.
//
// Properties checked besides the sanitizers: the core only reads (no program
// or erase), every device access lies inside the device, and reads never
// return more than asked or more than the file holds.
#include "fuzz_input.h"
#include "fuzz_tables.h"
#include "lfs/lfs.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What one input may cost: entries listed, tree depth, file bytes and calls.
struct budget {
    int entries = 512;
    int depth = 12;
    size_t bytes = 256 * 1024;
    int reads = 8192;
};

struct device {
    std::span<const uint8_t> bytes;
    lfs_config cfg{};
};

int dev_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer, lfs_size_t size) {
    const auto *d = static_cast<const device *>(c->context);
    FUZZ_CHECK(block < c->block_count && off <= c->block_size && size <= c->block_size - off);
    std::memcpy(buffer, d->bytes.data() + size_t(block) * c->block_size + off, size);
    return 0;
}

int dev_prog(const lfs_config *, lfs_block_t, lfs_off_t, const void *, lfs_size_t) {
    fuzz_fail(__FILE__, __LINE__, "the read side programmed the device");
}

int dev_erase(const lfs_config *, lfs_block_t) {
    fuzz_fail(__FILE__, __LINE__, "the read side erased the device");
}

int dev_sync(const lfs_config *) {
    return 0;
}

void read_file(lfs_t *lfs, const std::string &path, lfs_size_t chunk, budget *b) {
    lfs_file_t file{};
    if (lfs_file_open(lfs, &file, path.c_str(), LFS_O_RDONLY) != 0)
        return;
    const lfs_soff_t size = lfs_file_size(lfs, &file);
    struct lfs_info info;
    lfs_fstat(lfs, &file, &info);
    static std::vector<uint8_t> buffer(4096);
    lfs_size_t total = 0;
    while (b->bytes > 0 && b->reads > 0) {
        const lfs_size_t want = lfs_size_t(std::min<size_t>(chunk, b->bytes));
        const lfs_ssize_t got = lfs_file_read(lfs, &file, buffer.data(), want);
        b->reads--;
        if (got <= 0)
            break;
        FUZZ_CHECK(lfs_size_t(got) <= want);
        total += lfs_size_t(got);
        b->bytes -= size_t(got);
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

void walk(lfs_t *lfs, const std::string &path, int depth, lfs_size_t chunk, budget *b) {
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

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{{data, size}};
    const fuzz_geometry &g = fuzz_geometries[in.below(std::size(fuzz_geometries))];
    const lfs_size_t chunk = fuzz_read_chunks[in.below(std::size(fuzz_read_chunks))];

    device dev;
    dev.bytes = in.take(in.remaining());
    lfs_config &c = dev.cfg;
    c.context = &dev;
    c.read = dev_read;
    c.prog = dev_prog;
    c.erase = dev_erase;
    c.sync = dev_sync;
    c.read_size = g.read_size;
    c.prog_size = g.prog_size;
    c.block_size = g.block_size;
    c.block_count = lfs_size_t(dev.bytes.size() / g.block_size);
    c.block_cycles = 1000;
    c.cache_size = g.cache_size;
    c.lookahead_size = g.lookahead_size;

    // One instance address for every run: the core keeps a default file
    // configuration per instance address for the life of the process.
    static lfs_t lfs;
    lfs = lfs_t{};
    if (lfs_mount(&lfs, &c) != 0)
        return 0;
    budget b;
    walk(&lfs, "", 0, chunk, &b);
    struct lfs_info info;
    lfs_stat(&lfs, "/", &info);
    FUZZ_CHECK(lfs.mlist == nullptr);
    lfs_unmount(&lfs);
    return 0;
}
