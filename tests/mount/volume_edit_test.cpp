// The changing side of trelvik-mount's operations, driven in process on
// images written by the image builder: every change reaches the image and
// survives a fresh mount, the core's errors arrive as errno values, times
// follow writes and utimens, open files follow renames and removals, and
// damage or a full device fail the operation alone.
#include "harness.h"
#include "mount/volume.h"
#include "volume_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/xattr.h>

using namespace imgbuild;
using harness::temp_dir;

namespace {

// i * 7 alone would repeat after 256 bytes; i / 251 shifts the pattern so that blocks differ. Byte
// 0 is 0, while byte 4096 is 28672 + 16, cut to 16, so a block read from the wrong place is
// noticed.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) {
        data[i] = uint8_t(i * 7 + i / 251);
    }
    return data;
}

// Built from the byte range and not from a C string, so zero bytes are kept.
std::string text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The tests rely on these details: small.txt has a stored time, 1700000000 as four bytes with the
// lowest first, and a second attribute 0x63; odd.txt has no time; big.bin needs several blocks;
// sub is not empty.
Node edit_tree() {
    Node small = make_text("small.txt", "hello\n");
    small.attrs = {{0x74, {0x00, 0xf1, 0x53, 0x65}}, {0x63, {1, 2, 3, 4}}};
    return make_dir("", {small, make_text("wide.txt", "wide\n"), make_text("odd.txt", "odd\n"),
                         make_file("big.bin", counting(20000)), make_file("empty", {}),
                         make_dir("sub", {make_text("x", "x")})});
}

// Every entry below `path`: "dir", or "file:" + contents, with the user
// attributes other than the time as " [type=value]".
void walk(volume *v, const std::string &path, std::map<std::string, std::string> *out) {
    // The entries are copied first and visited after volume_readdir has returned, so files are
    // opened and directories entered outside the callback.
    std::vector<std::pair<std::string, uint8_t>> entries;
    // The root is passed as an empty path so that the names below it come out as "/a.txt" and not
    // "//a.txt".
    ASSERT_EQ(volume_readdir(v, path.empty() ? "/" : path.c_str(), 0,
                             [&](const char *name, const struct stat &st, off_t) {
                                 // Without this test "." would lead the recursion back into the
                                 // same directory without end.
                                 if (strcmp(name, ".") && strcmp(name, "..")) {
                                     entries.emplace_back(name, S_ISDIR(st.st_mode) ? LFS_TYPE_DIR
                                                                                    : LFS_TYPE_REG);
                                 }
                                 return true;
                             }),
              0)
        << path;
    for (auto &[name, type] : entries) {
        std::string child = path + "/" + name;
        std::string what = "dir";
        if (type == LFS_TYPE_REG) {
            open_file *f;
            EXPECT_EQ(volume_open(v, child.c_str(), O_RDONLY, &f), 0) << child;
            // Larger than the files in these tests, the longest having 20000 bytes, so one read
            // returns the whole contents.
            std::string data(70000, '\0');
            int n = volume_read(v, f, data.data(), data.size(), 0);
            EXPECT_GE(n, 0) << child;
            EXPECT_EQ(volume_release(v, f), 0);
            // A failed read gives a negative n; max turns it into an empty text instead of a huge
            // length.
            what = "file:" + data.substr(0, size_t(std::max(n, 0)));
        }
        char names[512];
        int len = volume_listxattr(v, child.c_str(), names, sizeof names);
        EXPECT_GE(len, 0) << child;
        // The names lie one after another, each with its ending zero, so the step is the length
        // plus 1.
        for (int i = 0; i < len; i += int(strlen(names + i)) + 1) {
            // The time depends on when the test ran and could not be compared with a fixed text.
            if (strcmp(names + i, "user.0x74") == 0) {
                continue;
            }
            char value[64];
            int vlen = volume_getxattr(v, child.c_str(), names + i, value, sizeof value);
            what += std::string(" [") + (names + i) + "=" + std::string(value, size_t(vlen)) + "]";
        }
        (*out)[child] = what;
        if (type == LFS_TYPE_DIR) {
            walk(v, child, out);
        }
    }
}

