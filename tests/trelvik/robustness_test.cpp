// trelvik on images that stretch it: a sparse image of more than 4 GiB whose
// metadata and file data are read past 4 GiB, and fixed-seed loops of
// damaged images that must never crash, hang or write outside the output
// directory, and whose listings and summaries are always whole JSON
// documents. The damage loops run the tool's walks in this process, so that
// hundreds of images take seconds even under the address checker.
#include "cli/image.h"
#include "harness.h"
#include "trelvik/extract.h"
#include "trelvik/listing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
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
// logged commit by commit; with `times`, time attributes of 4 and 8 bytes on
// files and directories.
Built mutation_base(bool times = false) {
    BuildOptions opt;
    opt.geo = {512, 64, 16};
    Node logs = make_dir("logs");
    logs.style = Style::appended;
    logs.split_after = 2;
    for (char c = '1'; c <= '5'; c++) {
        logs.children.push_back(make_text(std::string("day") + c, std::string("log ") + c + "\n"));
    }
    Node root = make_dir(
        "", {make_text("a.txt", "alpha\n"), make_file("big", pattern(3000)),
             make_dir("d", {make_text("f", "f\n"), make_dir("e", {make_file("g", pattern(700))})}),
             logs});
    if (times) {
        root.children[0].attrs = {{0x74, {0x00, 0xf1, 0x53, 0x65}}};
        root.children[2].attrs = {{0x74, {0, 0, 0, 0x80, 0, 0, 0, 0}}, {0x63, {1, 2, 3, 4}}};
        root.children[3].children[1].attrs = {{0x63, {0x80, 0x6c, 0xbb, 0x64}}};
    }
    return build(root, opt);
}

// Offsets of the bytes that matter in `b`: the logs of the metadata blocks up
// to their last entry, and the pointer words at the start of skip-list blocks.
std::vector<size_t> live_bytes(const Built &b) {
    std::vector<size_t> live;
    uint32_t bs = b.image.geo.block_size;
    for (const PairLoc &p : b.layout.pairs) {
        uint32_t end = 0;
        for (const EntryLoc &e : p.entries) {
            end = std::max(end, e.off + tag_dsize(e.tag));
        }
        for (uint32_t off = 0; off < std::min(end, bs); off++) {
            live.push_back(size_t(p.current) * bs + off);
        }
    }
    for (const FileLoc &f : b.layout.files) {
        for (uint32_t block : f.ctz.blocks) {
            for (uint32_t off = 0; off < 16; off++) {
                live.push_back(size_t(block) * bs + off);
            }
        }
    }
    return live;
}

// A value a damaged word may take: a block number in or out of the device,
// all ones, or anything.
uint32_t damaged_word(std::mt19937 *rng) {
    const uint32_t values[] = {0, 1, 2, 63, 64, 1000, 0x7fffffff, 0xffffffff};
    std::uniform_int_distribution<size_t> pick(0, std::size(values));
    size_t i = pick(*rng);
    return i < std::size(values) ? values[i] : uint32_t((*rng)());
}

// Damages a copy of `base` in one of four ways, chosen by `round`: bit flips
// and replaced words in the bytes that matter (checksums then fail), a cut
// inside the used blocks, or changed entries of a metadata log with fresh
// checksums (so that the reader decodes the damaged values).
std::vector<uint8_t> damaged(const Built &base, const std::vector<size_t> &live, int round,
                             std::mt19937 *rng) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(*rng); };
    Built b = base;
    std::vector<uint8_t> &img = b.image.bytes;
    switch (round % 4) {
    case 0:
        for (size_t i = 0, n = 1 + pick(8); i < n; i++) {
            img[live[pick(live.size())]] ^= uint8_t(1u << pick(8));
        }
        break;
    case 1: {
        size_t at = live[pick(live.size())] & ~size_t(3);
        uint32_t v = damaged_word(rng);
        for (int k = 0; k < 4; k++) {
            img[at + k] = uint8_t(v >> (8 * k));
        }
        break;
    }
    case 2:
        img.resize(pick(size_t(b.layout.blocks_used) * b.image.geo.block_size));
        break;
    case 3: {
        const PairLoc &pair = b.layout.pairs[pick(b.layout.pairs.size())];
        size_t target = pick(pair.entries.size());
        // An edit that no longer fits leaves the block partly rewritten:
        // damage as well.
        relog(&b, pair,
              [&](const EntryLoc &e,
                  const std::vector<uint8_t> &payload) -> std::optional<entry_edit> {
                  if (&e != &pair.entries[target]) {
                      return std::nullopt;
                  }
                  entry_edit edit = {e.tag, payload};
                  switch (pick(3)) {
                  case 0: // another id or size
                      edit.tag ^= uint32_t(1) << (pick(20));
                      break;
                  case 1: // another type
                      edit.tag ^= uint32_t(1) << (20 + pick(11));
                      break;
                  default: // a word of the payload
                      if (edit.payload.size() >= 4) {
                          size_t at = pick(edit.payload.size() / 4) * 4;
                          uint32_t v = damaged_word(rng);
                          for (int k = 0; k < 4; k++) {
                              edit.payload[at + k] = uint8_t(v >> (8 * k));
                          }
                      }
                  }
                  return edit;
              });
        break;
    }
    }
    return img;
}

