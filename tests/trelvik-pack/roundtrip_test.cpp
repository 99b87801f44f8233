// Trees packed with trelvik-pack and extracted back with trelvik: the same
// bytes, the same tree, every file's and directory's modification time in
// attribute 0x74 and back on the host, and the same image for the same tree.
#include "pack_harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace harness;
using namespace pack_harness;

namespace {

struct geometry {
    uint32_t block_size, read_size, prog_size;
};

std::vector<std::string> pack_args(const std::string &dir, const std::string &image,
                                   const geometry &g, uint32_t blocks) {
    return {"-c", dir,
            "-b", std::to_string(g.block_size),
            "-r", std::to_string(g.read_size),
            "-p", std::to_string(g.prog_size),
            "-s", std::to_string(blocks * g.block_size),
            "-i", image};
}

// Extracts `image` with trelvik into `tmp`/out and returns the tree written.
tree extract(const temp_dir &tmp, const std::string &image, const geometry &g) {
    run_result r = run_trelvik({"-i", image, "-x", "out", "-b", std::to_string(g.block_size), "-r",
                                std::to_string(g.read_size), "-p", std::to_string(g.prog_size)},
                               tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return read_tree(tmp / "out");
}

// The attributes 0x74 image_mtimes should find for the tree `t` made with
// `mtimes`.
std::map<std::string, std::string> expected_mtimes(const tree &t,
                                                   const std::map<std::string, int64_t> &mtimes) {
    std::map<std::string, std::string> out;
    for (const auto &[rel, what] : t) {
        auto m = mtimes.find(rel);
        out[rel] = std::to_string(m == mtimes.end() ? DEFAULT_MTIME : m->second);
    }
    return out;
}

// Core diagnostic lines ("lfs/<file>.cpp:<line>:...") left out.
std::string without_core_lines(const std::string &out) {
    std::string kept;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(pos, 4, "lfs/") != 0) {
            kept.append(out, pos, end - pos);
        }
        pos = end;
    }
    return kept;
}

TEST(PackRoundTrip, WorkedExample) {
    temp_dir tmp;
    tree t = {dir("docs"),
              dir("docs/deep"),
              file("docs/deep/pattern.bin", std::string(5000, 'p')),
              file("docs/notes.txt", "notes\n"),
              dir("empty dir"),
              file("empty", ""),
              file("README.txt", "hello\n")};
    std::map<std::string, int64_t> mtimes = {{"docs/deep/pattern.bin", 1700000000},
                                             {"docs/notes.txt", 1600000000},
                                             {"empty", 0},
                                             {"README.txt", 4294967295}};
    make_tree(tmp / "in", t, mtimes);
    geometry g = {4096, 16, 16};
    run_result r = run_pack(pack_args("in", "img", g, 32), tmp.path);
    expect_outcome(r, {0,
                       "==>>pack file: path = /README.txt\n"
                       "==>>pack dir: path = /docs\n"
                       "==>>pack dir: path = /docs/deep\n"
                       "==>>pack file: path = /docs/deep/pattern.bin\n"
                       "==>>pack file: path = /docs/notes.txt\n"
                       "==>>pack file: path = /empty\n"
                       "==>>pack dir: path = /empty dir\n",
                       ""});
    EXPECT_EQ(read_file(tmp / "img").size(), 32u * 4096);
    EXPECT_EQ(extract(tmp, "img", g), t);
    EXPECT_EQ(image_mtimes(tmp / "img", g.block_size), expected_mtimes(t, mtimes));
}

struct roundtrip_case {
    geometry g;
    uint32_t seed;
};

void PrintTo(const roundtrip_case &c, std::ostream *os) {
    *os << c.g.block_size << "/" << c.g.read_size << "/" << c.g.prog_size << " seed " << c.seed;
}

class PackRoundTripTest : public testing::TestWithParam<roundtrip_case> {};

