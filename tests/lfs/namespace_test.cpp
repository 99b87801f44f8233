// Namespace operations: making directories, removing and renaming entries,
// and user attributes.
#include "writing.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

namespace {

// A small tree: a file, an empty and a non-empty directory.
void populate(lfs_t *lfs) {
    // ASSERT_* leaves populate alone, not the test that called it, so after a failed step the
    // caller goes on with a partial tree. The order matters: "full" has to exist before
    // "full/inner" can be created.
    ASSERT_EQ(put_file(lfs, "file", text("contents")), 0);
    ASSERT_EQ(put_file(lfs, "big", pattern(9000)), 0);
    ASSERT_EQ(lfs_mkdir(lfs, "empty"), 0);
    ASSERT_EQ(lfs_mkdir(lfs, "full"), 0);
    ASSERT_EQ(put_file(lfs, "full/inner", text("inner")), 0);
}

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT; after
// a failed read the caller gets whatever was collected up to then.
Tree tree_of(lfs_t *lfs) {
    Tree tree;
    EXPECT_EQ(read_tree(lfs, "", &tree), 0);
    return tree;
}

TreeEntry file_entry(std::string_view s) {
    return {false, text(s)};
}

TreeEntry dir_entry() {
    return {true, {}};
}

// Walks the filesystem's list of metadata pairs, so it can tell whether a directory's pair is
// still linked after the path that led to it is gone.
bool listed(lfs_t *lfs, const lfs_block_t pair[2]) {
    auto pairs = pair_list(lfs);
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const auto &p) { return lfs_pair_cmp(p.data(), pair) == 0; });
}

// The pair a directory entry names.
std::array<lfs_block_t, 2> dir_pair(lfs_t *lfs, const char *path) {
    lfs_dir_t dir{};
    EXPECT_EQ(lfs_dir_open(lfs, &dir, path), 0);
    // Copies the block numbers out of the handle, so callers can keep them after the directory is
    // closed, removed or replaced.
    std::array<lfs_block_t, 2> pair = {dir.head[0], dir.head[1]};
    lfs_dir_close(lfs, &dir);
    return pair;
}

} // namespace

