// trelvik-mount read-write, end to end through the kernel: ordinary tools
// change an image, and what trelvik then extracts is the expected tree; names
// over the image's limit are too long; a driver killed with SIGKILL in the
// middle of a copy leaves an image that mounts, in which every file is old or
// new, under either sync setting. Skipped, saying so, where FUSE is missing or mounting is not
// permitted.
#include "fuse_driver.h"
#include "harness.h"
#include "mount/volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

extern char **environ;

using namespace imgbuild;
using harness::read_tree;
using harness::temp_dir;

namespace {

const std::vector<std::string> rw = {"-b", "4096", "-o", "rw"};

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = char(seed + i % 23 + i / 4099);
    }
    return s;
}

harness::tree extracted(const temp_dir &tmp, const std::string &image, const std::string &dir) {
    harness::run_result r = harness::run_trelvik(
        {"-i", image, "-x", dir, "-b", "4096", "-r", "16", "-p", "16"}, tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_tree(tmp / dir);
}

TEST(MountReadWrite, OrdinaryToolsChangeTheImage) {
    temp_dir tmp;
    Node root = make_dir("", {make_text("keep.txt", "keep\n"), make_text("old.txt", "old text\n"),
                              make_text("gone.txt", "gone\n"), make_dir("emptydir"),
                              make_dir("dir", {make_text("a", "a file\n")})});
    BuildOptions opt;
    opt.geo.block_count = 64;
    std::string image = tmp / "image.bin";
    harness::write_image(image, harness::build(root, opt).image);
    ASSERT_EQ(mkdir((tmp / "src").c_str(), 0755), 0);
    harness::write_file(tmp / "src/new.bin", pattern(30000, 'a'));
    harness::write_file(tmp / "src/small.txt", "small\n");
    ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);

    fuse_driver::driver d;
    START_OR_SKIP(d, rw, image, tmp / "mnt");
    std::string err;
    int status = fuse_driver::shell("set -e\n"
                                    "cp src/new.bin mnt/new.bin\n"
                                    "cp src/small.txt mnt/dir/small.txt\n"
                                    "printf 'more' >> mnt/dir/small.txt\n"
                                    "mv mnt/old.txt mnt/dir/renamed.txt\n"
                                    "mv mnt/dir/a mnt/keep.txt\n"
                                    "rm mnt/gone.txt\n"
                                    "rmdir mnt/emptydir\n"
                                    "truncate -s 3 mnt/dir/renamed.txt\n"
                                    "truncate -s 40000 mnt/new.bin\n"
                                    "mkdir -p mnt/made/deeper\n"
                                    "touch mnt/made/touched\n"
                                    "ls -laR mnt >/dev/null\n"
                                    "find mnt -type f -exec cat {} + >/dev/null\n"
                                    // Written, removed, written again and
                                    // closed: nothing of it stays.
                                    "exec 3>mnt/scratch\n"
                                    "echo one >&3\n"
                                    "rm mnt/scratch\n"
                                    "echo two >&3\n"
                                    "exec 3>&-\n"
                                    "touch -d @1234567890 mnt/keep.txt\n"
                                    "setfattr -n user.0x42 -v hello mnt/keep.txt\n"
                                    "test \"$(getfattr --only-values -n user.0x42 mnt/keep.txt)\" "
                                    "= hello\n"
                                    "cmp src/new.bin mnt/new.bin 2>/dev/null && exit 9\n"
                                    "cmp -n 30000 src/new.bin mnt/new.bin\n",
                                    tmp.path, &err);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(d.stop(), 0) << d.err();

    std::string grown = pattern(30000, 'a') + std::string(10000, '\0');
    harness::tree want = {
        {"dir", "dir"},
        {"dir/renamed.txt", "file:old"},
        {"dir/small.txt", "file:small\nmore"},
        {"keep.txt", "file:a file\n"},
        {"made", "dir"},
        {"made/deeper", "dir"},
        {"made/touched", "file:"},
        {"new.bin", "file:" + grown},
    };
    EXPECT_EQ(extracted(tmp, image, "out"), want);

    volume v;
    ASSERT_EQ(volume_open_image(&v, image.c_str(), false), 0);
    ASSERT_EQ(volume_mount(&v, 4096, 16, 16), 0);
    struct stat st;
    ASSERT_EQ(volume_getattr(&v, "/keep.txt", nullptr, &st), 0);
    EXPECT_EQ(st.st_mtime, 1234567890);
    char value[16];
    EXPECT_EQ(volume_getxattr(&v, "/keep.txt", "user.0x42", value, sizeof value), 5);
    EXPECT_EQ(std::string(value, 5), "hello");
}

