// trelvik on damaged images: --check names each kind of damage with its
// blocks and paths, and --salvage extracts every entry the damage does not
// hold. Images come from the image builder and from the real images beside
// the project (copied into a temporary file, then damaged).
#include "harness.h"
#include "trelvik/image_model.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

using namespace harness;
using namespace imgbuild;

namespace {

std::vector<uint8_t> pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) {
        data[i] = uint8_t(i * seed + i / 251);
    }
    return data;
}

// The tree every case damages: inline and skip-list files at each level,
// and a directory below a directory.
Built sample_image() {
    BuildOptions opt;
    opt.geo = {4096, 32, 16};
    return build(
        make_dir("",
                 {make_text("a.txt", "alpha\n"), make_file("big.bin", pattern(10000, 7), Form::ctz),
                  make_dir("docs", {make_text("notes.txt", "notes\n"),
                                    make_dir("deep", {make_file("pattern.bin", pattern(5000, 3),
                                                                Form::ctz)})}),
                  make_dir("logs", {make_text("day1.log", "day one\n")})}),
        opt);
}

void zero_block(Image *img, uint32_t block) {
    std::span<uint8_t> b = image_block(*img, block);
    std::fill(b.begin(), b.end(), 0);
}

std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A move-state delta: the global state `tag` and `pair`, little-endian.
entry_edit gstate_delta(uint32_t tag, std::array<uint32_t, 2> pair) {
    std::vector<uint8_t> payload = le32(tag);
    for (uint32_t b : pair) {
        std::vector<uint8_t> w = le32(b);
        payload.insert(payload.end(), w.begin(), w.end());
    }
    return {tag_make(TYPE_MOVESTATE, ID_NONE, 12), payload};
}

const PairLoc &pair_of(const Built &b, const std::string &dir) {
    const PairLoc *p = layout_pair(b.layout, dir);
    EXPECT_NE(p, nullptr) << dir;
    return *p;
}

// The pair that comes before `dir`'s first pair on the list.
const PairLoc &pair_before(const Built &b, const std::string &dir) {
    const PairLoc &p = pair_of(b, dir);
    for (size_t i = 1; i < b.layout.pairs.size(); i++) {
        if (b.layout.pairs[i].pair == p.pair) {
            return b.layout.pairs[i - 1];
        }
    }
    ADD_FAILURE() << dir << " is not on the list";
    return p;
}

// Rewrites the tail of the pair before `dir` to skip `dir`'s pair.
void unlink_from_list(Built *b, const std::string &dir) {
    const PairLoc &p = pair_of(*b, dir);
    const EntryLoc *tail = nullptr;
    for (const EntryLoc &e : p.entries) {
        if ((tag_type(e.tag) & ~1u) == TYPE_SOFTTAIL) {
            tail = &e;
        }
    }
    std::vector<uint8_t> next =
        tail ? std::vector<uint8_t>(image_block(b->image, p.current).begin() + tail->off + 4,
                                    image_block(b->image, p.current).begin() + tail->off + 12)
             : le32_pair(BLOCK_NULL, BLOCK_NULL);
    int err =
        relog(b, pair_before(*b, dir),
              [&](const EntryLoc &e, const std::vector<uint8_t> &) -> std::optional<entry_edit> {
                  if ((tag_type(e.tag) & ~1u) != TYPE_SOFTTAIL) {
                      return std::nullopt;
                  }
                  return entry_edit{e.tag, next};
              });
    ASSERT_EQ(err, 0);
}

// Turns the root's entry for `name` from a directory into an 8-byte file,
// so that no directory names the directory's pair; `appended` entries follow
// in a commit of their own.
void unname_dir(Built *b, const std::string &name, const std::vector<entry_edit> &appended = {}) {
    uint32_t id = tag_id(layout_entry(b->layout, "/" + name, TYPE_DIR)->tag);
    int err = relog(
        b, b->layout.pairs.front(),
        [&](const EntryLoc &e, const std::vector<uint8_t> &) -> std::optional<entry_edit> {
            if (tag_id(e.tag) != id || e.path != "/" + name) {
                return std::nullopt;
            }
            if (tag_type(e.tag) == TYPE_DIR) {
                return entry_edit{tag_make(TYPE_REG, id, tag_size(e.tag)), bytes_of(name)};
            }
            if (tag_type(e.tag) == TYPE_DIRSTRUCT) {
                return entry_edit{tag_make(TYPE_INLINESTRUCT, id, 8), le32_pair(0, 0)};
            }
            return std::nullopt;
        },
        appended);
    ASSERT_EQ(err, 0);
}