// The cases share one filesystem. This works because a refused operation must leave it as it was,
// so each case still finds the tree from populate.
TEST(namespace_errors, refused_operations_write_nothing) {
    Fresh fs;
    populate(&fs.lfs);
    // One character more than littlefs's default name limit of 255. It is declared before the
    // table because two of the lambdas capture it by reference.
    std::string toolong(256, 'n');
    struct Case {
        const char *name;
        std::function<int(lfs_t *)> op;
        int result;
    };
    const Case cases[] = {
        {"mkdir_root", [](lfs_t *l) { return lfs_mkdir(l, "/"); }, LFS_ERR_EXIST},
        {"mkdir_existing_dir", [](lfs_t *l) { return lfs_mkdir(l, "empty"); }, LFS_ERR_EXIST},
        {"mkdir_existing_file", [](lfs_t *l) { return lfs_mkdir(l, "file"); }, LFS_ERR_EXIST},
        {"mkdir_missing_parent", [](lfs_t *l) { return lfs_mkdir(l, "none/d"); }, LFS_ERR_NOENT},
        {"mkdir_through_file", [](lfs_t *l) { return lfs_mkdir(l, "file/d"); }, LFS_ERR_NOTDIR},
        {"mkdir_name_too_long", [&](lfs_t *l) { return lfs_mkdir(l, toolong.c_str()); },
         LFS_ERR_NAMETOOLONG},
        {"remove_root", [](lfs_t *l) { return lfs_remove(l, "/"); }, LFS_ERR_INVAL},
        {"remove_missing", [](lfs_t *l) { return lfs_remove(l, "none"); }, LFS_ERR_NOENT},
        {"remove_non_empty", [](lfs_t *l) { return lfs_remove(l, "full"); }, LFS_ERR_NOTEMPTY},
        {"rename_root", [](lfs_t *l) { return lfs_rename(l, "/", "x"); }, LFS_ERR_INVAL},
        {"rename_onto_root", [](lfs_t *l) { return lfs_rename(l, "file", "/"); }, LFS_ERR_INVAL},
        {"rename_missing", [](lfs_t *l) { return lfs_rename(l, "none", "x"); }, LFS_ERR_NOENT},
        {"rename_into_missing_dir", [](lfs_t *l) { return lfs_rename(l, "file", "none/x"); },
         LFS_ERR_NOENT},
        {"rename_file_onto_dir", [](lfs_t *l) { return lfs_rename(l, "file", "empty"); },
         LFS_ERR_ISDIR},
        {"rename_dir_onto_file", [](lfs_t *l) { return lfs_rename(l, "empty", "file"); },
         LFS_ERR_ISDIR},
        {"rename_onto_non_empty", [](lfs_t *l) { return lfs_rename(l, "empty", "full"); },
         LFS_ERR_NOTEMPTY},
        {"rename_name_too_long", [&](lfs_t *l) { return lfs_rename(l, "file", toolong.c_str()); },
         LFS_ERR_NAMETOOLONG},
        {"rename_onto_itself", [](lfs_t *l) { return lfs_rename(l, "file", "/file"); }, 0},
        {"getattr_missing", [](lfs_t *l) { return (int)lfs_getattr(l, "none", 1, nullptr, 0); },
         LFS_ERR_NOENT},
        {"getattr_absent_attribute",
         [](lfs_t *l) { return (int)lfs_getattr(l, "file", 1, nullptr, 0); }, LFS_ERR_NOATTR},
        {"setattr_too_long",
         [](lfs_t *l) {
             // One byte more than littlefs's largest attribute, 1022 bytes, so the length itself
             // is refused.
             static uint8_t buf[1023];
             return lfs_setattr(l, "file", 1, buf, sizeof(buf));
         },
         LFS_ERR_NOSPC},
        {"setattr_missing", [](lfs_t *l) { return lfs_setattr(l, "none", 1, "x", 1); },
         LFS_ERR_NOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The snapshot is taken anew for each case, so one that does write is reported by itself
        // and does not fail those after it. It covers the whole device, so even a commit that
        // changes nothing visible is caught.
        std::vector<uint8_t> before = fs.bd->bytes;
        EXPECT_EQ(c.op(&fs.lfs), c.result);
        EXPECT_TRUE(before == fs.bd->bytes);
        // littlefs links open files and directories into mlist. None is open here, so an entry
        // left behind by an early error return would show.
        EXPECT_EQ(fs.lfs.mlist, nullptr);
    }
}

TEST(namespace_mkdir, nested_directories_survive_a_remount) {
    Fresh fs;
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "a"), 0);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "a/b"), 0);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "c"), 0);
    ASSERT_EQ(put_file(&fs.lfs, "a/b/f", text("deep")), 0);
    fs.remount();
    Tree expect = {{"a", dir_entry()},
                   {"a/b", dir_entry()},
                   {"a/b/f", file_entry("deep")},
                   {"c", dir_entry()}};
    EXPECT_EQ(tree_of(&fs.lfs), expect);
    // Root, a, b and c: one pair each.
    EXPECT_EQ(pair_list(&fs.lfs).size(), 4u);
}

