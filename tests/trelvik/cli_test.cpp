// Command line of trelvik end to end: options and numbers, the usage line, the
// image checks and the mount, with exact standard output, standard error and
// exit status. Each case runs in its own directory holding the image "img".
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;
using namespace imgbuild;

namespace {

// Runs trelvik as a separate process on a small built image and compares everything it prints and
// leaves on disk. Most cases are rows of cli_cases: CliTest writes the image, runs the row's
// arguments in a fresh directory, checks the outcome and reads the directory back, so that a
// refused command line is also shown to have written nothing. The tests after the table need what
// a row cannot give, such as another image, changed permissions or a set modification time. In the
// expected texts, @ANY@ stands for a part that is not spelled out.
const std::string usage_line = "usage: trelvik -c <pack-dir> -b <block-size> -r <read-size> -p "
                               "<prog-size> -s <filesystem-size> -i <image-file-path>\r\n";

// Two lines for one extracted file, with different endings: the first ends in a plain newline, the
// second in a carriage return and newline. The comparison is exact, so both must stay as they are.
const std::string hello_out = "==>>create file: name = a.txt\nout/a.txt\r\n";

// A root holding a.txt, in 4096-byte blocks.
Built hello_image(uint32_t block_size = 4096, uint32_t block_count = 8) {
    // The default of 8 blocks is what the rows without -b expect to read back in "(8 blocks)", and
    // the six bytes of a.txt are the "6 bytes" of the Verbose row. Changing either means changing
    // those texts.
    BuildOptions opt;
    opt.geo = {block_size, block_count, 16};
    return build(make_dir("", {make_text("a.txt", "hello\n")}), opt);
}

// The parameter type settles how a braced list is read: each literal becomes one argument, however
// many there are.
std::vector<std::string> with(std::initializer_list<std::string> args) {
    return args;
}

// `want` holds the exit status, then standard output, then standard error. Usage errors use both
// streams: the usage line goes to standard output, and the message about an unknown option to
// standard error.
struct cli_case {
    const char *name;
    std::vector<std::string> args;
    expected want;
    bool extracted; // out/a.txt written
};

// googletest finds this by the namespace of its argument, so it has to stay beside cli_case.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const cli_case &c, std::ostream *os) {
    *os << c.name;
}

class CliTest : public testing::TestWithParam<cli_case> {};

// The program runs with the temporary directory as its working directory, which is why the rows
// can use the bare names "img" and "out" and expect them unchanged in the messages.
TEST_P(CliTest, Run) {
    const cli_case &c = GetParam();
    temp_dir tmp;
    write_image(tmp / "img", hello_image().image);
    expect_outcome(run_trelvik(c.args, tmp.path), c.want);
    // Stays empty unless the row extracts, so a refused run fails here even if all it did was
    // create an empty "out".
    tree want;
    if (c.extracted) {
        want = {dir("out"), file("out/a.txt", "hello\n")};
    }
    tree got = read_tree(tmp.path);
    // The test put the image there itself. Only its presence is allowed for here; that its bytes
    // stay the same is checked by ImageUnchanged.
    got.erase("img");
    EXPECT_EQ(got, want);
}

