// Finding filesystems inside a larger file: images from the tests' own
// builder (and the real images beside the project, read in place) placed at
// several offsets in random bytes, in erased bytes, next to each other, cut
// short, and beside a damaged copy of a superblock.
#include "cli/scan.h"

#include "image_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

using namespace imgbuild;

namespace {

Built fs_image(uint32_t block_size, uint32_t block_count) {
    BuildOptions opt;
    opt.geo = {block_size, block_count, 16};
    Built built;
    std::vector<uint8_t> big(3 * block_size + 17, 0x42);
    EXPECT_EQ(build_image(make_dir("", {make_text("a.txt", "hello\n"),
                                        make_dir("d", {make_file("big", big)})}),
                          opt, &built),
              0);
    return built;
}

std::vector<uint8_t> filler(size_t size, bool erased, uint32_t seed) {
    std::vector<uint8_t> bytes(size, 0xff);
    if (!erased) {
        std::mt19937 rng(seed);
        for (uint8_t &b : bytes) {
            b = uint8_t(rng());
        }
    }
    return bytes;
}

void place(std::vector<uint8_t> *dump, size_t at, const std::vector<uint8_t> &bytes) {
    ASSERT_LE(at + bytes.size(), dump->size());
    std::copy(bytes.begin(), bytes.end(), dump->begin() + std::ptrdiff_t(at));
}

struct want {
    uint64_t offset;
    uint32_t block_size;
    uint32_t block_count;
    bool whole;
    int64_t blocks_used;
};

void expect_found(const std::vector<uint8_t> &dump, const std::vector<want> &wanted) {
    std::vector<found_fs> got = scan_filesystems(dump.data(), dump.size());
    ASSERT_EQ(got.size(), wanted.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].offset, wanted[i].offset);
        EXPECT_EQ(got[i].block_size, wanted[i].block_size);
        EXPECT_EQ(got[i].block_count, wanted[i].block_count);
        EXPECT_EQ(got[i].version, VERSION);
        EXPECT_EQ(got[i].whole, wanted[i].whole);
        EXPECT_EQ(got[i].blocks_used, wanted[i].blocks_used);
    }
}

TEST(Scan, FindsEachFilesystemAtItsOffset) {
    Built small = fs_image(4096, 16);
    Built tiny = fs_image(128, 64);
    Built mid = fs_image(512, 40);
    const int64_t used_small = small.layout.blocks_used;
    const int64_t used_tiny = tiny.layout.blocks_used;
    const int64_t used_mid = mid.layout.blocks_used;
    struct placed {
        size_t at;
        const Built *fs;
    };
    struct dump_case {
        const char *name;
        size_t size;
        bool erased;
        std::vector<placed> parts;
        std::vector<want> wanted;
    };
    const dump_case cases[] = {
        {"alone", 16 * 4096, true, {{0, &small}}, {{0, 4096, 16, true, used_small}}},
        {"esp32 partition in random bytes",
         4 << 20,
         false,
         {{0x290000, &small}},
         {{0x290000, 4096, 16, true, used_small}}},
        {"in erased bytes",
         1 << 20,
         true,
         {{0x3000, &small}},
         {{0x3000, 4096, 16, true, used_small}}},
        {"small blocks at a multiple of 128",
         64 << 10,
         false,
         {{0x1080, &tiny}},
         {{0x1080, 128, 64, true, used_tiny}}},
        {"two side by side",
         1 << 20,
         false,
         {{0x10000, &small}, {0x10000 + 16 * 4096, &mid}},
         {{0x10000, 4096, 16, true, used_small}, {0x10000 + 16 * 4096, 512, 40, true, used_mid}}},
        {"cut short",
         0x20000 + 8 * 4096,
         false,
         {{0x20000, &small}},
         {{0x20000, 4096, 16, false, -1}}},
        // 512-byte blocks are looked for at multiples of 512 only.
        {"not on a 512-byte boundary", 64 << 10, false, {{0x1080, &mid}}, {}},
    };
    for (const dump_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> dump = filler(c.size, c.erased, 7);
        for (const placed &p : c.parts) {
            const std::vector<uint8_t> &bytes = p.fs->image.bytes;
            size_t n = std::min(bytes.size(), c.size - p.at);
            place(&dump, p.at,
                  std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(n)));
        }
        expect_found(dump, c.wanted);
    }
}

// A copy of a superblock block whose checksum fails, and a lone valid copy
// of one block away from any filesystem: neither makes a filesystem of the
// block before or after it.
TEST(Scan, DamagedOrLoneSuperblockCopies) {
    Built small = fs_image(4096, 16);
    std::vector<uint8_t> dump = filler(1 << 20, false, 9);
    place(&dump, 0x40000, small.image.bytes);
    std::vector<uint8_t> block0(small.image.bytes.begin(), small.image.bytes.begin() + 4096);
    std::vector<uint8_t> broken = block0;
    broken[40] ^= 0x01;
    place(&dump, 0x10000, broken);
    expect_found(dump, {{0x40000, 4096, 16, true, small.layout.blocks_used}});

    // A lone block holding a valid superblock: it is taken as block 0 of a
    // filesystem that the file cannot hold whole.
    place(&dump, 0xf8000, block0);
    std::vector<found_fs> got = scan_filesystems(dump.data(), dump.size());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].offset, 0xf8000u);
    EXPECT_FALSE(got[1].whole);
}

// Files made only of magic strings, or of nothing: the scan ends, finds
// nothing, and stays quick.
TEST(Scan, HostileAndEmptyFiles) {
    const uint8_t magic[8] = {0x6c, 0x69, 0x74, 0x74, 0x6c, 0x65, 0x66, 0x73};
    std::vector<uint8_t> dump(1 << 20);
    for (size_t i = 0; i < dump.size(); i++) {
        dump[i] = magic[i % 8];
    }
    EXPECT_TRUE(scan_filesystems(dump.data(), dump.size()).empty());
    EXPECT_TRUE(scan_filesystems(dump.data(), 0).empty());
    EXPECT_TRUE(scan_filesystems(dump.data(), 7).empty());
}

// The real images, read in place and placed in a dump of random bytes.
TEST(Scan, RealImagesInADump) {
    const std::filesystem::path dir = REAL_IMAGES_DIR;
    if (!std::filesystem::is_directory(dir)) {
        GTEST_SKIP() << "real images not found at " << dir;
    }
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".img") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        std::vector<found_fs> bare = scan_filesystems(image.data(), image.size());
        ASSERT_EQ(bare.size(), 1u);
        EXPECT_EQ(bare[0].offset, 0u);
        std::vector<uint8_t> dump = filler(image.size() + 0x300000, false, 11);
        place(&dump, 0x290000, image);
        std::vector<found_fs> got = scan_filesystems(dump.data(), dump.size());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].offset, 0x290000u);
        EXPECT_EQ(got[0].block_size, bare[0].block_size);
        EXPECT_EQ(got[0].block_count, bare[0].block_count);
        EXPECT_EQ(got[0].blocks_used, bare[0].blocks_used);
        seen++;
    }
    EXPECT_GT(seen, 0);
}

} // namespace
