// Escaping image bytes: UTF-8 validation, JSON strings read back by a strict
// parser, hex and escaped text lines.
#include "json_check.h"
#include "kv_escape.h"
#include "kvdump_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

using kvtest::captured;

TEST(kv_utf8_valid, accepts_text_and_refuses_broken_sequences) {
    struct utf8_case {
        std::string bytes;
        bool valid;
    };
    // The row with a zero byte passes its length, because a std::string built from the bare
    // literal would end at the zero. The last two f4 rows sit on either side of the limit: f4 8f
    // bf bf is U+10FFFF, f4 90 80 80 would be 0x110000.
    const utf8_case cases[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},     // U+20AC
        {"\xf0\x9f\x98\x80", true}, // U+1F600
        {"\xf4\x8f\xbf\xbf", true}, // U+10FFFF
        {"\xff", false},
        {"\xc3", false},             // cut short
        {"\xc0\xaf", false},         // overlong '/'
        {"\xe0\x80\xaf", false},     // overlong
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
        {"\x80", false},             // a continuation byte alone
        {"\xe2\x28\xa1", false},     // a bad continuation
    };
    for (const auto &c : cases)
        EXPECT_EQ(kv_utf8_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// Picks the sequence length from the size of cp, then stores six bits in each continuation byte:
// 0x20ac gives e2, 82, ac. Nothing is checked here, so the caller must keep out surrogates and
// values above 0x10ffff.
std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xc0 | cp >> 6);
        s += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += char(0xe0 | cp >> 12);
        s += char(0x80 | (cp >> 6 & 0x3f));
        s += char(0x80 | (cp & 0x3f));
    } else {
        s += char(0xf0 | cp >> 18);
        s += char(0x80 | (cp >> 12 & 0x3f));
        s += char(0x80 | (cp >> 6 & 0x3f));
        s += char(0x80 | (cp & 0x3f));
    }
    return s;
}

// Random text of every kind of character: the JSON string is plain ASCII and
// reads back as the same bytes.
TEST(kv_json_string, reads_back_as_the_same_text) {
    // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
    std::mt19937 rng(11);
    const uint32_t specials[] = {0,    '"',    '\\',   '\n',   '\r',   '\t',    0x1b,    0x7f,
                                 0x85, 0x2028, 0x202e, 0xfeff, 0xffff, 0x10000, 0x1f600, 0x10ffff};
    for (int iter = 0; iter < 300; iter++) {
        std::string text;
        // Draws 0 to 11 characters, so the empty string is covered too.
        for (int n = int(rng() % 12); n > 0; n--) {
            uint32_t cp;
            switch (rng() % 3) {
            case 0:
                cp = specials[rng() % std::size(specials)];
                break;
            case 1:
                cp = rng() % 0x80;
                break;
            default:
                // Draws again on a surrogate: utf8_of would encode it as bytes like ed a0 80, and
                // the validity check below would fail.
                do
                    cp = rng() % 0x110000;
                while (cp >= 0xd800 && cp <= 0xdfff);
            }
            text += utf8_of(cp);
        }
        ASSERT_TRUE(kv_utf8_valid(text));
        const std::string out = captured([&](FILE *f) { kv_json_string(text, f); });
        // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (not
        // below 0x7f).
        for (const char c : out)
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << out;
        jsoncheck::json doc;
        std::string error;
        ASSERT_TRUE(jsoncheck::json_parse(out, &doc, &error)) << error << " in " << out;
        ASSERT_EQ(doc.str, text) << out;
    }
    EXPECT_EQ(captured([](FILE *f) { kv_json_string("a\"b\\c\n\x01\xc2\x85", f); }),
              "\"a\\\"b\\\\c\\n\\u0001\\u0085\"");
}

TEST(kv_escaped, writes_text_lines_a_terminal_shows_as_they_are) {
    struct escape_case {
        std::string bytes;
        bool equals;
        std::string out;
    };
    // The equals flag alone decides whether '=' (0x3d) is escaped. Bytes from 0x80 up are escaped
    // one by one, even where they form valid UTF-8.
    const escape_case cases[] = {
        {"plain text 123", false, "plain text 123"},
        {"a=b", false, "a=b"},
        {"a=b", true, "a\\x3db"},
        {"back\\slash", false, "back\\\\slash"},
        {"\n\r\t", false, "\\n\\r\\t"},
        {std::string("\0\x1b\x7f\x80\xff", 5), false, "\\x00\\x1b\\x7f\\x80\\xff"},
        {"caf\xc3\xa9", false, "caf\\xc3\\xa9"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(captured([&](FILE *f) { kv_escaped(c.bytes, c.equals, f); }), c.out);
    // Two lowercase digits per byte, leading zeros kept, no separator.
    EXPECT_EQ(captured([](FILE *f) { kv_hex(std::string("\0\x7f\xff", 3), f); }), "007fff");
}

} // namespace
