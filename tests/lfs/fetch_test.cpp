/*
 * Checks how a metadata pair is read: which of its two blocks is current, where its log of commits
 * ends, and what lookups by tag, name or path then return. The log tests write revision counts and
 * entries straight into an Image, close them with meta_commit, and pass the image to a Fetcher,
 * whose instance is initialised but not mounted. A fetch fills an lfs_mdir_t, and the lookups that
 * follow work from that structure, so the fetch has to succeed first. Tests that need a directory
 * tree or the root pair use build and Mounted instead.
 */
#include "mounted.h"

#include <gmock/gmock.h>

#include <cstring>

using namespace imgbuild;

namespace {

std::vector<uint8_t> name_bytes(const char *name) {
    return bytes_of(name);
}

// An initialised (not mounted) instance over an image.
struct Fetcher {
    // Declared before lfs because lfs_init is given the address of bd.cfg. Members are destroyed
    // in reverse order after the destructor body, so the device outlives lfs_deinit.
    TestBd bd;
    lfs_t lfs{};
    explicit Fetcher(const Image &img) : bd(img.bytes, img.geo.block_size) {
        // EXPECT rather than ASSERT, since a fatal gtest assertion returns and cannot be used in a
        // constructor.
        EXPECT_EQ(lfs_init(&lfs, &bd.cfg), 0);
    }
    ~Fetcher() { lfs_deinit(&lfs); }

    // Fetches the pair of blocks 0 and 1.
    int fetch(lfs_mdir_t *dir) {
        const lfs_block_t pair[2] = {0, 1};
        return lfs_dir_fetch(&lfs, dir, pair);
    }
};

// A pair block holding one commit that names files `names` at ids 0, 1, ...
void write_names(Image *img, uint32_t block, uint32_t rev, std::vector<const char *> names) {
    // The names are written in the order given, without sorting, and no TYPE_CREATE entries are
    // added. The count found by a fetch therefore follows from the highest id named: {"a", "b"}
    // uses ids 0 and 1 and gives a count of 2.
    MetaWriter w = meta_start(img, block, rev);
    for (uint32_t id = 0; id < names.size(); id++) {
        meta_append(&w, TYPE_REG, id, name_bytes(names[id]));
        meta_append(&w, TYPE_INLINESTRUCT, id, {});
    }
    meta_commit(&w);
}

} // namespace

TEST(fetch_revision, later_count_wins_as_signed_difference) {
    struct Case {
        uint32_t rev0, rev1;
        uint32_t current;
    };
    // The newer block is the one whose revision is ahead when the 32-bit difference is read as
    // signed. From 0xffffffff to 0 the difference is +1, so block 1 wins across the wrap. From 0
    // to 0x7fffffff it is still positive, but 0x80000000 reads as negative and block 0 stays
    // current. Equal counts also keep block 0.
    const Case cases[] = {
        {0xffffffff, 0x00000000, 1}, {0, 0x7fffffff, 1}, {0, 0x80000000, 0}, {7, 7, 0}, {8, 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rev1);
        Image img = image_new({4096, 4, 16});
        // The blocks hold different numbers of names so that dir.count reveals whose entries were
        // used, independently of the reported pair order and revision.
        write_names(&img, 0, c.rev0, {"a"});
        write_names(&img, 1, c.rev1, {"a", "b"});
        Fetcher f(img);
        lfs_mdir_t dir;
        ASSERT_EQ(f.fetch(&dir), 0);
        EXPECT_EQ(dir.pair[0], c.current);
        EXPECT_EQ(dir.pair[1], 1 - c.current);
        EXPECT_EQ(dir.rev, c.current ? c.rev1 : c.rev0);
        EXPECT_EQ(dir.count, c.current ? 2 : 1);
    }
}

