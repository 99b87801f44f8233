// The block allocator, the walk of every reachable block, the count of blocks
// in use and the erasure of unreachable blocks.
#include "image_builder.h"
#include "mounted.h"
#include "writing.h"

#include <algorithm>
#include <map>

using namespace imgbuild;

namespace {

std::vector<lfs_block_t> walk(lfs_t *lfs, bool includeorphans) {
    std::vector<lfs_block_t> seen;
    int err = lfs_fs_traverseraw(
        lfs,
        [](void *data, lfs_block_t block) {
            static_cast<std::vector<lfs_block_t> *>(data)->push_back(block);
            return 0;
        },
        &seen, includeorphans);
    EXPECT_EQ(err, 0);
    return seen;
}

TEST(alloc, takes_free_blocks_from_the_window_until_the_device_is_full) {
    Fresh f(16);
    ASSERT_TRUE(f.mounted);
    // The first window starts where the mount's seed points (walks change
    // the seed); blocks 0 and 1 hold the superblock pair.
    lfs_block_t start = (f.lfs.seed % 4096) % 16;
    int calls = 0;
    ASSERT_EQ(lfs_fs_traverse(&f.lfs, count_block, &calls), 0);
    EXPECT_EQ(calls, 2) << "the superblock pair";
    EXPECT_EQ(lfs_fs_size(&f.lfs), 2);
    std::vector<lfs_block_t> got;
    lfs_block_t block;
    testing::internal::CaptureStdout();
    int err;
    while ((err = lfs_alloc(&f.lfs, &block)) == 0) {
        got.push_back(block);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, LFS_ERR_NOSPC);
    EXPECT_NE(out.find(":error: No more free space "), std::string::npos) << out;
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[0], start < 2 ? 2 : start);
    std::vector<lfs_block_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    for (lfs_block_t i = 0; i < 14; i++) {
        EXPECT_EQ(sorted[i], i + 2);
    }
    EXPECT_EQ(lfs_alloc(&f.lfs, &block), LFS_ERR_NOSPC) << "exhausted until acknowledged";

    // None of them was committed: after an acknowledgement the next walk
    // finds them free again.
    lfs_alloc_ack(&f.lfs);
    ASSERT_EQ(lfs_alloc(&f.lfs, &block), 0);
    EXPECT_GE(block, 2u);
}

// Once a whole round of windows has found every block in use, requests fail
// without walking the filesystem again (the device reads stay flat), until
// something is freed.
TEST(alloc, a_full_device_answers_at_once_until_something_is_freed) {
    Fresh f(1024, 512);
    ASSERT_TRUE(f.mounted);
    testing::internal::CaptureStdout();
    // Files of one block each until a block is refused: none is free then.
    const std::vector<uint8_t> chunk(512, 0x5a);
    lfs_file_t file{};
    int files = 0;
    int last = 0;
    while (last == 0 && files < 2000) {
        std::string name = "f" + std::to_string(files);
        last = lfs_file_open(&f.lfs, &file, name.c_str(), LFS_O_WRONLY | LFS_O_CREAT);
        if (last == 0) {
            lfs_ssize_t res = lfs_file_write(&f.lfs, &file, chunk.data(), lfs_size_t(chunk.size()));
            int err = lfs_file_close(&f.lfs, &file);
            last = res < 0 ? int(res) : err;
        }
        files += last == 0;
    }

    std::vector<unsigned> reads;
    std::vector<int> results;
    auto request = [&](const char *name) {
        unsigned before = f.bd->reads;
        results.push_back(lfs_mkdir(&f.lfs, name));
        reads.push_back(f.bd->reads - before);
    };
    for (int i = 0; i < 100; i++) {
        request(("d" + std::to_string(i)).c_str());
    }
    // What one walk of the filesystem reads.
    unsigned before = f.bd->reads;
    int blocks = 0;
    int walked = lfs_fs_traverse(&f.lfs, count_block, &blocks);
    unsigned walk_reads = f.bd->reads - before;
    // Removing files gives their blocks back.
    int removed = 0;
    for (const char *name : {"f0", "f1", "f2", "f3"}) {
        removed |= lfs_remove(&f.lfs, name);
    }
    int made = lfs_mkdir(&f.lfs, "d");
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(last, LFS_ERR_NOSPC);
    EXPECT_GT(files, 800);
    EXPECT_EQ(results, std::vector<int>(100, LFS_ERR_NOSPC));
    // No request walks the filesystem again: each reads less than a tenth
    // of one walk, the same amount each time.
    EXPECT_EQ(walked, 0);
    EXPECT_EQ(blocks, 1024);
    EXPECT_LT(10 * reads[0], walk_reads);
    EXPECT_EQ(*std::max_element(reads.begin(), reads.end()), reads[0]);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(made, 0);
}

