// trelvik-pack's command line, the runs that end without an image, and
// interrupted runs: an image already at the target keeps its bytes and no
// temporary file is left beside it.
#include "pack_harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace harness;
using namespace pack_harness;

namespace {

struct line_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err; // standard error: this one line
    std::string out; // standard output; "@CORE@" stands for a core source position
};

void PrintTo(const line_case &c, std::ostream *os) {
    *os << c.name;
}

std::string usage(const std::string &reason) {
    return "trelvik-pack: " + reason + " (see trelvik-pack --help)";
}

class PackLineTest : public testing::TestWithParam<line_case> {};

// Every command line that writes no image: a wrong one (status 1, one line
// saying what is wrong) or one whose run fails (status 255, one line naming
// the path and the reason). Either way the file at the target keeps its
// bytes and nothing is left beside it.
TEST_P(PackLineTest, WritesNoImage) {
    const line_case &c = GetParam();
    temp_dir tmp;
    ASSERT_EQ(mkdir((tmp / "in").c_str(), 0755), 0);
    write_file(tmp / "in/a.txt", "alpha");
    write_file(tmp / "in/big.bin", std::string(2000, 'b'));
    write_file(tmp / "file", "not a directory");
    write_file(tmp / "img", "previous image");
    run_result r = run_pack(c.args, tmp.path);
    expect_outcome(r, {c.status, c.out, c.err + "\n"});
    EXPECT_EQ(read_file(tmp / "img"), "previous image");
    EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"file", "img", "in"}));
}

