// File writing: inline files and their move into blocks, copy-on-write of
// skip lists, flush, sync and truncate, and opening for writing.
#include "writing.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

// The blocks of a committed skip list, block 0 first (each block holds more
// than 2000 bytes of data at block size 4096).
std::vector<lfs_block_t> list_blocks(lfs_t *lfs, const struct lfs_ctz &ctz) {
    // Samples the list at positions 0, 2000, 4000 and so on. The step is smaller than the data of
    // one block, so no full block is skipped. The list must not be empty, because size - 1 would
    // wrap around.
    std::vector<lfs_off_t> positions;
    for (lfs_off_t pos = 0; pos < ctz.size; pos += 2000) {
        positions.push_back(pos);
    }
    // A short last block can fall between two steps. With size 4097 the steps end at 4000, still
    // in block 0, and only position 4096 reaches block 1.
    positions.push_back(ctz.size - 1);
    std::vector<lfs_block_t> blocks;
    for (lfs_off_t pos : positions) {
        lfs_block_t block;
        lfs_off_t off;
        EXPECT_EQ(lfs_ctz_find(lfs, nullptr, &lfs->rcache, ctz.head, ctz.size, pos, &block, &off),
                  0);
        // Positions ascend, so samples from one block follow each other and comparing with the
        // last entry is enough to drop repeats.
        if (blocks.empty() || blocks.back() != block) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

// The committed reference of a file, as an open handle reads it.
struct lfs_ctz committed(lfs_t *lfs, const char *path, bool *isinline = nullptr) {
    // Reads head and size through a handle opened read-only, which sees the committed entry and
    // not what another open handle has still to sync. Both are copied out before the close.
    lfs_file_t file{};
    EXPECT_EQ(lfs_file_open(lfs, &file, path, LFS_O_RDONLY), 0);
    struct lfs_ctz ctz = file.ctz;
    if (isinline) {
        *isinline = file.flags & LFS_F_INLINE;
    }
    lfs_file_close(lfs, &file);
    return ctz;
}

// Puts the value together byte by byte, so it works at any alignment and host byte order: 01 02 00
// 00 gives 0x0201.
uint32_t le32_at(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Takes a by value, so the caller's vector stays as it was.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(file_write, stays_inline_up_to_the_limit_then_moves_into_a_block) {
    // Block size 4096 and cache size 256: the inline limit is 256 bytes.
    struct Case {
        size_t size;
        bool isinline;
    };
    // 256 and 257 sit on either side of the limit; 0 checks that an empty file is inline as well.
    const Case cases[] = {{0, true}, {1, true}, {256, true}, {257, false}, {300, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        Fresh fs;
        const auto data = pattern(c.size);
        ASSERT_EQ(put_file(&fs.lfs, "f", data), 0);
        // Mounting again makes the checks below depend on what reached the device, not on state
        // kept in memory.
        fs.remount();
        bool isinline = false;
        struct lfs_ctz ctz = committed(&fs.lfs, "f", &isinline);
        EXPECT_EQ(isinline, c.isinline);
        EXPECT_EQ(ctz.size, c.size);
        int err;
        EXPECT_EQ(file_contents(&fs.lfs, "f", &err), data);
        EXPECT_EQ(err, 0);
    }
}

// Block 0 of a skip list has no pointer, so it holds 4096 bytes of data. Block 1 begins with a
// 4-byte pointer to block 0, and its data starts at offset 4.
TEST(file_write, a_full_block_then_one_byte_starts_block_one_after_its_pointer) {
    Fresh fs;
    ASSERT_EQ(put_file(&fs.lfs, "f", pattern(4096)), 0);
    struct lfs_ctz one = committed(&fs.lfs, "f");
    EXPECT_EQ(list_blocks(&fs.lfs, one).size(), 1u);

    // The last block is full, so nothing has to be copied: the byte goes to a new block, which
    // becomes the head and points back to the old one.
    ASSERT_EQ(put_file(&fs.lfs, "f", {0xab}, LFS_O_WRONLY | LFS_O_APPEND), 0);
    struct lfs_ctz two = committed(&fs.lfs, "f");
    ASSERT_EQ(two.size, 4097u);
    EXPECT_NE(two.head, one.head);
    EXPECT_EQ(le32_at(fs.bd->block(two.head)), one.head);
    EXPECT_EQ(fs.bd->block(two.head)[4], 0xab);
    EXPECT_EQ(list_blocks(&fs.lfs, two), (std::vector<lfs_block_t>{one.head, two.head}));
}

TEST(file_write, append_copies_a_partly_filled_last_block) {
    Fresh fs;
    // 4096 bytes fill block 0 and the other 904 go to block 1, which has room left.
    const auto first = pattern(5000);
    ASSERT_EQ(put_file(&fs.lfs, "f", first), 0);
    struct lfs_ctz before = committed(&fs.lfs, "f");

    const auto more = pattern(10, 3);
    ASSERT_EQ(put_file(&fs.lfs, "f", more, LFS_O_WRONLY | LFS_O_APPEND), 0);
    struct lfs_ctz after = committed(&fs.lfs, "f");
    auto old_blocks = list_blocks(&fs.lfs, before);
    auto new_blocks = list_blocks(&fs.lfs, after);
    ASSERT_EQ(old_blocks.size(), 2u);
    ASSERT_EQ(new_blocks.size(), 2u);
    // Block 0 is shared by both versions. Block 1 belongs to the committed file, so its 904 bytes
    // are copied to a new block and the 10 new ones follow there; the old list stays readable
    // until the commit.
    EXPECT_EQ(new_blocks[0], old_blocks[0]);
    EXPECT_NE(new_blocks[1], old_blocks[1]);
    int err;
    EXPECT_EQ(file_contents(&fs.lfs, "f", &err), concat(first, more));
}

TEST(file_write, overwrite_in_the_middle_shares_the_blocks_before_it) {
    Fresh fs;
    // Blocks 0 to 3 can hold 4096, 4092, 4088 and 4092 bytes, less where more pointers are stored.
    // The first three take 12276 of the 12388 bytes, and 112 are left for block 3.
    auto data = pattern(3 * 4096 + 100);
    ASSERT_EQ(put_file(&fs.lfs, "f", data), 0);
    auto old_blocks = list_blocks(&fs.lfs, committed(&fs.lfs, "f"));
    ASSERT_EQ(old_blocks.size(), 4u);

    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "f", LFS_O_RDWR), 0);
    // Position 5000 lies in block 1, which covers 4096 to 8187.
    ASSERT_EQ(lfs_file_seek(&fs.lfs, &file, 5000, LFS_SEEK_SET), 5000);
    const auto patch = pattern(20, 9);
    ASSERT_EQ(lfs_file_write(&fs.lfs, &file, patch.data(), 20), 20);
    ASSERT_EQ(lfs_file_close(&fs.lfs, &file), 0);
    std::copy(patch.begin(), patch.end(), data.begin() + 5000);

    fs.remount();
    auto new_blocks = list_blocks(&fs.lfs, committed(&fs.lfs, "f"));
    ASSERT_EQ(new_blocks.size(), 4u);
    EXPECT_EQ(new_blocks[0], old_blocks[0]);
    // Pointers lead from later blocks to earlier ones. Once block 1 has moved, blocks 2 and 3 need
    // new pointers and must be written anew, even though their data is unchanged.
    for (size_t i = 1; i < 4; i++) {
        EXPECT_THAT(old_blocks, testing::Not(testing::Contains(new_blocks[i]))) << i;
    }
    int err;
    EXPECT_EQ(file_contents(&fs.lfs, "f", &err), data);
}

TEST(file_write, past_the_end_fills_the_gap_with_zeros) {
    // Size 10 starts inline and has to move into blocks as it grows to 4011 bytes. Size 5000
    // starts as a list, and its gap from 5000 to 8999 crosses from block 1 into block 2 at 8188.
    for (size_t size : {10u, 5000u}) {
        SCOPED_TRACE(size);
        Fresh fs;
        auto data = pattern(size);
        ASSERT_EQ(put_file(&fs.lfs, "f", data), 0);
        lfs_file_t file{};
        ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "f", LFS_O_WRONLY), 0);
        lfs_soff_t at = static_cast<lfs_soff_t>(size) + 4000;
        ASSERT_EQ(lfs_file_seek(&fs.lfs, &file, at, LFS_SEEK_SET), at);
        ASSERT_EQ(lfs_file_write(&fs.lfs, &file, "x", 1), 1);
        // The size follows the position before anything is committed.
        EXPECT_EQ(lfs_file_size(&fs.lfs, &file), at + 1);
        ASSERT_EQ(lfs_file_close(&fs.lfs, &file), 0);
        data.resize(static_cast<size_t>(at), 0);
        data.push_back('x');
        int err;
        EXPECT_EQ(file_contents(&fs.lfs, "f", &err), data);
    }
}