TEST(alloc, reset_starts_the_window_at_the_seed_modulo_block_size) {
    Fresh f(64);
    struct Case {
        uint32_t seed;
        lfs_block_t first;
    } cases[] = {{0, 2}, {4096 + 5, 5}, {4096 * 3 + 63, 63}, {100, 36}};
    for (const Case &c : cases) {
        f.lfs.seed = c.seed;
        lfs_alloc_reset(&f.lfs);
        lfs_block_t block;
        ASSERT_EQ(lfs_alloc(&f.lfs, &block), 0);
        EXPECT_EQ(block, c.first) << c.seed;
    }
}

TEST(traverse, counts_pairs_entries_and_skip_lists) {
    // One subdirectory: 6 calls with orphans (root pair, the child from the
    // chain and from its entry), 4 without; a skip list adds its blocks.
    struct Case {
        Node tree;
        int with, without;
    } cases[] = {
        {make_dir("", {make_dir("d")}), 6, 4},
        {make_dir("", {make_file("f", std::vector<uint8_t>(3 * 4096, 1), Form::ctz)}), 6, 6},
        {make_dir("", {make_file("empty", {}, Form::ctz)}), 2, 2},
    };
    for (const Case &c : cases) {
        Built built = build(c.tree, {{4096, 32, 16}});
        Mounted m(built.image);
        ASSERT_EQ(m.err, 0);
        EXPECT_EQ(walk(&m.lfs, true).size(), static_cast<size_t>(c.with));
        EXPECT_EQ(m.lfs.total_used_blk, static_cast<lfs_size_t>(c.with));
        EXPECT_EQ(walk(&m.lfs, false).size(), static_cast<size_t>(c.without));
        EXPECT_EQ(lfs_fs_size(&m.lfs), c.without);
        m.bd->reset_counts();
        EXPECT_EQ(lfs_fs_size(&m.lfs), c.without);
        EXPECT_TRUE(m.bd->calls.empty()) << "the count answers without a walk";
    }
}

TEST(traverse, walks_a_skip_list_from_the_last_block_down) {
    // Five blocks (indexes 0..4): the walk reports 4, 3, 2, 1, 0.
    Node file = make_file("f", std::vector<uint8_t>(5 * 4088, 3), Form::ctz);
    Built built = build(make_dir("", {file}), {{4096, 32, 16}});
    const FileLoc *loc = layout_file(built.layout, "/f");
    ASSERT_NE(loc, nullptr);
    ASSERT_EQ(loc->ctz.blocks.size(), 5u);
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    std::vector<lfs_block_t> seen;
    lfs_size_t cnt = 0;
    auto push = [](void *data, lfs_block_t block) {
        static_cast<std::vector<lfs_block_t> *>(data)->push_back(block);
        return 0;
    };
    ASSERT_EQ(lfs_ctz_traverse(&m.lfs, nullptr, &m.lfs.rcache, loc->ctz.head, loc->ctz.size, push,
                               &seen, &cnt),
              0);
    std::vector<lfs_block_t> want(loc->ctz.blocks.rbegin(), loc->ctz.blocks.rend());
    EXPECT_EQ(seen, want);
    EXPECT_EQ(cnt, 5u);

    cnt = 99;
    seen.clear();
    ASSERT_EQ(lfs_ctz_traverse(&m.lfs, nullptr, &m.lfs.rcache, loc->ctz.blocks[0], 100, push, &seen,
                               &cnt),
              0);
    EXPECT_EQ(seen, std::vector<lfs_block_t>{loc->ctz.blocks[0]});
    EXPECT_EQ(cnt, 1u);
    cnt = 99;
    ASSERT_EQ(lfs_ctz_traverse(&m.lfs, nullptr, &m.lfs.rcache, 5, 0, push, &seen, &cnt), 0);
    EXPECT_EQ(cnt, 99u) << "an empty list touches nothing";
}