// Appends a commit holding `delta` to the root pair.
void add_gstate(Built *b, const entry_edit &delta) {
    int err = relog(
        b, b->layout.pairs.front(),
        [](const EntryLoc &, const std::vector<uint8_t> &) { return std::optional<entry_edit>(); },
        {delta});
    ASSERT_EQ(err, 0);
}

struct damage_case {
    const char *name;
    std::function<void(Built *)> damage;
    int check_status;
    // Codes of the findings, each with a path it must name ("" for none).
    std::vector<std::pair<std::string, std::string>> findings;
    int salvage_status;
    // What --salvage writes, from what -x writes of the sound image.
    std::function<tree(const Built &, tree)> salvaged;
};

tree unchanged(const Built &, tree t) {
    return t;
}

const damage_case damage_cases[] = {
    {"CurrentBlockZeroed",
     [](Built *b) { zero_block(&b->image, pair_of(*b, "/docs").current); },
     1,
     {{"other-block", "/docs"}},
     0,
     unchanged},
    {"BothBlocksZeroed",
     [](Built *b) {
         zero_block(&b->image, pair_of(*b, "/docs").current);
         zero_block(&b->image, pair_of(*b, "/docs").older);
     },
     255,
     {{"pair-unreadable", "/docs"}},
     1,
     [](const Built &b, tree t) {
         // /docs is made, but what its pair held is lost; its subdirectory's
         // pair is found by the scan.
         const PairLoc &deep = pair_of(b, "/docs/deep");
         std::string found =
             "lost+found/" + std::to_string(deep.current) + "-" + std::to_string(deep.older);
         tree out;
         for (const auto &[path, what] : t) {
             if (path.rfind("docs/deep", 0) == 0) {
                 out[found + path.substr(9)] = what;
             } else if (path.rfind("docs/", 0) != 0) {
                 out[path] = what;
             }
         }
         out["lost+found"] = "dir";
         return out;
     }},
    {"PairLeftOffTheList",
     [](Built *b) { unlink_from_list(b, "/logs"); },
     1,
     {{"not-listed", "/logs"}},
     0,
     unchanged},
    {"OrphanNotRecorded",
     [](Built *b) { unname_dir(b, "logs"); },
     1,
     {{"orphan", ""}},
     0,
     [](const Built &, tree t) {
         std::erase_if(t, [](const auto &e) { return e.first.rfind("logs", 0) == 0; });
         t["logs"] = "file:" + std::string(8, '\0');
         return t;
     }},
    {"SkipListPointerOutOfRange",
     [](Built *b) {
         const FileLoc *f = layout_file(b->layout, "/big.bin");
         std::span<uint8_t> head = image_block(b->image, f->ctz.head);
         std::vector<uint8_t> far = le32(9999);
         std::copy(far.begin(), far.end(), head.begin());
     },
     1,
     {{"ctz-outside", "/big.bin"}},
     1,
     [](const Built &, tree t) {
         // Block 0 is reached through the head's second pointer; block 1,
         // through the broken one, is not.
         t["big.bin"] = t["big.bin"].substr(0, 5 + 4096);
         return t;
     }},
    {"BlockClaimedTwice",
     [](Built *b) {
         const FileLoc *big = layout_file(b->layout, "/big.bin");
         patch_entry(b, "/docs/deep/pattern.bin", TYPE_CTZSTRUCT, le32_pair(big->ctz.head, 5000));
     },
     1,
     {{"claimed-twice", "/big.bin"}, {"claimed-twice", "/docs/deep/pattern.bin"}},
     0,
     [](const Built &b, tree t) {
         // A list of 5000 bytes ending at big.bin's last block (index 2):
         // read as index 1, whose data follows its one pointer, then block 0
         // of big.bin through that pointer.
         const FileLoc *big = layout_file(b.layout, "/big.bin");
         std::span<const uint8_t> head = image_block(b.image, big->ctz.head);
         std::span<const uint8_t> first = image_block(b.image, big->ctz.blocks[1]);
         std::string bytes(first.begin(), first.end());
         bytes += std::string(head.begin() + 4, head.begin() + 4 + (5000 - 4096));
         t["docs/deep/pattern.bin"] = "file:" + bytes;
         return t;
     }},
    {"PendingMove",
     [](Built *b) {
         uint32_t id = tag_id(layout_entry(b->layout, "/a.txt", TYPE_REG)->tag);
         add_gstate(b, gstate_delta(tag_make(TYPE_DELETE, id, 0), {0, 1}));
     },
     1,
     {{"pending-move", "/a.txt"}},
     0,
     [](const Built &, tree t) {
         // Readers skip the source of a pending move.
         t.erase("a.txt");
         return t;
     }},
    {"ListCycle",
     [](Built *b) {
         // /docs/deep's tail leads back to the superblock pair.
         int err = relog(b, pair_of(*b, "/docs/deep"),
                         [](const EntryLoc &e, const std::vector<uint8_t> &) {
                             return (tag_type(e.tag) & ~1u) == TYPE_SOFTTAIL
                                        ? std::optional(entry_edit{e.tag, le32_pair(0, 1)})
                                        : std::nullopt;
                         });
         ASSERT_EQ(err, 0);
     },
     255,
     {{"list-cycle", ""}},
     1,
     unchanged},
    {"OrphanRecorded",
     [](Built *b) {
         unname_dir(b, "logs", {gstate_delta(0x80000000, {0, 0})});
     },
     1,
     {{"orphan", ""}},
     0,
     [](const Built &, tree t) {
         std::erase_if(t, [](const auto &e) { return e.first.rfind("logs", 0) == 0; });
         t["logs"] = "file:" + std::string(8, '\0');
         return t;
     }},
};

