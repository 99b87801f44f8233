// Images for a device: --like takes the block size, the size and the three
// limits from the superblock of a model image, and the options given win
// over it; the new image's superblock, as trelvik --info reads it, records
// what was asked. The real images beside the project (version 2.0) are used
// in place as models, skipped with a message where they are absent.
#include "pack_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace harness;
using namespace pack_harness;

namespace {

// What a superblock records, as trelvik --info --json shows it.
struct superblock {
    // The order matters: info_of and the want values in like_cases fill these fields by position,
    // and four neighbours of the same type would hide a swap from the compiler.
    uint32_t block_size, block_count, name_max, file_max, attr_max;
    // Compares all five fields, so one EXPECT_EQ covers the geometry and the limits together.
    bool operator==(const superblock &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints the five numbers when a comparison
// fails, in place of raw bytes.
void PrintTo(const superblock &sb, std::ostream *os) {
    *os << "{" << sb.block_size << ", " << sb.block_count << ", " << sb.name_max << ", "
        << sb.file_max << ", " << sb.attr_max << "}";
}

// A relative image name resolves against `cwd`, the test's temporary directory; an absolute one,
// such as a real model's path, works from there too.
superblock info_of(const std::string &image, const std::string &cwd) {
    run_result r = run_trelvik({"-i", image, "--info", "--json"}, cwd);
    EXPECT_EQ(r.status, 0) << image << ": " << r.err;
    jsoncheck::json doc = json_document(r.out);
    // A missing field fails the test but yields 0 instead of dereferencing a null pointer, so the
    // remaining fields are still read and reported.
    auto field = [&](const char *name) {
        const jsoncheck::json *v = doc.get(name);
        EXPECT_NE(v, nullptr) << name;
        return v ? uint32_t(v->num) : 0;
    };
    return {field("block_size"), field("block_count"), field("name_max"), field("file_max"),
            field("attr_max")};
}

// st starts zeroed, so a failed stat gives size 0 as well as a test failure.
off_t size_of(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_size;
}

class PackLikeRealImage : public testing::TestWithParam<const char *> {};

// The expected values are read from the model itself through info_of, so no table of numbers has
// to be kept for the real images.
TEST_P(PackLikeRealImage, NewImageRecordsTheModelsGeometryAndLimits) {
    std::string model = std::string(REAL_IMAGES_DIR) + "/" + GetParam();
    struct stat st;
    if (stat(model.c_str(), &st) != 0) {
        GTEST_SKIP() << "real image " << model
                     << " not found: the shared image folder is not beside the project";
    }
    temp_dir tmp;
    make_tree(tmp / "in", {file("index.html", "<p>new</p>\n"), dir("data")}, {});
    superblock want = info_of(model, tmp.path);
    run_result r = run_pack({"-c", "in", "--like", model, "-i", "new.img", "-q"}, tmp.path);
    // The line about the block size goes to standard error and is expected even with -q, which
    // leaves standard output empty.
    expect_outcome(r, {0, "",
                       "trelvik-pack: " + model + ": block size " +
                           std::to_string(want.block_size) + " found in the superblock (" +
                           std::to_string(want.block_count) + " blocks)\n"});
    EXPECT_EQ(info_of("new.img", tmp.path), want);
    // The cast comes before the multiplication so that the product is computed in off_t and cannot
    // wrap at 32 bits.
    EXPECT_EQ(size_of(tmp / "new.img"), off_t(want.block_size) * want.block_count);
}

// Every version 2.0 image of the shared folder.
INSTANTIATE_TEST_SUITE_P(Real, PackLikeRealImage,
                         testing::Values("esp8266-scope.img", "esp8266-clock.img",
                                         "wordclock-webui.img", "esp32-coffee.img",
                                         "nbiot-softsim.img", "esp32-micropython.img",
                                         "esp32-doom.img", "esp8266-ap.img"),
                         [](const auto &info) {
                             std::string name = info.param;
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter's name, so esp8266-scope.img becomes esp8266scopeimg. Two
                             // images must not shrink to the same name.
                             std::erase_if(name, [](char c) { return !isalnum(c); });
                             return name;
                         });

// err is the whole of standard error, newlines included. Cases with a non-zero status leave want
// empty, since it is compared only after a successful run.
struct like_case {
    const char *name;
    std::vector<std::string> args; // after -c in -i new.img
    int status;
    std::string err;
    superblock want; // of the new image, when written
};

void PrintTo(const like_case &c, std::ostream *os) {
    *os << c.name;
}

// Must stay above like_cases: both are initialised at run time in order of definition, and the
// table copies this string.
const std::string found = "trelvik-pack: model.img: block size 4096 found in the superblock "
                          "(64 blocks)\n";

// The model holds 64 * 4096 = 262144 bytes. With -b 512 that makes 512 blocks; with -s 128K the
// 4096-byte blocks number 131072 / 4096 = 32. A -b of 3000 leaves 1144 bytes over after 87 blocks,
// so that case is refused.
const like_case like_cases[] = {
    {"all_from_the_model", {"--like", "model.img"}, 0, found, {4096, 64, 32, 100000, 100}},
    {"limits_given",
     {"--name-max", "40", "--like", "model.img", "--file-max", "5000", "--attr-max", "0x80"},
     0,
     found,
     {4096, 64, 40, 5000, 128}},
    // The model's bytes in blocks of another size.
    {"block_size_given",
     {"--like", "model.img", "-b", "512"},
     0,
     found,
     {512, 512, 32, 100000, 100}},
    // A -b that finds the model's superblock reads it without looking further.
    {"model_block_size_given",
     {"--like", "model.img", "-b", "4096"},
     0,
     "",
     {4096, 64, 32, 100000, 100}},
    {"size_given", {"--like", "model.img", "-s", "128K"}, 0, found, {4096, 32, 32, 100000, 100}},
    {"block_size_not_dividing_the_models_size",
     {"--like", "model.img", "-b", "3000"},
     1,
     found + "trelvik-pack: -b 3000 does not divide the 262144 bytes that --like gives into "
             "blocks (at least two): give -s too (see trelvik-pack --help)\n",
     {}},
    {"size_not_dividing_the_models_block_size",
     {"--like", "model.img", "-s", "10000"},
     1,
     found + "trelvik-pack: -s must be a whole number of 4096-byte blocks (see trelvik-pack "
             "--help)\n",
     {}},
    {"model_over_the_limits",
     {"--like", "wide.img"},
     255,
     "trelvik-pack: wide.img: block size 4096 found in the superblock (16 blocks)\n"
     "trelvik-pack: wide.img: the superblock records name_max 300, above the filesystem's 255: "
     "give --name-max\n",
     {}},
    {"model_over_the_limits_overridden",
     {"--like", "wide.img", "--name-max", "255"},
     0,
     "trelvik-pack: wide.img: block size 4096 found in the superblock (16 blocks)\n",
     {4096, 16, 255, 2147483647, 1022}},
    {"model_missing",
     {"--like", "none.img"},
     255,
     "trelvik-pack: none.img: No such file or directory\n",
     {}},
    {"model_not_an_image",
     {"--like", "in/a.txt"},
     255,
     "trelvik-pack: in/a.txt: no superblock in blocks 0 and 1 for any block size from 128 to "
     "1048576: give the block size with -b\n",
     {}},
};

class PackLikeTest : public testing::TestWithParam<like_case> {};

// Models made by the image builder: model.img (64 blocks of 4096 bytes,
// limits 32, 100000 and 100) and wide.img (16 blocks, name_max 300, above
// what the filesystem takes).
TEST_P(PackLikeTest, OptionsGivenWinOverTheModel) {
    const like_case &c = GetParam();
    temp_dir tmp;
    imgbuild::BuildOptions opt;
    opt.geo.block_count = 64;
    opt.name_max = 32;
    opt.file_max = 100000;
    opt.attr_max = 100;
    write_image(tmp / "model.img", build(imgbuild::make_dir(""), opt).image);
    // Resets the options, so that the limits set for model.img do not carry over into wide.img.
    opt = {};
    opt.geo.block_count = 16;
    imgbuild::Built wide = build(imgbuild::make_dir(""), opt);
    std::array<uint8_t, 24> record =
        imgbuild::superblock_bytes({.block_size = 4096, .block_count = 16, .name_max = 300});
    // Has to come before wide.image is written out, so that the file carries the name_max of 300.
    patch_entry(&wide, "/", imgbuild::TYPE_INLINESTRUCT, {record.begin(), record.end()});
    write_image(tmp / "wide.img", wide.image);
    // in/a.txt is both the tree to pack and, in model_not_an_image, a model without a superblock.
    make_tree(tmp / "in", {file("a.txt", "alpha\n")}, {});

    std::vector<std::string> args = {"-c", "in", "-i", "new.img", "-q"};
    // The case's own options follow the common ones, each as a separate argument.
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_outcome(run_pack(args, tmp.path), {c.status, "", c.err});
    if (c.status == 0) {
        EXPECT_EQ(info_of("new.img", tmp.path), c.want);
        EXPECT_EQ(size_of(tmp / "new.img"), off_t(c.want.block_size) * c.want.block_count);
    } else {
        // The exact listing shows that a refused run leaves neither new.img nor a temporary file
        // behind.
        EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"in", "model.img", "wide.img"}));
    }
}

// The case names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Like, PackLikeTest, testing::ValuesIn(like_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
