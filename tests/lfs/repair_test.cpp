// The repair before writing: a move recorded on the device is finished, and
// orphans and half-orphans left on the list of pairs are unlinked or linked
// to the pair their parent names. The half-done states are made with the
// internal steps an interrupted operation leaves behind.
#include "writing.h"

#include <gmock/gmock.h>

#include <cstring>
#include <set>

namespace {

std::string pair_text(const lfs_block_t pair[2]) {
    char buf[64];
    snprintf(buf, sizeof(buf), "{0x%x, 0x%x}", pair[0], pair[1]);
    return buf;
}

// The entry of path: its pair and name tag.
lfs_stag_t find(lfs_t *lfs, const char *path, lfs_mdir_t *cwd) {
    lfs_stag_t tag = lfs_dir_find(lfs, cwd, &path, nullptr);
    EXPECT_GE(tag, 0) << path;
    return tag;
}

int commit1(lfs_t *lfs, lfs_mdir_t *dir, lfs_tag_t tag, const void *buffer) {
    const struct lfs_mattr attrs[] = {{tag, buffer}};
    return lfs_dir_commit(lfs, dir, attrs, 1);
}

} // namespace

TEST(repair_demove, a_recorded_move_deletes_the_source_entry) {
    Fresh fs;
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "from"), 0);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "to"), 0);
    ASSERT_EQ(put_file(&fs.lfs, "from/f", text("moving")), 0);

    // The first half of a rename between two pairs: the new entry and the
    // recorded move, committed together.
    lfs_mdir_t oldcwd, newcwd;
    lfs_stag_t oldtag = find(&fs.lfs, "from/f", &oldcwd);
    const char *newpath = "to/g";
    uint16_t newid;
    ASSERT_EQ(lfs_dir_find(&fs.lfs, &newcwd, &newpath, &newid), LFS_ERR_NOENT);
    lfs_fs_prepmove(&fs.lfs, lfs_tag_id(oldtag), oldcwd.pair);
    const struct lfs_mattr attrs[] = {
        {lfs_mktag(LFS_TYPE_CREATE, newid, 0), nullptr},
        {lfs_mktag(LFS_TYPE_REG, newid, 1), "g"},
        {lfs_mktag(LFS_FROM_MOVE, newid, lfs_tag_id(oldtag)), &oldcwd},
    };
    ASSERT_EQ(lfs_dir_commit(&fs.lfs, &newcwd, attrs, 3), 0);

    // A fresh instance hides the source entry already.
    std::string out = printed([&] { fs.remount(); });
    EXPECT_THAT(out, testing::HasSubstr("debug: Found pending gstate"));
    Tree tree;
    ASSERT_EQ(read_tree(&fs.lfs, "", &tree), 0);
    EXPECT_EQ(tree.count("from/f"), 0u);
    EXPECT_EQ(tree["to/g"].data, text("moving"));

    out = printed([&] { EXPECT_EQ(lfs_mkdir(&fs.lfs, "next"), 0); });
    EXPECT_THAT(out, testing::MatchesRegex("lfs/repair\\.cpp:[0-9]+:debug: [^\n]*\n"));
    EXPECT_THAT(out, testing::HasSubstr("Fixing move " + pair_text(oldcwd.pair) + " 0x0\n"));
    EXPECT_FALSE(lfs_gstate_hasmove(&fs.lfs.gstate));
    // The source pair holds nothing any more, even to a reader that knows
    // of no move.
    lfs_mdir_t from;
    ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &from, oldcwd.pair), 0);
    EXPECT_EQ(from.count, 0u);
    out = printed([&] { fs.remount(); });
    EXPECT_EQ(out, "");
}