// A tree with each file's size and a checksum of its bytes in place of the
// bytes, for short messages.
std::map<std::string, std::string> digest(const tree &t) {
    std::map<std::string, std::string> out;
    for (const auto &[path, what] : t) {
        if (what.rfind("file:", 0) != 0) {
            out[path] = what;
            continue;
        }
        uint32_t sum = crc32(
            0xffffffff, std::span(reinterpret_cast<const uint8_t *>(what.data()), what.size()));
        out[path] =
            "file of " + std::to_string(what.size() - 5) + " bytes, crc " + std::to_string(sum);
    }
    return out;
}

class DamageTest : public testing::TestWithParam<damage_case> {};

void PrintTo(const damage_case &c, std::ostream *os) {
    *os << c.name;
}

TEST_P(DamageTest, CheckNamesItSalvageGoesPastIt) {
    const damage_case &c = GetParam();
    temp_dir tmp;
    Built b = sample_image();
    write_image(tmp / "sound.img", b.image);
    run_result sound = run_trelvik({"-i", "sound.img", "-x", "full", "-q"}, tmp.path);
    ASSERT_EQ(sound.status, 0) << sound.err;
    tree full = read_tree(tmp / "full");

    c.damage(&b);
    write_image(tmp / "img", b.image);

    // The findings as JSON: each expected code with the path it names.
    run_result js = run_trelvik({"-i", "img", "--check", "--json", "-b", "4096"}, tmp.path);
    EXPECT_EQ(js.status, c.check_status) << js.out << js.err;
    jsoncheck::json doc = json_document(js.out);
    const jsoncheck::json *findings = doc.get("findings");
    ASSERT_NE(findings, nullptr);
    for (const auto &[code, path] : c.findings) {
        bool named = false;
        for (const jsoncheck::json &f : findings->items) {
            if (f.get("code")->str != code) {
                continue;
            }
            for (const jsoncheck::json &p : f.get("paths")->items) {
                named |= p.str == path;
            }
            named |= path.empty();
            EXPECT_FALSE(f.get("blocks")->items.empty()) << code;
        }
        EXPECT_TRUE(named) << code << " naming " << path << " in " << js.out;
    }
    EXPECT_EQ(doc.get("mounts")->truth, c.check_status != 255);
    EXPECT_EQ(doc.get("sound")->truth, false);

    // As text: one line per finding, then the summary.
    run_result text = run_trelvik({"-i", "img", "--check", "-b", "4096"}, tmp.path);
    EXPECT_EQ(text.status, c.check_status);
    size_t lines = std::count(text.out.begin(), text.out.end(), '\n');
    EXPECT_EQ(lines, findings->items.size() + 1) << text.out;
    size_t summary = text.out.rfind("check: ");
    ASSERT_NE(summary, std::string::npos);
    EXPECT_EQ(text.out.find('\n', summary), text.out.size() - 1);
    EXPECT_NE(text.out.substr(summary).find(c.check_status == 255 ? "does not mount" : "mounts"),
              std::string::npos)
        << text.out;
    for (size_t at = 0; at < summary; at = text.out.find('\n', at) + 1) {
        EXPECT_TRUE(text.out.compare(at, 8, "damage: ") == 0 ||
                    text.out.compare(at, 12, "repairable: ") == 0)
            << text.out.substr(at);
    }

    run_result s =
        run_trelvik({"-i", "img", "-x", "out", "--salvage", "-q", "-b", "4096"}, tmp.path);
    EXPECT_EQ(s.status, c.salvage_status) << s.err;
    EXPECT_NE(s.err.find("trelvik: img: salvaged: "), std::string::npos) << s.err;
    EXPECT_EQ(digest(read_tree(tmp / "out")), digest(c.salvaged(b, full))) << s.err;
}

