// Tree extraction end to end: trelvik runs on built images (some of them
// edited into hostile shapes) with the output directory "out" in a fresh
// directory, and the test compares standard output, standard error, exit
// status and everything written beside the image.
#include "harness.h"

#include "cli/image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;
using namespace imgbuild;

namespace {

const std::vector<std::string> standard_args = {"-i",   "img", "-x", "out", "-b",
                                                "4096", "-r",  "16", "-p",  "16"};

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) {
        data[i] = uint8_t(i * 7 + i / 251);
    }
    return data;
}

std::string pattern_text(size_t size) {
    return as_text(pattern(size));
}

Built build_root(std::vector<Node> entries, BuildOptions opt = {}) {
    return build(make_dir("", std::move(entries)), opt);
}

struct extract_case {
    const char *name;
    std::function<Built()> image;
    std::function<void(const temp_dir &)> host; // host state before the run, or null
    expected want;
    tree written; // everything beside the image afterwards
    std::vector<std::string> args = standard_args;
    run_limits limits = {};
};

void PrintTo(const extract_case &c, std::ostream *os) {
    *os << c.name;
}

class ExtractTest : public testing::TestWithParam<extract_case> {};

TEST_P(ExtractTest, Run) {
    const extract_case &c = GetParam();
    temp_dir tmp;
    write_image(tmp / "img", c.image().image);
    if (c.host) {
        c.host(tmp);
    }
    expect_outcome(run_trelvik(c.args, tmp.path, c.limits), c.want);
    tree got = read_tree(tmp.path);
    got.erase("img");
    EXPECT_EQ(got, c.written);
}

// Sixteen nested directories with 255-character names: the sixteenth would
// need paths of more than 4095 characters.
Node long_names_tree() {
    Node leaf = make_dir(std::string(255, 'p'), {make_text("g", "too deep\n")});
    Node level = make_dir(std::string(255, 'o'), {make_text("f", "deep\n"), leaf});
    for (char c = 'n'; c >= 'a'; c--) {
        level = make_dir(std::string(255, c), {level});
    }
    return make_dir("", {level});
}

extract_case long_names_case() {
    extract_case c = {"PathsLongerThanBuffersRefused",
                      [] {
                          BuildOptions opt;
                          opt.geo = {512, 64, 16};
                          return build(long_names_tree(), opt);
                      },
                      nullptr,
                      {1, "", ""},
                      {},
                      {"-i", "img", "-x", "out", "-b", "512", "-r", "16", "-p", "16"}};
    std::string image_path, host_path = "out";
    c.written[host_path] = "dir";
    for (char ch = 'a'; ch <= 'o'; ch++) {
        std::string name(255, ch);
        c.want.out += "==>>create dir: name = " + name + "\n";
        image_path += "/" + name;
        host_path += "/" + name;
        c.written[host_path] = "dir";
    }
    c.want.out += "==>>create file: name = f\n" + host_path + "/f\r\n";
    c.written[host_path + "/f"] = "file:deep\n";
    c.want.err = "can't extract entry \"" + std::string(255, 'p') + "\" of " + image_path +
                 ": path longer than 4095 characters\r\n";
    return c;
}

// A chain of directories three times deeper than the process may hold
// descriptors, with files at the bottom, half-way up (listed after the
// subdirectory, so its directory is needed again on the way back) and in the
// root.
extract_case deep_tree_case() {
    constexpr int depth = 96, mid = 48;
    Node level = make_dir("d", {make_text("f", "bottom\n")});
    for (int i = depth - 1; i >= 1; i--) {
        level = make_dir("d", {level});
        if (i == mid) {
            level.children.push_back(make_text("z", "middle\n"));
        }
    }
    extract_case c = {"TreeDeeperThanDescriptorLimit",
                      [level] {
                          BuildOptions opt;
                          opt.geo = {512, 2 * depth + 16, 16};
                          return build(make_dir("", {level, make_text("z", "root\n")}), opt);
                      },
                      nullptr,
                      {0, "", ""},
                      {},
                      {"-i", "img", "-x", "out", "-b", "512", "-r", "16", "-p", "16"},
                      {60, -1, 32}};
    std::vector<std::string> host = {"out"};
    c.written["out"] = "dir";
    for (int i = 1; i <= depth; i++) {
        host.push_back(host.back() + "/d");
        c.written[host.back()] = "dir";
        c.want.out += "==>>create dir: name = d\n";
    }
    auto add_file = [&](const std::string &dir, const std::string &name, const std::string &text) {
        c.want.out += "==>>create file: name = " + name + "\n" + dir + "/" + name + "\r\n";
        c.written[dir + "/" + name] = "file:" + text;
    };
    add_file(host[depth], "f", "bottom\n");
    add_file(host[mid], "z", "middle\n");
    add_file(host[0], "z", "root\n");
    return c;
}

