// The kvdump program end to end: arguments, exact output and exit status.
#include "kv_image_builder.h"
#include "kvdump_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kvtest::image;
using kvtest::run_result;

// stdout_path is given only by the test that needs standard output to go to a device that refuses
// writes.
run_result kvdump(const std::vector<std::string> &args, const std::string &stdout_path = "") {
    return kvtest::run_program(KVDUMP_PATH, args, stdout_path);
}

// A golden file that cannot be read comes back as an empty string, so the failure shows up in the
// comparison with the program's output, not here.
std::string golden(const char *name) {
    const auto bytes = kvtest::read_file(std::string(KVDUMP_GOLDEN_DIR) + "/" + name);
    return {bytes.begin(), bytes.end()};
}

// The three checks are non-fatal, so one run shows every mismatch. Failures are reported at these
// lines, which is why the loops that call this add a SCOPED_TRACE where the case would otherwise
// be unclear.
void expect_run(const run_result &r, const std::string &out, const std::string &err, int status) {
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, status);
}

TEST(kvdump_cli, usage_without_a_pathname) {
    expect_run(kvdump({}), "",
               std::string("Usage: ") + KVDUMP_PATH +
                   " <pathname> <blocksize>. attention: block size is 4k default\n",
               1);
}

TEST(kvdump_cli, lstat_error_for_a_path_that_cannot_be_examined) {
    kvtest::temp_dir dir;
    // The link itself exists, so examining it without following it would succeed. The expected
    // error shows that the program looks at the target.
    const std::string link = dir.file("dangling");
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), link.c_str()), 0);
    for (const auto &path : {dir.file("missing"), link})
        expect_run(kvdump({path}), "", "lstat: No such file or directory\n", 1);
    // The pathname is examined before the block size: with a readable file, "abc" ends the run
    // silently with status 0.
    expect_run(kvdump({dir.file("missing"), "abc"}), "", "lstat: No such file or directory\n", 1);
}

TEST(kvdump_cli, dumps_the_sample_partition) {
    const std::string expected = golden("sample.stdout");
    expect_run(kvdump({KVDUMP_SAMPLE}), expected, "", 0);
    expect_run(kvdump({KVDUMP_SAMPLE, "4096"}), expected, "", 0);
    // A symbolic link is dumped with the size of the file it points to.
    kvtest::temp_dir dir;
    const std::string link = dir.file("link.bin");
    ASSERT_EQ(symlink(KVDUMP_SAMPLE, link.c_str()), 0);
    expect_run(kvdump({link}), expected, "", 0);
}

// Ties the sample file on disk to sample_partition(). A change to either one must be carried over
// to the other, and to the golden dump made from the same bytes.
TEST(kvdump_cli, sample_partition_matches_its_generator) {
    EXPECT_EQ(kvtest::read_file(KVDUMP_SAMPLE), kvtest::sample_partition().bytes);
}