TEST(file_write, append_mode_writes_at_the_end_whatever_the_position) {
    Fresh fs;
    ASSERT_EQ(put_file(&fs.lfs, "f", text("abc")), 0);
    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "f", LFS_O_RDWR | LFS_O_APPEND), 0);
    ASSERT_EQ(lfs_file_seek(&fs.lfs, &file, 0, LFS_SEEK_SET), 0);
    // A write of nothing still moves the position to the end.
    EXPECT_EQ(lfs_file_write(&fs.lfs, &file, "", 0), 0);
    EXPECT_EQ(lfs_file_tell(&fs.lfs, &file), 3);
    ASSERT_EQ(lfs_file_seek(&fs.lfs, &file, 0, LFS_SEEK_SET), 0);
    // The position is 0 again, yet the bytes land at offset 3 and "abc" survives.
    EXPECT_EQ(lfs_file_write(&fs.lfs, &file, "de", 2), 2);
    EXPECT_EQ(lfs_file_size(&fs.lfs, &file), 5);
    // Reading flushes what was written first.
    ASSERT_EQ(lfs_file_seek(&fs.lfs, &file, 0, LFS_SEEK_SET), 0);
    char buf[8] = {};
    // Asks for 8 bytes and gets the 5 there are. The zeroed buffer leaves the terminator that the
    // string comparison needs.
    EXPECT_EQ(lfs_file_read(&fs.lfs, &file, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(lfs_file_close(&fs.lfs, &file), 0);
}

TEST(file_write, size_during_writing_is_the_larger_of_position_and_committed_size) {
    Fresh fs;
    ASSERT_EQ(put_file(&fs.lfs, "f", pattern(1000)), 0);
    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "f", LFS_O_RDWR), 0);
    ASSERT_EQ(lfs_file_write(&fs.lfs, &file, "ab", 2), 2);
    // The position is 2, below the committed 1000, so an overwrite at the start does not shrink
    // the reported size.
    EXPECT_EQ(lfs_file_size(&fs.lfs, &file), 1000);
    ASSERT_EQ(lfs_file_seek(&fs.lfs, &file, 0, LFS_SEEK_END), 1000);
    ASSERT_EQ(lfs_file_write(&fs.lfs, &file, "cd", 2), 2);
    // Now the position, 1002, is the larger of the two.
    EXPECT_EQ(lfs_file_size(&fs.lfs, &file), 1002);
    // The committed entry still has the old size until the sync.
    struct lfs_info info;
    ASSERT_EQ(lfs_fstat(&fs.lfs, &file, &info), 0);
    EXPECT_EQ(info.size, 1000u);
    ASSERT_EQ(lfs_file_sync(&fs.lfs, &file), 0);
    ASSERT_EQ(lfs_fstat(&fs.lfs, &file, &info), 0);
    EXPECT_EQ(info.size, 1002u);
    EXPECT_EQ(lfs_file_close(&fs.lfs, &file), 0);
}