const extract_case extract_cases[] = {
    // Nothing to extract: nothing printed, not even the output directory.
    {"EmptyRoot", [] { return build_root({}); }, nullptr, {0, "", ""}, {}},
    {"OneFile",
     [] { return build_root({make_text("a.txt", "hello\n")}); },
     nullptr,
     {0, "==>>create file: name = a.txt\nout/a.txt\r\n", ""},
     {dir("out"), file("out/a.txt", "hello\n")}},
    {"DirectoryWithFile",
     [] { return build_root({make_dir("d", {make_text("f", "in d\n")})}); },
     nullptr,
     {0, "==>>create dir: name = d\n==>>create file: name = f\nout/d/f\r\n", ""},
     {dir("out"), dir("out/d"), file("out/d/f", "in d\n")}},
    // Empty, inline, exactly one block, one byte into the second block, and
    // five blocks of skip list.
    {"FileForms",
     [] {
         return build_root({make_file("a-empty", {}), make_text("b-inline", "inline bytes\n"),
                            make_file("c-one-block", pattern(4096), Form::ctz),
                            make_file("d-two-blocks", pattern(4097), Form::ctz),
                            make_file("e-five-blocks", pattern(20000), Form::ctz)});
     },
     nullptr,
     {0,
      "==>>create file: name = a-empty\nout/a-empty\r\n"
      "==>>create file: name = b-inline\nout/b-inline\r\n"
      "==>>create file: name = c-one-block\nout/c-one-block\r\n"
      "==>>create file: name = d-two-blocks\nout/d-two-blocks\r\n"
      "==>>create file: name = e-five-blocks\nout/e-five-blocks\r\n",
      ""},
     {dir("out"), file("out/a-empty", ""), file("out/b-inline", "inline bytes\n"),
      file("out/c-one-block", pattern_text(4096)), file("out/d-two-blocks", pattern_text(4097)),
      file("out/e-five-blocks", pattern_text(20000))}},
    // Depth first, each directory in listing order; an empty directory is
    // made; a directory continued through hard tails is listed whole.
    {"DepthFirstOrder",
     [] {
         BuildOptions opt;
         opt.split_after = 2;
         return build_root({make_text("a.txt", "a\n"),
                            make_dir("d", {make_dir("x", {make_text("y.txt", "y\n")}),
                                           make_text("z.txt", "z\n"), make_dir("zz")}),
                            make_text("e.txt", "e\n"), make_text("f.txt", "f\n")},
                           opt);
     },
     nullptr,
     {0,
      "==>>create file: name = a.txt\nout/a.txt\r\n"
      "==>>create dir: name = d\n"
      "==>>create dir: name = x\n"
      "==>>create file: name = y.txt\nout/d/x/y.txt\r\n"
      "==>>create file: name = z.txt\nout/d/z.txt\r\n"
      "==>>create dir: name = zz\n"
      "==>>create file: name = e.txt\nout/e.txt\r\n"
      "==>>create file: name = f.txt\nout/f.txt\r\n",
      ""},
     {dir("out"), file("out/a.txt", "a\n"), dir("out/d"), dir("out/d/x"),
      file("out/d/x/y.txt", "y\n"), file("out/d/z.txt", "z\n"), dir("out/d/zz"),
      file("out/e.txt", "e\n"), file("out/f.txt", "f\n")}},
    // Existing files are overwritten, existing directories reused silently.
    {"ExistingHostTree",
     [] {
         return build_root({make_text("a.txt", "new\n"), make_dir("d", {make_text("f", "f\n")})});
     },
     [](const temp_dir &t) {
         mkdir((t / "out").c_str(), 0755);
         mkdir((t / "out/d").c_str(), 0755);
         write_file(t / "out/a.txt", "an older and longer text\n");
         write_file(t / "out/d/keep", "kept\n");
     },
     {0,
      "==>>create file: name = a.txt\nout/a.txt\r\n==>>create dir: name = d\n"
      "==>>create file: name = f\nout/d/f\r\n",
      ""},
     {dir("out"), file("out/a.txt", "new\n"), dir("out/d"), file("out/d/f", "f\n"),
      file("out/d/keep", "kept\n")}},
    {"OutputParentIsAFile",
     [] { return build_root({make_text("a.txt", "hello\n")}); },
     [](const temp_dir &t) { write_file(t / "out", "a file\n"); },
     {1, "mkdir   error\n==>>create file: name = a.txt\nout/sub/a.txt\r\n",
      "can't create destination directory out/sub: error=20 (Not a directory)\r\n"
      "can't open destination file out/sub/a.txt: error=20 (Not a directory)\r\n"},
     {file("out", "a file\n")},
     {"-i", "img", "-x", "out/sub", "-b", "4096", "-r", "16", "-p", "16"}},
    // The output directory itself may be reached through a link.
    {"OutputIsALink",
     [] { return build_root({make_text("a.txt", "hello\n")}); },
     [](const temp_dir &t) {
         mkdir((t / "real").c_str(), 0755);
         symlink("real", (t / "out").c_str());
     },
     {0, "==>>create file: name = a.txt\nout/a.txt\r\n", ""},
     {{"out", "link:real"}, dir("real"), file("real/a.txt", "hello\n")}},
    // Links found below it are never followed.
    {"LinkedDirectoryNotFollowed",
     [] { return build_root({make_dir("d", {make_text("f", "f\n")})}); },
     [](const temp_dir &t) {
         mkdir((t / "out").c_str(), 0755);
         mkdir((t / "victim").c_str(), 0755);
         symlink("../victim", (t / "out/d").c_str());
     },
     {1, "==>>create dir: name = d\n==>>create file: name = f\nout/d/f\r\n",
      "can't open destination directory out/d: error=20 (Not a directory)\r\n"
      "can't open destination file out/d/f: error=20 (Not a directory)\r\n"},
     {dir("out"), {"out/d", "link:../victim"}, dir("victim")}},
    {"LinkedFileNotFollowed",
     [] { return build_root({make_text("a.txt", "hello\n")}); },
     [](const temp_dir &t) {
         mkdir((t / "out").c_str(), 0755);
         write_file(t / "victim.txt", "secret\n");
         symlink("../victim.txt", (t / "out/a.txt").c_str());
     },
     {1, "==>>create file: name = a.txt\nout/a.txt\r\n",
      "can't open destination file out/a.txt: error=40 (Too many levels of symbolic links)\r\n"},
     {dir("out"), {"out/a.txt", "link:../victim.txt"}, file("victim.txt", "secret\n")}},
    {"FileInPlaceOfDirectory",
     [] { return build_root({make_dir("d", {make_text("f", "f\n")})}); },
     [](const temp_dir &t) {
         mkdir((t / "out").c_str(), 0755);
         write_file(t / "out/d", "a file\n");
     },
     {1, "==>>create dir: name = d\n==>>create file: name = f\nout/d/f\r\n",
      "can't open destination directory out/d: error=20 (Not a directory)\r\n"
      "can't open destination file out/d/f: error=20 (Not a directory)\r\n"},
     {dir("out"), file("out/d", "a file\n")}},
    // With nothing below it, a directory that cannot be made still fails the
    // run; the walk goes on.
    {"DirectoryCannotBeMade",
     [] {
         return build_root({make_dir("d", {make_dir("e")}), make_text("z", "z\n")});
     },
     [](const temp_dir &t) {
         mkdir((t / "out").c_str(), 0755);
         write_file(t / "out/d", "a file\n");
     },
     {1, "==>>create dir: name = d\n==>>create dir: name = e\n==>>create file: name = z\nout/z\r\n",
      "can't open destination directory out/d: error=20 (Not a directory)\r\n"
      "can't create destination directory out/d/e: error=20 (Not a directory)\r\n"},
     {dir("out"), file("out/d", "a file\n"), file("out/z", "z\n")}},
    // A write that fails stops the walk (the byte that fills the stream's
    // buffer meets the file size limit); so does a failure when the last
    // bytes reach the file at close.
    {"HostWriteFails",
     [] {
         return build_root({make_file("a.bin", pattern(10000)), make_text("b.txt", "b\n")});
     },
     nullptr,
     {1, "==>>create file: name = a.bin\nout/a.bin\r\n",
      "can't write to destination file out/a.bin: error=0\r\n"},
     {dir("out"), file("out/a.bin", pattern_text(100))},
     standard_args,
     {60, 100}},
    {"HostCloseFails",
     [] {
         return build_root({make_text("a.txt", "0123456789abcdef\n"), make_text("b.txt", "b\n")});
     },
     nullptr,
     {1, "==>>create file: name = a.txt\nout/a.txt\r\n",
      "can't close destination file out/a.txt: error=27 (File too large)\r\n"},
     {dir("out"), file("out/a.txt", "0123456789")},
     standard_args,
     {60, 10}},

    // ---- hostile images ----

    // Data blocks outside the device: the file is copied short and reported,
    // the walk goes on, the run fails.
    {"UnreadableFileData",
     [] {
         Built b = build_root({make_file("a.bin", pattern(10000)), make_text("b.txt", "b\n")});
         patch_entry(&b, "/a.bin", TYPE_CTZSTRUCT, le32_pair(1000, 10000));
         return b;
     },
     nullptr,
     {1,
      "==>>create file: name = a.bin\nout/a.bin\r\n@CORE@:error: invalid block 3e8\n"
      "==>>create file: name = b.txt\nout/b.txt\r\n",
      "can't read source file /a.bin: error=-84, 0 of 10000 bytes copied\r\n"},
     {dir("out"), file("out/a.bin", ""), file("out/b.txt", "b\n")}},
    // An image cut short: the blocks past the end are outside the device.
    // A file whose blocks lie past the end of an image whose superblock
    // agrees with its size.
    {"TruncatedImage",
     [] {
         Built b = build_root({make_text("a.txt", "a\n"), make_file("big", pattern(10000))});
         b.image.bytes.resize(3 * 4096);
         auto sb = superblock_bytes({.block_size = 4096, .block_count = 3});
         patch_entry(&b, "/", TYPE_INLINESTRUCT, {sb.begin(), sb.end()});
         return b;
     },
     nullptr,
     {1,
      "==>>create file: name = a.txt\nout/a.txt\r\n==>>create file: name = big\nout/big\r\n"
      "@CORE@:error: invalid block 4\n",
      "can't read source file /big: error=-84, 0 of 10000 bytes copied\r\n"},
     {dir("out"), file("out/a.txt", "a\n"), file("out/big", "")}},
    // The superblock records more blocks than the image holds: a cut-short
    // dump, or a wrong -b. Nothing is extracted.
    {"ImageShorterThanSuperblockSays",
     [] {
         Built b = build_root({make_text("a.txt", "a\n"), make_file("big", pattern(10000))});
         b.image.bytes.resize(3 * 4096);
         return b;
     },
     nullptr,
     {255, "", "the superblock records 32 blocks of 4096 bytes, but the image holds only 3\r\n"},
     {}},
    {"DirectoryCannotBeOpened",
     [] {
         Built b = build_root({make_dir("d", {make_text("f", "f\n")}), make_text("e.txt", "e\n")});
         patch_entry(&b, "/d", TYPE_DIRSTRUCT, le32_pair(900, 901));
         return b;
     },
     nullptr,
     {1, "==>>create dir: name = d\n==>>create file: name = e.txt\nout/e.txt\r\n",
      "can't open source directory /d: error=-84\r\n"},
     {dir("out"), dir("out/d"), file("out/e.txt", "e\n")}},
    // A name longer than the image's own name limit ends the listing.
    {"DirectoryListingFails",
     [] {
         BuildOptions opt;
         opt.name_max = 8;
         Built b =
             build_root({make_text("a", "a\n"), make_text("b", "b\n"), make_text("c", "c\n")}, opt);
         rename_in_root(&b, {{"c", "c-longer-than-8"}});
         return b;
     },
     nullptr,
     {1, "==>>create file: name = a\nout/a\r\n==>>create file: name = b\nout/b\r\n",
      "can't read source directory /: error=-36\r\n"},
     {dir("out"), file("out/a", "a\n"), file("out/b", "b\n")}},
    // Directories whose pair leads back into the tree: to the root, to
    // itself, to a directory walked before.
    {"DirectoryLoopsToRoot",
     [] {
         Built b = build_root({make_dir("d", {make_text("f", "f\n")}), make_text("z", "z\n")});
         patch_entry(&b, "/d", TYPE_DIRSTRUCT, le32_pair(0, 1));
         return b;
     },
     nullptr,
     {1, "==>>create dir: name = d\n==>>create file: name = z\nout/z\r\n",
      "can't walk source directory /d: its pair is that of a directory already walked\r\n"},
     {dir("out"), dir("out/d"), file("out/z", "z\n")}},
    {"DirectoryLoopsToItself",
     [] {
         Built b = build_root({make_dir("d", {make_dir("e"), make_text("f", "f\n")})});
         const PairLoc *d = layout_pair(b.layout, "/d");
         patch_entry(&b, "/d/e", TYPE_DIRSTRUCT, le32_pair(d->pair[0], d->pair[1]));
         return b;
     },
     nullptr,
     {1,
      "==>>create dir: name = d\n==>>create dir: name = e\n==>>create file: name = f\n"
      "out/d/f\r\n",
      "can't walk source directory /d/e: its pair is that of a directory already walked\r\n"},
     {dir("out"), dir("out/d"), dir("out/d/e"), file("out/d/f", "f\n")}},
    {"DirectoryListedTwice",
     [] {
         Built b = build_root({make_dir("a", {make_text("f", "f\n")}), make_dir("b")});
         const PairLoc *a = layout_pair(b.layout, "/a");
         patch_entry(&b, "/b", TYPE_DIRSTRUCT, le32_pair(a->pair[1], a->pair[0]));
         return b;
     },
     nullptr,
     {1,
      "==>>create dir: name = a\n==>>create file: name = f\nout/a/f\r\n"
      "==>>create dir: name = b\n",
      "can't walk source directory /b: its pair is that of a directory already walked\r\n"},
     {dir("out"), dir("out/a"), file("out/a/f", "f\n"), dir("out/b")}},
    // A directory pair off the threaded list (so that the mount does not
    // meet it) whose hard tail leads back to itself: its listing would go on
    // for ever.
    {"DirectoryPairsLoop",
     [] {
         Node d = make_dir("d", {make_text("f1", "1\n"), make_text("f2", "2\n")});
         d.split_after = 1;
         Built b = build_root({d});
         const PairLoc *first = layout_pair(b.layout, "/d", 0);
         patch_entry(&b, "/", TYPE_SOFTTAIL, le32_pair(BLOCK_NULL, BLOCK_NULL));
         patch_entry(&b, "/d", TYPE_HARDTAIL, le32_pair(first->pair[0], first->pair[1]));
         return b;
     },
     nullptr,
     {1, "==>>create dir: name = d\n==>>create file: name = f1\nout/d/f1\r\n",
      "can't read source directory /d: its pairs lead back to a pair already walked\r\n"},
     {dir("out"), dir("out/d"), file("out/d/f1", "1\n")}},
    // Names that cannot be a path component: "." and ".." are skipped
    // silently, the others reported.
    {"UnusableNames",
     [] {
         Built b = build_root({make_text("n1", "1\n"), make_dir("n2", {make_text("x", "x\n")}),
                               make_text("n3", "3\n"), make_text("n4", "4\n"),
                               make_text("n5", "5\n"), make_text("ok", "ok\n")});
         rename_in_root(&b, {{"n1", ""},
                             {"n2", "."},
                             {"n3", ".."},
                             {"n4", "a/b"},
                             {"n5", std::string("a\0b\x1b", 4)}});
         return b;
     },
     nullptr,
     {1, "==>>create file: name = ok\nout/ok\r\n",
      "can't extract entry \"\" of /: not a usable name\r\n"
      "can't extract entry \"a/b\" of /: not a usable name\r\n"
      "can't extract entry \"a\\x00b\\x1b\" of /: not a usable name\r\n"},
     {dir("out"), file("out/ok", "ok\n")}},
    // Two entries of one name, a file and a directory: each is extracted as
    // listed, so the file is copied and the directory then cannot be made
    // over it.
    {"TwoEntriesOfOneName",
     [] {
         Built b = build_root({make_text("a", "a\n"), make_dir("b"), make_text("c", "c\n")});
         rename_in_root(&b, {{"b", "a"}});
         return b;
     },
     nullptr,
     {1,
      "==>>create file: name = a\nout/a\r\n==>>create dir: name = a\n"
      "==>>create file: name = c\nout/c\r\n",
      "can't open destination directory out/a: error=20 (Not a directory)\r\n"},
     {dir("out"), file("out/a", "a\n"), file("out/c", "c\n")}},
    long_names_case(),
    deep_tree_case(),
};

