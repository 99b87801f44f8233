// The output image: built in memory or in the mapped file, whichever its
// size picks, it reaches the target with the same bytes and permission bits,
// and a run that does not commit leaves nothing behind.
#include "trelvik-pack/output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs each test twice, with the bool parameter choosing a memory limit that makes output_create
// keep the image in memory or map a file. SetUp gives every run its own directory and TearDown
// deletes it with its contents. The tests keep the output_image in an inner scope, so it is
// already gone when names() shows what the directory still holds.
struct OutputImage : ::testing::TestWithParam<bool> {
    fs::path dir;
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "output-XXXXXX").string();
        // mkdtemp writes the final name over the X's of the string, so dir can only be taken from
        // it afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    // Files in the directory, by name.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir)) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }
};

TEST_P(OutputImage, CommitWritesEveryByte) {
    bool in_memory = GetParam();
    std::string target = (dir / "flash.img").string();
    constexpr uint64_t SIZE = 3 << 20;
    std::vector<uint8_t> expected(SIZE, 0xff);
    {
        output_image out;
        // The limit is inclusive: an image of exactly SIZE bytes stays in memory, while a limit
        // one byte lower sends it to the file.
        out.memory_limit = in_memory ? SIZE : SIZE - 1;
        out.mode = 0640;
        ASSERT_EQ(output_create(target.c_str(), SIZE, &out), 0);
        EXPECT_EQ(out.in_memory, in_memory);
        ASSERT_EQ(std::vector<uint8_t>(out.bytes, out.bytes + SIZE), expected);
        // First byte, one at 4096, one off any alignment and the last. The values come out as 0,
        // 0, 217 and 225, none of them the 0xff fill, so a lost write shows.
        for (uint64_t at : {uint64_t{0}, uint64_t{4096}, SIZE / 2 + 7, SIZE - 1}) {
            out.bytes[at] = expected[at] = static_cast<uint8_t>(at * 31);
        }
        ASSERT_EQ(output_commit(&out), 0);
    }
    std::ifstream in(target, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(got, expected);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"flash.img"});
}

TEST_P(OutputImage, NoCommitLeavesNothing) {
    std::string target = (dir / "flash.img").string();
    {
        output_image out;
        out.memory_limit = GetParam() ? 1 << 20 : 0;
        ASSERT_EQ(output_create(target.c_str(), 1 << 20, &out), 0);
        EXPECT_EQ(names().size(), 1u); // the temporary file
    }
    EXPECT_TRUE(names().empty());
}

INSTANTIATE_TEST_SUITE_P(, OutputImage, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "InMemory" : "MappedFile"; });

} // namespace