TEST(file_truncate, shorter_longer_and_same_length) {
    struct Case {
        const char *name;
        size_t size;
        // The length to truncate to.
        lfs_off_t to;
        // Position before the truncation, expected to be the same after it. In each case it lies
        // within the new length.
        lfs_soff_t pos;
    };
    // Sizes up to 256 start inline and the larger ones start as a list, so both forms are made
    // longer and shorter.
    const Case cases[] = {
        {"longer_with_zeros", 5000, 20000, 7},     {"inline_longer", 10, 200, 3},
        {"to_the_end_of_block_0", 10000, 4096, 0}, {"shorter_in_block_0", 10000, 100, 50},
        {"inline_shorter", 200, 20, 20},           {"to_zero", 9000, 0, 0},
        {"same_length", 5000, 5000, 1234},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh fs;
        auto data = pattern(c.size);
        ASSERT_EQ(put_file(&fs.lfs, "f", data), 0);
        std::vector<lfs_block_t> old_blocks;
        // An inline file has no list to walk.
        if (c.size > 256) {
            old_blocks = list_blocks(&fs.lfs, committed(&fs.lfs, "f"));
        }

        lfs_file_t file{};
        ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "f", LFS_O_RDWR), 0);
        ASSERT_EQ(lfs_file_seek(&fs.lfs, &file, c.pos, LFS_SEEK_SET), c.pos);
        ASSERT_EQ(lfs_file_truncate(&fs.lfs, &file, c.to), 0);
        // Lengthening has to write zeros at the old end, so the position must be put back
        // afterwards.
        EXPECT_EQ(lfs_file_tell(&fs.lfs, &file), c.pos);
        EXPECT_EQ(lfs_file_size(&fs.lfs, &file), static_cast<lfs_soff_t>(c.to));
        ASSERT_EQ(lfs_file_close(&fs.lfs, &file), 0);

        // Cuts or zero-fills the expected bytes, as the truncation should do to the file.
        data.resize(c.to, 0);
        fs.remount();
        int err;
        EXPECT_EQ(file_contents(&fs.lfs, "f", &err), data);
        EXPECT_EQ(err, 0);
        // 4096 bytes are exactly block 0, which can be taken over without a copy.
        if (c.to == 4096) {
            // A list of one block: block 0 of the old list.
            struct lfs_ctz ctz = committed(&fs.lfs, "f");
            EXPECT_EQ(ctz.head, old_blocks[0]);
        }
    }
}