// The image's name limit holds through the kernel: a name one byte over it
// is "File name too long" for every operation that makes one.
TEST(MountReadWrite, NamesOverTheImageLimitAreTooLong) {
    temp_dir tmp;
    BuildOptions opt;
    opt.name_max = 32;
    std::string image = tmp / "image.bin";
    harness::write_image(image, harness::build(make_dir("", {make_text("a", "a\n")}), opt).image);
    ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);
    fuse_driver::driver d;
    START_OR_SKIP(d, rw, image, tmp / "mnt");
    const std::string fits = tmp / ("mnt/" + std::string(32, 'n'));
    const std::string over = tmp / ("mnt/" + std::string(33, 'o'));
    struct statvfs st;
    ASSERT_EQ(statvfs((tmp / "mnt").c_str(), &st), 0);
    EXPECT_EQ(st.f_namemax, 32u);
    harness::write_file(fits, "fits\n");
    errno = 0;
    EXPECT_LT(open(over.c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_STREQ(strerror(errno), "File name too long");
    errno = 0;
    EXPECT_NE(mkdir(over.c_str(), 0755), 0);
    EXPECT_STREQ(strerror(errno), "File name too long");
    errno = 0;
    EXPECT_NE(rename(fits.c_str(), over.c_str()), 0);
    EXPECT_STREQ(strerror(errno), "File name too long");
    EXPECT_EQ(d.stop(), 0) << d.err();
    EXPECT_EQ(extracted(tmp, image, "out"),
              (harness::tree{{"a", "file:a\n"}, {std::string(32, 'n'), "file:fits\n"}}));
}

// Starts `sh -c script` in `cwd` without waiting for it.
pid_t spawn_shell(const std::string &script, const std::string &cwd) {
    std::string command = "cd '" + cwd + "' && " + script;
    const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ);
    return pid;
}

TEST(MountReadWrite, KilledDuringACopyEveryFileIsOldOrNew) {
    constexpr int old_files = 30, new_files = 60;
    auto name = [](int i) {
        char text[8];
        snprintf(text, sizeof text, "f%02d", i);
        return std::string(text);
    };
    auto new_data = [](int i) { return pattern(size_t(i) * 397 % 14000, char('A' + i % 20)); };
    auto old_data = [](int i) { return "old " + std::to_string(i) + "\n"; };
    Node root = make_dir("");
    for (int i = 0; i < old_files; i++) {
        root.children.push_back(make_text(name(i), old_data(i)));
    }
    BuildOptions opt;
    opt.geo.block_count = 256;
    Built built = harness::build(root, opt);

    temp_dir tmp;
    ASSERT_EQ(mkdir((tmp / "src").c_str(), 0755), 0);
    for (int i = 0; i < new_files; i++) {
        harness::write_file(tmp / ("src/" + name(i)), new_data(i));
    }
    ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);
    std::string image = tmp / "image.bin";

    // Killed once the copy has begun writing a given file (cp copies in
    // the order of the names): early, in the middle and late; with the
    // image synced at every commit and only when asked, the same: every
    // write reached the image file in the core's order.
    const std::pair<std::string, int> kills[] = {{"commit", 3}, {"commit", 25}, {"commit", 50},
                                                 {"fsync", 3},  {"fsync", 25},  {"fsync", 50}};
    for (const auto &[sync, seen] : kills) {
        SCOPED_TRACE("sync=" + sync + ": killed while " + name(seen) + " was copied");
        harness::write_image(image, built.image);
        {
            fuse_driver::driver d;
            START_OR_SKIP(d, std::vector<std::string>({"-b", "4096", "-o", "rw,sync=" + sync}),
                          image, tmp / "mnt");
            pid_t copy = spawn_shell("cp src/* mnt/ 2>/dev/null", tmp.path);
            ASSERT_GT(copy, 0);
            // The size shown counts data written but not yet committed.
            std::string watch = tmp / ("mnt/" + name(seen));
            auto off_size = static_cast<off_t>(new_data(seen).size());
            struct stat st;
            for (int i = 0; i < 5000; i++) {
                if (stat(watch.c_str(), &st) == 0 && st.st_size == off_size) {
                    break;
                }
                usleep(1000);
            }
            d.kill_now();
            int status;
            waitpid(copy, &status, 0);
        }
        // The image mounts again, and every file reads back whole.
        harness::tree after;
        {
            fuse_driver::driver d;
            START_OR_SKIP(d, std::vector<std::string>({"-b", "4096"}), image, tmp / "mnt");
            after = read_tree(tmp / "mnt");
            EXPECT_EQ(d.stop(), 0) << d.err();
        }
        int news = 0;
        for (int i = 0; i < new_files; i++) {
            auto it = after.find(name(i));
            if (it == after.end()) {
                EXPECT_GE(i, old_files) << name(i) << " is gone";
                continue;
            }
            const std::string &got = it->second;
            bool is_new = got == "file:" + new_data(i);
            bool is_old = i < old_files && got == "file:" + old_data(i);
            // Created by the copy, no data committed yet (an old file is
            // truncated by the same commit that stores its new data).
            bool is_created = i >= old_files && got == "file:";
            EXPECT_TRUE(is_new || is_old || is_created) << name(i) << ": " << got.substr(0, 40);
            news += is_new;
        }
        for (const auto &[path, what] : after) {
            EXPECT_TRUE(path.size() == 3 && path[0] == 'f') << "stray entry " << path;
        }
        // Every file closed before the kill was committed.
        EXPECT_GE(news, seen);
        // It takes changes again, and trelvik extracts it.
        {
            fuse_driver::driver d;
            START_OR_SKIP(d, rw, image, tmp / "mnt");
            harness::write_file(tmp / "mnt/after-kill", "written after the kill\n");
            EXPECT_EQ(d.stop(), 0) << d.err();
        }
        harness::tree out = extracted(tmp, image, "out-" + sync + std::to_string(seen));
        EXPECT_EQ(out["after-kill"], "file:written after the kill\n");
    }
}

} // namespace