TEST(fetch_commit, bad_checksum_keeps_earlier_commits_and_is_not_appendable) {
    Image img = image_new({4096, 4, 16});
    MetaWriter w = meta_start(&img, 0, 1);
    meta_append(&w, TYPE_REG, 0, name_bytes("a"));
    int first = meta_commit(&w);
    ASSERT_GT(first, 0);
    meta_append(&w, TYPE_REG, 1, name_bytes("b"));
    // The second argument spoils this commit's checksum, so "b" must not be counted although its
    // entry is well formed.
    meta_commit(&w, 1);
    Fetcher f(img);
    lfs_mdir_t dir;
    ASSERT_EQ(f.fetch(&dir), 0);
    EXPECT_EQ(dir.count, 1);
    // The revision takes 4 bytes, the tag 4, the name 1, and the checksum entry 8, which makes 17.
    // Rounded up to the program size of 16, that gives 32.
    EXPECT_EQ(dir.off, 32u) << "just past the first commit, at a program boundary";
    EXPECT_FALSE(dir.erased);
}

TEST(fetch_commit, entry_past_block_end_ends_log) {
    Image img = image_new({512, 4, 16});
    MetaWriter w = meta_start(&img, 0, 1);
    meta_append(&w, TYPE_REG, 0, name_bytes("a"));
    meta_commit(&w);
    // The raw call takes a finished tag. Its size of 0x3fe is 1022 bytes, more than the whole
    // 512-byte block, so the log has to end after the first commit even though another meta_commit
    // follows.
    meta_append_raw(&w, tag_make(TYPE_REG, 1, 0x3fe), std::vector<uint8_t>(0x3fe, 'b'));
    meta_commit(&w);
    Fetcher f(img);
    lfs_mdir_t dir;
    ASSERT_EQ(f.fetch(&dir), 0);
    EXPECT_EQ(dir.count, 1);
    EXPECT_FALSE(dir.erased);
}

TEST(fetch_commit, newer_block_without_commit_falls_back_to_older) {
    Image img = image_new({4096, 4, 16});
    write_names(&img, 0, 5, {"a"});
    MetaWriter w = meta_start(&img, 1, 6);
    meta_append(&w, TYPE_REG, 0, name_bytes("b")); // never closed by a checksum
    Fetcher f(img);
    lfs_mdir_t dir;
    ASSERT_EQ(f.fetch(&dir), 0);
    EXPECT_EQ(dir.pair[0], 0u);
    EXPECT_EQ(dir.rev, 5u);
    // Block 0 ends in a sound commit with erased space after it, so it can still be appended to.
    // The unfinished log in block 1 has no bearing on that.
    EXPECT_TRUE(dir.erased);
}

TEST(fetch_commit, pair_without_valid_commit_is_corrupt) {
    Image img = image_new({4096, 10, 16});
    // These blocks receive a revision count but no commit. Block 8 has the higher revision and is
    // tried first, which is why the message names 0x8 before 0x7.
    meta_start(&img, 7, 5);
    meta_start(&img, 8, 6);
    Fetcher f(img);
    lfs_mdir_t dir;
    const lfs_block_t pair[2] = {7, 8};
    testing::internal::CaptureStdout();
    EXPECT_EQ(lfs_dir_fetch(&f.lfs, &dir, pair), LFS_ERR_CORRUPT);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::MatchesRegex(
                    "lfs/fetch.cpp:[0-9]+:error: Corrupted dir pair at \\{0x8, 0x7\\}\n"));

    // With 10 blocks the valid numbers are 0 to 9, so 10 is the first one outside. The call log is
    // cleared because the previous fetch has already filled it with reads.
    const lfs_block_t outside[2] = {7, 10};
    f.bd.calls.clear();
    EXPECT_EQ(lfs_dir_fetch(&f.lfs, &dir, outside), LFS_ERR_CORRUPT);
    EXPECT_TRUE(f.bd.calls.empty()) << "nothing is read for a pair outside the device";
}