// Mounts the image afresh, passing false where the tests that change it pass true. The volume that
// wrote must be unmounted before this call, since files still open are committed at unmount.
std::map<std::string, std::string> tree_of(const std::string &image) {
    volume v;
    mount(&v, image, false);
    std::map<std::string, std::string> out;
    walk(&v, "", &out);
    return out;
}

// Passes on what volume_write returns: the count of bytes written, or a negative errno value.
int write_at(volume *v, open_file *f, off_t off, const std::string &data) {
    return volume_write(v, f, data.data(), data.size(), off);
}

TEST(VolumeEdit, ChangesReachTheImageAndSurviveARemount) {
    image_file img(edit_tree());
    {
        // The inner scope ends the volume's life before the image is read again below, and with it
        // comes the unmount that commits left-open.
        volume v;
        mount(&v, img.path, true);
        open_file *f;
        ASSERT_EQ(volume_create(&v, "/a.txt", O_WRONLY | O_CREAT, &f), 0);
        EXPECT_EQ(write_at(&v, f, 0, "hello"), 5);
        EXPECT_EQ(write_at(&v, f, 10, "XY"), 2); // the gap reads as zeros
        EXPECT_EQ(volume_release(&v, f), 0);

        ASSERT_EQ(volume_open(&v, "/big.bin", O_RDWR, &f), 0);
        // The second write goes back to offset 20 on the same handle, so the changes do not arrive
        // in the order of the file. Both have to survive the one release.
        EXPECT_EQ(write_at(&v, f, 5000, std::string(100, 'z')), 100);
        EXPECT_EQ(write_at(&v, f, 20, "front"), 5);
        EXPECT_EQ(volume_release(&v, f), 0);

        // The null handle means that the file is named by its path alone. "hello\n" is cut to
        // "he"; "wide\n" grows from 5 bytes to 8, and the three new ones must be zeros.
        EXPECT_EQ(volume_truncate(&v, "/small.txt", nullptr, 2), 0);
        EXPECT_EQ(volume_truncate(&v, "/wide.txt", nullptr, 8), 0);
        EXPECT_EQ(volume_mkdir(&v, "/new"), 0);
        EXPECT_EQ(volume_mkdir(&v, "/new/deeper"), 0);
        EXPECT_EQ(volume_rename(&v, "/wide.txt", "/new/w.txt", 0), 0);
        // An empty f is made first so that the rename of odd.txt has a file to replace.
        ASSERT_EQ(volume_create(&v, "/new/f", O_WRONLY | O_CREAT, &f), 0);
        EXPECT_EQ(volume_release(&v, f), 0);
        EXPECT_EQ(volume_rename(&v, "/odd.txt", "/new/f", 0), 0); // replaces
        EXPECT_EQ(volume_unlink(&v, "/empty"), 0);
        // x has to go first, because a directory that is not empty cannot be removed.
        EXPECT_EQ(volume_unlink(&v, "/sub/x"), 0);
        EXPECT_EQ(volume_rmdir(&v, "/sub"), 0);
        EXPECT_EQ(volume_setxattr(&v, "/a.txt", "user.0x10", "v1", 2, 0), 0);
        EXPECT_EQ(volume_setxattr(&v, "/new", "user.0xff", "dir", 3, 0), 0);
        // The value set by edit_tree must be gone afterwards, which is why small.txt is expected
        // below without brackets.
        EXPECT_EQ(volume_removexattr(&v, "/small.txt", "user.0x63"), 0);
        // Open files are closed, and their data committed, at unmount.
        ASSERT_EQ(volume_create(&v, "/left-open", O_WRONLY | O_CREAT, &f), 0);
        EXPECT_EQ(write_at(&v, f, 0, "pending"), 7);
    }
    std::string big = text(counting(20000));
    big.replace(5000, 100, std::string(100, 'z'));
    big.replace(20, 5, "front");
    // The maps are compared whole, so names that were removed or moved away, such as /empty, /sub
    // and /odd.txt, must be missing. Texts with zero bytes are given with their length, or they
    // would end at the first zero.
    const std::map<std::string, std::string> want = {
        {"/a.txt", "file:" + std::string("hello\0\0\0\0\0XY", 12) + " [user.0x10=v1]"},
        {"/big.bin", "file:" + big},
        {"/left-open", "file:pending"},
        {"/new", "dir [user.0xff=dir]"},
        {"/new/deeper", "dir"},
        {"/new/f", "file:odd\n"},
        {"/new/w.txt", "file:" + std::string("wide\n\0\0\0", 8)},
        {"/small.txt", "file:he"},
    };
    EXPECT_EQ(tree_of(img.path), want);
}

