// trelvik-mount's operations as a POSIX filesystem behaves, driven in
// process: a file removed while open keeps its blocks from the allocator
// until its last close, FUSE's hidden name for it lives in memory only,
// names over the image's limit are too long for every operation, and
// directory times are shown at once and stored in a batch.
#include "harness.h"
#include "mount/volume.h"
#include "volume_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>

using namespace imgbuild;

namespace {

constexpr time_t OLD = 1000000000;

std::string counting(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = char(i * 7 + i / 251 + size_t(seed));
    }
    return s;
}

std::string read_all(volume *v, open_file *f, size_t size) {
    std::string data(size + 10, '\0');
    int n = volume_read(v, f, data.data(), data.size(), 0);
    EXPECT_GE(n, 0);
    data.resize(size_t(std::max(n, 0)));
    return data;
}

fsblkcnt_t free_blocks(volume *v) {
    struct statvfs st;
    EXPECT_EQ(volume_statfs(v, &st), 0);
    return st.f_bfree;
}

std::vector<std::string> names_in(volume *v, const char *dir) {
    std::vector<std::string> names;
    EXPECT_EQ(volume_readdir(v, dir, 0,
                             [&](const char *name, const struct stat &, off_t) {
                                 names.push_back(name);
                                 return true;
                             }),
              0);
    return names;
}

