// Real images built by public firmware projects, used in place from the shared
// folder beside the project: each must extract completely, every file with the
// size its entry records, and every gzip member must pass its own checksum.
#include "cli/image.h"
#include "harness.h"
#include "image_walk.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// Runs the trelvik tool on ready-made images and checks its results, with an image missing from
// the folder skipping its test instead of failing it. For the first suite the expected tree comes
// from mounting the image in this process, and is compared with what a separate run of the tool
// extracts or lists. The second suite compares the tool's refusal, listing and extraction of
// version 2.1 images with a fixed table. The in-process mount works on the global `data`, `cfg`
// and `lfs`, so one image must be unmounted before the next is set up.
extern char **environ;

using namespace harness;

namespace {

struct real_image {
    const char *file;
    uint32_t block_size;
    // Compared only with the count in the tool's superblock message; mounting in this process
    // derives the count from the image size instead.
    uint32_t block_count;
};

// GoogleTest finds this by argument lookup and names the image in failure messages instead of
// dumping the struct's bytes.
void PrintTo(const real_image &r, std::ostream *os) {
    *os << r.file;
}

// What the image's own directories list: relative path -> "dir" or the
// recorded size of a file.
using listing = std::map<std::string, std::string>;

// Lists the image through the core, in this process.
listing list_image(const std::string &path, uint32_t block_size) {
    listing out;
    image_map img;
    EXPECT_EQ(image_open(path.c_str(), block_size, &img), IMAGE_OK);
    // The EXPECT above does not stop the function, so an image that did not open leaves here with
    // an empty listing.
    if (!img.bytes) {
        return out;
    }
    // Both `data` and the configuration must be in place before the mount. The division drops a
    // partial block at the end of the image.
    data = img.bytes;
    config_fill(block_size, 16, 16, lfs_size_t(img.size / block_size));
    EXPECT_EQ(lfs_mount(&lfs, &cfg), 0);
    walk_image_tree("", [&](const std::string &child, const lfs_info &info) {
        // Keys take the form the extracted tree will have: a file /a.txt of 120 bytes becomes
        // "out/a.txt" -> "size:120".
        out["out" + child] =
            info.type == LFS_TYPE_DIR ? "dir" : "size:" + std::to_string(info.size);
    });
    lfs_unmount(&lfs);
    return out;
}

bool gzip_test(const std::string &path) {
    const char *argv[] = {"gzip", "-t", path.c_str(), nullptr};
    pid_t pid;
    // The spawn call returns an error number directly, so any nonzero value means gzip never
    // started, which counts as a failed check.
    if (posix_spawnp(&pid, "gzip", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A gzip ended by a signal has no exit status and counts as a failure too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RealImageTest : public testing::TestWithParam<real_image> {};

TEST_P(RealImageTest, ExtractsCompletely) {
    const real_image &r = GetParam();
    std::string path = std::string(REAL_IMAGES_DIR) + "/" + r.file;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        GTEST_SKIP() << "real image " << path
                     << " not found: the shared image folder is not beside the project";
    }
    listing listed = list_image(path, r.block_size);
    // Stops here when the mount or walk gave nothing, since there would be nothing to compare the
    // extraction with.
    ASSERT_FALSE(listed.empty());

    temp_dir tmp;
    run_result res = run_trelvik(
        {"-i", path, "-x", "out", "-b", std::to_string(r.block_size), "-r", "16", "-p", "16"},
        tmp.path);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out.find(":error:"), std::string::npos) << res.out;

    tree written = read_tree(tmp / "out");
    listing got;
    got["out"] = "dir";
    int gzip_members = 0;
    for (const auto &[rel, what] : written) {
        std::string key = "out/" + rel;
        if (what.rfind("file:", 0) == 0) {
            // read_tree gives a file as "file:" followed by its contents, so 5 is taken off: 125
            // characters mean a file of 120 bytes.
            got[key] = "size:" + std::to_string(what.size() - 5);
            // The length test comes first because size() - 3 would wrap around for shorter names.
            if (rel.size() > 3 && rel.compare(rel.size() - 3, 3, ".gz") == 0) {
                gzip_members++;
                EXPECT_TRUE(gzip_test(tmp / key)) << key << " fails its gzip checksum";
            }
        } else {
            got[key] = what;
        }
    }
    // The walk reports only what lies below the root, so the output directory is added by hand to
    // both maps. Comparing whole maps catches missing, extra and wrongly sized entries alike.
    listed["out"] = "dir";
    EXPECT_EQ(got, listed);
    RecordProperty("gzip_members", gzip_members);
}

// Without -b the geometry comes from the superblock, and -l lists what the
// image's directories hold.
TEST_P(RealImageTest, GeometryFoundAndListed) {
    const real_image &r = GetParam();
    std::string path = std::string(REAL_IMAGES_DIR) + "/" + r.file;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        GTEST_SKIP() << "real image " << path
                     << " not found: the shared image folder is not beside the project";
    }
    listing listed = list_image(path, r.block_size);
    temp_dir tmp;
    run_result res = run_trelvik({"-i", path, "-l"}, tmp.path);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "block size " + std::to_string(r.block_size) + " found in the superblock (" +
                           std::to_string(r.block_count) + " blocks)\r\n");
    // One line per entry, the root not counted; this catches extra lines, which the searches below
    // would not notice.
    EXPECT_EQ(std::count(res.out.begin(), res.out.end(), '\n'), long(listed.size()));
    for (const auto &[rel, what] : listed) {
        // Drops the "out" prefix, so "out/a.txt" is looked for as "/a.txt".
        std::string image_path = rel.substr(3);
        std::string size = what == "dir" ? "-" : what.substr(5);
        // The spaces on both sides keep a size of 12 from matching inside 120 or 312.
        EXPECT_NE(res.out.find(" " + size + "  "), std::string::npos) << rel;
        EXPECT_NE(res.out.find("  " + image_path + "\n"), std::string::npos) << rel;
    }
}

