// The kvpack program end to end: command lines and their refusals, what an
// edit writes (the engine's own bytes), what a refusal leaves (every byte),
// and the temporary file beside the image.
#include "kv_image_builder.h"
#include "kv_store.h"
#include "kvpack_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using kvpacktest::first_line;
using kvpacktest::kvdump;
using kvpacktest::kvpack;
using kvpacktest::temp_dir;

// Replaces every "{d}" with the directory.
std::string in_dir(std::string arg, const std::string &dir) {
    // The search restarts from the front after each replacement, and 3 is the length of "{d}".
    // With dir "/tmp/t", "{d}/o.bin" becomes "/tmp/t/o.bin"; a text without the mark comes back
    // unchanged. The directory itself must not hold "{d}", or the loop would never end.
    for (size_t at; (at = arg.find("{d}")) != std::string::npos;)
        arg.replace(at, 3, dir);
    return arg;
}

// The bytes the engine leaves after loading an image and making the sets
// and deletes, in process.
std::vector<uint8_t> engine_edit(std::vector<uint8_t> image, int block_size,
                                 const std::vector<std::pair<std::string, const char *>> &changes) {
    // The image comes in by value and the store works directly on its bytes, so the caller keeps
    // the original and the edited copy is returned. The block count follows from the size: 16384
    // bytes in blocks of 4096 make 4 blocks.
    kv_store store;
    store.ops = &kv_mem_ops;
    EXPECT_EQ(
        kv_store_init(&store, image.data(), int(image.size() / size_t(block_size)), block_size), 0);
    // A null value asks for a delete, anything else for a set. Values are measured with strlen, so
    // one with a zero byte inside cannot be given here. The checks are EXPECT, not ASSERT, because
    // gtest's fatal assertions need a function that returns void.
    for (const auto &[key, value] : changes) {
        if (value)
            EXPECT_GE(kv_set(&store, key.c_str(), value, strlen(value)), 0) << key;
        else
            EXPECT_EQ(kv_delete(&store, key.c_str()), 0) << key;
    }
    return image;
}