TEST(file_truncate, refuses_a_size_of_two_gigabytes) {
    Fresh fs;
    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "f", LFS_O_RDWR | LFS_O_CREAT), 0);
    // 0x80000000 is one more than the largest value a signed 32-bit lfs_soff_t can hold, so such a
    // size could not be reported. The refusal leaves the handle usable, as the close shows.
    EXPECT_EQ(lfs_file_truncate(&fs.lfs, &file, 0x80000000u), LFS_ERR_INVAL);
    EXPECT_EQ(lfs_file_close(&fs.lfs, &file), 0);
}

TEST(file_write, beyond_file_max_writes_nothing) {
    // Fresh formats in its constructor, which would be too early here: file_max has to be set
    // before the format.
    TestBd bd(4096, 16);
    bd.cfg.file_max = 100;
    lfs_t lfs{};
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&lfs, &file, "f", LFS_O_WRONLY | LFS_O_CREAT), 0);
    const auto data = pattern(101);
    // One byte over the limit refuses the whole write and leaves the position at 0. Had a part
    // been written, the 100-byte write further down would no longer fit.
    EXPECT_EQ(lfs_file_write(&lfs, &file, data.data(), 101), LFS_ERR_FBIG);
    // A size that would wrap the position around is refused too.
    EXPECT_EQ(lfs_file_write(&lfs, &file, data.data(), 0xffffffffu), LFS_ERR_FBIG);
    EXPECT_EQ(lfs_file_write(&lfs, &file, data.data(), 100), 100);
    EXPECT_EQ(lfs_file_close(&lfs, &file), 0);
    struct lfs_info info;
    ASSERT_EQ(lfs_stat(&lfs, "f", &info), 0);
    EXPECT_EQ(info.size, 100u);
    lfs_unmount(&lfs);
}

TEST(file_write, failed_write_leaves_the_file_as_last_synced) {
    // Two blocks hold the superblock pair; six are free.
    Fresh fs(8, 512, -1, 16, 64);
    // At 100 bytes this is larger than the 64-byte cache, so it is stored in a block and not
    // inline.
    const auto first = pattern(100);
    ASSERT_EQ(put_file(&fs.lfs, "a", first), 0);

    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "a", LFS_O_WRONLY | LFS_O_APPEND), 0);
    // The file would grow to 3100 bytes, while six blocks of 512 hold at most 3072 even without
    // pointers, so the space must run out midway.
    const auto more = pattern(3000, 1);
    std::string out = printed(
        [&] { EXPECT_EQ(lfs_file_write(&fs.lfs, &file, more.data(), 3000), LFS_ERR_NOSPC); });
    EXPECT_THAT(out, testing::HasSubstr("error: No more free space"));
    // The close succeeds but commits nothing after the failed write. Otherwise a half-written list
    // would replace the old contents.
    EXPECT_EQ(lfs_file_close(&fs.lfs, &file), 0);

    fs.remount();
    int err;
    EXPECT_EQ(file_contents(&fs.lfs, "a", &err), first);
}

