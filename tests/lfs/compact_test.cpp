// Compaction: wear levelling, superblock expansion, replacement of blocks
// that fail, and the allocator's window when the walk itself commits.
#include "writing.h"

#include <algorithm>

using namespace std::string_literals;

namespace {

// Forces the next commit to dir to compact it, and adds a file through it.
int compact_with_file(lfs_t *lfs, lfs_mdir_t *dir, const std::string &name) {
    dir->erased = false;
    return add_file(lfs, dir, dir->count, name, "contents of " + name);
}

std::string hex(lfs_block_t b) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%x", b);
    return buf;
}

TEST(compact, wear_levelling_moves_a_pair_after_block_cycles_compactions) {
    // block_cycles 1: every third revision moves a non-superblock pair.
    Fresh f(64, 4096, 1);
    lfs_mdir_t root = f.root();
    lfs_mdir_t d;
    ASSERT_EQ(add_dir(&f.lfs, &root, 1, "d", &d), 0);
    ASSERT_EQ(d.rev, 1u);
    const lfs_block_t before[2] = {d.pair[0], d.pair[1]};

    testing::internal::CaptureStdout();
    ASSERT_EQ(compact_with_file(&f.lfs, &d, "a"), 0); // revision 2
    ASSERT_EQ(compact_with_file(&f.lfs, &d, "b"), 0); // revision 3: moves
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Bad block"), std::string::npos) << out;
    EXPECT_NE(out.find(":debug: Relocating {" + hex(before[1]) + ", " + hex(before[0]) + "} -> {" +
                       hex(d.pair[0]) + ", " + hex(before[1]) + "}\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(d.pair[1], before[1]);
    EXPECT_NE(d.pair[0], before[0]);

    f.remount();
    EXPECT_EQ(names(&f.lfs, "/d"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(contents(&f.lfs, "/d/b"), "contents of b");
}

TEST(compact, a_wear_levelling_move_without_a_free_block_compacts_in_place_and_nothing_else) {
    // The pair stays in its blocks, so nothing that names it is rewritten:
    // on a full device such a rewrite could fail after the pair's new
    // contents were written, and the commit would report a failure the
    // device does not show.
    Fresh f(64, 4096, 1);
    lfs_mdir_t root = f.root();
    lfs_mdir_t d;
    ASSERT_EQ(add_dir(&f.lfs, &root, 1, "d", &d), 0);
    ASSERT_EQ(compact_with_file(&f.lfs, &d, "a"), 0); // revision 2
    const lfs_block_t a = d.pair[0], b = d.pair[1];
    // The allocator's budget is spent: the move finds no block.
    f.lfs.free.i = f.lfs.free.size;
    f.lfs.free.ack = 0;
    f.bd->reset_counts();
    testing::internal::CaptureStdout();
    ASSERT_EQ(compact_with_file(&f.lfs, &d, "b"), 0); // revision 3: would move
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(":error: No more free space "), std::string::npos) << out;
    EXPECT_EQ(out.find("Bad block"), std::string::npos) << out;
    EXPECT_EQ(out.find("Relocating"), std::string::npos) << out;
    EXPECT_EQ(d.pair[0], b);
    EXPECT_EQ(d.pair[1], a);
    for (const TestBd::Call &call : f.bd->calls) {
        if (call.op == 'p' || call.op == 'e') {
            EXPECT_EQ(call.block, b) << call.op;
        }
    }
    f.remount();
    EXPECT_EQ(names(&f.lfs, "/d"), (std::vector<std::string>{"a", "b"}));
}

TEST(compact, splits_when_the_kept_entries_pass_half_a_block) {
    // Two entries: names of 5 bytes each and structs of 4 + x and 4 + y
    // bytes; creates are not written by a compaction. 2048 bytes stay in one
    // pair, 2049 split it.
    struct Case {
        uint32_t y;
        bool split;
    } cases[] = {{1015, false}, {1016, true}};
    for (const Case &c : cases) {
        Fresh f(16);
        lfs_mdir_t dir;
        ASSERT_EQ(lfs_dir_alloc(&f.lfs, &dir), 0);
        std::string x(1015, 'x'), y(c.y, 'y');
        const struct lfs_mattr attrs[6] = {
            {lfs_mktag(LFS_TYPE_CREATE, 0, 0), nullptr},
            {lfs_mktag(LFS_TYPE_REG, 0, 1), "a"},
            {lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, 1015), x.data()},
            {lfs_mktag(LFS_TYPE_CREATE, 1, 0), nullptr},
            {lfs_mktag(LFS_TYPE_REG, 1, 1), "b"},
            {lfs_mktag(LFS_TYPE_INLINESTRUCT, 1, c.y), y.data()},
        };
        ASSERT_EQ(lfs_dir_commit(&f.lfs, &dir, attrs, 6), 0);
        EXPECT_EQ(dir.split, c.split) << c.y;
        EXPECT_EQ(dir.count, c.split ? 1 : 2) << c.y;
    }
}

TEST(compact, the_superblock_pair_expands_while_the_device_is_less_than_half_used) {
    struct Case {
        lfs_size_t block_count;
        bool expands;
    } cases[] = {{64, true}, {4, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block_count);
        Fresh f(c.block_count, 4096, 1);
        lfs_mdir_t root = f.root();
        ASSERT_EQ(root.rev, 2u);
        testing::internal::CaptureStdout();
        ASSERT_EQ(compact_with_file(&f.lfs, &root, "x"), 0); // revision 3
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find(":debug: Expanding superblock at rev 3\n") != std::string::npos,
                  c.expands)
            << out;
        EXPECT_EQ(root.count, c.expands ? 0 : 2);
        EXPECT_EQ(lfs_pair_cmp(f.lfs.root, root.pair) != 0, c.expands);
        f.remount();
        EXPECT_EQ(contents(&f.lfs, "x"), "contents of x");
        EXPECT_EQ(f.lfs.root[0] > 1, c.expands) << "the mount finds the superblock entry";
    }
}

TEST(compact, a_block_that_fails_is_replaced_and_the_data_survive) {
    Fresh f(64);
    lfs_mdir_t root = f.root();
    lfs_mdir_t d;
    ASSERT_EQ(add_dir(&f.lfs, &root, 1, "d", &d), 0);
    ASSERT_EQ(add_file(&f.lfs, &d, 0, "old", "1"), 0);
    const lfs_block_t a = d.pair[0], b = d.pair[1];
    f.bd->bad_blocks = {b};

    testing::internal::CaptureStdout();
    ASSERT_EQ(compact_with_file(&f.lfs, &d, "p"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    lfs_block_t c = d.pair[0];
    EXPECT_NE(c, b);
    EXPECT_EQ(d.pair[1], a);
    size_t bad = out.find(":debug: Bad block at " + hex(b) + "\n");
    size_t moved = out.find(":debug: Relocating {" + hex(a) + ", " + hex(b) + "} -> {" + hex(c) +
                            ", " + hex(a) + "}\n");
    EXPECT_NE(bad, std::string::npos) << out;
    EXPECT_NE(moved, std::string::npos) << out;
    EXPECT_LT(bad, moved);

    f.remount();
    EXPECT_EQ(names(&f.lfs, "/d"), (std::vector<std::string>{"old", "p"}));
    EXPECT_EQ(contents(&f.lfs, "/d/p"), "contents of p");
}

TEST(compact, a_superblock_block_that_fails_makes_it_unwritable) {
    Fresh f(16);
    lfs_mdir_t root = f.root();
    ASSERT_EQ(add_file(&f.lfs, &root, 1, "kept", "1"), 0);
    f.bd->bad_blocks = {root.pair[1]};
    testing::internal::CaptureStdout();
    EXPECT_EQ(compact_with_file(&f.lfs, &root, "lost"), LFS_ERR_NOSPC);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(":warn: Superblock " + hex(root.pair[1]) + " has become unwritable\n"),
              std::string::npos)
        << out;
    f.bd->bad_blocks.clear();
    f.remount();
    EXPECT_EQ(names(&f.lfs, "/"), std::vector<std::string>{"kept"});
}

TEST(compact, a_single_entry_that_cannot_fit_a_block_is_nospc) {
    // 512-byte blocks: the new entry is split off alone and still does not
    // fit; the pair keeps what it had.
    Fresh f(16, 512);
    lfs_mdir_t root = f.root();
    std::string data(250, 'd'), attr(300, 'a');
    const struct lfs_mattr attrs[4] = {
        {lfs_mktag(LFS_TYPE_CREATE, 1, 0), nullptr},
        {lfs_mktag(LFS_TYPE_REG, 1, 3), "big"},
        {lfs_mktag(LFS_TYPE_INLINESTRUCT, 1, static_cast<uint32_t>(data.size())), data.data()},
        {lfs_mktag(LFS_TYPE_USERATTR + 1, 1, static_cast<uint32_t>(attr.size())), attr.data()},
    };
    EXPECT_EQ(lfs_dir_commit(&f.lfs, &root, attrs, 4), LFS_ERR_NOSPC);
    EXPECT_EQ(root.count, 1);
    ASSERT_EQ(add_file(&f.lfs, &root, 1, "small", "s"), 0);
    f.remount();
    EXPECT_EQ(names(&f.lfs, "/"), std::vector<std::string>{"small"});
}

TEST(compact, a_failed_expansion_leaves_nothing_of_the_new_pair_to_program) {
    // block_cycles 1: the compaction for this attribute reaches revision 3 and
    // hands the superblock entry to a new pair, where an attribute that no
    // block can hold does not fit. The superblock pair is then compacted in
    // place, without the new pair's bytes still in the program cache, and does
    // not fit either.
    Fresh f(16, 512, 1);
    const std::vector<uint8_t> big = pattern(1021);
    EXPECT_EQ(lfs_setattr(&f.lfs, "/", 0x74, big.data(), static_cast<lfs_size_t>(big.size())),
              LFS_ERR_NOSPC);
    ASSERT_EQ(lfs_mkdir(&f.lfs, "d"), 0);
    f.remount();
    EXPECT_EQ(names(&f.lfs, "/"), std::vector<std::string>{"d"});
}

TEST(compact, a_split_while_a_new_directory_is_unlinked_leaves_its_blocks_alone) {
    // A nearly full device of 32 blocks of 128 bytes, pairs moved after every
    // few compactions. The new directory's pair is linked by the commit to its
    // parent, which splits; until then only the allocator's budget since the
    // last acknowledgement keeps its blocks from being handed out again, so
    // the split must not renew that budget. When it did, the split's new pair
    // took the same blocks and the list of pairs looped.
    TestBd bd(128, 32, 16, 16, 64);
    bd.cfg.lookahead_size = 8;
    bd.cfg.block_cycles = 1;
    lfs_t lfs{};
    std::string out = printed([&] {
        ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
        ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
        lfs_file_t file{};
        const int create = LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC;
        ASSERT_EQ(lfs_file_open(&lfs, &file, "a", create), 0);
        ASSERT_EQ(lfs_file_write(&lfs, &file, pattern(8).data(), 8), 8);
        ASSERT_EQ(lfs_mkdir(&lfs, "c"), 0);
        ASSERT_EQ(lfs_file_close(&lfs, &file), 0);
        lfs_unmount(&lfs);
        // A new filesystem over the old one: the old pairs' revisions stay.
        ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
        ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
        ASSERT_EQ(lfs_mkdir(&lfs, "sixteen-chars-xy"), 0);
        ASSERT_EQ(put_file(&lfs, "c", {}), 0);
        ASSERT_EQ(lfs_file_open(&lfs, &file, "dir", create), 0);
        ASSERT_EQ(lfs_file_truncate(&lfs, &file, 94), 0);
        ASSERT_EQ(lfs_file_write(&lfs, &file, pattern(181).data(), 181), 181);
        ASSERT_EQ(lfs_file_seek(&lfs, &file, 2313, LFS_SEEK_CUR), 2494);
        ASSERT_EQ(lfs_file_write(&lfs, &file, pattern(138).data(), 138), 138);
        ASSERT_EQ(lfs_file_close(&lfs, &file), 0);
        ASSERT_EQ(lfs_file_open(&lfs, &file, "b", create), 0);
        ASSERT_EQ(lfs_file_write(&lfs, &file, pattern(23).data(), 23), 23);
        const int err = lfs_mkdir(&lfs, "file.txt");
        EXPECT_TRUE(err == 0 || err == LFS_ERR_NOSPC) << err;
        ASSERT_EQ(lfs_file_close(&lfs, &file), 0);
        lfs_unmount(&lfs);
        ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    });
    const auto pairs = pair_list(&lfs);
    for (size_t i = 0; i < pairs.size(); i++) {
        EXPECT_NE(pairs[i][0], pairs[i][1]) << out;
        for (size_t j = 0; j < i; j++) {
            EXPECT_NE(lfs_pair_cmp(pairs[i].data(), pairs[j].data()), 0) << out;
        }
    }
    Tree tree;
    EXPECT_EQ(read_tree(&lfs, "", &tree), 0);
    EXPECT_EQ(tree["b"].data, pattern(23));
    EXPECT_EQ(tree["dir"].data.size(), 2632u);
    lfs_unmount(&lfs);
}

TEST(compact, a_commit_of_the_allocators_walk_that_allocates_keeps_the_window_sound) {
    // Directory d holds a skip-list entry whose head read reports the list
    // broken once; d's blocks no longer take programs, so the walk's deletion
    // commit relocates d and allocates while the window is being filled.
    Fresh f(64);
    lfs_mdir_t root = f.root();
    lfs_mdir_t d;
    ASSERT_EQ(add_dir(&f.lfs, &root, 1, "d", &d), 0);
    ASSERT_EQ(add_file(&f.lfs, &d, 0, "a", "1"), 0);
    const lfs_block_t head = 40;
    struct lfs_ctz ctz = {head, 5000};
    lfs_ctz_tole32(&ctz);
    const struct lfs_mattr attrs[3] = {
        {lfs_mktag(LFS_TYPE_CREATE, 1, 0), nullptr},
        {lfs_mktag(LFS_TYPE_REG, 1, 6), "broken"},
        {lfs_mktag(LFS_TYPE_CTZSTRUCT, 1, sizeof(ctz)), &ctz},
    };
    ASSERT_EQ(lfs_dir_commit(&f.lfs, &d, attrs, 3), 0);
    f.remount();

    f.bd->bad_blocks = {d.pair[0], d.pair[1]};
    f.bd->failing_reads[head] = 1;
    f.bd->fail_code = LFS_ERR_BROKEN_CTZ;
    f.lfs.seed = 0;
    lfs_alloc_reset(&f.lfs);
    lfs_block_t block;
    testing::internal::CaptureStdout();
    ASSERT_EQ(lfs_alloc(&f.lfs, &block), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DELETE tag commit for tag id 1"), std::string::npos) << out;
    EXPECT_NE(out.find(":debug: Relocating "), std::string::npos) << out;

    // The block handed out is none that the filesystem now uses.
    std::set<lfs_block_t> used;
    ASSERT_EQ(lfs_fs_traverse(
                  &f.lfs,
                  [](void *data, lfs_block_t b) {
                      static_cast<std::set<lfs_block_t> *>(data)->insert(b);
                      return 0;
                  },
                  &used),
              0);
    EXPECT_EQ(used.count(block), 0u) << block;
    EXPECT_EQ(used.count(d.pair[1]), 0u) << "d moved off its failing block";

    f.bd->bad_blocks.clear();
    f.remount();
    EXPECT_EQ(names(&f.lfs, "/d"), std::vector<std::string>{"a"});
}

TEST(compact, a_predecessor_moved_while_its_parent_moves_is_named_by_the_parents_new_blocks) {
    // Directory c lies in p but comes before p on the list of pairs. Neither
    // takes programs any more: the mkdir's commit to p moves it, the rewrite
    // of c's tail moves c, and c's new blocks must be entered in p's new
    // blocks. The list still led to p's old ones, where the entry went; then
    // p named blocks no longer on the list, and removing c through them
    // looped the list.
    Fresh f(64);
    ASSERT_EQ(lfs_mkdir(&f.lfs, "p"), 0);
    ASSERT_EQ(lfs_mkdir(&f.lfs, "c"), 0);
    ASSERT_EQ(lfs_rename(&f.lfs, "c", "p/c"), 0);
    ASSERT_EQ(put_file(&f.lfs, "p/c/file", text("in c")), 0);
    // A file of p open meanwhile: its handle must see p as the entry's
    // rewrite left it, else its next commit writes over that rewrite.
    lfs_file_t g{};
    ASSERT_EQ(lfs_file_open(&f.lfs, &g, "p/g", LFS_O_WRONLY | LFS_O_CREAT), 0);
    lfs_dir_t p{}, c{};
    ASSERT_EQ(lfs_dir_open(&f.lfs, &p, "p"), 0);
    ASSERT_EQ(lfs_dir_open(&f.lfs, &c, "p/c"), 0);
    ASSERT_EQ(lfs_pair_cmp(pair_list(&f.lfs)[1].data(), c.head), 0) << "c precedes p";
    f.bd->bad_blocks = {p.head[0], p.head[1], c.head[0], c.head[1]};
    ASSERT_EQ(lfs_dir_close(&f.lfs, &p), 0);
    ASSERT_EQ(lfs_dir_close(&f.lfs, &c), 0);

    std::string out = printed([&] { ASSERT_EQ(lfs_mkdir(&f.lfs, "p/x"), 0); });
    EXPECT_NE(out.find(":debug: Relocating {" + hex(p.head[0]) + ", " + hex(p.head[1])),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(":debug: Relocating {" + hex(c.head[0]) + ", " + hex(c.head[1])),
              std::string::npos)
        << out;
    f.bd->bad_blocks.clear();
    ASSERT_EQ(lfs_file_write(&f.lfs, &g, "in g", 4), 4);
    ASSERT_EQ(lfs_file_close(&f.lfs, &g), 0);
    const auto pairs = pair_list(&f.lfs);
    for (const char *path : {"p", "p/c", "p/x"}) {
        lfs_dir_t d{};
        ASSERT_EQ(lfs_dir_open(&f.lfs, &d, path), 0);
        EXPECT_TRUE(std::any_of(pairs.begin(), pairs.end(),
                                [&](const auto &q) { return lfs_pair_sync(q.data(), d.head); }))
            << path << " names a pair off the list\n"
            << out;
        ASSERT_EQ(lfs_dir_close(&f.lfs, &d), 0);
    }

    ASSERT_EQ(lfs_remove(&f.lfs, "p/c/file"), 0);
    ASSERT_EQ(lfs_remove(&f.lfs, "p/c"), 0);
    f.remount();
    ASSERT_TRUE(f.mounted);
    EXPECT_EQ(names(&f.lfs, "/p"), (std::vector<std::string>{"g", "x"}));
    EXPECT_EQ(contents(&f.lfs, "/p/g"), "in g");
}

TEST(compact, a_move_that_nothing_comes_to_name_leaves_open_handles_on_the_old_blocks) {
    // d's blocks no longer take programs, so a commit to d moves it; the
    // rewrite of its entry in the root fails (the superblock pair takes no
    // programs either). The device still leads to d's old blocks: a file of d
    // open meanwhile must commit there, not into the new blocks nothing links.
    Fresh f(64);
    ASSERT_EQ(lfs_mkdir(&f.lfs, "d"), 0);
    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&f.lfs, &file, "d/f", LFS_O_WRONLY | LFS_O_CREAT), 0);
    lfs_dir_t d{};
    ASSERT_EQ(lfs_dir_open(&f.lfs, &d, "d"), 0);
    const lfs_block_t old[2] = {d.head[0], d.head[1]};
    f.bd->bad_blocks = {0, 1, old[0], old[1]};

    std::string out = printed([&] { EXPECT_EQ(lfs_mkdir(&f.lfs, "d/x"), LFS_ERR_NOSPC); });
    EXPECT_NE(out.find(":debug: Relocating {" + hex(old[0]) + ", " + hex(old[1])),
              std::string::npos)
        << out;
    EXPECT_TRUE(lfs_pair_sync(d.head, old)) << out;
    EXPECT_TRUE(lfs_pair_sync(file.m.pair, old)) << out;
    ASSERT_EQ(lfs_dir_close(&f.lfs, &d), 0);

    f.bd->bad_blocks.clear();
    ASSERT_EQ(lfs_file_write(&f.lfs, &file, "kept", 4), 4);
    ASSERT_EQ(lfs_file_close(&f.lfs, &file), 0);
    f.remount();
    EXPECT_EQ(contents(&f.lfs, "/d/f"), "kept");
}

} // namespace
