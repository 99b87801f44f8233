// Pins the image builder to byte-exact facts of the on-disk format, and checks whole built
// images with a small log reader written here (replaying each pair's valid commits).
#include "image_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace imgbuild;

namespace {

// Copies `n` bytes from offset `off`, so that EXPECT_EQ can compare and print them as a vector;
// the range must lie within the block.
std::vector<uint8_t> block_bytes(const Image &img, uint32_t block, uint32_t off, uint32_t n) {
    std::span<const uint8_t> b = image_block(img, block).subspan(off, n);
    return {b.begin(), b.end()};
}

// ---- a minimal reader ------------------------------------------------------------------------

struct Tagged {
    // Already decoded: the xor with the previous tag is undone before an entry is kept.
    uint32_t tag;
    std::vector<uint8_t> payload;
};

// The entries of every valid commit of `block`, in order (checksum entries left out); stops at
// the first invalid tag, checksum mismatch or entry past the block.
std::vector<Tagged> read_log(const Image &img, uint32_t block) {
    std::span<const uint8_t> b = image_block(img, block);
    uint32_t bs = img.geo.block_size;
    // Entries wait in `pending` until a checksum vouches for them, so a commit that breaks off
    // contributes nothing to `log`.
    std::vector<Tagged> log, pending;
    // The first tag has no predecessor and is stored xored with all ones.
    uint32_t ptag = 0xffffffff;
    // The revision count in bytes 0 to 3 belongs to the first commit's checksum, so two blocks
    // with equal entries but different revisions have different checksums.
    uint32_t crc = crc32(0xffffffff, b.first(4));
    for (uint32_t off = 4; off + 4 <= bs;) {
        uint32_t tag = image_be32(img, block, off) ^ ptag;
        // The top bit marks an invalid tag. tag_dsize counts the tag's own four bytes, so an entry
        // may end exactly at the block end but not past it.
        if (tag >> 31 || off + tag_dsize(tag) > bs) {
            break;
        }
        // The checksum runs over the tag as stored, still xored, not over the decoded value.
        crc = crc32(crc, b.subspan(off, 4));
        // The mask drops the lowest type bit, which carries the next-commit bit, so 0x500 and
        // 0x501 both count as checksum entries.
        if ((tag_type(tag) & 0x7fe) == TYPE_CRC) {
            if (image_le32(img, block, off + 4) != crc) {
                break;
            }
            log.insert(log.end(), pending.begin(), pending.end());
            pending.clear();
            // The next-commit bit flips the top bit of the value the next tag is xored with. After
            // type 0x500 an erased word 0xffffffff decodes with its top bit set; after 0x501 an
            // erased word 0 does. Either way the log ends there unless another commit was written.
            ptag = tag ^ ((tag_type(tag) & 1) << 31);
            // Later commits start from a fresh seed and don't cover the revision count again.
            crc = 0xffffffff;
        } else {
            std::span<const uint8_t> p = b.subspan(off + 4, tag_dsize(tag) - 4);
            crc = crc32(crc, p);
            pending.push_back({tag, {p.begin(), p.end()}});
            ptag = tag;
        }
        off += tag_dsize(tag);
    }
    return log;
}

// The state of one id after replay. A later name, struct or attribute of the same type replaces
// the earlier one, so only the last written values remain.
struct Entry {
    uint32_t name_type = 0;
    std::string name;
    uint32_t struct_type = 0;
    std::vector<uint8_t> st;
    std::map<uint32_t, std::vector<uint8_t>> attrs;
};

struct Pair {
    // The index is the id, so inserting or erasing an element renumbers those after it, just as
    // create and delete entries do in the log.
    std::vector<Entry> entries; // by id
    uint32_t tail_type = 0;
    std::array<uint32_t, 2> tail{BLOCK_NULL, BLOCK_NULL};
};

// The top byte is cast before its shift, since as a plain int a byte of 0x80 or more would not fit
// after `<< 24`. The caller must provide four bytes from `off`.
uint32_t le32(const std::vector<uint8_t> &v, size_t off) {
    return v[off] | v[off + 1] << 8 | v[off + 2] << 16 | uint32_t(v[off + 3]) << 24;
}

// Replays the log of the newer block of a pair (the older one when the newer has no commit).
Pair read_pair(const Image &img, std::array<uint32_t, 2> pair) {
    // The signed difference keeps the order right when the count wraps: with revisions 0xffffffff
    // in pair[0] and 0 in pair[1], 0 - 0xffffffff is 1, so pair[1] is newer. A plain comparison
    // would pick the old block.
    uint32_t r = int32_t(image_le32(img, pair[1], 0) - image_le32(img, pair[0], 0)) > 0;
    std::vector<Tagged> log = read_log(img, pair[r]);
    if (log.empty()) {
        log = read_log(img, pair[1 - r]);
    }
    Pair p;
    for (const Tagged &t : log) {
        uint32_t type = tag_type(t.tag), id = tag_id(t.tag);
        if (type == TYPE_CREATE) {
            // Entries from `id` on move up by one. The id may be at most the current count, which
            // appends at the end.
            p.entries.insert(p.entries.begin() + id, Entry{});
        } else if (type == TYPE_DELETE) {
            p.entries.erase(p.entries.begin() + id);
        } else if ((type & 0x700) == TYPE_SOFTTAIL) {
            // The mask takes soft and hard tails alike; the exact type is kept because dump_dir
            // follows them differently. The last tail in the log wins.
            p.tail_type = type;
            p.tail = {le32(t.payload, 0), le32(t.payload, 4)};
        } else if (type <= TYPE_SUPERBLOCK || (type & 0x700) == 0x200 || (type & 0x700) == 0x300) {
            // Not every id is announced by a create entry: the formatted superblock commit holds
            // just a name and a struct for id 0, so the list grows on demand.
            if (id >= p.entries.size()) {
                p.entries.resize(id + 1);
            }
            Entry &e = p.entries[id];
            if (type <= TYPE_SUPERBLOCK) {
                e.name_type = type;
                e.name.assign(t.payload.begin(), t.payload.end());
            } else if ((type & 0x700) == 0x200) {
                e.struct_type = type;
                e.st = t.payload;
            } else {
                // The low byte of the tag type is the attribute's own type, which serves as the
                // key.
                e.attrs[type & 0xff] = t.payload;
            }
        }
    }
    return p;
}

// Reads a skip-list file by following pointers down from its head, as a reader would.
std::vector<uint8_t> read_ctz(const Image &img, uint32_t head, uint32_t size) {
    std::vector<uint8_t> out;
    uint32_t bs = img.geo.block_size;
    // Each byte is looked up afresh from the head, which is slow but tests the pointers for every
    // position. With size 0 the loop doesn't run, so a null head is not followed.
    for (uint32_t pos = 0; pos < size; pos++) {
        // ctz_index replaces its second argument by the offset inside the block, so it gets copies
        // and `pos` stays intact.
        uint32_t last = size - 1, off = pos;
        uint32_t current = ctz_index(bs, &last), target = ctz_index(bs, &off);
        uint32_t block = head;
        while (current > target) {
            // Takes the longest jump that neither passes the target nor exceeds the pointers this
            // block has. From block 8 to block 5 the distance 3 allows a jump of 2, to block 6;
            // then a jump of 1 reaches block 5.
            uint32_t skip = std::min(31 - uint32_t(std::countl_zero(current - target)),
                                     uint32_t(std::countr_zero(current)));
            // Pointer number `skip` sits at byte 4 * skip and leads 2^skip blocks back.
            block = image_le32(img, block, 4 * skip);
            current -= 1u << skip;
        }
        out.push_back(image_block(img, block)[off]);
    }
    return out;
}

// One line per entry under `dir`: "d path" or "f path size bytes-sum attrs...".
void dump_dir(const Image &img, std::array<uint32_t, 2> pair, const std::string &path,
              std::string *out, int *pairs) {
    // Each round handles one pair of the same directory; `pairs` adds up over the recursion too,
    // so the caller can compare it with the layout's total.
    for (;;) {
        ++*pairs;
        Pair p = read_pair(img, pair);
        for (const Entry &e : p.entries) {
            // The superblock entry shares the root's first pair but is no child of the root.
            if (e.name_type == TYPE_SUPERBLOCK) {
                continue;
            }
            std::string sub = (path == "/" ? "/" : path + "/") + e.name;
            std::string attrs;
            for (const auto &[type, data] : e.attrs) {
                attrs += " " + std::to_string(type) + ":" + std::string(data.begin(), data.end());
            }
            if (e.name_type == TYPE_DIR) {
                *out += "d " + sub + attrs + "\n";
                // A directory's struct holds the two block numbers of its first pair. Descending
                // right here gives the depth-first order that dump_node also produces.
                dump_dir(img, {le32(e.st, 0), le32(e.st, 4)}, sub, out, pairs);
                continue;
            }
            std::vector<uint8_t> data = e.struct_type == TYPE_INLINESTRUCT
                                            ? e.st
                                            : read_ctz(img, le32(e.st, 0), le32(e.st, 4));
            *out += "f " + sub + " " + std::string(data.begin(), data.end()) + attrs + "\n";
        }
        // Only a hard tail continues this directory. A soft tail leads on to another directory's
        // pair, which the recursion reaches through its parent entry; following it here would list
        // its entries twice.
        if (p.tail_type != TYPE_HARDTAIL) {
            return;
        }
        pair = p.tail;
    }
}

// The same lines from the description, for the entries that survive.
void dump_node(const Node &dir, const std::string &path, std::string *out) {
    std::vector<const Node *> kids;
    for (const Node &k : dir.children) {
        if (!k.removed) {
            kids.push_back(&k);
        }
    }
    // Sorts by the builder's own name_compare, so the expected order matches the ids the builder
    // hands out.
    std::stable_sort(kids.begin(), kids.end(), [](const Node *a, const Node *b) {
        return name_compare(a->name, b->name) < 0;
    });
    for (const Node *k : kids) {
        std::string sub = (path == "/" ? "/" : path + "/") + k->name;
        std::string attrs;
        // The map orders attributes by type and lets the last of a repeated type win, as
        // Entry::attrs does on the reading side.
        std::map<uint32_t, std::vector<uint8_t>> sorted;
        for (const Attr &a : k->attrs) {
            sorted[a.type] = a.data;
        }
        for (const auto &[type, data] : sorted) {
            attrs += " " + std::to_string(type) + ":" + std::string(data.begin(), data.end());
        }
        if (k->is_dir) {
            *out += "d " + sub + attrs + "\n";
            dump_node(*k, sub, out);
        } else {
            *out += "f " + sub + " " + std::string(k->data.begin(), k->data.end()) + attrs + "\n";
        }
    }
}

// Each line is 8 bytes, seven digits and a newline, so sizes are easy to work out: 700 lines are
// 5600 bytes, 3000 are 24000. The lines differ, so a swapped or misplaced block shows up in the
// comparison.
std::vector<uint8_t> numbered_lines(unsigned count) {
    std::string text;
    for (unsigned i = 0; i < count; i++) {
        text += std::to_string(1000000 + i) + "\n";
    }
    return bytes_of(text);
}

Node test_tree() {
    Node tagged = make_text("tagged", "attributes");
    // Given in descending type order on purpose for the comparison, since both dumps list
    // attributes in ascending order.
    tagged.attrs = {{0x74, bytes_of("time")}, {0x63, bytes_of("c")}};
    Node rewritten = make_file("rewritten", numbered_lines(700));
    // Older content that must not show up on reading: the replay has to end with the 5600 bytes.
    rewritten.previous = bytes_of("first");
    Node removed = make_text("removed", "gone");
    removed.removed = true;
    // The 40 names alone take 1070 bytes, so this directory cannot fit into one 512-byte block.
    Node many = make_dir("many");
    for (int i = 0; i < 40; i++) {
        many.children.push_back(make_text("file-with-a-longish-name-" + std::to_string(i), "x"));
    }
    return make_dir("",
                    {make_text("ab", "short"), make_text("abc", "longer first"),
                     make_file("empty", {}), tagged, rewritten, removed,
                     make_dir("sub", {make_dir("deeper", {make_file("big", numbered_lines(3000))}),
                                      make_file("forced", bytes_of("ctz"), Form::ctz)}),
                     many});
}

// ---- tests ---------------------------------------------------------------------------------

TEST(builder, crc_matches_known_values) {
    std::vector<uint8_t> abc = bytes_of("abc");
    EXPECT_EQ(crc32(0xffffffff, abc), 0xcadbbe3du);
    // These are the checksum's own bytes in little-endian order. Without a final inversion,
    // running the CRC over them brings it to zero.
    abc.insert(abc.end(), {0x3d, 0xbe, 0xdb, 0xca});
    EXPECT_EQ(crc32(0xffffffff, abc), 0u);
}

TEST(builder, first_tag_of_block_is_stored_xor_all_ones) {
    Image img = image_new({4096, 2, 16});
    MetaWriter w = meta_start(&img, 0, 1);
    // The return value is the entry's offset; the first entry follows the four-byte revision
    // count.
    EXPECT_EQ(meta_append(&w, TYPE_CREATE, 0, {}), 4);
    EXPECT_EQ(w.written[0].tag, 0x40100000u);
    // The tag is stored big-endian: 0x40100000 ^ 0xffffffff is 0xbfefffff.
    EXPECT_EQ(block_bytes(img, 0, 4, 4), (std::vector<uint8_t>{0xbf, 0xef, 0xff, 0xff}));
}

TEST(builder, formatted_superblock_pair_is_byte_exact) {
    BuildOptions opt;
    opt.geo = {4096, 256, 16};
    Built built;
    ASSERT_EQ(build_image(make_dir(""), opt, &built), 0);
    const std::vector<uint8_t> expected = {
        0x02, 0x00, 0x00, 0x00, 0xf0, 0x0f, 0xff, 0xf7, 0x6c, 0x69, 0x74, 0x74, 0x6c,
        0x65, 0x66, 0x73, 0x2f, 0xe0, 0x00, 0x10, 0x00, 0x00, 0x02, 0x00, 0x00, 0x10,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
        0x7f, 0xfe, 0x03, 0x00, 0x00, 0x70, 0x1f, 0xfc, 0x08, 0xe3, 0xa3, 0xb5, 0x19};
    EXPECT_EQ(block_bytes(built.image, 1, 0, 52), expected);
    // The padding claimed by the checksum entry stays erased, like the rest of the block.
    EXPECT_EQ(block_bytes(built.image, 1, 52, 4096 - 52), std::vector<uint8_t>(4096 - 52, 0xff));
    // The older block: same entries under revision 1, with its own checksum.
    EXPECT_EQ(image_le32(built.image, 0, 0), 1u);
    EXPECT_EQ(block_bytes(built.image, 0, 4, 44),
              std::vector<uint8_t>(expected.begin() + 4, expected.begin() + 48));
    // Two entries, the superblock's name and its struct; read_log leaves out the checksum.
    EXPECT_EQ(read_log(built.image, 0).size(), 2u);
    EXPECT_EQ(built.layout.blocks_used, 2u);

    const PairLoc *root = layout_pair(built.layout, "/");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->current, 1u);
    EXPECT_EQ(root->older, 0u);
    EXPECT_EQ(layout_entry(built.layout, "/", TYPE_SUPERBLOCK)->off, 4u);
    EXPECT_EQ(layout_entry(built.layout, "/", TYPE_INLINESTRUCT)->off, 16u);
    // The size 0x10 covers the checksum and padding up to the next multiple of 16: the tag is at
    // 44, and 44 + 4 + 16 = 64.
    EXPECT_EQ(layout_entry(built.layout, "/", TYPE_CRC)->tag, 0x500ffc10u);
}

