/*
 * Tests opening, reading and seeking files, and creating one, on instances mounted over images
 * built from Node trees. File contents come from pattern, so bytes read back can be compared with
 * the same call's result. An open file or directory is linked into the instance's mlist, and
 * several tests inspect that list, because an lfs_file_t left in it after going out of scope would
 * dangle. The two broken-list tests alter the image bytes after build and before Mounted is
 * constructed.
 */
#include "mounted.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

using namespace imgbuild;

namespace {

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) {
        // The product alone repeats every 256 bytes and would make all blocks look alike. The
        // quotient shifts it: byte 0 is 0, byte 256 is 1 and byte 4096 is 16, so data taken from
        // the wrong block shows up.
        data[i] = static_cast<uint8_t>(i * 131 + i / 251);
    }
    return data;
}

// Reads the whole file in pieces of `chunk` bytes.
std::vector<uint8_t> read_all(lfs_t *lfs, const char *path, lfs_size_t chunk, int *err) {
    lfs_file_t file{};
    std::vector<uint8_t> out;
    *err = lfs_file_open(lfs, &file, path, LFS_O_RDONLY);
    if (*err) {
        return out;
    }
    std::vector<uint8_t> buf(chunk);
    lfs_ssize_t n;
    while ((n = lfs_file_read(lfs, &file, buf.data(), chunk)) > 0) {
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    *err = n < 0 ? n : lfs_file_close(lfs, &file);
    // The file is closed after a failed read too, so that it leaves mlist before its storage goes.
    // That close result is dropped so the read error is what the caller sees.
    if (n < 0) {
        lfs_file_close(lfs, &file);
    }
    return out;
}

} // namespace

TEST(file_ctz, index_of_positions) {
    TestBd bd(4096, 4);
    lfs_t lfs;
    ASSERT_EQ(lfs_init(&lfs, &bd.cfg), 0);
    struct Case {
        lfs_off_t pos;
        int index;
        lfs_off_t off;
    };
    // Block 0 is all data, while block n starts with one 4-byte pointer more than the number of
    // trailing zero bits in n. Blocks 1 to 4 thus lose 4, 8, 4 and 12 bytes. Block 1 holds 4092
    // bytes, so position 8188 = 4096 + 4092 is the first in block 2, at offset 8 just behind its
    // two pointers.
    const Case cases[] = {
        {0, 0, 0},    {4095, 0, 4095}, {4096, 1, 4},   {8187, 1, 4095},
        {8188, 2, 8}, {12276, 3, 4},   {16368, 4, 12},
    };
    for (const Case &c : cases) {
        // The call takes a file position here and replaces it with the offset inside the block, so
        // the table value is copied first.
        lfs_off_t off = c.pos;
        EXPECT_EQ(lfs_ctz_index(&lfs, &off), c.index) << c.pos;
        EXPECT_EQ(off, c.off) << c.pos;
    }
    lfs_deinit(&lfs);
}

TEST(file_read, contents_of_every_form_and_size) {
    // The sizes sit around the block edges: 4096 fills block 0 exactly, 4097 needs a second block,
    // and 8188 fills that one to its last byte.
    const size_t sizes[] = {0, 1, 100, 4095, 4096, 4097, 8188, 20000, 70000};
    Node root = make_dir("");
    for (size_t size : sizes) {
        root.children.push_back(make_file("c" + std::to_string(size), pattern(size), Form::ctz));
    }
    root.children.push_back(make_file("inline", pattern(500), Form::inline_data));
    root.children.push_back(make_file("empty", {}, Form::inline_data));
    BuildOptions opt;
    opt.geo.block_count = 64;
    opt.inline_max = 1022;
    Built built = build(root, opt);
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    for (const Node &node : root.children) {
        SCOPED_TRACE(node.name);
        // The pieces range from single bytes to more than the largest file, so reads within a
        // block, across blocks and past the end are all covered.
        for (lfs_size_t chunk : {1u, 7u, 4096u, 100000u}) {
            int err;
            std::vector<uint8_t> got = read_all(&m.lfs, ("/" + node.name).c_str(), chunk, &err);
            EXPECT_EQ(err, 0);
            EXPECT_TRUE(got == node.data) << "chunk " << chunk << ": " << got.size();
        }
    }
    // read_all closes what it opens, so the list of open files must be empty again.
    EXPECT_EQ(m.lfs.mlist, nullptr);
}