TEST(kvdump_cli, prints_blocks_and_records) {
    image one(1, 4096);
    // Size on flash: 3 + 5 + 6 = 14, rounded up to 16, plus 4 for the erase word, gives the 20
    // shown as kv_size and next.
    one.put_binary(0, 0, "abc", "hello", 1);
    image text(1, 4096);
    text.put_text(0, 0, "k=v\r\n");
    image zero_in_value(1, 4096);
    // The explicit length keeps the zero byte inside the value. The dump still gives the stored
    // length 5 but prints only "ab".
    int off = zero_in_value.put_binary(0, 0, "bin", std::string("ab\0cd", 5), 1);
    // 1023 is the longest value the length fields can hold. The record takes 3 + 1023 + 6 = 1032
    // bytes, already a multiple of 4, plus 4, which is 1036; after the first record's 20 the next
    // offset is 1056.
    zero_in_value.put_binary(0, off, "big", std::string(1023, 'x'), 255);
    image superseded(1, 4096);
    // Both records are written with an intact erase word, yet the older one is expected to print
    // erase:00000000 and to count as 12 dirty bytes. The program itself marks a version as
    // superseded when a newer one follows.
    off = superseded.put_binary(0, 0, "k", "a", 1);
    superseded.put_binary(0, off, "k", "b", 2);
    image small(2, 512);
    // The record sits in block 1 so that a wrong block size would show. The argument for this
    // case, " 512 bytes", has a leading space and trailing text, and the number is still taken
    // from it.
    small.put_binary(1, 0, "key", "value", 9);
    image blank(3, 4096);

    // Start of a record line in block 0, up to the padded size column. The case with a record in
    // block 1 spells out its own line.
    const std::string e = "  [0]: size:";
    struct dump_case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> extra_args;
        std::string out;
    };
    // The last case holds 100 bytes, less than one block of the default size, so no block line is
    // printed and gc_id is -1.
    const dump_case cases[] = {
        {"binary record",
         one.bytes,
         {},
         "bid=0, gc_id=0\n"
         "block id: 0, diry_size = 0, kv_size = 20, count = 1\n" +
             e + "  5/ 20, erase:f75eecd1, version:  1, key:abc, values:hello, next:20\n"},
        {"text record with a carriage return",
         text.bytes,
         {},
         "bid=0, gc_id=0\n"
         "block id: 0, diry_size = 0, kv_size = 5, count = 1\n" +
             e + "  2/  5, erase:0000ffff, version:  0, key:k, values:v\r, next:5\n"},
        {"value cut at 0x00, wide columns",
         zero_in_value.bytes,
         {},
         "bid=0, gc_id=0\n"
         "block id: 0, diry_size = 0, kv_size = 1056, count = 2\n" +
             e + "  5/ 20, erase:f75eecd1, version:  1, key:bin, values:ab, next:20\n" + e +
             "1023/1036, erase:f75eecd1, version:255, key:big, values:" + std::string(1023, 'x') +
             ", next:1056\n"},
        {"superseded version",
         superseded.bytes,
         {},
         "bid=0, gc_id=0\n"
         "block id: 0, diry_size = 12, kv_size = 12, count = 1\n" +
             e + "  1/ 12, erase:00000000, version:  1, key:k, values:a, next:12\n" + e +
             "  1/ 12, erase:f75eecd1, version:  2, key:k, values:b, next:24\n"},
        {"block size argument",
         small.bytes,
         {" 512 bytes"},
         "bid=1, gc_id=0\n"
         "block id: 0, diry_size = 0, kv_size = 0, count = 0\n"
         "block id: 1, diry_size = 0, kv_size = 20, count = 1\n"
         "  [1]: size:  5/ 20, erase:f75eecd1, version:  9, key:key, values:value, next:20\n"},
        {"three blank blocks",
         blank.bytes,
         {},
         "bid=0, gc_id=2\n"
         "block id: 0, diry_size = 0, kv_size = 0, count = 0\n"
         "block id: 1, diry_size = 0, kv_size = 0, count = 0\n"
         "block id: 2, diry_size = 0, kv_size = 0, count = 0\n"},
        {"smaller than one block", std::vector<uint8_t>(100, 0xff), {}, "bid=0, gc_id=-1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::temp_dir dir;
        const std::string path = dir.file("kv.bin");
        ASSERT_TRUE(kvtest::write_file(path, c.bytes));
        std::vector<std::string> args{path};
        // The extra arguments follow the pathname, because the block size is the second operand.
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        expect_run(kvdump(args), c.out, "", 0);
    }
}

TEST(kvdump_cli, trailing_bytes_that_do_not_fill_a_block_are_ignored) {
    kvtest::temp_dir dir;
    image img(2, 4096);
    img.put_binary(1, 0, "late", "x", 1);
    // Leaves block 1 96 bytes short. The record "late" takes only its first 16 bytes and survives
    // the cut, so its absence from the output shows that the whole partial block is skipped.
    img.bytes.resize(4096 + 4000);
    ASSERT_TRUE(kvtest::write_file(dir.file("kv.bin"), img.bytes));
    expect_run(kvdump({dir.file("kv.bin")}),
               "bid=0, gc_id=0\nblock id: 0, diry_size = 0, kv_size = 0, count = 0\n", "", 0);
}

TEST(kvdump_cli, silent_for_an_empty_file_or_a_block_size_without_digits) {
    kvtest::temp_dir dir;
    ASSERT_TRUE(kvtest::write_file(dir.file("empty"), {}));
    expect_run(kvdump({dir.file("empty")}), "", "", 0);
    // None of these has a digit where a number could start; " +x" has a space and a sign but
    // nothing after them. A text that does hold a number, such as "0", is refused with an error
    // instead.
    for (const char *arg : {"abc", "", " +x"})
        expect_run(kvdump({KVDUMP_SAMPLE, arg}), "", "", 0);
}