// Random trees: nested and empty directories, empty files, files from one
// byte to several blocks, names of odd bytes and at the name limit.
TEST_P(PackRoundTripTest, ExtractsTheSameTree) {
    const roundtrip_case &c = GetParam();
    temp_dir tmp;
    std::map<std::string, int64_t> mtimes;
    tree t = random_tree(c.seed, c.g.block_size, 255, &mtimes);
    make_tree(tmp / "in", t, mtimes);
    run_result r = run_pack(pack_args("in", "img", c.g, blocks_for(t, c.g.block_size)), tmp.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_core_lines(r.out), progress_lines(t));
    EXPECT_EQ(r.out.find(":error:"), std::string::npos) << r.out;
    EXPECT_EQ(extract(tmp, "img", c.g), t);
    EXPECT_EQ(image_mtimes(tmp / "img", c.g.block_size), expected_mtimes(t, mtimes));
}

std::vector<roundtrip_case> roundtrip_cases() {
    const geometry geometries[] = {{512, 16, 16},   {512, 256, 256}, {4096, 16, 256},
                                   {4096, 256, 16}, {8192, 16, 16},  {8192, 256, 256}};
    std::vector<roundtrip_case> cases;
    for (const geometry &g : geometries) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            cases.push_back({g, seed});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Random, PackRoundTripTest, testing::ValuesIn(roundtrip_cases()),
                         [](const auto &info) {
                             const roundtrip_case &c = info.param;
                             return "b" + std::to_string(c.g.block_size) + "_r" +
                                    std::to_string(c.g.read_size) + "_p" +
                                    std::to_string(c.g.prog_size) + "_seed" +
                                    std::to_string(c.seed);
                         });

// The same tree with the same times gives the same bytes, whatever order its
// entries were created in on the host.
TEST(PackRoundTrip, SameTreeSameImage) {
    temp_dir tmp;
    std::map<std::string, int64_t> mtimes;
    tree t = random_tree(7, 4096, 255, &mtimes);
    make_tree(tmp / "in1", t, mtimes);
    make_tree(tmp / "in2", t, mtimes, true);
    geometry g = {4096, 16, 16};
    uint32_t blocks = blocks_for(t, g.block_size);
    ASSERT_EQ(run_pack(pack_args("in1", "img1", g, blocks), tmp.path).status, 0);
    ASSERT_EQ(run_pack(pack_args("in2", "img2", g, blocks), tmp.path).status, 0);
    ASSERT_EQ(run_pack(pack_args("in1", "img3", g, blocks), tmp.path).status, 0);
    std::string img1 = read_file(tmp / "img1");
    EXPECT_TRUE(img1 == read_file(tmp / "img2"));
    EXPECT_TRUE(img1 == read_file(tmp / "img3"));
}