TEST(file_write, inline_entry_longer_than_the_cache_is_copied_from_the_entry) {
    // Written under a 512-byte cache: a 500-byte inline entry.
    Fresh fs(32, 4096, -1, 16, 512);
    const auto old = pattern(500);
    ASSERT_EQ(put_file(&fs.lfs, "f", old), 0);
    ASSERT_EQ(put_file(&fs.lfs, "g", old), 0);
    ASSERT_EQ(put_file(&fs.lfs, "h", old), 0);
    // The cache size may change only while nothing is mounted, since the caches are set up at
    // mount. This bypasses Fresh, whose mounted flag stays true, so the mount must follow before
    // its destructor unmounts.
    lfs_unmount(&fs.lfs);
    fs.bd->cfg.cache_size = 256;
    ASSERT_EQ(lfs_mount(&fs.lfs, &fs.bd->cfg), 0);

    // A write at the start moves it into a block; the rest comes from the
    // entry.
    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "f", LFS_O_RDWR), 0);
    ASSERT_EQ(lfs_file_write(&fs.lfs, &file, "new", 3), 3);
    ASSERT_EQ(lfs_file_close(&fs.lfs, &file), 0);
    // Three bytes are replaced and the other 497 must come from the entry, which is too long for
    // the 256-byte cache.
    auto expect = old;
    memcpy(expect.data(), "new", 3);
    int err;
    EXPECT_EQ(file_contents(&fs.lfs, "f", &err), expect);

    // Attributes alone: the entry is committed whole.
    uint8_t stamp[4] = {1, 2, 3, 4};
    struct lfs_attr attr = {0x74, stamp, 4};
    struct lfs_file_config cfg = {nullptr, &attr, 1};
    // Nothing is written, but the attribute makes the close commit. All 500 bytes must survive
    // that commit, not just what fits in the cache.
    ASSERT_EQ(lfs_file_opencfg(&fs.lfs, &file, "g", LFS_O_WRONLY, &cfg), 0);
    ASSERT_EQ(lfs_file_close(&fs.lfs, &file), 0);
    EXPECT_EQ(file_contents(&fs.lfs, "g", &err), old);
    uint8_t got[4] = {};
    EXPECT_EQ(lfs_getattr(&fs.lfs, "g", 0x74, got, 4), 4);
    EXPECT_EQ(memcmp(got, stamp, 4), 0);

    // Read past the cache, then shortened.
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "h", LFS_O_RDWR), 0);
    // 400 bytes take the read beyond the first 256, so the cache no longer has to hold the start
    // of the file that the truncation keeps.
    uint8_t buf[400];
    ASSERT_EQ(lfs_file_read(&fs.lfs, &file, buf, sizeof(buf)), 400);
    ASSERT_EQ(lfs_file_truncate(&fs.lfs, &file, 100), 0);
    ASSERT_EQ(lfs_file_close(&fs.lfs, &file), 0);
    EXPECT_EQ(file_contents(&fs.lfs, "h", &err),
              std::vector<uint8_t>(old.begin(), old.begin() + 100));
}

