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
#include "fuzz_walk.h"
#include "lfs/lfs.h"

#include <cstring>

namespace {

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
    fuzz_walk_budget b;
    fuzz_walk(&lfs, chunk, &b);
    lfs_unmount(&lfs);
    return 0;
}