// Status 1 means the command line was refused, 255 that the image could not be opened, accepted or
// mounted. Numbers are decimal or hexadecimal with a lower-case 0x, and a leading zero does not
// mean octal: 0004096 is 4096, though 9 is no octal digit. The range rows sit on the edges:
// 2147483648 is one past the largest signed 32-bit value, while 4294971392 and 0x100001000 are
// both 2^32 + 4096, which would pass as 4096 if cut to 32 bits.
const cli_case cli_cases[] = {
    {"Plain",
     with({"-i", "img", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}),
     {0, hello_out, ""},
     true},
    {"OptionsInAnyOrderWithIgnoredArguments",
     with({"extra", "-p", "16", "-x", "out", "more", "-r", "16", "-i", "img", "-b", "4096"}),
     {0, hello_out, ""},
     true},
    // The later of two options counts: 1000 would be refused by the core.
    {"RepeatedOptionOverrides",
     with({"-i", "img", "-x", "out", "-b", "1000", "-r", "16", "-p", "16", "-b", "4096"}),
     {0, hello_out, ""},
     true},
    {"SizeOptionIgnored",
     with({"-i", "img", "-x", "out", "-b", "4096", "-r", "16", "-p", "16", "-s", "junk"}),
     {0, hello_out, ""},
     true},
    {"HexNumbers",
     with({"-i", "img", "-x", "out", "-b", "0x1000", "-r", "0x10", "-p", "0x10"}),
     {0, hello_out, ""},
     true},
    {"LeadingZeros",
     with({"-i", "img", "-x", "out", "-b", "0004096", "-r", "016", "-p", "16"}),
     {0, hello_out, ""},
     true},
    {"NoArguments", {}, {1, usage_line, ""}, false},
    {"MissingImage",
     with({"-x", "out", "-b", "4096", "-r", "16", "-p", "16"}),
     {1, usage_line, ""},
     false},
    {"MissingOutput",
     with({"-i", "img", "-b", "4096", "-r", "16", "-p", "16"}),
     {1, usage_line, ""},
     false},
    // Without -b the block size comes from the superblock, said on standard
    // error; -r and -p default to 16.
    {"MissingBlockSize",
     with({"-i", "img", "-x", "out", "-r", "16", "-p", "16"}),
     {0, hello_out, "block size 4096 found in the superblock (8 blocks)\r\n"},
     true},
    {"MissingReadSize",
     with({"-i", "img", "-x", "out", "-b", "4096", "-p", "16"}),
     {0, hello_out, ""},
     true},
    {"MissingProgSize",
     with({"-i", "img", "-x", "out", "-b", "4096", "-r", "16"}),
     {0, hello_out, ""},
     true},
    {"OnlyImageAndOutput",
     with({"-i", "img", "-x", "out"}),
     {0, hello_out, "block size 4096 found in the superblock (8 blocks)\r\n"},
     true},
    // Listing and the summary write nothing: no -x, and one of them per run.
    {"ListWithOutput",
     with({"-i", "img", "-l", "-x", "out"}),
     {1, "", "trelvik: -l and -x exclude each other (see trelvik --help)\r\n"},
     false},
    {"ListAndInfo",
     with({"-i", "img", "-l", "--info"}),
     {1, "", "trelvik: -l and --info exclude each other (see trelvik --help)\r\n"},
     false},
    {"InfoWithoutTimes",
     with({"-i", "img", "--info", "--no-times"}),
     {1, "", "trelvik: --info and --no-times exclude each other (see trelvik --help)\r\n"},
     false},
    {"JsonWithoutListOrInfo",
     with({"-i", "img", "-x", "out", "--json"}),
     {1, "",
      "trelvik: --json goes with -l, --info, --check, --history or --scan, not with -x (see "
      "trelvik "
      "--help)\r\n"},
     false},
    // The modes that look at damage and history: one per run, and the two
    // that write take -x.
    {"CheckWithOutput",
     with({"-i", "img", "--check", "-x", "out"}),
     {1, "", "trelvik: --check and -x exclude each other (see trelvik --help)\r\n"},
     false},
    {"CheckAndHistory",
     with({"-i", "img", "--history", "--check"}),
     {1, "", "trelvik: --check and --history exclude each other (see trelvik --help)\r\n"},
     false},
    {"InfoAndCheck",
     with({"-i", "img", "--info", "--check"}),
     {1, "", "trelvik: --info and --check exclude each other (see trelvik --help)\r\n"},
     false},
    {"SalvageWithoutOutput",
     with({"-i", "img", "--salvage"}),
     {1, "", "trelvik: --salvage needs -x <out-dir> (see trelvik --help)\r\n"},
     false},
    {"RecoverWithoutOutput",
     with({"-i", "img", "--recover"}),
     {1, "", "trelvik: --recover needs -x <out-dir> (see trelvik --help)\r\n"},
     false},
    {"SalvageAndRecover",
     with({"-i", "img", "-x", "out", "--salvage", "--recover"}),
     {1, "", "trelvik: --salvage and --recover exclude each other (see trelvik --help)\r\n"},
     false},
    {"ListAndSalvage",
     with({"-i", "img", "-l", "--salvage"}),
     {1, "", "trelvik: -l and --salvage exclude each other (see trelvik --help)\r\n"},
     false},
    {"CheckSound",
     with({"-i", "img", "--check", "-b", "4096"}),
     {0, "check: sound: 1 pair, 0 directories, 1 file, 2 blocks in use\n", ""},
     false},
    {"SalvageSound",
     with({"-i", "img", "-x", "out", "-b", "4096", "--salvage"}),
     {0, hello_out,
      "trelvik: img: salvaged: 1 entry extracted (0 cut short), 0 lost, 0 found in "
      "lost+found\r\n"},
     true},
    {"QuietAndVerbose",
     with({"-i", "img", "-x", "out", "-q", "-v"}),
     {1, "", "trelvik: -q and -v exclude each other (see trelvik --help)\r\n"},
     false},
    {"Quiet", with({"-i", "img", "-x", "out", "-b", "4096", "-q"}), {0, "", ""}, true},
    {"Verbose",
     with({"-i", "img", "-x", "out", "-b", "4096", "--verbose"}),
     {0, hello_out, "trelvik: 0 directories, 1 file, 6 bytes extracted in @ANY@ s\r\n"},
     true},
    // Typos are refused: nothing is done.
    {"UnknownLongOption",
     with({"-i", "img", "-l", "--jsno"}),
     {1, usage_line, "trelvik: unrecognized option '--jsno'\n"},
     false},
    {"UnknownOptionWithExtraction",
     with({"-i", "img", "-x", "out", "--notimes"}),
     {1, usage_line, "trelvik: unrecognized option '--notimes'\n"},
     false},
    {"ListWithoutImage", with({"-l"}), {1, usage_line, ""}, false},
    {"Version", with({"--version"}), {0, "trelvik 0.1.0\n", ""}, false},
    // The usage line names -c and omits -x; following it literally fails.
    {"UsageLineFollowedLiterally",
     with({"-c", "out", "-b", "4096", "-r", "16", "-p", "16", "-s", "1000", "-i", "img"}),
     {1, usage_line, "trelvik: invalid option -- 'c'\n"},
     false},
    {"OptionWithoutArgument",
     with({"-i", "img", "-x", "out", "-b", "4096", "-p", "16", "-r"}),
     {1, usage_line, "trelvik: option requires an argument -- 'r'\n"},
     false},
    {"UpperCaseHexPrefix",
     with({"-i", "img", "-x", "out", "-b", "0X1000", "-r", "16", "-p", "16"}),
     {1, usage_line, ""},
     false},
    {"UnitSuffix",
     with({"-i", "img", "-x", "out", "-b", "4k", "-r", "16", "-p", "16"}),
     {1, usage_line, ""},
     false},
    {"EmptyNumber",
     with({"-i", "img", "-x", "out", "-b", "", "-r", "16", "-p", "16"}),
     {1, usage_line, ""},
     false},
    {"Zero",
     with({"-i", "img", "-x", "out", "-b", "4096", "-r", "0", "-p", "16"}),
     {1, usage_line, ""},
     false},
    {"HexPrefixAlone",
     with({"-i", "img", "-x", "out", "-b", "4096", "-r", "16", "-p", "0x"}),
     {1, usage_line, ""},
     false},
    {"Negative",
     with({"-i", "img", "-x", "out", "-b", "-4096", "-r", "16", "-p", "16"}),
     {1, usage_line, ""},
     false},
    // Outside the signed 32-bit range, even where 32-bit wrap-around would
    // give a valid size.
    {"AboveInt32",
     with({"-i", "img", "-x", "out", "-b", "2147483648", "-r", "16", "-p", "16"}),
     {1, usage_line, ""},
     false},
    {"WrapsToValidSize",
     with({"-i", "img", "-x", "out", "-b", "4294971392", "-r", "16", "-p", "16"}),
     {1, usage_line, ""},
     false},
    {"HexAboveInt32",
     with({"-i", "img", "-x", "out", "-b", "0x100001000", "-r", "16", "-p", "16"}),
     {1, usage_line, ""},
     false},
    {"ImageMissing",
     with({"-i", "nothing", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}),
     {255, "", "open fail\r\n"},
     false},
    {"ImageIsDirectory",
     with({"-i", ".", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}),
     {255, "", "wrong file\r\n"},
     false},
    // The listing and the summary name the file and the reason.
    {"ListImageMissing",
     with({"-i", "nothing", "-l"}),
     {255, "", "trelvik: nothing: No such file or directory\r\n"},
     false},
    {"InfoImageIsDirectory",
     with({"-i", ".", "--info"}),
     {255, "", "trelvik: .: not a regular file\r\n"},
     false},
    // Configuration rules of the core: refused before the device is read.
    {"ReadSizeNotDividingCache",
     with({"-i", "img", "-x", "out", "-b", "4096", "-r", "3", "-p", "16"}),
     {255, "@CORE@:error: Invalid configuration (rule 4): @ANY@\n", "mount error: error=-22\r\n"},
     false},
    {"BlockSizeNotMultipleOfCache",
     with({"-i", "img", "-x", "out", "-b", "1000", "-r", "16", "-p", "16"}),
     {255, "@CORE@:error: Invalid configuration (rule 6): @ANY@\n", "mount error: error=-22\r\n"},
     false},
};