TEST(kvdump_cli, refuses_block_sizes_outside_the_data_model) {
    kvtest::temp_dir dir;
    ASSERT_TRUE(kvtest::write_file(dir.file("empty"), {}));
    // " -4" begins with a space, so it is an operand and not an option. 65536 is the first
    // multiple of 4 past the limit. 4294971392 is 2^32 + 4096 and would look like a valid 4096 if
    // cut to 32 bits; the last one does not fit in 64 bits.
    for (const char *arg : {"0", " -4", "6", "65536", "4294971392", "99999999999999999999"}) {
        SCOPED_TRACE(arg);
        const std::string err = std::string("kvdump: invalid block size '") + arg +
                                "': must be a multiple of 4 from 4 to 65532 (see kvdump --help)\n";
        expect_run(kvdump({KVDUMP_SAMPLE, arg}), "", err, 1);
        // The block size is refused even for an empty file, which would otherwise end the run
        // silently with status 0.
        expect_run(kvdump({dir.file("empty"), arg}), "", err, 1);
    }
    // The largest accepted size. The sample is 4 * 4096 = 16384 bytes, less than one such block,
    // so only the first line is printed.
    expect_run(kvdump({KVDUMP_SAMPLE, "65532"}), "bid=0, gc_id=-1\n", "", 0);
}

TEST(kvdump_cli, reports_an_image_it_cannot_read) {
    kvtest::temp_dir dir;
    // A directory has a size but cannot be read as a file.
    expect_run(kvdump({dir.path, "4"}), "", "kvdump: " + dir.path + ": Is a directory\n", 1);
}

