// Bytes as terminal text and as JSON strings.
#include "cli/text.h"

#include <gtest/gtest.h>

namespace {

// Valid UTF-8 stays as it is; every byte that could drive a terminal, that
// is not part of valid UTF-8, or that is a backslash becomes \xNN.
TEST(Text, PrintableKeepsUtf8AndEscapesTheRest) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\\b", "a\\x5cb"},
        {std::string("\x00\x1b[31m\n\x7f", 8), "\\x00\\x1b[31m\\x0a\\x7f"},
        // C1 controls, encoded: CSI (U+009B) and NEL (U+0085).
        {"\xc2\x9b"
         "1m\xc2\x85",
         "\\xc2\\x9b1m\\xc2\\x85"},
        // U+00A0 is the first character past them.
        {"\xc2\xa0", "\xc2\xa0"},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
        // form, an encoded surrogate, bytes that never start one.
        {"\x80", "\\x80"},
        {"a\xc3", "a\\xc3"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xe2\x82"
         "x",
         "\\xe2\\x82x"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(printable(c.bytes), c.text) << c.text;
    }
}

TEST(Text, JsonStringEscapesEveryName) {
    struct Case {
        std::string bytes, json;
    };
    const Case cases[] = {
        {"plain.txt", "\"plain.txt\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {std::string("\x01\n\x1f\x7f", 4), "\"\\u0001\\u000a\\u001f\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
        // form, an encoded surrogate, a byte that never starts one.
        {"\x80", "\"\\udc80\""},
        {"a\xc3", "\"a\\udcc3\""},
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
        {"\xff", "\"\\udcff\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(json_string(c.bytes), c.json) << printable(c.bytes);
    }
}

} // namespace