TEST(VolumeEdit, CoreErrorsArriveAsErrnoValues) {
    image_file img(edit_tree());
    volume v;
    mount(&v, img.path, true);
    open_file *f;
    const std::string long_name = "/" + std::string(256, 'n');
    // The calls are made in the order of the list, all on one volume. Each is expected to fail and
    // change nothing, so the later ones still find the tree as it was built.
    const std::pair<const char *, int> results[] = {
        {"mkdir existing", volume_mkdir(&v, "/sub")},
        {"mkdir root", volume_mkdir(&v, "/")},
        {"mkdir under missing", volume_mkdir(&v, "/none/d")},
        {"mkdir under a file", volume_mkdir(&v, "/small.txt/d")},
        {"mkdir long name", volume_mkdir(&v, long_name.c_str())},
        {"rmdir not empty", volume_rmdir(&v, "/sub")},
        {"rmdir a file", volume_rmdir(&v, "/small.txt")},
        {"rmdir missing", volume_rmdir(&v, "/none")},
        {"unlink a directory", volume_unlink(&v, "/sub")},
        {"unlink missing", volume_unlink(&v, "/none")},
        {"rename missing", volume_rename(&v, "/none", "/other", 0)},
        {"rename file onto dir", volume_rename(&v, "/small.txt", "/sub", 0)},
        {"rename dir onto file", volume_rename(&v, "/sub", "/small.txt", 0)},
        {"rename dir below itself", volume_rename(&v, "/sub", "/sub/inner", 0)},
        {"rename without replacing", volume_rename(&v, "/small.txt", "/odd.txt", RENAME_NOREPLACE)},
        {"rename exchanging", volume_rename(&v, "/small.txt", "/odd.txt", RENAME_EXCHANGE)},
        {"open missing", volume_open(&v, "/none", O_RDWR, &f)},
        {"open a directory", volume_open(&v, "/sub", O_RDWR, &f)},
        {"create existing exclusively", volume_create(&v, "/odd.txt", O_CREAT | O_EXCL, &f)},
        {"create under missing", volume_create(&v, "/none/f", O_CREAT, &f)},
        {"truncate missing", volume_truncate(&v, "/none", nullptr, 0)},
        {"truncate past the limit", volume_truncate(&v, "/odd.txt", nullptr, off_t(1) << 31)},
        {"utimens missing", volume_utimens(&v, "/none", nullptr)},
        {"setxattr other namespace", volume_setxattr(&v, "/odd.txt", "user.other", "v", 1, 0)},
        {"setxattr too long",
         volume_setxattr(&v, "/odd.txt", "user.0x01", std::string(1023, 'v').c_str(), 1023, 0)},
        {"setxattr creating existing",
         volume_setxattr(&v, "/small.txt", "user.0x63", "v", 1, XATTR_CREATE)},
        {"setxattr replacing missing",
         volume_setxattr(&v, "/small.txt", "user.0x01", "v", 1, XATTR_REPLACE)},
        {"removexattr missing", volume_removexattr(&v, "/small.txt", "user.0x01")},
    };
    // Matched to the calls by position: the sixth value, -ENOTEMPTY, belongs to the sixth call,
    // "rmdir not empty". The size refused with -EFBIG is 2147483648, one more than a signed 32-bit
    // number holds.
    const int want[] = {
        -EEXIST, -EEXIST, -ENOENT,  -ENOTDIR, -ENAMETOOLONG, -ENOTEMPTY, -ENOTDIR,
        -ENOENT, -EISDIR, -ENOENT,  -ENOENT,  -EISDIR,       -EISDIR,    -EINVAL,
        -EEXIST, -EINVAL, -ENOENT,  -EISDIR,  -EEXIST,       -ENOENT,    -ENOENT,
        -EFBIG,  -ENOENT, -ENOTSUP, -ERANGE,  -EEXIST,       -ENODATA,   -ENODATA,
    };
    // Catches a call added without its value, but not two values in the wrong order.
    static_assert(std::size(results) == std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(results[i].second, want[i]) << results[i].first;
    }
    // An open or create that failed must not leave an entry among the volume's open files.
    EXPECT_TRUE(v.files.empty());
}