TEST(traverse, walks_a_list_being_written_right_after_it_grew_by_a_block) {
    // A file whose last block is full grows by a block before the next byte
    // is written; a block that then fails its program is replaced, and the
    // allocation may walk the list in that state. 512-byte blocks: block 0
    // holds 512 bytes, block 1 508, block 2 504. Growing after 1020 bytes
    // adds block 2 (two pointers), after 1524 bytes block 3 (one pointer).
    for (lfs_size_t size : {1020u, 1524u}) {
        SCOPED_TRACE(size);
        Fresh fs(32, 512, -1, 16, 512);
        lfs_file_t file{};
        ASSERT_EQ(lfs_file_open(&fs.lfs, &file, "f", LFS_O_WRONLY | LFS_O_CREAT), 0);
        const std::vector<uint8_t> data = pattern(size);
        ASSERT_EQ(lfs_file_write(&fs.lfs, &file, data.data(), size),
                  static_cast<lfs_ssize_t>(size));
        ASSERT_EQ(file.off, 512u);
        std::vector<lfs_block_t> before = walk(&fs.lfs, true);

        // What the next write does first.
        ASSERT_EQ(lfs_ctz_extend(&fs.lfs, &file.cache, &fs.lfs.rcache, file.block, file.pos,
                                 &file.block, &file.off),
                  0);
        std::vector<lfs_block_t> after = walk(&fs.lfs, true);
        before.push_back(file.block);
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << "every block of the list and the new one, nothing else";

        const uint8_t more = 7;
        EXPECT_EQ(lfs_file_write(&fs.lfs, &file, &more, 1), 1);
        EXPECT_EQ(lfs_file_close(&fs.lfs, &file), 0);
    }
}

TEST(traverse, deletes_an_entry_whose_list_reports_itself_broken) {
    // Files a, b, c as skip lists; b's head block reports the list broken.
    std::vector<uint8_t> data(5000, 9);
    Built built =
        build(make_dir("", {make_file("a", data, Form::ctz), make_file("b", data, Form::ctz),
                            make_file("c", data, Form::ctz)}),
              {{4096, 32, 16}});
    lfs_block_t broken = layout_file(built.layout, "/b")->ctz.head;
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    struct Seen {
        lfs_block_t broken;
        std::map<lfs_block_t, int> blocks;
    } seen{broken, {}};
    testing::internal::CaptureStdout();
    int err = lfs_fs_traverse(
        &m.lfs,
        [](void *data, lfs_block_t block) {
            auto *s = static_cast<Seen *>(data);
            s->blocks[block] += 1;
            return block == s->broken ? static_cast<int>(LFS_ERR_BROKEN_CTZ) : 0;
        },
        &seen);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, 0);
    EXPECT_NE(out.find(":debug: lfs_fs_traverseraw lfs_ctz_traverse failed, err: -83, ctz.head: " +
                       std::to_string(broken) + ", ctz.size: 5000\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(":debug: lfs_fs_traverseraw DELETE tag commit for tag id 2, err: 0\n"),
              std::string::npos)
        << out;
    for (const char *kept : {"/a", "/c"}) {
        for (lfs_block_t b : layout_file(built.layout, kept)->ctz.blocks) {
            EXPECT_EQ(seen.blocks[b], 1) << kept << " block " << b;
        }
    }
    // Superblock pair (2) and the two remaining lists (2 blocks each).
    EXPECT_EQ(m.lfs.total_used_blk, 6u);

    EXPECT_EQ(names(&m.lfs, "/"), (std::vector<std::string>{"a", "c"}));
    m.lfs.total_used_blk = 0;
    EXPECT_EQ(lfs_fs_size(&m.lfs), 6);
}

