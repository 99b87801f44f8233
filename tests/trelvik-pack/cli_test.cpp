// trelvik-pack's command line and the failures that leave no image behind.
#include "pack_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace harness;
using namespace pack_harness;

namespace {

struct usage_case {
    const char *name;
    std::vector<std::string> args;
    std::string err; // what the option parser reports
};

void PrintTo(const usage_case &c, std::ostream *os) {
    *os << c.name;
}

class PackUsageTest : public testing::TestWithParam<usage_case> {};

// Every wrong command line prints the usage line, ends with status 1 and
// creates nothing.
TEST_P(PackUsageTest, PrintsUsageAndCreatesNothing) {
    temp_dir tmp;
    ASSERT_EQ(mkdir((tmp / "in").c_str(), 0755), 0);
    run_result r = run_pack(GetParam().args, tmp.path);
    expect_outcome(r, {1, USAGE, GetParam().err});
    EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"in"});
}

#define GEOMETRY "-b", "4096", "-r", "16", "-p", "16"
const usage_case usage_cases[] = {
    {"nothing", {}, ""},
    {"no_pack_dir", {GEOMETRY, "-s", "65536", "-i", "img"}, ""},
    {"no_image", {"-c", "in", GEOMETRY, "-s", "65536"}, ""},
    {"no_size", {"-c", "in", GEOMETRY, "-i", "img"}, ""},
    {"no_block_size", {"-c", "in", "-r", "16", "-p", "16", "-s", "65536", "-i", "img"}, ""},
    {"no_read_size", {"-c", "in", "-b", "4096", "-p", "16", "-s", "65536", "-i", "img"}, ""},
    {"no_prog_size", {"-c", "in", "-b", "4096", "-r", "16", "-s", "65536", "-i", "img"}, ""},
    {"size_not_whole_blocks", {"-c", "in", GEOMETRY, "-s", "10000", "-i", "img"}, ""},
    {"size_zero", {"-c", "in", GEOMETRY, "-s", "0", "-i", "img"}, ""},
    {"size_over_32_bits", {"-c", "in", GEOMETRY, "-s", "4294967296", "-i", "img"}, ""},
    {"block_size_upper_hex",
     {"-c", "in", "-b", "0X1000", "-r", "16", "-p", "16", "-s", "65536", "-i", "img"},
     ""},
    {"block_size_suffix",
     {"-c", "in", "-b", "4k", "-r", "16", "-p", "16", "-s", "65536", "-i", "img"},
     ""},
    {"read_size_empty",
     {"-c", "in", "-b", "4096", "-r", "", "-p", "16", "-s", "65536", "-i", "img"},
     ""},
    {"extract_option",
     {"-x", "in", GEOMETRY, "-s", "65536", "-i", "img"},
     "trelvik-pack: invalid option -- 'x'\n"},
    {"option_without_argument",
     {"-c", "in", GEOMETRY, "-i", "img", "-s"},
     "trelvik-pack: option requires an argument -- 's'\n"},
};
#undef GEOMETRY

