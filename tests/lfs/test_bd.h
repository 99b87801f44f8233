// A block device in memory for the core's tests: counts and logs device
// calls, and injects faults: the Nth read, program, erase or sync fails with a
// chosen code, a stuck cell, bad blocks, and a power cut after a number of
// device operations.
#ifndef TESTS_LFS_TEST_BD_H
#define TESTS_LFS_TEST_BD_H

#include "lfs/lfs.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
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
    // fail_code; 0 never fails.
    unsigned fail_read = 0, fail_prog = 0, fail_erase = 0, fail_sync = 0;
    int fail_code = LFS_ERR_IO;
    // Reads of a block fail with fail_code while its count here is nonzero;
    // each failure uses one.
    std::map<lfs_block_t, unsigned> failing_reads;
    unsigned reads = 0, progs = 0, erases = 0, syncs = 0;
    // When set, programmed bytes at this absolute offset keep their old value
    // (a cell that does not take writes).
    long stuck_at = -1;
    // Blocks that erase but do not take programs: their bytes keep their old
    // value, so what was programmed reads back wrong.
    std::set<lfs_block_t> bad_blocks;

    // Power cut: when set, the device performs this many operations (reads,
    // programs, erases, syncs together); the next one is interrupted (a
    // program writes only its first cut_prefix bytes) and that and every later
    // operation fail with LFS_ERR_IO and change nothing more.
    long power_cut_after = -1;
    lfs_size_t cut_prefix = 0;
    unsigned ops = 0;
    bool powered_off = false;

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

    // Forgets the call log and every count, and powers the device back on;
    // injected faults stay configured.
    void reset_counts();

    // The blocks that calls of op touched, in increasing order.
    std::set<lfs_block_t> touched(char op) const;
};

#endif