// Every device call of a run stays inside the device.
void expect_inside(const TestBd &bd) {
    for (const TestBd::Call &c : bd.calls) {
        EXPECT_LT(c.block, bd.cfg.block_count) << c.op;
    }
}

TEST(damaged, a_chain_of_pairs_that_loops_is_an_error_for_every_walk_and_write) {
    Built built =
        build(make_dir("", {make_dir("d", {make_text("only", "1")}), make_text("z", "26")}),
              {{4096, 32, 16}});
    const PairLoc *root = layout_pair(built.layout, "/");
    const PairLoc *d = layout_pair(built.layout, "/d");
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    // The device changes under the mounted instance: d's pair gets a tail
    // back to the root, so the list loops.
    MetaWriter w = meta_start(&built.image, d->current, 3);
    uint8_t pair[8];
    for (int i = 0; i < 8; i++) {
        pair[i] = static_cast<uint8_t>(root->pair[i / 4] >> (8 * (i % 4)));
    }
    meta_append(&w, TYPE_CREATE, 0, {});
    meta_append(&w, TYPE_REG, 0, bytes_of("only"));
    meta_append(&w, TYPE_INLINESTRUCT, 0, bytes_of("1"));
    meta_append(&w, TYPE_SOFTTAIL, ID_NONE, pair);
    meta_commit(&w);
    std::copy(image_block(built.image, d->current).begin(),
              image_block(built.image, d->current).end(), m.bd->block(d->current));
    lfs_cache_drop(&m.lfs, &m.lfs.rcache);
    std::vector<uint8_t> root_before(m.bd->block(root->current), m.bd->block(root->current) + 4096);
    m.bd->reset_counts();

    int calls = 0;
    EXPECT_EQ(lfs_fs_traverse(&m.lfs, count_block, &calls), LFS_ERR_CORRUPT);
    lfs_block_t block;
    EXPECT_EQ(lfs_alloc(&m.lfs, &block), LFS_ERR_CORRUPT);
    EXPECT_EQ(lfs_fs_size(&m.lfs), LFS_ERR_CORRUPT);
    EXPECT_EQ(m.lfs.total_used_blk, 0u) << "a failed walk leaves the count";
    EXPECT_EQ(lfs_fs_cleanup(&m.lfs), LFS_ERR_CORRUPT);
    EXPECT_EQ(m.bd->erases, 0u);

    // The searches for a pair's neighbours end too.
    lfs_mdir_t dir;
    const lfs_block_t elsewhere[2] = {20, 21};
    EXPECT_EQ(lfs_fs_pred(&m.lfs, elsewhere, &dir), LFS_ERR_CORRUPT);
    EXPECT_EQ(lfs_fs_parent(&m.lfs, elsewhere, &dir), LFS_ERR_CORRUPT);
    EXPECT_EQ(m.bd->progs, 0u);
    EXPECT_TRUE(std::equal(root_before.begin(), root_before.end(), m.bd->block(root->current)));
    EXPECT_EQ(contents(&m.lfs, "/z"), "26");
    expect_inside(*m.bd);
}

TEST(damaged, a_list_pointing_outside_the_device_ends_the_walk) {
    Built built = build(make_dir("", {make_file("f", std::vector<uint8_t>(9000, 1), Form::ctz),
                                      make_text("z", "26")}),
                        {{4096, 32, 16}});
    const EntryLoc *ctz = layout_entry(built.layout, "/f", TYPE_CTZSTRUCT);
    ASSERT_NE(ctz, nullptr);
    const PairLoc *root = layout_pair(built.layout, "/");
    Image img = built.image;
    // The head of f's list becomes block 1000 of a 32-block device.
    auto head = image_block(img, root->current).subspan(ctz->off + 4, 4);
    head[0] = 0xe8;
    head[1] = 0x03;
    head[2] = head[3] = 0;
    ASSERT_EQ(meta_reseal(&img, root->current), 1);
    Mounted m(img);
    ASSERT_EQ(m.err, 0);
    m.bd->reset_counts();

    testing::internal::CaptureStdout();
    lfs_block_t block;
    EXPECT_EQ(lfs_alloc(&m.lfs, &block), LFS_ERR_CORRUPT);
    EXPECT_EQ(lfs_fs_size(&m.lfs), LFS_ERR_CORRUPT);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lfs_ctz_traverse failed, err: -84, ctz.head: 1000, ctz.size: 9000"),
              std::string::npos)
        << out;
    EXPECT_EQ(m.bd->progs + m.bd->erases, 0u) << "nothing deleted, nothing written";
    EXPECT_EQ(contents(&m.lfs, "/z"), "26");
    expect_inside(*m.bd);
}