TEST(namespace_mkdir, in_an_earlier_pair_of_a_split_parent_links_after_its_last_pair) {
    // Small blocks: a directory of many entries spans several pairs.
    Fresh fs(256, 512, -1, 16, 64);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "p"), 0);
    Tree expect = {{"p", dir_entry()}};
    for (int i = 0; i < 40; i++) {
        // Three-digit numbers keep the byte order of the names the same as the order of creation.
        // A name is 1 + 3 + 20 = 24 bytes, so 40 of them need 960 bytes, more than one 512-byte
        // block holds.
        std::string name = "p/m" + std::to_string(100 + i) + std::string(20, 'x');
        ASSERT_EQ(put_file(&fs.lfs, name.c_str(), text("x")), 0) << i;
        expect[name] = file_entry("x");
    }
    lfs_dir_t dir{};
    ASSERT_EQ(lfs_dir_open(&fs.lfs, &dir, "p"), 0);
    // Right after opening, the handle holds the directory's first pair; split says that the
    // directory goes on in the next one. Without this the test would not reach the case it is
    // named for.
    ASSERT_TRUE(dir.m.split);
    lfs_dir_close(&fs.lfs, &dir);

    // "a" sorts first: its entry goes into the directory's first pair.
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "p/a"), 0);
    // Linking the new pair behind p's last pair and adding the entry to p's first pair are
    // separate commits. littlefs counts an orphan between them, and the count must be back at zero
    // when mkdir returns.
    EXPECT_FALSE(lfs_gstate_hasorphans(&fs.lfs.gstate));
    ASSERT_EQ(put_file(&fs.lfs, "p/a/f", text("in a")), 0);
    expect["p/a"] = dir_entry();
    expect["p/a/f"] = file_entry("in a");

    fs.remount();
    EXPECT_EQ(tree_of(&fs.lfs), expect);
    // The list: the superblock pair, p's pairs, then a.
    auto pairs = pair_list(&fs.lfs);
    auto p = dir_pair(&fs.lfs, "p");
    auto a = dir_pair(&fs.lfs, "p/a");
    // At least four pairs: the superblock pair, two or more of p, and a. With a single pair for p,
    // "after its last pair" would be no different from "after its first".
    ASSERT_GT(pairs.size(), 3u);
    EXPECT_EQ(lfs_pair_cmp(pairs[1].data(), p.data()), 0);
    EXPECT_EQ(lfs_pair_cmp(pairs.back().data(), a.data()), 0);
}

TEST(namespace_remove, files_and_empty_directories) {
    Fresh fs;
    populate(&fs.lfs);
    // Taken before the removal, since afterwards the path no longer resolves.
    auto empty = dir_pair(&fs.lfs, "empty");
    ASSERT_TRUE(listed(&fs.lfs, empty.data()));

    ASSERT_EQ(lfs_remove(&fs.lfs, "empty"), 0);
    EXPECT_FALSE(listed(&fs.lfs, empty.data()));

    // The baseline is read after "empty" is gone, so the differences below come from the two file
    // removals alone.
    lfs_size_t used = fs.lfs.total_used_blk;
    ASSERT_EQ(lfs_remove(&fs.lfs, "file"), 0);
    // The 8 bytes of "file" are stored inline in the metadata pair, so removing it frees no block.
    EXPECT_EQ(fs.lfs.total_used_blk, used);
    ASSERT_EQ(lfs_remove(&fs.lfs, "big"), 0);
    // The 9000 bytes of "big" take three blocks with the default geometry of Fresh. The 3 has to
    // change if that block size does.
    EXPECT_EQ(fs.lfs.total_used_blk, used - 3);

    // The contents go first, because removing "full" while it holds an entry gives
    // LFS_ERR_NOTEMPTY.
    ASSERT_EQ(lfs_remove(&fs.lfs, "full/inner"), 0);
    ASSERT_EQ(lfs_remove(&fs.lfs, "full"), 0);
    fs.remount();
    EXPECT_EQ(tree_of(&fs.lfs), Tree{});
    // Just the superblock pair is left, which also holds the root: the pairs of both directories
    // have been unlinked.
    EXPECT_EQ(pair_list(&fs.lfs).size(), 1u);
}

