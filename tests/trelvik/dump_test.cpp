// Whole-flash dumps end to end: a filesystem inside a larger file found by
// --scan, read without --offset when it is the only one, and read at
// --offset in every mode; the specified command line keeps reading the file
// from its start.
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace harness;
using namespace imgbuild;

namespace {

// A root holding a.txt and d/big (over three blocks).
Built tree_image(uint32_t block_size = 4096, uint32_t block_count = 16) {
    // The default geometry makes an image of 16 * 4096 = 65536 bytes. Both geometries hold the
    // same tree, so one expected listing serves for either.
    BuildOptions opt;
    opt.geo = {block_size, block_count, 16};
    return build(make_dir("", {make_text("a.txt", "hello\n"),
                               make_dir("d", {make_file("big", std::vector<uint8_t>(9000, 7))})}),
                 opt);
}

// The standard fixes the output sequence of mt19937, so a given seed yields the same filler on
// every run and a failing case can be repeated exactly.
std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        // Keeps the low eight bits of each 32-bit output, one draw per byte.
        c = char(rng());
    }
    return bytes;
}

// `size` bytes of random (or erased) filler holding each image at its offset.
std::string dump_of(size_t size, const std::vector<std::pair<size_t, const Built *>> &parts,
                    bool erased = false) {
    // Erased filler is all 0xff; otherwise the fixed seed 17 gives equal filler to every dump of
    // the same size.
    std::string dump = erased ? std::string(size, '\xff') : random_bytes(size, 17);
    for (const auto &[at, built] : parts) {
        std::string bytes = as_text(built->image.bytes);
        // Both lengths are capped at size - at, so as many bytes go in as come out and the dump
        // keeps its size. An image that runs over the end is cut: 65536 bytes at 0x28000 in a dump
        // of 0x30000 leave 0x8000, the first 8 of 16 blocks. An offset beyond size would make the
        // subtraction wrap and replace throw, and where parts overlap the later one wins.
        dump.replace(at, std::min(bytes.size(), size - at), bytes, 0, size - at);
    }
    return dump;
}

// The listing of tree_image in either geometry: 6 is the length of "hello\n" and 9000 that of
// d/big. Changing the tree means changing this text and the block counts expected below.
const std::string listed = "f          6  -                    -                    /a.txt\n"
                           "d          -  -                    -                    /d\n"
                           "f       9000  -                    -                    /d/big\n";

struct dump_case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest requires.
    const char *name;
    std::string dump;
    std::vector<std::string> args;
    // Exit status, standard output and standard error, in that order.
    expected want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// dump_case. Without it a failure would print the raw bytes of the struct.
void PrintTo(const dump_case &c, std::ostream *os) {
    *os << c.name;
}

class DumpTest : public testing::TestWithParam<dump_case> {};

TEST_P(DumpTest, Run) {
    const dump_case &c = GetParam();
    temp_dir tmp;
    // The cases name the file as plain "dump", which works because the program is run in this
    // fresh directory.
    write_file(tmp / "dump", c.dump);
    expect_outcome(run_trelvik(c.args, tmp.path), c.want);
    EXPECT_EQ(read_file(tmp / "dump"), c.dump) << "the dump is never changed";
}

// The images must stay defined above dump_cases: objects in one source file are initialised in
// order of definition, and dump_of reads through these pointers while the table is being built.
const Built fs4k = tree_image();
// Small blocks give another count for the same tree: 9000 bytes need 18 blocks of 512, and the
// pairs of the root and d add 4, hence the 22 blocks in use expected below.
const Built fs512 = tree_image(512, 64);
// Expected on standard error, so that a listing on standard output is the same with or without a
// search.
const std::string found_line =
    "filesystem found at offset 0x290000: block size 4096, 16 blocks\r\n";