TEST(fetch_commit, impossible_id_count_is_not_trusted) {
    // A deletion in an empty pair would leave a negative count.
    Image img = image_new({4096, 4, 16});
    MetaWriter w = meta_start(&img, 0, 1);
    meta_append(&w, TYPE_DELETE, 0, {});
    meta_commit(&w);
    Fetcher f(img);
    lfs_mdir_t dir;
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.fetch(&dir), LFS_ERR_CORRUPT);
    testing::internal::GetCapturedStdout();
}

TEST(fetch_lookup, pending_move_hides_its_source) {
    Image img = image_new({4096, 4, 16});
    write_names(&img, 0, 1, {"a", "b", "c", "d"});
    Fetcher f(img);
    // Sets a pending move by hand: the entry with id 2 in pair {0, 1} is to be treated as deleted
    // although the block still stores it. Later ids shift down by one, so "d", stored at id 3, is
    // found at id 2, and the tag returned carries the shifted id.
    f.lfs.gdisk.tag = lfs_mktag(LFS_TYPE_DELETE, 2, 0);
    f.lfs.gdisk.pair[0] = 0;
    f.lfs.gdisk.pair[1] = 1;

    lfs_mdir_t dir;
    ASSERT_EQ(f.fetch(&dir), 0);
    char name[8] = {};
    lfs_stag_t tag =
        lfs_dir_get(&f.lfs, &dir, LFS_MASK_NAME_ID, lfs_mktag(LFS_TYPE_NAME, 2, 7), name);
    ASSERT_GE(tag, 0);
    EXPECT_STREQ(name, "d");
    EXPECT_EQ(lfs_tag_id(tag), 2);

    // The match compares name bytes, and its length of 1 is repeated as the size in the tag
    // searched for. "c" is on disk, yet the search must miss it because of the pending move.
    struct lfs_dir_find_match match = {&f.lfs, "c", 1};
    const lfs_block_t pair[2] = {0, 1};
    EXPECT_EQ(lfs_dir_fetchmatch(&f.lfs, &dir, pair, lfs_mktag(0x780, 0, 0), 1, nullptr,
                                 lfs_dir_find_match, &match),
              LFS_ERR_NOENT);
}

TEST(fetch_lookup, recreated_entry_never_shows_old_values) {
    Image img = image_new({4096, 4, 16});
    MetaWriter w = meta_start(&img, 0, 1);
    meta_append(&w, TYPE_CREATE, 0, {});
    meta_append(&w, TYPE_REG, 0, name_bytes("x"));
    meta_append(&w, TYPE_INLINESTRUCT, 0, bytes_of("old"));
    meta_append(&w, TYPE_USERATTR + 0x74, 0, bytes_of("attr"));
    meta_commit(&w);
    meta_append(&w, TYPE_DELETE, 0, {});
    meta_commit(&w);
    meta_append(&w, TYPE_CREATE, 0, {});
    meta_append(&w, TYPE_REG, 0, name_bytes("x"));
    meta_append(&w, TYPE_INLINESTRUCT, 0, bytes_of("new"));
    meta_commit(&w);
    Fetcher f(img);
    lfs_mdir_t dir;
    ASSERT_EQ(f.fetch(&dir), 0);
    // Create, delete and create again add 1, -1 and 1, leaving a single entry.
    EXPECT_EQ(dir.count, 1);

    // Zeroed, and one byte larger than the 7 requested, so the 3-byte payload can be compared as a
    // terminated string.
    char buf[8] = {};
    lfs_stag_t tag =
        lfs_dir_get(&f.lfs, &dir, LFS_MASK_TYPE1_ID, lfs_mktag(LFS_TYPE_STRUCT, 0, 7), buf);
    ASSERT_GE(tag, 0);
    EXPECT_EQ(lfs_tag_size(tag), 3u);
    EXPECT_STREQ(buf, "new");
    EXPECT_EQ(
        lfs_dir_get(&f.lfs, &dir, LFS_MASK_TYPE_ID, lfs_mktag(LFS_TYPE_USERATTR + 0x74, 0, 4), buf),
        LFS_ERR_NOENT)
        << "the attribute belonged to the deleted entry";

    // Past its end a payload slice reads as zeros.
    memset(buf, 0x55, sizeof(buf));
    tag = lfs_dir_getslice(&f.lfs, &dir, LFS_MASK_TYPE1_ID, lfs_mktag(LFS_TYPE_STRUCT, 0, 0), 5,
                           buf, 4);
    ASSERT_GE(tag, 0);
    EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0);
}

