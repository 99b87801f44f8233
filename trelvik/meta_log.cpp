// Reading metadata logs commit by commit, and replaying their entries.
#include "trelvik/meta_log.h"

#include <cstring>

namespace {

// Highest count of ids a pair can hold: ids are 10 bits, 0x3ff names none.
constexpr int32_t ID_LIMIT = 0x3ff;

uint32_t load_le32(std::span<const uint8_t> bytes, uint64_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) {
        v = v << 8 | bytes[off + static_cast<uint64_t>(i)];
    }
    return v;
}

// The stored form of a tag at `off`, loaded as a host word (its bytes in
// order), as the core's tag helpers take it.
uint32_t load_stored(std::span<const uint8_t> bytes, uint64_t off) {
    uint32_t stored;
    memcpy(&stored, bytes.data() + off, sizeof(stored));
    return stored;
}

// One pass over the commits of a block from `off`, with the tag before it
// and the checksum so far, as the fetch reads them.
struct log_scan {
    std::span<const uint8_t> bytes;
    uint32_t prog_size;
    std::vector<log_commit> commits;
    log_end end = log_end::torn;
    uint32_t end_off = 0;
    // After a commit whose checksum failed: where the commit after it would
    // start, and the tag its first tag is XORed with.
    uint64_t resume_off = 0;
    lfs_tag_t resume_ptag = 0;

    void run(uint64_t commit_off, lfs_tag_t ptag, uint32_t crc) {
        const uint64_t size = bytes.size();
        uint64_t off = commit_off;
        // Ids named so far: the fetch counts them over the whole block, not
        // per commit.
        int32_t count = 0;
        std::vector<log_entry> entries;
        // The first tag stands at commit_off: step back by what the loop
        // steps forward.
        off -= lfs_tag_dsize(ptag);
        while (true) {
            off += lfs_tag_dsize(ptag);
            if (off + 4 > size) {
                finish(lfs_tag_iscrc(ptag) ? log_end::closed : log_end::torn, commit_off);
                return;
            }
            uint32_t stored = load_stored(bytes, off);
            crc = lfs_crc(crc, &stored, sizeof(stored));
            lfs_tag_t tag = lfs_tag_load(stored, ptag);
            if (!lfs_tag_isvalid(tag)) {
                if (!lfs_tag_iscrc(ptag)) {
                    finish(log_end::torn, commit_off);
                } else {
                    finish(commit_off % prog_size == 0 ? log_end::appendable : log_end::closed,
                           commit_off);
                }
                return;
            }
            if (off + lfs_tag_dsize(tag) > size) {
                finish(log_end::torn, commit_off);
                return;
            }
            ptag = tag;

            if (lfs_tag_iscrc(tag)) {
                if (off + 8 > size) {
                    finish(log_end::torn, commit_off);
                    return;
                }
                if (crc != load_le32(bytes, off + 4)) {
                    finish(log_end::bad_checksum, commit_off);
                    resume_off = off + lfs_tag_dsize(tag);
                    resume_ptag = lfs_crc_ptag(tag);
                    return;
                }
                ptag = lfs_crc_ptag(tag);
                uint64_t next = off + lfs_tag_dsize(tag);
                commits.push_back({static_cast<uint32_t>(commit_off), static_cast<uint32_t>(next),
                                   std::move(entries)});
                entries.clear();
                commit_off = next;
                crc = 0xffffffff;
                continue;
            }

            crc = lfs_crc(crc, bytes.data() + off + 4, lfs_tag_dsize(tag) - 4);
            if (lfs_tag_type1(tag) == LFS_TYPE_NAME) {
                if (lfs_tag_id(tag) >= count) {
                    count = lfs_tag_id(tag) + 1;
                }
            } else if (lfs_tag_type1(tag) == LFS_TYPE_SPLICE) {
                count += lfs_tag_splice(tag);
            } else if (lfs_tag_type1(tag) == LFS_TYPE_TAIL && off + 4 + 8 > size) {
                // The fetch reads a tail's 8 bytes whatever its size says.
                finish(log_end::torn, commit_off);
                return;
            }
            // No valid writer names more ids than a pair holds, or fewer than
            // none.
            if (count < 0 || count > ID_LIMIT) {
                finish(log_end::bad_count, commit_off);
                return;
            }
            entries.push_back({tag, static_cast<uint32_t>(off + 4)});
        }
    }

    void finish(log_end why, uint64_t where) {
        end = why;
        end_off = static_cast<uint32_t>(where);
    }
};

} // namespace