// Commits whose padding passes 0x3fe bytes are closed by several checksum entries.
TEST(builder, long_padding_is_cut_into_checksum_entries) {
    // Each entry must start where the one before it ends, and the last must end at 2048. In the
    // first case 100 + 4 + 1022 = 1126 and 1126 + 4 + 918 = 2048.
    struct Case {
        uint32_t first;                    // offset of the first checksum tag
        std::vector<uint32_t> offs, sizes; // of each checksum entry
    } cases[] = {
        {100, {100, 1126}, {1022, 918}},
        {2048 - 1030, {1018, 2040}, {1018, 4}},
    };
    // The second case shows why a full 0x3fe is not always taken: 1018 + 4 + 1022 = 2044 would
    // leave 4 bytes, too few for another tag and checksum. Cut to 1018, the first entry ends at
    // 2040 and the last one has its 8 bytes.
    for (const Case &c : cases) {
        Image img = image_new({4096, 1, 2048});
        MetaWriter w = meta_start(&img, 0, 1);
        // The tag is at 4 and the payload at 8, so `first - 8` bytes end exactly where the first
        // checksum tag should go.
        ASSERT_GE(meta_append(&w, TYPE_INLINESTRUCT, 0, std::vector<uint8_t>(c.first - 8)), 0);
        EXPECT_EQ(meta_commit(&w), int(c.first));
        ASSERT_EQ(w.written.size(), 1 + c.offs.size());
        for (size_t i = 0; i < c.offs.size(); i++) {
            EXPECT_EQ(w.written[1 + i].off, c.offs[i]);
            EXPECT_EQ(w.written[1 + i].tag, tag_make(TYPE_CRC, ID_NONE, c.sizes[i]));
        }
        EXPECT_EQ(w.off, 2048u);
        // The reader passes both checksum entries without stopping and still finds the one data
        // entry.
        EXPECT_EQ(read_log(img, 0).size(), 1u);
        // The later entry closes an empty commit of its own: its checksum covers its tag only.
        uint32_t last = c.offs.back();
        EXPECT_EQ(image_le32(img, 0, last + 4),
                  crc32(0xffffffff, image_block(img, 0).subspan(last, 4)));
    }
}