INSTANTIATE_TEST_SUITE_P(Builder, DamageTest, testing::ValuesIn(damage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The lines of the one-block and two-block cases, word for word.
TEST(CheckLines, OlderBlockAndUnreadablePair) {
    temp_dir tmp;
    Built b = sample_image();
    const PairLoc &docs = pair_of(b, "/docs");
    zero_block(&b.image, docs.current);
    write_image(tmp / "img", b.image);
    std::string blocks =
        "{" + std::to_string(docs.pair[0]) + ", " + std::to_string(docs.pair[1]) + "}";
    // The zeroed block's revision is 0: the older block, revision 1, is
    // the current one, and the zeroed one is neither a log nor erased.
    run_result r = run_trelvik({"-i", "img", "--check", "-b", "4096"}, tmp.path);
    expect_outcome(r, {1,
                       "damage: pair " + blocks + ": block " + std::to_string(docs.current) +
                           " (revision 0) holds neither a valid commit nor erased space: the "
                           "pair reads block " +
                           std::to_string(docs.older) +
                           ", revision 1, and has no other copy; if the overwritten block held "
                           "a later state, that state is lost; affects /docs\n"
                           "check: the image mounts; 1 finding (1 damage, 0 repairable on the "
                           "next write); 4 pairs, 3 directories, 5 files, 13 blocks in use\n",
                       ""});

    // A block whose revision is the later one but holds no valid commit: the
    // pair reads the older block, and --salvage says so.
    std::span<uint8_t> cur = image_block(b.image, docs.current);
    std::vector<uint8_t> rev = le32(3);
    std::copy(rev.begin(), rev.end(), cur.begin());
    write_image(tmp / "img", b.image);
    r = run_trelvik({"-i", "img", "--check", "-b", "4096"}, tmp.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "damage: pair " + blocks + ": block " + std::to_string(docs.current) +
                  " (revision 3) holds no valid commit: the pair reads block " +
                  std::to_string(docs.older) + ", revision 1, an older state; affects /docs");
    run_result s =
        run_trelvik({"-i", "img", "-x", "out", "--salvage", "-q", "-b", "4096"}, tmp.path);
    expect_outcome(s, {1, "",
                       "trelvik: img: /docs: pair " + blocks + " is read from block " +
                           std::to_string(docs.older) + ", revision 1, an older state: block " +
                           std::to_string(docs.current) +
                           " holds no valid commit\r\n"
                           "trelvik: img: salvaged: 8 entries extracted (0 cut short), 0 lost, 0 "
                           "found in lost+found\r\n"});

    zero_block(&b.image, docs.current);
    zero_block(&b.image, docs.older);
    write_image(tmp / "img", b.image);
    r = run_trelvik({"-i", "img", "--check", "-b", "4096"}, tmp.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "damage: pair " + blocks + ": neither block holds a valid commit (block " +
                  std::to_string(docs.pair[0]) + " revision 0, block " +
                  std::to_string(docs.pair[1]) +
                  " revision 0): /docs and everything below it are lost; the list of pairs ends "
                  "there: the pairs after it and their part of the global state are not read; "
                  "affects /docs");
    // The core's line about the pair goes to standard error with --check.
    EXPECT_NE(r.err.find(":error: Corrupted dir pair at"), std::string::npos) << r.err;
}

// A sound image checks sound, and --salvage writes what -x writes, with a
// summary line and status 0.
TEST(CheckSound, SampleImage) {
    temp_dir tmp;
    std::string sample = std::string(SAMPLE_IMAGE);
    run_result r = run_trelvik({"-i", sample, "--check"}, tmp.path);
    expect_outcome(r, {0, "check: sound: 6 pairs, 3 directories, 12 files, 17 blocks in use\n",
                       "block size 4096 found in the superblock (32 blocks)\r\n"});
    run_result js = run_trelvik({"-i", sample, "--check", "--json"}, tmp.path);
    EXPECT_EQ(js.status, 0);
    jsoncheck::json doc = json_document(js.out);
    EXPECT_TRUE(doc.get("sound")->truth);
    EXPECT_TRUE(doc.get("findings")->items.empty());
    EXPECT_EQ(doc.get("blocks_used")->num, 17);

    temp_dir other;
    run_result x = run_trelvik({"-i", sample, "-x", "out"}, tmp.path);
    run_result s = run_trelvik({"-i", sample, "-x", "out", "--salvage"}, other.path);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, x.out);
    EXPECT_EQ(s.err, x.err + "trelvik: " + sample +
                         ": salvaged: 15 entries extracted (0 cut short), 0 lost, 0 found in "
                         "lost+found\r\n");
    EXPECT_EQ(digest(read_tree(other / "out")), digest(read_tree(tmp / "out")));
}

// No mode changes the image: bytes and modification time stay.
TEST(CheckReadOnly, ImageUnchanged) {
    temp_dir tmp;
    Built b = sample_image();
    zero_block(&b.image, pair_of(b, "/docs").current);
    zero_block(&b.image, pair_of(b, "/docs").older);
    write_image(tmp / "img", b.image);
    struct timespec old_time = {1000000000, 0};
    const struct timespec times[2] = {old_time, old_time};
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "img").c_str(), times, 0), 0);
    const std::vector<std::vector<std::string>> runs = {
        {"--check"},   {"--check", "--json"},   {"-x", "o1", "--salvage"},
        {"--history"}, {"--history", "--json"}, {"-x", "o2", "--recover"}};
    for (const auto &args : runs) {
        std::vector<std::string> all = {"-i", "img", "-b", "4096"};
        all.insert(all.end(), args.begin(), args.end());
        run_trelvik(all, tmp.path);
        EXPECT_EQ(read_file(tmp / "img"), as_text(b.image.bytes)) << args[0];
        struct stat st;
        ASSERT_EQ(stat((tmp / "img").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, old_time.tv_sec) << args[0];
    }
}

} // namespace