INSTANTIATE_TEST_SUITE_P(Extract, ExtractTest, testing::ValuesIn(extract_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A recorded size larger than the device, over a skip list whose pointers
// all lead back to its last block: the copy ends at the device size.
TEST(ExtractHostile, FileLargerThanImage) {
    temp_dir tmp;
    BuildOptions opt;
    opt.geo = {4096, 16, 16};
    Built b = build(make_dir("", {make_file("big", pattern(10000)), make_text("z", "z\n")}), opt);
    const FileLoc *big = layout_file(b.layout, "/big");
    ASSERT_NE(big, nullptr);
    uint32_t head = big->ctz.head;
    std::span<uint8_t> block = image_block(b.image, head);
    for (uint32_t i = 0; i < 32; i++) {
        for (int k = 0; k < 4; k++) {
            block[4 * i + k] = uint8_t(head >> (8 * k));
        }
    }
    patch_entry(&b, "/big", TYPE_CTZSTRUCT, le32_pair(head, 0x7fffffff));
    write_image(tmp / "img", b.image);

    run_result r = run_trelvik(standard_args, tmp.path);
    expect_outcome(
        r, {1, "==>>create file: name = big\nout/big\r\n==>>create file: name = z\nout/z\r\n",
            "can't read source file /big: its size 2147483647 is larger than the image "
            "(65536 bytes), 65536 bytes copied\r\n"});
    struct stat st;
    ASSERT_EQ(stat((tmp / "out/big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65536);
    EXPECT_EQ(read_file(tmp / "out/z"), "z\n");
}

// Files of several MiB: their bulk reaches the host from the image mapping,
// a window at a time, and the last bytes through the output stream.
class ExtractBigFiles : public testing::Test {
  protected:
    // 3 MiB and a bit: three full windows and a tail that is not a whole
    // number of stream buffers.
    static constexpr size_t big_size = (3u << 20) + 1000;

    static Built image(std::vector<Node> extra = {}) {
        BuildOptions opt;
        opt.geo = {4096, 2048, 16};
        std::vector<Node> entries = {make_file("big", pattern(big_size)),
                                     make_file("whole", pattern((2u << 20) + 1))};
        for (Node &n : extra) {
            entries.push_back(std::move(n));
        }
        return build(make_dir("", std::move(entries)), opt);
    }

    // The bytes of `path` that the core itself reads from `img` before an
    // error, as any reader of the image would get them.
    static size_t core_reads(Built &b, const char *path) {
        data = b.image.bytes.data();
        config_fill(4096, 16, 16, static_cast<lfs_size_t>(b.image.bytes.size() / 4096));
        EXPECT_EQ(lfs_mount(&lfs, &cfg), 0);
        lfs_file_t file = {};
        EXPECT_EQ(lfs_file_open(&lfs, &file, path, LFS_O_RDONLY), 0);
        std::vector<uint8_t> buf(1 << 16);
        while (lfs_file_read(&lfs, &file, buf.data(), static_cast<lfs_size_t>(buf.size())) ==
               static_cast<lfs_ssize_t>(buf.size())) {
        }
        auto n = static_cast<size_t>(lfs_file_tell(&lfs, &file));
        lfs_file_close(&lfs, &file);
        lfs_unmount(&lfs);
        return n;
    }
};

TEST_F(ExtractBigFiles, CopiedWhole) {
    temp_dir tmp;
    write_image(tmp / "img", image().image);
    expect_outcome(run_trelvik(standard_args, tmp.path),
                   {0,
                    "==>>create file: name = big\nout/big\r\n"
                    "==>>create file: name = whole\nout/whole\r\n",
                    ""});
    EXPECT_TRUE(read_file(tmp / "out/big") == pattern_text(big_size));
    EXPECT_TRUE(read_file(tmp / "out/whole") == pattern_text((2u << 20) + 1));
}

// A pointer far into the skip list leads outside the device: the host file
// holds exactly the bytes the core reads before it, and the walk goes on.
TEST_F(ExtractBigFiles, BrokenPointerMidway) {
    temp_dir tmp;
    Built b = image();
    const FileLoc *big = layout_file(b.layout, "/big");
    ASSERT_NE(big, nullptr);
    // Pointer 0 of block 768 (of 770), which only the way to block 767 takes:
    // every block before that is reached through its other pointers.
    ASSERT_EQ(big->ctz.blocks.size(), 770u);
    std::vector<uint8_t> far = le32_pair(9999, 0);
    std::span<uint8_t> block = image_block(b.image, big->ctz.blocks[768]);
    std::copy(far.begin(), far.begin() + 4, block.begin());
    size_t read = core_reads(b, "/big");
    ASSERT_GT(read, 1u << 20);
    ASSERT_LT(read, big_size);
    write_image(tmp / "img", b.image);
    expect_outcome(run_trelvik(standard_args, tmp.path),
                   {1,
                    "==>>create file: name = big\nout/big\r\n@CORE@:error: invalid block 270f\n"
                    "==>>create file: name = whole\nout/whole\r\n",
                    "can't read source file /big: error=-84, " + std::to_string(read) + " of " +
                        std::to_string(big_size) + " bytes copied\r\n"});
    EXPECT_TRUE(read_file(tmp / "out/big") == pattern_text(read));
    EXPECT_TRUE(read_file(tmp / "out/whole") == pattern_text((2u << 20) + 1));
}

// The file size limit falls inside the second window, and inside the tail
// that the stream holds until the file is closed: the file keeps the bytes
// the host took, the failure is reported as a failed write or close, and the
// walk stops.
TEST_F(ExtractBigFiles, HostWriteFailsMidway) {
    struct limit_case {
        long limit;
        const char *err;
    };
    const limit_case cases[] = {
        {(1 << 20) + 4096 + 123, "can't write to destination file out/big: error=0\r\n"},
        {long(big_size) - 10,
         "can't close destination file out/big: error=27 (File too large)\r\n"},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.limit);
        temp_dir tmp;
        write_image(tmp / "img", image().image);
        run_limits limits;
        limits.file_size_max = c.limit;
        expect_outcome(run_trelvik(standard_args, tmp.path, limits),
                       {1, "==>>create file: name = big\nout/big\r\n", c.err});
        EXPECT_TRUE(read_file(tmp / "out/big") == pattern_text(size_t(c.limit)));
        EXPECT_FALSE(std::filesystem::exists(tmp / "out/whole"));
    }
}

// At a terminal the progress lines are written together, yet standard output
// and standard error still show in the order they were written: the core's
// line and the failure come after the line of the file and before the next.
TEST(ExtractTerminal, LinesInOrder) {
    temp_dir tmp;
    Built b = build_root({make_file("a.bin", pattern(10000)), make_text("b.txt", "b\n")});
    patch_entry(&b, "/a.bin", TYPE_CTZSTRUCT, le32_pair(1000, 10000));
    write_image(tmp / "img", b.image);

    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(tmp.path.c_str()) != 0) {
            _exit(127);
        }
        std::vector<char *> argv = {const_cast<char *>("trelvik")};
        for (const std::string &a : standard_args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(TRELVIK_PATH, argv.data());
        _exit(127);
    }
    std::string shown;
    char buf[4096];
    ssize_t n;
    // Until the program has ended and the terminal is closed (EIO).
    while ((n = read(terminal, buf, sizeof buf)) > 0) {
        shown.append(buf, size_t(n));
    }
    close(terminal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    // The terminal turns each line feed into a carriage return and a line feed.
    std::vector<std::string> in_order = {
        "==>>create file: name = a.bin\r\nout/a.bin\r\r\n",
        ":error: invalid block 3e8\r\n",
        "can't read source file /a.bin: error=-84, 0 of 10000 bytes copied\r\r\n",
        "==>>create file: name = b.txt\r\nout/b.txt\r\r\n",
    };
    size_t at = 0;
    for (const std::string &line : in_order) {
        size_t found = shown.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after byte " << at << " of\n" << shown;
        at = found + line.size();
    }
    EXPECT_EQ(at, shown.size()) << shown;
    EXPECT_EQ(read_file(tmp / "out/b.txt"), "b\n");
}

} // namespace
