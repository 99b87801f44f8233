// trelvik on images that stretch it: a sparse image of more than 4 GiB whose
// metadata and file data are read past 4 GiB, and a fixed-seed loop of
// damaged images that must never crash, hang or write outside the output
// directory. The damage loop runs the tool's walk in this process, so that
// hundreds of images take seconds even under the address checker.
#include "harness.h"
#include "trelvik/extract.h"
#include "trelvik/image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>

using namespace harness;
using namespace imgbuild;

namespace {

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) {
        data[i] = uint8_t(i * 13 + i / 509);
    }
    return data;
}

void put_block(int fd, uint64_t block, uint32_t block_size, std::span<const uint8_t> bytes) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(block * block_size)),
              ssize_t(bytes.size()));
}

// Directory /d and both blocks of the file /d/far.bin sit past 4 GiB: the
// root's entry for /d names the far copy of its pair, and the file's skip
// list runs between two far blocks.
TEST(ExtractLarge, BlocksPast4GiB) {
    constexpr uint32_t bs = 4096;
    constexpr uint32_t far = (uint32_t(1) << 20) + 5; // 4 GiB / 4096 + 5
    const uint32_t far_pair[2] = {far, far + 1};
    const uint32_t far_data[2] = {far + 7, far + 9};

    BuildOptions opt;
    opt.geo = {bs, 16, 16};
    std::vector<uint8_t> content = pattern(6000); // two blocks of skip list
    Built b = build(make_dir("", {make_dir("d", {make_file("far.bin", content, Form::ctz)})}), opt);
    const FileLoc *f = layout_file(b.layout, "/d/far.bin");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->ctz.blocks.size(), 2u);
    patch_entry(&b, "/d/far.bin", TYPE_CTZSTRUCT, le32_pair(far_data[1], 6000));
    const PairLoc *d = layout_pair(b.layout, "/d");
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> pair_blocks[2], data_blocks[2];
    for (int i = 0; i < 2; i++) {
        std::span<const uint8_t> p = image_block(b.image, d->pair[i]);
        pair_blocks[i].assign(p.begin(), p.end());
        std::span<const uint8_t> q = image_block(b.image, f->ctz.blocks[i]);
        data_blocks[i].assign(q.begin(), q.end());
    }
    // The last block's first pointer names the block before it.
    std::vector<uint8_t> back = le32_pair(far_data[0], 0);
    std::copy(back.begin(), back.begin() + 4, data_blocks[1].begin());
    patch_entry(&b, "/d", TYPE_DIRSTRUCT, le32_pair(far_pair[0], far_pair[1]));

    temp_dir tmp;
    int fd = open((tmp / "img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    put_block(fd, 0, bs, b.image.bytes);
    for (int i = 0; i < 2; i++) {
        put_block(fd, far_pair[i], bs, pair_blocks[i]);
        put_block(fd, far_data[i], bs, data_blocks[i]);
    }
    ASSERT_EQ(ftruncate(fd, off_t(uint64_t(far + 16) * bs)), 0);
    close(fd);

    expect_outcome(
        run_trelvik({"-i", "img", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}, tmp.path),
        {0, "==>>create dir: name = d\n==>>create file: name = far.bin\nout/d/far.bin\r\n", ""});
    EXPECT_EQ(read_file(tmp / "out/d/far.bin"), as_text(content));
}

// A small image with every structure the walk meets: inline and skip-list
// files, nested directories, a directory continued through hard tails, one
// logged commit by commit.
Built mutation_base() {
    BuildOptions opt;
    opt.geo = {512, 64, 16};
    Node logs = make_dir("logs");
    logs.style = Style::appended;
    logs.split_after = 2;
    for (char c = '1'; c <= '5'; c++) {
        logs.children.push_back(make_text(std::string("day") + c, std::string("log ") + c + "\n"));
    }
    return build(make_dir("", {make_text("a.txt", "alpha\n"), make_file("big", pattern(3000)),
                               make_dir("d", {make_text("f", "f\n"),
                                              make_dir("e", {make_file("g", pattern(700))})}),
                               logs}),
                 opt);
}

// Damages `img` in one of four ways, chosen by `round`.
void mutate(std::vector<uint8_t> *img, size_t used, int round, std::mt19937 *rng) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(*rng); };
    switch (round % 4) {
    case 0: // a few bit flips
    case 3: // many bit flips
        for (int i = 0, n = round % 4 == 0 ? 1 + int(pick(3)) : 16; i < n; i++) {
            (*img)[pick(used)] ^= uint8_t(1u << pick(8));
        }
        break;
    case 1: { // a word replaced by a block number, in or out of the device, or all ones
        const uint32_t values[] = {0, 1, 2, 63, 64, 1000, 0xffffffff, uint32_t(pick(128))};
        uint32_t v = values[pick(std::size(values))];
        size_t at = pick(used / 4) * 4;
        for (int k = 0; k < 4; k++) {
            (*img)[at + k] = uint8_t(v >> (8 * k));
        }
        break;
    }
    case 2: // cut short
        img->resize(pick(img->size()));
        break;
    }
}

// Standard output of this process goes to /dev/null while it lives: the walk's
// progress lines of hundreds of rounds are of no interest.
struct quiet_stdout {
    int saved;
    quiet_stdout() {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~quiet_stdout() {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
};

// The tool's mount and walk in this process, over the bytes of `img` (so that
// a read past them is caught by the address checker, not hidden by page
// slack). Returns the exit status the tool would end with.
int extract_in_process(std::vector<uint8_t> *img, const std::string &out_dir) {
    data = img->data();
    config_fill(512, 16, 16, lfs_size_t(img->size() / 512));
    if (lfs_mount(&lfs, &cfg) < 0) {
        return 255;
    }
    int status = copy_tree("", out_dir.c_str());
    lfs_unmount(&lfs);
    return status;
}

TEST(ExtractHostile, DamagedImagesNeverCrashHangOrEscape) {
    const Built base = mutation_base();
    const size_t used = size_t(base.layout.blocks_used) * base.image.geo.block_size;
    std::mt19937 rng(20261215);
    int statuses[3] = {};
    // One output directory for all rounds: what a round leaves is simply
    // overwritten by the next (removing directories is slow on some hosts).
    temp_dir tmp;
    quiet_stdout quiet;
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<uint8_t> img = base.image.bytes;
        mutate(&img, used, round, &rng);
        int status = extract_in_process(&img, tmp / "out");
        EXPECT_TRUE(status == 0 || status == 1 || status == 255) << status;
        statuses[status == 0 ? 0 : status == 1 ? 1 : 2]++;
        for (const auto &[path, what] : read_tree(tmp.path)) {
            EXPECT_TRUE(path == "out" || path.rfind("out/", 0) == 0) << path;
            EXPECT_TRUE(what == "dir" || what.rfind("file:", 0) == 0) << path;
        }
        if (HasFailure()) {
            break;
        }
    }
    // The damage reaches every outcome: whole, failed walk, refused mount.
    EXPECT_GT(statuses[0], 0);
    EXPECT_GT(statuses[1], 0);
    EXPECT_GT(statuses[2], 0);
}

} // namespace
