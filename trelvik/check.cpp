// The consistency check: walks what the model read and names every problem
// with where it is and which paths it affects.
#include "trelvik/check.h"

#include "cli/text.h"
#include "trelvik/extract.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

// A path as shown: the root is "/".
std::string shown(const std::string &path) {
    // Entry paths start with a slash and the root's is empty, so "/a" plus "/b" joins without a
    // special case. Only text meant for a reader goes through here; lookups and prefix tests use
    // the raw path.
    return path.empty() ? "/" : path;
}

// Who holds a block: an owner id (pairs by their blocks, files by their
// path) and how it is named in a line.
struct claim {
    // take() compares this id to tell a real conflict from one holder naming a block again. The
    // "pair:" prefix also matters by itself, because claim_pair() tests for it.
    std::string owner;
    std::string text;
    std::string path; // the path it affects, or empty
};

// Collects the findings in one pass over a finished model. The steps feed each other through the
// sets below: examining pairs fills `examined`, the global-state check fills `half_orphans`, and
// claiming blocks needs both. run() holds the order that makes this work.
struct checker {
    // Held by reference, so the model must outlive the checker. Entries and pairs are looked up in
    // it and used through pointers without copying.
    const image_model &m;
    check_report report;
    // Keeps a pair reached both from the list and from the tree from being reported twice.
    // Afterwards it is the source of the pair claims and of the pair count, so unreadable pairs
    // belong in it too.
    std::set<pair_key> examined;
    // The first holder of each block, kept even when a second one turns up. Its size becomes the
    // number of blocks in use, so a block with two claimants counts once.
    std::map<lfs_block_t, claim> claims;
    // Pairs that share a block by design of a half-orphan: not claimed twice.
    std::set<std::pair<pair_key, pair_key>> half_orphans;
    // Pairs of the tree that hold no valid commit -> their directory.
    std::map<pair_key, size_t> lost_dirs;

    void add(finding_kind kind, const char *code, std::string where, std::string what,
             std::vector<lfs_block_t> blocks, std::vector<std::string> paths = {}) {
        report.findings.push_back(
            {kind, code, std::move(where), std::move(what), std::move(blocks), std::move(paths)});
    }

    // The paths a pair's damage affects: the directory it belongs to.
    std::vector<std::string> pair_paths(const pair_key &key) const {
        // A directory that holds the pair in the model comes first. An unreadable pair may belong
        // to none there, and is then traced through the tree note that recorded it. The result is
        // empty when neither knows the pair, as with an orphan on the list.
        if (const model_entry *dir = m.dir_of(key)) {
            return {shown(dir->path)};
        }
        auto lost = lost_dirs.find(key);
        if (lost != lost_dirs.end()) {
            return {shown(m.entries[lost->second].path)};
        }
        return {};
    }

