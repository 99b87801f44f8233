// Going past damage: the instance set up from what could be read, the pairs
// read from an older state, and the directories cut off from the tree.
#include "trelvik/salvage.h"

#include "cli/image.h"
#include "cli/messages.h"
#include "cli/text.h"
#include "lfs/lfs_private.h"
#include "trelvik/options.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

// A block found by the scan: its log and what its last commit left.
struct scanned {
    block_log log;
    pair_state state;
};

// The pairs a state names: its tail, and the directory structs of its
// entries.
std::vector<std::pair<pair_key, bool>> named_pairs(const pair_state &s, const image_model &m) {
    std::vector<std::pair<pair_key, bool>> out; // pair, named as a directory
    if (s.has_tail && !lfs_pair_isnull(s.tail)) {
        out.push_back({key_of(s.tail), false});
    }
    for (int32_t id = 0; id < s.count && id < static_cast<int32_t>(s.ids.size()); id++) {
        const entry_state &e = s.ids[id];
        if (e.name && e.strukt && lfs_tag_type3(e.strukt->tag) == LFS_TYPE_DIRSTRUCT) {
            lfs_block_t pair[2] = {payload_le32(e.strukt->payload, 0),
                                   payload_le32(e.strukt->payload, 1)};
            out.push_back({key_of(pair), true});
        }
    }
    std::erase_if(out, [&](const auto &p) {
        return p.first[0] >= m.block_count || p.first[1] >= m.block_count;
    });
    return out;
}

// A pair found by the scan: its blocks with the one read first.
struct found_pair {
    lfs_block_t current;
    lfs_block_t other; // == current when its partner is unknown
    const pair_state *state;
};

} // namespace

std::vector<found_dir> find_cut_off(const image_model &m) {
    bool cut = m.list_end != list_stop::end || !m.has_root;
    for (const model_tree_note &n : m.notes) {
        cut |= n.what == model_tree_note::dir_unreadable || n.what == model_tree_note::dir_outside;
    }
    if (!cut) {
        return {};
    }

    // Blocks of the pairs read (or tried), and the pairs their tails name.
    std::set<lfs_block_t> reached;
    std::set<lfs_block_t> has_reached_pred;
    for (const auto &[key, p] : m.pairs) {
        reached.insert(key.begin(), key.end());
        if (p.readable() && p.state.has_tail && !lfs_pair_isnull(p.state.tail)) {
            has_reached_pred.insert(p.state.tail, p.state.tail + 2);
        }
    }

    // Every other block holding a valid log.
    std::map<lfs_block_t, scanned> blocks;
    for (lfs_block_t b = 0; b < m.block_count; b++) {
        if (reached.contains(b)) {
            continue;
        }
        block_log log = read_log(m.block(b), b, m.prog_size);
        if (log.valid()) {
            pair_state state = replay_log(log, m.block(b));
            blocks.emplace(b, scanned{std::move(log), std::move(state)});
        }
    }

    // Partners: blocks named together by a found log.
    std::map<lfs_block_t, lfs_block_t> partner;
    std::set<lfs_block_t> named;
    for (const auto &[b, s] : blocks) {
        for (const auto &[key, as_dir] : named_pairs(s.state, m)) {
            if (blocks.contains(key[0]) || blocks.contains(key[1])) {
                partner[key[0]] = key[1];
                partner[key[1]] = key[0];
                named.insert(key.begin(), key.end());
            }
        }
    }
    // A block no log names: the head of what was cut off. Its partner, when
    // both blocks were written, is another such block one revision older
    // (compaction writes the next revision into the other block); of
    // several, the one with the same tail, then the nearest.
    for (const auto &head : blocks) {
        lfs_block_t b = head.first;
        const scanned &s = head.second;
        if (named.contains(b) || partner.contains(b)) {
            continue;
        }
        std::optional<lfs_block_t> best;
        auto score = [&](lfs_block_t c) {
            const pair_state &o = blocks.at(c).state;
            bool same_tail = o.tail[0] == s.state.tail[0] && o.tail[1] == s.state.tail[1];
            uint64_t distance = c > b ? c - b : b - c;
            return std::pair(!same_tail, distance);
        };
        for (const auto &[c, o] : blocks) {
            if (c == b || named.contains(c) || partner.contains(c) ||
                (o.log.rev + 1 != s.log.rev && s.log.rev + 1 != o.log.rev)) {
                continue;
            }
            if (!best || score(c) < score(*best)) {
                best = c;
            }
        }
        if (best) {
            partner[b] = *best;
            partner[*best] = b;
        }
    }

    // The pairs, each read from its block with the later revision.
    std::map<pair_key, found_pair> pairs;
    for (const auto &[b, s] : blocks) {
        lfs_block_t o = partner.contains(b) ? partner[b] : b;
        lfs_block_t both[2] = {b, o};
        pair_key key = key_of(both);
        if (pairs.contains(key)) {
            continue;
        }
        lfs_block_t current = b;
        auto other = blocks.find(o);
        if (other != blocks.end() && lfs_scmp(other->second.log.rev, s.log.rev) > 0) {
            current = o;
        }
        pairs[key] = {current, current == b ? o : b, &blocks.at(current).state};
    }
    auto pair_of = [&](lfs_block_t b) -> const pair_key * {
        for (const auto &[key, p] : pairs) {
            if (key[0] == b || key[1] == b) {
                return &key;
            }
        }
        return nullptr;
    };

    // Still on the list: its tails lead to the end of the list, or to a
    // pair read whose predecessor is not (the one the damage hid).
    std::map<pair_key, bool> live;
    for (const auto &[key, p] : pairs) {
        std::set<pair_key> seen = {key};
        const found_pair *at = &p;
        bool on_list = true;
        while (at->state->has_tail && !lfs_pair_isnull(at->state->tail)) {
            const lfs_block_t *next = at->state->tail;
            if (reached.contains(next[0]) || reached.contains(next[1])) {
                on_list =
                    !has_reached_pred.contains(next[0]) && !has_reached_pred.contains(next[1]);
                break;
            }
            const pair_key *k = next[0] < m.block_count ? pair_of(next[0]) : nullptr;
            if (!k || !seen.insert(*k).second) {
                break;
            }
            at = &pairs.at(*k);
        }
        live[key] = on_list;
    }

    // Directories named by another live pair, and pairs continuing one, are
    // extracted with it.
    std::set<pair_key> inside;
    for (const auto &[key, p] : pairs) {
        if (!live[key]) {
            continue;
        }
        for (const auto &[next, as_dir] : named_pairs(*p.state, m)) {
            const pair_key *k = pair_of(next[0]);
            if (k && *k != key && (as_dir || p.state->split)) {
                inside.insert(*k);
            }
        }
    }
    std::vector<found_dir> out;
    for (const auto &[key, p] : pairs) {
        if (!live[key] || inside.contains(key)) {
            continue;
        }
        std::string name = std::to_string(p.current);
        if (p.other != p.current) {
            name += "-" + std::to_string(p.other);
        }
        out.push_back({{p.current, p.other}, "lost+found/" + name, "lost+found/" + name});
    }
    return out;
}