TEST(kvdump_cli, reports_a_dump_it_cannot_write) {
    // Every write to /dev/full fails for lack of space. Output to it may be buffered, so the
    // program must also notice an error that appears only on flushing. r.out is not checked here,
    // as the output went to the device.
    const auto r = kvdump({KVDUMP_SAMPLE}, "/dev/full");
    EXPECT_EQ(r.err, "kvdump: standard output: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

// Each command line with its exit status and the first line on standard
// error. The plain dump keeps its usage and lstat lines; the options' outputs
// and every other error speak as "kvdump: ...".
TEST(kvdump_cli, command_lines_give_their_status_and_first_error_line) {
    kvtest::temp_dir dir;
    const std::string missing = dir.file("missing");
    const std::string usage = std::string("Usage: ") + KVDUMP_PATH +
                              " <pathname> <blocksize>. attention: block size is 4k default";
    const std::string lstat = "lstat: No such file or directory";
    const std::string no_file = "kvdump: " + missing + ": No such file or directory";
    const std::string no_path = "kvdump: no pathname given (see kvdump --help)";
    auto unknown = [](const char *opt) {
        return std::string("kvdump: unknown option '") + opt + "' (see kvdump --help)";
    };
    auto bad_size = [](const char *shown) {
        return std::string("kvdump: invalid block size '") + shown +
               "': must be a multiple of 4 from 4 to 65532 (see kvdump --help)";
    };
    struct line_case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // With an option such as --json, --live or -k, a missing file is reported in the "kvdump: ..."
    // form, without one as an lstat line. Parsing stops at the first wrong option, so --jsno wins
    // over a later --help. After "--" the text -4 is an operand and fails as a block size, while
    // before it the same text is an unknown option.
    const line_case cases[] = {
        {{KVDUMP_SAMPLE}, 0, ""},
        {{KVDUMP_SAMPLE, "4096", "ignored", "too"}, 0, ""},
        {{"--", KVDUMP_SAMPLE}, 0, ""},
        {{"--help", "-k", "k"}, 0, ""},
        {{"--version"}, 0, ""},
        {{}, 1, usage},
        {{"--"}, 1, usage},
        {{missing}, 1, lstat},
        {{missing, "512"}, 1, lstat},
        {{"--", missing}, 1, lstat},
        {{"--", "--json"}, 1, lstat},
        {{"-x", KVDUMP_SAMPLE}, 1, unknown("-x")},
        {{"-x"}, 1, unknown("-x")},
        {{KVDUMP_SAMPLE, "-4"}, 1, unknown("-4")},
        {{KVDUMP_SAMPLE, "--jsno"}, 1, unknown("--jsno")},
        {{"--jsno", "--help"}, 1, unknown("--jsno")},
        {{"--json=yes", KVDUMP_SAMPLE},
         1,
         "kvdump: option '--json' takes no argument (see kvdump --help)"},
        {{KVDUMP_SAMPLE, "-k"}, 1, "kvdump: option '-k' needs an argument (see kvdump --help)"},
        {{"--json"}, 1, no_path},
        {{"-k", "key", "--"}, 1, no_path},
        {{"--json", missing}, 1, no_file},
        {{missing, "--live"}, 1, no_file},
        {{"-k", "key", missing, "4096"}, 1, no_file},
        {{"--", KVDUMP_SAMPLE, "-4"}, 1, bad_size("-4")},
        {{KVDUMP_SAMPLE, "6\x1b[2J"}, 1, bad_size("6\\x1b[2J")},
        {{"--json", dir.path, "4"}, 1, "kvdump: " + dir.path + ": Is a directory"},
        {{"--live", "-k", "none", KVDUMP_SAMPLE}, 1, "kvdump: no value for the key 'none'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = kvdump(c.args);
        EXPECT_EQ(r.status, c.status);
        // When standard error is empty, find returns npos and substr gives the whole empty string,
        // which matches the empty err of the successful cases.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
        // Each successful line in the table prints something and each failing one prints nothing,
        // so a partial dump before an error would fail here. A line that succeeds silently does
        // not fit this check.
        EXPECT_EQ(r.out.empty(), c.status != 0);
    }
}

// A pathname that begins with '-' is reached after "--", or as ./-name.
TEST(kvdump_cli, pathname_that_begins_with_a_dash) {
    kvtest::temp_dir dir;
    ASSERT_TRUE(kvtest::write_file(dir.file("-x"), kvtest::read_file(KVDUMP_SAMPLE)));
    const auto cwd = std::filesystem::current_path();
    // The child inherits this directory, which lets the bare name "-x" reach the file. KVDUMP_PATH
    // must therefore still resolve from there.
    std::filesystem::current_path(dir.path);
    const run_result after_end = kvdump({"--", "-x"});
    const run_result dotted = kvdump({"./-x"});
    const run_result as_option = kvdump({"-x"});
    // Restored before the checks, because the working directory belongs to the whole test process
    // and the golden file is read afterwards.
    std::filesystem::current_path(cwd);
    expect_run(after_end, golden("sample.stdout"), "", 0);
    expect_run(dotted, golden("sample.stdout"), "", 0);
    expect_run(as_option, "", "kvdump: unknown option '-x' (see kvdump --help)\n", 1);
}

// The record line of a key and a value, with the sizes of a 12-byte key and a
// 19-byte value at offset 0 of block 0.
std::string record_line(const std::string &key, const std::string &value) {
    return "  [0]: size: 19/ 44, erase:f75eecd1, version:  1, key:" + key + ", values:" + value +
           ", next:44\n";
}

// On a terminal, the keys and values of the record lines cannot drive it:
// control bytes, bytes that are not UTF-8 and backslashes come as \xNN, UTF-8
// text as it is. Into a file the same lines are raw, and the options' outputs,
// escaped already, are the same for both.
TEST(kvdump_cli, record_lines_on_a_terminal_show_control_bytes_escaped) {
    const std::string key = "k\x1b[31m\\caf\xc3\xa9";
    // The length 19 is needed to carry the zero byte and "hidden" past it, since the text would
    // otherwise end at the zero. The bytes c2 85 are valid UTF-8 for a control character, and ff
    // is not UTF-8 at all.
    const std::string value("v\x1b]0;t\x07\r\n\xc2\x85\xff\0hidden", 19);
    const std::string raw_value = value.substr(0, value.find('\0'));
    image img(2, 256);
    img.put_text(1, 0, "t=a\rb\r\n");
    // The inner call runs first and returns 44, the offset at which the outer call then writes the
    // second record.
    img.put_binary(0, img.put_binary(0, 0, key, value, 1), "plain", "text", 1);
    kvtest::temp_dir dir;
    const std::string path = dir.file("kv.bin");
    ASSERT_TRUE(kvtest::write_file(path, img.bytes));

    const std::string raw_line = record_line(key, raw_value);
    const std::string shown_line =
        record_line("k\\x1b[31m\\x5ccaf\xc3\xa9", "v\\x1b]0;t\\x07\\x0d\\x0a\\xc2\\x85\\xff");
    const run_result piped = kvdump({path, "256"});
    ASSERT_EQ(piped.status, 0);
    // The terminal output is derived from the piped one by replacing just the two values that need
    // escaping, so any other difference between the two fails the test.
    const size_t at = piped.out.find(raw_line);
    // Fatal, because replace at npos would throw.
    ASSERT_NE(at, std::string::npos) << piped.out;
    std::string shown = piped.out;
    shown.replace(at, raw_line.size(), shown_line);
    // The comma is part of the search text so that the match covers the value up to its last
    // carriage return.
    const std::string raw_text = "values:a\rb\r,";
    ASSERT_NE(shown.find(raw_text), std::string::npos) << piped.out;
    shown.replace(shown.find(raw_text), raw_text.size(), "values:a\\x0db\\x0d,");

    const run_result tty = kvtest::run_on_terminal(KVDUMP_PATH, {path, "256"});
    expect_run(tty, shown, "", 0);
    // -k prints only the record line of that key. The key is given in raw bytes on the command
    // line, and the escaping applies to what is shown, not to the lookup.
    expect_run(kvtest::run_on_terminal(KVDUMP_PATH, {"-k", key, path, "256"}), shown_line, "", 0);
    EXPECT_EQ(kvdump({"-k", key, path, "256"}).out, raw_line);
    for (const char *opt : {"--live", "--json"}) {
        SCOPED_TRACE(opt);
        const run_result escaped = kvdump({opt, path, "256"});
        EXPECT_EQ(escaped.status, 0);
        expect_run(kvtest::run_on_terminal(KVDUMP_PATH, {opt, path, "256"}), escaped.out, "", 0);
    }
}

} // namespace

namespace {

// A partition inside a whole-flash dump, found by --offset and --length: the
// dump is exactly that of the partition on its own, and the rest of the dump
// is never read as records.
TEST(kvdump_cli, reads_a_partition_at_its_offset_in_a_dump) {
    const auto part = kvtest::read_file(KVDUMP_SAMPLE);
    // 0x9000 + 0x4000 + 0x3000 makes 0x10000, the 65536 bytes named in the errors below. The
    // filler lies on both sides of the partition, so reading too early or too far would change the
    // dump.
    std::vector<uint8_t> dump(0x9000 + part.size() + 0x3000, 0x5a);
    std::copy(part.begin(), part.end(), dump.begin() + 0x9000);
    kvtest::temp_dir dir;
    const std::string path = dir.file("flash.bin");
    kvtest::write_file(path, dump);
    const std::string expected = golden("sample.stdout");
    // The same range is written in several ways: 0x9000, 36K and 36864 for the offset, and 16K,
    // 0x4000 and 16384 for the length, with the value both after a space and after '='.
    expect_run(kvdump({"--offset", "0x9000", "--length", "16K", path}), expected, "", 0);
    expect_run(kvdump({"--offset=36K", "--length=0x4000", path, "4096"}), expected, "", 0);
    const run_result live = kvdump({"--live", "--offset", "36864", "--length", "16384", path});
    EXPECT_EQ(live.out, kvdump({"--live", KVDUMP_SAMPLE}).out);

    struct refusal {
        std::vector<std::string> args;
        std::string err;
    };
    // "-1" after --length is taken as its argument, not as an option. In the fourth case 36864 +
    // 32768 = 69632 runs past 65536, although the offset alone is inside the file. The errors
    // repeat the refused offset or length as typed, but print the partition's start in decimal.
    const refusal refusals[] = {
        {{"--offset", "9K9", path},
         "kvdump: --offset must be a size in bytes, such as 0x9000 or 36K (see kvdump --help)\n"},
        {{"--length", "-1", path},
         "kvdump: --length must be a size in bytes, such as 0x6000 or 24K (see kvdump --help)\n"},
        {{"--offset", "1M", path},
         "kvdump: " + path + ": offset 1M is past the end of the file (65536 bytes)\n"},
        {{"--offset", "0x9000", "--length", "32K", path},
         "kvdump: " + path +
             ": the partition of 32K bytes at offset 36864 ends past the end of the file (65536 "
             "bytes)\n"},
        {{"--offset", "0", dir.file("missing")},
         "kvdump: " + dir.file("missing") + ": No such file or directory\n"},
    };
    for (const refusal &r : refusals)
        expect_run(kvdump(r.args), "", r.err, 1);
}

} // namespace
