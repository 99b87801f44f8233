#include "test_bd.h"

#include <cstring>

namespace {

TestBd *of(const lfs_config *c) {
    return static_cast<TestBd *>(c->context);
}

int bd_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer, lfs_size_t size) {
    TestBd *bd = of(c);
    bd->calls.push_back({'r', block, off, size});
    if (++bd->reads == bd->fail_read) {
        return LFS_ERR_IO;
    }
    memcpy(buffer, &bd->bytes[static_cast<size_t>(block) * c->block_size + off], size);
    return 0;
}

int bd_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
            lfs_size_t size) {
    TestBd *bd = of(c);
    bd->calls.push_back({'p', block, off, size});
    if (++bd->progs == bd->fail_prog) {
        return LFS_ERR_IO;
    }
    size_t at = static_cast<size_t>(block) * c->block_size + off;
    for (size_t i = 0; i < size; i++) {
        if (static_cast<long>(at + i) != bd->stuck_at) {
            bd->bytes[at + i] = static_cast<const uint8_t *>(buffer)[i];
        }
    }
    return 0;
}

int bd_erase(const lfs_config *c, lfs_block_t block) {
    TestBd *bd = of(c);
    bd->calls.push_back({'e', block, 0, c->block_size});
    if (++bd->erases == bd->fail_erase) {
        return LFS_ERR_IO;
    }
    memset(bd->block(block), 0xff, c->block_size);
    return 0;
}

int bd_sync(const lfs_config *c) {
    TestBd *bd = of(c);
    bd->calls.push_back({'s', 0, 0, 0});
    if (++bd->syncs == bd->fail_sync) {
        return LFS_ERR_IO;
    }
    return 0;
}

} // namespace

TestBd::TestBd(std::vector<uint8_t> image, lfs_size_t block_size, lfs_size_t read_size,
               lfs_size_t prog_size, lfs_size_t cache_size)
    : bytes(std::move(image)) {
    cfg.context = this;
    cfg.read = bd_read;
    cfg.prog = bd_prog;
    cfg.erase = bd_erase;
    cfg.sync = bd_sync;
    cfg.read_size = read_size;
    cfg.prog_size = prog_size;
    cfg.block_size = block_size;
    cfg.block_count = block_size ? static_cast<lfs_size_t>(bytes.size() / block_size) : 0;
    cfg.block_cycles = 1000;
    cfg.cache_size = cache_size;
    cfg.lookahead_size = 16;
}

TestBd::TestBd(lfs_size_t block_size, lfs_size_t block_count, lfs_size_t read_size,
               lfs_size_t prog_size, lfs_size_t cache_size)
    : TestBd(std::vector<uint8_t>(static_cast<size_t>(block_size) * block_count, 0xff), block_size,
             read_size, prog_size, cache_size) {}