#define GEOMETRY "-b", "4096"
#define SIZE "-s", "64K"
const line_case line_cases[] = {
    {"nothing", {}, 1, usage("-c is required"), ""},
    {"no_pack_dir", {GEOMETRY, SIZE, "-i", "img"}, 1, usage("-c is required"), ""},
    {"no_image", {"-c", "in", GEOMETRY, SIZE}, 1, usage("-i is required"), ""},
    {"image_to_stdout",
     {"-c", "in", GEOMETRY, SIZE, "-i", "-"},
     1,
     usage("-i -: an image cannot be written to standard output; ./- names a file called -"),
     ""},
    {"no_block_size", {"-c", "in", SIZE, "-i", "img"}, 1, usage("-b is required"), ""},
    {"no_size", {"-c", "in", GEOMETRY, "-i", "img"}, 1, usage("-s is required"), ""},
    {"block_size_zero",
     {"-c", "in", "-b", "0", SIZE, "-i", "img"},
     1,
     usage("-b must be a number greater than 0"),
     ""},
    {"block_size_upper_hex",
     {"-c", "in", "-b", "0X1000", SIZE, "-i", "img"},
     1,
     usage("-b must be a number greater than 0"),
     ""},
    {"block_size_suffix",
     {"-c", "in", "-b", "4K", SIZE, "-i", "img"},
     1,
     usage("-b must be a number greater than 0"),
     ""},
    {"block_size_overridden_by_a_wrong_one",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "-b", "-4096"},
     1,
     usage("-b must be a number greater than 0"),
     ""},
    {"read_size_empty",
     {"-c", "in", GEOMETRY, "-r", "", SIZE, "-i", "img"},
     1,
     usage("-r must be a number greater than 0"),
     ""},
    {"prog_size_over_32_bits",
     {"-c", "in", GEOMETRY, "-p", "4294967312", SIZE, "-i", "img"},
     1,
     usage("-p must be a number greater than 0"),
     ""},
    {"size_lower_case_suffix",
     {"-c", "in", GEOMETRY, "-s", "64k", "-i", "img"},
     1,
     usage("-s must be a size in bytes, such as 262144, 0x40000 or 256K"),
     ""},
    {"size_over_64_bits",
     {"-c", "in", GEOMETRY, "-s", "0x4000000000000000K", "-i", "img"},
     1,
     usage("-s must be a size in bytes, such as 262144, 0x40000 or 256K"),
     ""},
    {"size_not_whole_blocks",
     {"-c", "in", GEOMETRY, "-s", "10000", "-i", "img"},
     1,
     usage("-s must be a whole number of 4096-byte blocks"),
     ""},
    {"size_zero",
     {"-c", "in", GEOMETRY, "-s", "0", "-i", "img"},
     1,
     usage("the image needs at least two blocks; -s 0 gives 0"),
     ""},
    {"one_block",
     {"-c", "in", GEOMETRY, "-s", "4K", "-i", "img"},
     1,
     usage("the image needs at least two blocks; -s 4K gives 1"),
     ""},
    {"blocks_over_32_bits",
     {"-c", "in", "-b", "512", "-s", "2048G", "-i", "img"},
     1,
     usage("-s gives more blocks than 32-bit block numbers reach"),
     ""},
    {"geometry_refused",
     {"-c", "in", "-b", "1000", "-s", "64000", "-i", "img"},
     1,
     usage("the filesystem refuses -b 1000 -r 16 -p 16; its line on standard output says why"),
     "@CORE@:error: Invalid configuration (rule 6): @ANY@\n"},
    {"extract_option",
     {"-x", "in", GEOMETRY, SIZE, "-i", "img"},
     1,
     usage("unknown option '-x'"),
     ""},
    {"long_option_typo",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--notimes"},
     1,
     usage("unknown option '--notimes'"),
     ""},
    {"unknown_option_beside_help", {"--help", "--bogus"}, 1, usage("unknown option '--bogus'"), ""},
    {"flag_with_argument",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--quiet=yes"},
     1,
     usage("option '--quiet' takes no argument"),
     ""},
    {"option_without_argument",
     {"-c", "in", GEOMETRY, "-i", "img", "-s"},
     1,
     usage("option '-s' needs an argument"),
     ""},
    {"stray_argument",
     {"-c", "in", GEOMETRY, SIZE, "img"},
     1,
     usage("unexpected argument 'img'"),
     ""},
    {"stray_argument_escaped",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "in\x1b[2J"},
     1,
     usage("unexpected argument 'in\\x1b[2J'"),
     ""},
    {"quiet_and_verbose",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--quiet", "-v"},
     1,
     usage("-q and -v exclude each other"),
     ""},
    {"pack_dir_missing",
     {"-c", "none", GEOMETRY, SIZE, "-i", "img"},
     255,
     "trelvik-pack: none: No such file or directory",
     ""},
    {"pack_dir_a_file",
     {"-c", "file", GEOMETRY, SIZE, "-i", "img"},
     255,
     "trelvik-pack: file: Not a directory",
     ""},
    {"image_dir_missing",
     {"-c", "in", GEOMETRY, SIZE, "-i", "none/img"},
     255,
     "trelvik-pack: none/img: cannot create the image: No such file or directory",
     ""},
    {"image_over_a_directory",
     {"-c", "in", GEOMETRY, SIZE, "-i", "in", "-q"},
     255,
     "trelvik-pack: in: cannot write the image: Is a directory",
     ""},
    {"name_max_zero",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--name-max", "0"},
     1,
     usage("--name-max must be a number from 1 to 255"),
     ""},
    {"file_max_over_the_filesystems",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--file-max", "2G"},
     1,
     usage("--file-max must be a number from 1 to 2147483647"),
     ""},
    {"attr_max_over_the_filesystems",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--attr-max", "1023"},
     1,
     usage("--attr-max must be a number from 1 to 1022"),
     ""},
    {"no_block_size_without_like",
     {"-c", "in", SIZE, "-i", "img", "--name-max", "32"},
     1,
     usage("-b is required"),
     ""},
    // a.txt, of 5 bytes of name and of data, is within both limits.
    {"name_over_the_limit",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--name-max", "5"},
     255,
     "trelvik-pack: in/big.bin: name longer than the image's limit of 5 bytes",
     "==>>pack file: path = /a.txt\n==>>pack file: path = /big.bin\n"},
    {"file_over_the_limit",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--file-max", "1999"},
     255,
     "trelvik-pack: in/big.bin: file larger than the image's limit of 1999 bytes",
     "==>>pack file: path = /a.txt\n==>>pack file: path = /big.bin\n"},
    {"tree_too_large",
     {"-c", "in", "-b", "512", "-s", "1K", "-i", "img"},
     255,
     "trelvik-pack: in/big.bin: no space left in the image (error=-28)",
     "==>>pack file: path = /a.txt\n==>>pack file: path = /big.bin\n@CORE@:@ANY@\n"},
    {"tree_too_large_verbose",
     {"-c", "in//", "-b", "512", "-s", "1K", "-i", "img", "-v"},
     255,
     "trelvik-pack: in/big.bin: no space left in the image (error=-28)",
     "==>>pack file: path = /a.txt\n==>>pack file: path = /big.bin\n@CORE@:@ANY@\n"},
    // --offset packs into an existing file, which must hold the whole
    // filesystem.
    {"offset_not_a_size",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--offset", "0x"},
     1,
     usage("--offset must be a size in bytes, such as 0x290000 or 2624K"),
     ""},
    {"offset_file_missing",
     {"-c", "in", GEOMETRY, SIZE, "-i", "dump.bin", "--offset", "0"},
     255,
     "trelvik-pack: dump.bin: No such file or directory",
     ""},
    {"offset_not_regular",
     {"-c", "in", GEOMETRY, SIZE, "-i", "in", "--offset", "0"},
     255,
     "trelvik-pack: in: not a regular file",
     ""},
    {"offset_range_past_end",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--offset", "4"},
     255,
     "trelvik-pack: img: the filesystem from offset 0x4 to 0x10004 ends past the end of the file "
     "(14 bytes)",
     ""},
    {"offset_past_end",
     {"-c", "in", GEOMETRY, SIZE, "-i", "img", "--offset", "1M"},
     255,
     "trelvik-pack: img: the filesystem from offset 0x100000 to 0x110000 ends past the end of "
     "the file (14 bytes)",
     ""},
};
#undef SIZE
#undef GEOMETRY