block_log read_log(std::span<const uint8_t> bytes, lfs_block_t block, uint32_t prog_size) {
    block_log log;
    log.block = block;
    if (bytes.size() < 4 || prog_size == 0) {
        return log;
    }
    log.rev = load_le32(bytes, 0);
    uint32_t rev_le = lfs_tole32(log.rev);
    log_scan scan{bytes, prog_size, {}, log_end::torn, 0, 0, 0};
    scan.run(4, 0xffffffff, lfs_crc(0xffffffff, &rev_le, sizeof(rev_le)));
    log.commits = std::move(scan.commits);
    log.end = scan.end;
    log.end_off = scan.end_off;
    if (scan.end == log_end::bad_checksum && scan.resume_off < bytes.size()) {
        // Damage inside a log, rather than a write cut short, leaves later
        // commits that still check out.
        log_scan probe{bytes, prog_size, {}, log_end::torn, 0, 0, 0};
        probe.run(scan.resume_off, scan.resume_ptag, 0xffffffff);
        log.valid_after_end = !probe.commits.empty();
    }
    return log;
}

uint32_t payload_le32(std::span<const uint8_t> payload, size_t index) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) {
        size_t at = index * 4 + i;
        v |= static_cast<uint32_t>(at < payload.size() ? payload[at] : 0) << (8 * i);
    }
    return v;
}

namespace {

// The entry at `id`, made empty when the pair has none there yet.
entry_state &entry_at(pair_state *state, uint16_t id) {
    if (state->ids.size() <= id) {
        state->ids.resize(size_t(id) + 1);
    }
    return state->ids[id];
}

} // namespace

void replay_commit(pair_state *state, const block_log &log, std::span<const uint8_t> bytes,
                   size_t commit) {
    for (const log_entry &e : log.commits[commit].entries) {
        lfs_tag_t tag = e.tag;
        uint16_t id = lfs_tag_id(tag);
        bool removed = lfs_tag_isdelete(tag);
        log_item item = {
            tag, removed ? std::span<const uint8_t>() : bytes.subspan(e.off, lfs_tag_size(tag)),
            static_cast<uint32_t>(commit)};
        switch (lfs_tag_type1(tag)) {
        case LFS_TYPE_NAME:
            if (id >= state->count) {
                state->count = id + 1;
            }
            // Listings take names of chunks below 0x80 (files and
            // directories); the superblock's name is found by its own type.
            if (lfs_tag_chunk(tag) < 0x80) {
                entry_at(state, id).name = removed ? std::nullopt : std::optional(item);
            } else if (lfs_tag_type3(tag) == LFS_TYPE_SUPERBLOCK) {
                entry_state &entry = entry_at(state, id);
                if (removed) {
                    entry.sbname.reset();
                } else {
                    entry.sbname = item;
                }
            }
            break;
        case LFS_TYPE_STRUCT:
            if (id != 0x3ff) {
                entry_at(state, id).strukt = removed ? std::nullopt : std::optional(item);
            }
            break;
        case LFS_TYPE_USERATTR:
            if (id != 0x3ff) {
                if (removed) {
                    entry_at(state, id).attrs.erase(lfs_tag_chunk(tag));
                } else {
                    entry_at(state, id).attrs[lfs_tag_chunk(tag)] = item;
                }
            }
            break;
        case LFS_TYPE_SPLICE: {
            int8_t splice = lfs_tag_splice(tag);
            state->count += splice;
            // A create inserts fresh ids (nothing older belongs to them); a
            // delete removes ids with everything they held.
            for (int8_t i = 0; i < splice; i++) {
                if (state->ids.size() < id) {
                    entry_at(state, static_cast<uint16_t>(id - 1));
                }
                state->ids.insert(state->ids.begin() + id, entry_state());
            }
            for (int8_t i = 0; i > splice && id < state->ids.size(); i--) {
                state->ids.erase(state->ids.begin() + id);
            }
            break;
        }
        case LFS_TYPE_TAIL:
            // The fetch reads the tail's 8 bytes whatever its size says (the
            // reader made sure they lie in the block).
            state->has_tail = true;
            state->split = lfs_tag_chunk(tag) & 1;
            state->tail[0] = load_le32(bytes, e.off);
            state->tail[1] = load_le32(bytes, e.off + 4);
            break;
        case LFS_TYPE_GLOBALS:
            if (lfs_tag_type3(tag) == LFS_TYPE_MOVESTATE) {
                if (removed) {
                    state->gdelta.reset();
                } else {
                    state->gdelta = lfs_gstate_t{
                        payload_le32(item.payload, 0),
                        {payload_le32(item.payload, 1), payload_le32(item.payload, 2)}};
                }
            }
            break;
        default:
            // Checksums (and the CRC-class entries of version 2.1) carry
            // nothing an entry holds.
            break;
        }
    }
}

pair_state replay_log(const block_log &log, std::span<const uint8_t> bytes) {
    pair_state state;
    for (size_t c = 0; c < log.commits.size(); c++) {
        replay_commit(&state, log, bytes, c);
    }
    return state;
}
