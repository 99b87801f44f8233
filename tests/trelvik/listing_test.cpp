// Listing (-l) and the summary (--info), as text and as JSON, end to end on
// built images, sound and damaged; and the escaping of names in both.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sys/stat.h>

using namespace harness;
using namespace imgbuild;

namespace {

// Byte i is i * 7 + i / 251 modulo 256. The first term alone repeats after 256 bytes, so the
// second shifts the sequence as it goes: byte 0 is 0, byte 256 is 1 and byte 4096 is 16. Blocks of
// one file therefore differ.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) {
        data[i] = uint8_t(i * 7 + i / 251);
    }
    return data;
}

// A root holding a.txt (inline), d/big (over three blocks) and the empty e.
Built tree_image() {
    BuildOptions opt;
    // 16 blocks of 4096 bytes. The block count bounds what the damage tests can treat as a valid
    // block number, and it makes the image 65536 bytes, which the summary test expects literally.
    opt.geo = {4096, 16, 16};
    // big fills three blocks because later blocks of a skip-list file start with pointers: 4096 +
    // 4092 = 8188 bytes fit in two, which leaves 812 for the third.
    return build(make_dir("", {make_text("a.txt", "hello\n"),
                               make_dir("d", {make_file("big", pattern(9000))}), make_dir("e")}),
                 opt);
}

// The block size is given so that trelvik does not have to find it. A run without -b adds a "found
// in the superblock" line to standard error, and the exact comparisons with an empty err would
// fail.
const std::vector<std::string> list_args = {"-i", "img", "-b", "4096", "-l"};

// The image is always stored as "img", so args must use that name, relative to the run's
// directory. The directory is gone when this returns; the result holds just strings and numbers,
// so it stays usable.
run_result run_on(const Built &built, const std::vector<std::string> &args) {
    temp_dir tmp;
    write_image(tmp / "img", built.image);
    run_result r = run_trelvik(args, tmp.path);
    // The tree must hold the single entry "img" after the run, which shows that listing and
    // summary create no files. A test that extracts can't use this helper.
    EXPECT_EQ(read_tree(tmp.path).size(), 1u) << "nothing but the image";
    return r;
}

TEST(Listing, TextAndJson) {
    Built built = tree_image();
    // A directory has "-" for its size and is followed at once by its contents. The two dashes
    // after the size are the modification and creation times, which this image does not store.
    expect_outcome(run_on(built, list_args),
                   {0,
                    "f          6  -                    -                    /a.txt\n"
                    "d          -  -                    -                    /d\n"
                    "f       9000  -                    -                    /d/big\n"
                    "d          -  -                    -                    /e\n",
                    ""});
    std::vector<std::string> json_args = list_args;
    json_args.push_back("--json");
    // Fields with no value are left out of the JSON, not written as null: directories have no
    // size, and no entry here has mtime or ctime.
    expect_outcome(run_on(built, json_args),
                   {0,
                    "{\"entries\":[{\"path\":\"/a.txt\",\"type\":\"file\",\"size\":6},"
                    "{\"path\":\"/d\",\"type\":\"dir\"},"
                    "{\"path\":\"/d/big\",\"type\":\"file\",\"size\":9000},"
                    "{\"path\":\"/e\",\"type\":\"dir\"}]}\n",
                    ""});
}

// The map as the layout of the built image says it must be.
std::string expected_map(const Built &built) {
    // One character per block, indexed by block number, starting as all free. Blocks that neither
    // loop below touches stay '.'.
    std::string map(built.image.geo.block_count, '.');
    for (const PairLoc &p : built.layout.pairs) {
        for (uint32_t b : p.pair) {
            // Blocks 0 and 1 are the superblock pair, which here also holds the root directory, so
            // the root adds no 'M' blocks of its own.
            map[b] = b < 2 ? 'S' : 'M';
        }
    }
    // Runs after the pairs, so a block in both lists would end up as 'F'. This map never contains
    // '!', and suits images whose files and metadata share no block. Inline files such as a.txt
    // add nothing here.
    for (const FileLoc &f : built.layout.files) {
        for (uint32_t b : f.ctz.blocks) {
            map[b] = 'F';
        }
    }
    return map;
}