// The row's name becomes the end of the test's name, as in Cli/CliTest.Run/Plain, so each must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cli, CliTest, testing::ValuesIn(cli_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The same empty file is reported in two ways: extraction gives the short text it also gives for a
// directory, while the listing names the file and the reason.
TEST(CliRun, EmptyImageIsWrongFile) {
    temp_dir tmp;
    write_file(tmp / "img", "");
    expect_outcome(
        run_trelvik({"-i", "img", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}, tmp.path),
        {255, "", "wrong file\r\n"});
    expect_outcome(run_trelvik({"-i", "img", "-l"}, tmp.path),
                   {255, "", "trelvik: img: empty file\r\n"});
}

TEST(CliRun, UnreadableImageCannotBeOpened) {
    // Root may read a file whatever its mode, so the open would succeed and the expected failure
    // would never come.
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root: file permissions do not stop reading";
    }
    temp_dir tmp;
    write_image(tmp / "img", hello_image().image);
    // The image is written first and then loses all its permissions. It still exists, yet
    // extraction reports it with the same text as a missing file.
    ASSERT_EQ(chmod((tmp / "img").c_str(), 0), 0);
    expect_outcome(
        run_trelvik({"-i", "img", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}, tmp.path),
        {255, "", "open fail\r\n"});
}