namespace {

struct real_damage {
    const char *file;
    uint32_t block_size;
};

void PrintTo(const real_damage &r, std::ostream *os) {
    *os << r.file;
}

// The image's bytes, and the model read from them.
struct real_copy {
    std::vector<uint8_t> bytes;
    image_model model;
};

real_copy read_real(const std::string &path, uint32_t block_size) {
    real_copy c;
    std::string bytes = read_file(path);
    c.bytes.assign(bytes.begin(), bytes.end());
    c.model = read_model(c.bytes, block_size, uint32_t(c.bytes.size() / block_size), 16);
    return c;
}

class RealDamageTest : public testing::TestWithParam<real_damage> {
  protected:
    std::string path;
    void SetUp() override {
        path = std::string(REAL_IMAGES_DIR) + "/" + GetParam().file;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            GTEST_SKIP() << "real image " << path
                         << " not found: the shared image folder is not beside the project";
        }
    }
};

// Sound as it comes; --salvage writes what -x writes.
TEST_P(RealDamageTest, SoundAndSalvagedAsExtracted) {
    temp_dir a, b;
    std::string bs = std::to_string(GetParam().block_size);
    run_result r = run_trelvik({"-i", path, "--check", "-b", bs}, a.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("check: sound: ", 0), 0u) << r.out;
    run_result x = run_trelvik({"-i", path, "-x", "out", "-b", bs}, a.path);
    run_result s = run_trelvik({"-i", path, "-x", "out", "-b", bs, "--salvage"}, b.path);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, x.out);
    EXPECT_EQ(digest(read_tree(b / "out")), digest(read_tree(a / "out")));
}

