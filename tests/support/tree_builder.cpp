// Whole images from a tree description.
//
// Directories are laid out depth first in listing order: each directory's pairs are allocated
// together (its first pair, then one more per hard tail), then its entries' data blocks and
// subdirectories in turn. The superblock pair {0, 1} comes first and holds the superblock entry
// at id 0 and the root's entries from id 1. Every pair's tail names the next pair in that
// order: a hard tail within a directory, a soft tail to the next directory; the last pair has
// none.
#include "image_builder.h"
#include "image_bytes.h"

#include <algorithm>
#include <cstring>

namespace imgbuild {

namespace {

// One directory entry as the log will hold it. The payload in `first` goes out with the name;
// `final` follows in a later commit and stays empty, with `final_type` 0, unless the node has
// previous contents. Both hold placeholders of the right size until plan_dir has written the data
// they point to. `node` points into the caller's tree, so that tree must outlive the build.
struct PlannedEntry {
    const Node *node;
    std::string path;
    uint32_t first_type; // struct written with the entry
    std::vector<uint8_t> first;
    uint32_t final_type; // struct of a later rewrite (files with previous contents)
    std::vector<uint8_t> final;
};

// One metadata pair to be written. `part` is 0 for the first pair of a directory and counts up
// along its hard tails. An entry's index gives its id, shifted by one in the superblock pair, so
// the order of `entries` must not change between measuring and writing.
struct PlannedPair {
    std::string dir;
    uint32_t part = 0;
    bool superblock = false;
    Style style = Style::compacted;
    std::vector<PlannedEntry> entries;
    std::array<uint32_t, 2> pair{BLOCK_NULL, BLOCK_NULL};
    uint32_t tail_type = 0; // 0: no tail
    std::array<uint32_t, 2> tail{BLOCK_NULL, BLOCK_NULL};
};

// The payload of a directory struct or a tail: both block numbers, little-endian. It is always 8
// bytes, the size of the placeholder used while pairs are cut.
std::vector<uint8_t> pair_bytes(const std::array<uint32_t, 2> &pair) {
    std::vector<uint8_t> out(8);
    put_le32(std::span(out), pair[0]);
    put_le32(std::span(out).subspan(4), pair[1]);
    return out;
}

// Writes the log of `p` into `block`: every commit, or only the first one. Records each tag in
// `locs` when given. Returns 0 or ERR_NOSPC.
int write_log(Image *img, uint32_t block, uint32_t rev, const PlannedPair &p,
              const BuildOptions &opt, bool first_only, std::vector<EntryLoc> *locs) {
    MetaWriter w = meta_start(img, block, rev);
    size_t done = 0;
    // Gives `path` to every tag written since the last call. `done` is the count of tags already
    // handled, so this must run after each append or commit, before a tag of another path is
    // written. One commit can add several checksum entries, hence the loop.
    auto note = [&](const std::string &path) {
        for (; done < w.written.size(); done++) {
            const Written &x = w.written[done];
            if (locs) {
                locs->push_back({path, block, x.off, x.tag, x.commit});
            }
        }
    };
    // meta_append returns the tag's offset on success; this reduces it to 0 so that callers can
    // treat any nonzero result as an error.
    auto append = [&](uint32_t type, uint32_t id, std::span<const uint8_t> payload,
                      const std::string &path) {
        int res = meta_append(&w, type, id, payload);
        note(path);
        return res < 0 ? res : 0;
    };
    auto commit = [&] {
        if (opt.crc_entries) {
            const std::array<uint8_t, 8> payload = {0x10, 0, 0, 0, 0x5a, 0xa5, 0x0f, 0xf0};
            int res = meta_append(&w, TYPE_CRC_ENTRY, ID_NONE, payload);
            note(p.dir);
            if (res < 0) {
                return res;
            }
        }
        int res = meta_commit(&w);
        note(p.dir);
        return res < 0 ? res : 0;
    };
    // Name, struct and attributes of entry i.
    auto put_entry = [&](size_t i) {
        const PlannedEntry &e = p.entries[i];
        // Id 0 of the superblock pair belongs to the superblock entry, so entry 2 there gets id 3,
        // while in other pairs it gets id 2.
        uint32_t id = uint32_t(i) + (p.superblock ? 1 : 0);
        int err = append(e.node->is_dir ? TYPE_DIR : TYPE_REG, id, bytes_of(e.node->name), e.path);
        if (!err) {
            err = append(e.first_type, id, e.first, e.path);
        }
        for (const Attr &a : e.node->attrs) {
            if (!err) {
                err = append(TYPE_USERATTR + a.type, id, a.data, e.path);
            }
        }
        return err;
    };
    Superblock sb;
    sb.version = opt.version;
    sb.block_size = img->geo.block_size;
    sb.block_count = img->geo.block_count;
    sb.name_max = opt.name_max;
    sb.file_max = opt.file_max;
    sb.attr_max = opt.attr_max;
    const std::array<uint8_t, 24> sbytes = superblock_bytes(sb);

    int err = 0;
    // First commit: the superblock entry, the entries when compacted, the tail.
    if (p.superblock) {
        // The appended style creates each id explicitly, the superblock's too; the compacted style
        // writes no create tags.
        if (p.style == Style::appended) {
            err = append(TYPE_CREATE, 0, {}, p.dir);
        }
        if (!err) {
            err = append(TYPE_SUPERBLOCK, 0, MAGIC, p.dir);
        }
        if (!err) {
            err = append(TYPE_INLINESTRUCT, 0, sbytes, p.dir);
        }
    }
    if (p.style == Style::compacted) {
        for (size_t i = 0; i < p.entries.size() && !err; i++) {
            err = put_entry(i);
        }
    }
    // The tail belongs to the first commit, so a block that gets only that commit still links to
    // the next pair.
    if (!err && p.tail_type) {
        err = append(p.tail_type, ID_NONE, pair_bytes(p.tail), p.dir);
    }
    if (!err) {
        err = commit();
    }
    // For an appended pair this leaves a block without any entries; for a compacted one it holds
    // all entries with their first contents.
    if (err || first_only) {
        return err;
    }
    // Appended: one commit per entry, each creating its id at the end.
    if (p.style == Style::appended) {
        for (size_t i = 0; i < p.entries.size() && !err; i++) {
            uint32_t id = uint32_t(i) + (p.superblock ? 1 : 0);
            err = append(TYPE_CREATE, id, {}, p.entries[i].path);
            if (!err) {
                err = put_entry(i);
            }
            if (!err) {
                err = commit();
            }
        }
    }
    // History: rewrites, then removals from the highest id down so that lower ids stay put.
    for (size_t i = 0; i < p.entries.size() && !err; i++) {
        const PlannedEntry &e = p.entries[i];
        if (e.node->previous) {
            uint32_t id = uint32_t(i) + (p.superblock ? 1 : 0);
            err = append(e.final_type, id, e.final, e.path);
            if (!err) {
                err = commit();
            }
        }
    }
    // The test comes before the decrement, so index 0 is still visited and an empty pair ends the
    // loop at once. A file with previous contents that is also removed has been rewritten by now.
    for (size_t i = p.entries.size(); i-- > 0 && !err;) {
        const PlannedEntry &e = p.entries[i];
        if (e.node->removed) {
            uint32_t id = uint32_t(i) + (p.superblock ? 1 : 0);
            err = append(TYPE_DELETE, id, {}, e.path);
            if (!err) {
                err = commit();
            }
        }
    }
    return err;
}

// State of one build. plan_dir must run first: it fills `pairs`, hands out blocks and writes file
// data. write_pairs then writes the metadata, which needs the block numbers of children, skip
// lists and following pairs.
struct Builder {
    const BuildOptions &opt;
    Image img;
    Layout lay;
    std::vector<PlannedPair> pairs; // list order
    // Lowest block not yet handed out. Blocks are never given back, so after the build this is the
    // number of blocks used.
    uint32_t next_block = 0;
    // Largest size, inclusive, at which a file of automatic form is stored inline.
    uint32_t inline_max = 0;

