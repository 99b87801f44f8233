// The kvdump program's structured outputs end to end: --json, --live, -k,
// --help and --version, on partitions whose keys and values hold every kind
// of byte. JSON is read back with a strict parser.
#include "json_check.h"
#include "kv_image_builder.h"
#include "kvdump_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jsoncheck::json;
using kvtest::image;
using kvtest::run_result;

// KVDUMP_PATH must come from the build. The tests start that executable in a child process and
// judge it by its two output streams and its exit status alone.
run_result kvdump(const std::vector<std::string> &args) {
    return kvtest::run_program(KVDUMP_PATH, args);
}

// The file is taken as raw bytes, so a comparison with it also notices a changed line ending or a
// missing final line feed.
std::string golden(const char *name) {
    const auto bytes = kvtest::read_file(std::string(KVDUMP_GOLDEN_DIR) + "/" + name);
    return {bytes.begin(), bytes.end()};
}

// A fatal gtest assertion needs a function returning void, so a parse failure is only recorded
// here and doc is returned as it stands. Callers that follow pointers into the document should
// first assert its kind.
json parsed(const std::string &text) {
    json doc;
    std::string error;
    EXPECT_TRUE(jsoncheck::json_parse(text, &doc, &error)) << error << "\n" << text;
    return doc;
}

// Output a terminal shows as it is: printable ASCII and line feeds only.
bool plain_ascii(const std::string &s) {
    // Bytes from 0x80 up are rejected whether char is signed or not: as signed values they are
    // negative and fall below 0x20, as unsigned ones they exceed 0x7e.
    for (const char c : s)
        if (c != '\n' && (c < 0x20 || c > 0x7e))
            return false;
    return true;
}

// The bytes a record member stands for: the text field, or the hex field.
std::string bytes_of(const json &rec, const std::string &name) {
    if (const json *text = rec.get(name))
        return text->str;
    // A missing hex field is recorded as a failure without ending the test, so the loop condition
    // tests the pointer again before using it.
    const json *hex = rec.get(name + "_hex");
    EXPECT_NE(hex, nullptr) << name;
    std::string out;
    // Two digits make one byte: "c0af" gives 0xc0 at i = 0 and 0xaf at i = 2. A single digit left
    // at the end is dropped.
    for (size_t i = 0; hex && i + 1 < hex->str.size(); i += 2)
        out += char(std::stoi(hex->str.substr(i, 2), nullptr, 16));
    return out;
}