INSTANTIATE_TEST_SUITE_P(Cli, PackUsageTest, testing::ValuesIn(usage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --help and --version win over anything else on the line, exit 0 and create
// nothing; the help names every option, the exit statuses and examples.
TEST(PackCli, HelpAndVersion) {
    struct info_case {
        std::vector<std::string> args;
        std::vector<std::string> words; // in standard output
    };
    const info_case cases[] = {
        {{"-c", "in", "--help", "-b", "junk", "-s", "3"},
         {"usage: trelvik-pack -c <pack-dir>", "-b <block-size>", "-r <read-size>",
          "-p <prog-size>", "-s <filesystem-size>", "-i <image-file-path>", "--help", "--version",
          "Exit status:", "Examples:"}},
        {{"--version", "-c", "in", "-i", "img"}, {"trelvik-pack "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        temp_dir tmp;
        ASSERT_EQ(mkdir((tmp / "in").c_str(), 0755), 0);
        run_result r = run_pack(c.args, tmp.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const auto &word : c.words) {
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        }
        EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"in"});
    }
    EXPECT_EQ(run_pack({"--version"}, "/").out, "trelvik-pack 0.1.0\n");
}

// Numbers as trelvik reads them: 0x-prefixed hexadecimal, and a repeated
// option overrides the earlier one.
TEST(PackCli, AcceptsHexAndRepeatedOptions) {
    temp_dir tmp;
    ASSERT_EQ(mkdir((tmp / "in").c_str(), 0755), 0);
    run_result r = run_pack({"-c", "in", "-b", "512", "-b", "0x1000", "-r", "16", "-p", "0x10",
                             "-s", "0x10000", "-i", "img"},
                            tmp.path);
    expect_outcome(r, {0, "", ""});
    struct stat st;
    ASSERT_EQ(stat((tmp / "img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65536);
}

struct failure_case {
    const char *name;
    std::vector<std::string> args;
    std::string err;
    std::string out; // "@CORE@" stands for a core source position
};

void PrintTo(const failure_case &c, std::ostream *os) {
    *os << c.name;
}

class PackFailureTest : public testing::TestWithParam<failure_case> {};

// A failure ends with status 1 and one line naming the path and the reason;
// an image already at the target keeps its bytes, and no temporary file is
// left beside it.
TEST_P(PackFailureTest, LeavesTargetAsItWas) {
    const failure_case &c = GetParam();
    temp_dir tmp;
    ASSERT_EQ(mkdir((tmp / "in").c_str(), 0755), 0);
    write_file(tmp / "in/a.txt", "alpha");
    write_file(tmp / "in/big.bin", std::string(2000, 'b'));
    write_file(tmp / "file", "not a directory");
    write_file(tmp / "img", "previous image");
    run_result r = run_pack(c.args, tmp.path);
    expect_outcome(r, {1, c.out, c.err});
    EXPECT_EQ(read_file(tmp / "img"), "previous image");
    EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"file", "img", "in"}));
}

#define GEOMETRY "-b", "4096", "-r", "16", "-p", "16"
const failure_case failure_cases[] = {
    {"pack_dir_missing",
     {"-c", "none", GEOMETRY, "-s", "65536", "-i", "img"},
     "can't read source directory none: error=2 (No such file or directory)\r\n",
     ""},
    {"pack_dir_a_file",
     {"-c", "file", GEOMETRY, "-s", "65536", "-i", "img"},
     "can't read source directory file: error=20 (Not a directory)\r\n",
     ""},
    {"image_dir_missing",
     {"-c", "in", GEOMETRY, "-s", "65536", "-i", "none/img"},
     "can't create image file none/img: error=2 (No such file or directory)\r\n",
     ""},
    {"geometry_refused",
     {"-c", "in", "-b", "1000", "-r", "16", "-p", "16", "-s", "64000", "-i", "img"},
     "can't format image file img: error=-22\r\n",
     "@CORE@:error: @ANY@\n"},
    {"one_block",
     {"-c", "in", GEOMETRY, "-s", "4096", "-i", "img"},
     "can't format image file img: error=-28\r\n",
     "@CORE@:@ANY@\n@CORE@:@ANY@\n"},
    {"tree_too_large",
     {"-c", "in", "-b", "512", "-r", "16", "-p", "16", "-s", "1024", "-i", "img"},
     "can't store in/big.bin as /big.bin: error=-28 (no space left in the image)\r\n",
     "==>>pack file: path = /a.txt\n==>>pack file: path = /big.bin\n@CORE@:@ANY@\n"},
};
#undef GEOMETRY

INSTANTIATE_TEST_SUITE_P(Cli, PackFailureTest, testing::ValuesIn(failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A file or directory that cannot be read stops the run the same way.
TEST(PackCli, UnreadableEntryLeavesNoImage) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root from reading";
    }
    for (const char *entry : {"in/secret", "in/locked"}) {
        temp_dir tmp;
        ASSERT_EQ(mkdir((tmp / "in").c_str(), 0755), 0);
        write_file(tmp / "in/secret", "hidden");
        ASSERT_EQ(mkdir((tmp / "in/locked").c_str(), 0755), 0);
        ASSERT_EQ(chmod((tmp / entry).c_str(), 0), 0);
        run_result r =
            run_pack({"-c", "in", "-b", "4096", "-r", "16", "-p", "16", "-s", "65536", "-i", "img"},
                     tmp.path);
        bool dir = std::string(entry) == "in/locked";
        std::string head = dir ? "can't read source directory " : "can't read source file ";
        expect_outcome(r, {1,
                           dir ? "==>>pack dir: path = /locked\n"
                               : "==>>pack dir: path = /locked\n==>>pack file: path = /secret\n",
                           head + entry + ": error=13 (Permission denied)\r\n"});
        EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"in"});
    }
}

} // namespace