// Every command line that is refused leaves the directory and the sample
// partition as they were.
TEST(kvpack_cli, command_lines_status_and_first_line_of_stderr) {
    temp_dir dir;
    const std::string d = dir.path;
    const auto sample = kvtest::read_file(KVDUMP_SAMPLE);
    ASSERT_TRUE(kvtest::write_file(d + "/sample.bin", sample));
    // 1000 bytes are not a multiple of the default 4096. The empty file below divides evenly, yet
    // must be refused with the same message.
    ASSERT_TRUE(kvtest::write_file(d + "/odd.bin", std::vector<uint8_t>(1000, 0xff)));
    ASSERT_TRUE(kvtest::write_file(d + "/empty.bin", {}));
    const std::string bad_json = "{\"a\":\"1\"\n\"b\":\"2\"}\n";
    ASSERT_TRUE(kvtest::write_file(d + "/bad.json", {bad_json.begin(), bad_json.end()}));
    const std::string text = "a=1\n";
    ASSERT_TRUE(kvtest::write_file(d + "/dict.txt", {text.begin(), text.end()}));
    // 497 bytes of value. With the one-byte key "k" they come to 498, one more than the engine
    // takes for both together.
    const std::string big(498 - 1, 'v');
    // 994 hex digits decode to 497 bytes, so --set-hex meets the same limit as --set. The limit
    // counts decoded bytes, not digits.
    const std::string hex_big(2 * 498 - 2, 'a');
    // Only complaints about the command line itself end with this hint. A file that cannot be used
    // or a change that is refused is reported without it.
    const std::string see = " (see kvpack --help)";

    // Status 1 stands for a wrong command line or a refused change, 255 for a file that cannot be
    // read, parsed or written. Several rows sit just past a limit: 262145 blocks of 4096 bytes are
    // one block more than 1 GiB, and a 64-byte key is one byte too long. The --dry-run row sets k,
    // deletes it and deletes it again; only the second delete fails, because changes apply in
    // order.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 1, "kvpack: -o <image> (create) or -e <image> (edit) is required" + see},
        {{"--bogus"}, 1, "kvpack: unknown option '--bogus'" + see},
        {{"-x", "-o", "{d}/o.bin"}, 1, "kvpack: unknown option '-x'" + see},
        {{"-o"}, 1, "kvpack: option '-o' needs an argument" + see},
        {{"--dry-run=yes"}, 1, "kvpack: option '--dry-run' takes no argument" + see},
        {{"-o", "{d}/o.bin", "-e", "{d}/sample.bin"},
         1,
         "kvpack: -o and -e exclude each other" + see},
        {{"-o", "{d}/o.bin"}, 1, "kvpack: -o needs -n <blocks>" + see},
        {{"-o", "{d}/o.bin", "-n", "0"},
         1,
         "kvpack: -n must be a number of blocks greater than 0, not '0'" + see},
        {{"-o", "{d}/o.bin", "-n", "4K"},
         1,
         "kvpack: -n must be a number of blocks greater than 0, not '4K'" + see},
        {{"-e", "{d}/sample.bin", "-n", "4"},
         1,
         "kvpack: -n goes with -o: an edited partition keeps its blocks" + see},
        {{"-o", "{d}/o.bin", "-n", "2", "-b", "4095"},
         1,
         "kvpack: invalid block size '4095': must be a multiple of 4 from 4 to 65532" + see},
        {{"-o", "{d}/o.bin", "-n", "2", "-b", "64K"},
         1,
         "kvpack: invalid block size '64K': must be a multiple of 4 from 4 to 65532" + see},
        {{"-o", "{d}/o.bin", "-n", "2", "-b", "0"},
         1,
         "kvpack: invalid block size '0': must be a multiple of 4 from 4 to 65532" + see},
        {{"-o", "{d}/o.bin", "-n", "262145"},
         1,
         "kvpack: -n 262145 blocks of 4096 bytes make more than 1 GiB, the largest partition "
         "kvpack builds" +
             see},
        {{"-o", "-", "-n", "2"},
         1,
         "kvpack: -o -: a partition is a file, not standard output; ./- names a file called -" +
             see},
        {{"-e", "{d}/sample.bin", "--set", "novalue"},
         1,
         "kvpack: --set needs key=value, not 'novalue'" + see},
        {{"-e", "{d}/sample.bin", "--set-hex", "k=abc"},
         1,
         "kvpack: --set-hex needs pairs of hex digits after the '=', not 'abc'" + see},
        {{"-e", "{d}/sample.bin", "--json", "--text"},
         1,
         "kvpack: --json and --text exclude each other" + see},
        {{"-o", "{d}/o.bin", "-n", "2", "{d}/missing.json"},
         255,
         "kvpack: {d}/missing.json: No such file or directory"},
        {{"-o", "{d}/o.bin", "-n", "2", "{d}"}, 255, "kvpack: {d}: Is a directory"},
        {{"-o", "{d}/o.bin", "-n", "2", "{d}/bad.json"},
         255,
         "kvpack: {d}/bad.json: line 2: expected ',' or '}' after a value"},
        {{"-o", "{d}/o.bin", "-n", "2", "--json", "{d}/dict.txt"},
         255,
         "kvpack: {d}/dict.txt: line 1: expected '{' to begin the document"},
        {{"-e", "{d}/missing.bin", "--set", "k=v"},
         255,
         "kvpack: {d}/missing.bin: No such file or directory"},
        {{"-e", "{d}/odd.bin", "--set", "k=v"},
         255,
         "kvpack: {d}/odd.bin: 1000 bytes are not a whole number of 4096-byte blocks (see -b)"},
        {{"-e", "{d}/empty.bin"},
         255,
         "kvpack: {d}/empty.bin: 0 bytes are not a whole number of 4096-byte blocks (see -b)"},
        {{"-e", "{d}", "--set", "k=v"}, 255, "kvpack: {d}: not a regular file"},
        {{"-e", "{d}/sample.bin", "--set", "a\nb=1"},
         1,
         "kvpack: {d}/sample.bin: key \"a\\x0ab\": a line feed in the key"},
        {{"-e", "{d}/sample.bin", "--set", "=1"}, 1, "kvpack: {d}/sample.bin: key \"\": empty key"},
        {{"-o", "{d}/o.bin", "-n", "2", "--set", "k="},
         1,
         "kvpack: {d}/o.bin: key \"k\": empty value (the engine stores none)"},
        {{"-o", "{d}/o.bin", "-n", "2", "--set", "k=" + big},
         1,
         "kvpack: {d}/o.bin: key \"k\": key and value of 498 bytes together, more than 497"},
        {{"-o", "{d}/o.bin", "-n", "2", "--set-hex", "k=" + hex_big},
         1,
         "kvpack: {d}/o.bin: key \"k\": key and value of 498 bytes together, more than 497"},
        {{"-o", "{d}/o.bin", "-n", "2", "-b", "64", "--set", "k=" + std::string(50, 'v')},
         1,
         "kvpack: {d}/o.bin: key \"k\": record of 64 bytes, more than a 64-byte block holds"},
        {{"-o", "{d}/o.bin", "-n", "2", "--set", std::string(64, 'k') + "=v"},
         1,
         "kvpack: {d}/o.bin: key \"" + std::string(64, 'k') +
             "\": key of 64 bytes, longer than 63"},
        {{"-e", "{d}/sample.bin", "--del", "nope"},
         1,
         "kvpack: {d}/sample.bin: key \"nope\": not in the partition"},
        {{"-e", "{d}/sample.bin", "--del", "interval"},
         1,
         "kvpack: {d}/sample.bin: key \"interval\": a text record gives it a value, and text "
         "records cannot be deleted"},
        {{"-o", "{d}/o.bin", "-n", "1", "{d}/dict.txt"},
         1,
         "kvpack: {d}/o.bin: key \"a\": partition full (1 block of 4096 bytes); the changes need "
         "-n 2"},
        {{"-o", "{d}/o.bin", "-n", "2", "--dry-run", "--set", "k=1", "--del", "k", "--del", "k"},
         1,
         "kvpack: {d}/o.bin: key \"k\": not in the partition"},
        {{"-o", "{d}/no/such/o.bin", "-n", "2"},
         255,
         "kvpack: {d}/no/such/o.bin: cannot write the partition: No such file or directory"},
    };
    // Taken after all the inputs are written, so a new o.bin or a leftover temporary file in any
    // row shows up as a difference.
    const auto before = kvpacktest::files_in(d);
    // Rows share one directory and run in order. This works only because a refused command changes
    // nothing, which the last two checks confirm after every row.
    for (const auto &c : cases) {
        std::vector<std::string> args;
        for (const auto &a : c.args)
            args.push_back(in_dir(a, d));
        const auto r = kvpack(args);
        // Names the row in a failure message by its first and last argument. The empty command
        // line needs its own text, as it has no args[0].
        const std::string shown = args.empty() ? "(none)" : args[0] + " " + args.back();
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(first_line(r.err), in_dir(c.err, d)) << shown;
        // The first line feed must also be the last character. An empty text would pass this check
        // too, since both sides are then npos, so the comparison of the first line above is what
        // demands a message. The key "a\nb" is printed with \x0a, which keeps its message on one
        // line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << shown;
        // Standard output stays empty even for the --dry-run row, whose first two changes succeed
        // before the third is refused.
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(kvpacktest::files_in(d), before) << shown;
        // files_in compares names only, so the content of the sample needs a check of its own.
        EXPECT_EQ(kvtest::read_file(d + "/sample.bin"), sample) << shown;
    }
}

