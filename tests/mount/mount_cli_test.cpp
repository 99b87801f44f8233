// trelvik-mount end to end: the command line (a relative mountpoint
// included), and read-only mounts of the shipped sample, of version 2.1
// images and of real images through the kernel, compared with what trelvik
// extracts from the same images, and of a damaged image. Tests that mount
// say that they were skipped where FUSE is missing or mounting is not
// permitted.
#include "fuse_driver.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using harness::read_tree;
using harness::temp_dir;

namespace {

const std::string sample_image = std::string(PROJECT_DIR) + "/examples/sample.img";

harness::run_result run_mount(const std::vector<std::string> &args, const std::string &cwd) {
    return harness::run_program(TRELVIK_MOUNT_PATH, args, cwd);
}

// What trelvik extracts from `image` with `block_size` and the `extra`
// options.
harness::tree extracted(const temp_dir &tmp, const std::string &image, uint32_t block_size,
                        const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {
        "-i", image, "-x", "extracted", "-b", std::to_string(block_size), "-r", "16", "-p", "16"};
    args.insert(args.end(), extra.begin(), extra.end());
    harness::run_result r = harness::run_trelvik(args, tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_tree(tmp / "extracted");
}

// An image of on-disk version 2.1 as its writers make it: every commit
// closed by a CRC-class entry that is not its checksum.
imgbuild::Image version_2_1_image() {
    imgbuild::BuildOptions opt;
    opt.geo = {4096, 8, 16};
    opt.version = imgbuild::VERSION_2_1;
    opt.crc_entries = true;
    return harness::build(imgbuild::make_dir("", {imgbuild::make_text("a.txt", "hello\n")}), opt)
        .image;
}

TEST(MountCli, CommandLinesThatMountNothing) {
    temp_dir tmp;
    harness::write_file(tmp / "junk.img", std::string(8192, 'j'));
    harness::write_file(tmp / "empty.img", "");
    // The first four of the sample's 32 blocks.
    harness::write_file(tmp / "short.img", harness::read_file(sample_image).substr(0, 4 * 4096));
    harness::write_image(tmp / "v21.img", version_2_1_image());
    const std::string v21 = harness::read_file(tmp / "v21.img");
    ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);
    const std::string usage = "usage: trelvik-mount [options] <image> <mountpoint>\n";
    auto usage_error = [](const std::string &reason) {
        return "trelvik-mount: " + reason + " (see trelvik-mount --help)\n";
    };
    const std::string bad_b = usage_error("-b must be a number greater than 0");
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out_start;    // standard output begins with it
        std::string err;          // standard error, exactly
        std::string out_has = ""; // standard output holds it
    };
    const row rows[] = {
        // Usage errors: one line with the reason, nothing opened.
        {{}, 1, "", usage_error("an image and a mountpoint are needed")},
        {{"junk.img"}, 1, "", usage_error("a mountpoint is needed after the image")},
        {{"-b", "4096", "a", "b", "c"},
         1,
         "",
         usage_error("too many arguments: 'c' after the image and the mountpoint")},
        {{"-b", "4k", "junk.img", "mnt"}, 1, "", bad_b},
        {{"-b", "0", "junk.img", "mnt"}, 1, "", bad_b},
        {{"-b", "0X1000", "junk.img", "mnt"}, 1, "", bad_b},
        {{"-b", "4096", "-r", "", "junk.img", "mnt"},
         1,
         "",
         usage_error("-r must be a number greater than 0")},
        {{"junk.img", "mnt", "-p", "-16"},
         1,
         "",
         usage_error("-p must be a number greater than 0")},
        {{"--bogus", "junk.img", "mnt"}, 1, "", usage_error("unknown option '--bogus'")},
        {{"-x", "junk.img", "mnt"}, 1, "", usage_error("unknown option '-x'")},
        {{"junk.img", "mnt", "-o"}, 1, "", usage_error("option '-o' needs an argument")},
        {{"--accept-2.1=yes", "junk.img", "mnt"},
         1,
         "",
         usage_error("option '--accept-2.1' takes no argument")},
        // The sync setting takes two values.
        {{"-o", "rw,sync=never", "junk.img", "mnt"},
         1,
         "",
         usage_error("-o sync must be fsync or commit, not 'never'")},
        {{"-o", "sync=", "junk.img", "mnt"},
         1,
         "",
         usage_error("-o sync must be fsync or commit, not ''")},
        // FUSE refuses an option of its own before the image is opened.
        {{"-o", "ro,bogus", "junk.img", "mnt"}, 1, "", "fuse: unknown option(s): `-o bogus'\n"},
        {{"--help"}, 0, usage, ""},
        {{"-h", "-b", "4k"}, 0, usage, ""},
        {{"--version"}, 0, "trelvik-mount ", "", "\nFUSE library "},
        {{"-V"}, 0, "trelvik-mount ", "", "\nFUSE library "},
        // The image cannot be used.
        {{"-b", "4096", "missing.img", "mnt"},
         255,
         "",
         "trelvik-mount: missing.img: No such file or directory\n"},
        {{"-b", "4096", "a\x1b[2J.img", "mnt"},
         255,
         "",
         "trelvik-mount: a\\x1b[2J.img: No such file or directory\n"},
        {{"-b", "4096", "mnt", "mnt"}, 255, "", "trelvik-mount: mnt: not a regular file\n"},
        {{"-o", "rw", "mnt", "mnt"}, 255, "", "trelvik-mount: mnt: Is a directory\n"},
        {{"empty.img", "mnt"}, 255, "", "trelvik-mount: empty.img: empty file\n"},
        {{"-b", "0x1000", "short.img", "mnt"},
         255,
         "",
         "trelvik-mount: the superblock records 32 blocks of 4096 bytes, but the image holds "
         "only 4\n"},
        {{"-b", "1000", "short.img", "mnt"},
         255,
         "",
         "trelvik-mount: short.img: cannot mount: error=-22\n"},
        // The block size from the superblock: none found (nor anywhere in
        // the file), or one that does not fit the image or the -b given.
        {{"junk.img", "mnt"},
         255,
         "",
         "trelvik-mount: no filesystem in the file, neither in blocks 0 and 1 nor at any "
         "offset: give its offset with --offset and its block size with -b\n"},
        {{"-b", "4096", "junk.img", "mnt"},
         255,
         "",
         "trelvik-mount: no filesystem in the file, neither in blocks 0 and 1 nor at any "
         "offset: give its offset with --offset and its block size with -b\n"},
        {{"short.img", "mnt"},
         255,
         "",
         "trelvik-mount: the superblock records block size 4096 and 32 blocks, but the image "
         "holds only 4 blocks of that size\n"},
        {{"-b", "4096", "short.img", "mnt"},
         255,
         "",
         "trelvik-mount: the superblock records 32 blocks of 4096 bytes, but the image holds "
         "only 4\n"},
        {{"-b", "8192", "-o", "rw", sample_image, "mnt"},
         255,
         "",
         "trelvik-mount: the superblock records block size 4096, not 8192: use -b 4096\n"},
        // Version 2.1 is never mounted for writing, with --accept-2.1 or
        // without.
        {{"--accept-2.1", "-o", "rw", "v21.img", "mnt"},
         255,
         "",
         "trelvik-mount: block size 4096 found in the superblock (8 blocks)\n"
         "trelvik-mount: v21.img: an image of on-disk version 2.1, which cannot be written: "
         "mount it read-only\n"},
        {{"-b", "4096", "-o", "rw", "v21.img", "mnt"},
         255,
         "",
         "trelvik-mount: v21.img: an image of on-disk version 2.1, which cannot be written: "
         "mount it read-only\n"},
        // The mountpoint cannot be mounted.
        {{"-b", "4096", sample_image, "nowhere/mnt"},
         255,
         "",
         "trelvik-mount: nowhere/mnt: No such file or directory\n"},
    };
    for (const row &r : rows) {
        std::string shown;
        for (const std::string &a : r.args) {
            shown += a + " ";
        }
        harness::run_result res = run_mount(r.args, tmp.path);
        EXPECT_EQ(res.status, r.status) << shown;
        EXPECT_EQ(res.out.substr(0, r.out_start.size()), r.out_start) << shown;
        EXPECT_EQ(res.err, r.err) << shown;
        EXPECT_NE(res.out.find(r.out_has), std::string::npos) << shown << res.out;
    }
    // The help names every option, then FUSE's own.
    std::string help = run_mount({"--help"}, tmp.path).out;
    for (const char *option :
         {"\n    -b <size> ", "\n    -r <size> ", "\n    -p <size> ", "\n    -o ro ",
          "\n    -o rw ", "\n    -o sync=fsync ", "\n    -o sync=commit ",
          "\n    -o <opt>[,<opt>] ", "\n    -f ", "\n    -d ", "\n    -s ", "\n    --accept-2.1 ",
          "\n    --offset <n> ", "\n    -h, --help ", "\n    -V, --version ",
          "\nExit status: ", "\nFUSE options:\n", "\n    -o allow_other "}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // Nothing was mounted and the images are as they were.
    EXPECT_EQ(harness::read_file(tmp / "junk.img"), std::string(8192, 'j'));
    EXPECT_EQ(harness::read_file(tmp / "short.img"),
              harness::read_file(sample_image).substr(0, 4 * 4096));
    EXPECT_EQ(harness::read_file(tmp / "v21.img"), v21);
    EXPECT_TRUE(read_tree(tmp / "mnt").empty());
}

// The line of /proc/self/mountinfo of the mount at `path` (absolute, with
// no symbolic links), or empty when nothing is mounted there.
std::string mountinfo_line(const std::string &path) {
    std::istringstream lines(harness::read_file("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(lines, line)) {
        // id, parent id, device, root, then the mount point.
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5; i++) {
            fields >> field;
        }
        if (field == path) {
            return line;
        }
    }
    return "";
}

TEST(MountCli, RelativeMountpointMountsAndUnmountsOnCtrlC) {
    temp_dir tmp;
    ASSERT_EQ(mkdir((tmp / "work").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "work/rel").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "work/rel/mnt").c_str(), 0755), 0);
    harness::write_file(tmp / "work/sample.img", harness::read_file(sample_image));
    char *resolved = realpath((tmp / "work/rel/mnt").c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string mnt = resolved;
    free(resolved);

    // Both names relative to the driver's directory; -s accepted; the -o
    // lists split, the last mode winning and the other options passed on.
    fuse_driver::driver d;
    d.run_in(tmp / "work");
    START_OR_SKIP(d, std::vector<std::string>({"-s", "-o", "rw,default_permissions", "-o", "ro"}),
                  "sample.img", "rel/mnt");
    std::string line = mountinfo_line(mnt);
    EXPECT_NE(line.find(" " + mnt + " ro,"), std::string::npos) << line;
    EXPECT_NE(line.find(" - fuse.trelvik sample.img "), std::string::npos) << line;
    EXPECT_NE(line.find("default_permissions"), std::string::npos) << line;
    harness::tree want = extracted(tmp, sample_image, 4096);
    EXPECT_EQ(harness::read_file(mnt + "/README.txt"),
              want["README.txt"].substr(std::string("file:").size()));
    errno = 0;
    EXPECT_LT(open((mnt + "/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);

    // Ctrl-C: unmounted by the driver itself, from the root directory it
    // works in.
    EXPECT_EQ(d.interrupt(), 0) << d.err();
    EXPECT_EQ(d.err(), "trelvik-mount: block size 4096 found in the superblock (32 blocks)\n");
    EXPECT_EQ(mountinfo_line(mnt), "");
    struct stat here, parent;
    ASSERT_EQ(stat(mnt.c_str(), &here), 0) << strerror(errno);
    ASSERT_EQ(stat((mnt + "/..").c_str(), &parent), 0);
    EXPECT_EQ(here.st_dev, parent.st_dev);
    if (!mountinfo_line(mnt).empty()) {
        d.kill_now(); // detaches the mount left behind
    }
}

TEST(MountReadOnly, Version21ImageMountsWithALineSayingSo) {
    temp_dir tmp;
    const std::string image = tmp / "v21.img";
    harness::write_image(image, version_2_1_image());
    const std::string bytes_before = harness::read_file(image);
    const std::string mnt = tmp / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const std::string found = "trelvik-mount: block size 4096 found in the superblock (8 blocks)\n";
    // Without --accept-2.1 (read by default), and with it (accepted from
    // older command lines, and then no line about the version).
    for (bool option : {false, true}) {
        fuse_driver::driver d;
        START_OR_SKIP(
            d, option ? std::vector<std::string>{"--accept-2.1"} : std::vector<std::string>{},
            image, mnt);
        EXPECT_EQ(d.err(), option ? found
                                  : found + "trelvik-mount: " + image +
                                        ": an image of on-disk version 2.1\n")
            << option;
        EXPECT_EQ(read_tree(mnt), harness::tree({harness::file("a.txt", "hello\n")})) << option;
        errno = 0;
        EXPECT_LT(open((mnt + "/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
        EXPECT_EQ(errno, EROFS);
        EXPECT_EQ(d.stop(), 0) << d.err();
        EXPECT_EQ(d.out(), "") << option;
    }
    EXPECT_EQ(harness::read_file(image), bytes_before);
}

TEST(MountReadOnly, SampleMountsAsTrelvikExtractsIt) {
    temp_dir tmp;
    std::string mnt = tmp / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    struct stat image_before;
    ASSERT_EQ(stat(sample_image.c_str(), &image_before), 0);
    std::string bytes_before = harness::read_file(sample_image);

    // No -b: the block size comes from the superblock.
    fuse_driver::driver d;
    START_OR_SKIP(d, std::vector<std::string>(), sample_image, mnt);
    EXPECT_EQ(d.err(), "trelvik-mount: block size 4096 found in the superblock (32 blocks)\n");
    harness::tree want = extracted(tmp, sample_image, 4096);
    EXPECT_EQ(want.size(), 15u);
    EXPECT_EQ(read_tree(mnt), want);

    struct stat st;
    ASSERT_EQ(stat((mnt + "/tagged.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644);
    EXPECT_EQ(st.st_mtime, 1700000000);
    ASSERT_EQ(stat((mnt + "/docs/deep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
    ASSERT_EQ(stat((mnt + "/docs/deep/pattern.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 20000);

    struct statvfs vfs;
    ASSERT_EQ(statvfs(mnt.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_frsize, 4096u);
    EXPECT_EQ(vfs.f_blocks, 32u);
    EXPECT_EQ(vfs.f_bfree, 32u - 17u); // six pairs and the five blocks of pattern.bin

    // Every kind of change is refused with EROFS.
    errno = 0;
    EXPECT_LT(open((mnt + "/README.txt").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_LT(open((mnt + "/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_NE(mkdir((mnt + "/newdir").c_str(), 0755), 0);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_NE(unlink((mnt + "/empty").c_str()), 0);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_NE(rename((mnt + "/empty").c_str(), (mnt + "/full").c_str()), 0);
    EXPECT_EQ(errno, EROFS);

    // Ctrl-C ends the foreground driver, which unmounts.
    EXPECT_EQ(d.interrupt(), 0) << d.err();
    EXPECT_TRUE(read_tree(mnt).empty());
    struct stat image_after;
    ASSERT_EQ(stat(sample_image.c_str(), &image_after), 0);
    EXPECT_EQ(image_after.st_mtim.tv_sec, image_before.st_mtim.tv_sec);
    EXPECT_EQ(image_after.st_mtim.tv_nsec, image_before.st_mtim.tv_nsec);
    EXPECT_EQ(harness::read_file(sample_image), bytes_before);
}

// Files of a read-only mount open without a request to the driver, which
// reads them by name: a file whose skip list is damaged opens, the read that
// meets the damage fails with EIO, and every other file still reads.
TEST(MountReadOnly, DamagedFileOpensAndTheReadThatMeetsTheDamageFails) {
    std::vector<uint8_t> big(20000);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = static_cast<uint8_t>(i * 13);
    }
    imgbuild::Built built = harness::build(imgbuild::make_dir(
        "", {imgbuild::make_file("big.bin", big), imgbuild::make_text("small.txt", "small\n")}));
    const imgbuild::FileLoc *loc = imgbuild::layout_file(built.layout, "/big.bin");
    ASSERT_NE(loc, nullptr);
    std::span<uint8_t> head = imgbuild::image_block(built.image, loc->ctz.head);
    std::fill(head.begin(), head.begin() + 12, 0xee);
    temp_dir tmp;
    std::string image = tmp / "image.bin";
    std::string mnt = tmp / "mnt";
    harness::write_image(image, built.image);
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    fuse_driver::driver d;
    START_OR_SKIP(d, (std::vector<std::string>{"-b", "4096"}), image, mnt);

    int fd = open((mnt + "/big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    char buf[64];
    errno = 0;
    EXPECT_EQ(pread(fd, buf, sizeof buf, 100), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_EQ(harness::read_file(mnt + "/small.txt"), "small\n");
    EXPECT_EQ(d.stop(), 0) << d.err();
}

struct real_image {
    const char *file;
    uint32_t block_size;
};

void PrintTo(const real_image &r, std::ostream *os) {
    *os << r.file;
}

class MountRealImage : public testing::TestWithParam<real_image> {};

TEST_P(MountRealImage, MountsAsTrelvikExtractsIt) {
    std::string image = std::string(REAL_IMAGES_DIR) + "/" + GetParam().file;
    struct stat st;
    if (stat(image.c_str(), &st) != 0) {
        GTEST_SKIP() << "real image " << image
                     << " not found: the shared image folder is not beside the project";
    }
    temp_dir tmp;
    std::string mnt = tmp / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    fuse_driver::driver d;
    // The block size is found as trelvik finds it; trelvik is given it.
    START_OR_SKIP(d, std::vector<std::string>({"-o", "ro"}), image, mnt);
    std::string found = "trelvik-mount: block size " + std::to_string(GetParam().block_size) +
                        " found in the superblock (";
    EXPECT_EQ(d.err().substr(0, found.size()), found) << d.err();
    harness::tree want = extracted(tmp, image, GetParam().block_size);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(read_tree(mnt), want);
    EXPECT_EQ(d.stop(), 0) << d.err();
}

const real_image real_images[] = {
    {"esp8266-scope.img", 8192}, {"esp8266-clock.img", 8192}, {"wordclock-webui.img", 4096},
    {"esp32-coffee.img", 4096},  {"nbiot-softsim.img", 4096}, {"esp32-micropython.img", 4096},
    {"esp32-doom.img", 4096},    {"esp8266-ap.img", 4096},
};

INSTANTIATE_TEST_SUITE_P(Real, MountRealImage, testing::ValuesIn(real_images),
                         [](const auto &info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

// The real images of on-disk version 2.1, mounted read-only as they are,
// equal what trelvik --accept-2.1 extracts (one of them is an empty
// filesystem).
struct real_v21_image {
    const char *file;
    size_t entries; // in the extracted tree
};

void PrintTo(const real_v21_image &r, std::ostream *os) {
    *os << r.file;
}

class MountRealV21Image : public testing::TestWithParam<real_v21_image> {};

TEST_P(MountRealV21Image, MountsAsTrelvikExtractsIt) {
    std::string image = std::string(REAL_IMAGES_DIR) + "/" + GetParam().file;
    struct stat st;
    if (stat(image.c_str(), &st) != 0) {
        GTEST_SKIP() << "real image " << image
                     << " not found: the shared image folder is not beside the project";
    }
    std::string bytes_before = harness::read_file(image);
    temp_dir tmp;
    std::string mnt = tmp / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    fuse_driver::driver d;
    START_OR_SKIP(d, std::vector<std::string>(), image, mnt);
    uint32_t blocks = uint32_t(st.st_size / 4096);
    EXPECT_EQ(d.err(), "trelvik-mount: block size 4096 found in the superblock (" +
                           std::to_string(blocks) + " blocks)\ntrelvik-mount: " + image +
                           ": an image of on-disk version 2.1\n");
    harness::tree want = extracted(tmp, image, 4096, {"--accept-2.1"});
    EXPECT_EQ(want.size(), GetParam().entries);
    EXPECT_EQ(read_tree(mnt), want);
    errno = 0;
    EXPECT_LT(open((mnt + "/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(d.stop(), 0) << d.err();
    EXPECT_EQ(harness::read_file(image), bytes_before);
}

INSTANTIATE_TEST_SUITE_P(Real, MountRealV21Image,
                         testing::Values(real_v21_image{"esp32-rgb-v21.img", 1},
                                         real_v21_image{"rp2350-test-v21.img", 1},
                                         real_v21_image{"esp32s3-empty-v21.img", 0}),
                         [](const auto &info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