// Links, pipes and sockets are never opened or followed, even when they lead
// out of the tree: each is named on standard error, everything else is
// stored, and the run ends with status 1.
TEST(PackRoundTrip, OtherKindsLeftOut) {
    temp_dir tmp;
    make_tree(tmp / "outside", {dir("d"), file("d/secret", "outside"), file("secret", "outside")},
              {});
    tree t = {dir("sub"), file("sub/kept", "kept"), file("z", "last")};
    make_tree(tmp / "in", t, {});
    ASSERT_EQ(symlink("../outside/secret", (tmp / "in/a-file-link").c_str()), 0);
    ASSERT_EQ(symlink("../../outside/d", (tmp / "in/sub/dir-link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (tmp / "in/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((tmp / "in/pipe").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sock_path = tmp / "in/sock";
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    sock_path.copy(addr.sun_path, sock_path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    geometry g = {4096, 16, 16};
    run_result r = run_pack(pack_args("in", "img", g, 16), tmp.path);
    close(sock);
    expect_outcome(r, {1,
                       "==>>pack dir: path = /sub\n"
                       "==>>pack file: path = /sub/kept\n"
                       "==>>pack file: path = /z\n",
                       "trelvik-pack: in/a-file-link: a symbolic link, left out\n"
                       "trelvik-pack: in/dangling: a symbolic link, left out\n"
                       "trelvik-pack: in/pipe: a named pipe, left out\n"
                       "trelvik-pack: in/sock: a socket, left out\n"
                       "trelvik-pack: in/sub/dir-link: a symbolic link, left out\n"});
    EXPECT_EQ(extract(tmp, "img", g), t);
}

// Directories keep their times through a pack and an extraction as files
// do: the image holds each in attribute 0x74, set once the directory's
// contents are in, and trelvik sets it on the host once it has written them.
TEST(PackRoundTrip, DirectoryTimesRestored) {
    temp_dir tmp;
    tree t = {dir("a"),       dir("a/b"),           dir("a/b/c"),    file("a/b/c/f", "deep"),
              dir("a/empty"), file("a/g", "gamma"), file("top", "t")};
    std::map<std::string, int64_t> mtimes = {
        {"a", 315532800},    {"a/b", 1}, {"a/b/c", 4294967295}, {"a/b/c/f", 946684800},
        {"a/empty", 123456}, {"a/g", 0}, {"top", 2000000000}};
    make_tree(tmp / "in", t, mtimes);
    geometry g = {4096, 16, 16};
    ASSERT_EQ(run_pack(pack_args("in", "img", g, 16), tmp.path).status, 0);
    EXPECT_EQ(image_mtimes(tmp / "img", g.block_size), expected_mtimes(t, mtimes));
    EXPECT_EQ(extract(tmp, "img", g), t);
    for (const auto &[rel, secs] : mtimes) {
        struct stat st;
        ASSERT_EQ(stat((tmp / ("out/" + rel)).c_str(), &st), 0) << rel;
        EXPECT_EQ(st.st_mtim.tv_sec, secs) << rel;
    }
}

// --no-times stores no time, of files or directories; the rest is the same.
TEST(PackRoundTrip, NoTimesStoresNone) {
    temp_dir tmp;
    tree t = {dir("d"), dir("d/e"), file("d/e/f", "eff"), file("g", "")};
    make_tree(tmp / "in", t, {});
    geometry g = {4096, 16, 16};
    std::vector<std::string> args = pack_args("in", "img", g, 16);
    args.push_back("--no-times");
    expect_outcome(run_pack(args, tmp.path), {0, progress_lines(t), ""});
    EXPECT_EQ(image_mtimes(tmp / "img", g.block_size),
              (std::map<std::string, std::string>{
                  {"d", "none"}, {"d/e", "none"}, {"d/e/f", "none"}, {"g", "none"}}));
    EXPECT_EQ(extract(tmp, "img", g), t);
}

// Times before 1970 or past the attribute's last second are held at its ends.
TEST(PackRoundTrip, TimesHeldToTheAttributeRange) {
    temp_dir tmp;
    tree t = {file("early", "e"), file("late", "l")};
    make_tree(tmp / "in", t, {{"early", -5}, {"late", 4294967306}});
    geometry g = {4096, 16, 16};
    ASSERT_EQ(run_pack(pack_args("in", "img", g, 16), tmp.path).status, 0);
    EXPECT_EQ(image_mtimes(tmp / "img", g.block_size),
              (std::map<std::string, std::string>{{"early", "0"}, {"late", "4294967295"}}));
}

// The image being written inside the tree it packs is not stored.
TEST(PackRoundTrip, ImageInsideTheTreeLeftOut) {
    temp_dir tmp;
    tree t = {file("a", "alpha"), file("z", "zulu")};
    make_tree(tmp / "in", t, {});
    geometry g = {4096, 16, 16};
    run_result r = run_pack(pack_args("in", "in/img", g, 16), tmp.path);
    expect_outcome(r, {0, "==>>pack file: path = /a\n==>>pack file: path = /z\n", ""});
    EXPECT_EQ(extract(tmp, "in/img", g), t);
}

} // namespace
