// The core's write side on real images built by public firmware projects,
// used in place from the shared folder beside the project: a copy in memory
// gets a file added, one removed and one renamed through the core, and
// trelvik then extracts every untouched file exactly as from the original.
#include "cli/image.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace harness;

namespace {

struct real_image {
    const char *file;
    uint32_t block_size;
    uint32_t prog_size;
};

void PrintTo(const real_image &r, std::ostream *os) {
    *os << r.file;
}

class RealImageEditTest : public testing::TestWithParam<real_image> {};

tree extract(const temp_dir &tmp, const std::string &image, const std::string &out,
             uint32_t block_size) {
    run_result r = run_trelvik(
        {"-i", image, "-x", out, "-b", std::to_string(block_size), "-r", "16", "-p", "16"},
        tmp.path);
    EXPECT_EQ(r.status, 0) << image;
    EXPECT_EQ(r.err, "") << image;
    return read_tree(tmp / out);
}

// Creates `path` in the mounted instance with `bytes`.
void add_file(const std::string &path, const std::string &bytes) {
    lfs_file_t file = {};
    ASSERT_EQ(lfs_file_open(&lfs, &file, path.c_str(), LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL), 0)
        << path;
    EXPECT_EQ(lfs_file_write(&lfs, &file, bytes.data(), lfs_size_t(bytes.size())),
              lfs_ssize_t(bytes.size()));
    EXPECT_EQ(lfs_file_close(&lfs, &file), 0);
}

TEST_P(RealImageEditTest, UntouchedFilesUnchanged) {
    const real_image &r = GetParam();
    std::string path = std::string(REAL_IMAGES_DIR) + "/" + r.file;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        GTEST_SKIP() << "real image " << path
                     << " not found: the shared image folder is not beside the project";
    }
    temp_dir tmp;
    tree before = extract(tmp, path, "before", r.block_size);
    std::vector<std::string> files;
    for (const auto &[rel, what] : before) {
        if (what != "dir") {
            files.push_back(rel);
        }
    }
    ASSERT_FALSE(files.empty());

    std::string bytes = read_file(path);
    std::vector<uint8_t> device(bytes.begin(), bytes.end());
    data = device.data();
    config_fill(r.block_size, 16, r.prog_size, lfs_size_t(device.size() / r.block_size));
    ASSERT_EQ(lfs_mount(&lfs, &cfg), 0);
    const std::string added = "added by the test\n";
    add_file("/added.txt", added);
    // The first and last files in path order are removed and renamed (the
    // rename moves the last to the root, across directories when it lies in
    // one). An image of one file gets a second one to remove.
    std::string removed = files.front(), renamed = files.back();
    if (files.size() == 1) {
        removed = "doomed.txt";
        add_file("/" + removed, "removed by the test\n");
    }
    EXPECT_EQ(lfs_remove(&lfs, ("/" + removed).c_str()), 0) << removed;
    EXPECT_EQ(lfs_rename(&lfs, ("/" + renamed).c_str(), "/renamed.bin"), 0) << renamed;
    lfs_unmount(&lfs);
    write_file(tmp / "edited.img", std::string(device.begin(), device.end()));

    tree want = before;
    want.erase(removed);
    want["renamed.bin"] = want[renamed];
    want.erase(renamed);
    want["added.txt"] = "file:" + added;
    EXPECT_EQ(extract(tmp, "edited.img", "after", r.block_size), want);
}

const real_image real_images[] = {
    {"esp8266-scope.img", 8192, 16},   {"esp8266-clock.img", 8192, 16},
    {"wordclock-webui.img", 4096, 16}, {"esp32-coffee.img", 4096, 16},
    {"nbiot-softsim.img", 4096, 16},   {"esp32-micropython.img", 4096, 256},
    {"esp32-doom.img", 4096, 16},      {"esp8266-ap.img", 4096, 16},
};

INSTANTIATE_TEST_SUITE_P(Real, RealImageEditTest, testing::ValuesIn(real_images),
                         [](const auto &info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
