// What programs expect of a filesystem, through the kernel on a read-write
// mount: a file removed while open works until its last close (link count
// 0, its size, seeks, and its space back only then); descriptors of one file
// see each other's writes, also through a write-only one; a name over the image's
// limit is "File name too long" for every operation; a file's time is the
// stored one as soon as it is closed; a directory's time follows the changes
// of its entries and is what trelvik restores. A table of cases, each the
// calls and the result expected. Skipped, saying so, where FUSE is missing or
// mounting is not permitted.
#include "fuse_driver.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace imgbuild;
using harness::temp_dir;

namespace {

// The block size matters below: the free-space case counts in blocks of 4096 bytes, and both
// extractions hand trelvik the same -b 4096.
const std::vector<std::string> rw = {"-b", "4096", "-o", "rw"};

// A time long before the test, given to the image file and to directories,
// so that a time the mount shows is told apart from it.
constexpr time_t OLD = 1000000000;

// One row of the table. The assertions are inside run, and a failed ASSERT returns from that
// function alone, so the loop over the table goes on to the next case.
struct posix_case {
    const char *name;
    // Runs in the mount's root `m`.
    std::function<void(const std::string &m)> run;
};

// Results are compared as text so that a failure prints the message and not a bare number; 0, for
// a call that succeeded, becomes "success".
std::string errno_text(int e) {
    return e ? strerror(e) : "success";
}

// The errno of a call that returned `res` (0 when it did not fail).
int err_of(long res) {
    // errno is read for a negative result alone, because a call that succeeds may leave an older
    // value there.
    return res < 0 ? errno : 0;
}

// Writes data from offset 0 and leaves the descriptor open for the caller to close. There is no
// O_TRUNC, so a longer file already there would keep its tail. EXPECT is used because ASSERT
// cannot stand in a function that returns a value.
int open_rw(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    return fd;
}

// UTIME_OMIT leaves the access time alone; the second entry sets the modification time. A failed
// ASSERT ends this helper, not the case that called it.
void set_old(const std::string &path) {
    const timespec times[2] = {{0, UTIME_OMIT}, {OLD, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Whole seconds, like the time(nullptr) values it is compared with. st starts zeroed, so a failed
// stat gives 0.
time_t mtime_of(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st.st_mtime;
}

// The mount's blocks free.
fsblkcnt_t free_blocks(const std::string &m) {
    struct statvfs st = {};
    EXPECT_EQ(statvfs(m.c_str(), &st), 0);
    return st.f_bfree;
}

// 256 bytes in one path component, one more than the usual limit of 255, while the path as a whole
// stays short.
const std::string LONG_NAME(256, 'L');

// The cases run in this order on one mount, so a case removes the files it made. Left behind on
// purpose are fresh, d and e from the last two cases: the test compares the extracted tree with an
// exact list, where a forgotten file would show up.
const posix_case CASES[] = {
    {"removed while open: fstat says no link and the size",
     [](const std::string &m) {
         int fd = open_rw(m + "/gone1", "hello");
         // The name goes while fd is open, with no close or fsync since the 5 bytes were written,
         // so size and link count have to be answered for the open file and not by path.
         ASSERT_EQ(unlink((m + "/gone1").c_str()), 0);
         struct stat st = {};
         ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
         EXPECT_EQ(st.st_nlink, 0u);
         EXPECT_EQ(st.st_size, 5);
         EXPECT_EQ(ftruncate(fd, 3), 0);
         ASSERT_EQ(fstat(fd, &st), 0);
         EXPECT_EQ(st.st_nlink, 0u);
         EXPECT_EQ(st.st_size, 3);
         close(fd);
     }},
    {"removed while open: lseek SEEK_DATA, SEEK_HOLE, SEEK_END",
     [](const std::string &m) {
         int fd = open_rw(m + "/gone2", "hello");
         ASSERT_EQ(unlink((m + "/gone2").c_str()), 0);
         // The 5 bytes have no gap: data begins at 0, and the end of a file counts as a hole, so
         // SEEK_HOLE gives 5.
         EXPECT_EQ(lseek(fd, 0, SEEK_DATA), 0) << strerror(errno);
         EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), 5) << strerror(errno);
         EXPECT_EQ(lseek(fd, 0, SEEK_END), 5);
         // Offset 5 is the end of the file, with no data at or after it, which lseek reports as
         // ENXIO.
         EXPECT_EQ(errno_text(err_of(lseek(fd, 5, SEEK_DATA))), errno_text(ENXIO));
         close(fd);
     }},
    {"removed while open: reads and writes anywhere, name gone and free again",
     [](const std::string &m) {
         std::string p = m + "/gone3";
         int fd = open_rw(p, std::string(9000, 'a'));
         ASSERT_EQ(unlink(p.c_str()), 0);
         // Writing at 20000 leaves a gap from 9000 on, which must read as zeros: the two bytes at
         // 8999 are the last 'a' and the first zero of the gap.
         EXPECT_EQ(pwrite(fd, "xyz", 3, 20000), 3);
         char buf[4] = {};
         EXPECT_EQ(pread(fd, buf, 3, 20000), 3);
         EXPECT_STREQ(buf, "xyz");
         EXPECT_EQ(pread(fd, buf, 2, 8999), 2);
         // The length 2 is given because the literal would otherwise end at its zero byte.
         EXPECT_EQ(std::string(buf, 2), std::string("a\0", 2));
         struct stat st = {};
         EXPECT_EQ(errno_text(err_of(stat(p.c_str(), &st))), errno_text(ENOENT));
         // A new file of the name is another file.
         int other = open_rw(p, "new");
         EXPECT_EQ(pread(fd, buf, 3, 0), 3);
         EXPECT_EQ(std::string(buf, 3), "aaa");
         // Both descriptors are closed before the name is read: the last close of the removed file
         // must not delete or overwrite the new file of the same name.
         close(other);
         close(fd);
         EXPECT_EQ(harness::read_file(p), "new");
         ASSERT_EQ(unlink(p.c_str()), 0);
     }},
    {"removed while open: its space comes back at the last close",
     [](const std::string &m) {
         std::string p = m + "/big";
         int fd = open_rw(p, std::string(400000, 'b'));
         // Without the fsync, blocks could be taken for the data after the count was read, which
         // would blur the comparison after the unlink.
         ASSERT_EQ(fsync(fd), 0);
         fsblkcnt_t before = free_blocks(m);
         ASSERT_EQ(unlink(p.c_str()), 0);
         EXPECT_EQ(free_blocks(m), before);
         // Blocks written elsewhere meanwhile do not take the file's.
         harness::write_file(m + "/filler", std::string(200000, 'f'));
         char buf[8] = {};
         // Bytes 399990 to 399997 lie near the end of the file's 400000. Had the filler been given
         // their block, 'f' could appear here.
         EXPECT_EQ(pread(fd, buf, 8, 399990), 8);
         EXPECT_EQ(std::string(buf, 8), "bbbbbbbb");
         fsblkcnt_t with_filler = free_blocks(m);
         // 400000 bytes are 98 blocks of 4096.
         close(fd);
         // 400000 / 4096 is 97.7, rounded up to 98. GE leaves room for further blocks freed by the
         // same close.
         EXPECT_GE(free_blocks(m), with_filler + 98);
         ASSERT_EQ(unlink((m + "/filler").c_str()), 0);
     }},
    {"replaced by a rename while open: the old data stays readable",
     [](const std::string &m) {
         harness::write_file(m + "/src", "newer");
         int fd = open_rw(m + "/dst", "older");
         // The rename takes the old dst's last name while fd holds it, so from here it must behave
         // like a file removed while open.
         ASSERT_EQ(rename((m + "/src").c_str(), (m + "/dst").c_str()), 0);
         char buf[5];
         EXPECT_EQ(pread(fd, buf, 5, 0), 5);
         EXPECT_EQ(std::string(buf, 5), "older");
         struct stat st = {};
         ASSERT_EQ(fstat(fd, &st), 0);
         EXPECT_EQ(st.st_nlink, 0u);
         close(fd);
         EXPECT_EQ(harness::read_file(m + "/dst"), "newer");
         ASSERT_EQ(unlink((m + "/dst").c_str()), 0);
     }},
    {"two descriptors of one file see each other's writes, and neither undoes the other's",
     [](const std::string &m) {
         std::string p = m + "/shared";
         harness::write_file(p, std::string(10000, 'h'));
         int a = open(p.c_str(), O_RDWR);
         int b = open(p.c_str(), O_RDONLY);
         int c = open(p.c_str(), O_RDWR);
         // The bytes land at 5001 to 5003, so b's read of five from 5000 shows them with one old
         // 'h' on each side, before anything is closed or synced.
         ASSERT_EQ(pwrite(a, "xyz", 3, 5001), 3);
         char buf[5];
         ASSERT_EQ(pread(b, buf, 5, 5000), 5);
         EXPECT_EQ(std::string(buf, 5), "hxyzh");
         ASSERT_EQ(pwrite(c, "Q", 1, 100), 1);
         // c is closed before a. If each descriptor kept its own copy of the file, a's later close
         // would put back a copy without the Q.
         close(c);
         close(a);
         close(b);
         std::string want(10000, 'h');
         want.replace(5001, 3, "xyz");
         want[100] = 'Q';
         // Compared inside EXPECT_TRUE so that a mismatch does not print 10000 characters.
         EXPECT_TRUE(harness::read_file(p) == want);
         ASSERT_EQ(unlink(p.c_str()), 0);
     }},
    {"a write-only descriptor writes past the page cache; readers and a mapping see it",
     [](const std::string &m) {
         std::string p = m + "/through";
         harness::write_file(p, std::string(8192, 'a'));
         int r = open(p.c_str(), O_RDONLY);
         char buf[16];
         ASSERT_EQ(pread(r, buf, 4, 4096), 4); // now in the page cache
         // A shared mapping shows the page cache itself, so old data left there after the write
         // would be visible at map + 4096.
         void *map = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, r, 0);
         ASSERT_NE(map, MAP_FAILED);
         int w = open(p.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(w, "BBBB", 4, 4096), 4);
         // Two of the six bytes replace the end of the file and four go past it, so the size grows
         // from 8192 to 8190 + 6 = 8196, which r must report too.
         ASSERT_EQ(pwrite(w, "DDDDDD", 6, 8190), 6);
         ASSERT_EQ(pread(r, buf, 4, 4096), 4);
         EXPECT_EQ(std::string(buf, 4), "BBBB");
         EXPECT_EQ(std::string(static_cast<char *>(map) + 4096, 4), "BBBB");
         struct stat st;
         ASSERT_EQ(fstat(r, &st), 0);
         EXPECT_EQ(st.st_size, 8196);
         // The append has to start from the grown size: E belongs at 8196, behind the last D.
         int a = open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(a, "E", 1), 1);
         close(a);
         close(w);
         munmap(map, 8192);
         close(r);
         std::string want(8192, 'a');
         want.replace(4096, 4, "BBBB");
         // Seven bytes in place of two give the final length of 8197.
         want.replace(8190, 2, "DDDDDDE");
         EXPECT_TRUE(harness::read_file(p) == want);
         ASSERT_EQ(unlink(p.c_str()), 0);
     }},
    {"a name over the limit is too long for every operation",
     [](const std::string &m) {
         std::string p = m + "/" + LONG_NAME;
         std::string below = m + "/dir/" + LONG_NAME + "/x";
         // This file must exist, so that renaming it to the long name cannot fail for want of a
         // source.
         harness::write_file(m + "/short", "s");
         struct stat st;
         char value[8];
         const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         const std::pair<const char *, long> calls[] = {
             {"stat", stat(p.c_str(), &st)},
             {"stat below", stat(below.c_str(), &st)},
             {"open", open(p.c_str(), O_RDONLY)},
             {"open O_CREAT", open(p.c_str(), O_WRONLY | O_CREAT, 0644)},
             {"mkdir", mkdir(p.c_str(), 0755)},
             {"unlink", unlink(p.c_str())},
             {"rmdir", rmdir(p.c_str())},
             {"truncate", truncate(p.c_str(), 0)},
             {"rename from", rename(p.c_str(), (m + "/x").c_str())},
             {"rename to", rename((m + "/short").c_str(), p.c_str())},
             {"utimensat", utimensat(AT_FDCWD, p.c_str(), now, 0)},
             {"getxattr", getxattr(p.c_str(), "user.0x42", value, sizeof value)},
             {"setxattr", setxattr(p.c_str(), "user.0x42", "v", 1, 0)},
         };
         for (auto &[call, res] : calls) {
             EXPECT_EQ(errno_text(err_of(res)), errno_text(ENAMETOOLONG)) << call;
         }
         // Succeeds only if the refused rename left the file under its old name.
         ASSERT_EQ(unlink((m + "/short").c_str()), 0);
     }},
    {"a new file shows its stored time as soon as it is closed",
     [](const std::string &m) {
         time_t before = time(nullptr);
         int fd = open((m + "/fresh").c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(close(fd), 0);
         time_t shown = mtime_of(m + "/fresh");
         EXPECT_GE(shown, before);
         EXPECT_LE(shown, time(nullptr));
         // With the 200 milliseconds below, this outlasts the one second for which FUSE has
         // attributes cached by default. The clock has moved on too, so a time made up at each
         // stat would now differ from shown.
         sleep(1);
         // Once the kernel's cached attributes have expired: the same.
         usleep(200000);
         EXPECT_EQ(mtime_of(m + "/fresh"), shown);
     }},
    {"creating, removing and renaming entries sets the directory's time",
     [](const std::string &m) {
         ASSERT_EQ(mkdir((m + "/d").c_str(), 0755), 0);
         ASSERT_EQ(mkdir((m + "/e").c_str(), 0755), 0);
         // The order matters: the rename needs f from the first step, rmdir needs sub from the
         // second, and unlink needs g from the rename.
         const std::pair<const char *, std::function<void()>> steps[] = {
             {"create", [&] { harness::write_file(m + "/d/f", "f"); }},
             {"mkdir", [&] { ASSERT_EQ(mkdir((m + "/d/sub").c_str(), 0755), 0); }},
             {"rename within",
              [&] { ASSERT_EQ(rename((m + "/d/f").c_str(), (m + "/d/g").c_str()), 0); }},
             {"rmdir", [&] { ASSERT_EQ(rmdir((m + "/d/sub").c_str()), 0); }},
             {"unlink", [&] { ASSERT_EQ(unlink((m + "/d/g").c_str()), 0); }},
         };
         for (auto &[step, change] : steps) {
             // Set back before each step, so that the time left by the previous one cannot satisfy
             // the check.
             set_old(m + "/d");
             time_t before = time(nullptr);
             change();
             EXPECT_GE(mtime_of(m + "/d"), before) << step;
         }
         // Between directories: both.
         harness::write_file(m + "/d/moving", "m");
         set_old(m + "/d");
         set_old(m + "/e");
         time_t before = time(nullptr);
         ASSERT_EQ(rename((m + "/d/moving").c_str(), (m + "/e/moved").c_str()), 0);
         EXPECT_GE(mtime_of(m + "/d"), before);
         EXPECT_GE(mtime_of(m + "/e"), before);
         // A time given explicitly wins over a pending one.
         harness::write_file(m + "/e/more", "x");
         set_old(m + "/e");
         EXPECT_EQ(mtime_of(m + "/e"), OLD);
         // No time is given after this, so d reaches the unmount with the time of this change,
         // while e keeps OLD. The extraction then checks one directory of each kind.
         harness::write_file(m + "/d/last", "x");
     }},
};

TEST(MountPosix, OperationsBehaveAsOnAPosixFilesystem) {
    temp_dir tmp;
    std::string image = tmp / "image.bin";
    BuildOptions opt;
    // 256 blocks of 4096 are 1 MiB, which holds the 98 blocks of big and the 49 of filler
    // together.
    opt.geo.block_count = 256;
    harness::write_image(image,
                         harness::build(make_dir("", {make_text("keep", "keep\n")}), opt).image);
    const timespec old_times[2] = {{OLD, 0}, {OLD, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), old_times, 0), 0);
    ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);

    fuse_driver::driver d;
    START_OR_SKIP(d, rw, image, tmp / "mnt");
    for (const posix_case &c : CASES) {
        SCOPED_TRACE(c.name);
        c.run(tmp / "mnt");
    }
    // What the mount shows of the directories is what is stored.
    time_t d_shown = mtime_of(tmp / "mnt/d");
    time_t e_shown = mtime_of(tmp / "mnt/e");
    time_t fresh_shown = mtime_of(tmp / "mnt/fresh");
    // The times are read before this, since stopping the driver takes the mount away.
    EXPECT_EQ(d.stop(), 0) << d.err();

    harness::run_result r = harness::run_trelvik(
        {"-i", image, "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}, tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mtime_of(tmp / "out/d"), d_shown);
    EXPECT_EQ(mtime_of(tmp / "out/e"), e_shown);
    EXPECT_EQ(mtime_of(tmp / "out/fresh"), fresh_shown);
    harness::tree want = {
        {"d", "dir"},
        {"d/last", "file:x"},
        {"e", "dir"},
        {"e/more", "file:x"},
        {"e/moved", "file:m"},
        {"fresh", "file:"},
        {"keep", "file:keep\n"},
    };
    EXPECT_EQ(harness::read_tree(tmp / "out"), want);
}

// fsync of a directory stores the directory times still pending: a driver
// killed right after it loses none of them.
TEST(MountPosix, FsyncOfADirectoryStoresItsPendingTime) {
    temp_dir tmp;
    std::string image = tmp / "image.bin";
    BuildOptions opt;
    opt.geo.block_count = 64;
    harness::write_image(image, harness::build(make_dir("", {make_dir("d", {})}), opt).image);
    ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);

    fuse_driver::driver d;
    START_OR_SKIP(d, rw, image, tmp / "mnt");
    // With the old time stored first, an extracted d that still shows OLD means that the change
    // below was lost.
    set_old(tmp / "mnt/d");
    time_t before = time(nullptr);
    harness::write_file(tmp / "mnt/d/f", "f");
    int fd = open((tmp / "mnt/d").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
    // The driver gets no chance to store anything at unmount, so a new time found in the image was
    // stored by the fsync or before it.
    d.kill_now();

    harness::run_result r = harness::run_trelvik(
        {"-i", image, "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}, tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(mtime_of(tmp / "out/d"), before);
}

} // namespace