// One block is not a device: the mount refuses it before reading anything.
TEST(CliRun, ImageSmallerThanTwoBlocks) {
    temp_dir tmp;
    Built built = hello_image();
    // 8191 bytes are one whole block of 4096 and 4095 bytes over, one byte short of the second
    // block. The superblock is a pair of blocks, so a single one cannot hold a filesystem.
    built.image.bytes.resize(2 * 4096 - 1);
    write_image(tmp / "img", built.image);
    // The error is the one an erased image gives, -84, littlefs's code for corruption. The
    // difference is the empty standard output: the core prints no line about a corrupted pair.
    expect_outcome(
        run_trelvik({"-i", "img", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}, tmp.path),
        {255, "", "mount error: error=-84\r\n"});
    // The one entry is the image itself, so "out" was not created before the mount failed.
    EXPECT_EQ(read_tree(tmp.path).size(), 1u);
}

TEST(CliRun, ErasedImageDoesNotMount) {
    temp_dir tmp;
    // Four blocks of 0xff, as flash reads after an erase. Blocks 0 and 1, where the superblock
    // pair lives, hold no valid commit. The core names that pair on standard output, and trelvik
    // adds its own line on standard error.
    write_file(tmp / "img", std::string(4 * 4096, '\xff'));
    expect_outcome(
        run_trelvik({"-i", "img", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}, tmp.path),
        {255, "@CORE@:error: Corrupted dir pair at {0x0, 0x1}\n", "mount error: error=-84\r\n"});
}