TEST(namespace_remove, an_open_file_keeps_its_data_and_commits_nothing) {
    Fresh fs;
    ASSERT_EQ(put_file(&fs.lfs, "f", text("old")), 0);
    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "f", LFS_O_RDWR), 0);
    ASSERT_EQ(lfs_remove(&fs.lfs, "f"), 0);
    // The handle still accepts data although its entry is gone. The close must then succeed too,
    // and the stat below shows that it did not bring the name back.
    ASSERT_EQ(lfs_file_write(&fs.lfs, &file, "new", 3), 3);
    EXPECT_EQ(lfs_file_close(&fs.lfs, &file), 0);
    struct lfs_info info;
    EXPECT_EQ(lfs_stat(&fs.lfs, "f", &info), LFS_ERR_NOENT);
}

TEST(namespace_rename, moves_replaces_and_renumbers) {
    struct Case {
        const char *name;
        const char *from;
        const char *to;
    };
    const Case cases[] = {
        {"same_pair_name_sorting_before", "file", "a_file"},
        {"same_pair_name_sorting_after", "file", "zfile"},
        {"into_a_directory", "file", "full/file"},
        {"out_of_a_directory", "full/inner", "inner"},
        {"replacing_a_file", "file", "full/inner"},
        {"replacing_an_empty_directory", "full", "empty"},
        {"a_directory_with_contents", "full", "empty2"},
        {"a_skip_list_file", "big", "empty/big"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh fs;
        populate(&fs.lfs);
        Tree before = tree_of(&fs.lfs);
        // Looked up in every case, though just the case that renames onto "empty" uses it. It has
        // to be read before the rename, after which that path names the pair that came from
        // "full".
        auto replaced = dir_pair(&fs.lfs, "empty");

        ASSERT_EQ(lfs_rename(&fs.lfs, c.from, c.to), 0);
        // A rename between two pairs records a pending move until the source entry is deleted. A
        // flag still set here would mean that the rename returned before finishing its second
        // half.
        EXPECT_FALSE(lfs_gstate_hasmove(&fs.lfs.gstate));
        EXPECT_FALSE(lfs_gstate_hasorphans(&fs.lfs.gstate));

        // The expected tree: everything under from moves under to.
        Tree expect;
        std::string from = c.from, to = c.to;
        for (auto &[path, entry] : before) {
            // The replaced entry is dropped before the source is looked at. For "file" onto
            // "full/inner", the map yields "file" first and stores it as "full/inner"; without the
            // skip, the old "full/inner" would then overwrite it.
            if (path == to || path.rfind(to + "/", 0) == 0) {
                continue;
            }
            if (path == from || path.rfind(from + "/", 0) == 0) {
                // Keeps the rest of the path: with "full" renamed to "empty2", "full/inner"
                // becomes "empty2" + "/inner". For the entry itself the rest is empty. The '/' in
                // the prefix test keeps out siblings whose names merely begin with from.
                expect[to + path.substr(from.size())] = entry;
            } else {
                expect[path] = entry;
            }
        }
        fs.remount();
        EXPECT_EQ(tree_of(&fs.lfs), expect);
        if (to == "empty") {
            // The replaced directory's own pair must leave the list, or it would stay behind as an
            // orphan that no entry names.
            EXPECT_FALSE(listed(&fs.lfs, replaced.data()));
        }
    }
}

TEST(namespace_rename, a_directory_into_its_own_subtree_is_refused) {
    // The paths are compared as the lookup resolves them; a name that only
    // begins like the directory's is elsewhere.
    struct Case {
        const char *from;
        const char *to;
        int want;
    };
    // "./full//x/../sub" resolves to "full/sub" and is refused, while "full/x/.." resolves to
    // "full" itself and is a rename onto the same entry. Moving "full/deeper" onto "full" goes
    // upwards, so it fails for another reason: the target still holds entries.
    const Case cases[] = {
        {"full", "full/sub", LFS_ERR_INVAL},
        {"/full/", "./full//x/../sub", LFS_ERR_INVAL},
        {"full", "full/deeper/sub", LFS_ERR_INVAL},
        {"full", "zz/../full/sub", LFS_ERR_INVAL},
        {"full", "full/inner", LFS_ERR_INVAL},
        {"full", "fully", 0},
        {"full", "empty/full", 0},
        {"full", "full", 0},
        {"full", "full/x/..", 0},
        {"full/deeper", "full", LFS_ERR_NOTEMPTY},
        {"file", "file2", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        Fresh fs;
        populate(&fs.lfs);
        // Gives the cases an existing directory one level further down, both as the parent of a
        // target and as a source.
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "full/deeper"), 0);
        Tree before = tree_of(&fs.lfs);
        EXPECT_EQ(lfs_rename(&fs.lfs, c.from, c.to), c.want);
        fs.remount();
        Tree after = tree_of(&fs.lfs);
        if (c.want != 0) {
            EXPECT_EQ(after, before);
        } else {
            // None of the accepted cases replaces an entry, so the number of entries must stay the
            // same. A directory moved beneath itself would be cut off from the root and lower it.
            EXPECT_EQ(after.size(), before.size()) << "nothing lost";
        }
    }
}