// The next-commit bit makes the word still at the next commit position an invalid tag, so an
// appended commit is needed for the log to go on, whatever the erased value.
TEST(builder, next_commit_bit_follows_erased_value) {
    for (uint8_t erased : {0xff, 0x00}) {
        Image img = image_new({512, 1, 16});
        MetaWriter w = meta_start(&img, 0, 7);
        // Starts at 4 to keep the revision count that meta_start wrote, and comes before the
        // appends so that no entry is overwritten.
        std::fill(img.bytes.begin() + 4, img.bytes.end(), erased);
        meta_append(&w, TYPE_CREATE, 0, {});
        meta_commit(&w);
        // The bit depends on the bytes found after the commit: clear for 0xff, set for 0x00.
        EXPECT_EQ(tag_type(w.written.back().tag), erased ? 0x500u : 0x501u);
        EXPECT_EQ(read_log(img, 0).size(), 1u);
        meta_append(&w, TYPE_REG, 0, bytes_of("a"));
        meta_commit(&w);
        // The second commit was written over the erased word that ended the log before, so its
        // entry now counts as well.
        EXPECT_EQ(read_log(img, 0).size(), 2u) << int(erased);
    }
}

// Each hostile write ends the log after the first, sound commit.
TEST(builder, hostile_writes_end_the_log) {
    struct Case {
        const char *name;
        // Writes whatever follows the first commit; `name` tells the cases apart when one fails.
        void (*second)(MetaWriter *w);
    } cases[] = {
        {"wrong checksum",
         [](MetaWriter *w) {
             meta_append(w, TYPE_REG, 1, bytes_of("b"));
             meta_commit(w, 1);
         }},
        {"no checksum entry", [](MetaWriter *w) { meta_append(w, TYPE_REG, 1, bytes_of("b")); }},
        {"entry past the block",
         [](MetaWriter *w) {
             // The raw append takes a tag whose size doesn't match the payload: it claims 0x3fe
             // bytes in a block of 512, so the reader stops at its bounds check.
             meta_append_raw(w, tag_make(TYPE_INLINESTRUCT, 0, 0x3fe), bytes_of("partial"));
         }},
        {"invalid raw tag",
         [](MetaWriter *w) {
             // The top bit alone ends the log here, as the commit is then closed in the usual way.
             meta_append_raw(w, 0x80000000 | tag_make(TYPE_REG, 1, 1), bytes_of("b"));
             meta_commit(w);
         }},
    };
    for (const Case &c : cases) {
        Image img = image_new({512, 1, 16});
        MetaWriter w = meta_start(&img, 0, 1);
        meta_append(&w, TYPE_REG, 0, bytes_of("a"));
        meta_commit(&w);
        c.second(&w);
        EXPECT_EQ(read_log(img, 0).size(), 1u) << c.name;
    }
    Image img = image_new({512, 1, 16});
    MetaWriter w = meta_start(&img, 0, 1);
    // Entries end 8 bytes before the block end at the latest.
    EXPECT_EQ(meta_append(&w, TYPE_REG, 0, std::vector<uint8_t>(512 - 16 + 1)), ERR_NOSPC);
    // Over the largest payload of 0x3fe, so this is an invalid argument rather than a lack of
    // space, although it would not fit either.
    EXPECT_EQ(meta_append(&w, TYPE_REG, 0, std::vector<uint8_t>(0x3ff)), ERR_INVAL);
    // 496 bytes after the tag at 4 end at 504, leaving exactly the 8 bytes for the checksum entry.
    // That this fits also shows that the two refused appends did not move the write position.
    EXPECT_GE(meta_append(&w, TYPE_REG, 0, std::vector<uint8_t>(512 - 16)), 0);
    EXPECT_EQ(meta_commit(&w), 512 - 8);
}