TEST(Info, TextAndJson) {
    Built built = tree_image();
    std::string map = expected_map(built);
    // Counts the cells that are not free. The expected texts below spell out 9 used blocks, so the
    // layout is checked first: 2 + 4 + 3 = 9. If the builder lays the tree out differently, the
    // test stops here.
    size_t used = map.size() - size_t(std::count(map.begin(), map.end(), '.'));
    ASSERT_EQ(used, 2u + 2 * 2 + 3) << "superblock pair, pairs of d and e, three data blocks";
    // Without -b the block size comes from the superblock, and the notice goes to standard error
    // even though the run succeeds. The two directories are /d and /e; the root is not counted.
    // All 16 map cells fit on the row that starts at block 0.
    expect_outcome(run_on(built, {"-i", "img", "--info"}),
                   {0,
                    "image        img, 65536 bytes\n"
                    "version      2.0\n"
                    "block size   4096\n"
                    "block count  16\n"
                    "name max     255\n"
                    "file max     2147483647\n"
                    "attr max     1022\n"
                    "blocks used  9 of 16\n"
                    "directories  2\n"
                    "files        2\n"
                    "map          S superblock pair, M metadata pair, F file data, ! both, . free\n"
                    "     0  " +
                        map + "\n",
                    "block size 4096 found in the superblock (16 blocks)\r\n"});
    // With -b there is no notice, and the map is one unbroken string without row numbers.
    expect_outcome(run_on(built, {"-i", "img", "-b", "4096", "--info", "--json"}),
                   {0,
                    "{\"image\":\"img\",\"image_bytes\":65536,\"version\":\"2.0\","
                    "\"block_size\":4096,\"block_count\":16,\"name_max\":255,"
                    "\"file_max\":2147483647,\"attr_max\":1022,\"blocks_used\":9,"
                    "\"directories\":2,\"files\":2,\"map\":\"" +
                        map + "\"}\n",
                    ""});
}

// The map wraps at 80 columns when standard output is not a terminal.
TEST(Info, MapWraps) {
    BuildOptions opt;
    // 200 blocks need more than one row. A row has 8 columns of block number and spacing, then 64
    // cells, 72 columns in total; the last row holds the remaining 200 - 192 = 8 cells.
    opt.geo = {512, 200, 16};
    Built built = build(make_dir("", {make_text("a.txt", "a\n")}), opt);
    run_result r = run_on(built, {"-i", "img", "--info"});
    EXPECT_EQ(r.status, 0);
    std::string map = expected_map(built);
    // Finds the first row by its number, past the legend line that also begins with "map". The
    // comparison below runs to the end of the output, so it also proves that nothing follows the
    // map.
    size_t at = r.out.find("\n     0  ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + 1), "     0  " + map.substr(0, 64) + "\n    64  " +
                                        map.substr(64, 64) + "\n   128  " + map.substr(128, 64) +
                                        "\n   192  " + map.substr(192) + "\n");
}