TEST(used_count, never_goes_below_zero) {
    lfs_t lfs{};
    struct Case {
        lfs_size_t before, sub, after;
    } cases[] = {{10, 2, 8}, {2, 2, 0}, {1, 2, 0}, {0, 5, 0}};
    for (const Case &c : cases) {
        lfs.total_used_blk = c.before;
        lfs_fs_used_sub(&lfs, c.sub);
        EXPECT_EQ(lfs.total_used_blk, c.after);
    }
}

TEST(cleanup, erases_exactly_the_unreachable_blocks) {
    Node tree =
        make_dir("", {make_dir("d", {make_file("f", std::vector<uint8_t>(9000, 4), Form::ctz)}),
                      make_text("small", "inline")});
    Built built = build(tree, {{4096, 32, 16}});
    TestBd bd(built.image.bytes, 4096);
    // Old data in every block the tree does not use.
    std::set<lfs_block_t> used;
    for (const PairLoc &p : built.layout.pairs) {
        used.insert(p.pair[0]);
        used.insert(p.pair[1]);
    }
    for (const FileLoc &f : built.layout.files) {
        used.insert(f.ctz.blocks.begin(), f.ctz.blocks.end());
    }
    for (lfs_block_t b = 0; b < 32; b++) {
        if (!used.count(b)) {
            std::fill(bd.block(b), bd.block(b) + 4096, 0x55);
        }
    }
    std::vector<uint8_t> before = bd.bytes;
    lfs_t lfs{};
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    bd.reset_counts();
    ASSERT_EQ(lfs_fs_cleanup(&lfs), 0);

    std::set<lfs_block_t> unused;
    for (lfs_block_t b = 0; b < 32; b++) {
        if (!used.count(b)) {
            unused.insert(b);
            EXPECT_EQ(*std::max_element(bd.block(b), bd.block(b) + 4096), 0xff) << b;
        } else {
            EXPECT_TRUE(std::equal(bd.block(b), bd.block(b) + 4096, before.begin() + b * 4096))
                << b;
        }
    }
    EXPECT_EQ(bd.touched('e'), unused);
    EXPECT_EQ(bd.erases, unused.size());
    EXPECT_EQ(contents(&lfs, "/d/f"), std::string(9000, 4));
    lfs_unmount(&lfs);
}

TEST(cleanup, reports_a_failing_erase_and_a_missing_instance) {
    Fresh f(16);
    f.bd->reset_counts();
    f.bd->fail_erase = 3;
    testing::internal::CaptureStdout();
    EXPECT_EQ(lfs_fs_cleanup(&f.lfs), LFS_ERR_IO);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(":error: failed to erase block 4\n"), std::string::npos) << out;
    EXPECT_EQ(f.bd->touched('e'), (std::set<lfs_block_t>{2, 3, 4}));
    EXPECT_EQ(lfs_fs_cleanup(nullptr), -1);
    lfs_t none{};
    EXPECT_EQ(lfs_fs_cleanup(&none), -1);
}

TEST(cleanup, ignores_pointers_past_the_device) {
    uint8_t bitmap[2] = {0, 0};
    struct lfs_cleanup_bitmap map = {bitmap, 16};
    for (lfs_block_t b : {3u, 15u, 16u, 0xfffffff0u}) {
        lfs_fs_set_bitmap(&map, b);
    }
    EXPECT_EQ(bitmap[0], 0x08);
    EXPECT_EQ(bitmap[1], 0x80);
}

} // namespace