TEST(fetch_lookup, removed_attribute_hides_earlier_values) {
    Image img = image_new({4096, 4, 16});
    MetaWriter w = meta_start(&img, 0, 1);
    meta_append(&w, TYPE_REG, 0, name_bytes("x"));
    meta_append(&w, TYPE_USERATTR + 1, 0, bytes_of("v1"));
    // SIZE_DELETED in the size field marks a removal and is not a length, so the tag is made by
    // hand and has no payload.
    meta_append_raw(&w, tag_make(TYPE_USERATTR + 1, 0, SIZE_DELETED), {});
    meta_commit(&w);
    Fetcher f(img);
    lfs_mdir_t dir;
    ASSERT_EQ(f.fetch(&dir), 0);
    char buf[4];
    EXPECT_EQ(
        lfs_dir_get(&f.lfs, &dir, LFS_MASK_TYPE_ID, lfs_mktag(LFS_TYPE_USERATTR + 1, 0, 2), buf),
        LFS_ERR_NOENT);
}

TEST(fetch_find, name_order_gives_insertion_point) {
    struct Case {
        std::vector<const char *> stored;
        const char *searched;
        uint16_t id;
    };
    // Names are ordered by their bytes, except that where one is a prefix of the other the longer
    // comes first. "ab" therefore goes after a stored "abc", at id 1, while "abc" goes before a
    // stored "ab", at id 0.
    const Case cases[] = {
        {{"abc"}, "ab", 1},   {{"ab"}, "abc", 0}, {{"a", "c"}, "b", 1},
        {{"a", "c"}, "d", 2}, {{"b"}, "a", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.searched);
        Image img = image_new({4096, 4, 16});
        write_names(&img, 0, 1, c.stored);
        Fetcher f(img);
        lfs_mdir_t dir;
        const lfs_block_t pair[2] = {0, 1};
        struct lfs_dir_find_match match = {&f.lfs, c.searched, (lfs_size_t)strlen(c.searched)};
        // Starts at a value no case expects, so an id that was never written cannot pass.
        uint16_t id = 0xffff;
        lfs_stag_t res = lfs_dir_fetchmatch(&f.lfs, &dir, pair, lfs_mktag(0x780, 0, 0),
                                            lfs_mktag(LFS_TYPE_NAME, 0, match.size), &id,
                                            lfs_dir_find_match, &match);
        EXPECT_TRUE(res == LFS_ERR_NOENT || res == 0) << res;
        EXPECT_EQ(id, c.id);
    }
}