    int alloc(uint32_t *block) {
        if (next_block >= img.geo.block_count) {
            return ERR_NOSPC;
        }
        *block = next_block++;
        return 0;
    }

    // Whether pair `p` (with a tail, struct payloads at their final sizes) fits one block.
    bool fits(const PlannedPair &p) {
        // Dry run of the complete log, history included, on a one-block scratch image. A tail is
        // assumed because it is not yet known whether another pair follows; hard and soft tails
        // take the same space. Any error counts as not fitting.
        Geometry g = img.geo;
        g.block_count = 1;
        Image scratch = image_new(g);
        PlannedPair q = p;
        q.tail_type = TYPE_SOFTTAIL;
        return write_log(&scratch, 0, 0, q, opt, false, nullptr) == 0;
    }

    // Chooses the struct of a file with contents `data`: its type and payload. A skip list is
    // written now when `write` is set (else the payload is a placeholder of the right size) and
    // recorded in the layout under `record` when that is given.
    int file_struct(const Node &n, const std::vector<uint8_t> &data, bool write,
                    const std::string *record, uint32_t *type, std::vector<uint8_t> *payload) {
        // An explicit inline form ignores `inline_max` and is bound by PAYLOAD_MAX alone, since
        // the contents must fit one tag.
        bool inl =
            n.form == Form::inline_data || (n.form == Form::automatic && data.size() <= inline_max);
        if (inl) {
            if (data.size() > PAYLOAD_MAX) {
                return ERR_INVAL;
            }
            *type = TYPE_INLINESTRUCT;
            *payload = data;
            return 0;
        }
        if (data.size() > opt.file_max) {
            return ERR_INVAL;
        }
        *type = TYPE_CTZSTRUCT;
        // Head block and file size take 4 bytes each, so the placeholder measures the same as the
        // real payload.
        payload->assign(8, 0);
        if (!write) {
            return 0;
        }
        // One block number per block of the skip list, taken in rising order. A 20000-byte file in
        // 4096-byte blocks needs 5.
        std::vector<uint32_t> blocks(ctz_block_count(img.geo.block_size, uint32_t(data.size())));
        for (uint32_t &b : blocks) {
            int err = alloc(&b);
            if (err) {
                return err;
            }
        }
        CtzFile ctz;
        int err = ctz_write(&img, data, blocks, &ctz);
        if (err) {
            return err;
        }
        put_le32(std::span(*payload), ctz.head);
        put_le32(std::span(*payload).subspan(4), ctz.size);
        // Callers pass no `record` for previous contents, so the layout lists only the skip list
        // that the file ends up with.
        if (record) {
            lay.files.push_back({*record, ctz});
        }
        return 0;
    }

