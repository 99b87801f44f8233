// The kvdump program end to end: arguments, exact output and exit status.
#include "kv_image_builder.h"
#include "kvdump_run.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kvtest::image;
using kvtest::run_result;

run_result kvdump(const std::vector<std::string> &args, const std::string &stdout_path = "") {
    return kvtest::run_program(KVDUMP_PATH, args, stdout_path);
}

std::string golden(const char *name) {
    const auto bytes = kvtest::read_file(std::string(KVDUMP_GOLDEN_DIR) + "/" + name);
    return {bytes.begin(), bytes.end()};
}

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
    const std::string link = dir.file("dangling");
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), link.c_str()), 0);
    for (const auto &path : {dir.file("missing"), link})
        expect_run(kvdump({path}), "", "lstat: No such file or directory\n", 1);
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

TEST(kvdump_cli, sample_partition_matches_its_generator) {
    EXPECT_EQ(kvtest::read_file(KVDUMP_SAMPLE), kvtest::sample_partition().bytes);
}

TEST(kvdump_cli, prints_blocks_and_records) {
    image one(1, 4096);
    one.put_binary(0, 0, "abc", "hello", 1);
    image text(1, 4096);
    text.put_text(0, 0, "k=v\r\n");
    image zero_in_value(1, 4096);
    int off = zero_in_value.put_binary(0, 0, "bin", std::string("ab\0cd", 5), 1);
    zero_in_value.put_binary(0, off, "big", std::string(1023, 'x'), 255);
    image superseded(1, 4096);
    off = superseded.put_binary(0, 0, "k", "a", 1);
    superseded.put_binary(0, off, "k", "b", 2);
    image small(2, 512);
    small.put_binary(1, 0, "key", "value", 9);
    image blank(3, 4096);

    const std::string e = "  [0]: size:";
    struct dump_case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> extra_args;
        std::string out;
    };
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
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        expect_run(kvdump(args), c.out, "", 0);
    }
}

TEST(kvdump_cli, trailing_bytes_that_do_not_fill_a_block_are_ignored) {
    kvtest::temp_dir dir;
    image img(2, 4096);
    img.put_binary(1, 0, "late", "x", 1);
    img.bytes.resize(4096 + 4000);
    ASSERT_TRUE(kvtest::write_file(dir.file("kv.bin"), img.bytes));
    expect_run(kvdump({dir.file("kv.bin")}),
               "bid=0, gc_id=0\nblock id: 0, diry_size = 0, kv_size = 0, count = 0\n", "", 0);
}

TEST(kvdump_cli, silent_for_an_empty_file_or_a_block_size_without_digits) {
    kvtest::temp_dir dir;
    ASSERT_TRUE(kvtest::write_file(dir.file("empty"), {}));
    expect_run(kvdump({dir.file("empty")}), "", "", 0);
    for (const char *arg : {"abc", "", " +x"})
        expect_run(kvdump({KVDUMP_SAMPLE, arg}), "", "", 0);
}

TEST(kvdump_cli, refuses_block_sizes_outside_the_data_model) {
    kvtest::temp_dir dir;
    ASSERT_TRUE(kvtest::write_file(dir.file("empty"), {}));
    for (const char *arg : {"0", "-4", "6", "65536", "4294971392", "99999999999999999999"}) {
        SCOPED_TRACE(arg);
        const std::string err = std::string("kvdump: invalid block size ") + arg +
                                ": must be a multiple of 4 from 4 to 65532\n";
        expect_run(kvdump({KVDUMP_SAMPLE, arg}), "", err, 1);
        expect_run(kvdump({dir.file("empty"), arg}), "", err, 1);
    }
    expect_run(kvdump({KVDUMP_SAMPLE, "65532"}), "bid=0, gc_id=-1\n", "", 0);
}

TEST(kvdump_cli, reports_an_image_it_cannot_read) {
    kvtest::temp_dir dir;
    // A directory has a size but cannot be read as a file.
    expect_run(kvdump({dir.path, "4"}), "",
               "kvdump: cannot read " + dir.path + ": Is a directory\n", 1);
}

TEST(kvdump_cli, reports_a_dump_it_cannot_write) {
    const auto r = kvdump({KVDUMP_SAMPLE}, "/dev/full");
    EXPECT_EQ(r.err, "kvdump: cannot write the dump: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