TEST(file_seek, positions_and_limits) {
    Built built = build(make_dir("", {make_file("f", pattern(10000), Form::ctz)}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    lfs_file_t file{};
    ASSERT_EQ(lfs_file_open(&m.lfs, &file, "f", LFS_O_RDONLY), 0);
    EXPECT_EQ(lfs_file_size(&m.lfs, &file), 10000);
    EXPECT_EQ(lfs_file_seek(&m.lfs, &file, 0, LFS_SEEK_END), 10000);
    uint8_t buf[16];
    EXPECT_EQ(lfs_file_read(&m.lfs, &file, buf, 16), 0) << "nothing at the end";
    EXPECT_EQ(lfs_file_seek(&m.lfs, &file, 5000, LFS_SEEK_SET), 5000);
    // 5000 - 6000 would be -1000. The seek is refused and the position must stay at 5000, which
    // the next two calls rely on: tell reports it, and -1000 from there gives 4000.
    EXPECT_EQ(lfs_file_seek(&m.lfs, &file, -6000, LFS_SEEK_CUR), LFS_ERR_INVAL);
    EXPECT_EQ(lfs_file_tell(&m.lfs, &file), 5000);
    EXPECT_EQ(lfs_file_seek(&m.lfs, &file, -1000, LFS_SEEK_CUR), 4000);
    ASSERT_EQ(lfs_file_read(&m.lfs, &file, buf, 16), 16);
    std::vector<uint8_t> want = pattern(10000);
    EXPECT_EQ(memcmp(buf, &want[4000], 16), 0);
    EXPECT_EQ(lfs_file_seek(&m.lfs, &file, 20000, LFS_SEEK_SET), 20000)
        << "past the end is allowed";
    // A position of 20000 in a 10000-byte file is accepted by the seek, but a read there returns 0
    // bytes and no error.
    EXPECT_EQ(lfs_file_read(&m.lfs, &file, buf, 16), 0);
    EXPECT_EQ(lfs_file_rewind(&m.lfs, &file), 0);
    ASSERT_EQ(lfs_file_read(&m.lfs, &file, buf, 16), 16);
    EXPECT_EQ(memcmp(buf, want.data(), 16), 0);

    struct lfs_info info {};
    ASSERT_EQ(lfs_fstat(&m.lfs, &file, &info), 0);
    EXPECT_STREQ(info.name, "f");
    EXPECT_EQ(info.size, 10000u);
    EXPECT_EQ(lfs_file_close(&m.lfs, &file), 0);
}

TEST(file_open, errors_leave_nothing_registered) {
    Built built = build(make_dir("", {make_dir("d"), make_text("f", "x")}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    struct Case {
        const char *path;
        int flags;
        int err;
    };
    const Case cases[] = {
        {"d", LFS_O_RDONLY, LFS_ERR_ISDIR},       {"/", LFS_O_RDONLY, LFS_ERR_ISDIR},
        {"missing", LFS_O_RDONLY, LFS_ERR_NOENT}, {"nodir/x", LFS_O_RDONLY, LFS_ERR_NOENT},
        {"f/x", LFS_O_RDONLY, LFS_ERR_NOTDIR},    {"f", LFS_O_RDONLY | LFS_O_EXCL, LFS_ERR_EXIST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        lfs_file_t file{};
        EXPECT_EQ(lfs_file_open(&m.lfs, &file, c.path, c.flags), c.err);
        // The file variable ends with this iteration, so a failed open must not leave it linked in
        // the list.
        EXPECT_EQ(m.lfs.mlist, nullptr);
    }
    // The mount and the failed opens together may only have read from the device.
    for (const TestBd::Call &call : m.bd->calls) {
        EXPECT_EQ(call.op, 'r');
    }
}

TEST(file_open, default_configuration_per_instance) {
    Built built = build(make_dir("", {make_text("f", "x")}));
    // Two separate instances over the same image, so that the defaults can be compared within an
    // instance and between instances.
    Mounted a(built.image), b(built.image);
    ASSERT_EQ(a.err, 0);
    ASSERT_EQ(b.err, 0);
    EXPECT_EQ(lfs_file_open(nullptr, nullptr, "f", LFS_O_RDONLY), -1);
    lfs_file_t f1{}, f2{}, f3{};
    ASSERT_EQ(lfs_file_open(&a.lfs, &f1, "f", LFS_O_RDONLY), 0);
    ASSERT_EQ(lfs_file_open(&a.lfs, &f2, "f", LFS_O_RDONLY), 0);
    ASSERT_EQ(lfs_file_open(&b.lfs, &f3, "f", LFS_O_RDONLY), 0);
    // Files opened without a configuration share one belonging to their instance, which find_cfg
    // returns for that instance.
    EXPECT_EQ(f1.cfg, f2.cfg);
    EXPECT_NE(f1.cfg, f3.cfg);
    EXPECT_EQ(find_cfg(&a.lfs), f1.cfg);
    lfs_file_close(&a.lfs, &f1);
    lfs_file_close(&a.lfs, &f2);
    lfs_file_close(&b.lfs, &f3);
}

TEST(file_open, user_attributes_are_read) {
    Node file = make_text("f", "x");
    file.attrs.push_back({0x74, {1, 2, 3, 4}});
    Built built = build(make_dir("", {file}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    uint8_t mtime[8];
    uint8_t missing[2] = {9, 9};
    // Filled with a non-zero value so the test can tell that the 4 bytes beyond the stored
    // attribute are written as zeros.
    memset(mtime, 0x55, sizeof(mtime));
    struct lfs_attr attrs[] = {{0x74, mtime, sizeof(mtime)}, {0x63, missing, sizeof(missing)}};
    struct lfs_file_config cfg = {nullptr, attrs, 2};
    lfs_file_t f{};
    ASSERT_EQ(lfs_file_opencfg(&m.lfs, &f, "f", LFS_O_RDONLY, &cfg), 0);
    const uint8_t want[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(mtime, want, 8), 0);
    EXPECT_EQ(missing[0], 9) << "an absent attribute leaves the buffer alone";
    lfs_file_close(&m.lfs, &f);
}

TEST(file_read, broken_skip_list_is_an_error) {
    BuildOptions opt;
    opt.geo.block_count = 16;
    // 3 * 4096 is 12288 bytes, but three blocks hold only 12276 because of their pointers. The
    // last 12 bytes go into a fourth block, the head, and reading from position 0 has to follow
    // its pointer.
    Built built = build(make_dir("", {make_file("f", pattern(3 * 4096), Form::ctz)}), opt);
    const FileLoc *loc = layout_file(built.layout, "/f");
    ASSERT_NE(loc, nullptr);
    ASSERT_GE(loc->ctz.blocks.size(), 3u);
    // The head's first pointer names a block outside the device.
    uint8_t *head = &built.image.bytes[static_cast<size_t>(loc->ctz.head) * 4096];
    head[0] = 0xf0;
    head[1] = 0xff;
    head[2] = 0;
    head[3] = 0;
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    lfs_file_t f{};
    // Opening still succeeds, and the bad pointer is met only when the read looks for the first
    // block.
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "f", LFS_O_RDONLY), 0);
    uint8_t buf[16];
    testing::internal::CaptureStdout();
    EXPECT_EQ(lfs_file_read(&m.lfs, &f, buf, 16), LFS_ERR_CORRUPT);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::MatchesRegex("lfs/bd.cpp:[0-9]+:error: invalid block fff0\n"));
    EXPECT_EQ(lfs_file_close(&m.lfs, &f), 0);
}

TEST(file_opencfgat, opens_entries_of_an_open_directory) {
    Node d = make_dir("d", {make_file("a", pattern(10000), Form::ctz), make_text("b", "bee"),
                            make_file("c", pattern(300), Form::inline_data), make_dir("s"),
                            make_file("t", {}, Form::ctz)});
    // Spreads the directory's entries over more than one metadata pair, so the pair in dir.m
    // changes while the listing advances.
    d.split_after = 2;
    BuildOptions opt;
    opt.geo.block_count = 32;
    opt.inline_max = 1022;
    Built built = build(make_dir("", {d}), opt);
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    // One buffer serves the files opened with this cfg, so each must be closed before the next is
    // opened. read_all uses the default configuration and can run while such a file is open.
    uint8_t cache[256];
    const struct lfs_file_config cfg = {cache, nullptr, 0};

    // Each file just listed opens in the pair the listing is on and reads
    // as when opened by path.
    lfs_dir_t dir{};
    ASSERT_EQ(lfs_dir_open(&m.lfs, &dir, "/d"), 0);
    struct lfs_info info;
    int files = 0;
    while (lfs_dir_read(&m.lfs, &dir, &info) == 1) {
        if (info.type != LFS_TYPE_REG) {
            continue;
        }
        SCOPED_TRACE(info.name);
        files++;
        // Cleared so that only the reads made by the following open are checked. They must stay in
        // the current block of the listing's pair, which shows that the search did not start again
        // from the first pair.
        m.bd->calls.clear();
        lfs_file_t file{};
        ASSERT_EQ(lfs_file_opencfgat(&m.lfs, &file, &dir, info.name, LFS_O_RDONLY, &cfg), 0);
        for (const TestBd::Call &call : m.bd->calls) {
            EXPECT_EQ(call.block, dir.m.pair[0]);
        }
        EXPECT_EQ(file.cache.buffer, cache);
        // One byte more than the file holds, so that the returned count proves the read stops at
        // the file size. This also gives the empty file "t" a real buffer.
        std::vector<uint8_t> got(info.size + 1);
        EXPECT_EQ(lfs_file_read(&m.lfs, &file, got.data(), info.size + 1),
                  static_cast<lfs_ssize_t>(info.size));
        got.resize(info.size);
        int err;
        EXPECT_TRUE(got == read_all(&m.lfs, ("/d/" + std::string(info.name)).c_str(), 100, &err));
        EXPECT_EQ(lfs_file_close(&m.lfs, &file), 0);
    }
    // "a", "b", "c" and "t"; directories such as "s" are skipped by the type test.
    EXPECT_EQ(files, 4);

    // Names other than the last listed are looked up from the first pair.
    struct Case {
        const char *name;
        int flags;
        int err;
    };
    // Only a plain name inside the directory is accepted. Empty names, dots and anything with a
    // slash give LFS_ERR_INVAL, and asking for creation does not change that.
    const Case cases[] = {
        {"a", LFS_O_RDONLY, 0},
        {"b", LFS_O_RDONLY, 0},
        {"s", LFS_O_RDONLY, LFS_ERR_ISDIR},
        {"missing", LFS_O_RDONLY, LFS_ERR_NOENT},
        {"b", LFS_O_RDONLY | LFS_O_EXCL, LFS_ERR_EXIST},
        {"", LFS_O_RDONLY, LFS_ERR_INVAL},
        {".", LFS_O_RDONLY, LFS_ERR_INVAL},
        {"..", LFS_O_RDONLY, LFS_ERR_INVAL},
        {"s/x", LFS_O_RDONLY, LFS_ERR_INVAL},
        {"s/x", LFS_O_RDWR | LFS_O_CREAT, LFS_ERR_INVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lfs_file_t file{};
        EXPECT_EQ(lfs_file_opencfgat(&m.lfs, &file, &dir, c.name, c.flags, &cfg), c.err);
        if (c.err == 0) {
            // The newest open goes to the front of mlist. After a close or a failed open, the
            // directory, which stays open throughout, must be at the front again.
            EXPECT_EQ(m.lfs.mlist, reinterpret_cast<lfs_mlist *>(&file));
            EXPECT_EQ(lfs_file_close(&m.lfs, &file), 0);
        }
        EXPECT_EQ(m.lfs.mlist, reinterpret_cast<lfs_mlist *>(&dir));
    }

    // A missing name is created in the directory, which lists it next.
    lfs_file_t made{};
    ASSERT_EQ(lfs_file_opencfgat(&m.lfs, &made, &dir, "new", LFS_O_WRONLY | LFS_O_CREAT, &cfg), 0);
    EXPECT_EQ(lfs_file_write(&m.lfs, &made, "new bytes", 9), 9);
    // Closing commits the written data and size, so it has to come before the listing is checked.
    // The rewind then starts the listing from the beginning.
    EXPECT_EQ(lfs_file_close(&m.lfs, &made), 0);
    ASSERT_EQ(lfs_dir_rewind(&m.lfs, &dir), 0);
    bool listed = false;
    while (lfs_dir_read(&m.lfs, &dir, &info) == 1) {
        listed |= strcmp(info.name, "new") == 0 && info.size == 9;
    }
    EXPECT_TRUE(listed);
    int err;
    EXPECT_TRUE(read_all(&m.lfs, "/d/new", 4, &err) ==
                std::vector<uint8_t>({'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'}));
    lfs_dir_close(&m.lfs, &dir);
}

// Read in pieces of any size, a file whose skip list breaks part-way yields
// exactly the bytes, and stops at exactly the position, of a reader going one
// byte at a time.
TEST(file_read, broken_skip_list_stops_where_a_byte_reader_stops) {
    BuildOptions opt;
    opt.geo.block_count = 16;
    Built built = build(make_dir("", {make_file("f", pattern(18000), Form::ctz)}), opt);
    const FileLoc *loc = layout_file(built.layout, "/f");
    ASSERT_NE(loc, nullptr);
    // Four blocks hold 16368 bytes, so 18000 bytes need a fifth, the head with index 4. Its three
    // pointers name blocks 3, 2 and 0, which is why block 0 can be reached without passing through
    // block 2.
    ASSERT_EQ(loc->ctz.blocks.size(), 5u);
    // Block 2's pointer to block 1 names a block outside the device: blocks
    // 1 and 2 can no longer be located, block 0 still can.
    uint8_t *two = &built.image.bytes[static_cast<size_t>(loc->ctz.blocks[2]) * 4096];
    two[0] = 0xf0;
    two[1] = 0xff;
    two[2] = 0;
    two[3] = 0;
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);

    // Opens the file afresh and reads until a call returns anything but a full piece. It uses
    // EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
    auto read_until_error = [&](lfs_size_t chunk) {
        lfs_file_t file{};
        EXPECT_EQ(lfs_file_open(&m.lfs, &file, "f", LFS_O_RDONLY), 0);
        std::vector<uint8_t> got, buf(chunk);
        lfs_ssize_t res;
        testing::internal::CaptureStdout();
        do {
            // A failing read returns an error code instead of a count, so the bytes delivered are
            // taken from how far the position moved. With pieces of 1000, four reads reach 4000
            // and the fifth adds 96 bytes before failing at 4096.
            lfs_soff_t before = lfs_file_tell(&m.lfs, &file);
            res = lfs_file_read(&m.lfs, &file, buf.data(), chunk);
            lfs_soff_t after = lfs_file_tell(&m.lfs, &file);
            got.insert(got.end(), buf.begin(), buf.begin() + (after - before));
        } while (res == static_cast<lfs_ssize_t>(chunk));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(res, LFS_ERR_CORRUPT);
        lfs_file_close(&m.lfs, &file);
        return got;
    };
    std::vector<uint8_t> by_byte = read_until_error(1);
    ASSERT_EQ(by_byte.size(), 4096u);
    EXPECT_TRUE(std::equal(by_byte.begin(), by_byte.end(), pattern(4096).begin()));
    // 7 and 1000 do not divide 4096, so the failing read delivers some bytes first. 256 and 4096
    // do, so it delivers none. 5000 and 32768 meet the break in the very first read.
    for (lfs_size_t chunk : {7u, 256u, 1000u, 4096u, 5000u, 32768u}) {
        EXPECT_TRUE(read_until_error(chunk) == by_byte) << chunk;
    }
}