// Both blocks of the first subdirectory's pair zeroed: the check names the
// pair and the directory and the image does not mount; --salvage writes
// every entry outside the directory as -x wrote it from the sound image,
// and the files of its subdirectories under lost+found.
TEST_P(RealDamageTest, DirectoryPairZeroed) {
    uint32_t bs = GetParam().block_size;
    real_copy img = read_real(path, bs);
    const model_entry *dir = nullptr;
    for (const model_entry &e : img.model.entries) {
        if (e.is_dir && !e.path.empty() && !e.pairs.empty()) {
            dir = &e;
            break;
        }
    }
    if (!dir) {
        GTEST_SKIP() << "no subdirectory";
    }
    temp_dir tmp;
    ASSERT_EQ(
        run_trelvik({"-i", path, "-x", "full", "-q", "-b", std::to_string(bs)}, tmp.path).status,
        0);
    tree full = read_tree(tmp / "full");
    std::string damaged = img.model.entries.empty() ? "" : dir->path;
    for (lfs_block_t blk : dir->pairs[0]) {
        std::fill_n(img.bytes.begin() + size_t(blk) * bs, bs, 0);
    }
    write_file(tmp / "img", as_text(img.bytes));

    run_result r =
        run_trelvik({"-i", "img", "--check", "--json", "-b", std::to_string(bs)}, tmp.path);
    EXPECT_EQ(r.status, 255);
    jsoncheck::json doc = json_document(r.out);
    ASSERT_NE(doc.get("findings"), nullptr);
    ASSERT_FALSE(doc.get("findings")->items.empty());
    const jsoncheck::json &f = doc.get("findings")->items[0];
    EXPECT_EQ(f.get("code")->str, "pair-unreadable");
    ASSERT_EQ(f.get("paths")->items.size(), 1u);
    EXPECT_EQ(f.get("paths")->items[0].str, damaged);

    run_result s = run_trelvik(
        {"-i", "img", "-x", "out", "-q", "-b", std::to_string(bs), "--salvage"}, tmp.path);
    EXPECT_EQ(s.status, 1) << s.err;
    tree got = read_tree(tmp / "out");
    std::string under = damaged.substr(1) + "/";
    for (const auto &[rel, what] : full) {
        if (rel.rfind(under, 0) != 0) {
            EXPECT_EQ(got.count(rel), 1u) << rel;
            EXPECT_TRUE(got[rel] == what) << rel;
            continue;
        }
        // Below a subdirectory of the damaged one: in lost+found.
        size_t sub = rel.find('/', under.size());
        if (sub == std::string::npos || what == "dir") {
            continue;
        }
        std::string rest = rel.substr(under.size());
        bool found = false;
        for (const auto &[g, w] : got) {
            found |= g.rfind("lost+found/", 0) == 0 && g.size() > rest.size() &&
                     g.compare(g.size() - rest.size(), rest.size(), rest) == 0 && w == what;
        }
        EXPECT_TRUE(found) << rel << " not found in lost+found";
    }
}