// Bytes patched at offsets from the layout make a sound commit again once resealed.
TEST(builder, patched_commits_can_be_resealed) {
    Node rewritten = make_text("file", "second");
    rewritten.previous = bytes_of("first");
    Built built;
    ASSERT_EQ(build_image(make_dir("", {rewritten, make_text("other", "x")}), {}, &built), 0);
    Image &img = built.image;
    const EntryLoc *sb = layout_entry(built.layout, "/", TYPE_INLINESTRUCT);
    // The payload starts four bytes after the entry's tag, and the version's lowest byte comes
    // first.
    image_block(img, sb->block)[sb->off + 4] = 1; // version 2.1
    // The patch breaks the first commit's checksum, so nothing in the block is accepted until it
    // is resealed.
    EXPECT_EQ(read_log(img, sb->block).size(), 0u);
    EXPECT_EQ(meta_reseal(&img, sb->block), 2);
    std::vector<Tagged> log = read_log(img, sb->block);
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(le32(log[1].payload, 0), 0x00020001u);

    // A name turned into a directory name; the struct after it still decodes.
    const EntryLoc *name = layout_entry(built.layout, "/file", TYPE_REG);
    // Id and size stay as they were, 1 and the 4 bytes of "file", so no later entry moves.
    ASSERT_EQ(meta_retag(&img, name->block, name->off, tag_make(TYPE_DIR, 1, 4)), 0);
    // An offset that is not the start of an entry is refused.
    EXPECT_EQ(meta_retag(&img, name->block, name->off + 1, 0), ERR_INVAL);
    EXPECT_EQ(read_log(img, name->block).size(), 0u);
    meta_reseal(&img, name->block);
    Pair p = read_pair(img, built.layout.pairs[0].pair);
    EXPECT_EQ(p.entries[1].name_type, TYPE_DIR);
    // Each tag is stored xored with the one before it, so this decodes only if meta_retag also
    // adjusted the stored tag that follows.
    EXPECT_EQ(p.entries[1].st, bytes_of("second"));
    EXPECT_EQ(p.entries[2].name, "other");
}