int open_damaged(const image_model &m) {
    int err = lfs_init(&lfs, &cfg);
    if (err) {
        return err;
    }
    lfs.root[0] = LFS_BLOCK_NULL;
    lfs.root[1] = LFS_BLOCK_NULL;
    if (m.has_root) {
        const model_pair *root = m.find(m.root);
        lfs.root[0] = root->current_block();
        lfs.root[1] = root->blocks[1 - root->current];
        const lfs_superblock_t &sb = m.superblock;
        lfs.superblock = sb;
        // The limits the superblock records, where the instance reads them.
        if (sb.name_max && sb.name_max <= lfs.name_max) {
            lfs.name_max = sb.name_max;
        }
        if (sb.file_max && sb.file_max <= lfs.file_max) {
            lfs.file_max = sb.file_max;
        }
        if (sb.attr_max && sb.attr_max <= lfs.attr_max) {
            lfs.attr_max = sb.attr_max;
        }
    }
    // As far as the list was read; a set top bit counts as one orphan.
    lfs.gstate = m.gstate;
    lfs.gstate.tag += !lfs_tag_isvalid(lfs.gstate.tag);
    lfs.gdisk = lfs.gstate;
    lfs_alloc_reset(&lfs);
    return 0;
}

size_t report_older(const image_model &m, const char *image) {
    size_t lines = 0;
    for (const auto &[key, p] : m.pairs) {
        const model_entry *dir = m.dir_of(key);
        if (!p.readable() || !dir) {
            continue;
        }
        std::string path = printable(dir->path.empty() ? "/" : dir->path);
        const block_log &log = p.logs[p.current];
        if (p.older()) {
            cli_file_error(&TRELVIK, image,
                           "%s: pair %s is read from block %u, revision %u, an older state: "
                           "block %u holds no valid commit",
                           path.c_str(), pair_text(p.blocks).c_str(), log.block, log.rev,
                           p.logs[p.newer].block);
            lines++;
        }
        if (log.valid_after_end) {
            cli_file_error(&TRELVIK, image,
                           "%s: pair %s is read up to block %u, offset %u, where a commit fails "
                           "its checksum: the commits after it are lost",
                           path.c_str(), pair_text(p.blocks).c_str(), log.block, log.end_off);
            lines++;
        }
    }
    return lines;
}
