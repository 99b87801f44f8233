// trelvik-pack --offset: a tree packed into an existing whole-flash dump, in
// place. Every byte of the dump outside the filesystem's range stays, and the
// range cut out extracts with trelvik to the tree packed.
#include "pack_harness.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

using namespace harness;
using namespace pack_harness;

namespace {

// `size` bytes of noise from `seed`: the boot loader and application
// around a filesystem partition.
std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(gen());
    }
    return bytes;
}

TEST(PackDump, PacksInPlaceAtTheOffsetAndKeepsTheRest) {
    constexpr size_t DUMP_SIZE = 4 << 20;
    constexpr size_t OFFSET = 0x290000;
    constexpr size_t FS_SIZE = 0x60000;
    temp_dir tmp;
    const tree t = {dir("docs"), file("docs/big.bin", random_bytes(10000, 2)),
                    file("hello.txt", "hello\n"), dir("empty")};
    make_tree(tmp / "site", t, {});
    const std::string before = random_bytes(DUMP_SIZE, 1);
    write_file(tmp / "flash.bin", before);
    ASSERT_EQ(chmod((tmp / "flash.bin").c_str(), 0640), 0);

    run_result r = run_pack(
        {"-c", "site", "-b", "4096", "-s", "384K", "-i", "flash.bin", "--offset", "0x290000", "-q"},
        tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // The bytes around the filesystem are those of the dump; the dump
    // keeps its mode, and nothing is left beside it.
    const std::string after = read_file(tmp / "flash.bin");
    ASSERT_EQ(after.size(), DUMP_SIZE);
    EXPECT_TRUE(after.compare(0, OFFSET, before, 0, OFFSET) == 0);
    EXPECT_TRUE(after.compare(OFFSET + FS_SIZE, std::string::npos, before, OFFSET + FS_SIZE) == 0);
    struct stat st;
    ASSERT_EQ(stat((tmp / "flash.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"flash.bin", "site"}));

    // The range cut out is the image of the tree, erased where unused.
    const std::string bare = after.substr(OFFSET, FS_SIZE);
    EXPECT_EQ(bare.back(), '\xff');
    write_file(tmp / "bare.img", bare);
    r = run_trelvik({"-i", "bare.img", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"},
                    tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_tree(tmp / "out"), t);

    // Packed again at the same place: the same dump, byte for byte.
    r = run_pack(
        {"-c", "site", "-b", "4096", "-s", "384K", "-i", "flash.bin", "--offset", "2624K", "-q"},
        tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(tmp / "flash.bin") == after);
}

} // namespace