// 10000 bytes in 4096-byte blocks: two blocks, and 1808 trailing bytes that
// belong to no block.
TEST(CliRun, TrailingPartialBlockIgnored) {
    temp_dir tmp;
    // Two blocks is the smallest image that mounts, and the count is stored in the superblock. The
    // file size must be rounded down to agree with it: 10000 / 4096 gives 2, while rounding up
    // would give a third block that runs past the end of the file.
    Built built = hello_image(4096, 2);
    // Only the added bytes take the value 0x5a; the image before them is untouched. The filler is
    // neither zero nor 0xff, so it cannot pass for blank or erased space.
    built.image.bytes.resize(10000, 0x5a);
    write_image(tmp / "img", built.image);
    expect_outcome(
        run_trelvik({"-i", "img", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}, tmp.path),
        {0, hello_out, ""});
    // The printed lines only say that a file was created; this shows that its contents came
    // through as well.
    EXPECT_EQ(read_file(tmp / "out/a.txt"), "hello\n");
}

// Neither the bytes nor the modification time of the image change.
TEST(CliRun, ImageUnchanged) {
    temp_dir tmp;
    BuildOptions opt;
    opt.geo = {4096, 16, 16};
    // Gives the run different things to read: a short file, one of 20000 bytes, which is more than
    // four blocks of 4096, and a directory with a file of its own.
    Built built = build(make_dir("", {make_text("a.txt", "hello\n"),
                                      make_file("big", std::vector<uint8_t>(20000, 0x42)),
                                      make_dir("d", {make_text("f", "f\n")})}),
                        opt);
    write_image(tmp / "img", built.image);
    // A fixed time in the past, set after the image is written. Any later write would move it to
    // the present, even one that put the same bytes back and so escaped the comparison of
    // contents.
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "img").c_str(), times, 0), 0);

    run_result r =
        run_trelvik({"-i", "img", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}, tmp.path);
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(stat((tmp / "img").c_str(), &st), 0);
    // Seconds and nanoseconds are both compared, so a time that was put back in whole seconds only
    // would pass just because the fraction set above is zero.
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    // The comparison is with the bytes still held in memory from the build, not with a second copy
    // on disk.
    EXPECT_EQ(read_file(tmp / "img"), as_text(built.image.bytes));
}

} // namespace

namespace {

// The full help names every option, the exit statuses and examples; it wins
// over anything else on the line.
TEST(CliRun, HelpNamesEveryOption) {
    temp_dir tmp;
    // Without --help this line would be refused twice over: it has no -i, and "junk" is not a
    // number. The option before --help and the one after it show that its position does not
    // matter.
    run_result r = run_trelvik({"-x", "out", "--help", "-b", "junk"}, tmp.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *word :
         {"-i <image>", "-x <out-dir>", "-b <block-size>", "-r <read-size>", "-p <prog-size>",
          "-s <anything>", "--list", "--info", "--json", "--accept-2.1", "--no-times", "--help",
          "--version", "Exit status:", "255", "Examples:"}) {
        // Each text is looked for by itself anywhere in the help, so order and layout are free to
        // change. The list is kept by hand: a new option is checked only once its text is added
        // here.
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    // The -x on the line must have had no effect, so not even an empty "out" may exist.
    EXPECT_EQ(read_tree(tmp.path), tree{});
}

} // namespace
