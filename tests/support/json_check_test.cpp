// The JSON reader the tools' tests rely on refuses what a strict JSON parser
// refuses, and reads bytes escaped as lone low surrogates only when asked to.
#include "json_check.h"

#include <gtest/gtest.h>

#include <string>

TEST(json_parse, refuses_what_is_not_json) {
    const char *const valid[] = {"{}", " [1, -0.5e+3, true, null] ",
                                 "{\"a\":{\"a\":\"\\ud83d\\ude00\"}}"};
    const std::string invalid[] = {
        "{\"a\":1,}", "[1 2]", "\"\x01\"",    "\"\xff\"",          "\"\\ud800\"",
        "\"\\x41\"",  "01",    "{\"a\":1} x", "{\"a\":1,\"a\":2}", "",
    };
    jsoncheck::json doc;
    std::string error;
    for (const char *text : valid)
        EXPECT_TRUE(jsoncheck::json_parse(text, &doc, &error)) << text << ": " << error;
    for (const auto &text : invalid)
        EXPECT_FALSE(jsoncheck::json_parse(text, &doc, &error)) << testing::PrintToString(text);
}

TEST(json_parse, reads_escaped_bytes_when_asked) {
    struct escape_case {
        std::string text;
        bool strict, with_bytes;
        std::string str; // decoded, when read with bytes
    };
    const escape_case cases[] = {
        {"\"a\\udc80b\\udcff\"", false, true,
         "a\x80"
         "b\xff"},
        {"\"\\udced\\udca0\\udc80\"", false, true, "\xed\xa0\x80"},
        {"\"\\ud83d\\ude00\"", true, true, "\xf0\x9f\x98\x80"},
        // Not a byte above 0x7f, or not alone.
        {"\"\\udc41\"", false, false, ""},
        {"\"\\udc7f\"", false, false, ""},
        {"\"\\udd00\"", false, false, ""},
        {"\"\\ud800\\udc80\"", true, true, "\xf0\x90\x82\x80"},
        {"\"\\ud800\"", false, false, ""},
    };
    jsoncheck::json doc;
    std::string error;
    for (const escape_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(jsoncheck::json_parse(c.text, &doc, &error), c.strict);
        EXPECT_EQ(jsoncheck::json_parse(c.text, &doc, &error, {.escaped_bytes = true}),
                  c.with_bytes);
        if (c.with_bytes) {
            EXPECT_EQ(doc.str, c.str);
        }
    }
}