// The blocks of a file removed while a reader has it open are not handed to
// the next writer: the reader still reads the old bytes, and the space is
// free once it closes.
TEST(VolumePosix, RemovedOpenFileKeepsItsBlocksUntilItsLastClose) {
    const std::string old_data = counting(60000, 1);
    image_file img(make_dir("", {make_file("old", {old_data.begin(), old_data.end()})}), 48);
    volume v;
    mount(&v, img.path, true);
    open_file *reader;
    ASSERT_EQ(volume_open(&v, "/old", O_RDONLY, &reader), 0);
    fsblkcnt_t before = free_blocks(&v);
    ASSERT_EQ(volume_unlink(&v, "/old"), 0);
    EXPECT_EQ(free_blocks(&v), before);

    struct stat st;
    ASSERT_EQ(volume_getattr(&v, nullptr, reader, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 60000);

    // Writes that need most of the free space.
    open_file *writer;
    ASSERT_EQ(volume_create(&v, "/new", O_RDWR | O_CREAT, &writer), 0);
    std::string new_data = counting(size_t(before - 8) * 4000, 2);
    EXPECT_EQ(volume_write(&v, writer, new_data.data(), new_data.size(), 0), int(new_data.size()));
    EXPECT_EQ(volume_release(&v, writer), 0);
    EXPECT_TRUE(read_all(&v, reader, old_data.size()) == old_data);

    fsblkcnt_t held = free_blocks(&v);
    EXPECT_EQ(volume_release(&v, reader), 0);
    EXPECT_GE(free_blocks(&v), held + 15); // 60000 bytes are 15 blocks
}

// FUSE's rename of an open file to its hidden name removes the file; the
// hidden name answers for the open file until the last close and is never
// written. A closed file renamed to such a name is renamed.
TEST(VolumePosix, HiddenNameOfARemovedFileLivesInMemoryOnly) {
    image_file img(make_dir("", {make_text("x", "hello"), make_text("y", "why")}), 32);
    const char *hidden = "/.fuse_hidden0000000200000001";
    {
        volume v;
        mount(&v, img.path, true);
        open_file *f;
        ASSERT_EQ(volume_open(&v, "/x", O_RDWR, &f), 0);
        struct stat st;
        ASSERT_EQ(volume_getattr(&v, hidden, nullptr, &st), -ENOENT);
        ASSERT_EQ(volume_rename(&v, "/x", hidden, 0), 0);
        EXPECT_EQ(volume_getattr(&v, "/x", nullptr, &st), -ENOENT);
        ASSERT_EQ(volume_getattr(&v, hidden, nullptr, &st), 0);
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(st.st_size, 5);
        EXPECT_EQ(names_in(&v, "/"), (std::vector<std::string>{".", "..", "y"}));
        EXPECT_EQ(volume_truncate(&v, hidden, nullptr, 2), 0);
        const timespec times[2] = {{0, UTIME_OMIT}, {OLD, 0}};
        EXPECT_EQ(volume_utimens(&v, hidden, times), 0);
        ASSERT_EQ(volume_getattr(&v, hidden, nullptr, &st), 0);
        EXPECT_EQ(st.st_size, 2);
        EXPECT_EQ(st.st_mtime, OLD);
        EXPECT_EQ(read_all(&v, f, 2), "he");
        EXPECT_EQ(volume_release(&v, f), 0);
        // FUSE's removal of the hidden name after the last close finds
        // nothing left to remove.
        EXPECT_EQ(volume_getattr(&v, hidden, nullptr, &st), -ENOENT);
        EXPECT_EQ(volume_unlink(&v, hidden), -ENOENT);

        ASSERT_EQ(volume_rename(&v, "/y", "/.fuse_hidden0000000300000001", 0), 0);
    }
    volume v;
    mount(&v, img.path, false);
    EXPECT_EQ(names_in(&v, "/"),
              (std::vector<std::string>{".", "..", ".fuse_hidden0000000300000001"}));
}

// Every operation that takes a path refuses a component over the image's
// name limit, whether or not it exists, and also below it.
TEST(VolumePosix, NamesOverTheLimitAreTooLongForEveryOperation) {
    image_file img(make_dir("", {make_text("f", "f"), make_dir("d")}), 32);
    volume v;
    mount(&v, img.path, true);
    const std::string over = "/" + std::string(v.lfs.name_max + 1, 'n');
    const std::string deep = "/d" + over + "/x";
    const char *o = over.c_str();
    struct stat st;
    open_file *f;
    char buf[8];
    const std::pair<const char *, int> calls[] = {
        {"getattr", volume_getattr(&v, o, nullptr, &st)},
        {"getattr below", volume_getattr(&v, deep.c_str(), nullptr, &st)},
        {"open", volume_open(&v, o, O_RDONLY, &f)},
        {"create", volume_create(&v, o, O_WRONLY | O_CREAT, &f)},
        {"truncate", volume_truncate(&v, o, nullptr, 0)},
        {"mkdir", volume_mkdir(&v, o)},
        {"unlink", volume_unlink(&v, o)},
        {"rmdir", volume_rmdir(&v, o)},
        {"rename from", volume_rename(&v, o, "/g", 0)},
        {"rename to", volume_rename(&v, "/f", o, 0)},
        {"utimens", volume_utimens(&v, o, nullptr)},
        {"getxattr", volume_getxattr(&v, o, "user.0x42", buf, sizeof buf)},
        {"setxattr", volume_setxattr(&v, o, "user.0x42", "v", 1, 0)},
        {"removexattr", volume_removexattr(&v, o, "user.0x42")},
    };
    for (auto &[call, res] : calls) {
        EXPECT_EQ(res, -ENAMETOOLONG) << call;
    }
    // At the limit: an ordinary missing name.
    const std::string fits = "/" + std::string(v.lfs.name_max, 'n');
    EXPECT_EQ(volume_getattr(&v, fits.c_str(), nullptr, &st), -ENOENT);
}

// A change of a directory's entries shows at once as its time, costs no
// commit of its own, and is stored at unmount; the moved pending time of a
// renamed directory goes with it.
TEST(VolumePosix, DirectoryTimesArePendingThenStoredAtUnmount) {
    image_file img(make_dir("", {make_dir("d"), make_dir("e")}), 32);
    time_t before = time(nullptr);
    {
        volume v;
        mount(&v, img.path, true);
        const timespec old[2] = {{0, UTIME_OMIT}, {OLD, 0}};
        ASSERT_EQ(volume_utimens(&v, "/d", old), 0);
        ASSERT_EQ(volume_utimens(&v, "/e", old), 0);
        open_file *f;
        ASSERT_EQ(volume_create(&v, "/d/f", O_WRONLY | O_CREAT, &f), 0);
        ASSERT_EQ(volume_release(&v, f), 0);
        ASSERT_EQ(volume_mkdir(&v, "/e/sub"), 0);
        ASSERT_EQ(volume_rename(&v, "/e", "/e2", 0), 0);
        struct stat st;
        for (const char *dir : {"/d", "/e2", "/e2/sub"}) {
            ASSERT_EQ(volume_getattr(&v, dir, nullptr, &st), 0) << dir;
            EXPECT_GE(st.st_mtime, before) << dir;
        }
        // Not in the image yet.
        volume other;
        mount(&other, img.path, false);
        ASSERT_EQ(volume_getattr(&other, "/d", nullptr, &st), 0);
        EXPECT_EQ(st.st_mtime, OLD);
    }
    volume v;
    mount(&v, img.path, false);
    struct stat st;
    for (const char *dir : {"/d", "/e2", "/e2/sub"}) {
        ASSERT_EQ(volume_getattr(&v, dir, nullptr, &st), 0) << dir;
        EXPECT_GE(st.st_mtime, before) << dir;
        EXPECT_LE(st.st_mtime, time(nullptr)) << dir;
    }
}

} // namespace
