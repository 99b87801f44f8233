/*
 * Checks directory listing, seeking, opening, stat and attribute lookup through the public calls,
 * and path lookup in a directory whose chain of pairs never ends. Most tests compose a tree of
 * nodes, build it into an image and mount that, while the loop test writes its metadata pairs by
 * hand. Limiting the entries per pair spreads a directory over several pairs, so that reads and
 * seeks have tails to follow. Open handles are linked on the list in lfs_t, and the device records
 * its calls, so tests can check which handles stay registered and which blocks a lookup read.
 */
#include "mounted.h"

#include <cstring>
#include <string>
#include <vector>

using namespace imgbuild;

namespace {

// Every name lfs_dir_read returns until it stops, and its final result.
std::vector<std::string> list(lfs_t *lfs, lfs_dir_t *dir, int *last = nullptr) {
    std::vector<std::string> names;
    struct lfs_info info;
    int res;
    // Only 1 means an entry was filled in. The end (0) and a negative error both stop the loop, so
    // a caller that must tell them apart passes last.
    while ((res = lfs_dir_read(lfs, dir, &info)) == 1) {
        names.push_back(info.name);
    }
    if (last) {
        *last = res;
    }
    return names;
}

// The built image lists entries by name, not in the order of children, so the numbering matches
// the listing only up to a count of 10: "f10" would come before "f2".
Node numbered_dir(const char *name, int count) {
    Node dir = make_dir(name);
    for (int i = 0; i < count; i++) {
        dir.children.push_back(make_text("f" + std::to_string(i), "x"));
    }
    return dir;
}

} // namespace

