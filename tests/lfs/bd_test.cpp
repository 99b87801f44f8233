/*
 * Checks how the lfs block-device layer moves bytes between callers, its read cache, its program
 * cache and a simulated device. The fixture fills the device with a known pattern and starts an
 * lfs instance over it, and each test calls the lfs_bd functions directly. The device's call log,
 * failure counters and raw bytes then show what reached it. Programmed data stays in pcache until
 * a flush or sync, so tests that look at the device must flush first.
 */
#include "lfs/lfs_private.h"
#include "test_bd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

// An initialised instance over a fresh device whose bytes are a pattern.
struct bd_cache : testing::Test {
    TestBd bd{4096, 4};
    lfs_t lfs{};

    void SetUp() override {
        for (size_t i = 0; i < bd.bytes.size(); i++) {
            // The block number is added because i * 7 alone repeats every 256 bytes and would make
            // all blocks equal. With it, byte 0 of blocks 0, 1 and 2 is 0, 1 and 2, so a read from
            // the wrong block shows.
            bd.bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
        }
        ASSERT_EQ(lfs_init(&lfs, &bd.cfg), 0);
    }
    void TearDown() override { lfs_deinit(&lfs); }
};

} // namespace

TEST_F(bd_cache, read_fills_cache_window_by_hint_then_serves_from_it) {
    uint8_t buf[4];
    // The hint of 4096 asks for more than the 4 bytes wanted. The device read starts at 96, below
    // offset 100, and covers 256 bytes up to 352, so the next read at 104 needs no device call.
    ASSERT_EQ(lfs_bd_read(&lfs, nullptr, &lfs.rcache, 4096, 1, 100, buf, 4), 0);
    ASSERT_EQ(bd.calls.size(), 1u);
    EXPECT_EQ(bd.calls[0].block, 1u);
    EXPECT_EQ(bd.calls[0].off, 96u);
    EXPECT_EQ(bd.calls[0].size, 256u);
    EXPECT_EQ(memcmp(buf, bd.block(1) + 100, 4), 0);
    ASSERT_EQ(lfs_bd_read(&lfs, nullptr, &lfs.rcache, 4096, 1, 104, buf, 4), 0);
    EXPECT_EQ(bd.calls.size(), 1u) << "second read is served by the cache";
    EXPECT_EQ(memcmp(buf, bd.block(1) + 104, 4), 0);
}

TEST_F(bd_cache, large_aligned_read_bypasses_cache) {
    uint8_t buf[512];
    // Size and hint are both 512, twice the 256-byte window seen above, so the data goes straight
    // to buf and rcache stays empty.
    ASSERT_EQ(lfs_bd_read(&lfs, nullptr, &lfs.rcache, 512, 2, 0, buf, 512), 0);
    ASSERT_EQ(bd.calls.size(), 1u);
    EXPECT_EQ(bd.calls[0].size, 512u);
    EXPECT_EQ(lfs.rcache.block, LFS_BLOCK_NULL);
    EXPECT_EQ(memcmp(buf, bd.block(2), 512), 0);
}

TEST_F(bd_cache, read_outside_device_or_block_is_corrupt) {
    uint8_t buf[8];
    testing::internal::CaptureStdout();
    // Valid blocks are 0 to 3, so 4 is the first one outside. It logs an error, while the bad
    // offsets below fail silently: 4092 + 8 = 4100 is past the block end of 4096.
    EXPECT_EQ(lfs_bd_read(&lfs, nullptr, &lfs.rcache, 8, 4, 0, buf, 8), LFS_ERR_CORRUPT);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::MatchesRegex("lfs/bd.cpp:[0-9]+:error: invalid block 4\n"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(lfs_bd_read(&lfs, nullptr, &lfs.rcache, 8, 0, 4092, buf, 8), LFS_ERR_CORRUPT);
    EXPECT_EQ(lfs_bd_read(&lfs, nullptr, &lfs.rcache, 8, 0, 0xfffffff0, buf, 8), LFS_ERR_CORRUPT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(bd.calls.empty());
}

TEST_F(bd_cache, failed_device_read_drops_cache) {
    bd.fail_read = 1;
    uint8_t buf[4];
    EXPECT_EQ(lfs_bd_read(&lfs, nullptr, &lfs.rcache, 4096, 0, 0, buf, 4), LFS_ERR_IO);
    EXPECT_EQ(lfs.rcache.block, LFS_BLOCK_NULL);
    // Only the first device read fails. The retry must go back to the device, which it does
    // because the cache no longer claims block 0.
    ASSERT_EQ(lfs_bd_read(&lfs, nullptr, &lfs.rcache, 4096, 0, 0, buf, 4), 0);
    EXPECT_EQ(memcmp(buf, bd.block(0), 4), 0);
}

TEST_F(bd_cache, program_cache_is_seen_by_reads_and_padded_on_flush) {
    // Bytes outside the programmed range must start as 0xff, so that the padding check below has a
    // known value.
    memset(bd.block(3), 0xff, 4096);
    const uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 3, 5, data, 3), 0);
    EXPECT_TRUE(bd.calls.empty()) << "nothing reaches the device before a flush";

    uint8_t back[3];
    // Passing pcache lets the read find the pending bytes; the device still holds 0xff there.
    ASSERT_EQ(lfs_bd_read(&lfs, &lfs.pcache, &lfs.rcache, 3, 3, 5, back, 3), 0);
    EXPECT_EQ(memcmp(back, data, 3), 0);

    ASSERT_EQ(lfs_bd_flush(&lfs, &lfs.pcache, &lfs.rcache, true), 0);
    ASSERT_FALSE(bd.calls.empty());
    EXPECT_EQ(bd.calls[0].op, 'p');
    // The three bytes at 5 to 7 are widened to the 16-byte unit 0 to 15.
    EXPECT_EQ(bd.calls[0].off, 0u);
    EXPECT_EQ(bd.calls[0].size, 16u);
    const uint8_t *b = bd.block(3);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(b[i], (i >= 5 && i < 8) ? data[i - 5] : 0xff) << i;
    }
    EXPECT_EQ(lfs.pcache.block, LFS_BLOCK_NULL);
}