TEST(file_open, errors_of_opening_for_writing) {
    Fresh fs;
    ASSERT_EQ(put_file(&fs.lfs, "file", text("x")), 0);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "dir"), 0);
    // One byte more than the 1022 an attribute may have.
    uint8_t big[1023] = {};
    struct lfs_attr attr = {1, big, sizeof(big)};
    struct lfs_file_config with_attr = {nullptr, &attr, 1};
    struct lfs_file_config none = {};
    struct Case {
        const char *path;
        int flags;
        const struct lfs_file_config *cfg;
        int result;
    };
    // LFS_O_CREAT makes just the last name of a path, so a missing parent is still an error.
    // LFS_O_EXCL is checked before the type: "dir" gives LFS_ERR_EXIST with it and LFS_ERR_ISDIR
    // without it.
    const Case cases[] = {
        {"missing", LFS_O_WRONLY, &none, LFS_ERR_NOENT},
        {"nodir/f", LFS_O_WRONLY | LFS_O_CREAT, &none, LFS_ERR_NOENT},
        {"file/f", LFS_O_WRONLY | LFS_O_CREAT, &none, LFS_ERR_NOTDIR},
        {"file", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL, &none, LFS_ERR_EXIST},
        {"dir", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL, &none, LFS_ERR_EXIST},
        {"dir", LFS_O_WRONLY | LFS_O_CREAT, &none, LFS_ERR_ISDIR},
        {"/", LFS_O_RDWR, &none, LFS_ERR_ISDIR},
        {"file", LFS_O_WRONLY, &with_attr, LFS_ERR_NOSPC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A copy of the whole device, to show that a refused open writes nothing, not even a new
        // entry.
        std::vector<uint8_t> before = fs.bd->bytes;
        lfs_file_t file{};
        EXPECT_EQ(lfs_file_opencfg(&fs.lfs, &file, c.path, c.flags, c.cfg), c.result);
        // A refused handle must not stay on the list of open ones: it is a local of this loop, and
        // the list would point to a dead object.
        EXPECT_EQ(fs.lfs.mlist, nullptr);
        EXPECT_TRUE(before == fs.bd->bytes);
    }
    lfs_file_t file{};
    // 255 bytes is the longest name allowed, so this is refused, and the same name one byte
    // shorter is accepted below.
    std::string longname(256, 'n');
    EXPECT_EQ(lfs_file_open(&fs.lfs, &file, longname.c_str(), LFS_O_WRONLY | LFS_O_CREAT),
              LFS_ERR_NAMETOOLONG);
    longname.pop_back();
    EXPECT_EQ(put_file(&fs.lfs, longname.c_str(), text("long")), 0);
}

TEST(file_open, truncate_takes_effect_at_close_even_read_only) {
    Fresh fs;
    // Blocks 0 and 1 hold 8188 bytes together, so 9000 bytes take three blocks.
    ASSERT_EQ(put_file(&fs.lfs, "f", pattern(9000)), 0);
    lfs_ssize_t used = fs.lfs.total_used_blk;
    ASSERT_GE(used, 3);
    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "f", LFS_O_RDONLY | LFS_O_TRUNC), 0);
    // The three blocks of the list no longer count.
    EXPECT_EQ(static_cast<lfs_ssize_t>(fs.lfs.total_used_blk), used - 3);
    char c;
    // The handle is already empty, although the entry on the device changes only at the close.
    EXPECT_EQ(lfs_file_read(&fs.lfs, &file, &c, 1), 0);
    ASSERT_EQ(lfs_file_close(&fs.lfs, &file), 0);
    fs.remount();
    struct lfs_info info;
    ASSERT_EQ(lfs_stat(&fs.lfs, "f", &info), 0);
    EXPECT_EQ(info.size, 0u);
}