// Block n > 0 starts with one pointer for each trailing zero bit of n, plus one. Block 1 thus
// holds 4092 data bytes from position 4096 on, and 4096 + 4092 = 8188 is the first byte of block
// 2, at offset 8 behind two pointers. Position 32723 is the last byte of block 7.
TEST(builder, ctz_index_gives_block_and_offset) {
    struct Case {
        uint32_t pos, index, off;
    } cases[] = {{0, 0, 0},     {4095, 0, 4095}, {4096, 1, 4},   {8188, 2, 8},
                 {12276, 3, 4}, {16368, 4, 12},  {32724, 8, 16}, {32723, 7, 4095}};
    for (const Case &c : cases) {
        uint32_t off = c.pos;
        EXPECT_EQ(ctz_index(4096, &off), c.index) << c.pos;
        EXPECT_EQ(off, c.off) << c.pos;
    }
    EXPECT_EQ(ctz_block_count(4096, 0), 0u);
    EXPECT_EQ(ctz_block_count(4096, 4096), 1u);
    EXPECT_EQ(ctz_block_count(4096, 4097), 2u);
}

TEST(builder, ctz_write_lays_pointers_and_data) {
    Image img = image_new({4096, 16, 16});
    std::vector<uint8_t> data = numbered_lines(4500); // 36000 bytes: blocks 0..8
    const std::vector<uint32_t> blocks = {9, 3, 12, 4, 15, 2, 7, 5, 11, 13};
    CtzFile ctz;
    ASSERT_EQ(ctz_write(&img, data, blocks, &ctz), 0);
    // Nine of the ten offered blocks are used: block 8 starts at position 32724 and has room for
    // 4080 bytes, enough to reach 36000.
    EXPECT_EQ(ctz.blocks, std::vector<uint32_t>(blocks.begin(), blocks.begin() + 9));
    // The head is the file's last block, since the pointers lead backwards.
    EXPECT_EQ(ctz.head, 11u);
    // Block 8 has four pointers: to blocks 7, 6, 4 and 0.
    for (uint32_t k = 0; k < 4; k++) {
        EXPECT_EQ(image_le32(img, 11, 4 * k), blocks[8 - (1u << k)]);
    }
    EXPECT_EQ(read_ctz(img, ctz.head, ctz.size), data);

    EXPECT_EQ(ctz_write(&img, data, std::span(blocks).first(8), &ctz), ERR_NOSPC);
    // An empty file takes no blocks, so even an empty block list is enough.
    EXPECT_EQ(ctz_write(&img, {}, {}, &ctz), 0);
    EXPECT_EQ(ctz.head, BLOCK_NULL);
}