// The current block of a pair whose both blocks hold a log zeroed: the pair
// reads the other block, the check names the pair and its directory, and
// --salvage writes every entry outside that directory as before.
TEST_P(RealDamageTest, CurrentBlockZeroed) {
    uint32_t bs = GetParam().block_size;
    real_copy img = read_real(path, bs);
    const model_pair *pair = nullptr;
    const model_entry *dir = nullptr;
    for (const auto &[key, p] : img.model.pairs) {
        const model_entry *d = img.model.dir_of(key);
        // A subdirectory's pair rather than the root's, when there is one.
        if (d && p.logs[0].valid() && p.logs[1].valid() &&
            (!pair || (dir->path.empty() && !d->path.empty()))) {
            pair = &p;
            dir = d;
        }
    }
    if (!pair) {
        GTEST_SKIP() << "no pair with a log in both blocks";
    }
    temp_dir tmp;
    ASSERT_EQ(
        run_trelvik({"-i", path, "-x", "full", "-q", "-b", std::to_string(bs)}, tmp.path).status,
        0);
    tree full = read_tree(tmp / "full");
    std::fill_n(img.bytes.begin() + size_t(pair->current_block()) * bs, bs, 0);
    write_file(tmp / "img", as_text(img.bytes));

    run_result r =
        run_trelvik({"-i", "img", "--check", "--json", "-b", std::to_string(bs)}, tmp.path);
    jsoncheck::json doc = json_document(r.out);
    bool named = false;
    for (const jsoncheck::json &f : doc.get("findings")->items) {
        named |= f.get("code")->str == "other-block" && !f.get("paths")->items.empty() &&
                 f.get("paths")->items[0].str == (dir->path.empty() ? "/" : dir->path);
    }
    EXPECT_TRUE(named) << r.out;

    run_result s = run_trelvik(
        {"-i", "img", "-x", "out", "-q", "-b", std::to_string(bs), "--salvage"}, tmp.path);
    EXPECT_NE(s.err.find("salvaged: "), std::string::npos) << s.err;
    if (dir->path.empty()) {
        return; // everything hangs on the root's older state
    }
    tree got = read_tree(tmp / "out");
    std::string under = dir->path.substr(1) + "/";
    for (const auto &[rel, what] : full) {
        // Entries of the directory itself read from the older block may
        // differ; everything in other directories is as it was.
        std::string parent = rel.substr(0, rel.rfind('/') + 1);
        if (parent == under) {
            continue;
        }
        EXPECT_TRUE(got.count(rel) && got[rel] == what) << rel;
    }
}

const real_damage real_damages[] = {
    {"esp8266-scope.img", 8192}, {"esp8266-clock.img", 8192}, {"wordclock-webui.img", 4096},
    {"esp32-coffee.img", 4096},  {"nbiot-softsim.img", 4096}, {"esp32-micropython.img", 4096},
    {"esp32-doom.img", 4096},    {"esp8266-ap.img", 4096},
};

INSTANTIATE_TEST_SUITE_P(Real, RealDamageTest, testing::ValuesIn(real_damages),
                         [](const auto &info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

// The case of the report: blocks 5 and 6 of esp32-coffee, the pair of
// /html_fragments, overwritten. Every other entry is extracted, and the line
// names the directory.
TEST(RealDamage, CoffeeBlocks5And6) {
    std::string path = std::string(REAL_IMAGES_DIR) + "/esp32-coffee.img";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        GTEST_SKIP() << "real image " << path << " not found";
    }
    temp_dir tmp;
    std::string bytes = read_file(path);
    std::fill_n(bytes.begin() + 5 * 4096, 2 * 4096, '\x5a');
    write_file(tmp / "img", bytes);
    run_result r = run_trelvik({"-i", "img", "--check"}, tmp.path);
    expect_outcome(
        r, {255,
            "damage: pair {5, 6}: neither block holds a valid commit (block 5 revision "
            "1515870810, block 6 revision 1515870810): /html_fragments and everything below it "
            "are lost; the list of pairs ends there: the pairs after it and their part of the "
            "global state are not read; affects /html_fragments\n"
            "check: the image does not mount (error=-84); 1 finding (1 damage, 0 repairable on "
            "the next write); 7 pairs, 6 directories, 17 files, 112 blocks in use\n",
            "block size 4096 found in the superblock (160 blocks)\r\n"
            "@CORE@:error: Corrupted dir pair at {0x5, 0x6}\n"});
    run_result s = run_trelvik({"-i", "img", "-x", "out", "-q", "--salvage"}, tmp.path);
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("trelvik: img: /html_fragments: the directory cannot be read "
                         "(error=-84): lost\r\n"
                         "trelvik: img: salvaged: 23 entries extracted (0 cut short), 1 lost, 0 "
                         "found in lost+found\r\n"),
              std::string::npos)
        << s.err;
    EXPECT_EQ(read_tree(tmp / "out").size(), 23u);
}

} // namespace
