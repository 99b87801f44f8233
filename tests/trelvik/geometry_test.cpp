// The geometry of an image from its superblock, and version 2.1 images, end
// to end: what trelvik finds without -b, what it refuses with a -b the
// superblock contradicts, and how it reads or refuses 2.1 images.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;
using namespace imgbuild;

namespace {

const std::string hello_out = "==>>create file: name = a.txt\nout/a.txt\r\n";

Built hello_image(uint32_t block_size, uint32_t block_count, BuildOptions opt = {}) {
    opt.geo = {block_size, block_count, 16};
    return build(make_dir("", {make_text("a.txt", "hello\n")}), opt);
}

std::string found_line(uint32_t block_size, uint32_t block_count) {
    return "block size " + std::to_string(block_size) + " found in the superblock (" +
           std::to_string(block_count) + " blocks)\r\n";
}

TEST(Geometry, BlockSizeFoundFromTheSuperblock) {
    struct Case {
        uint32_t block_size, block_count;
    };
    for (const Case &c : {Case{128, 64}, Case{512, 16}, Case{8192, 4}, Case{1u << 20, 2}}) {
        SCOPED_TRACE(c.block_size);
        temp_dir tmp;
        write_image(tmp / "img", hello_image(c.block_size, c.block_count).image);
        expect_outcome(run_trelvik({"-i", "img", "-x", "out"}, tmp.path),
                       {0, hello_out, found_line(c.block_size, c.block_count)});
        EXPECT_EQ(read_tree(tmp / "out"), (tree{file("a.txt", "hello\n")}));
    }
}

// A copy of block 1 of `small` (a pair of `block_size`-byte blocks) placed at
// offset block_size of `img`: a second superblock that a reader taking that
// block size finds.
void plant_superblock(Image *img, uint32_t block_size, uint32_t recorded_count) {
    Image small = image_new({block_size, 2, 16});
    MetaWriter w = meta_start(&small, 1, 5);
    meta_append(&w, TYPE_SUPERBLOCK, 0, MAGIC);
    meta_append(&w, TYPE_INLINESTRUCT, 0,
                superblock_bytes({.block_size = block_size, .block_count = recorded_count}));
    meta_commit(&w);
    std::span<const uint8_t> b = image_block(small, 1);
    std::copy(b.begin(), b.end(), img->bytes.begin() + block_size);
}

struct refusal {
    const char *name;
    std::function<Image()> image;
    std::vector<std::string> args;
    expected want;
};

void PrintTo(const refusal &c, std::ostream *os) {
    *os << c.name;
}

class GeometryRefusal : public testing::TestWithParam<refusal> {};

// Nothing is written, whatever the reason.
TEST_P(GeometryRefusal, Run) {
    const refusal &c = GetParam();
    temp_dir tmp;
    write_image(tmp / "img", c.image());
    expect_outcome(run_trelvik(c.args, tmp.path), c.want);
    EXPECT_EQ(read_tree(tmp.path).size(), 1u);
}

const refusal refusals[] = {
    // The image holds 12 entries in 8192-byte blocks; taken as 4096-byte
    // blocks it used to extract nothing and succeed.
    {"BlockSizeSmallerThanRecorded",
     [] { return hello_image(8192, 8).image; },
     {"-i", "img", "-x", "out", "-b", "4096"},
     {255, "", "the superblock records block size 8192, not 4096: use -b 8192\r\n"}},
    {"BlockSizeLargerThanRecorded",
     [] { return hello_image(4096, 8).image; },
     {"-i", "img", "-x", "out", "-b", "8192", "-r", "16", "-p", "16"},
     {255, "", "the superblock records block size 4096, not 8192: use -b 4096\r\n"}},
    {"RecordedBlockSizeUnusable",
     [] {
         Built b = hello_image(4096, 8);
         auto sb = superblock_bytes({.block_size = 1000, .block_count = 8});
         patch_entry(&b, "/", TYPE_INLINESTRUCT, {sb.begin(), sb.end()});
         return b.image;
     },
     {"-i", "img", "-l", "-b", "4096"},
     {255, "", "the superblock records block size 1000, not 4096\r\n"}},
    {"RecordedCountAboveImage",
     [] {
         Built b = hello_image(4096, 8);
         auto sb = superblock_bytes({.block_size = 4096, .block_count = 0xffffffff});
         patch_entry(&b, "/", TYPE_INLINESTRUCT, {sb.begin(), sb.end()});
         return b.image;
     },
     {"-i", "img", "-x", "out", "-b", "4096"},
     {255, "",
      "the superblock records 4294967295 blocks of 4096 bytes, but the image holds only 8\r\n"}},
    {"FoundButImageCutShort",
     [] {
         Image img = hello_image(4096, 8).image;
         img.bytes.resize(3 * 4096);
         return img;
     },
     {"-i", "img", "-x", "out"},
     {255, "",
      "the superblock records block size 4096 and 8 blocks, but the image holds only 3 blocks "
      "of that size\r\n"}},
    {"NoSuperblockAtAnySize",
     [] {
         return image_new({4096, 8, 16});
     },
     {"-i", "img", "-x", "out"},
     {255, "",
      "no filesystem in the file, neither in blocks 0 and 1 nor at any offset: give its offset "
      "with --offset and its block size with -b\r\n"}},
    // Blocks 0 and 1 read at 128 bytes hold a second, sound superblock that
    // records 128: two block sizes fit, and neither is taken silently.
    {"TwoBlockSizesFit",
     [] {
         Image img = hello_image(4096, 8).image;
         plant_superblock(&img, 128, 256);
         return img;
     },
     {"-i", "img", "-x", "out"},
     {255, "",
      "superblocks for block sizes 128 and 4096 found in blocks 0 and 1: give the block size "
      "with -b\r\n"}},
    {"Version21RefusedByDefault",
     [] {
         BuildOptions opt;
         opt.version = VERSION_2_1;
         opt.crc_entries = true;
         return hello_image(4096, 8, opt).image;
     },
     {"-i", "img", "-x", "out"},
     {255, "@CORE@:error: Invalid version v2.1\n",
      found_line(4096, 8) +
          "mount error: error=-22\r\nthe image is on-disk version 2.1: --accept-2.1 reads "
          "it\r\n"}},
};

INSTANTIATE_TEST_SUITE_P(Geometry, GeometryRefusal, testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// With a -b that the superblock confirms, nothing new is printed.
TEST(Geometry, ConfirmedBlockSizeAddsNothing) {
    temp_dir tmp;
    Image img = hello_image(4096, 8).image;
    write_image(tmp / "img", img);
    expect_outcome(run_trelvik({"-i", "img", "-x", "out", "-b", "4096"}, tmp.path),
                   {0, hello_out, ""});
}

// Listing and summarising a version 2.1 image need no option: one line says
// what the image is. Extraction still asks for --accept-2.1.
TEST(Version21, ListedAndSummarisedByDefault) {
    BuildOptions opt;
    opt.version = VERSION_2_1;
    opt.crc_entries = true;
    temp_dir tmp;
    write_image(tmp / "img", hello_image(4096, 8, opt).image);
    const std::string seen =
        found_line(4096, 8) + "trelvik: img: an image of on-disk version 2.1\r\n";
    expect_outcome(run_trelvik({"-i", "img", "-l"}, tmp.path),
                   {0, "f          6  -                    -                    /a.txt\n", seen});
    run_result r = run_trelvik({"-i", "img", "--info"}, tmp.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, seen);
    EXPECT_NE(r.out.find("version      2.1\n"), std::string::npos) << r.out;
    // Asked for explicitly, the option says nothing more.
    expect_outcome(run_trelvik({"-i", "img", "-l", "--accept-2.1"}, tmp.path),
                   {0, "f          6  -                    -                    /a.txt\n",
                    found_line(4096, 8)});
    EXPECT_EQ(read_tree(tmp.path).size(), 1u);
}

// A version 2.1 image as its writers make it: every commit closed by a
// CRC-class entry that is not a checksum, in appended and compacted logs,
// with a subdirectory and a file spread over blocks.
TEST(Version21, ReadCompletelyWhenAccepted) {
    std::vector<uint8_t> big(9000);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = uint8_t(i * 13 + i / 256);
    }
    for (Style style : {Style::compacted, Style::appended}) {
        SCOPED_TRACE(style == Style::compacted ? "compacted" : "appended");
        BuildOptions opt;
        opt.geo = {4096, 16, 16};
        opt.version = VERSION_2_1;
        opt.crc_entries = true;
        opt.style = style;
        Built built = build(
            make_dir("", {make_text("a.txt", "hello\n"), make_dir("d", {make_file("big", big)})}),
            opt);
        temp_dir tmp;
        write_image(tmp / "img", built.image);
        expect_outcome(run_trelvik({"-i", "img", "-x", "out", "--accept-2.1"}, tmp.path),
                       {0,
                        hello_out + "==>>create dir: name = d\n==>>create file: name = big\n"
                                    "out/d/big\r\n",
                        found_line(4096, 16)});
        EXPECT_EQ(read_tree(tmp / "out"),
                  (tree{file("a.txt", "hello\n"), dir("d"), file("d/big", as_text(big))}));
    }
}

} // namespace
