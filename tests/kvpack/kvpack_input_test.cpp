// Reading dictionaries: the JSON and text forms of `kvdump --live`, checked
// against the engine's own printer over keys and values of every byte.
#include "kvpack/input.h"

#include "kv_dump.h"
#include "kvdump_run.h"
#include "kvpack/changes.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Reads a document that must parse and returns its pairs in document order, with repeated keys
// kept, which a map would lose. A failed parse is recorded with its line and reason, and the test
// goes on with whatever was read.
pairs parsed(std::string_view doc, kvpack_format format = kvpack_format::detect) {
    std::vector<kvpack_change> changes;
    kvpack_parse_error err{0, ""};
    EXPECT_TRUE(kvpack_parse(doc, format, &changes, &err)) << err.line << ": " << err.reason;
    pairs out;
    for (const auto &c : changes) {
        // A dictionary can only set keys; deletes come from the command line.
        EXPECT_EQ(c.op, kvpack_op::set);
        out.emplace_back(c.key, c.value);
    }
    return out;
}

TEST(kvpack_input, json_members_in_document_order) {
    using namespace std::string_literals;
    const struct {
        const char *name;
        std::string doc;
        pairs expected;
    } cases[] = {
        {"empty object", " {\n}\n", {}},
        {"kvdump layout", "{\n\"b\":\"1\",\n\"a\":\"2\"\n}\n", {{"b", "1"}, {"a", "2"}}},
        {"white space anywhere",
         "\t{ \"k\" :\r\n \"v\" , \"k\":\"w\" }  ",
         {{"k", "v"}, {"k", "w"}}},
        {"short escapes", R"({"q\"b\\s\/":"\b\f\n\r\t"})", {{"q\"b\\s/", "\b\f\n\r\t"}}},
        {"\\u escapes to UTF-8",
         R"({"\u0041\u00e9\u20ac":"\ud83d\ude00\u007f"})",
         {{"A\xc3\xa9\xe2\x82\xac", "\xf0\x9f\x98\x80\x7f"}}},
        {"raw UTF-8 kept", "{\"caf\xc3\xa9\":\"\xe2\x82\xac\"}", {{"caf\xc3\xa9", "\xe2\x82\xac"}}},
        {"hex value, either case", R"({"k":{"hex":"00fFA0"}})", {{"k", "\0\xff\xa0"s}}},
        {"empty hex value", R"({"k":{ "hex" : "" }})", {{"k", ""}}},
        {"key by its bytes", R"({"\u000061ff3D":"v"})", {{"a\xff=", "v"}}},
        {"a zero byte inside a key is kept for the check to refuse",
         R"({"a\u0000b":"v"})",
         {{"a\0b"s, "v"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parsed(c.doc), c.expected) << c.name;
}

TEST(kvpack_input, json_faults_named_with_their_line) {
    const struct {
        std::string doc;
        size_t line;
        const char *reason;
    } cases[] = {
        {"", 1, "expected '{' to begin the document"},
        {"[]", 1, "expected '{' to begin the document"},
        {"{", 1, "expected a string in double quotes"},
        {"{\"a\":\"b\",}", 1, "expected a string in double quotes"},
        {"{\"a\" \"b\"}", 1, "expected ':' after a key"},
        {"{\n\"a\":\"b\"\n\"c\":\"d\"}", 3, "expected ',' or '}' after a value"},
        {"{\"a\":1}", 1, "expected a value: a string or {\"hex\":\"...\"}"},
        {"{\"a\":null}", 1, "expected a value: a string or {\"hex\":\"...\"}"},
        {"{\"a\":\"b\"}\n{}", 2, "more after the closing '}'"},
        {"{\"a\":\"b", 1, "a string without its closing '\"'"},
        {"{\"a\":\"b\\", 1, "a string without its closing '\"'"},
        {"{\"a\":\"\\q\"}", 1, "an unknown escape in a string"},
        {"{\"a\":\"\\u12\"}", 1, "\\u needs four hex digits"},
        {"{\"a\":\"\\ud800\"}", 1, "a lone surrogate escape in a string"},
        {"{\"a\":\"\\ud800\\u0041\"}", 1, "a lone surrogate escape in a string"},
        {"{\"a\":\"\\udc80\"}", 1, "a lone surrogate escape in a string"},
        {"{\"a\":\"x\ty\"}", 1, "a control character in a string (JSON writes it as an escape)"},
        {"{\n\n\"a\":\"\xff\"}", 3, "bytes that are not UTF-8 in a string"},
        {"{\"a\":\"\xc0\x80\"}", 1, "bytes that are not UTF-8 in a string"},
        {"{\"a\":{\"hex\":\"abc\"}}", 1, "a hex value must be pairs of hex digits"},
        {"{\"a\":{\"hex\":\"zz\"}}", 1, "a hex value must be pairs of hex digits"},
        {"{\"a\":{\"bytes\":\"00\"}}", 1, "expected {\"hex\":\"...\"} for a value given as bytes"},
        {"{\"a\":{\"hex\":\"00\",\"x\":1}}", 1, "expected '}' after the hex digits"},
        {"{\"\\u0000\":\"v\"}", 1,
         "a name that begins with \\u0000 must go on with the key's bytes as pairs of hex digits"},
        {"{\"\\u0000abc\":\"v\"}", 1,
         "a name that begins with \\u0000 must go on with the key's bytes as pairs of hex digits"},
    };
    for (const auto &c : cases) {
        std::vector<kvpack_change> changes;
        kvpack_parse_error err{0, ""};
        // Calls the JSON reader directly, so that the empty document and "[]" are judged as JSON.
        // Under detection the empty document is accepted as a dictionary without entries.
        EXPECT_FALSE(kvpack_parse_json(c.doc, &changes, &err)) << c.doc;
        EXPECT_EQ(err.line, c.line) << c.doc;
        EXPECT_EQ(err.reason, c.reason) << c.doc;
    }
}

TEST(kvpack_input, text_lines_with_escapes) {
    using namespace std::string_literals;
    // The line is split at the first raw '=' before escapes are resolved, so a\x3db=c=d gives the
    // key "a=b" and the value "c=d". A CR is dropped only at the end of a line, including a last
    // line without a line feed; elsewhere it belongs to the value.
    const struct {
        const char *name;
        std::string doc;
        pairs expected;
    } cases[] = {
        {"kvdump lines", "a=1\nb=2\n", {{"a", "1"}, {"b", "2"}}},
        {"first '=' ends the key", "a\\x3db=c=d\n", {{"a=b", "c=d"}}},
        {"escapes", "\\\\\\n\\r\\t=\\x00\\xfF\\x3d\n", {{"\\\n\r\t", "\0\xff="s}}},
        {"empty value", "k=\n", {{"k", ""}}},
        {"raw bytes as they are", "caf\xc3\xa9=\t\xff\n", {{"caf\xc3\xa9", "\t\xff"}}},
        {"CR LF ends, blank lines, no final line feed",
         "\r\n\na=1\r\n\nb=2\r",
         {{"a", "1"}, {"b", "2"}}},
        {"a raw CR inside a line stays", "a=x\ry\n", {{"a", "x\ry"}}},
        {"key given twice", "k=1\nk=2\n", {{"k", "1"}, {"k", "2"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parsed(c.doc, kvpack_format::text), c.expected) << c.name;
}

TEST(kvpack_input, text_faults_named_with_their_line) {
    const struct {
        std::string doc;
        size_t line;
        const char *reason;
    } cases[] = {
        {"a=1\n\nnoequals\n", 3, "no '=' after the key"},
        {"a\\x3d1\n", 1, "no '=' after the key"},
        {"a=\\q\n", 1, "an unknown escape (\\\\, \\n, \\r, \\t and \\xHH are known)"},
        {"a=\\x4\n", 1, "\\x needs two hex digits"},
        {"a=\\xg0\n", 1, "\\x needs two hex digits"},
        {"a=b\\\n", 1, "a backslash at the end of the line"},
    };
    for (const auto &c : cases) {
        std::vector<kvpack_change> changes;
        kvpack_parse_error err{0, ""};
        EXPECT_FALSE(kvpack_parse_text(c.doc, &changes, &err)) << c.doc;
        EXPECT_EQ(err.line, c.line) << c.doc;
        EXPECT_EQ(err.reason, c.reason) << c.doc;
    }
}

TEST(kvpack_input, format_told_by_the_first_byte_or_forced) {
    // White space before the '{' does not hide it from detection.
    EXPECT_EQ(parsed(" \n\t{\"a\":\"b\"}"), (pairs{{"a", "b"}}));
    EXPECT_EQ(parsed("x={\n"), (pairs{{"x", "{"}}));
    // A text key may begin with '{', but then the format has to be forced, as detection would take
    // the document for JSON.
    EXPECT_EQ(parsed("{a=b\n", kvpack_format::text), (pairs{{"{a", "b"}}));
    EXPECT_EQ(parsed(""), pairs{});
    std::vector<kvpack_change> changes;
    kvpack_parse_error err{0, ""};
    EXPECT_FALSE(kvpack_parse("a=b\n", kvpack_format::json, &changes, &err));
}

// Keys and values of every byte the engine stores, set through the engine,
// printed by kvdump's own printer in both forms and read back.
TEST(kvpack_input, reads_back_what_kvdump_prints) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(23);
    std::vector<char> key_bytes;
    // Leaves 254 usable key bytes. Zero is left out because keys reach the engine as C strings,
    // and the line feed because it is refused in a key. In slices of 40 they make 7 keys, the last
    // of 14 bytes.
    for (int b = 1; b < 256; b++)
        if (b != '\n')
            key_bytes.push_back(char(b));
    std::shuffle(key_bytes.begin(), key_bytes.end(), rng);
    std::map<std::string, std::string> dict;
    // Every key byte in some key, then keys of UTF-8 text and random keys.
    for (size_t i = 0; i < key_bytes.size(); i += 40)
        dict[std::string(key_bytes.begin() + long(i),
                         key_bytes.begin() + long(std::min(i + 40, key_bytes.size())))] =
            "value \xc3\xa9 " + std::to_string(i);
    // An '=' and a backslash in the key are the two characters the text form must escape for the
    // line to split correctly.
    dict["caf\xc3\xa9=\\"] = "\xf0\x9f\x98\x80";
    for (int i = 0; i < 60; i++) {
        // Key lengths run from 1 to 63. The value then gets between 1 byte and what is left of the
        // 497 for both: beside a 63-byte key, at most 434.
        std::string key(1 + rng() % 63, 'k');
        for (char &c : key)
            c = key_bytes[rng() % key_bytes.size()];
        std::string value(1 + rng() % (497 - key.size()), '\0');
        for (char &c : value)
            c = char(rng());
        // A key drawn twice keeps its last value, so the checks below count dict.size() and not
        // the number of draws.
        dict[key] = value;
    }
    kv_store store;
    ASSERT_EQ(kvpack_store_create(&store, 64, 4096), 0);
    // kv_set returns the length of the stored value, so a shortened value would be caught here.
    for (const auto &[k, v] : dict)
        ASSERT_EQ(kv_set(&store, k.c_str(), v.data(), v.size()), int(v.size()));
    const auto live = kv_store_live(&store);
    ASSERT_EQ(live.size(), dict.size());
    // The map iterates in byte order, which is also the order in which the live entries are
    // printed, so the lists compare without sorting.
    const pairs expected(dict.begin(), dict.end());
    for (const bool json : {true, false}) {
        const std::string doc =
            kvtest::captured([&](FILE *out) { kv_live_print(live, json, out); });
        // No format is passed, so detection also has to tell the two printed forms apart.
        EXPECT_EQ(parsed(doc), expected) << (json ? "json" : "text");
    }
}

TEST(kvpack_input, hex_decoding) {
    std::string bytes;
    EXPECT_TRUE(kvpack_hex_decode("", &bytes));
    EXPECT_EQ(bytes, "");
    EXPECT_TRUE(kvpack_hex_decode("41fF", &bytes));
    EXPECT_EQ(bytes, "A\xff");
    // An odd digit, a wrong digit, a leading blank and a 0x prefix. The last two are forms that
    // strtol would accept, so they guard against a decoder built on it.
    for (const char *bad : {"4", "4g", " 41", "0x41"})
        EXPECT_FALSE(kvpack_hex_decode(bad, &bytes)) << bad;
}

} // namespace
