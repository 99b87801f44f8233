// A block device in memory for the core's tests: counts and logs device
// calls, and can fail the Nth read, program, erase or sync.
#ifndef TESTS_LFS_TEST_BD_H
#define TESTS_LFS_TEST_BD_H

#include "lfs/lfs.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct TestBd {
    struct Call {
        char op; // 'r', 'p', 'e' or 's'
        lfs_block_t block;
        lfs_off_t off;
        lfs_size_t size;
    };

    std::vector<uint8_t> bytes;
    std::vector<Call> calls;
    lfs_config cfg{};

    // 1-based index of the read/prog/erase/sync call that fails with
    // LFS_ERR_IO; 0 never fails.
    unsigned fail_read = 0, fail_prog = 0, fail_erase = 0, fail_sync = 0;
    unsigned reads = 0, progs = 0, erases = 0, syncs = 0;
    // When set, programmed bytes at this absolute offset keep their old value
    // (a cell that does not take writes).
    long stuck_at = -1;

    // A device of block_count erased (0xff) blocks, geometry as the
    // extraction tool configures it unless given.
    TestBd(lfs_size_t block_size, lfs_size_t block_count, lfs_size_t read_size = 16,
           lfs_size_t prog_size = 16, lfs_size_t cache_size = 256);

    // Same, over an existing image (its size need not be whole blocks).
    TestBd(std::vector<uint8_t> image, lfs_size_t block_size, lfs_size_t read_size = 16,
           lfs_size_t prog_size = 16, lfs_size_t cache_size = 256);

    // The configuration points back at this object.
    TestBd(const TestBd &) = delete;
    TestBd &operator=(const TestBd &) = delete;

    uint8_t *block(lfs_block_t b) { return &bytes[static_cast<size_t>(b) * cfg.block_size]; }
};

#endif