    // The two blocks of a pair, and the revision and log of each. `after`
    // ends the line of a pair that cannot be read.
    void examine_pair(const model_pair &p, const std::string &after = "") {
        pair_key key = key_of(p.blocks);
        // The first call for a pair wins, along with its `after` text. check_list() runs before
        // check_tree(), so a listed pair that cannot be read keeps the remark about the list
        // ending there.
        if (!examined.insert(key).second) {
            return;
        }
        std::vector<std::string> paths = pair_paths(key);
        std::string where = "pair " + pair_text(p.blocks);
        std::vector<lfs_block_t> blocks = {p.blocks[0], p.blocks[1]};
        // `newer` is the index of the block to prefer, and 1 - newer gives the other one. The log
        // actually read is `current`, which differs from `newer` when the pair falls back to its
        // older block.
        const block_log &newer = p.logs[p.newer];
        const block_log &other = p.logs[1 - p.newer];
        // With no valid commit in either block there is no current log to judge, so the remaining
        // tests are skipped. The pair is already in `examined`, and its blocks are still claimed
        // later.
        if (!p.readable()) {
            add(finding_kind::damage, "pair-unreadable", where,
                "neither block holds a valid commit (" + block_text(p, 0) + ", " +
                    block_text(p, 1) + "): " + lost_text(key) + after,
                blocks, paths);
            return;
        }
        // The two cases exclude each other. If block 5 at revision 8 has no valid commit and block
        // 4 at revision 7 has one, block 4 is read and the older state is reported. If block 5 is
        // good, block 4 is reported only when it is neither valid nor erased.
        if (p.older()) {
            add(finding_kind::damage, "older-block", where,
                "block " + std::to_string(newer.block) + " (revision " + std::to_string(newer.rev) +
                    ") holds no valid commit: the pair reads block " + std::to_string(other.block) +
                    ", revision " + std::to_string(other.rev) + ", an older state",
                blocks, paths);
        } else if (!other.valid() && !erased(other.block)) {
            // Each block of a pair holds a log, or is erased until the
            // pair's second compaction: this one was overwritten.
            add(finding_kind::damage, "other-block", where,
                "block " + std::to_string(other.block) + " (revision " + std::to_string(other.rev) +
                    ") holds neither a valid commit nor erased space: the pair reads block " +
                    std::to_string(newer.block) + ", revision " + std::to_string(newer.rev) +
                    ", and has no other copy; if the overwritten block held a later state, "
                    "that state is lost",
                blocks, paths);
        }
        // From here on only the log being read counts. Its end offset is where reading stopped,
        // which for a failed commit is the place named in the finding.
        const block_log &log = p.logs[p.current];
        std::string at =
            "block " + std::to_string(log.block) + ", offset " + std::to_string(log.end_off);
        // A readable pair can still have a log that stops early. The first two ends are normal;
        // the others mean that a commit was met and not accepted.
        switch (log.end) {
        case log_end::appendable:
        case log_end::closed:
            break;
        case log_end::bad_count:
            add(finding_kind::damage, "bad-count", where,
                "the commit at " + at +
                    " names more ids than a pair holds, or fewer than none: it and the commits "
                    "after it are not read",
                blocks, paths);
            break;
        case log_end::bad_checksum:
        case log_end::torn:
            // An append that was cut short has nothing valid behind it, so the pair simply reads
            // as of the previous commit and the finding is repairable. Valid commits beyond the
            // failed one show that data once written can no longer be reached, which makes it
            // damage.
            if (log.valid_after_end) {
                add(finding_kind::damage, "bad-commit", where,
                    "the commit at " + at +
                        " fails its checksum, and commits after it check out: they are lost",
                    blocks, paths);
            } else {
                add(finding_kind::repairable, "unfinished-commit", where,
                    "the commit at " + at +
                        (log.end == log_end::torn ? " has no valid checksum entry"
                                                  : " fails its checksum") +
                        " (a write cut short): the pair reads as of the commit before it; "
                        "repairable on the next write",
                    blocks, paths);
            }
            break;
        }
        // Runs even after a bad end, since the commits read before that point are what the pair's
        // state is built from.
        check_tags(p, where, blocks, paths);
    }