TEST(repair_deorphan, orphans_half_orphans_and_pairs_in_sync) {
    struct Case {
        const char *name;
        // Breaks the link of directory "o" as an interrupted operation would;
        // returns the line the repair prints ("" for none).
        // `listed` is o's pair as the list stores it.
        std::function<std::string(Fresh &, const lfs_block_t *listed)> breakit;
        bool listed_after; // o's original pair is still on the list
    };
    const Case cases[] = {
        {"orphan: on the list, named by no entry",
         [](Fresh &fs, const lfs_block_t *listed) {
             lfs_mdir_t root;
             lfs_stag_t tag = find(&fs.lfs, "o", &root);
             lfs_dir_t dir{};
             EXPECT_EQ(lfs_dir_open(&fs.lfs, &dir, "o"), 0);
             lfs_dir_close(&fs.lfs, &dir);
             lfs_fs_preporphans(&fs.lfs, +1);
             EXPECT_EQ(
                 commit1(&fs.lfs, &root, lfs_mktag(LFS_TYPE_DELETE, lfs_tag_id(tag), 0), nullptr),
                 0);
             return "Fixing orphan " + pair_text(listed);
         },
         false},
        {"half-orphan: the parent names another pair sharing a block",
         [](Fresh &fs, const lfs_block_t *listed) {
             lfs_mdir_t root;
             lfs_stag_t tag = find(&fs.lfs, "o", &root);
             lfs_dir_t dir{};
             EXPECT_EQ(lfs_dir_open(&fs.lfs, &dir, "o"), 0);
             lfs_dir_close(&fs.lfs, &dir);
             lfs_block_t spare;
             EXPECT_EQ(lfs_alloc(&fs.lfs, &spare), 0);
             lfs_block_t named[2] = {dir.head[0], spare};
             lfs_block_t stored[2] = {named[0], named[1]};
             lfs_pair_tole32(stored);
             lfs_fs_preporphans(&fs.lfs, +1);
             EXPECT_EQ(
                 commit1(&fs.lfs, &root, lfs_mktag(LFS_TYPE_DIRSTRUCT, lfs_tag_id(tag), 8), stored),
                 0);
             return "Fixing half-orphan " + pair_text(listed) + " -> " + pair_text(named);
         },
         false},
        {"in sync: the parent names the same blocks swapped",
         [](Fresh &fs, const lfs_block_t *) {
             lfs_mdir_t root;
             lfs_stag_t tag = find(&fs.lfs, "o", &root);
             lfs_dir_t dir{};
             EXPECT_EQ(lfs_dir_open(&fs.lfs, &dir, "o"), 0);
             lfs_dir_close(&fs.lfs, &dir);
             lfs_block_t stored[2] = {dir.head[1], dir.head[0]};
             lfs_pair_tole32(stored);
             lfs_fs_preporphans(&fs.lfs, +1);
             EXPECT_EQ(
                 commit1(&fs.lfs, &root, lfs_mktag(LFS_TYPE_DIRSTRUCT, lfs_tag_id(tag), 8), stored),
                 0);
             return std::string();
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh fs;
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "a"), 0);
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "o"), 0);
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "z"), 0);
        // On the list: the superblock pair, then z, o and a.
        auto pairs = pair_list(&fs.lfs);
        ASSERT_EQ(pairs.size(), 4u);
        lfs_mdir_t z;
        ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &z, pairs[1].data()), 0);
        std::string line = c.breakit(fs, z.tail);

        // The orphan state reached the device: a fresh instance repairs.
        printed([&] { fs.remount(); });
        ASSERT_TRUE(lfs_gstate_hasorphans(&fs.lfs.gstate));
        std::string out = printed([&] { EXPECT_EQ(lfs_mkdir(&fs.lfs, "next"), 0); });
        if (line.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_THAT(out, testing::MatchesRegex("lfs/repair\\.cpp:[0-9]+:debug: [^\n]*\n"));
            EXPECT_THAT(out, testing::HasSubstr(line + "\n"));
        }
        EXPECT_FALSE(lfs_gstate_hasorphans(&fs.lfs.gstate));

        // The list again holds exactly the directories the tree names.
        Tree tree;
        ASSERT_EQ(read_tree(&fs.lfs, "", &tree), 0);
        auto now = pair_list(&fs.lfs);
        size_t dirs = 0;
        for (const auto &[path, entry] : tree) {
            dirs += entry.dir;
        }
        EXPECT_EQ(now.size(), dirs + 1);
        bool kept = false;
        for (const auto &p : now) {
            kept |= lfs_pair_sync(p.data(), pairs[2].data());
        }
        EXPECT_EQ(kept, c.listed_after);
    }
}