const real_image real_images[] = {
    {"esp8266-scope.img", 8192, 125},   {"esp8266-clock.img", 8192, 253},
    {"wordclock-webui.img", 4096, 128}, {"esp32-coffee.img", 4096, 160},
    {"nbiot-softsim.img", 4096, 9},     {"esp32-micropython.img", 4096, 512},
    {"esp32-doom.img", 4096, 848},      {"esp8266-ap.img", 4096, 256},
};

INSTANTIATE_TEST_SUITE_P(Real, RealImageTest, testing::ValuesIn(real_images), [](const auto &info) {
    std::string name = info.param.file;
    // Test names may not contain dots or dashes: "esp8266-scope.img" becomes "esp8266scope". The
    // shortened names must stay distinct within the suite.
    name = name.substr(0, name.find('.'));
    std::erase(name, '-');
    return name;
});

} // namespace

namespace {

// Version 2.1 images: refused by default with the option named, and read
// whole with it, every file with the size and contents the images' notes
// list.
struct real_file {
    std::string rel; // below the output directory
    size_t size;
    std::string start; // its first bytes
};

struct real_v21 {
    const char *file;
    // Must be the complete list, because the test also compares the number of extracted entries;
    // an empty list means nothing may be extracted.
    std::vector<real_file> files;
};

void PrintTo(const real_v21 &r, std::ostream *os) {
    *os << r.file;
}

class RealV21Test : public testing::TestWithParam<real_v21> {};

TEST_P(RealV21Test, RefusedByDefaultReadWhenAccepted) {
    const real_v21 &r = GetParam();
    std::string path = std::string(REAL_IMAGES_DIR) + "/" + r.file;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        GTEST_SKIP() << "real image " << path
                     << " not found: the shared image folder is not beside the project";
    }
    temp_dir tmp;
    run_result refused = run_trelvik({"-i", path, "-x", "out", "-b", "4096"}, tmp.path);
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err,
              "mount error: error=-22\r\nthe image is on-disk version 2.1: --accept-2.1 reads "
              "it\r\n");
    // The refused run must leave the directory empty, without even creating "out".
    EXPECT_EQ(read_tree(tmp.path), tree{});

    // Listed without the option, with a line saying what it is.
    run_result listed = run_trelvik({"-i", path, "-l", "-b", "4096"}, tmp.path);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "trelvik: " + path + ": an image of on-disk version 2.1\r\n");
    for (const real_file &f : r.files) {
        EXPECT_NE(listed.out.find("/" + f.rel + "\n"), std::string::npos) << listed.out;
    }

    run_result res = run_trelvik({"-i", path, "-x", "out", "--accept-2.1"}, tmp.path);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out.find(":error:"), std::string::npos) << res.out;
    tree got = read_tree(tmp / "out");
    EXPECT_EQ(got.size(), r.files.size());
    for (const real_file &f : r.files) {
        // Has to stop the test on a missing file, as the lookup with [] below would insert an
        // empty entry.
        ASSERT_TRUE(got.contains(f.rel)) << f.rel;
        const std::string &what = got[f.rel];
        // The 5 is the "file:" prefix: test.txt with 16 bytes gives 21 characters.
        EXPECT_EQ(what.size(), 5 + f.size) << f.rel;
        EXPECT_EQ(what.substr(0, 5 + f.start.size()), "file:" + f.start) << f.rel;
    }
}

const real_v21 real_v21_images[] = {
    {"esp32-rgb-v21.img", {{"main_page.html", 6681, "<!DOCTYPE html>"}}},
    {"rp2350-test-v21.img", {{"test.txt", 16, "This is a test\r\n"}}},
    {"esp32s3-empty-v21.img", {}},
};

INSTANTIATE_TEST_SUITE_P(Real, RealV21Test, testing::ValuesIn(real_v21_images),
                         [](const auto &info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