TEST(builder, names_sort_bytewise_with_longer_prefix_first) {
    EXPECT_LT(name_compare("abc", "ab"), 0);
    EXPECT_GT(name_compare("ab", "abc"), 0);
    EXPECT_LT(name_compare("B", "a"), 0);
    // Bytes compare as unsigned; as signed chars 0x80 would sort before 0x7f.
    EXPECT_LT(name_compare("a\x7f", "a\x80"), 0);
    EXPECT_EQ(name_compare("same", "same"), 0);
}

// Built trees read back whole, whatever the layout options.
TEST(builder, tree_reads_back_under_every_layout) {
    struct Case {
        const char *name;
        BuildOptions opt;
        // Whether the directory /many is expected to need a second pair.
        bool many_split;
    } cases[4];
    cases[0] = {"compacted, both blocks", {}, false};
    cases[1] = {"appended, one block, split after 2", {}, true};
    cases[1].opt.style = Style::appended;
    cases[1].opt.both_blocks = false;
    cases[1].opt.split_after = 2;
    // Splitting after 2 entries spreads the 40 files of /many over some 20 pairs, which is about
    // 40 blocks before any file data.
    cases[1].opt.geo.block_count = 128;
    cases[2] = {"small blocks, split when full", {}, true};
    cases[2].opt.geo = {512, 256, 64};
    cases[3] = {"revision wraps", {}, false};
    cases[3].opt.rev = 0; // the older block has revision 0xffffffff
    const Node tree = test_tree();
    std::string expected;
    dump_node(tree, "/", &expected);
    for (Case &c : cases) {
        Built built;
        ASSERT_EQ(build_image(tree, c.opt, &built), 0) << c.name;
        std::string got;
        int pairs = 0;
        dump_dir(built.image, {0, 1}, "/", &got, &pairs);
        EXPECT_EQ(got, expected) << c.name;
        // Pairs reached through directory entries and hard tails must be all the pairs in the
        // layout, with none counted twice.
        EXPECT_EQ(size_t(pairs), built.layout.pairs.size()) << c.name;

        // The list threads every pair once, from {0, 1} to a pair without tail.
        std::array<uint32_t, 2> at = {0, 1};
        for (const PairLoc &p : built.layout.pairs) {
            EXPECT_EQ(p.pair, at) << c.name << " " << p.dir;
            // Takes soft and hard tails alike, unlike dump_dir, because the list runs through all
            // directories.
            at = read_pair(built.image, p.pair).tail;
        }
        EXPECT_EQ(at[0], BLOCK_NULL) << c.name;
        EXPECT_EQ(layout_pair(built.layout, "/many", 1) != nullptr, c.many_split) << c.name;

        const FileLoc *big = layout_file(built.layout, "/sub/deeper/big");
        ASSERT_NE(big, nullptr);
        const EntryLoc *st = layout_entry(built.layout, "/sub/deeper/big", TYPE_CTZSTRUCT);
        ASSERT_NE(st, nullptr);
        // The struct's payload begins four bytes after its tag, with the head block first.
        EXPECT_EQ(image_le32(built.image, st->block, st->off + 4), big->ctz.head);
        EXPECT_EQ(big->ctz.blocks.size(), ctz_block_count(c.opt.geo.block_size, 24000));
    }
    // Unsorted names are kept as given when asked.
    BuildOptions opt;
    opt.sort_names = false;
    Built built;
    ASSERT_EQ(build_image(make_dir("", {make_text("b", ""), make_text("a", "")}), opt, &built), 0);
    // Id 0 is the superblock, so the first child has id 1; sorted, it would be "a".
    EXPECT_EQ(read_pair(built.image, {0, 1}).entries[1].name, "b");
}