TEST(kvpack_cli, help_and_version) {
    // The second command line has two faults, -o without -n and a --set without '='. --help still
    // wins, so neither may be reported before the whole line has been looked at.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-o", "x", "--set", "bad", "--help"}}) {
        const auto r = kvpack(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(first_line(r.out),
                  "usage: kvpack -o <image> -n <blocks> [-b <block-size>] [changes] [<input>...]");
        EXPECT_NE(r.out.find("\nExit status:\n"), std::string::npos);
    }
    const auto v = kvpack({"--version"});
    EXPECT_EQ(v.status, 0);
    // The expected text is built from the KVPACK_VERSION macro, so a new version number needs no
    // change here.
    EXPECT_EQ(v.out, std::string("kvpack ") + KVPACK_VERSION + "\n");
    EXPECT_EQ(v.err, "");
}

// The sample holds superseded records that a load resolves, text records, a
// blank block and a deleted record.
TEST(kvpack_cli, dry_run_prints_each_change_and_the_space_left) {
    temp_dir dir;
    const std::string image = dir.file("sample.bin");
    const auto sample = kvtest::read_file(KVDUMP_SAMPLE);
    ASSERT_TRUE(kvtest::write_file(image, sample));
    // The C++ literal "k\\=00ff" passes k\=00ff. --set-hex takes the key as it stands, so the key
    // is k followed by a backslash and the value is the two bytes 00 and ff.
    const auto r =
        kvpack({"-e", image, "--dry-run", "--set", "name=sensor-8", "--set", "region=eu-west",
                "--set", "new=1", "--set-hex", "k\\=00ff", "--del", "wifi.ssid"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // One line for each change, in command-line order: "changed" for a key that had another value,
    // "unchanged" for one that already had this value, "set" for a new key. Keys and values are
    // escaped, so the single backslash in the key prints as two. The space left is what would
    // remain after these changes, though none of them is written.
    EXPECT_EQ(r.out, "changed name=sensor-8\n"
                     "unchanged region=eu-west\n"
                     "set new=1\n"
                     "set k\\\\=\\x00\\xff\n"
                     "deleted wifi.ssid\n"
                     "space left: 7972 bytes free, 132 bytes in deleted records (4 blocks of 4096 "
                     "bytes, spare block 2)\n");
    EXPECT_EQ(kvtest::read_file(image), sample);
    EXPECT_EQ(kvpacktest::files_in(dir.path), std::vector<std::string>{"sample.bin"});
}

// What kvpack writes is what the engine writes for the same changes after
// the same load, and nothing is written for an edit that changes nothing.
TEST(kvpack_cli, edit_writes_the_bytes_of_the_engine) {
    temp_dir dir;
    const std::string image = dir.file("sample.bin");
    const auto sample = kvtest::read_file(KVDUMP_SAMPLE);
    ASSERT_TRUE(kvtest::write_file(image, sample));

    // Both values are the ones the sample already holds, and interval comes from a text record.
    // Appending a record for either would alter the image, so equal bytes show that unchanged sets
    // are dropped.
    auto r = kvpack({"-e", image, "--set", "name=sensor-7", "--set", "interval=30"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kvtest::read_file(image), sample) << "nothing changed: nothing written";

    // Mixes new values for existing keys with a delete. The changes must reach the engine in the
    // order given, since the order decides where each record lands and so what the bytes are.
    r = kvpack({"-e", image, "--set", "name=sensor-8", "--set", "boot.count=19", "--del",
                "wifi.ssid", "--set", "region=us-east"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without --dry-run a successful edit prints nothing on either stream.
    EXPECT_EQ(r.out + r.err, "");
    // The same changes in the same order as on the command line, with nullptr for the --del.
    const auto expected = engine_edit(sample, 4096,
                                      {{"name", "sensor-8"},
                                       {"boot.count", "19"},
                                       {"wifi.ssid", nullptr},
                                       {"region", "us-east"}});
    EXPECT_EQ(kvtest::read_file(image), expected);
    EXPECT_EQ(kvpacktest::files_in(dir.path), std::vector<std::string>{"sample.bin"});
    // A second look through kvdump: wifi.ssid is gone, and interval and label, which the edit did
    // not name, keep their values.
    EXPECT_EQ(kvdump({"--live", image}).out, "boot.count=19\n"
                                             "interval=30\n"
                                             "label=\"kitchen\"\n"
                                             "name=sensor-8\n"
                                             "region=us-east\n");
}

// A partition whose blocks hold mostly deleted records: a new record only
// fits after a garbage collection.
TEST(kvpack_cli, edit_that_needs_a_garbage_collection) {
    const int bs = 256;
    kvtest::image img(4, bs);
    // Fills three of the four blocks and leaves the last one unwritten. Each block belongs to one
    // key, keya to keyc, whose older versions take up most of it.
    for (int id = 0; id < 3; id++) {
        int off = 0;
        int version = 1;
        const std::string key = std::string("key") + char('a' + id);
        // A 40-byte record is added only while two would fit before the block's last 4 bytes.
        // After the loop there is still room for one, and the live record, with a value of only 9
        // bytes such as "live-keya", is sure to fit.
        for (; off + 2 * kvtest::binary_size(4, 40) <= bs - 4; version++)
            off = img.put_binary(id, off, key, std::string(40, char('0' + version)), version, 0);
        // Takes the version after the last one used in the loop, which makes it the newest record
        // of its key.
        img.put_binary(id, off, key, "live-" + key, version);
    }
    temp_dir dir;
    const std::string image = dir.file("nvs.bin");
    ASSERT_TRUE(kvtest::write_file(image, img.bytes));
    const std::string value(120, 'n');

    // No block has room for the new record until the collection runs.
    auto r = kvpack({"-e", image, "-b", "256", "--dry-run", "--set", "new=" + value});
    EXPECT_EQ(r.status, 0) << r.err;
    // Runs on the same file as the dry run before it. The comparison below starts from img.bytes,
    // so it also fails if the dry run wrote anything.
    r = kvpack({"-e", image, "-b", "256", "--set", "new=" + value});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kvtest::read_file(image), engine_edit(img.bytes, bs, {{"new", value.c_str()}}));
    // kvdump gets the block size as an argument because 256 is not the default. All three live
    // values must survive being moved.
    EXPECT_EQ(kvdump({"--live", image, "256"}).out,
              "keya=live-keya\nkeyb=live-keyb\nkeyc=live-keyc\nnew=" + value + "\n");
}

// A change the partition refuses leaves every byte and no file behind, also
// when garbage collection moved records in memory first.
TEST(kvpack_cli, refusal_leaves_the_image_untouched) {
    const int bs = 128;
    kvtest::image img(3, bs);
    // Packs two of the three blocks with live records of a 2-byte key and a 20-byte value, named
    // by block and position: a0, a1 and on in the first, b0, b1 and on in the second. Nothing in
    // them is superseded, so a collection has little to win back.
    for (int id = 0; id < 2; id++) {
        int off = 0;
        for (int i = 0; off + kvtest::binary_size(2, 20) <= bs - 4; i++)
            off = img.put_binary(id, off, std::string(1, char('a' + id)) + char('0' + i),
                                 std::string(20, 'v'), 1);
    }
    temp_dir dir;
    const std::string image = dir.file("full.bin");
    ASSERT_TRUE(kvtest::write_file(image, img.bytes));
    // A mode that a freshly created file would hardly get, so the check at the end notices a
    // replaced file.
    ASSERT_EQ(chmod(image.c_str(), 0640), 0);
    // In the first and third row an acceptable change comes before the refused one, and must be
    // given up with it: an edit is written whole or not at all. The second row shows that
    // --dry-run reports the same refusal with the same status.
    const struct {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--set", "b0=changed", "--set", "zz=" + std::string(60, 'x')},
         "key \"zz\": partition full"},
        {{"--set", "new=" + std::string(60, 'x'), "--dry-run"}, "key \"new\": partition full"},
        {{"--del", "a0", "--del", "nope"}, "key \"nope\": not in the partition"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-e", image, "-b", "128"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = kvpack(args);
        EXPECT_EQ(r.status, 1) << c.reason;
        // The whole text is compared. Unlike with -o, "partition full" is not followed by a number
        // of blocks to ask for, since an edit cannot change the count.
        EXPECT_EQ(r.err, "kvpack: " + image + ": " + c.reason + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(kvtest::read_file(image), img.bytes) << c.reason;
        EXPECT_EQ(kvpacktest::files_in(dir.path), std::vector<std::string>{"full.bin"});
    }
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // The mask 07777 drops the file type from st_mode and keeps the permission bits. It is checked
    // once, after all three refusals.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// An edit through a symbolic link changes the file it names and keeps the
// link and the file's permissions.
TEST(kvpack_cli, edit_through_a_link_keeps_link_and_mode) {
    temp_dir dir;
    const std::string image = dir.file("sample.bin");
    const std::string link = dir.file("link.bin");
    ASSERT_TRUE(kvtest::write_file(image, kvtest::read_file(KVDUMP_SAMPLE)));
    // 0604 lets others read but not the group, which no common umask produces, so the mode can
    // only have been carried over.
    ASSERT_EQ(chmod(image.c_str(), 0604), 0);
    // The target is relative and resolves from the link's own directory, not from the directory
    // the test runs in.
    ASSERT_EQ(symlink("sample.bin", link.c_str()), 0);
    const auto r = kvpack({"-e", link, "--set", "name=via-link"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. Had the new image been put in
    // place under the link's name, this would find a regular file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // Reads the image under its own name, so the edit must have reached the file behind the link.
    EXPECT_NE(kvdump({"--live", "-k", "name", image}).out.find("name=via-link"), std::string::npos);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(kvpacktest::files_in(dir.path), (std::vector<std::string>{"link.bin", "sample.bin"}));
}

// A new partition: erased blocks holding the engine's records, the same bytes
// on every run, with the permissions of a new file.
TEST(kvpack_cli, create_writes_the_engines_partition_reproducibly) {
    temp_dir dir;
    const std::string input = "{\"serial\":\"A-0017\",\"cal\":{\"hex\":\"0001fffe\"},"
                              "\"wifi.ssid\":\"factory\"}";
    ASSERT_TRUE(kvtest::write_file(dir.file("board.json"), {input.begin(), input.end()}));
    // Two runs with the same input and different output names; any byte that depended on the time,
    // the name or chance would make the copies differ.
    for (const char *name : {"a.bin", "b.bin"}) {
        const auto r =
            kvpack({"-o", dir.file(name), "-n", "3", "-b", "1024", dir.file("board.json"), "--set",
                    "wifi.ssid=line 7", "--set-hex", "flags=01"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
    }
    const auto bytes = kvtest::read_file(dir.file("a.bin"));
    EXPECT_EQ(bytes, kvtest::read_file(dir.file("b.bin")));
    EXPECT_EQ(bytes, kvpacktest::engine_partition(3, 1024,
                                                  {{"serial", "A-0017"},
                                                   {"cal", std::string("\0\x01\xff\xfe", 4)},
                                                   {"wifi.ssid", "factory"},
                                                   {"wifi.ssid", "line 7"},
                                                   {"flags", "\x01"}}));
    // umask can only be read by setting it, so it is set to 0 and put back straight away.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(dir.file("a.bin").c_str(), &st), 0);
    // With a mask of 022, for example, the image must have mode 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);

    // No input: an erased partition; a file already there is replaced.
    auto r = kvpack({"-o", dir.file("a.bin"), "-n", "2", "-b", "16"});
    EXPECT_EQ(r.status, 0) << r.err;
    kvtest::image erased(2, 16);
    EXPECT_EQ(kvtest::read_file(dir.file("a.bin")), erased.bytes);
}

} // namespace