// Damage is reported, the walk goes on, and the status is 1; a JSON document
// stays whole, with the core's lines on standard error.
TEST(Listing, DamageReportedAndSkipped) {
    Built built = tree_image();
    // Blocks 900 and 901 lie outside the 16-block device, so opening /d fails with -84, the core's
    // error for corruption. The entry of /d is in the root and still readable, so /d is listed,
    // /d/big is missing and the walk continues with /e.
    patch_entry(&built, "/d", TYPE_DIRSTRUCT, le32_pair(900, 901));
    expect_outcome(run_on(built, list_args),
                   {1,
                    "f          6  -                    -                    /a.txt\n"
                    "d          -  -                    -                    /d\n"
                    "d          -  -                    -                    /e\n",
                    "can't open source directory /d: error=-84\r\n"});

    Built broken = tree_image();
    const FileLoc *big = layout_file(broken.layout, "/d/big");
    ASSERT_NE(big, nullptr);
    // Points the head of the skip list outside the device but keeps the size at 9000. The entry
    // itself stays valid; the failure comes when the file's blocks are followed for the map.
    patch_entry(&broken, "/d/big", TYPE_CTZSTRUCT, le32_pair(900, 9000));
    run_result r = run_on(broken, {"-i", "img", "-b", "4096", "--info", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("{\"image\":\"img\"", 0), 0u) << r.out;
    // The unreadable file still counts as a file, next to a.txt.
    EXPECT_NE(r.out.find("\"files\":2,"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    // Diagnostics of the core mixed into standard output would break the JSON document for whoever
    // parses it.
    EXPECT_EQ(r.out.find(":error:"), std::string::npos) << r.out;
    // The core prints block numbers in hexadecimal: 384 is 0x384 = 3 * 256 + 8 * 16 + 4 = 900, the
    // block patched in above.
    EXPECT_NE(r.err.find(":error: invalid block 384\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("can't read source file /d/big: error=-84\r\n"), std::string::npos)
        << r.err;
}

// Names of any bytes (quotes, backslashes, control bytes, UTF-8, bytes that
// are not UTF-8) come back from the JSON documents exactly, as does the path
// of the image.
TEST(Listing, OddNamesReadBackFromJson) {
    const std::vector<std::string> names = {
        "q\"b\\",
        std::string("\x01\n\x1f\x7f", 4),
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "\x80",
        "a\xc3",
        "\xc0\xaf",
        "\xed\xa0\x80",
        "\xff\xfe",
        "tab\tand space",
    };
    // Odd bytes in both the directory and the file inside it, so that the joined path is escaped
    // across its parts too.
    const std::string dir_name = "d\xff\"", inner = "in\\\x80\x1b";
    std::vector<Node> entries;
    std::vector<std::pair<std::string, std::string>> want;
    for (const std::string &name : names) {
        entries.push_back(make_text(name, "x"));
        want.push_back({"/" + name, "file"});
    }
    entries.push_back(make_dir(dir_name, {make_text(inner, "y")}));
    want.push_back({"/" + dir_name, "dir"});
    want.push_back({"/" + dir_name + "/" + inner, "file"});
    Built built = build(make_dir("", entries));

    temp_dir tmp;
    // The image's own file name gets the same treatment, since --info repeats it in the document.
    const std::string image = "im\"g\\\xff\x01 \xc3\xa9";
    write_image(tmp / image, built.image);
    run_result r = run_trelvik({"-i", image, "-l", "--json"}, tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    jsoncheck::json doc = json_document(r.out);
    const jsoncheck::json *list = doc.get("entries");
    ASSERT_NE(list, nullptr);
    std::vector<std::pair<std::string, std::string>> got;
    for (const jsoncheck::json &e : list->items) {
        ASSERT_NE(e.get("path"), nullptr);
        ASSERT_NE(e.get("type"), nullptr);
        got.push_back({e.get("path")->str, e.get("type")->str});
    }
    // Both sides are sorted because want is in the order of construction while the listing follows
    // the image's order. Duplicates still count, so a missing or repeated entry fails.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);

    r = run_trelvik({"-i", image, "--info", "--json"}, tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    doc = json_document(r.out);
    ASSERT_NE(doc.get("image"), nullptr);
    EXPECT_EQ(doc.get("image")->str, image);
    ASSERT_NE(doc.get("files"), nullptr);
    // The nine names plus the file inside the directory make 10; the directory is not a file.
    EXPECT_EQ(doc.get("files")->num, double(names.size() + 1));
}

} // namespace

namespace {

// Lowest byte first: 1700000000 is 0x6553f100, so four bytes are 00 f1 53 65, and a fifth is 0. A
// size below 8 drops the higher bytes, and size must not exceed 8, since a shift by 64 bits or
// more is undefined.
std::vector<uint8_t> le_bytes(uint64_t value, size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i++) {
        out[i] = uint8_t(value >> (8 * i));
    }
    return out;
}

Node with_attrs(Node node, std::vector<Attr> attrs) {
    // Replaces the node's whole attribute list, so pass every attribute in one call. The node is
    // taken and returned by value, which lets calls nest inside make_dir.
    node.attrs = std::move(attrs);
    return node;
}

// Times as image tools record them: attribute 0x74 (modification) and 0x63
// (creation), 4 or 8 little-endian bytes; other lengths are not times.
Built timed_image() {
    // 4102444800 is above 2147483647, so it catches times cut to a signed 32-bit value.
    // 400000000000 falls in a five-digit year. five.txt holds a plausible time in an unaccepted
    // length.
    return build(
        make_dir("", {with_attrs(make_text("four.txt", "4\n"), {{0x74, le_bytes(1700000000, 4)},
                                                                {0x63, le_bytes(1690000000, 4)}}),
                      with_attrs(make_dir("d"), {{0x74, le_bytes(1600000000, 8)}}),
                      with_attrs(make_text("eight.txt", "8\n"), {{0x74, le_bytes(4102444800, 8)}}),
                      with_attrs(make_text("five.txt", "5\n"), {{0x74, le_bytes(1700000000, 5)}}),
                      with_attrs(make_text("far.txt", "f\n"), {{0x74, le_bytes(400000000000, 8)}}),
                      make_text("none.txt", "n\n")}));
}

TEST(Listing, TimesFromAttributes) {
    Built built = timed_image();
    // Dates are in UTC. Lines follow the name order of the directory, not the order given to
    // make_dir. The time of far.txt is shown as bare seconds, padded to the 19 columns of a date,
    // and five.txt looks the same as a file without attributes.
    expect_outcome(run_on(built, list_args),
                   {0,
                    "d          -  2020-09-13 12:26:40  -                    /d\n"
                    "f          2  2100-01-01 00:00:00  -                    /eight.txt\n"
                    "f          2  400000000000         -                    /far.txt\n"
                    "f          2  -                    -                    /five.txt\n"
                    "f          2  2023-11-14 22:13:20  2023-07-22 04:26:40  /four.txt\n"
                    "f          2  -                    -                    /none.txt\n",
                    ""});
    std::vector<std::string> json_args = list_args;
    json_args.push_back("--json");
    // JSON gives seconds as stored, so the far time needs no special form here.
    expect_outcome(run_on(built, json_args),
                   {0,
                    "{\"entries\":[{\"path\":\"/d\",\"type\":\"dir\",\"mtime\":1600000000},"
                    "{\"path\":\"/eight.txt\",\"type\":\"file\",\"size\":2,\"mtime\":4102444800},"
                    "{\"path\":\"/far.txt\",\"type\":\"file\",\"size\":2,\"mtime\":400000000000},"
                    "{\"path\":\"/five.txt\",\"type\":\"file\",\"size\":2},"
                    "{\"path\":\"/four.txt\",\"type\":\"file\",\"size\":2,\"mtime\":1700000000,"
                    "\"ctime\":1690000000},"
                    "{\"path\":\"/none.txt\",\"type\":\"file\",\"size\":2}]}\n",
                    ""});
}

// Extraction sets each file's modification time from attribute 0x74 unless
// --no-times is given; a time the host cannot take is reported.
TEST(Extraction, TimesFromAttributes) {
    // huge.txt stores 2^64 - 1, which does not fit the host's signed time. The other files check
    // that one such failure does not stop the extraction.
    Built built = build(
        make_dir("", {with_attrs(make_text("four.txt", "4\n"), {{0x74, le_bytes(1700000000, 4)}}),
                      with_attrs(make_text("eight.txt", "8\n"), {{0x74, le_bytes(4102444800, 8)}}),
                      with_attrs(make_text("five.txt", "5\n"), {{0x74, le_bytes(1700000000, 5)}}),
                      with_attrs(make_text("huge.txt", "h\n"), {{0x74, le_bytes(~0ull, 8)}}),
                      make_text("none.txt", "n\n")}));
    // Shared by both runs: neither the failed time nor --no-times changes what is printed on
    // standard output.
    const std::string out = "==>>create file: name = eight.txt\nout/eight.txt\r\n"
                            "==>>create file: name = five.txt\nout/five.txt\r\n"
                            "==>>create file: name = four.txt\nout/four.txt\r\n"
                            "==>>create file: name = huge.txt\nout/huge.txt\r\n"
                            "==>>create file: name = none.txt\nout/none.txt\r\n";
    auto mtime = [](const std::string &path) {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return int64_t(st.st_mtim.tv_sec);
    };
    // Taken before extraction and in whole seconds, like the times read back. A file left with the
    // host's time is at or after it, while one given the 2023 time would be before it.
    int64_t now = time(nullptr);
    {
        temp_dir tmp;
        write_image(tmp / "img", built.image);
        // The failed time makes the status 1. The exact comparison also shows that the ignored
        // five-byte attribute of five.txt produces no message.
        expect_outcome(run_trelvik({"-i", "img", "-x", "out", "-b", "4096"}, tmp.path),
                       {1, out,
                        "can't set the modification time of out/huge.txt to "
                        "18446744073709551615: error=75 (Value too large for defined data "
                        "type)\r\n"});
        EXPECT_EQ(mtime(tmp / "out/four.txt"), 1700000000);
        // The file system of the temporary directory must be able to store times after 2038 for
        // this to hold.
        EXPECT_EQ(mtime(tmp / "out/eight.txt"), 4102444800);
        EXPECT_GE(mtime(tmp / "out/five.txt"), now);
        EXPECT_GE(mtime(tmp / "out/huge.txt"), now);
        EXPECT_GE(mtime(tmp / "out/none.txt"), now);
        // The contents are kept even though the time could not be set.
        EXPECT_EQ(read_file(tmp / "out/huge.txt"), "h\n");
    }
    {
        temp_dir tmp;
        write_image(tmp / "img", built.image);
        // With times off, the huge value is never applied, so the same image now gives status 0
        // and no diagnostics.
        expect_outcome(
            run_trelvik({"-i", "img", "-x", "out", "-b", "4096", "--no-times"}, tmp.path),
            {0, out, ""});
        EXPECT_GE(mtime(tmp / "out/four.txt"), now);
        EXPECT_GE(mtime(tmp / "out/eight.txt"), now);
    }
}

// Directories get their attribute 0x74 time once everything in them is
// written, at any depth; --no-times leaves them as the host sets them.
TEST(Extraction, DirectoryTimesFromAttributes) {
    // Creating e or g inside d updates d's modification time on the host, so a time set on d
    // before its contents would be lost. The nesting checks this at two levels; the directory
    // "none" has no attribute and keeps the host's time.
    Built built = build(
        make_dir("", {with_attrs(make_dir("d", {with_attrs(make_dir("e", {make_text("f", "f\n")}),
                                                           {{0x74, le_bytes(1500000000, 4)}}),
                                                make_text("g", "g\n")}),
                                 {{0x74, le_bytes(1600000000, 8)}}),
                      make_dir("none", {make_text("h", "h\n")})}));
    auto mtime = [](const std::string &path) {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return int64_t(st.st_mtim.tv_sec);
    };
    int64_t now = time(nullptr);
    {
        temp_dir tmp;
        write_image(tmp / "img", built.image);
        // -q removes the lines about created files, so standard output must be empty.
        run_result r = run_trelvik({"-i", "img", "-x", "out", "-b", "4096", "-q"}, tmp.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(mtime(tmp / "out/d"), 1600000000);
        EXPECT_EQ(mtime(tmp / "out/d/e"), 1500000000);
        EXPECT_GE(mtime(tmp / "out/none"), now);
        EXPECT_EQ(read_file(tmp / "out/d/e/f"), "f\n");
    }
    {
        temp_dir tmp;
        write_image(tmp / "img", built.image);
        run_result r =
            run_trelvik({"-i", "img", "-x", "out", "-b", "4096", "-q", "--no-times"}, tmp.path);
        EXPECT_EQ(r.status, 0) << r.err;
        // Both stored times are years before now, so this fails if either was applied.
        EXPECT_GE(mtime(tmp / "out/d"), now);
        EXPECT_GE(mtime(tmp / "out/d/e"), now);
    }
}

// Names in valid UTF-8 are listed as they are; control bytes, bytes that are
// not UTF-8 and backslashes as \xNN, so that no name can drive the terminal.
TEST(Listing, Utf8NamesAsTheyAre) {
    // The second name would clear a terminal's screen. The last is U+009B, valid UTF-8 but a
    // control character that can start a terminal sequence, so both of its bytes are escaped. Its
    // literal is split because "\x9b1" would be read as one longer hex escape.
    Built built = build(make_dir("", {make_text("caf\xc3\xa9 \xe2\x82\xac", "x"),
                                      make_text("\x1b[2Jred", "x"), make_text("a\\\xff", "x"),
                                      make_text("\xc2\x9b"
                                                "1m",
                                                "x")}));
    // Backslash becomes \x5c so that a name containing the text "\xff" can't be confused with the
    // byte 0xff.
    expect_outcome(
        run_on(built, list_args),
        {0,
         "f          1  -                    -                    /\\x1b[2Jred\n"
         "f          1  -                    -                    /a\\x5c\\xff\n"
         "f          1  -                    -                    /caf\xc3\xa9 \xe2\x82\xac\n"
         "f          1  -                    -                    /\\xc2\\x9b1m\n",
         ""});
}

// Two entries of one name in one directory (a damaged image): each is listed
// with its own attributes, the directory with what it holds, as extraction
// reads them.
TEST(Listing, TwoEntriesOfOneName) {
    Built built =
        build(make_dir("", {with_attrs(make_text("a", "a\n"), {{0x74, le_bytes(1700000000, 4)}}),
                            with_attrs(make_dir("b", {make_file("big", pattern(5000))}),
                                       {{0x74, le_bytes(1600000000, 4)}}),
                            make_text("c", "c\n")}));
    // Done after building, so the builder sees distinct names. The new name has the same length
    // and sorts in the same place, before "c". The blocks do not move, so built.layout still
    // describes the image.
    rename_in_root(&built, {{"b", "a"}});
    // A lookup by the path /a can reach one of the two at most. The different times, and /a/big
    // below the directory, show that each line was read from its own entry.
    expect_outcome(run_on(built, list_args),
                   {0,
                    "f          2  2023-11-14 22:13:20  -                    /a\n"
                    "d          -  2020-09-13 12:26:40  -                    /a\n"
                    "f       5000  -                    -                    /a/big\n"
                    "f          2  -                    -                    /c\n",
                    ""});
    run_result r = run_on(built, {"-i", "img", "--info", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    jsoncheck::json doc = json_document(r.out);
    ASSERT_NE(doc.get("map"), nullptr);
    // The map must include the directory's pair and the two blocks of big, which a walk by path
    // could miss if /a resolved to the file.
    EXPECT_EQ(doc.get("map")->str, expected_map(built));
    ASSERT_NE(doc.get("directories"), nullptr);
    EXPECT_EQ(doc.get("directories")->num, 1);
    ASSERT_NE(doc.get("files"), nullptr);
    // The file a, big and c; the directory of the same name is counted separately above.
    EXPECT_EQ(doc.get("files")->num, 3);
}

} // namespace