INSTANTIATE_TEST_SUITE_P(Cli, PackLineTest, testing::ValuesIn(line_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --help and --version win over the other options, exit 0 and create
// nothing; the help names every option, the exit statuses and examples.
TEST(PackCli, HelpAndVersion) {
    struct info_case {
        std::vector<std::string> args;
        std::vector<std::string> words; // in standard output
    };
    const info_case cases[] = {
        {{"-c", "in", "--help", "-b", "junk", "-s", "3", "-i", "-", "stray"},
         {"usage: trelvik-pack -c <pack-dir>",
          "-b <block-size>",
          "-r <read-size>",
          "-p <prog-size>",
          "-s <filesystem-size>",
          "-i <image>",
          "--no-times",
          "-q, --quiet",
          "-v, --verbose",
          "--help",
          "--version",
          "K, M or G",
          "\"-\" is refused",
          "SIGTERM",
          "--name-max <n>",
          "--file-max <n>",
          "--attr-max <n>",
          "--like <model-image>",
          "--offset <n>",
          "Exit status:",
          "255",
          "Examples:"}},
        {{"--version", "-c", "in", "-q", "-v"}, {"trelvik-pack "}},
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

// Command lines that write an image: numbers in hexadecimal, sizes with
// suffixes, -r and -p by default, a repeated option overriding the earlier
// one, and a file named "-" given as ./-.
TEST(PackCli, AcceptedCommandLines) {
    struct accepted_case {
        std::vector<std::string> args;
        std::string image;
        off_t size;
    };
    const accepted_case cases[] = {
        {{"-c", "in", "-b", "512", "-b", "0x1000", "-r", "16", "-p", "0x10", "-s", "0x10000", "-i",
          "img"},
         "img",
         65536},
        {{"-c", "in", "-b", "4096", "-s", "1M", "-i", "img"}, "img", 1048576},
        {{"-i", "x", "-c", "in", "-s", "0x40K", "-b", "8192", "-i", "./-"}, "-", 65536},
        {{"-c", "in", "-b", "512", "-r", "256", "-p", "256", "-s", "3K", "-i", "img"}, "img", 3072},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        temp_dir tmp;
        ASSERT_EQ(mkdir((tmp / "in").c_str(), 0755), 0);
        run_result r = run_pack(c.args, tmp.path);
        expect_outcome(r, {0, "", ""});
        EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{c.image, "in"}));
        struct stat st;
        ASSERT_EQ(stat((tmp / c.image).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.size);
    }
}

// -q drops the progress lines; -v adds the summary line at the end, also
// when entries were left out.
TEST(PackCli, QuietAndVerbose) {
    temp_dir tmp;
    make_tree(tmp / "in", {dir("d"), file("d/b", "bravo"), file("a", "al"), file("e", "")}, {});
    ASSERT_EQ(symlink("a", (tmp / "in/link").c_str()), 0);
    const std::string left_out = "trelvik-pack: in/link: a symbolic link, left out\n";
    run_result r = run_pack({"-c", "in", "-b", "4096", "-s", "64K", "-i", "img1", "-q"}, tmp.path);
    expect_outcome(r, {1, "", left_out});
    r = run_pack({"-c", "in", "-b", "4096", "-s", "64K", "-i", "img2", "--verbose"}, tmp.path);
    expect_outcome(r,
                   {1,
                    "==>>pack file: path = /a\n"
                    "==>>pack dir: path = /d\n"
                    "==>>pack file: path = /d/b\n"
                    "==>>pack file: path = /e\n",
                    left_out + "trelvik-pack: 1 directory, 3 files, 7 bytes packed in @ANY@ s\n"});
    EXPECT_TRUE(read_file(tmp / "img1") == read_file(tmp / "img2"));
}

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
        run_result r = run_pack({"-c", "in", "-b", "4096", "-s", "64K", "-i", "img"}, tmp.path);
        bool dir = std::string(entry) == "in/locked";
        expect_outcome(r, {255,
                           dir ? "==>>pack dir: path = /locked\n"
                               : "==>>pack dir: path = /locked\n==>>pack file: path = /secret\n",
                           std::string("trelvik-pack: ") + entry + ": Permission denied\n"});
        EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"in"});
    }
}

