// Round trips as a user runs them: `kvdump --live --json image | kvpack -o
// copy -n N -` (and the same with the text lines) gives a partition whose
// dictionary equals the original's, over generated dictionaries with keys
// and values of every byte the engine stores and records up to a block; the
// copy holds exactly the bytes the engine writes for those sets.
#include "kv_image_builder.h"
#include "kvpack_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

namespace {

using kvpacktest::dictionary;
using kvpacktest::kvdump;
using kvpacktest::shell;
using kvpacktest::temp_dir;

// Largest value beside a key of key_len bytes: the engine's 497 bytes for
// both, and the record within a block before its last word.
size_t value_max(size_t key_len, int block_size) {
    size_t v = 497 - key_len;
    while (kvtest::binary_size(int(key_len), int(v)) > block_size - 4)
        v--;
    return v;
}

// A dictionary whose keys hold every byte but 0x00 and line feed, some of
// them UTF-8 text, with values of any bytes (text and not) of every length up
// to what a block takes, each key set twice so that the original also holds
// superseded records.
std::map<std::string, std::string> generated(unsigned seed, int block_size, int keys) {
    std::mt19937 rng(seed);
    std::string key_bytes;
    for (int b = 1; b < 256; b++)
        if (b != '\n')
            key_bytes.push_back(char(b));
    std::shuffle(key_bytes.begin(), key_bytes.end(), rng);
    const size_t key_max = std::min<size_t>(63, size_t(block_size) / 4);
    std::map<std::string, std::string> dict;
    for (size_t i = 0; i < key_bytes.size(); i += key_max)
        dict[key_bytes.substr(i, key_max)] = "covers key bytes";
    const char *texts[] = {"caf\xc3\xa9", "\xe2\x82\xac=\\\"", "a b", "x"};
    while (int(dict.size()) < keys) {
        std::string key;
        if (rng() % 3 == 0) {
            key = texts[rng() % 4] + std::to_string(rng() % 1000);
        } else {
            key.resize(1 + rng() % key_max);
            for (char &c : key)
                c = key_bytes[rng() % key_bytes.size()];
        }
        const size_t most = value_max(key.size(), block_size);
        const size_t len = rng() % 4 == 0 ? most : 1 + rng() % most;
        std::string value(len, '\0');
        if (rng() % 2 == 0)
            for (char &c : value)
                c = char(rng());
        else
            for (char &c : value)
                c = char(' ' + rng() % 95);
        dict[key] = value;
    }
    return dict;
}

struct roundtrip_case {
    unsigned seed;
    int block_size;
    int keys;
};

class kvpack_roundtrip : public ::testing::TestWithParam<roundtrip_case> {};

TEST_P(kvpack_roundtrip, live_dictionary_survives_json_and_text) {
    const auto [seed, bs, keys] = GetParam();
    const auto dict = generated(seed, bs, keys);
    // The original: every key first set to a placeholder, then to its value.
    dictionary sets;
    for (const auto &[k, v] : dict)
        sets.emplace_back(k, "old");
    for (const auto &[k, v] : dict)
        sets.emplace_back(k, v);
    uint64_t bytes = 0;
    for (const auto &[k, v] : dict)
        bytes += uint64_t(kvtest::binary_size(int(k.size()), int(v.size())));
    // Room for both versions and the spare block.
    const int blocks = int(2 * bytes / uint64_t(bs - 4)) + 4;
    temp_dir dir;
    const std::string orig = dir.file("orig.bin");
    const auto orig_bytes = kvpacktest::engine_partition(blocks, bs, sets);
    ASSERT_FALSE(orig_bytes.empty());
    ASSERT_TRUE(kvtest::write_file(orig, orig_bytes));

    const std::string b = std::to_string(bs);
    const auto live = kvdump({"--live", orig, b});
    const auto live_json = kvdump({"--live", "--json", orig, b});
    ASSERT_EQ(live.status, 0);
    ASSERT_EQ(std::count(live.out.begin(), live.out.end(), '\n'), long(dict.size()));
    // kvdump lists the keys in byte order, as the map holds them.
    const dictionary in_order(dict.begin(), dict.end());
    const auto expected = kvpacktest::engine_partition(blocks, bs, in_order);
    for (const char *form : {"--live --json", "--live"}) {
        const std::string copy = dir.file("copy.bin");
        const auto r =
            shell(std::string("\"$KVDUMP\" ") + form + " " + orig + " " + b + " | \"$KVPACK\" -o " +
                  copy + " -b " + b + " -n " + std::to_string(blocks) + " -");
        ASSERT_EQ(r.status, 0) << form << ": " << r.err;
        EXPECT_EQ(kvdump({"--live", copy, b}).out, live.out) << form;
        EXPECT_EQ(kvdump({"--live", "--json", copy, b}).out, live_json.out) << form;
        EXPECT_TRUE(kvtest::read_file(copy) == expected) << form;
    }
}

INSTANTIATE_TEST_SUITE_P(dictionaries, kvpack_roundtrip,
                         ::testing::Values(roundtrip_case{1, 4096, 120}, roundtrip_case{2, 512, 60},
                                           roundtrip_case{3, 128, 40}, roundtrip_case{4, 64, 30}),
                         [](const auto &info) {
                             return "blocks_of_" + std::to_string(info.param.block_size);
                         });

// The shipped sample holds text records, superseded and deleted ones: its
// dictionary comes back as binary records of the same bytes.
TEST(kvpack_roundtrip_sample, sample_partition_through_a_pipe) {
    temp_dir dir;
    const std::string copy = dir.file("copy.bin");
    const auto r =
        shell("\"$KVDUMP\" --live --json " KVDUMP_SAMPLE " | \"$KVPACK\" -o " + copy + " -n 2 -");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kvdump({"--live", copy}).out, kvdump({"--live", KVDUMP_SAMPLE}).out);
}