// Standard output of this process goes to /dev/null while it lives: the walk's
// progress lines of hundreds of rounds are of no interest (failures of the
// test itself are reported outside it).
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
    const std::vector<size_t> live = live_bytes(base);
    std::mt19937 rng(20261215);
    int statuses[3] = {};
    // One output directory for all rounds: what a round leaves is simply
    // overwritten by the next (removing directories is slow on some hosts).
    temp_dir tmp;
    for (int round = 0; round < 1000; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<uint8_t> img = damaged(base, live, round, &rng);
        int status;
        {
            quiet_stdout quiet;
            status = extract_in_process(&img, tmp / "out");
        }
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

// The listing and the summary as JSON, in this process, of damaged images:
// each run ends with 0 or 1 and writes one whole document, whatever names
// and attributes the damage leaves.
TEST(ListHostile, DamagedImagesGiveWholeJsonDocuments) {
    const Built base = mutation_base(true);
    const std::vector<size_t> live = live_bytes(base);
    std::mt19937 rng(20261216);
    int mounted = 0, failed = 0;
    for (int round = 0; round < 1000; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<uint8_t> img = damaged(base, live, round, &rng);
        data = img.data();
        config_fill(512, 16, 16, lfs_size_t(img.size() / 512));
        int err;
        {
            quiet_stdout quiet;
            err = lfs_mount(&lfs, &cfg);
        }
        if (err < 0) {
            continue;
        }
        mounted++;
        for (bool info : {false, true}) {
            char *text = nullptr;
            size_t len = 0;
            FILE *out = open_memstream(&text, &len);
            ASSERT_NE(out, nullptr);
            int status;
            {
                quiet_stdout quiet;
                status = info ? print_info(true, out, "img", img.size()) : list_tree(true, out);
            }
            fclose(out);
            std::string doc(text, len);
            free(text);
            EXPECT_TRUE(status == 0 || status == 1) << status;
            failed += status;
            jsoncheck::json parsed = json_document(doc);
            EXPECT_NE(parsed.get(info ? "map" : "entries"), nullptr) << doc;
        }
        lfs_unmount(&lfs);
        if (HasFailure()) {
            break;
        }
    }
    // The damage reaches both outcomes of a mounted image.
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, 2 * mounted);
}

// What a reader going one byte at a time gets from each file of the mounted
// image: image path -> the bytes read before the first read that did not
// return one byte.
void read_by_byte(const std::string &path, std::map<std::string, std::string> *files) {
    lfs_dir_t dir = {};
    if (lfs_dir_open(&lfs, &dir, path.c_str()) != 0) {
        return;
    }
    lfs_info info;
    while (lfs_dir_read(&lfs, &dir, &info) == 1) {
        std::string name = info.name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string child = path + "/" + name;
        if (info.type == LFS_TYPE_DIR) {
            read_by_byte(child, files);
            continue;
        }
        lfs_file_t file = {};
        if (lfs_file_open(&lfs, &file, child.c_str(), LFS_O_RDONLY) != 0) {
            continue;
        }
        std::string &bytes = (*files)[child];
        char c;
        testing::internal::CaptureStdout();
        while (lfs_file_read(&lfs, &file, &c, 1) == 1) {
            bytes += c;
        }
        testing::internal::GetCapturedStdout();
        lfs_file_close(&lfs, &file);
    }
    lfs_dir_close(&lfs, &dir);
}

// Files whose skip lists break part-way are copied a window at a time; each
// host file must hold exactly what a one-byte-at-a-time reader gets.
TEST(ExtractHostile, BrokenFilesCopiedAsByByte) {
    BuildOptions opt;
    opt.geo = {512, 128, 16};
    const Built base =
        build(make_dir("", {make_file("a", pattern(9000), Form::ctz),
                            make_dir("d", {make_file("b", pattern(20000), Form::ctz),
                                           make_file("c", pattern(2000), Form::ctz)})}),
              opt);
    std::mt19937 rng(20261216);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One or two pointer words of data blocks replaced.
        std::vector<uint8_t> img = base.image.bytes;
        for (int n = 0; n < 1 + round % 2; n++) {
            const FileLoc &f = base.layout.files[rng() % base.layout.files.size()];
            uint32_t block = f.ctz.blocks[1 + rng() % (f.ctz.blocks.size() - 1)];
            size_t at = size_t(block) * 512 + 4 * (rng() % 2);
            uint32_t v = damaged_word(&rng);
            for (int k = 0; k < 4; k++) {
                img[at + k] = uint8_t(v >> (8 * k));
            }
        }

        std::map<std::string, std::string> want;
        data = img.data();
        config_fill(512, 16, 16, lfs_size_t(img.size() / 512));
        ASSERT_EQ(lfs_mount(&lfs, &cfg), 0);
        read_by_byte("", &want);
        lfs_unmount(&lfs);
        ASSERT_EQ(want.size(), 3u);

        temp_dir tmp;
        {
            quiet_stdout quiet;
            EXPECT_NE(extract_in_process(&img, tmp / "out"), 255);
        }
        for (const auto &[path, bytes] : want) {
            EXPECT_EQ(read_file(tmp / ("out" + path)), bytes) << path;
        }
        if (HasFailure()) {
            break;
        }
    }
}

} // namespace