TEST(namespace_rename, onto_a_path_ending_in_a_slash_keeps_the_name_without_it) {
    // Both names are found by their lookup; the entry that replaces the
    // target takes the target's name, not the path's trailing '/'.
    for (const char *to : {"empty/", "empty//"}) {
        SCOPED_TRACE(to);
        Fresh fs;
        populate(&fs.lfs);
        ASSERT_EQ(lfs_rename(&fs.lfs, "full", to), 0);
        fs.remount();
        Tree tree = tree_of(&fs.lfs);
        EXPECT_EQ(tree.count("full"), 0u);
        // If the name were missing, operator[] would insert a default entry, which is a file, and
        // the comparison would still fail.
        EXPECT_EQ(tree["empty"], dir_entry());
        EXPECT_EQ(tree["empty/inner"], file_entry("inner"));
        // Removing by the plain names shows that the stored name is "empty" without the slash, and
        // that lookups find it.
        EXPECT_EQ(lfs_remove(&fs.lfs, "empty/inner"), 0);
        EXPECT_EQ(lfs_remove(&fs.lfs, "empty"), 0);
    }
}

TEST(namespace_rename, a_failed_move_between_directories_leaves_the_entry_in_one_of_them) {
    // Every program of a move from one directory to another fails in turn.
    // Whatever the rename answers, the next change and a remount must find
    // the file exactly once, whole.
    auto setup = [](Fresh &fs) {
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "a"), 0);
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "b"), 0);
        ASSERT_EQ(put_file(&fs.lfs, "a/f", text("data")), 0);
    };
    Fresh probe;
    setup(probe);
    // Leaves the programs of formatting and setup out of the count, so that program n of the
    // rename is the same call in the probe and in the runs below.
    probe.bd->reset_counts();
    ASSERT_EQ(lfs_rename(&probe.lfs, "a/f", "b/f"), 0);
    const unsigned progs = probe.bd->progs;
    // The move takes more than one program, so there is a failure point between its start and its
    // end.
    ASSERT_GT(progs, 1u);
    for (unsigned fail = 1; fail <= progs; fail++) {
        SCOPED_TRACE(fail);
        Fresh fs;
        setup(fs);
        fs.bd->reset_counts();
        // Counted from the reset above and starting at 1; 0 turns the failure off, as done below
        // before the next change.
        fs.bd->fail_prog = fail;
        printed([&] { EXPECT_LT(lfs_rename(&fs.lfs, "a/f", "b/f"), 0); });
        fs.bd->fail_prog = 0;
        // A writing operation first completes or cancels a move left pending on the device, so
        // this must succeed whichever program failed.
        EXPECT_EQ(lfs_mkdir(&fs.lfs, "next"), 0);
        fs.remount();
        Tree tree = tree_of(&fs.lfs);
        EXPECT_EQ(tree.count("a/f") + tree.count("b/f"), 1u);
        // Picks the path that exists, so operator[] does not add an empty entry for the other one.
        EXPECT_EQ(tree.count("a/f") ? tree["a/f"] : tree["b/f"], file_entry("data"));
    }
}