TEST_F(bd_cache, flush_of_empty_or_inline_cache_touches_nothing) {
    ASSERT_EQ(lfs_bd_flush(&lfs, &lfs.pcache, &lfs.rcache, true), 0);
    // An inline cache holds data that has no device block of its own, so there is nowhere to flush
    // it.
    lfs.pcache.block = LFS_BLOCK_INLINE;
    ASSERT_EQ(lfs_bd_flush(&lfs, &lfs.pcache, &lfs.rcache, true), 0);
    EXPECT_TRUE(bd.calls.empty());
}

TEST_F(bd_cache, validated_flush_reports_bytes_that_did_not_stick) {
    memset(bd.block(1), 0xff, 4096);
    // stuck_at is an offset into the whole device: block 1, byte 2, inside the four bytes
    // programmed next.
    bd.stuck_at = 4096 + 2;
    const uint8_t data[4] = {0, 0, 0, 0};
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, true, 1, 0, data, 4), 0);
    EXPECT_EQ(lfs_bd_flush(&lfs, &lfs.pcache, &lfs.rcache, true), LFS_ERR_CORRUPT);
    EXPECT_EQ(lfs.pcache.block, 1u) << "the cache keeps its block for the caller";
}

TEST_F(bd_cache, device_errors_pass_through) {
    const uint8_t data[16] = {};
    bd.fail_prog = 1;
    // Sixteen bytes do not fill the cache, so the program is only attempted, and fails, in the
    // sync.
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 1, 0, data, 16), 0);
    EXPECT_EQ(lfs_bd_sync(&lfs, &lfs.pcache, &lfs.rcache, false), LFS_ERR_IO);
    // Emptying pcache leaves the next sync nothing to program, so it gets as far as the device's
    // own sync.
    lfs_cache_zero(&lfs, &lfs.pcache);
    bd.fail_sync = 1;
    EXPECT_EQ(lfs_bd_sync(&lfs, &lfs.pcache, &lfs.rcache, false), LFS_ERR_IO);
    bd.fail_erase = 1;
    EXPECT_EQ(lfs_bd_erase(&lfs, 2), LFS_ERR_IO);
}

TEST(bd_read, progresses_when_program_cache_leaves_less_than_read_size) {
    // prog_size 8 with read_size 16: a pending program at offset 8 leaves
    // only 8 bytes before it, too few for an aligned direct read.
    TestBd bd(4096, 2, 16, 8, 256);
    for (size_t i = 0; i < bd.bytes.size(); i++) {
        bd.bytes[i] = static_cast<uint8_t>(i);
    }
    lfs_t lfs;
    ASSERT_EQ(lfs_init(&lfs, &bd.cfg), 0);
    const uint8_t data[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 0, 8, data, 8), 0);
    uint8_t buf[16];
    ASSERT_EQ(lfs_bd_read(&lfs, &lfs.pcache, &lfs.rcache, 16, 0, 0, buf, 16), 0);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(buf[i], i);
        // The device holds 8 to 15 here, so reading 9 throughout shows that the pending program
        // wins.
        EXPECT_EQ(buf[8 + i], 9);
    }
    lfs_deinit(&lfs);
}

TEST_F(bd_cache, cmp_orders_by_first_differing_byte) {
    const uint8_t *b = bd.block(0);
    uint8_t same[4], lower[4], higher[4];
    memcpy(same, b + 10, 4);
    memcpy(lower, same, 4);
    memcpy(higher, same, 4);
    // The byte at offset 12 is 12 * 7 = 84, so the buffers hold 83 and 85 without wrapping. The
    // result ranks the device against the buffer: 84 against 83 is GT.
    lower[2] = static_cast<uint8_t>(b[12] - 1);
    higher[2] = static_cast<uint8_t>(b[12] + 1);
    EXPECT_EQ(lfs_bd_cmp(&lfs, nullptr, &lfs.rcache, 4, 0, 10, same, 4), LFS_CMP_EQ);
    EXPECT_EQ(lfs_bd_cmp(&lfs, nullptr, &lfs.rcache, 4, 0, 10, lower, 4), LFS_CMP_GT);
    EXPECT_EQ(lfs_bd_cmp(&lfs, nullptr, &lfs.rcache, 4, 0, 10, higher, 4), LFS_CMP_LT);
}