    // Checks a child before anything is planned for it. The root does not pass through here, which
    // is why its name may be empty.
    int check_node(const Node &n) {
        // The explicit length 2 keeps the NUL in the set of refused characters; a plain literal
        // would end before it.
        if (n.name.empty() || n.name.size() > opt.name_max || n.name == "." || n.name == ".." ||
            n.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
            return ERR_INVAL;
        }
        for (const Attr &a : n.attrs) {
            if (a.data.size() > std::min(opt.attr_max, PAYLOAD_MAX)) {
                return ERR_INVAL;
            }
        }
        // Only files get a second struct in plan_dir, so a directory has no history to write.
        if (n.is_dir && (n.removed || n.previous)) {
            return ERR_INVAL;
        }
        return 0;
    }

    // Plans and writes the data of directory `dir` at `path` and everything below it; its
    // first pair goes to `first`.
    int plan_dir(const Node &dir, const std::string &path, std::array<uint32_t, 2> *first) {
        std::vector<const Node *> kids;
        for (const Node &k : dir.children) {
            int err = check_node(k);
            if (err) {
                return err;
            }
            kids.push_back(&k);
        }
        // Sorting a copy brings equal names side by side, so duplicates are found even when the
        // given order is kept. Removed files count too: a name cannot be used once for a removed
        // file and again for a live one.
        std::vector<const Node *> sorted = kids;
        auto less = [](const Node *a, const Node *b) { return name_compare(a->name, b->name) < 0; };
        std::stable_sort(sorted.begin(), sorted.end(), less);
        for (size_t i = 1; i < sorted.size(); i++) {
            if (name_compare(sorted[i - 1]->name, sorted[i]->name) == 0) {
                return ERR_INVAL;
            }
        }
        if (opt.sort_names) {
            kids = sorted;
        }
        // The root path already ends in a slash: "docs" becomes "/docs", and its child "deep"
        // becomes "/docs/deep".
        std::string prefix = path == "/" ? "/" : path + "/";
        // An inherited style comes from the build options, not from the parent directory.
        Style style = dir.style != Style::inherit ? dir.style : opt.style;
        // Zero falls back to the options; zero there too means that only the block size limits a
        // pair.
        uint32_t split_after = dir.split_after ? dir.split_after : opt.split_after;

        // Cut the entries into pairs: at most split_after each, as many as fit a block.
        size_t begin = pairs.size();
        // The first pair is added before any entry is seen, so an empty directory has one as well.
        pairs.push_back({});
        pairs.back().dir = path;
        pairs.back().superblock = path == "/";
        pairs.back().style = style;
        for (const Node *k : kids) {
            PlannedEntry e{k, prefix + k->name, 0, {}, 0, {}};
            if (k->is_dir) {
                e.first_type = TYPE_DIRSTRUCT;
                e.first.assign(8, 0);
            } else {
                // No blocks are taken in this pass, because the directory's pairs must get theirs
                // before its data does. With previous contents, those become the first struct and
                // the current data the final one.
                int err = file_struct(*k, k->previous ? *k->previous : k->data, false, nullptr,
                                      &e.first_type, &e.first);
                if (!err && k->previous) {
                    err = file_struct(*k, k->data, false, nullptr, &e.final_type, &e.final);
                }
                if (err) {
                    return err;
                }
            }
            PlannedPair *cur = &pairs.back();
            // With a limit of 3, eight entries are cut into pairs of 3, 3 and 2.
            if (split_after && cur->entries.size() >= split_after) {
                PlannedPair next;
                next.dir = path;
                next.part = cur->part + 1;
                next.style = style;
                pairs.push_back(next);
                // The push may have moved the vector's elements, so the pointer is taken again.
                cur = &pairs.back();
            }
            cur->entries.push_back(e);
            // The entry is added first and measured in place. If the pair overflows, the entry
            // moves to a new pair; one that overflows a pair on its own cannot be placed at all.
            if (!fits(*cur)) {
                if (cur->entries.size() == 1) {
                    return ERR_NOSPC;
                }
                cur->entries.pop_back();
                PlannedPair next;
                next.dir = path;
                next.part = cur->part + 1;
                next.style = style;
                next.entries.push_back(e);
                pairs.push_back(next);
            }
        }
        size_t end = pairs.size();
        for (size_t i = begin; i < end; i++) {
            // The root is planned first, while `next_block` is 0, so its first pair gets blocks 0
            // and 1.
            for (uint32_t &b : pairs[i].pair) {
                int err = alloc(&b);
                if (err) {
                    return err;
                }
            }
        }
        *first = pairs[begin].pair;

        // Data blocks and subdirectories, in listing order.
        for (size_t i = begin; i < end; i++) {
            for (size_t j = 0; j < pairs[i].entries.size(); j++) {
                // Works on a copy and stores it back at the end: planning a subdirectory appends
                // to `pairs`, which can move the elements and would leave a reference dangling.
                // `end` was fixed earlier, so the loop does not reach the pairs added by children.
                PlannedEntry e = pairs[i].entries[j];
                const Node &k = *e.node;
                int err = 0;
                if (k.is_dir) {
                    std::array<uint32_t, 2> child;
                    err = plan_dir(k, e.path, &child);
                    e.first = pair_bytes(child);
                } else {
                    const std::string *record = k.previous ? nullptr : &e.path;
                    err = file_struct(k, k.previous ? *k.previous : k.data, true, record,
                                      &e.first_type, &e.first);
                    if (!err && k.previous) {
                        err = file_struct(k, k.data, true, &e.path, &e.final_type, &e.final);
                    }
                }
                if (err) {
                    return err;
                }
                pairs[i].entries[j] = e;
            }
        }
        return 0;
    }