// A dictionary too large says how many blocks it needs; that many take it,
// and the count is the fewest: one block less is refused the same way.
TEST(kvpack_roundtrip_sample, too_large_a_dictionary_names_the_blocks_it_needs) {
    temp_dir dir;
    const auto dict = generated(9, 512, 50);
    // Text lines with every byte escaped as \xHH.
    const auto escaped = [](const std::string &bytes) {
        std::string out;
        for (const char c : bytes) {
            out += "\\x";
            out += "0123456789abcdef"[uint8_t(c) >> 4];
            out += "0123456789abcdef"[uint8_t(c) & 15];
        }
        return out;
    };
    std::string text;
    for (const auto &[k, v] : dict)
        text += escaped(k) + "=" + escaped(v) + "\n";
    const std::string input = dir.file("dict.txt");
    ASSERT_TRUE(kvtest::write_file(input, {text.begin(), text.end()}));
    const std::string out = dir.file("out.bin");
    auto r = kvpacktest::kvpack({"-o", out, "-b", "512", "-n", "2", input});
    ASSERT_EQ(r.status, 1);
    const std::string tail = "; the changes need -n ";
    const size_t at = r.err.find(tail);
    ASSERT_NE(at, std::string::npos) << r.err;
    const int needed = std::stoi(r.err.substr(at + tail.size()));
    EXPECT_EQ(r.err.substr(0, r.err.find(':', 8) + 2), "kvpack: " + out + ": ");
    EXPECT_EQ(kvpacktest::files_in(dir.path), std::vector<std::string>{"dict.txt"});

    r = kvpacktest::kvpack({"-o", out, "-b", "512", "-n", std::to_string(needed - 1), input});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(tail + std::to_string(needed) + "\n"), std::string::npos) << r.err;
    r = kvpacktest::kvpack({"-o", out, "-b", "512", "-n", std::to_string(needed), input});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto live = kvdump({"--live", out, "512"});
    EXPECT_EQ(std::count(live.out.begin(), live.out.end(), '\n'), long(dict.size()));
}

} // namespace