TEST(repair_deorphan, runs_before_every_writing_operation_but_attributes) {
    struct Case {
        const char *name;
        std::function<int(lfs_t *)> op;
        bool repairs;
    };
    const Case cases[] = {
        {"open_for_writing", [](lfs_t *l) { return put_file(l, "g", text("g")); }, true},
        {"open_read_only",
         [](lfs_t *l) {
             int err;
             file_contents(l, "f", &err);
             return err;
         },
         false},
        {"mkdir", [](lfs_t *l) { return lfs_mkdir(l, "b"); }, true},
        {"remove", [](lfs_t *l) { return lfs_remove(l, "f"); }, true},
        {"rename", [](lfs_t *l) { return lfs_rename(l, "f", "a/f"); }, true},
        {"setattr", [](lfs_t *l) { return lfs_setattr(l, "f", 1, "y", 1); }, false},
        {"removeattr", [](lfs_t *l) { return lfs_removeattr(l, "f", 1); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh fs;
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "a"), 0);
        ASSERT_EQ(put_file(&fs.lfs, "f", text("f")), 0);
        // The orphan bit reaches the device with an attribute commit.
        lfs_fs_preporphans(&fs.lfs, +1);
        ASSERT_EQ(lfs_setattr(&fs.lfs, "a", 1, "x", 1), 0);
        printed([&] { fs.remount(); });
        ASSERT_TRUE(lfs_gstate_hasorphans(&fs.lfs.gstate));
        std::string out = printed([&] { EXPECT_EQ(c.op(&fs.lfs), 0); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(lfs_gstate_hasorphans(&fs.lfs.gstate), !c.repairs);
        // The cleared state reached the device with the operation's commit.
        if (c.repairs) {
            out = printed([&] { fs.remount(); });
            EXPECT_EQ(out, "");
        }
    }
}

TEST(repair_deorphan, a_removal_cut_while_its_parent_moves_leaves_no_orphan) {
    // The list holds c before its parent p, and p's blocks take no programs,
    // so the removal's commit moves p to a new block while p's old block
    // still names c. The power is cut at each program and erase of the
    // removal in turn; the next writing operation must leave no orphan, also
    // when relinking p's replacement leaves c with no parent.
    Fresh fs;
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "p"), 0);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "c"), 0);
    ASSERT_EQ(lfs_rename(&fs.lfs, "c", "p/c"), 0);
    lfs_dir_t p{};
    ASSERT_EQ(lfs_dir_open(&fs.lfs, &p, "p"), 0);
    lfs_dir_close(&fs.lfs, &p);
    const std::set<lfs_block_t> bad = {p.head[0], p.head[1]};
    const std::vector<uint8_t> before = fs.bd->bytes;

    auto removal = [&](long cut) {
        auto bd = std::make_unique<TestBd>(before, 4096);
        bd->bad_blocks = bad;
        lfs_t lfs{};
        printed([&] {
            EXPECT_EQ(lfs_mount(&lfs, &bd->cfg), 0);
            bd->reset_counts();
            bd->power_cut_after = cut;
            int err = lfs_remove(&lfs, "p/c");
            if (cut < 0) {
                EXPECT_EQ(err, 0);
            }
            lfs_unmount(&lfs);
        });
        return bd;
    };
    auto calls = removal(-1)->calls;
    unsigned cuts = 0;
    for (size_t c = 0; c < calls.size(); c++) {
        if (calls[c].op != 'p' && calls[c].op != 'e') {
            continue;
        }
        SCOPED_TRACE(c);
        cuts++;
        auto bd = removal(static_cast<long>(c));
        TestBd fresh(bd->bytes, 4096);
        fresh.bad_blocks = bad;
        lfs_t lfs{};
        printed([&] {
            ASSERT_EQ(lfs_mount(&lfs, &fresh.cfg), 0);
            ASSERT_EQ(lfs_mkdir(&lfs, "next"), 0);
        });
        lfs_fs_preporphans(&lfs, +1);
        std::string out = printed([&] { EXPECT_EQ(lfs_fs_deorphan(&lfs), 0); });
        EXPECT_EQ(out, "");
        struct lfs_info info;
        EXPECT_EQ(lfs_stat(&lfs, "p", &info), 0);
        lfs_unmount(&lfs);
    }
    EXPECT_GT(cuts, 3u);
}