TEST(fetch_find, path_resolution) {
    Node root = make_dir("", {make_dir("a", {make_text("f", "x")}), make_text("b", "y")});
    Built built = build(root);
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    struct Case {
        const char *path;
        lfs_stag_t result; // a tag type, or an error
        uint16_t id;       // for NOENT: the id left behind
    };
    // In the root pair id 0 belongs to the superblock, "a" has id 1 and "b" id 2, so the missing
    // "c" would be inserted at 3. When the missing name is followed by a slash, as in "x/" and
    // "x/y", the id is 0x3ff and no insertion point is given.
    const Case cases[] = {
        {"", LFS_TYPE_DIR, 0x3ff},     {"/", LFS_TYPE_DIR, 0x3ff},  {"/./", LFS_TYPE_DIR, 0x3ff},
        {"..", LFS_TYPE_DIR, 0x3ff},   {"a/../b", LFS_TYPE_REG, 0}, {"a/./..", LFS_TYPE_DIR, 0},
        {"//a//f", LFS_TYPE_REG, 0},   {"b/y", LFS_ERR_NOTDIR, 0},  {"x/", LFS_ERR_NOENT, 0x3ff},
        {"x/y", LFS_ERR_NOENT, 0x3ff}, {"c", LFS_ERR_NOENT, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        lfs_mdir_t dir;
        // lfs_dir_find takes the address of the path pointer, so it gets a local copy and the
        // table stays constant.
        const char *path = c.path;
        uint16_t id = 0;
        lfs_stag_t tag = lfs_dir_find(&m.lfs, &dir, &path, &id);
        if (c.result < 0) {
            EXPECT_EQ(tag, c.result);
            if (c.result == LFS_ERR_NOENT) {
                EXPECT_EQ(id, c.id);
            }
        } else {
            ASSERT_GE(tag, 0);
            EXPECT_EQ(lfs_tag_type3(tag), c.result);
            if (c.id == 0x3ff) {
                // The root has no entry of its own, and its tag is made up of type 0x002, id 0x3ff
                // and size 0.
                EXPECT_EQ(tag, 0x002ffc00);
            }
        }
    }
}

TEST(fetch_info, superblock_entry_and_root) {
    Built built = build(make_dir("", {make_text("b", "yy")}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    lfs_mdir_t dir;
    ASSERT_EQ(lfs_dir_fetch(&m.lfs, &dir, m.lfs.root), 0);
    struct lfs_info info {};
    // Id 0 holds the superblock entry, which is not reported as a file. The root itself is asked
    // for with id 0x3ff, and the first real file has id 1.
    EXPECT_EQ(lfs_dir_getinfo(&m.lfs, &dir, 0, &info), LFS_ERR_NOENT);
    ASSERT_EQ(lfs_dir_getinfo(&m.lfs, &dir, 0x3ff, &info), 0);
    EXPECT_STREQ(info.name, "/");
    EXPECT_EQ(info.type, LFS_TYPE_DIR);
    ASSERT_EQ(lfs_dir_getinfo(&m.lfs, &dir, 1, &info), 0);
    EXPECT_STREQ(info.name, "b");
    EXPECT_EQ(info.type, LFS_TYPE_REG);
    EXPECT_EQ(info.size, 2u);
}

TEST(fetch_commit, crc_class_entry_before_checksum_is_an_ordinary_entry) {
    // A version 2.1 writer closes commits with a 0x5ff entry (id 0x3ff, 8
    // bytes) before the checksum; only 0x500 and 0x501 are checksums.
    struct Case {
        const char *name;
        uint32_t crc_xor; // non-zero: the checksum no longer covers the entry
        uint16_t count;
    };
    // The first commit is sound in both cases, so "a" is counted either way. Spoiling the second
    // checksum drops "b" and clears dir.erased. The 0x5ff entries use ID_NONE and add nothing to
    // the count.
    const Case cases[] = {{"sound", 0, 2}, {"entry_not_covered", 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Image img = image_new({4096, 4, 16});
        MetaWriter w = meta_start(&img, 0, 1);
        meta_append(&w, TYPE_REG, 0, name_bytes("a"));
        meta_append(&w, TYPE_CRC_ENTRY, ID_NONE, std::vector<uint8_t>(8, 0x5a));
        meta_commit(&w);
        meta_append(&w, TYPE_REG, 1, name_bytes("b"));
        meta_append(&w, TYPE_CRC_ENTRY, ID_NONE, std::vector<uint8_t>(8, 0xa5));
        meta_commit(&w, c.crc_xor);
        Fetcher f(img);
        lfs_mdir_t dir;
        ASSERT_EQ(f.fetch(&dir), 0);
        EXPECT_EQ(dir.count, c.count);
        EXPECT_EQ(dir.erased, c.crc_xor == 0);
    }
}