TEST(dir_read, lists_dot_entries_then_entries_in_order) {
    // The children are given out of order so that the listing below shows the sorting by name.
    Built built = build(make_dir("", {make_dir("empty"), make_text("b", "1"), make_dir("a")}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    lfs_dir_t dir{};
    ASSERT_EQ(lfs_dir_open(&m.lfs, &dir, "/"), 0);
    int last;
    EXPECT_EQ(list(&m.lfs, &dir, &last), (std::vector<std::string>{".", "..", "a", "b", "empty"}));
    EXPECT_EQ(last, 0);
    // Positions count the dot entries: two of them plus three children give 5.
    EXPECT_EQ(lfs_dir_tell(&m.lfs, &dir), 5);
    struct lfs_info info;
    EXPECT_EQ(lfs_dir_read(&m.lfs, &dir, &info), 0) << "the end stays the end";
    EXPECT_EQ(lfs_dir_close(&m.lfs, &dir), 0);

    ASSERT_EQ(lfs_dir_open(&m.lfs, &dir, "empty"), 0);
    EXPECT_EQ(list(&m.lfs, &dir), (std::vector<std::string>{".", ".."}));
    lfs_dir_close(&m.lfs, &dir);
}

TEST(dir_read, follows_hard_tails_and_seeks_across_them) {
    Node big = numbered_dir("big", 7);
    // At most three entries to a pair, so the seven files are laid out as 3 + 3 + 1.
    big.split_after = 3;
    Built built = build(make_dir("", {big}));
    ASSERT_NE(layout_pair(built.layout, "/big", 2), nullptr) << "the directory spans three pairs";
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    lfs_dir_t dir{};
    ASSERT_EQ(lfs_dir_open(&m.lfs, &dir, "/big"), 0);
    std::vector<std::string> all = list(&m.lfs, &dir);
    // Two dot entries and seven files.
    ASSERT_EQ(all.size(), 9u);

    // Every position told between two reads resumes at the same entry.
    for (lfs_off_t pos = 0; pos <= 9; pos++) {
        SCOPED_TRACE(pos);
        int err = lfs_dir_seek(&m.lfs, &dir, pos);
        // Position 9 is what a full listing leaves behind, yet it cannot be sought to, unlike the
        // positions before it.
        if (pos == 9) {
            // Past the last entry, or exactly at its end: nothing to seek to.
            EXPECT_EQ(err, LFS_ERR_INVAL);
            continue;
        }
        ASSERT_EQ(err, 0);
        EXPECT_EQ(lfs_dir_tell(&m.lfs, &dir), static_cast<lfs_soff_t>(pos));
        // Positions 5 (f3) and 8 (f6) are the first entries of the second and third pair, where an
        // error of one in crossing a tail would show.
        std::vector<std::string> rest = list(&m.lfs, &dir);
        EXPECT_EQ(rest, std::vector<std::string>(all.begin() + pos, all.end()));
    }
    // The last seek was refused, so this also shows that the handle can still be used after a
    // failed seek.
    ASSERT_EQ(lfs_dir_rewind(&m.lfs, &dir), 0);
    EXPECT_EQ(list(&m.lfs, &dir), all);
    lfs_dir_close(&m.lfs, &dir);
}

TEST(dir_read, root_seek_skips_superblock_entry) {
    Built built = build(make_dir("", {make_text("a", "1"), make_text("b", "2")}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    lfs_dir_t dir{};
    ASSERT_EQ(lfs_dir_open(&m.lfs, &dir, ""), 0);
    // Positions 0 and 1 are the dot entries, 2 is "a" and 3 is "b". The superblock holds id 0 in
    // the root pair, so a seek that counted it as an entry would land on "a".
    ASSERT_EQ(lfs_dir_seek(&m.lfs, &dir, 3), 0);
    EXPECT_EQ(list(&m.lfs, &dir), std::vector<std::string>{"b"});
    lfs_dir_close(&m.lfs, &dir);
}

TEST(dir_open, errors_register_nothing_and_close_unlinks_exactly) {
    Built built = build(make_dir("", {make_dir("a", {make_dir("b")}), make_text("f", "1")}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    lfs_dir_t bad{};
    EXPECT_EQ(lfs_dir_open(&m.lfs, &bad, "f"), LFS_ERR_NOTDIR);
    EXPECT_EQ(lfs_dir_open(&m.lfs, &bad, "missing"), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_dir_open(&m.lfs, &bad, "f/x"), LFS_ERR_NOTDIR);
    EXPECT_EQ(m.lfs.mlist, nullptr);
    // This handle was never linked, so the close finds nothing to remove and still returns 0.
    EXPECT_EQ(lfs_dir_close(&m.lfs, &bad), 0);

    lfs_dir_t d0{}, d1{}, d2{};
    ASSERT_EQ(lfs_dir_open(&m.lfs, &d0, ""), 0);
    ASSERT_EQ(lfs_dir_open(&m.lfs, &d1, "/a"), 0);
    ASSERT_EQ(lfs_dir_open(&m.lfs, &d2, "/a/b"), 0);
    // A new handle goes to the head of the list, which now reads d2, d1, d0. The cast relies on
    // lfs_dir_t starting with the same fields as lfs_mlist.
    EXPECT_EQ(m.lfs.mlist, reinterpret_cast<lfs_mlist *>(&d2));
    // The middle handle is closed first, since that requires d2 to be linked on to d0 without
    // moving the head.
    lfs_dir_close(&m.lfs, &d1);
    EXPECT_EQ(m.lfs.mlist, reinterpret_cast<lfs_mlist *>(&d2));
    EXPECT_EQ(m.lfs.mlist->next, reinterpret_cast<lfs_mlist *>(&d0));
    lfs_dir_close(&m.lfs, &d2);
    lfs_dir_close(&m.lfs, &d0);
    EXPECT_EQ(m.lfs.mlist, nullptr);
}

TEST(dir_stat, reports_root_files_and_directories) {
    std::string longest(255, 'n');
    Built built = build(make_dir("", {make_text(longest, "abc"), make_dir("d")}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    struct lfs_info info {};
    // The root has no name entry of its own, so both spellings must report the fixed name "/".
    for (const char *root : {"", "/"}) {
        ASSERT_EQ(lfs_stat(&m.lfs, root, &info), 0);
        EXPECT_STREQ(info.name, "/");
        EXPECT_EQ(info.type, LFS_TYPE_DIR);
    }
    ASSERT_EQ(lfs_stat(&m.lfs, ("/" + longest).c_str(), &info), 0);
    EXPECT_EQ(std::string(info.name), longest) << "a name of name_max bytes arrives terminated";
    EXPECT_EQ(info.size, 3u);
    ASSERT_EQ(lfs_stat(&m.lfs, "d", &info), 0);
    EXPECT_EQ(info.type, LFS_TYPE_DIR);
    EXPECT_EQ(lfs_stat(&m.lfs, "nope", &info), LFS_ERR_NOENT);
}

TEST(dir_read, hard_tail_loop_is_an_error_not_a_hang) {
    // An empty pair whose hard tail points at itself.
    Image img = image_new({4096, 8, 16});
    MetaWriter w = meta_start(&img, 0, 1);
    meta_append(&w, TYPE_SUPERBLOCK, 0, MAGIC);
    meta_append(&w, TYPE_INLINESTRUCT, 0, superblock_bytes({}));
    // The tail holds two little-endian block numbers, 2 and 3. The pair written next carries the
    // same tail, so the chain enters it and never leaves.
    meta_append(&w, TYPE_HARDTAIL, ID_NONE, std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 0, 0});
    meta_commit(&w);
    MetaWriter t = meta_start(&img, 2, 1);
    meta_append(&t, TYPE_HARDTAIL, ID_NONE, std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 0, 0});
    meta_commit(&t);
    Mounted m(img);
    // The mount walks the chain and finds the loop too.
    EXPECT_EQ(m.err, LFS_ERR_CORRUPT);

    // The failed mount leaves no filesystem to test with, so this one is initialised on the same
    // device and given its root pair by hand. That skips the mount's own walk and lets the
    // directory calls meet the loop themselves.
    lfs_t lfs;
    ASSERT_EQ(lfs_init(&lfs, &m.bd->cfg), 0);
    lfs.root[0] = 0;
    lfs.root[1] = 1;
    lfs_dir_t dir{};
    // Opening succeeds because the loop lies beyond the root's first pair; it shows only once
    // reading follows the tails.
    ASSERT_EQ(lfs_dir_open(&lfs, &dir, ""), 0);
    int last;
    list(&lfs, &dir, &last);
    EXPECT_EQ(last, LFS_ERR_CORRUPT);
    const char *path = "x";
    lfs_mdir_t cwd;
    // Lookup by name walks the same chain and needs its own loop check, as "x" is in none of the
    // pairs.
    EXPECT_EQ(lfs_dir_find(&lfs, &cwd, &path, nullptr), LFS_ERR_CORRUPT);
    lfs_dir_close(&lfs, &dir);
    lfs_deinit(&lfs);
}

TEST(dir_openat, opens_entries_of_an_open_directory) {
    Node big = numbered_dir("big", 5);
    big.children.push_back(numbered_dir("sub", 2));
    // Two entries to a pair: f0 f1, f2 f3, then f4 and sub.
    big.split_after = 2;
    Built built = build(make_dir("", {big}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    lfs_dir_t parent{};
    ASSERT_EQ(lfs_dir_open(&m.lfs, &parent, "/big"), 0);
    struct lfs_info info;
    // Stops right after "sub" is read, which leaves parent.m on the pair that holds it. The checks
    // below depend on that.
    while (lfs_dir_read(&m.lfs, &parent, &info) == 1 && strcmp(info.name, "sub") != 0) {
    }
    ASSERT_STREQ(info.name, "sub");
    ASSERT_NE(parent.m.pair[0], parent.head[0]) << "the entry is in a later pair";

    // The entry just listed: read in the pair the listing is on, then the
    // directory's own pair fetched.
    m.bd->calls.clear();
    lfs_dir_t sub{};
    ASSERT_EQ(lfs_dir_openat(&m.lfs, &sub, &parent, "sub"), 0);
    // A lookup that started over from the directory's first pair would show up here as a read of
    // parent.head.
    for (const TestBd::Call &call : m.bd->calls) {
        EXPECT_TRUE(call.block == parent.m.pair[0] || call.block == sub.head[0] ||
                    call.block == sub.head[1])
            << call.block;
    }
    EXPECT_EQ(list(&m.lfs, &sub), (std::vector<std::string>{".", "..", "f0", "f1"}));
    lfs_dir_close(&m.lfs, &sub);

    // Another name is looked up from the directory's first pair; the parent
    // lists on undisturbed.
    ASSERT_EQ(lfs_dir_rewind(&m.lfs, &parent), 0);
    // Reads ".", ".." and "f0", so the listing is back in the first pair, two pairs before "sub".
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(lfs_dir_read(&m.lfs, &parent, &info), 1);
    }
    ASSERT_STREQ(info.name, "f0");
    lfs_dir_t again{};
    ASSERT_EQ(lfs_dir_openat(&m.lfs, &again, &parent, "sub"), 0);
    EXPECT_EQ(list(&m.lfs, &again), (std::vector<std::string>{".", "..", "f0", "f1"}));
    lfs_dir_close(&m.lfs, &again);
    EXPECT_EQ(list(&m.lfs, &parent), (std::vector<std::string>{"f1", "f2", "f3", "f4", "sub"}));

    struct Case {
        const char *name;
        int err;
    };
    const Case cases[] = {
        {"f4", LFS_ERR_NOTDIR},    {"missing", LFS_ERR_NOENT}, {"", LFS_ERR_INVAL},
        {".", LFS_ERR_INVAL},      {"..", LFS_ERR_INVAL},      {"sub/", LFS_ERR_INVAL},
        {"sub/f0", LFS_ERR_INVAL},
    };
    // An empty name, a dot name or one with a slash is refused as invalid rather than resolved as
    // a path, even where "sub" exists.
    for (const Case &c : cases) {
        lfs_dir_t bad{};
        EXPECT_EQ(lfs_dir_openat(&m.lfs, &bad, &parent, c.name), c.err) << c.name;
        // Both earlier handles are closed, so parent alone is on the list and must remain its head
        // after each failure.
        EXPECT_EQ(m.lfs.mlist, reinterpret_cast<lfs_mlist *>(&parent)) << c.name;
    }
    lfs_dir_close(&m.lfs, &parent);
}

TEST(getattrat, reads_attributes_of_entries_of_an_open_directory) {
    auto tagged = [](Node node, std::string_view value) {
        node.attrs = {{7, bytes_of(value)}};
        return node;
    };
    Node big = numbered_dir("big", 4);
    big.children[3] = tagged(big.children[3], "file f3");
    big.children.push_back(tagged(make_dir("sub"), "dir sub"));
    // The pairs hold f0 f1, f2 f3 and sub, which puts the two tagged entries in different pairs.
    big.split_after = 2;
    Built built = build(make_dir("", {big}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    lfs_dir_t dir{};
    ASSERT_EQ(lfs_dir_open(&m.lfs, &dir, "/big"), 0);
    struct lfs_info info;
    char buf[16];
    int read = 0;
    while (lfs_dir_read(&m.lfs, &dir, &info) == 1) {
        // The dot entries are not stored in the pair, and lfs_getattrat refuses their names, as
        // the cases below show.
        if (strcmp(info.name, ".") == 0 || strcmp(info.name, "..") == 0) {
            continue;
        }
        SCOPED_TRACE(info.name);
        // The entry just listed is read in the pair the listing is on, and
        // gives what the lookup by path gives.
        m.bd->calls.clear();
        // Both buffers start zeroed because all 16 bytes are compared, including those past the
        // value.
        memset(buf, 0, sizeof(buf));
        lfs_ssize_t got = lfs_getattrat(&m.lfs, &dir, info.name, 7, buf, sizeof(buf));
        for (const TestBd::Call &call : m.bd->calls) {
            EXPECT_EQ(call.block, dir.m.pair[0]);
        }
        // The lookup by path comes after the check of the calls, since its own reads start at the
        // root and would fail that check.
        char by_path[16] = {};
        std::string path = "/big/" + std::string(info.name);
        EXPECT_EQ(got, lfs_getattr(&m.lfs, path.c_str(), 7, by_path, sizeof(by_path)));
        EXPECT_EQ(memcmp(buf, by_path, sizeof(buf)), 0);
        read += got > 0;
    }
    // Entries without the attribute return an error and are not counted. Finding exactly f3 and
    // sub shows that the comparisons above also covered real values.
    EXPECT_EQ(read, 2);
    EXPECT_NE(dir.m.pair[0], dir.head[0]) << "the listing ended in a later pair";

    // Other names are looked up from the first pair; a smaller buffer gets
    // what fits and the stored length.
    struct Case {
        const char *name;
        uint8_t type;
        lfs_ssize_t result;
        const char *value;
    };
    // Both stored values are 7 bytes long and the buffer takes 4, so the result stays 7 while only
    // "file" or "dir " arrives.
    const Case cases[] = {
        {"f3", 7, 7, "file"},
        {"sub", 7, 7, "dir "},
        {"f0", 7, LFS_ERR_NOATTR, ""},
        {"f3", 8, LFS_ERR_NOATTR, ""},
        {"missing", 7, LFS_ERR_NOENT, ""},
        {"", 7, LFS_ERR_INVAL, ""},
        {".", 7, LFS_ERR_INVAL, ""},
        {"..", 7, LFS_ERR_INVAL, ""},
        {"sub/x", 7, LFS_ERR_INVAL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char small[4] = {};
        EXPECT_EQ(lfs_getattrat(&m.lfs, &dir, c.name, c.type, small, sizeof(small)), c.result);
        // A truncated value fills the buffer and leaves no terminator, so the length is bounded by
        // its size. After an error the zeroed buffer reads as an empty string.
        EXPECT_EQ(std::string(small, strnlen(small, sizeof(small))), c.value);
    }
    EXPECT_EQ(list(&m.lfs, &dir), std::vector<std::string>{}) << "the listing stays at its end";
    lfs_dir_close(&m.lfs, &dir);
}