    bool erased(lfs_block_t block) const {
        std::span<const uint8_t> bytes = m.block(block);
        // Erased means every byte is 0xff. An empty span also counts as erased, because all_of is
        // true when there is nothing to test.
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xff; });
    }

    // "block 5 revision 3", or "block 5 erased".
    std::string block_text(const model_pair &p, int i) const {
        return "block " + std::to_string(p.blocks[i]) +
               (erased(p.blocks[i]) ? " erased" : " revision " + std::to_string(p.logs[i].rev));
    }

    // What is lost with a pair that cannot be read.
    std::string lost_text(const pair_key &key) const {
        // The wording depends on how far the directory was read. No note for the pair gives a
        // general phrase; a directory without any pairs in the model lost everything below it; one
        // that has pairs lost only what this pair and the later ones held.
        auto lost = lost_dirs.find(key);
        if (lost == lost_dirs.end()) {
            return "its entries are lost";
        }
        const model_entry &dir = m.entries[lost->second];
        if (dir.pairs.empty()) {
            return shown(dir.path) + " and everything below it are lost";
        }
        return "the entries of " + shown(dir.path) + " held there and in its later pairs are lost";
    }

    // Every entry of the current block against the size its type has.
    void check_tags(const model_pair &p, const std::string &where,
                    const std::vector<lfs_block_t> &blocks, const std::vector<std::string> &paths) {
        // Looks at single entries in the log, not at the resulting state, so an entry that a later
        // commit replaced is measured as well.
        const block_log &log = p.logs[p.current];
        for (const log_commit &c : log.commits) {
            for (const log_entry &e : c.entries) {
                uint16_t type = lfs_tag_type3(e.tag);
                lfs_size_t size = lfs_tag_size(e.tag);
                // A delete tag uses a special value in its size field as the mark and carries no
                // payload. Measured as a length, it would be reported as a wrong size.
                if (lfs_tag_isdelete(e.tag)) {
                    continue;
                }
                // `what` stays null for types without a fixed size, such as inline data and user
                // attributes, and that switches the comparison off.
                lfs_size_t want = 0;
                const char *what = nullptr;
                // Both structs are two 32-bit words: the two blocks of a directory's pair, or the
                // last block and the size of a file.
                if (type == LFS_TYPE_DIRSTRUCT || type == LFS_TYPE_CTZSTRUCT) {
                    want = 8;
                    what = type == LFS_TYPE_DIRSTRUCT ? "directory struct" : "skip-list struct";
                } else if (lfs_tag_type1(e.tag) == LFS_TYPE_TAIL) {
                    // A tail, soft or hard, names the two blocks of the next pair, 4 bytes each.
                    want = 8;
                    what = "tail";
                } else if (type == LFS_TYPE_MOVESTATE) {
                    // Three 32-bit words, matching the global state: one tag and the two blocks of
                    // a pair.
                    want = 12;
                    what = "global-state delta";
                } else if (type == LFS_TYPE_SUPERBLOCK) {
                    want = 8;
                    what = "superblock name";
                }
                // Offsets are printed as e.off - 4 to point at the 4-byte tag in front of the
                // payload, so an entry with e.off 24 is shown at offset 20.
                if (what && size != want) {
                    add(finding_kind::damage, "tag-size", where,
                        std::string("the ") + what + " at block " + std::to_string(log.block) +
                            ", offset " + std::to_string(e.off - 4) + " holds " +
                            std::to_string(size) + " bytes, not " + std::to_string(want),
                        blocks, paths);
                }
                // The superblock's own name entry has chunk 0xff and is kept out here; regular
                // files and directories have small chunk values and pass. A recorded name_max of 0
                // disables the test, and a name exactly at the limit is accepted.
                if (lfs_tag_type1(e.tag) == LFS_TYPE_NAME && lfs_tag_chunk(e.tag) < 0x80 &&
                    m.superblock.name_max && size > m.superblock.name_max) {
                    add(finding_kind::damage, "name-size", where,
                        "the name at block " + std::to_string(log.block) + ", offset " +
                            std::to_string(e.off - 4) + " is " + std::to_string(size) +
                            " bytes long, more than the image's limit of " +
                            std::to_string(m.superblock.name_max),
                        blocks, paths);
                }
            }
        }
    }

    void check_superblock() {
        // Without a root there is no superblock to compare, so this part ends. The list and the
        // tree are still checked with whatever the model holds.
        if (!m.has_root) {
            add(finding_kind::damage, "no-superblock", "list of pairs",
                "no pair on the list holds the superblock entry: the root is unknown", {0, 1});
            return;
        }
        const lfs_superblock_t &sb = m.superblock;
        std::string where = "pair " + pair_text(m.root);
        std::vector<lfs_block_t> blocks = {m.root[0], m.root[1]};
        // The major version is in the upper 16 bits and the minor in the lower, so 0x00030000 is
        // shown as 3.0. Only the two versions named here are accepted.
        if (sb.version != LFS_DISK_VERSION && sb.version != LFS_DISK_VERSION_2_1) {
            add(finding_kind::damage, "superblock", where,
                "the superblock records on-disk version " + std::to_string(sb.version >> 16) + "." +
                    std::to_string(sb.version & 0xffff) + ", which is not read",
                blocks);
        }
        if (sb.block_size != m.block_size) {
            add(finding_kind::damage, "superblock", where,
                "the superblock records block size " + std::to_string(sb.block_size) + ", not " +
                    std::to_string(m.block_size),
                blocks);
        }
        // Only a larger count is damage. A superblock recording 64 blocks in an image of 128
        // passes; one recording 256 would point past the end of the image.
        if (sb.block_count > m.block_count) {
            add(finding_kind::damage, "superblock", where,
                "the superblock records " + std::to_string(sb.block_count) +
                    " blocks, more than the image holds (" + std::to_string(m.block_count) + ")",
                blocks);
        }
        // The recorded limits are held against the largest values this build of the library reads.
        // An equal or smaller value passes, zero included.
        const struct {
            lfs_size_t value, limit;
            const char *name;
        } limits[] = {{sb.name_max, LFS_NAME_MAX, "name_max"},
                      {sb.file_max, LFS_FILE_MAX, "file_max"},
                      {sb.attr_max, LFS_ATTR_MAX, "attr_max"}};
        for (const auto &l : limits) {
            if (l.value > l.limit) {
                add(finding_kind::damage, "superblock", where,
                    std::string("the superblock records ") + l.name + " " +
                        std::to_string(l.value) + ", above the largest read (" +
                        std::to_string(l.limit) + ")",
                    blocks);
            }
        }
    }

    void check_list() {
        for (size_t i = 0; i < m.list.size(); i++) {
            // The model must hold a pair for each key on its list, since the lookup is
            // dereferenced directly. The added text appears only when the pair is unreadable,
            // because its tail is then unknown as well.
            examine_pair(*m.find(m.list[i]),
                         "; the list of pairs ends there: the pairs after it and their part of "
                         "the global state are not read");
        }
        if (m.list_end == list_stop::outside) {
            // The pair with the bad tail is the last one on the list. With an empty list no pair
            // can be blamed, so the list itself is named.
            std::string where =
                m.list.empty() ? "list of pairs" : "pair " + pair_text(m.list.back());
            add(finding_kind::damage, "list-outside", where,
                "its tail names pair " + pair_text(m.list_break) + ", outside the device (" +
                    std::to_string(m.block_count) + " blocks): the list of pairs ends there",
                {m.list_break[0], m.list_break[1]});
        } else if (m.list_end == list_stop::cycle) {
            // Blames the last pair, whose tail closes the loop. This relies on the model setting
            // both a non-empty list and `list_cycle_to` whenever it reports a cycle.
            add(finding_kind::damage, "list-cycle", "pair " + pair_text(m.list.back()),
                "its tail leads back to pair " + pair_text(*m.list_cycle_to) +
                    ", earlier on the list: the list of pairs loops",
                {m.list.back()[0], m.list.back()[1]});
        }
    }

    void check_tree() {
        // The notes are what the tree walk recorded when it had to stop or skip something. Each
        // carries an index into the entries, and some carry a second index for the other directory
        // involved.
        for (const model_tree_note &n : m.notes) {
            const model_entry &e = m.entries[n.entry];
            std::string path = shown(e.path);
            switch (n.what) {
            case model_tree_note::dir_unreadable:
                // A pair on the list was examined before and produces nothing here. The call
                // matters for an unreadable pair that only a directory leads to.
                examine_pair(*m.find(key_of(n.pair)));
                break;
            case model_tree_note::dir_outside:
                // No pairs yet means the very first pair was outside, and the directory struct
                // named it. Otherwise some pairs were read and a hard tail named the next.
                add(finding_kind::damage, "pair-outside", path,
                    std::string(e.pairs.empty() ? "its directory struct" : "a hard tail of it") +
                        " names pair " + pair_text(n.pair) + ", outside the device (" +
                        std::to_string(m.block_count) + " blocks): its entries there are lost",
                    {n.pair[0], n.pair[1]}, {path});
                break;
            case model_tree_note::dir_cycle: {
                // The test compares with the other path plus a slash. With "/a" as the other path,
                // "/a/b" begins with "/a/" and the tree loops, while "/ab" does not and is
                // reported as a second name for one directory. The root's path is empty and counts
                // as above everything.
                std::string other = shown(m.entries[n.other].path);
                add(finding_kind::damage, "tree-cycle", path,
                    "its pair " + pair_text(n.pair) + " is a pair of " + other +
                        (m.entries[n.other].path.empty() ||
                                 e.path.compare(0, m.entries[n.other].path.size() + 1,
                                                m.entries[n.other].path + "/") == 0
                             ? ", a directory above it: the tree loops"
                             : ": two entries name one directory"),
                    {n.pair[0], n.pair[1]}, {path, other});
                break;
            }
            case model_tree_note::dir_tail_cycle:
                add(finding_kind::damage, "tail-cycle", path,
                    "its pairs lead back to pair " + pair_text(n.pair) +
                        ", met before: the directory's pairs loop",
                    {n.pair[0], n.pair[1]}, {path});
                break;
            case model_tree_note::no_struct:
                add(finding_kind::damage, "no-struct", path,
                    std::string("the ") + (e.is_dir ? "directory" : "file") +
                        " has no struct of its kind (id " + std::to_string(e.id) + " of pair " +
                        pair_text(e.holder) + ")",
                    {n.pair[0], n.pair[1]}, {path});
                break;
            case model_tree_note::too_long:
                add(finding_kind::damage, "path-too-long", path,
                    "an entry's path is longer than " + std::to_string(PATH_CHARS_MAX) +
                        " characters: it is not read",
                    {n.pair[0], n.pair[1]}, {path});
                break;
            case model_tree_note::bad_name:
                // The component is cut out by skipping the parent's path and one slash: parent
                // "/a" and path "/a/x" give "x". The finding affects the parent, because the bad
                // name makes no usable path of its own.
                add(finding_kind::damage, "bad-name", "pair " + pair_text(e.holder),
                    "the name of id " + std::to_string(e.id) + " (\"" +
                        e.path.substr(m.entries[e.parent].path.size() + 1) +
                        "\") cannot be a path component",
                    {n.pair[0], n.pair[1]}, {shown(m.entries[e.parent].path)});
                break;
            }
        }
        // Pairs of the tree that are not on the list were not examined yet.
        for (const model_entry &e : m.entries) {
            // Repeated visits cost nothing, as examine_pair() drops the pairs it has seen.
            // Skipping this loop would leave pairs off the list without findings and without
            // claims on their blocks.
            for (const pair_key &key : e.pairs) {
                examine_pair(*m.find(key));
            }
        }
    }

    void take(lfs_block_t block, const claim &c) {
        // emplace leaves an existing claim alone, so a third claimant is also reported against the
        // first. A holder that names its own block again is no conflict here; a looping skip list
        // is reported by check_files().
        auto [it, fresh] = claims.emplace(block, c);
        if (fresh || it->second.owner == c.owner) {
            return;
        }
        std::vector<std::string> paths;
        // Lists each affected path once. Two pairs of the same directory give one path, and a pair
        // without a directory adds none.
        for (const std::string &p : {it->second.path, c.path}) {
            if (!p.empty() && std::find(paths.begin(), paths.end(), p) == paths.end()) {
                paths.push_back(p);
            }
        }
        add(finding_kind::damage, "claimed-twice", "block " + std::to_string(block),
            "claimed by " + it->second.text + " and by " + c.text, {block}, paths);
    }

    void claim_pair(const pair_key &key) {
        const model_entry *dir = m.dir_of(key);
        std::string text = "pair " + pair_text(key);
        // Replaces the plain block numbers in the text only; the owner id set below keeps the
        // usual form.
        if (key == pair_key{0, 1}) {
            text = "the superblock pair";
        }
        // A pair that no directory in the model holds gets an empty path, which take() leaves out
        // of the finding.
        std::string path = dir ? shown(dir->path) : "";
        if (dir) {
            text += " (" + path + ")";
        }
        for (lfs_block_t b : key) {
            auto it = claims.find(b);
            if (it != claims.end() && it->second.owner.rfind("pair:", 0) == 0) {
                // A half-orphan's blocks are reported as such.
                bool excused = false;
                // A half-orphan and the pair its directory names share a block. With {4, 5} on the
                // list and {4, 9} in the directory, the second claim on block 4 is skipped, while
                // 5 and 9 are each claimed as usual. `half_orphans` must therefore be complete
                // before the first pair is claimed.
                for (const auto &[a, c] : half_orphans) {
                    excused |= (a == key || c == key);
                }
                if (excused) {
                    continue;
                }
            }
            take(b, {"pair:" + pair_text(key), text, path});
        }
    }

    void check_files() {
        for (const model_entry &e : m.entries) {
            // Directories are covered by their pairs, and a file without a skip list has no data
            // blocks of its own to claim.
            if (e.is_dir || !e.ctz) {
                continue;
            }
            std::string path = shown(e.path);
            // A file_max of 0 disables this test. It is separate from the walk below, so a huge
            // size can yield both this finding and the one about the size of the device.
            if (m.superblock.file_max && e.size > m.superblock.file_max) {
                add(finding_kind::damage, "file-size", path,
                    "its size " + std::to_string(e.size) + " is above the image's file_max " +
                        std::to_string(m.superblock.file_max),
                    {}, {path});
            }
            // The walk starts at the last block and goes backwards, using the size to know how
            // many blocks to expect. It returns the blocks it found together with the problem it
            // met.
            ctz_walk w = walk_ctz(m, e.head, e.size);
            std::string list = "its skip list (" + std::to_string(w.expected) + " blocks, last " +
                               std::to_string(e.head) + ")";
            switch (w.problem) {
            case ctz_walk::none:
                break;
            case ctz_walk::too_large:
                add(finding_kind::damage, "file-size", path,
                    "its size " + std::to_string(e.size) +
                        " needs more blocks than the device holds (" +
                        std::to_string(m.block_count) + " of " + std::to_string(m.block_size) +
                        " bytes)",
                    {}, {path});
                break;
            case ctz_walk::outside:
                // A null `at_block` means the file's struct itself named the bad block. Otherwise
                // a pointer inside a block did. For pointer 0, `at_index` is the position being
                // looked for, so the block holding the pointer is one higher: 6 is shown as index
                // 7.
                add(finding_kind::damage, "ctz-outside", path,
                    w.at_block == LFS_BLOCK_NULL
                        ? "its last block " + std::to_string(w.named) +
                              " lies outside the device (" + std::to_string(m.block_count) +
                              " blocks)"
                        : list + ": pointer " + std::to_string(w.pointer) + " of block " +
                              std::to_string(w.at_block) + " (index " +
                              std::to_string(w.pointer == 0 ? w.at_index + 1 : w.at_index) +
                              ") names block " + std::to_string(w.named) +
                              ", outside the device (" + std::to_string(m.block_count) + " blocks)",
                    {w.at_block == LFS_BLOCK_NULL ? w.named : w.at_block}, {path});
                break;
            case ctz_walk::repeats:
                add(finding_kind::damage, "ctz-cycle", path,
                    list + ": block " + std::to_string(w.at_block) + " (index " +
                        std::to_string(w.at_index + 1) + ") leads back to block " +
                        std::to_string(w.named) + ", met before: the list loops",
                    {w.at_block, w.named}, {path});
                break;
            case ctz_walk::disagrees:
                // Pointer p of the block at index n leads to index n - 2^p. Pointer 2 at index 12
                // must name the block at index 8, and the finding shows the block that the walk
                // found there.
                add(finding_kind::damage, "ctz-pointer", path,
                    list + ": pointer " + std::to_string(w.pointer) + " of block " +
                        std::to_string(w.at_block) + " (index " + std::to_string(w.at_index) +
                        ") names block " + std::to_string(w.named) + ", but index " +
                        std::to_string(w.at_index - (size_t(1) << w.pointer)) + " is block " +
                        std::to_string(w.wanted),
                    {w.at_block}, {path});
                break;
            }
            // Blocks are claimed even after a problem, so that conflicts in the part that was read
            // still show. Null slots are positions the walk could not fill.
            for (size_t i = 0; i < w.blocks.size(); i++) {
                if (w.blocks[i] != LFS_BLOCK_NULL) {
                    take(w.blocks[i],
                         {"file:" + e.path,
                          "the data of " + path + " (index " + std::to_string(i) + ")", path});
                }
            }
        }
    }

    // A directory struct of a visible entry of a pair on the list that
    // names a pair sharing a block with `key`: the parent of a pair, as the
    // repair finds it.
    std::optional<std::pair<pair_key, lfs_block_t>> parent_of(const pair_key &key) const {
        for (const pair_key &at : m.list) {
            const model_pair *p = m.find(at);
            if (!p->readable()) {
                continue;
            }
            const pair_state &s = p->state;
            // Bounded by the count and by the size of the table, so a count larger than the table
            // cannot index past its end.
            for (int32_t id = 0; id < s.count && id < static_cast<int32_t>(s.ids.size()); id++) {
                const entry_state &e = s.ids[id];
                // After a pending move the old entry may still name the same directory as the new
                // one. It is passed over so that the entry that remains valid is found as the
                // parent.
                if (!e.strukt || lfs_tag_type3(e.strukt->tag) != LFS_TYPE_DIRSTRUCT ||
                    m.moved_away(at, static_cast<uint16_t>(id))) {
                    continue;
                }
                lfs_block_t named[2] = {payload_le32(e.strukt->payload, 0),
                                        payload_le32(e.strukt->payload, 1)};
                // lfs_pair_cmp gives 0 as soon as the pairs share one block, in either order. For
                // key {4, 5}, an entry naming {9, 4} matches, and the caller sees from the
                // returned pair that it is only half the same.
                if (lfs_pair_cmp(named, key.data()) == 0) {
                    return std::pair(key_of(named), static_cast<lfs_block_t>(id));
                }
            }
        }
        return std::nullopt;
    }

    void check_global_state() {
        const lfs_gstate_t &g = m.gstate;
        // The mask keeps the top bit and the ten-bit size field of the tag. The type and id
        // fields, which describe a pending move, do not count as an orphan record.
        bool orphans_recorded = (g.tag & 0x800003ff) != 0;
        bool orphan_found = false;
        // Starts at the second pair because each one is judged through its predecessor. A
        // predecessor with `split` set has a hard tail, so this pair continues the same directory
        // and no directory entry is expected to name it.
        for (size_t i = 1; i < m.list.size(); i++) {
            const model_pair *pred = m.find(m.list[i - 1]);
            if (!pred->readable() || pred->state.split) {
                continue;
            }
            const pair_key &key = m.list[i];
            std::string where = "pair " + pair_text(key);
            auto parent = parent_of(key);
            // The same defect is repairable or damage depending on the record, since the next
            // write looks for orphans only when the global state says there are some.
            const char *repair = orphans_recorded
                                     ? ": repairable on the next write"
                                     : "; the global state records no orphans, so the next "
                                       "write does not repair it";
            if (!parent) {
                orphan_found = true;
                add(orphans_recorded ? finding_kind::repairable : finding_kind::damage, "orphan",
                    where,
                    std::string("on the list of pairs, but no directory names it (an orphan)") +
                        repair,
                    {key[0], key[1]});
            } else if (parent->first != key) {
                // The directory entry shares one block with this pair but not both, so the list
                // and the tree disagree about where the directory is.
                orphan_found = true;
                // Read later by claim_pair(), which would otherwise report the shared block a
                // second time as a conflict.
                half_orphans.insert({key, parent->first});
                const model_entry *dir = m.dir_of(parent->first);
                std::vector<std::string> paths;
                if (dir) {
                    paths.push_back(shown(dir->path));
                }
                add(orphans_recorded ? finding_kind::repairable : finding_kind::damage,
                    "half-orphan", where,
                    "on the list of pairs, while its directory entry names pair " +
                        pair_text(parent->first) + " (a half-orphan)" + repair,
                    {key[0], key[1], parent->first[0], parent->first[1]}, paths);
            }
        }
        // A record without an orphan is only reported when the list was followed to its end. If it
        // broke off, the orphan could lie beyond the break.
        if (orphans_recorded && !orphan_found && m.list_end == list_stop::end) {
            add(finding_kind::repairable, "orphan-record", "global state",
                "it records orphans, and none is found: repairable on the next write (which "
                "clears the record)",
                {});
        }
        if (lfs_gstate_hasmove(&g)) {
            pair_key key = key_of(g.pair);
            uint16_t id = lfs_tag_id(g.tag);
            const model_pair *p = m.find(key);
            bool listed = std::find(m.list.begin(), m.list.end(), key) != m.list.end();
            std::string name;
            // The name is only for display, so a missing pair, an unreadable one or an id outside
            // the table leaves it empty, and the text falls back to the bare id.
            if (p && p->readable() && id < p->state.ids.size() && p->state.ids[id].name) {
                const log_item &n = *p->state.ids[id].name;
                name = std::string(n.payload.begin(), n.payload.end());
            }
            const model_entry *dir = m.dir_of(key);
            std::vector<std::string> paths;
            if (dir && !name.empty()) {
                paths.push_back(dir->path + "/" + name);
            }
            std::string entry = (paths.empty() ? "entry " + std::to_string(id)
                                               : paths[0] + " (id " + std::to_string(id) + ")");
            // A pending move is a normal state after an interrupted rename as long as its pair is
            // on the list. Off the list it is treated as damage.
            if (!listed) {
                add(finding_kind::damage, "move-elsewhere", "global state",
                    "a pending move names " + entry + " of pair " + pair_text(g.pair) +
                        ", which is not on the list of pairs",
                    {}, paths);
            } else {
                add(finding_kind::repairable, "pending-move", "pair " + pair_text(g.pair),
                    "a pending move: " + entry +
                        " was moved, and its old entry awaits deletion (readers skip it): "
                        "repairable on the next write",
                    {g.pair[0], g.pair[1]}, paths);
            }
        }
        // Directories whose pairs the list does not lead to: their files'
        // blocks are not seen by the allocator.
        for (const model_entry &e : m.entries) {
            for (const pair_key &key : e.pairs) {
                bool listed = false;
                for (const pair_key &l : m.list) {
                    // Sharing one block is enough to count as listed, so a half-orphan is not
                    // reported here again under another code.
                    listed |= lfs_pair_cmp(l.data(), key.data()) == 0;
                }
                // If the list broke off early, the pairs past the break would be flagged one by
                // one, although the break itself is already reported.
                if (!listed && m.list_end == list_stop::end) {
                    add(finding_kind::damage, "not-listed", shown(e.path),
                        "its pair " + pair_text(key) +
                            " is not on the list of pairs: the allocator does not see the "
                            "blocks of its entries, and the next write may take them",
                        {key[0], key[1]}, {shown(e.path)});
                }
            }
        }
    }

    // The order matters. Lost directories come first because examining a pair asks for its paths,
    // the list precedes the tree, and the global state must be done before pairs are claimed.
    // Files come last, so that in a conflict with a pair, the pair is named as the first holder.
    void run() {
        for (const model_tree_note &n : m.notes) {
            if (n.what == model_tree_note::dir_unreadable) {
                lost_dirs[key_of(n.pair)] = n.entry;
            }
        }
        check_superblock();
        check_list();
        check_tree();
        check_global_state();
        for (const pair_key &key : examined) {
            claim_pair(key);
        }
        check_files();
        report.pairs = examined.size();
        for (const model_entry &e : m.entries) {
            // The root has an empty path and is left out, so an image with nothing but a root
            // reports 0 directories.
            if (!e.path.empty()) {
                (e.is_dir ? report.directories : report.files)++;
            }
        }
        report.blocks_used = claims.size();
    }
};