// The cut-short dumps end 8 * 4096 bytes after the filesystem's start, hence "only 8" of 16
// blocks. 2624K is 2624 * 1024 = 2686976, the same offset as 0x290000. The last case expects a
// failed mount although a filesystem lies at 0x40000: with -x and all of -b, -r and -p given, no
// search takes place, whereas -b alone with -l still searches.
const dump_case dump_cases[] = {
    {"ScanFindsOne",
     dump_of(4 << 20, {{0x290000, &fs4k}}),
     {"-i", "dump", "--scan"},
     {0, "offset 0x290000: block size 4096, 16 blocks, version 2.0, whole, 7 blocks in use\n", ""}},
    {"ScanJson",
     dump_of(4 << 20, {{0x290000, &fs4k}}),
     {"-i", "dump", "--scan", "--json"},
     {0,
      "{\"image\":\"dump\",\"image_bytes\":4194304,\"filesystems\":[{\"offset\":2686976,"
      "\"block_size\":4096,\"block_count\":16,\"version\":\"2.0\",\"whole\":true,"
      "\"blocks_used\":7}]}\n",
      ""}},
    {"ScanFindsTwoAndOneCutShort",
     dump_of(0x30000, {{0x1000, &fs512}, {0x28000, &fs4k}}, true),
     {"-i", "dump", "--scan"},
     {0,
      "offset 0x1000: block size 512, 64 blocks, version 2.0, whole, 22 blocks in use\n"
      "offset 0x28000: block size 4096, 16 blocks, version 2.0, cut short by the end of the "
      "file\n",
      ""}},
    {"ScanFindsNone",
     random_bytes(1 << 20, 3),
     {"-i", "dump", "--scan"},
     {1, "", "trelvik: dump: no filesystem found\r\n"}},
    {"ListWithoutOffset",
     dump_of(4 << 20, {{0x290000, &fs4k}}),
     {"-i", "dump", "-l"},
     {0, listed, found_line}},
    {"ListInErasedBytes",
     dump_of(4 << 20, {{0x290000, &fs4k}}, true),
     {"-i", "dump", "-l", "-b", "4096"},
     {0, listed, found_line}},
    {"ListAtOffset",
     dump_of(4 << 20, {{0x290000, &fs4k}}),
     {"-i", "dump", "-l", "--offset", "0x290000"},
     {0, listed, "block size 4096 found in the superblock (16 blocks)\r\n"}},
    {"ListAtOffsetWithSuffix",
     dump_of(4 << 20, {{0x290000, &fs4k}}),
     {"-i", "dump", "-l", "--offset=2624K", "-b", "4096"},
     {0, listed, ""}},
    {"TwoFilesystemsNeedAnOffset",
     dump_of(1 << 20, {{0x1000, &fs512}, {0x40000, &fs4k}}),
     {"-i", "dump", "-l"},
     {255, "",
      "2 filesystems found in the file: choose one with --offset\r\n"
      "  --offset 0x1000: block size 512, 64 blocks\r\n"
      "  --offset 0x40000: block size 4096, 16 blocks\r\n"}},
    {"SecondOfTwoAtItsOffset",
     dump_of(1 << 20, {{0x1000, &fs512}, {0x40000, &fs4k}}),
     {"-i", "dump", "-l", "--offset", "0x40000"},
     {0, listed, "block size 4096 found in the superblock (16 blocks)\r\n"}},
    {"NoFilesystemAnywhere",
     random_bytes(1 << 20, 3),
     {"-i", "dump", "-l"},
     {255, "",
      "no filesystem in the file, neither in blocks 0 and 1 nor at any offset: give its offset "
      "with --offset and its block size with -b\r\n"}},
    {"CutShortIsRefused",
     dump_of(0x290000 + 8 * 4096, {{0x290000, &fs4k}}),
     {"-i", "dump", "-l"},
     {255, "",
      "filesystem found at offset 0x290000: block size 4096, 16 blocks\r\n"
      "the superblock records 16 blocks of 4096 bytes, but the image holds only 8\r\n"}},
    {"CutShortAtOffsetIsRefused",
     dump_of(0x290000 + 8 * 4096, {{0x290000, &fs4k}}),
     {"-i", "dump", "-l", "--offset", "0x290000"},
     {255, "",
      "the superblock records block size 4096 and 16 blocks, but the image holds only 8 blocks "
      "of that size\r\n"}},
    {"OffsetPastTheEnd",
     random_bytes(4096, 3),
     {"-i", "dump", "-l", "--offset", "1M"},
     {255, "", "trelvik: dump: offset 1048576 is past the end of the file (4096 bytes)\r\n"}},
    {"OffsetNotASize",
     random_bytes(4096, 3),
     {"-i", "dump", "-l", "--offset", "0x29g"},
     {1, "",
      "trelvik: --offset must be a size in bytes, such as 0x290000 or 2624K (see trelvik "
      "--help)\r\n"}},
    {"ScanTakesNoOffset",
     random_bytes(4096, 3),
     {"-i", "dump", "--scan", "--offset", "0"},
     {1, "", "trelvik: --scan and --offset exclude each other (see trelvik --help)\r\n"}},
    // The command line of the extraction with every size given reads the
    // file from its start, as it always has.
    {"SpecifiedCommandLineReadsFromTheStart",
     dump_of(1 << 20, {{0x40000, &fs4k}}),
     {"-i", "dump", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"},
     {255, "@CORE@:error: Corrupted dir pair at {0x0, 0x1}\n", "mount error: error=-84\r\n"}},
};

// Names each test after its case instead of its index, so one can be picked with a filter and
// keeps its name when cases are added.
INSTANTIATE_TEST_SUITE_P(Dump, DumpTest, testing::ValuesIn(dump_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Extraction and the summary at the offset found: the tree is the bare
// image's, and --info says where the filesystem lies.
TEST(Dump, ExtractsAndSummarisesAtTheOffset) {
    temp_dir tmp;
    write_file(tmp / "dump", dump_of(4 << 20, {{0x290000, &fs4k}}));
    write_image(tmp / "bare", fs4k.image);
    // The bare image extracted by the same program is the reference. Its status is checked so that
    // a failed run can't pass for a valid tree to compare with.
    EXPECT_EQ(run_trelvik({"-i", "bare", "-x", "want", "-q"}, tmp.path).status, 0);
    run_result r = run_trelvik({"-i", "dump", "-x", "got", "-q"}, tmp.path);
    EXPECT_EQ(r.status, 0);
    // The offset found is reported even with -q.
    EXPECT_EQ(r.err, found_line);
    EXPECT_EQ(read_tree(tmp / "got"), read_tree(tmp / "want"));

    r = run_trelvik({"-i", "dump", "--info"}, tmp.path);
    EXPECT_EQ(r.status, 0);
    // Only this part of the summary is matched, so other lines may change freely. The end is
    // exclusive: 0x290000 + 16 * 4096 = 0x2a0000.
    EXPECT_NE(r.out.find("image        dump, 4194304 bytes\noffset       0x290000 to 0x2a0000 of "
                         "the file\nversion      2.0\n"),
              std::string::npos)
        << r.out;
    r = run_trelvik({"-i", "dump", "--info", "--json", "--offset", "0x290000"}, tmp.path);
    jsoncheck::json doc = json_document(r.out);
    // ASSERT rather than EXPECT, as the next line dereferences the pointer; a missing key ends the
    // test here.
    ASSERT_NE(doc.get("offset"), nullptr);
    EXPECT_EQ(doc.get("offset")->num, double(0x290000));
    ASSERT_NE(doc.get("end"), nullptr);
    EXPECT_EQ(doc.get("end")->num, double(0x2a0000));
    // The blocks in use that --scan reports.
    ASSERT_NE(doc.get("blocks_used"), nullptr);
    // Three data blocks for the 9000 bytes of d/big, plus two each for the pairs of the root and
    // d; a.txt adds none.
    EXPECT_EQ(doc.get("blocks_used")->num, 7);
}

// The real images, used in place, inside a dump of random bytes: found by
// the scan, and listed without --offset as their bare selves.
TEST(Dump, RealImagesInsideADump) {
    const std::filesystem::path dir = REAL_IMAGES_DIR;
    if (!std::filesystem::is_directory(dir)) {
        // A missing directory skips the test, but one that exists without any .img file fails it
        // at the final check on seen.
        GTEST_SKIP() << "real images not found at " << dir;
    }
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".img") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        temp_dir tmp;
        std::string image = read_file(entry.path());
        // Filler on both sides means that neither the start nor the end of the file coincides with
        // the image's. The two seeds differ so that the fillers do too.
        std::string dump = random_bytes(0x290000, 5) + image + random_bytes(0x10000, 6);
        write_file(tmp / "dump", dump);
        run_result bare = run_trelvik({"-i", entry.path(), "-l"}, tmp.path);
        run_result got = run_trelvik({"-i", "dump", "-l"}, tmp.path);
        // Compared with the bare run rather than with 0, so an image that can't be listed cleanly
        // must fail in the same way inside the dump.
        EXPECT_EQ(got.status, bare.status);
        EXPECT_EQ(got.out, bare.out);
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test. The block size after it depends on the image.
        EXPECT_EQ(got.err.rfind("filesystem found at offset 0x290000: block size ", 0), 0u)
            << got.err;
        run_result scan = run_trelvik({"-i", "dump", "--scan"}, tmp.path);
        EXPECT_EQ(scan.status, 0);
        EXPECT_EQ(scan.out.rfind("offset 0x290000: block size ", 0), 0u) << scan.out;
        // Each filesystem takes one line, so a single line feed means that nothing in the filler
        // or within the image was reported as a further filesystem.
        EXPECT_EQ(std::count(scan.out.begin(), scan.out.end(), '\n'), 1);
        seen++;
    }
    EXPECT_GT(seen, 0);
}

} // namespace
