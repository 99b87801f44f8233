// Numbers on the command lines: trelvik's sizes and the sizes with suffixes.
#include "cli/numbers.h"

#include <gtest/gtest.h>

namespace {

// Refused text gives -1, while an empty string and a bare 0x count as 0. The limit is the largest
// int: 2147483647 passes in either base and one more is refused. Leading zeros do not count
// towards overflow, so a long run of them before 12 is accepted.
TEST(Numbers, ToIntDecimalHexAndRefusals) {
    EXPECT_EQ(to_int("4096"), 4096);
    EXPECT_EQ(to_int(""), 0);
    EXPECT_EQ(to_int("0x1000"), 4096);
    EXPECT_EQ(to_int("0xABCdef"), 0xabcdef);
    EXPECT_EQ(to_int("0x"), 0);
    EXPECT_EQ(to_int("2147483647"), 2147483647);
    EXPECT_EQ(to_int("0x7fffffff"), 2147483647);
    EXPECT_EQ(to_int("000000000000000000000000000012"), 12);
    EXPECT_EQ(to_int("2147483648"), -1);
    EXPECT_EQ(to_int("0x80000000"), -1);
    EXPECT_EQ(to_int("99999999999999999999999999999"), -1);
    EXPECT_EQ(to_int("0X10"), -1);
    EXPECT_EQ(to_int("x10"), -1);
    EXPECT_EQ(to_int("0x1g"), -1);
    EXPECT_EQ(to_int(" 1"), -1);
    EXPECT_EQ(to_int("+1"), -1);
}

TEST(Numbers, ParseSizeSuffixesAndRefusals) {
    struct Case {
        const char *text;
        bool ok;
        uint64_t value;
    };
    // Suffixes are powers of 1024, in capitals only. 17179869183G is (2^34 - 1) * 2^30 and fits in
    // 64 bits; one more G makes exactly 2^64 and is refused. Unlike to_int, parse_size refuses an
    // empty text and a bare 0x.
    const Case cases[] = {
        {"131072", true, 131072},
        {"0x20000", true, 131072},
        {"128K", true, 131072},
        {"1M", true, 1 << 20},
        {"0x10M", true, 16ull << 20},
        {"4G", true, 4ull << 30},
        {"0", true, 0},
        {"18446744073709551615", true, UINT64_MAX},
        {"17179869183G", true, 17179869183ull << 30},
        // Past 64 bits, before or after the suffix.
        {"18446744073709551616", false, 0},
        {"17179869184G", false, 0},
        {"", false, 0},
        {"K", false, 0},
        {"0x", false, 0},
        {"0xM", false, 0},
        {"1k", false, 0},
        {"1KB", false, 0},
        {"1 M", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"0X10", false, 0},
        {"1.5M", false, 0},
    };
    for (const Case &c : cases) {
        uint64_t value = 0;
        EXPECT_EQ(parse_size(c.text, &value), c.ok) << c.text;
        // After a refusal the value is not checked.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

} // namespace
