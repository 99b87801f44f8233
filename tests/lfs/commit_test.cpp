// Metadata commits: appends, compaction when a block is full or a write does
// not verify, splits into a chain of pairs, dropped pairs and the refresh of
// open handles.
#include "image_builder.h"
#include "mounted.h"
#include "writing.h"

#include <cstdio>

using namespace imgbuild;

namespace {

// The last pair of the directory whose first pair is dir.
lfs_mdir_t last_pair(lfs_t *lfs, lfs_mdir_t dir) {
    // split means the tail continues the same directory; without it, the tail leads to another
    // directory or is null. The tail is copied first because the fetch overwrites dir.
    while (dir.split) {
        lfs_block_t tail[2] = {dir.tail[0], dir.tail[1]};
        EXPECT_EQ(lfs_dir_fetch(lfs, &dir, tail), 0);
    }
    return dir;
}

// Counts the metadata pairs on the whole filesystem's list, not those of one directory. It starts
// from a made-up dir whose tail is {0, 1}, the superblock pair, and follows tails until a null
// one. With only a root directory, the result is the number of pairs the root spans.
int chain_length(lfs_t *lfs) {
    lfs_mdir_t dir{};
    dir.tail[1] = 1;
    int n = 0;
    while (!lfs_pair_isnull(dir.tail)) {
        lfs_block_t tail[2] = {dir.tail[0], dir.tail[1]};
        EXPECT_EQ(lfs_dir_fetch(lfs, &dir, tail), 0);
        n++;
    }
    return n;
}

// The zero padding makes byte order equal to numeric order, for example f009 before f010.
std::string name_of(int i) {
    char buf[8];
    snprintf(buf, sizeof(buf), "f%03d", i);
    return buf;
}

TEST(commit, a_growing_directory_compacts_and_splits_and_reads_back_in_order) {
    Fresh f(64);
    ASSERT_TRUE(f.mounted);
    Node same = make_dir("");
    testing::internal::CaptureStdout();
    for (int i = 0; i < 300; i++) {
        // The last pair is looked up again for each file, since the previous commit may have split
        // it. Using last.count as the id appends after the existing entries.
        lfs_mdir_t last = last_pair(&f.lfs, f.root());
        std::string data = "data of " + name_of(i);
        ASSERT_EQ(add_file(&f.lfs, &last, last.count, name_of(i), data), 0) << i;
        same.children.push_back(make_text(name_of(i), data));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_GT(f.bd->erases, 2u) << "pairs were compacted";
    EXPECT_GE(chain_length(&f.lfs), 4) << "the directory spans several pairs";

    // Mounting again makes the checks below depend on what the device holds, not on state kept in
    // memory.
    f.remount();
    std::vector<std::string> want;
    for (const Node &n : same.children) {
        want.push_back(n.name);
    }
    EXPECT_EQ(names(&f.lfs, "/"), want);

    // The same tree as the independent builder writes it reads back alike.
    Built built = build(same, {{4096, 64, 16}});
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    EXPECT_EQ(names(&m.lfs, "/"), want);
    for (int i : {0, 1, 149, 150, 254, 255, 299}) {
        std::string path = "/" + name_of(i);
        EXPECT_EQ(contents(&f.lfs, path.c_str()), contents(&m.lfs, path.c_str())) << path;
        EXPECT_EQ(contents(&f.lfs, path.c_str()), "data of " + name_of(i));
    }
}

// Handles sit at ids 3, 5 and 7. Deleting 5 turns 7 into 6 and marks the middle handle gone, so
// its want value is not checked. Creating at 3 moves all three up by one.
TEST(commit, open_handles_follow_creates_and_deletes) {
    struct Case {
        const char *what;
        lfs_tag_t tag; // DELETE or CREATE at an id
        uint16_t want[3];
        bool gone[3];
    } cases[] = {
        {"delete 5", lfs_mktag(LFS_TYPE_DELETE, 5, 0), {3, 5, 6}, {false, true, false}},
        {"create 3", lfs_mktag(LFS_TYPE_CREATE, 3, 0), {4, 6, 8}, {false, false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh f(32);
        lfs_mdir_t root = f.root();
        for (uint16_t id = 1; id <= 8; id++) {
            // Ids start at 1 because id 0 in the root pair is the superblock entry.
            ASSERT_EQ(add_file(&f.lfs, &root, id, name_of(id), "x"), 0);
        }
        lfs_dir_t handles[3] = {};
        const uint16_t ids[3] = {3, 5, 7};
        for (int i = 0; i < 3; i++) {
            handles[i].type = LFS_TYPE_DIR;
            handles[i].id = ids[i];
            handles[i].pos = ids[i] + 2u;
            handles[i].m = root;
            // A commit updates the handles it finds on this list. The list points into the local
            // array, so each handle is removed again before the array goes out of scope.
            lfs_mlist_append(&f.lfs, reinterpret_cast<struct lfs_mlist *>(&handles[i]));
        }
        if (lfs_tag_type3(c.tag) == LFS_TYPE_CREATE) {
            // f002a sorts between f002 and f003, so id 3 keeps the directory in name order.
            ASSERT_EQ(add_file(&f.lfs, &root, 3, "f002a", "y"), 0);
        } else {
            const struct lfs_mattr del = {c.tag, nullptr};
            ASSERT_EQ(lfs_dir_commit(&f.lfs, &root, &del, 1), 0);
        }
        for (int i = 0; i < 3; i++) {
            // A deleted entry's handle is marked by a null pair.
            EXPECT_EQ(lfs_pair_isnull(handles[i].m.pair), c.gone[i]) << i;
            if (!c.gone[i]) {
                EXPECT_EQ(handles[i].id, c.want[i]) << i;
                EXPECT_EQ(handles[i].pos, c.want[i] + 2u) << i;
                EXPECT_EQ(handles[i].m.off, root.off) << "the handle sees the new commit";
            }
            lfs_mlist_remove(&f.lfs, reinterpret_cast<struct lfs_mlist *>(&handles[i]));
        }
    }
}

TEST(commit, a_split_moves_handles_to_the_new_pair) {
    Fresh f(64);
    lfs_mdir_t root = f.root();
    for (uint16_t id = 1; id <= 40; id++) {
        // Each entry takes at least 72 bytes: two 4-byte tags, a 4-byte name and 60 bytes of data.
        // Forty of them need 2880 bytes, which fits a 4096-byte block but not half of one.
        ASSERT_EQ(add_file(&f.lfs, &root, id, name_of(id), std::string(60, 'x')), 0);
    }
    ASSERT_FALSE(root.split);
    struct lfs_mlist handle = {};
    handle.id = 40;
    handle.m = root;
    lfs_mlist_append(&f.lfs, &handle);
    // A compaction of everything: the entries no longer fit half a block.
    root.erased = false;
    // With erased cleared, the commit may not append after the last one, so even an empty
    // attribute list rewrites the whole pair.
    ASSERT_EQ(lfs_dir_commit(&f.lfs, &root, nullptr, 0), 0);
    ASSERT_TRUE(root.split);
    EXPECT_EQ(lfs_pair_cmp(handle.m.pair, root.tail), 0);
    // Ids restart at 0 in the new pair. If root kept 21 entries, ids 0 to 20, the handle would
    // move from 40 to 19.
    EXPECT_EQ(handle.id, 40 - root.count);
    char name[8];
    // The mask compares only the general type and the id, so asking for a NAME finds the REG tag.
    // The four name bytes come without a terminator, hence the explicit length below.
    ASSERT_EQ(lfs_dir_get(&f.lfs, &handle.m, LFS_MASK_TYPE1_ID,
                          lfs_mktag(LFS_TYPE_NAME, handle.id, 4), name),
              lfs_mktag(LFS_TYPE_REG, handle.id, 4));
    EXPECT_EQ(std::string(name, 4), name_of(40));
    lfs_mlist_remove(&f.lfs, &handle);
}

TEST(commit, with_nothing_to_write_closes_one_commit_of_crc_entries) {
    Fresh f(16);
    lfs_mdir_t root = f.root();
    ASSERT_TRUE(root.erased);
    lfs_off_t off = root.off;
    f.bd->reset_counts();
    ASSERT_EQ(lfs_dir_commit(&f.lfs, &root, nullptr, 0), 0);
    // Even an empty commit advances by one 16-byte program unit, because its end must be aligned
    // for the next append.
    EXPECT_EQ(root.off, off + 16);
    EXPECT_EQ(f.bd->progs, 1u);
    EXPECT_EQ(f.bd->touched('p'), (std::set<lfs_block_t>{root.pair[0]}));
    EXPECT_EQ(f.bd->erases, 0u);
    f.remount();
    EXPECT_EQ(f.root().off, off + 16);
}

// The revision found in the block at the pair's first position is rounded up to an even number: 5
// becomes 6 and 6 stays. 0xffffffff wraps to 0.
TEST(commit, new_pair_starts_above_the_revision_its_block_held) {
    struct Case {
        uint32_t held, rev;
    } cases[] = {{5, 6}, {6, 6}, {0xffffffff, 0}, {0x7ffffffe, 0x7ffffffe}};
    for (const Case &c : cases) {
        Fresh f(16);
        // Blocks 2 (second position) then 3 (first position).
        f.lfs.seed = 0;
        // With seed 0 the window starts at block 0. Blocks 0 and 1 are in use, so the allocations
        // return 2 and then 3.
        lfs_alloc_reset(&f.lfs);
        uint8_t *b = f.bd->block(3);
        for (int k = 0; k < 4; k++) {
            // The revision is the first four bytes of a metadata block, lowest byte first.
            b[k] = static_cast<uint8_t>(c.held >> (8 * k));
        }
        lfs_mdir_t dir;
        ASSERT_EQ(lfs_dir_alloc(&f.lfs, &dir), 0);
        EXPECT_EQ(dir.pair[0], 3u);
        EXPECT_EQ(dir.pair[1], 2u);
        EXPECT_EQ(dir.rev, c.rev) << c.held;
        EXPECT_EQ(f.lfs.total_used_blk, 4u) << "the superblock pair and the new one";
        // Nothing has been written to the pair yet, so its first commit cannot be an append.
        EXPECT_FALSE(dir.erased);
    }
}

TEST(commit, padding_past_one_crc_entry_takes_a_second) {
    // prog_size 2048: every commit ends on a 2048-byte boundary, closed by two
    // CRC entries; the independent writer lays the same bytes.
    TestBd bd(4096, 16, 16, 2048, 2048);
    lfs_t lfs{};
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    Image img = image_new({4096, 1, 2048});
    // This one-block image is compared with block 1 of the device, which holds the superblock
    // commit that format leaves current, at revision 2.
    MetaWriter w = meta_start(&img, 0, 2);
    Superblock sb;
    sb.block_size = 4096;
    sb.block_count = 16;
    meta_append(&w, TYPE_SUPERBLOCK, 0, MAGIC);
    meta_append(&w, TYPE_INLINESTRUCT, 0, superblock_bytes(sb));
    meta_commit(&w);
    EXPECT_EQ(std::vector<uint8_t>(bd.block(1), bd.block(1) + 4096), img.bytes);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    lfs_mdir_t root;
    ASSERT_EQ(lfs_dir_fetch(&lfs, &root, lfs.root), 0);
    EXPECT_EQ(root.off, 2048u);
    ASSERT_EQ(add_file(&lfs, &root, 1, "a", "1"), 0);
    // The second commit fills the block exactly, from 2048 to 4096.
    EXPECT_EQ(root.off, 4096u);
    lfs_unmount(&lfs);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    EXPECT_EQ(contents(&lfs, "a"), "1");
    lfs_unmount(&lfs);
}

TEST(commit, an_append_that_does_not_verify_compacts_into_the_other_block) {
    Fresh f(16);
    lfs_mdir_t root = f.root();
    lfs_block_t current = root.pair[0];
    // The bad byte lies in the first tag of the coming commit, so the append fails its check right
    // at the start.
    f.bd->stuck_at = static_cast<long>(current) * 4096 + root.off + 2;
    ASSERT_EQ(add_file(&f.lfs, &root, 1, "kept", "data"), 0);
    EXPECT_EQ(root.pair[1], current) << "the other block is now the current one";
    f.bd->stuck_at = -1;
    f.remount();
    EXPECT_EQ(contents(&f.lfs, "kept"), "data");
}

TEST(commit, deleting_the_last_entry_of_a_continuation_pair_drops_it) {
    Node d = make_dir("d", {make_text("a", "1"), make_text("b", "2"), make_text("c", "3")});
    // Entries a and b go in the first pair, leaving c alone in the second.
    d.split_after = 2;
    Built built = build(make_dir("", {d, make_text("z", "26")}), {{4096, 32, 16}});
    const PairLoc *second = layout_pair(built.layout, "/d", 1);
    ASSERT_NE(second, nullptr);
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    // Asking for the size first makes the filesystem count its blocks. The subtraction checked
    // below needs a real count to start from, since the count stops at zero.
    ASSERT_GT(lfs_fs_size(&m.lfs), 0);
    lfs_size_t used = m.lfs.total_used_blk;

    lfs_mdir_t dir;
    const lfs_block_t pair[2] = {second->pair[0], second->pair[1]};
    ASSERT_EQ(lfs_dir_fetch(&m.lfs, &dir, pair), 0);
    ASSERT_EQ(dir.count, 1);
    const struct lfs_mattr del = {lfs_mktag(LFS_TYPE_DELETE, 0, 0), nullptr};
    ASSERT_EQ(lfs_dir_commit(&m.lfs, &dir, &del, 1), 0);
    EXPECT_EQ(m.lfs.total_used_blk, used - 2);

    lfs_mdir_t pred;
    EXPECT_EQ(lfs_fs_pred(&m.lfs, pair, &pred), LFS_ERR_NOENT) << "no pair leads to it";
    EXPECT_EQ(names(&m.lfs, "/d"), (std::vector<std::string>{"a", "b"}));
    // The dropped pair's own tail must pass to the pair before it, or whatever followed on the
    // list would be lost.
    EXPECT_EQ(names(&m.lfs, "/"), (std::vector<std::string>{"d", "z"}));
    EXPECT_EQ(contents(&m.lfs, "/z"), "26");
}

TEST(commit, a_commit_cut_short_by_power_loss_is_whole_or_absent) {
    // Cut the power at every device operation of an append and of a
    // compaction; the interrupted program keeps 3 bytes.
    for (bool compact : {false, true}) {
        // n is the number of operations allowed before the cut. It grows until a run finishes
        // without one, so the loop needs no operation count in advance.
        for (long n = 0;; n++) {
            SCOPED_TRACE(std::to_string(compact) + " " + std::to_string(n));
            Fresh f(16);
            lfs_mdir_t root = f.root();
            ASSERT_EQ(add_file(&f.lfs, &root, 1, "old", "1"), 0);
            f.bd->reset_counts();
            f.bd->power_cut_after = n;
            // Three bytes is less than one 4-byte tag, so the interrupted program can leave a torn
            // tag behind.
            f.bd->cut_prefix = 3;
            // Clearing erased forces the compaction path; leaving it set gives a plain append.
            root.erased = !compact;
            int err = add_file(&f.lfs, &root, 2, "new", "2");
            bool cut = f.bd->powered_off;
            EXPECT_EQ(err != 0, cut);
            f.bd->power_cut_after = -1;
            f.bd->reset_counts();
            f.remount();
            std::vector<std::string> got = names(&f.lfs, "/");
            if (!cut) {
                EXPECT_EQ(got, (std::vector<std::string>{"old", "new"}));
                break;
            }
            // Both results are allowed after an error, because power may fail once the commit is
            // already complete on the device. The old entry must survive either way, as a
            // compaction writes to the other block of the pair.
            EXPECT_TRUE(got == std::vector<std::string>{"old"} ||
                        got == (std::vector<std::string>{"old", "new"}))
                << testing::PrintToString(got);
            EXPECT_EQ(contents(&f.lfs, "old"), "1");
        }
    }
}

TEST(commit, a_delete_in_a_pair_without_entries_is_an_error) {
    Fresh f(16);
    lfs_mdir_t dir;
    ASSERT_EQ(lfs_dir_alloc(&f.lfs, &dir), 0);
    const struct lfs_mattr del = {lfs_mktag(LFS_TYPE_DELETE, 0, 0), nullptr};
    // The allocation has already used the device, so the counts are cleared to log only the
    // commit.
    f.bd->reset_counts();
    EXPECT_EQ(lfs_dir_commit(&f.lfs, &dir, &del, 1), LFS_ERR_CORRUPT);
    // The delete has to be refused before the count is lowered, as there is no entry to take away
    // from zero.
    EXPECT_EQ(dir.count, 0);
    EXPECT_TRUE(f.bd->calls.empty()) << "nothing was written";
}

} // namespace