TEST(namespace_remove, a_failed_unlink_of_an_emptied_pair_keeps_the_global_state_whole) {
    // A move into the last pair of a directory over two pairs leaves that
    // pair's part of the global state nonzero. Emptying the pair unlinks
    // it; every program of that removal fails in turn. The state the device
    // records must stay what the instance counts: after the next change and
    // a remount no move may be pending, and every file that is left reads.
    auto setup = [](Fresh &fs) {
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "a"), 0);
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "d"), 0);
        // Eight files of 60 bytes are 480 bytes of contents before names and tags, enough to split
        // d with 512-byte blocks.
        for (char c = 'b'; c <= 'i'; c++) {
            ASSERT_EQ(put_file(&fs.lfs, (std::string("d/") + c).c_str(), pattern(60)), 0);
        }
        ASSERT_EQ(put_file(&fs.lfs, "a/z", text("moved")), 0);
        // "z" sorts after "i", so the moved entry lands in the last pair of d.
        ASSERT_EQ(lfs_rename(&fs.lfs, "a/z", "d/z"), 0);
    };
    auto empty_last_pair = [](Fresh &fs) {
        int err = 0;
        // From the highest name down, so the last pair is emptied while "b", "c" and "d" stay in
        // the directory.
        for (const char *name : {"d/z", "d/i", "d/h", "d/g", "d/f", "d/e"}) {
            // Stops at the first error, so the mkdir that follows is the next change after the
            // failed program.
            if (!err) {
                err = lfs_remove(&fs.lfs, name);
            }
        }
        return err;
    };
    Fresh probe(64, 512, -1, 16, 512);
    setup(probe);
    // The root, "a" and two pairs of "d" make four. If "d" fitted in one pair, no pair would be
    // unlinked by the removals.
    ASSERT_GT(pair_list(&probe.lfs).size(), 3u) << "d spans two pairs";
    probe.bd->reset_counts();
    ASSERT_EQ(empty_last_pair(probe), 0);
    const unsigned progs = probe.bd->progs;
    for (unsigned fail = 1; fail <= progs; fail++) {
        SCOPED_TRACE(fail);
        // The same geometry as the probe's, or its program count would not match this run.
        Fresh fs(64, 512, -1, 16, 512);
        setup(fs);
        fs.bd->reset_counts();
        fs.bd->fail_prog = fail;
        // The result is left unchecked on purpose of the loop: what counts is the state found
        // after the next change and the remount.
        printed([&] { empty_last_pair(fs); });
        fs.bd->fail_prog = 0;
        printed([&] { EXPECT_EQ(lfs_mkdir(&fs.lfs, "next"), 0); });
        fs.remount();
        // littlefs XORs the parts held by the pairs into the global state at mount. A part lost or
        // counted twice with the unlinked pair would show up here as a move that nobody started.
        EXPECT_FALSE(lfs_gstate_hasmove(&fs.lfs.gstate));
        Tree tree;
        EXPECT_EQ(read_tree(&fs.lfs, "", &tree), 0);
        // "b" is not among the removed names, so it must read back whole for every failure point.
        EXPECT_EQ(tree["d/b"].data, pattern(60));
    }
}