const char *kind_name(finding_kind kind) {
    return kind == finding_kind::damage ? "damage" : "repairable";
}

std::string plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

check_report check_model(const image_model &model) {
    // The values follow the order of the fields: the model is bound first and the rest start
    // empty. A field added to the struct has to be matched here.
    checker c{model, {}, {}, {}, {}, {}};
    c.run();
    return c.report;
}

int print_check(const check_report &report, bool json, FILE *out, const char *image_path,
                int mount_err) {
    size_t damage = 0;
    for (const finding &f : report.findings) {
        damage += f.kind == finding_kind::damage;
    }
    size_t repairable = report.findings.size() - damage;
    // 255 when the image does not mount, whatever the check found; otherwise 0 without findings
    // and 1 with any, even if they are all repairable.
    int status = mount_err ? 255 : report.findings.empty() ? 0 : 1;
    if (json) {
        // json_string supplies its own quotes, which is why the format has none around those
        // values. The kind and code are fixed words from this program and are put in quotes
        // directly.
        fprintf(out, "{\"image\":%s,\"mounts\":%s,", json_string(image_path).c_str(),
                mount_err ? "false" : "true");
        if (mount_err) {
            fprintf(out, "\"mount_error\":%d,", mount_err);
        }
        // `sound` follows the status, so an image that fails to mount is not sound even with an
        // empty list of findings.
        fprintf(out,
                "\"sound\":%s,\"pairs\":%zu,\"directories\":%zu,\"files\":%zu,"
                "\"blocks_used\":%zu,\"damage\":%zu,\"repairable\":%zu,\"findings\":[",
                status == 0 ? "true" : "false", report.pairs, report.directories, report.files,
                report.blocks_used, damage, repairable);
        bool first = true;
        for (const finding &f : report.findings) {
            fprintf(out, "%s{\"kind\":\"%s\",\"code\":\"%s\",\"where\":%s,\"what\":%s,\"blocks\":[",
                    first ? "" : ",", kind_name(f.kind), f.code, json_string(f.where).c_str(),
                    json_string(f.what).c_str());
            for (size_t i = 0; i < f.blocks.size(); i++) {
                fprintf(out, "%s%u", i ? "," : "", f.blocks[i]);
            }
            fputs("],\"paths\":[", out);
            for (size_t i = 0; i < f.paths.size(); i++) {
                fprintf(out, "%s%s", i ? "," : "", json_string(f.paths[i]).c_str());
            }
            fputs("]}", out);
            first = false;
        }
        fputs("]}\n", out);
        return status;
    }
    for (const finding &f : report.findings) {
        // The line is put together first and passed through printable() as a whole, so names from
        // the image inside `where` and `what` are covered as well as the paths.
        std::string line = std::string(kind_name(f.kind)) + ": " + f.where + ": " + f.what;
        if (!f.paths.empty()) {
            line += "; affects ";
            for (size_t i = 0; i < f.paths.size(); i++) {
                line += (i ? ", " : "") + f.paths[i];
            }
        }
        fprintf(out, "%s\n", printable(line).c_str());
    }
    std::string counts = plural(report.pairs, "pair", "pairs") + ", " +
                         plural(report.directories, "directory", "directories") + ", " +
                         plural(report.files, "file", "files") + ", " +
                         plural(report.blocks_used, "block", "blocks") + " in use";
    // Needs both a clean check and a successful mount. An image that fails to mount without
    // findings goes on to the summary below, which then says 0 findings.
    if (report.findings.empty() && !mount_err) {
        fprintf(out, "check: sound: %s\n", counts.c_str());
        return status;
    }
    std::string found = plural(report.findings.size(), "finding", "findings") + " (" +
                        std::to_string(damage) + " damage, " + std::to_string(repairable) +
                        " repairable on the next write)";
    if (mount_err) {
        fprintf(out, "check: the image does not mount (error=%d); %s; %s\n", mount_err,
                found.c_str(), counts.c_str());
    } else {
        fprintf(out, "check: the image mounts; %s; %s\n", found.c_str(), counts.c_str());
    }
    return status;
}