TEST(kvdump_output, sample_partition_as_json_and_as_its_dictionary) {
    struct golden_case {
        std::vector<std::string> args;
        const char *file;
    };
    // The option stands before the path, after it, and together with an explicit block size, so
    // argument order is covered along with the formats.
    const golden_case cases[] = {
        {{"--json", KVDUMP_SAMPLE}, "sample.json"},
        {{KVDUMP_SAMPLE, "--live"}, "sample.live"},
        {{"--live", "--json", KVDUMP_SAMPLE, "4096"}, "sample.live.json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = kvdump(c.args);
        EXPECT_EQ(r.out, golden(c.file));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // The --live text is a dictionary listing and not JSON, so the file suffix decides which
        // outputs go through the parser.
        if (std::string(c.file).ends_with(".json"))
            parsed(r.out);
    }
    // Options and "--" leave the default dump as it was.
    EXPECT_EQ(kvdump({"--", KVDUMP_SAMPLE}).out, golden("sample.stdout"));
}

// Keys and values with quotes, backslashes, '=', control bytes, UTF-8 text,
// a C1 control, bytes that are not UTF-8, and zeros inside a value.
struct hostile_key {
    // These are std::string because a value may hold zero bytes. Such a value needs an explicit
    // length, as in the 10 bytes of "nul\0inside", since a plain literal would end at the zero.
    std::string key, value;
};
// The order is part of the tests: entry i becomes record i of block 0, and the JSON test picks
// entry 4 as UTF-8 text and entry 6 as a key that is not. New entries belong at the end, and the
// expected --live text has to follow.
const hostile_key HOSTILE[] = {
    {"q\"uote", "back\\slash"},
    {"a=b", "x=y"},
    {"bell\x07", std::string("nul\0inside", 10)},
    {"esc\x1b[2J", "\x1b]0;title\x07"},
    {"caf\xc3\xa9", "\xf0\x9f\x98\x80 \xe2\x80\xae"},
    {"c1\xc2\x85", "line\nfeed\rreturn\ttab"},
    {"bad\xff", "\xc0\xaf\xed\xa0\x80"},
};

// With seven hostile entries the records come out as 0 to 6, then "old" version 1, "gone", "old"
// version 2 and the text record. The tests reach the last four as n to n + 3.
image hostile_partition() {
    image img(3, 1024);
    int off = 0;
    for (const auto &h : HOSTILE)
        off = img.put_binary(0, off, h.key, h.value, 1);
    // This record is written with an erased erase word, so it is still live in the file. It
    // becomes superseded when the program loads the image and meets version 2 in block 1.
    off = img.put_binary(0, off, "old", "superseded", 1);
    // The final argument is the erase word; 0 makes the record deleted from the start.
    off = img.put_binary(0, off, "gone", "deleted", 1, 0);
    img.put_binary(1, 0, "old", "current", 2);
    img.put_text(2, 0, "t=\"text value\"\r\n");
    return img;
}

TEST(kvdump_output, json_gives_every_record_with_its_bytes_and_state) {
    kvtest::temp_dir dir;
    const std::string path = dir.file("kv.bin");
    ASSERT_TRUE(kvtest::write_file(path, hostile_partition().bytes));
    const auto r = kvdump({path, "1024", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(plain_ascii(r.out));
    const json doc = parsed(r.out);
    ASSERT_EQ(doc.kind, json::object);
    const json *store = doc.get("store");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->get("block_size")->num, 1024);
    EXPECT_EQ(store->get("block_count")->num, 3);
    ASSERT_EQ(doc.get("blocks")->items.size(), 3u);
    // The count covers live records, so "old" version 1 and "gone" are left out although both lie
    // in block 0.
    EXPECT_EQ(doc.get("blocks")->items[0].get("count")->num, std::size(HOSTILE));

    const auto &recs = doc.get("records")->items;
    // Seven hostile records and the four others make 11. The check is fatal because the code below
    // indexes up to n + 3.
    ASSERT_EQ(recs.size(), std::size(HOSTILE) + 4);
    for (size_t i = 0; i < std::size(HOSTILE); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bytes_of(recs[i], "key"), HOSTILE[i].key);
        EXPECT_EQ(bytes_of(recs[i], "value"), HOSTILE[i].value);
        EXPECT_EQ(recs[i].get("state")->str, "live");
        EXPECT_EQ(recs[i].get("kind")->str, "binary");
    }
    // Text fields for UTF-8 text, hex fields for the rest.
    EXPECT_NE(recs[4].get("key"), nullptr);
    // The 0xff in "bad\xff" can't occur in UTF-8, so the key must appear under the hex name and
    // not under the plain one as well.
    EXPECT_NE(recs[6].get("key_hex"), nullptr);
    EXPECT_EQ(recs[6].get("key"), nullptr);
    struct state_case {
        size_t index;
        const char *key, *state, *erase;
        int block, version;
    };
    const size_t n = std::size(HOSTILE);
    // Superseded and deleted records both show a zero erase word, so the state field is what tells
    // them apart. The text record has no version of its own and reports 0.
    const state_case states[] = {
        {n, "old", "superseded", "00000000", 0, 1},
        {n + 1, "gone", "deleted", "00000000", 0, 1},
        {n + 2, "old", "live", "f75eecd1", 1, 2},
        {n + 3, "t", "text", "0000ffff", 2, 0},
    };
    for (const auto &s : states) {
        SCOPED_TRACE(s.state);
        const json &rec = recs[s.index];
        EXPECT_EQ(rec.get("key")->str, s.key);
        EXPECT_EQ(rec.get("state")->str, s.state);
        EXPECT_EQ(rec.get("erase")->str, s.erase);
        EXPECT_EQ(rec.get("block")->num, s.block);
        EXPECT_EQ(rec.get("version")->num, s.version);
    }
    // The line feed ends a text record and is not part of it, while the carriage return before it
    // belongs to the value. The quotes are kept too.
    EXPECT_EQ(recs[n + 3].get("value")->str, "\"text value\"\r");
    EXPECT_EQ(recs[n + 3].get("kind")->str, "text");
}

TEST(kvdump_output, live_gives_the_current_value_of_every_key) {
    kvtest::temp_dir dir;
    const std::string path = dir.file("kv.bin");
    ASSERT_TRUE(kvtest::write_file(path, hostile_partition().bytes));

    const auto text = kvdump({"--live", path, "1024"});
    EXPECT_EQ(text.status, 0);
    // Lines are sorted by key bytes, which puts "c1" before "caf". An '=' inside a key is escaped
    // as \x3d so that the first plain '=' on a line separates key from value; in a value it needs
    // no escape. The deleted key "gone" has no line.
    EXPECT_EQ(text.out, "a\\x3db=x=y\n"
                        "bad\\xff=\\xc0\\xaf\\xed\\xa0\\x80\n"
                        "bell\\x07=nul\\x00inside\n"
                        "c1\\xc2\\x85=line\\nfeed\\rreturn\\ttab\n"
                        "caf\\xc3\\xa9=\\xf0\\x9f\\x98\\x80 \\xe2\\x80\\xae\n"
                        "esc\\x1b[2J=\\x1b]0;title\\x07\n"
                        "old=current\n"
                        "q\"uote=back\\\\slash\n"
                        "t=\"text value\"\\r\n");

    const auto r = kvdump({"--live", "--json", path, "1024"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(plain_ascii(r.out));
    const json doc = parsed(r.out);
    ASSERT_EQ(doc.kind, json::object);
    // The seven hostile keys plus "old" and "t" make nine members. "old" appears once despite its
    // two records, and "gone" not at all.
    ASSERT_EQ(doc.members.size(), std::size(HOSTILE) + 2);
    for (const auto &h : HOSTILE) {
        SCOPED_TRACE(h.key);
        // A key that is not UTF-8 is named by a zero character and its hex.
        const bool utf8 = h.key != "bad\xff";
        // The literal is split because "\0" followed directly by the digits 62 would be read as
        // one octal escape. The length 9 counts the zero character and eight hex digits.
        const json *v = doc.get(utf8 ? h.key
                                     : std::string("\0"
                                                   "626164ff",
                                                   9));
        ASSERT_NE(v, nullptr);
        // This value is not UTF-8: c0 af is an overlong form and ed a0 80 encodes a surrogate. It
        // is therefore given as an object with a hex member instead of a string.
        if (h.value == "\xc0\xaf\xed\xa0\x80")
            EXPECT_EQ(v->get("hex")->str, "c0afeda080");
        else
            EXPECT_EQ(v->str, h.value);
    }
    EXPECT_EQ(doc.get("old")->str, "current");
}

TEST(kvdump_output, key_option_selects_the_records_of_one_key) {
    kvtest::temp_dir dir;
    const std::string path = dir.file("kv.bin");
    ASSERT_TRUE(kvtest::write_file(path, hostile_partition().bytes));
    // The value has 10 bytes, and the record takes 3 + 10 + 6 = 19, rounded up to 20, plus 4 for
    // the erase word: 24. The text stops before the next offset, which depends on the hostile
    // records in front.
    const std::string rec_old =
        "  [0]: size: 10/ 24, erase:00000000, version:  1, key:old, values:superseded, next:";
    struct key_case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    // A key without a value gives status 1 only together with --live; the plain listing of an
    // unknown key is empty and succeeds. The key argument is taken as raw bytes, yet the error
    // message escapes it, and --json still prints an empty object on failure.
    const key_case cases[] = {
        {{path, "1024", "-k", "old", "--live"}, "old=current\n", "", 0},
        {{"-k", "a=b", "--live", "--json", path, "1024"}, "{\n\"a=b\":\"x=y\"\n}\n", "", 0},
        {{"--live", path, "1024", "-k", "none"}, "", "kvdump: no value for the key 'none'\n", 1},
        {{"--live", "--json", path, "1024", "-k", "gone"},
         "{}\n",
         "kvdump: no value for the key 'gone'\n",
         1},
        {{"--live", path, "1024", "-k", "esc\x1b"},
         "",
         "kvdump: no value for the key 'esc\\x1b'\n",
         1},
        {{"-k", "none", path, "1024"}, "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = kvdump(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    // The record lines of one key, superseded and current.
    const auto lines = kvdump({path, "1024", "-k", "old"});
    EXPECT_EQ(lines.status, 0);
    EXPECT_EQ(lines.out.substr(0, rec_old.size()), rec_old);
    EXPECT_NE(lines.out.find("  [1]: size:  7/ 20, erase:f75eecd1, version:  2, key:old, "
                             "values:current, next:20\n"),
              std::string::npos);
    // Two line feeds in total show that no line beyond the two checked above was printed.
    EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 2);
    // With --json, only those records.
    const json doc = parsed(kvdump({path, "1024", "-k", "old", "--json"}).out);
    ASSERT_EQ(doc.get("records")->items.size(), 2u);
    for (const auto &rec : doc.get("records")->items)
        EXPECT_EQ(rec.get("key")->str, "old");
}

// A text record with an empty key answers a lookup of any key, yet a key with
// no record of its own has no value: -k with --live agrees with the listing.
TEST(kvdump_output, key_without_records_has_no_value_beside_an_empty_key) {
    kvtest::temp_dir dir;
    const std::string path = dir.file("kv.bin");
    image img(1, 256);
    // The inner call writes five bytes at offset 0 and returns 5, where the second line starts.
    // Text records follow each other without alignment.
    img.put_text(0, img.put_text(0, 0, "=any\n"), "k=v\n");
    ASSERT_TRUE(kvtest::write_file(path, img.bytes));
    struct wildcard_case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // An empty -k argument selects the record with the empty key. "other" must fail with status 1
    // instead of showing "any".
    const wildcard_case cases[] = {
        {{path, "256", "--live"}, "=any\nk=v\n", 0},
        {{path, "256", "--live", "-k", "k"}, "k=v\n", 0},
        {{path, "256", "--live", "-k", ""}, "=any\n", 0},
        {{path, "256", "--live", "-k", "other"}, "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = kvdump(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(kvdump_output, help_and_version) {
    const auto help = kvdump({"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(help.out.rfind("Usage: kvdump [options] <pathname> [blocksize]\n", 0), 0u);
    for (const char *opt : {"--json", "--live", "-k <key>", "--version", "  --  ", "Exit status:"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    EXPECT_EQ(kvdump({KVDUMP_SAMPLE, "--help"}).out, help.out);

    const auto version = kvdump({"--version"});
    EXPECT_EQ(version.status, 0);
    // The macro is joined to its neighbours by literal concatenation, so the build has to define
    // it as a quoted string.
    EXPECT_EQ(version.out, "kvdump " KVDUMP_VERSION "\n");
}

// Inputs the text dump prints nothing for still give whole documents.
TEST(kvdump_output, structured_outputs_of_an_empty_image) {
    kvtest::temp_dir dir;
    ASSERT_TRUE(kvtest::write_file(dir.file("empty"), {}));
    struct empty_case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::string no_blocks = "{\"store\":{\"block_size\":%,\"block_count\":0,\"bid\":0,"
                                  "\"gc_id\":-1},\n\"blocks\":[],\n\"records\":[]}\n";
    // The '%' marks the one place where the cases differ. The template is copied first, and the
    // lambda returns a string by value, so no reference to its local s escapes.
    auto with_size = [&](const char *size) {
        std::string s = no_blocks;
        return s.replace(s.find('%'), 1, size);
    };
    // Without a block size argument the program reports 4096, and "abc" is read as 0, which leaves
    // a store without blocks even for the full sample. Asking an empty store for one key still
    // counts as not found.
    const empty_case cases[] = {
        {{dir.file("empty"), "--json"}, with_size("4096"), 0},
        {{KVDUMP_SAMPLE, "abc", "--json"}, with_size("0"), 0},
        {{dir.file("empty"), "--live", "--json"}, "{}\n", 0},
        {{dir.file("empty"), "--live"}, "", 0},
        {{dir.file("empty"), "--live", "-k", "k"}, "", 1},
        {{dir.file("empty")}, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = kvdump(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        // The cases with text to print are all JSON here; the others print nothing, which no
        // parser would accept.
        if (r.out.size() > 1)
            parsed(r.out);
    }
}

} // namespace
