// The fault injection of the test device itself, which the write-side tests
// rely on.
#include "test_bd.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Calls the erase, prog and read callbacks of a bare TestBd, with no filesystem mounted, and
// compares their return codes with the bytes left in the blocks and with the device's counters.
// One test arms a power cut, the other bad blocks and read faults. Each test builds its own
// device, so they share no state. Within a test the order of calls matters, because the faults are
// armed by count.
TEST(test_bd, power_cut_keeps_a_prefix_of_the_interrupted_program_and_drops_the_rest) {
    TestBd bd(512, 4, 16, 16, 64);
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    bd.power_cut_after = 2;
    bd.cut_prefix = 5;
    EXPECT_EQ(bd.cfg.erase(&bd.cfg, 1), 0);
    EXPECT_EQ(bd.cfg.prog(&bd.cfg, 1, 0, data, 16), 0);
    // Third operation, past the two allowed: bytes 16 to 20 of block 1 are written and byte 21
    // stays 0xff.
    EXPECT_EQ(bd.cfg.prog(&bd.cfg, 1, 16, data, 16), LFS_ERR_IO);
    EXPECT_EQ(bd.cfg.erase(&bd.cfg, 1), LFS_ERR_IO);
    EXPECT_EQ(bd.cfg.prog(&bd.cfg, 2, 0, data, 16), LFS_ERR_IO);
    EXPECT_TRUE(bd.powered_off);
    EXPECT_EQ(memcmp(bd.block(1), data, 16), 0);
    EXPECT_EQ(memcmp(bd.block(1) + 16, data, 5), 0);
    EXPECT_EQ(bd.block(1)[16 + 5], 0xff);
    EXPECT_EQ(bd.block(2)[0], 0xff);
    // The interrupted program is logged as a call but not counted here.
    EXPECT_EQ(bd.ops, 2u);
    EXPECT_EQ(bd.calls.size(), 5u) << "every call is logged, also after the cut";
    bd.reset_counts();
    bd.power_cut_after = -1;
    EXPECT_EQ(bd.cfg.erase(&bd.cfg, 1), 0);
    EXPECT_EQ(bd.block(1)[0], 0xff);
}

TEST(test_bd, bad_blocks_erase_but_keep_their_bytes_and_faults_use_the_chosen_code) {
    TestBd bd(512, 4, 16, 16, 64);
    bd.bad_blocks = {2};
    const uint8_t data[16] = {};
    EXPECT_EQ(bd.cfg.erase(&bd.cfg, 2), 0);
    // Success is reported although nothing is stored, so only a read-back can reveal the bad
    // block.
    EXPECT_EQ(bd.cfg.prog(&bd.cfg, 2, 0, data, 16), 0);
    EXPECT_EQ(bd.block(2)[0], 0xff);
    EXPECT_EQ(bd.cfg.prog(&bd.cfg, 3, 0, data, 16), 0);
    EXPECT_EQ(bd.block(3)[0], 0);

    bd.fail_code = LFS_ERR_BROKEN_CTZ;
    bd.fail_read = 2;
    uint8_t buf[16];
    EXPECT_EQ(bd.cfg.read(&bd.cfg, 3, 0, buf, 16), 0);
    EXPECT_EQ(bd.cfg.read(&bd.cfg, 3, 0, buf, 16), LFS_ERR_BROKEN_CTZ);
    bd.failing_reads[3] = 1;
    EXPECT_EQ(bd.cfg.read(&bd.cfg, 3, 0, buf, 16), LFS_ERR_BROKEN_CTZ);
    EXPECT_EQ(bd.cfg.read(&bd.cfg, 3, 0, buf, 16), 0);
    EXPECT_EQ(bd.progs, 2u);
    // Reads that failed are counted too.
    EXPECT_EQ(bd.reads, 4u);
    EXPECT_EQ(bd.touched('p'), (std::set<lfs_block_t>{2, 3}));
    EXPECT_EQ(bd.touched('e'), (std::set<lfs_block_t>{2}));
}

} // namespace
