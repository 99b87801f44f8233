/*
 * Checks how lfs_init judges a configuration and what state it leaves, without a format or mount.
 * The first test changes the working settings of a test device row by row and expects either
 * silent success or LFS_ERR_INVAL with a line that gives the rule's number. The second hands in
 * its own buffers and looks at the fields of the instance directly. A successful lfs_init is
 * paired with lfs_deinit, while a refused one needs no clean-up.
 */
#include "lfs/lfs_private.h"
#include "test_bd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

struct RuleCase {
    const char *name;
    std::function<void(lfs_config &)> change;
    int rule; // 0: accepted
};

} // namespace

TEST(init_rules, each_rule_refuses_its_configuration) {
    const RuleCase cases[] = {
        {"defaults", [](lfs_config &) {}, 0},
        {"read_size_0", [](lfs_config &c) { c.read_size = 0; }, 1},
        {"prog_size_0", [](lfs_config &c) { c.prog_size = 0; }, 2},
        {"cache_size_0", [](lfs_config &c) { c.cache_size = 0; }, 3},
        {"read_size_3", [](lfs_config &c) { c.read_size = 3; }, 4},
        {"prog_size_3", [](lfs_config &c) { c.prog_size = 3; }, 5},
        {"block_size_1000", [](lfs_config &c) { c.block_size = 1000; }, 6},
        {"block_size_8",
         [](lfs_config &c) {
             // All four sizes shrink together, so that they still divide one another. With the
             // block size alone at 8, a rule about multiples would refuse it before rule 7 was
             // reached.
             c.block_size = 8, c.cache_size = 8, c.read_size = 8, c.prog_size = 8;
         },
         7},
        {"block_size_256", [](lfs_config &c) { c.block_size = 256; }, 0},
        {"block_cycles_0", [](lfs_config &c) { c.block_cycles = 0; }, 8},
        {"block_cycles_negative", [](lfs_config &c) { c.block_cycles = -1; }, 0},
        {"lookahead_0", [](lfs_config &c) { c.lookahead_size = 0; }, 9},
        {"lookahead_12", [](lfs_config &c) { c.lookahead_size = 12; }, 10},
        {"name_max_256", [](lfs_config &c) { c.name_max = 256; }, 11},
        {"file_max_2g", [](lfs_config &c) { c.file_max = 2147483648u; }, 12},
        {"attr_max_1023", [](lfs_config &c) { c.attr_max = 1023; }, 13},
    };
    for (const RuleCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new device per row, so one row's change does not carry over to the next.
        TestBd bd(4096, 4);
        tc.change(bd.cfg);
        lfs_t lfs;
        testing::internal::CaptureStdout();
        int err = lfs_init(&lfs, &bd.cfg);
        std::string out = testing::internal::GetCapturedStdout();
        if (tc.rule == 0) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(out, "");
            lfs_deinit(&lfs);
        } else {
            EXPECT_EQ(err, LFS_ERR_INVAL);
            // The pattern must match the whole output, so one refusal prints exactly one line,
            // with the number of the first rule broken.
            EXPECT_THAT(out, testing::MatchesRegex("lfs/init.cpp:[0-9]+:error: Invalid "
                                                   "configuration \\(rule " +
                                                   std::to_string(tc.rule) + "\\): .*\n"));
        }
        EXPECT_TRUE(bd.calls.empty()) << "the device is never touched";
    }
}

TEST(init_state, defaults_and_caller_buffers) {
    TestBd bd(4096, 4);
    uint8_t rbuf[256], pbuf[256];
    uint32_t look[4];
    bd.cfg.read_buffer = rbuf;
    bd.cfg.prog_buffer = pbuf;
    bd.cfg.lookahead_buffer = look;
    lfs_t lfs;
    ASSERT_EQ(lfs_init(&lfs, &bd.cfg), 0);
    EXPECT_EQ(lfs.name_max, 255u);
    EXPECT_EQ(lfs.file_max, 2147483647u);
    EXPECT_EQ(lfs.attr_max, 1022u);
    EXPECT_EQ(lfs.rcache.buffer, rbuf);
    EXPECT_EQ(lfs.pcache.buffer, pbuf);
    EXPECT_EQ(lfs.free.buffer, look);
    EXPECT_EQ(lfs.rcache.block, LFS_BLOCK_NULL);
    // Both buffers start out as 0xff, the look of erased flash; one is checked at its first byte,
    // the other at its last.
    EXPECT_EQ(rbuf[0], 0xff);
    EXPECT_EQ(pbuf[255], 0xff);
    // The root pair stays null until a mount finds it.
    EXPECT_EQ(lfs.root[0], LFS_BLOCK_NULL);
    EXPECT_EQ(lfs.mlist, nullptr);
    EXPECT_EQ(lfs.total_used_blk, 0u);
    // Caller buffers are never released (the sanitizer build would object).
    lfs_deinit(&lfs);
}