TEST(file_open, a_path_ending_in_a_slash_opens_the_file_it_names) {
    // The lookup names the entry but leaves the id it reports unset when a '/'
    // follows the name; the handle must still be the file's. A handle on no
    // id lost its data, and a creation below it carried that id into the
    // type bits of the struct it committed.
    Fresh fs;
    ASSERT_EQ(put_file(&fs.lfs, "b", text("old contents")), 0);
    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "b/", LFS_O_WRONLY | LFS_O_TRUNC), 0);
    ASSERT_EQ(lfs_file_write(&fs.lfs, &file, "new", 3), 3);
    // Entries are ordered by name, so "a" goes in before "b" and moves its id up by one while the
    // handle is open. The close then has to commit to the new id, or it would hit the wrong entry.
    ASSERT_EQ(put_file(&fs.lfs, "a", text("created below it")), 0);
    ASSERT_EQ(lfs_file_close(&fs.lfs, &file), 0);
    fs.remount();
    EXPECT_EQ(names(&fs.lfs, "/"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(contents(&fs.lfs, "b"), "new");
    EXPECT_EQ(contents(&fs.lfs, "a/"), "created below it");
}

TEST(file_open, attributes_are_read_at_open_and_written_at_sync) {
    Fresh fs;
    uint8_t stamp[4] = {0x10, 0x20, 0x30, 0x40};
    struct lfs_attr attr = {0x74, stamp, 4};
    struct lfs_file_config cfg = {nullptr, &attr, 1};
    lfs_file_t file{};
    // The open itself commits an empty entry named "f". That is why the lookup below finds no
    // attribute rather than no file.
    ASSERT_EQ(lfs_file_opencfg(&fs.lfs, &file, "f", LFS_O_WRONLY | LFS_O_CREAT, &cfg), 0);
    ASSERT_EQ(lfs_file_write(&fs.lfs, &file, "data", 4), 4);
    uint8_t got[4] = {};
    // Nothing committed before the sync.
    EXPECT_EQ(lfs_getattr(&fs.lfs, "f", 0x74, got, 4), LFS_ERR_NOATTR);
    ASSERT_EQ(lfs_file_close(&fs.lfs, &file), 0);
    EXPECT_EQ(lfs_getattr(&fs.lfs, "f", 0x74, got, 4), 4);
    EXPECT_EQ(memcmp(got, stamp, 4), 0);

    // Two bytes longer than the stored attribute. The 0xee filling shows that the open clears the
    // rest and does not leave it untouched.
    uint8_t back[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    struct lfs_attr rattr = {0x74, back, 6};
    struct lfs_file_config rcfg = {nullptr, &rattr, 1};
    ASSERT_EQ(lfs_file_opencfg(&fs.lfs, &file, "f", LFS_O_RDONLY, &rcfg), 0);
    EXPECT_EQ(memcmp(back, stamp, 4), 0);
    EXPECT_EQ(back[4], 0);
    EXPECT_EQ(back[5], 0);
    ASSERT_EQ(lfs_file_close(&fs.lfs, &file), 0);
}

TEST(file_write, a_block_that_fails_verification_is_reported_and_replaced) {
    struct Case {
        const char *name;
        // 1000 bytes leave block 0 of 1024 partly filled, so appending 10 has to copy it to a new
        // block. With nothing written before, 200 bytes are over the inline limit and go to a
        // fresh block.
        size_t first; // bytes written before, 0 for none
        size_t more;  // bytes then appended
    };
    // Block size 1024, cache size 512: the inline limit is 128 bytes.
    const Case cases[] = {
        {"flush_of_a_new_block", 0, 200},
        {"extension_copying_a_partly_filled_block", 1000, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both devices go through the same steps, so blocks are allocated in the same order and
        // the probe predicts the block used on the second one. Only the append is captured; the
        // first write has to succeed outside it.
        auto run = [&](Fresh &fs) {
            if (c.first) {
                EXPECT_EQ(put_file(&fs.lfs, "f", pattern(c.first)), 0);
            }
            return printed([&] {
                EXPECT_EQ(put_file(&fs.lfs, "f", pattern(c.more, 1),
                                   LFS_O_WRONLY | LFS_O_CREAT | LFS_O_APPEND),
                          0);
            });
        };
        // Where the last block goes on a sound device.
        Fresh probe(32, 1024, -1, 16, 512);
        EXPECT_EQ(run(probe), "");
        lfs_block_t bad = committed(&probe.lfs, "f").head;

        Fresh fs(32, 1024, -1, 16, 512);
        // Programs to this block report success and change nothing, so it is found only by
        // comparing what was read back.
        fs.bd->bad_blocks = {bad};
        char line[64];
        snprintf(line, sizeof(line), "debug: Bad block at 0x%x\n", bad);
        std::string out = run(fs);
        // The pattern must match the whole output, which allows exactly one line: the block is
        // reported once and its replacement works at the first try.
        EXPECT_THAT(out, testing::MatchesRegex("lfs/write\\.cpp:[0-9]+:debug: [^\n]*\n"));
        EXPECT_THAT(out, testing::HasSubstr(line));

        fs.remount();
        EXPECT_NE(committed(&fs.lfs, "f").head, bad);
        int err;
        // Empty when nothing was written before, which leaves just the appended bytes.
        auto expect = pattern(c.first);
        auto more = pattern(c.more, 1);
        expect.insert(expect.end(), more.begin(), more.end());
        EXPECT_EQ(file_contents(&fs.lfs, "f", &err), expect);
    }
}