time_t mtime_of(volume *v, const char *path) {
    struct stat st;
    EXPECT_EQ(volume_getattr(v, path, nullptr, &st), 0) << path;
    return st.st_mtime;
}

TEST(VolumeEdit, TimesFollowWritesAndUtimens) {
    image_file img(edit_tree());
    volume v;
    mount(&v, img.path, true);
    time_t start = time(nullptr);
    // In each pair the first entry is the access time and the second the modification time, the
    // one that these tests read back.
    const timespec given[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
    const timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    const timespec late[2] = {{0, 0}, {time_t(5000000000ll), 0}};

    // Writing stores the time of the commit.
    open_file *f;
    ASSERT_EQ(volume_open(&v, "/small.txt", O_RDWR, &f), 0);
    // This is the time from the four attribute bytes in edit_tree: opening for writing has not
    // touched it yet.
    EXPECT_EQ(mtime_of(&v, "/small.txt"), 1700000000);
    EXPECT_EQ(write_at(&v, f, 0, "J"), 1);
    // The flush commits while the file stays open, so the new time is visible before the release.
    EXPECT_EQ(volume_flush(&v, f), 0);
    EXPECT_GE(mtime_of(&v, "/small.txt"), start);
    // A time given while the file is open wins over the close.
    EXPECT_EQ(write_at(&v, f, 1, "E"), 1);
    // The write before this left data to commit, so the release still has work to do and could
    // stamp the current time over the given one.
    EXPECT_EQ(volume_utimens(&v, "/small.txt", given), 0);
    EXPECT_EQ(volume_release(&v, f), 0);
    EXPECT_EQ(mtime_of(&v, "/small.txt"), 1234567890);
    EXPECT_EQ(volume_utimens(&v, "/small.txt", omit), 0);
    EXPECT_EQ(mtime_of(&v, "/small.txt"), 1234567890);
    // A time past 2106 takes 8 bytes; directories keep times too.
    EXPECT_EQ(volume_utimens(&v, "/sub", late), 0);
    EXPECT_EQ(mtime_of(&v, "/sub"), time_t(5000000000ll));
    char value[16];
    // 5000000000 is more than 4294967295, the largest number in 4 bytes, so the value takes 8,
    // while 1234567890 still fits in 4.
    EXPECT_EQ(volume_getxattr(&v, "/sub", "user.0x74", value, sizeof value), 8);
    EXPECT_EQ(volume_getxattr(&v, "/small.txt", "user.0x74", value, sizeof value), 4);
    // New entries are stamped when made.
    EXPECT_EQ(volume_mkdir(&v, "/d"), 0);
    EXPECT_GE(mtime_of(&v, "/d"), start);
    // Reading changes nothing.
    ASSERT_EQ(volume_open(&v, "/odd.txt", O_RDONLY, &f), 0);
    EXPECT_EQ(volume_read(&v, f, value, sizeof value, 0), 4);
    EXPECT_EQ(volume_release(&v, f), 0);
    // odd.txt was built without a time, so -ENODATA shows that neither the read nor the release
    // stored one.
    EXPECT_EQ(volume_getxattr(&v, "/odd.txt", "user.0x74", value, sizeof value), -ENODATA);
}

TEST(VolumeEdit, OpenFilesFollowRenamesAndRemovals) {
    image_file img(edit_tree());
    volume v;
    mount(&v, img.path, true);
    open_file *moved, *gone, *grown;
    ASSERT_EQ(volume_open(&v, "/odd.txt", O_RDWR, &moved), 0);
    ASSERT_EQ(volume_open(&v, "/wide.txt", O_RDWR, &gone), 0);
    ASSERT_EQ(volume_create(&v, "/grown", O_RDWR | O_CREAT, &grown), 0);

    // Data not yet committed counts in the size of the path and the handle.
    EXPECT_EQ(write_at(&v, grown, 0, std::string(9000, 'g')), 9000);
    struct stat st;
    // Asked once by path and once by handle, with the other argument null; both must count the
    // 9000 bytes not yet committed.
    ASSERT_EQ(volume_getattr(&v, "/grown", nullptr, &st), 0);
    EXPECT_EQ(st.st_size, 9000);
    ASSERT_EQ(volume_getattr(&v, nullptr, grown, &st), 0);
    EXPECT_EQ(st.st_size, 9000);

    EXPECT_EQ(volume_mkdir(&v, "/d"), 0);
    EXPECT_EQ(volume_rename(&v, "/odd.txt", "/d/odd.txt", 0), 0);
    // The second rename moves the directory and not the file, yet the open handle has to follow:
    // /odd.txt becomes /d/odd.txt and then /e/odd.txt.
    EXPECT_EQ(volume_rename(&v, "/d", "/e", 0), 0);
    EXPECT_EQ(moved->path, "/e/odd.txt");
    // Three of the four bytes are replaced and the line end stays, giving "ODD\n" under the new
    // path.
    EXPECT_EQ(write_at(&v, moved, 0, "ODD"), 3);
    EXPECT_EQ(volume_release(&v, moved), 0);

    EXPECT_EQ(volume_unlink(&v, "/wide.txt"), 0);
    // The handle still takes writes and answers getattr, but its release must not bring the name
    // back.
    EXPECT_EQ(write_at(&v, gone, 0, "lost"), 4);
    ASSERT_EQ(volume_getattr(&v, nullptr, gone, &st), 0);
    EXPECT_EQ(volume_release(&v, gone), 0);
    EXPECT_EQ(volume_getattr(&v, "/wide.txt", nullptr, &st), -ENOENT);

    // Truncating a path with an open writer goes through that writer.
    EXPECT_EQ(volume_truncate(&v, "/grown", nullptr, 5000), 0);
    // 5000 bytes and "end" make 5003. A truncation that passed the open handle by could be undone
    // when its 9000 pending bytes are committed.
    EXPECT_EQ(write_at(&v, grown, 5000, "end"), 3);
    EXPECT_EQ(volume_release(&v, grown), 0);

    // Opened with O_TRUNC, a file shows empty at once, although the
    // truncation is committed with its data.
    open_file *emptied;
    ASSERT_EQ(volume_open(&v, "/small.txt", O_WRONLY | O_TRUNC, &emptied), 0);
    ASSERT_EQ(volume_getattr(&v, "/small.txt", nullptr, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(volume_release(&v, emptied), 0);
    // Done by hand because v lives until the end of the test, and tree_of needs the image in its
    // final state.
    volume_unmount(&v);

    auto tree = tree_of(img.path);
    // The truncation takes the contents and leaves the attribute 0x63 in place.
    EXPECT_EQ(tree["/small.txt"], "file: [user.0x63=\x01\x02\x03\x04]");
    EXPECT_EQ(tree["/e/odd.txt"], "file:ODD\n");
    EXPECT_EQ(tree["/grown"], "file:" + std::string(5000, 'g') + "end");
    // Asked with count, since the brackets would add an empty entry for a missing name.
    EXPECT_EQ(tree.count("/wide.txt"), 0u);
}

TEST(VolumeEdit, FullDeviceFailsTheWriteAndTheVolumeStaysUsable) {
    image_file img(edit_tree(), 16);
    volume v;
    mount(&v, img.path, true);
    open_file *f;
    ASSERT_EQ(volume_create(&v, "/fill", O_RDWR | O_CREAT, &f), 0);
    std::string chunk(4096, 'f');
    int res = 0;
    // Up to 32 chunks of 4096 bytes are twice what 16 such blocks can hold, so space must run out
    // before the loop does. It stops at the first failure and keeps that result in res.
    for (int i = 0; i < 32 && res >= 0; i++) {
        res = write_at(&v, f, off_t(i) * 4096, chunk);
    }
    EXPECT_EQ(res, -ENOSPC);
    // The failed write has already reported the error; the release itself is expected to succeed.
    EXPECT_EQ(volume_release(&v, f), 0);
    // Space comes back with the file.
    EXPECT_EQ(volume_unlink(&v, "/fill"), 0);
    ASSERT_EQ(volume_create(&v, "/after", O_RDWR | O_CREAT, &f), 0);
    EXPECT_EQ(write_at(&v, f, 0, chunk), 4096);
    EXPECT_EQ(volume_release(&v, f), 0);
    volume_unmount(&v);
    EXPECT_EQ(tree_of(img.path)["/after"], "file:" + chunk);
}

TEST(VolumeEdit, DamageFailsTheChangeThatMeetsItWithEio) {
    // The image is damaged in memory before it is written to disk, so the volume meets the damage
    // from the moment it mounts.
    Built built = harness::build(edit_tree());
    // The skip list of big.bin points outside the device: writing it, and
    // every allocation (which walks all lists), meets the damage.
    const FileLoc *big = layout_file(built.layout, "/big.bin");
    ASSERT_NE(big, nullptr);
    std::span<uint8_t> head = image_block(built.image, big->ctz.head);
    // In a littlefs skip list, block n begins with one 4-byte pointer for each time 2 divides n,
    // and one more. The 20000 bytes end in block 4, so the head has three pointers, 12 bytes, and
    // the data behind them stays intact.
    std::fill(head.begin(), head.begin() + 12, 0xee);
    temp_dir tmp;
    std::string path = tmp / "image.bin";
    harness::write_image(path, built.image);

    volume v;
    mount(&v, path, true);
    open_file *f;
    ASSERT_EQ(volume_open(&v, "/big.bin", O_RDWR, &f), 0);
    // Offset 100 lies in the first block, and the way there from the head leads through the
    // damaged pointers.
    EXPECT_EQ(write_at(&v, f, 100, "x"), -EIO);
    EXPECT_EQ(volume_release(&v, f), 0);
    EXPECT_EQ(volume_mkdir(&v, "/d"), -EIO);
    // What needs no new block still works.
    EXPECT_EQ(volume_rename(&v, "/odd.txt", "/even.txt", 0), 0);
    ASSERT_EQ(volume_open(&v, "/even.txt", O_RDONLY, &f), 0);
    char buf[8];
    // Four bytes are "odd\n", so the contents came along with the rename.
    EXPECT_EQ(volume_read(&v, f, buf, sizeof buf, 0), 4);
    EXPECT_EQ(volume_release(&v, f), 0);
}

} // namespace