TEST(namespace_attr, set_get_and_remove) {
    Fresh fs;
    populate(&fs.lfs);
    const uint8_t value[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(lfs_setattr(&fs.lfs, "file", 7, value, sizeof(value)), 0);
    ASSERT_EQ(lfs_setattr(&fs.lfs, "/", 7, "root", 4), 0);
    ASSERT_EQ(lfs_setattr(&fs.lfs, "full", 7, "dir", 3), 0);

    // A smaller buffer gets what fits and learns the stored length.
    uint8_t small[4] = {};
    // The result is the stored length, 10, not the 4 bytes copied, so a caller can notice that the
    // value was cut.
    EXPECT_EQ(lfs_getattr(&fs.lfs, "file", 7, small, sizeof(small)), 10);
    EXPECT_EQ(memcmp(small, value, 4), 0);
    // A larger one is filled up with zeros.
    uint8_t large[12];
    // Filled with a nonzero byte so that the zero at index 10 must come from the call.
    memset(large, 0xee, sizeof(large));
    EXPECT_EQ(lfs_getattr(&fs.lfs, "file", 7, large, sizeof(large)), 10);
    EXPECT_EQ(memcmp(large, value, 10), 0);
    EXPECT_EQ(large[10], 0);
    char buf[8] = {};
    // The empty path and "/" both name the root, whose attribute was set through "/" above. The
    // four bytes leave zeros in buf, which end the string for the comparison.
    EXPECT_EQ(lfs_getattr(&fs.lfs, "", 7, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "root");
    EXPECT_EQ(lfs_getattr(&fs.lfs, "file", 8, buf, sizeof(buf)), LFS_ERR_NOATTR);

    // Replaces the 10-byte value with a shorter one; the length read after the remount must be 2,
    // with nothing left of the old value.
    ASSERT_EQ(lfs_setattr(&fs.lfs, "file", 7, "v2", 2), 0);
    fs.remount();
    EXPECT_EQ(lfs_getattr(&fs.lfs, "file", 7, buf, sizeof(buf)), 2);
    EXPECT_EQ(lfs_getattr(&fs.lfs, "full", 7, buf, sizeof(buf)), 3);

    ASSERT_EQ(lfs_removeattr(&fs.lfs, "file", 7), 0);
    EXPECT_EQ(lfs_getattr(&fs.lfs, "file", 7, buf, sizeof(buf)), LFS_ERR_NOATTR);
    // Renaming keeps the attributes of the entry.
    ASSERT_EQ(lfs_rename(&fs.lfs, "full", "moved"), 0);
    EXPECT_EQ(lfs_getattr(&fs.lfs, "moved", 7, buf, sizeof(buf)), 3);
}

TEST(namespace_attr, read_through_an_open_file) {
    Fresh fs;
    populate(&fs.lfs);
    const uint8_t value[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(lfs_setattr(&fs.lfs, "file", 7, value, sizeof(value)), 0);
    lfs_file_t file;
    ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "file", LFS_O_RDONLY), 0);
    uint8_t small[4] = {};
    EXPECT_EQ(lfs_file_getattr(&fs.lfs, &file, 7, small, sizeof(small)), 10);
    EXPECT_EQ(memcmp(small, value, 4), 0);

    // Entries made and removed before it move the file's id; the handle
    // follows, and sees what is committed later.
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "aaa"), 0);
    ASSERT_EQ(lfs_remove(&fs.lfs, "empty"), 0);
    ASSERT_EQ(lfs_setattr(&fs.lfs, "file", 7, "v2", 2), 0);
    char buf[8] = {};
    // Gives 2, not the 10 stored when the file was opened: the attribute is read from the metadata
    // at the time of the call.
    EXPECT_EQ(lfs_file_getattr(&fs.lfs, &file, 7, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "v2");
    EXPECT_EQ(lfs_file_getattr(&fs.lfs, &file, 8, buf, sizeof(buf)), LFS_ERR_NOATTR);
    EXPECT_EQ(lfs_file_close(&fs.lfs, &file), 0);
}

TEST(namespace_attr, the_stored_length_alone_needs_no_buffer) {
    Fresh fs;
    populate(&fs.lfs);
    ASSERT_EQ(lfs_setattr(&fs.lfs, "file", 7, "value", 5), 0);
    // With a size of 0 nothing is copied, so a null buffer is allowed and the result is still the
    // full length. A caller can ask first and then allocate.
    EXPECT_EQ(lfs_getattr(&fs.lfs, "file", 7, nullptr, 0), 5);
}