// The name of the temporary image beside `target` in `dir` once it exists,
// or "" when none appears within ten seconds.
std::string wait_for_temp(const std::string &dir, const std::string &target) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string &name : names_in(dir)) {
            if (name.rfind(target + ".tmp-", 0) == 0) {
                return name;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
}

// Whether the file at `path` holds a write lock, within ten seconds.
bool write_locked(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock = {};
    for (int i = 0; fd >= 0 && i < 1000; i++) {
        lock = {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_WRLCK) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd >= 0) {
        close(fd);
    }
    return lock.l_type == F_WRLCK;
}

// A run interrupted by SIGINT, SIGTERM or SIGHUP, or whose standard output
// is closed (SIGPIPE), removes its temporary image and ends by that signal;
// the file at the target keeps its bytes. The packer is caught mid-run by
// giving it more progress lines than a pipe nobody reads holds: it blocks
// writing them, its temporary image beside the target, locked as a
// read-write mount locks an image: trelvik-mount refuses it.
TEST(PackCli, InterruptedRunRemovesTemporaryImage) {
    temp_dir tmp;
    tree t;
    for (int i = 0; i < 400; i++) {
        t.insert(file(std::to_string(1000 + i) + std::string(200, 'n'), ""));
    }
    make_tree(tmp / "in", t, {});
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        write_file(tmp / "img", "previous image");
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = start_pack({"-c", "in", "-b", "4096", "-s", "4M", "-i", "img"}, tmp.path,
                               out[1], err[1]);
        close(out[1]);
        close(err[1]);
        ASSERT_GT(pid, 0);
        std::string temp = wait_for_temp(tmp.path, "img");
        EXPECT_NE(temp, "");
        EXPECT_TRUE(write_locked(tmp / temp));
        // A mountpoint that does not exist: nothing is mounted whatever happens.
        expect_outcome(run_program(TRELVIK_MOUNT_PATH, {temp, "none"}, tmp.path),
                       {255, "",
                        "trelvik-mount: " + temp + ": being written by trelvik-pack (pid " +
                            std::to_string(pid) + ")\n"});
        if (sig == SIGPIPE) {
            close(out[0]);
        } else {
            kill(pid, sig);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(read_all(err[0]), "");
        close(err[0]);
        if (sig != SIGPIPE) {
            close(out[0]);
        }
        EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"img", "in"}));
        EXPECT_EQ(read_file(tmp / "img"), "previous image");
    }
}

} // namespace
