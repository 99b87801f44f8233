// Corrupt and hostile images: a table of mutations of one valid fixture, and
// a fixed-seed loop of random damage. The core must answer with an error
// code, never crash, hang or read outside the device.
#include "mounted.h"
#include "writing.h"

#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>

using namespace imgbuild;

namespace {

// The valid fixture: nested directories, an inline and a multi-block file.
Built fixture() {
    // 12388 bytes make four skip-list blocks: the first three hold 4096, 4092 and 4088 bytes
    // because of their pointers, and the last 112 bytes go to the block at index 3, the head.
    std::vector<uint8_t> big(3 * 4096 + 100);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = static_cast<uint8_t>(i);
    }
    Node root = make_dir("", {make_dir("d", {make_dir("e", {make_text("t", "text")}),
                                             make_file("big", big, Form::ctz)}),
                              make_text("f", "inline")});
    BuildOptions opt;
    // Sixteen blocks put the block numbers 1000 and 0xabcdef, planted by the table below, well
    // outside the device.
    opt.geo.block_count = 16;
    return build(root, opt);
}

// Stores the value little-endian, as the on-disk structs hold their words: 0x00030000 becomes 00
// 00 03 00. Checksums are left as they were, so after a change to a metadata block the caller has
// to reseal it, unless a failing checksum is what the case wants.
void put32(Image &img, uint32_t block, uint32_t off, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        image_block(img, block)[off + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Payload offset of the last `type` tag stored for `path`.
std::pair<uint32_t, uint32_t> payload(const Built &b, const char *path, uint32_t type) {
    const EntryLoc *e = layout_entry(b.layout, path, type);
    EXPECT_NE(e, nullptr) << path;
    // The layout gives the offset of the tag; the payload follows its four bytes.
    return {e->block, e->off + 4};
}

// Stores `value` as the first word of that payload, with sound checksums.
void patch_word(Built &b, const char *path, uint32_t type, uint32_t value) {
    auto [block, off] = payload(b, path, type);
    put32(b.image, block, off, value);
    // Without new checksums the fetch would reject the whole commit, and the code that has to
    // judge the patched value would not get to see it.
    meta_reseal(&b.image, block);
}

// Mounts, then runs `op`; returns the mount's error or op's result.
struct Outcome {
    // A result alone does not tell a mount error from an error of the operation, so a row that
    // expects the latter relies on its mutation passing the mount.
    int result;
    std::string out;
};

// A failed mount ends the run before op is called. Otherwise the mount's output and that of op are
// joined in this order, so one pattern can cover lines from both, as the pending-move case needs.
Outcome run(const Image &img, const std::function<int(lfs_t *)> &op, lfs_size_t name_cache = 0) {
    Mounted m(img, name_cache);
    if (m.err) {
        return {m.err, m.out};
    }
    testing::internal::CaptureStdout();
    int res = op(&m.lfs);
    return {res, m.out + testing::internal::GetCapturedStdout()};
}

// Opening is enough to make the core resolve the path and fetch the directory's pair, which is
// where a bad pair address shows. No entry is read.
int open_dir(lfs_t *lfs, const char *path) {
    lfs_dir_t dir{};
    int err = lfs_dir_open(lfs, &dir, path);
    if (!err) {
        lfs_dir_close(lfs, &dir);
    }
    return err;
}

int read_file(lfs_t *lfs, const char *path) {
    lfs_file_t file{};
    int err = lfs_file_open(lfs, &file, path, LFS_O_RDONLY);
    if (err) {
        return err;
    }
    uint8_t buf[512];
    lfs_ssize_t n;
    // Ends on 0 at the end of the file or on a negative error; the data itself is not compared.
    while ((n = lfs_file_read(lfs, &file, buf, sizeof(buf))) > 0) {
    }
    lfs_file_close(lfs, &file);
    // Here n is 0 or the read error. The result of the close is dropped, so it cannot hide that
    // error.
    return n;
}

// Walks the whole tree, reading every file up to a bound, and counts what
// it met; directories already on the path are not entered again.
void walk(lfs_t *lfs, const std::string &path, std::vector<std::array<lfs_block_t, 2>> &stack,
          long *budget) {
    // A directory that cannot be opened is skipped: on a damaged image an error is a valid answer,
    // and the walk looks only for crashes, hangs and handles left open.
    lfs_dir_t dir{};
    if (lfs_dir_open(lfs, &dir, path.c_str())) {
        return;
    }
    // Damage can make an entry point at one of its own parents. The path strings would differ at
    // every level, so the pairs are compared; a match means that entering would recurse without
    // end.
    for (const auto &p : stack) {
        if (lfs_pair_cmp(p.data(), dir.head) == 0) {
            // The directory was opened before the check, so this early return has to close it too,
            // or it would stay on the list of open handles that the callers check.
            lfs_dir_close(lfs, &dir);
            return;
        }
    }
    stack.push_back({dir.head[0], dir.head[1]});
    struct lfs_info info;
    // The budget is shared by all levels through the pointer and lowered before the read: 10000
    // allows 9999 directory reads in the whole walk. Once it is spent, every level still open
    // stops at its next test.
    while (--*budget > 0 && lfs_dir_read(lfs, &dir, &info) == 1) {
        std::string name = info.name;
        // The dot entries lead back to this directory or its parent. Damage can also produce an
        // empty name, which would only give a path ending in '/'.
        if (name == "." || name == ".." || name.empty()) {
            continue;
        }
        std::string child = path + "/" + name;
        if (info.type == LFS_TYPE_DIR) {
            walk(lfs, child, stack, budget);
            continue;
        }
        lfs_file_t file{};
        if (lfs_file_open(lfs, &file, child.c_str(), LFS_O_RDONLY) == 0) {
            uint8_t buf[4096];
            // A damaged size can claim far more data than the device has, so a file is read for at
            // most 64 times 4096 bytes, 262144 in all.
            for (int i = 0; i < 64 && lfs_file_read(lfs, &file, buf, sizeof(buf)) > 0; i++) {
            }
            lfs_file_close(lfs, &file);
        }
    }
    // The stack holds the current path and not all that was visited, so a directory reachable by
    // two paths is walked twice; the budget keeps that finite.
    stack.pop_back();
    lfs_dir_close(lfs, &dir);
}

} // namespace

TEST(hostile_image, table_of_corruptions) {
    struct Case {
        const char *name;
        std::function<void(Built &)> mutate;
        // Null when the mount itself is expected to fail.
        std::function<int(lfs_t *)> op;
        int result;
        const char *line; // pattern of the diagnostic, or ""
    };
    const Case cases[] = {
        {"intact", [](Built &) {}, [](lfs_t *l) { return read_file(l, "/d/big"); }, 0, ""},
        {"superblock_magic",
         [](Built &b) {
             // The first byte of the superblock name is changed and the block resealed, so the
             // commit is accepted as sound but no longer names a superblock.
             auto [block, off] = payload(b, "/", TYPE_SUPERBLOCK);
             image_block(b.image, block)[off] ^= 1;
             meta_reseal(&b.image, block);
             // The pair is {0, 1}, so 1 - block is its other half. Byte 4 begins the first tag,
             // right after the revision; with no reseal the checksum fails, and the intact name in
             // this block cannot be used instead.
             image_block(b.image, 1 - block)[4] ^= 1; // the older copy is gone too
         },
         nullptr, LFS_ERR_NOENT, ""},
        {"superblock_version", [](Built &b) { patch_word(b, "/", TYPE_INLINESTRUCT, 0x00030000); },
         nullptr, LFS_ERR_INVAL, "lfs/mount.cpp:[0-9]+:error: Invalid version v3\\.0\n"},
        {"superblock_block_checksum_older_block_serves",
         [](Built &b) {
             const PairLoc *p = layout_pair(b.layout, "/");
             // Byte 8 is the first payload byte, after the revision and one tag. The block is left
             // unsealed on purpose: its checksum fails, and the fetch has to go back to the other
             // block of the pair, from which "/d" still opens.
             image_block(b.image, p->current)[8] ^= 0x40;
         },
         [](lfs_t *l) { return open_dir(l, "/d"); }, 0, ""},
        {"both_superblock_blocks",
         [](Built &b) {
             // The same damage in both halves leaves no block to go back to, so the mount fails.
             image_block(b.image, 0)[8] ^= 0x40;
             image_block(b.image, 1)[8] ^= 0x40;
         },
         nullptr, LFS_ERR_CORRUPT, "lfs/fetch.cpp:[0-9]+:error: Corrupted dir pair at .*\n"},
        {"dirstruct_outside_device", [](Built &b) { patch_word(b, "/d", TYPE_DIRSTRUCT, 1000); },
         [](lfs_t *l) { return open_dir(l, "/d"); }, LFS_ERR_CORRUPT, ""},
        {"ctz_head_outside_device",
         [](Built &b) { patch_word(b, "/d/big", TYPE_CTZSTRUCT, 0xabcdef); },
         [](lfs_t *l) { return read_file(l, "/d/big"); }, LFS_ERR_CORRUPT,
         "lfs/bd.cpp:[0-9]+:error: invalid block abcdef\n"},
        {"ctz_pointer_to_itself",
         [](Built &b) {
             const FileLoc *f = layout_file(b.layout, "/d/big");
             // Word 0 of the block at index 3 should lead to index 2 and now leads to itself. The
             // reader, counting itself at index 2, then takes word 1 as the pointer to index 0,
             // but that word is file data, bytes f4 f5 f6 f7, and no block of this device. Data
             // blocks carry no checksum, so nothing is resealed.
             put32(b.image, f->ctz.blocks[3], 0, f->ctz.blocks[3]);
         },
         [](lfs_t *l) { return read_file(l, "/d/big"); }, LFS_ERR_CORRUPT,
         "lfs/bd.cpp:[0-9]+:error: invalid block [0-9a-f]+\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Mutations edit the image in place, so every row starts from a new fixture.
        Built b = fixture();
        c.mutate(b);
        Outcome o = run(
            b.image, c.op ? c.op : [](lfs_t *) { return 0; });
        EXPECT_EQ(o.result, c.result);
        if (*c.line) {
            // MatchesRegex has to match the whole output, so an additional diagnostic line fails
            // the row as well.
            EXPECT_THAT(o.out, testing::MatchesRegex(c.line));
        } else {
            EXPECT_EQ(o.out, "");
        }
    }
}

TEST(hostile_image, random_damage_never_crashes_or_hangs) {
    const Built valid = fixture();
    // The fixed seed makes a failing round come back on the next run.
    std::mt19937 rng(20261215);
    // Damage stays within the blocks the fixture occupies; a change in an unused block would test
    // nothing.
    const size_t used = static_cast<size_t>(valid.layout.blocks_used) * 4096;
    for (int round = 0; round < 2000; round++) {
        Image img = valid.image;
        int kind = round % 3;
        if (kind == 0) {
            // A few bit flips in the used blocks.
            for (int i = 0; i < 1 + round % 8; i++) {
                // One to eight flips by round number. Two of them may hit the same bit and cancel
                // out.
                size_t at = rng() % used;
                img.bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
        } else if (kind == 1) {
            // A run of random bytes.
            size_t at = rng() % used;
            // The limit is drawn anew on every pass, so the run stops at random: it covers at
            // least one byte, at most 64, and does not go past the used blocks.
            for (size_t i = at; i < std::min(used, at + 1 + rng() % 64); i++) {
                img.bytes[i] = static_cast<uint8_t>(rng());
            }
        } else {
            // Truncated to a random length.
            img.bytes.resize(rng() % img.bytes.size());
        }
        Mounted m(img);
        // A refused mount is a good answer to damage; only an accepted image goes on to the walk.
        if (m.err == 0) {
            testing::internal::CaptureStdout();
            std::vector<std::array<lfs_block_t, 2>> stack;
            long budget = 10000;
            walk(&m.lfs, "", stack, &budget);
            testing::internal::GetCapturedStdout();
            // The walk closes what it opens, so a handle still listed here would mean that an
            // error path in the core left one behind.
            EXPECT_EQ(m.lfs.mlist, nullptr);
        }
    }
}

TEST(hostile_device, every_failed_read_is_returned_not_swallowed) {
    // Mount, list and read the fixture with the Nth device read failing, for
    // every N until a run needs fewer reads than N.
    const Built valid = fixture();
    // The loop has no bound of its own; it ends at the break, once a run finishes before its nth
    // read.
    for (unsigned n = 1;; n++) {
        SCOPED_TRACE(n);
        TestBd bd(valid.image.bytes, 4096);
        bd.fail_read = n;
        lfs_t lfs;
        testing::internal::CaptureStdout();
        int err = lfs_mount(&lfs, &bd.cfg);
        if (err == 0) {
            // The steps run in turn until one fails, so err holds the first failure of the
            // sequence, whichever call met it.
            err = read_file(&lfs, "/d/big");
            if (err == 0) {
                err = open_dir(&lfs, "/d/e");
            }
            lfs_unmount(&lfs);
        }
        testing::internal::GetCapturedStdout();
        // Fewer than n reads means that the planned failure did not happen. This run must succeed,
        // and larger values of n would only repeat it.
        if (bd.reads < n) {
            EXPECT_EQ(err, 0) << "no read failed, so everything succeeds";
            break;
        }
        // A read error is not treated like a bad checksum: answering from the other block of the
        // pair would give 0 here and fail the test.
        EXPECT_EQ(err, LFS_ERR_IO);
    }
}

namespace {

// The fixture for writes: a directory with a skip-list file and an entry
// whose name has the length of a global-state delta, and a directory over
// three pairs.
Built write_fixture() {
    // 8292 bytes, the size that the expected allocator line quotes as ctz.size.
    std::vector<uint8_t> big(2 * 4096 + 100, 0x5a);
    Node s = make_dir("s", {make_text("m", "1"), make_text("n", "2"), make_text("o", "3")});
    // One entry per pair, so the three files spread over three pairs joined by hard tails.
    s.split_after = 1;
    Node root = make_dir(
        "", {make_dir("d", {make_file("big", big, Form::ctz), make_text("name12chars_", "x")}), s,
             make_text("f", "inline")});
    BuildOptions opt;
    // Twice the blocks of the read fixture, because the intact image has to take every write
    // below.
    opt.geo.block_count = 32;
    return build(root, opt);
}

// Turns the name entry of `path` (12 bytes long) into a global-state delta
// with these words.
void plant_gstate(Built &b, uint32_t tag, uint32_t pair0, uint32_t pair1,
                  const char *path = "/d/name12chars_") {
    const EntryLoc *e = layout_entry(b.layout, path, TYPE_REG);
    ASSERT_NE(e, nullptr);
    // The tag is replaced in place, so the payload must keep its length of 12 bytes, or the
    // entries after it would be looked for at the wrong offset. Three words of four bytes fill it
    // exactly. The delta belongs to the pair and not to a file, hence ID_NONE; the former name is
    // gone.
    ASSERT_EQ(meta_retag(&b.image, e->block, e->off, tag_make(TYPE_MOVESTATE, ID_NONE, 12)), 0);
    put32(b.image, e->block, e->off + 4, tag);
    put32(b.image, e->block, e->off + 8, pair0);
    put32(b.image, e->block, e->off + 12, pair1);
    // The delta has to pass the checksum, or the mount would reject the commit and not fold it in.
    meta_reseal(&b.image, e->block);
}

// A bit of every kind of write; the first error.
int write_everything(lfs_t *lfs) {
    // Each step runs only if those before it succeeded, so the result is the first error and later
    // steps do not cover it up.
    int err = lfs_mkdir(lfs, "/new");
    lfs_file_t file{};
    if (!err) {
        err = lfs_file_open(lfs, &file, "/d/new", LFS_O_WRONLY | LFS_O_CREAT);
    }
    if (!err) {
        // 5000 zero bytes are more than one 4096-byte block, so the new file needs a second one.
        static uint8_t data[5000];
        lfs_ssize_t n = lfs_file_write(lfs, &file, data, sizeof(data));
        // The file is closed even when the write failed, as it must not stay on the list of open
        // handles; the write's error takes precedence.
        int cerr = lfs_file_close(lfs, &file);
        err = n < 0 ? n : cerr;
    }
    if (!err) {
        // Source and target lie in different directories, so the rename changes two metadata pairs
        // and goes through the pending-move state.
        err = lfs_rename(lfs, "/f", "/d/f2");
    }
    if (!err) {
        err = lfs_remove(lfs, "/d/big");
    }
    if (!err) {
        err = lfs_setattr(lfs, "/d", 1, "attr", 4);
    }
    return err;
}

int append_to(lfs_t *lfs, const char *path) {
    lfs_file_t file{};
    // There is no LFS_O_CREAT, so the file must exist already: the test wants the damaged entry
    // and not a new one.
    int err = lfs_file_open(lfs, &file, path, LFS_O_WRONLY | LFS_O_APPEND);
    if (err) {
        return err;
    }
    lfs_ssize_t n = lfs_file_write(lfs, &file, "more", 4);
    int cerr = lfs_file_close(lfs, &file);
    return n < 0 ? n : cerr;
}

} // namespace

TEST(hostile_image, writes_to_damaged_images_return_error_codes) {
    struct Case {
        const char *name;
        std::function<void(Built &)> mutate;
        std::function<int(lfs_t *)> op;
        int result;
        const char *line; // pattern of the diagnostic lines, or ""
    };
    const Case cases[] = {
        {"intact", [](Built &) {}, write_everything, 0, ""},
        {"ctz_head_outside_device",
         [](Built &b) { patch_word(b, "/d/big", TYPE_CTZSTRUCT, 0xabcdef); },
         [](lfs_t *l) { return append_to(l, "/d/big"); }, LFS_ERR_CORRUPT,
         "lfs/bd.cpp:[0-9]+:error: invalid block abcdef\n"
         "lfs/alloc.cpp:[0-9]+:debug: lfs_fs_traverseraw lfs_ctz_traverse failed, err: -84, "
         "ctz.head: 11259375, ctz.size: 8292\n"},
        {"move_of_an_entry_its_pair_does_not_hold",
         [](Built &b) {
             const PairLoc *d = layout_pair(b.layout, "/d");
             // Directory d was built with two entries, so id 7 names nothing in its pair. The id
             // sits ten bits up in the tag, 7 << 10 = 0x1c00, which gives the 0x4ff01c00 in the
             // expected line. The mount accepts this state; the repair before the first write
             // fails on it.
             plant_gstate(b, tag_make(TYPE_DELETE, 7, 0), d->pair[0], d->pair[1]);
         },
         write_everything, LFS_ERR_CORRUPT,
         "lfs/mount.cpp:[0-9]+:debug: Found pending gstate 0x4ff01c00[0-9a-f]{16}\n"
         "lfs/repair.cpp:[0-9]+:debug: Fixing move \\{0x[0-9a-f]+, 0x[0-9a-f]+\\} 0x7\n"},
        {"orphan_count_above_what_one_step_clears",
         [](Built &b) { plant_gstate(b, 0x800002fe, 0, 0); }, write_everything, 0,
         "lfs/mount.cpp:[0-9]+:debug: Found pending gstate 0x800002fe0000000000000000\n"},
        {"directory_pairs_in_a_loop",
         [](Built &b) {
             // The pair at index 1 gets a hard tail to itself, so following the chain of the
             // directory does not reach an end.
             const PairLoc *p = layout_pair(b.layout, "/s", 1);
             for (const EntryLoc &e : p->entries) {
                 if (tag_type(e.tag) == TYPE_HARDTAIL) {
                     put32(b.image, e.block, e.off + 4, p->pair[0]);
                     put32(b.image, e.block, e.off + 8, p->pair[1]);
                 }
             }
             // Sealed again after the edits, so that the loop itself has to be noticed and not a
             // bad checksum.
             meta_reseal(&b.image, p->current);
         },
         [](lfs_t *l) { return lfs_mkdir(l, "/s/a"); }, LFS_ERR_CORRUPT, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built b = write_fixture();
        c.mutate(b);
        // The same with the name cache: a loop of pairs stays an error.
        for (lfs_size_t cache : {0, 1 << 16}) {
            // The image is passed as const, so writes made in the run without the cache do not
            // reach the run with it.
            Outcome o = run(b.image, c.op, cache);
            EXPECT_EQ(o.result, c.result) << cache;
            if (*c.line) {
                EXPECT_THAT(o.out, testing::MatchesRegex(c.line)) << cache;
            } else {
                EXPECT_EQ(o.out, "") << cache;
            }
        }
    }
}

TEST(hostile_image, random_damage_then_writes_never_crash_or_hang) {
    const Built valid = write_fixture();
    std::mt19937 rng(20261216);
    const size_t used = static_cast<size_t>(valid.layout.blocks_used) * 4096;
    for (int round = 0; round < 600; round++) {
        Image img = valid.image;
        for (int i = 0; i < 1 + round % 6; i++) {
            size_t at = rng() % used;
            img.bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        Mounted m(img);
        if (m.err == 0) {
            testing::internal::CaptureStdout();
            // The result is ignored, since any error code will do. The walk that follows reads
            // whatever the writes left behind, even if they stopped halfway.
            write_everything(&m.lfs);
            std::vector<std::array<lfs_block_t, 2>> stack;
            long budget = 10000;
            walk(&m.lfs, "", stack, &budget);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(m.lfs.mlist, nullptr);
        }
    }
}

TEST(hostile_image, random_damage_then_writes_give_the_same_with_the_name_cache) {
    // The cache answers from what a fetch checked: on damaged images too,
    // every result, line and byte written is that of an instance without it.
    const Built valid = write_fixture();
    std::mt19937 rng(20261217);
    const size_t used = static_cast<size_t>(valid.layout.blocks_used) * 4096;
    for (int round = 0; round < 300; round++) {
        Image img = valid.image;
        for (int i = 0; i < 1 + round % 6; i++) {
            size_t at = rng() % used;
            img.bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        Mounted off(img);
        Mounted on(img, 1 << 16);
        // Fatal, because the comparisons below make sense only when both instances got equally
        // far.
        ASSERT_EQ(off.err, on.err) << round;
        ASSERT_EQ(off.out, on.out) << round;
        if (off.err == 0) {
            int res[2];
            std::string out[2];
            Mounted *m[2] = {&off, &on};
            for (int i = 0; i < 2; i++) {
                out[i] = printed([&] {
                    // The walk runs inside the same capture, so diagnostics from reading back are
                    // compared along with those from the writes.
                    res[i] = write_everything(&m[i]->lfs);
                    std::vector<std::array<lfs_block_t, 2>> stack;
                    long budget = 10000;
                    walk(&m[i]->lfs, "", stack, &budget);
                });
            }
            EXPECT_EQ(res[0], res[1]) << round;
            EXPECT_EQ(out[0], out[1]) << round;
            // EXPECT_TRUE on the comparison reports the round without printing two whole devices.
            EXPECT_TRUE(off.bd->bytes == on.bd->bytes) << round;
        }
    }
}

TEST(pending_move_image, a_name_in_a_later_pair_of_the_directory_is_found) {
    // Directory d over two pairs; the first ends with a deleted name that
    // sorts after the second pair's name, and holds the source of a pending
    // move (id 0), as a power loss in the middle of a rename leaves it.
    Node z = make_text("z", "gone");
    // The name stays in the log, followed by its deletion, so a lookup still comes across it.
    z.removed = true;
    Node d = make_dir("d", {make_text("a", "moved"), make_text("b", "b"), z, make_text("m", "m")});
    d.split_after = 3;
    BuildOptions opt;
    // Sorting would place "m" before "z" and undo the case: the deleted "z" has to stand in the
    // first pair while "m" is in the second.
    opt.sort_names = false;
    Built b = build(make_dir("", {d, make_text("name12chars_", "x")}), opt);
    const PairLoc *first = layout_pair(b.layout, "/d");
    // The delta sits in a root entry, outside d, so the ids in d stay as built and id 0 is "a".
    plant_gstate(b, tag_make(TYPE_DELETE, 0, 0), first->pair[0], first->pair[1], "/name12chars_");

    Mounted m(b.image);
    ASSERT_EQ(m.err, 0);
    struct lfs_info info;
    // "m" sorts before the deleted "z". A lookup that took "z" for a live name would stop in the
    // first pair and miss it.
    EXPECT_EQ(lfs_stat(&m.lfs, "/d/m", &info), 0);
    EXPECT_EQ(lfs_stat(&m.lfs, "/d/b", &info), 0);
    // The pending move hides its source, id 0, while its neighbour "b" stays visible.
    EXPECT_EQ(lfs_stat(&m.lfs, "/d/a", &info), LFS_ERR_NOENT);
}