    // Links the pairs and writes their logs. It runs after all planning, since a tail needs the
    // block numbers of the pair after it.
    int write_pairs() {
        for (size_t i = 0; i + 1 < pairs.size(); i++) {
            // A part above 0 continues the same directory; part 0 starts the next one.
            pairs[i].tail_type = pairs[i + 1].part > 0 ? TYPE_HARDTAIL : TYPE_SOFTTAIL;
            pairs[i].tail = pairs[i + 1].pair;
        }
        for (const PlannedPair &p : pairs) {
            PairLoc loc{p.dir, p.part, p.pair, p.pair[0], BLOCK_NULL, {}};
            // The second block becomes the current one with the full log. The first gets only the
            // first commit, at a revision one lower, and its tags are not recorded in the layout.
            if (opt.both_blocks) {
                loc.current = p.pair[1];
                loc.older = p.pair[0];
                int err = write_log(&img, loc.older, opt.rev - 1, p, opt, true, nullptr);
                if (err) {
                    return err;
                }
            }
            int err = write_log(&img, loc.current, opt.rev, p, opt, false, &loc.entries);
            if (err) {
                return err;
            }
            lay.pairs.push_back(std::move(loc));
        }
        return 0;
    }
};

} // namespace

std::vector<uint8_t> bytes_of(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

Node make_dir(std::string name, std::vector<Node> children) {
    Node n;
    n.name = std::move(name);
    n.is_dir = true;
    n.children = std::move(children);
    return n;
}

Node make_file(std::string name, std::vector<uint8_t> data, Form form) {
    Node n;
    n.name = std::move(name);
    n.data = std::move(data);
    n.form = form;
    return n;
}

Node make_text(std::string name, std::string_view text) {
    return make_file(std::move(name), bytes_of(text));
}

// Orders names bytewise as unsigned values, except that a name comes after the longer names it is
// a prefix of: "ab" sorts before "a". memcmp is skipped for an empty prefix, where a view's data
// pointer may be null.
int name_compare(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    int res = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (res != 0) {
        return res;
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() > b.size() ? -1 : 1;
}

// Checks the options, plans the tree, then writes the metadata. `out` is changed only on success.
int build_image(const Node &root, const BuildOptions &opt, Built *out) {
    const Geometry &g = opt.geo;
    // The zero test must precede the remainder, which would otherwise divide by zero. Two blocks
    // are the least that can hold the superblock pair.
    if (g.prog_size == 0 || g.block_size < 64 || g.block_size % g.prog_size != 0 ||
        g.block_count < 2 || !root.is_dir || !root.attrs.empty() || opt.inline_max > PAYLOAD_MAX ||
        opt.name_max > 255 || opt.attr_max > PAYLOAD_MAX) {
        return ERR_INVAL;
    }
    Builder b{opt, image_new(g), {}, {}, 0, opt.inline_max};
    if (b.inline_max == 0) {
        // Zero asks for the default: the smallest of the three limits. With 4096-byte blocks the
        // last one is 512, so a 512-byte file can still be inline if the cache size allows it.
        b.inline_max = std::min({PAYLOAD_MAX, opt.cache_size, g.block_size / 8});
    }
    std::array<uint32_t, 2> root_pair;
    int err = b.plan_dir(root, "/", &root_pair);
    if (!err) {
        err = b.write_pairs();
    }
    if (err) {
        return err;
    }
    b.lay.blocks_used = b.next_block;
    out->image = std::move(b.img);
    out->layout = std::move(b.lay);
    return 0;
}

// Returns the last match in writing order, so for a rewritten file it is the struct of the later
// commit. The pointer refers into `lay` and is valid only while that stays unchanged. Null when
// nothing matches.
const EntryLoc *layout_entry(const Layout &lay, std::string_view path, uint32_t type) {
    const EntryLoc *found = nullptr;
    for (const PairLoc &p : lay.pairs) {
        for (const EntryLoc &e : p.entries) {
            uint32_t t = tag_type(e.tag);
            // The next-commit bit does not change what a checksum entry is.
            bool match = type == TYPE_CRC ? (t & ~1u) == TYPE_CRC : t == type;
            if (match && e.path == path) {
                found = &e;
            }
        }
    }
    return found;
}

// Part 0 is the directory's first pair; higher parts follow its hard tails. Null when the
// directory has no such part.
const PairLoc *layout_pair(const Layout &lay, std::string_view dir, uint32_t part) {
    for (const PairLoc &p : lay.pairs) {
        if (p.dir == dir && p.part == part) {
            return &p;
        }
    }
    return nullptr;
}

// Only files stored as skip lists are recorded, so an inline file gives null just as an unknown
// path does.
const FileLoc *layout_file(const Layout &lay, std::string_view path) {
    for (const FileLoc &f : lay.files) {
        if (f.path == path) {
            return &f;
        }
    }
    return nullptr;
}

} // namespace imgbuild