TEST(builder, impossible_trees_are_refused) {
    auto long_attr = make_text("f", "");
    // One byte over the largest payload of 0x3fe, which is 1022.
    long_attr.attrs = {{1, std::vector<uint8_t>(1023)}};
    auto removed_dir = make_dir("d");
    removed_dir.removed = true;
    // The two space cases are counted in blocks. With 4096-byte blocks, 8200 bytes need three (two
    // hold 8188), which with the root pair makes five, over the limit of 4. The root, "a" and "b"
    // need three pairs, six blocks, over the limit of 5.
    struct Case {
        const char *name;
        Node root;
        uint32_t block_count;
        int err;
    } cases[] = {
        {"duplicate", make_dir("", {make_text("a", ""), make_dir("a")}), 32, ERR_INVAL},
        {"slash", make_dir("", {make_text("a/b", "")}), 32, ERR_INVAL},
        {"dot dot", make_dir("", {make_text("..", "")}), 32, ERR_INVAL},
        {"name too long", make_dir("", {make_text(std::string(256, 'n'), "")}), 32, ERR_INVAL},
        {"attribute too long", make_dir("", {long_attr}), 32, ERR_INVAL},
        {"inline too long",
         make_dir("", {make_file("f", std::vector<uint8_t>(1023), Form::inline_data)}), 32,
         ERR_INVAL},
        {"removed directory", make_dir("", {removed_dir}), 32, ERR_INVAL},
        {"data blocks run out", make_dir("", {make_file("f", std::vector<uint8_t>(8200))}), 4,
         ERR_NOSPC},
        {"pairs run out", make_dir("", {make_dir("a"), make_dir("b")}), 5, ERR_NOSPC},
    };
    for (const Case &c : cases) {
        BuildOptions opt;
        opt.geo.block_count = c.block_count;
        Built built;
        EXPECT_EQ(build_image(c.root, opt, &built), c.err) << c.name;
    }
}

} // namespace
