// Duplicate resolution at load: every live binary record is resolved against
// the later live records of the same key, in block order, the older version
// being deleted.
//
// The result is that of comparing every live record with every later one,
// re-parsing the blocks as deletions change their bytes, but the work stays
// close to linear in the records:
//
// - Text records never win (version 0) and are never deleted, so they are
//   left out. Only live binary records take part.
// - A deletion zeroes one erase word (or erases a block none of whose other
//   records is live). In most blocks that changes no other record: those
//   blocks are parsed once and their records indexed by key, each key's
//   records in block order, with links that skip deleted records and runs of
//   records of one version (an equal version deletes nothing).
// - A record whose key begins inside an earlier record (a damaged block) can
//   have that earlier record's erase word among its key bytes: its key
//   changes when that record is deleted. Such records are indexed by their
//   key of the moment and re-indexed after each deletion that touches them.
// - A block in which a failed header test read an erase word of a live record
//   can parse differently once that record is deleted. Such blocks are parsed
//   again wherever the comparison of every pair would parse them.
#include "kv_store.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t NONE = UINT32_MAX;

// True when a record of version a is superseded by a later one of version b:
// the higher version survives, except that 1 follows 255.
bool superseded_by(int a, int b) {
    if (a == 255 && b == 1)
        return true;
    if (a == 1 && b == 255)
        return false;
    return a < b;
}

std::string_view cut_at_zero(const uint8_t *p, size_t n) {
    const void *z = std::memchr(p, 0, n);
    return {reinterpret_cast<const char *>(p), z ? size_t(static_cast<const uint8_t *>(z) - p) : n};
}

uint64_t key_hash(std::string_view key) {
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (const char c : key)
        h = (h ^ uint8_t(c)) * 1099511628211ull;
    return h;
}

enum : uint8_t { LIVE = 1, DYNAMIC = 2 };

// A live binary record of a block whose parse no deletion changes.
struct entry {
    uint32_t block;
    uint16_t key_off;
    uint16_t value_off;
    uint16_t next;
    uint8_t version;
    uint8_t flags;
    uint32_t slot; // place in its key's slot list; unused for a DYNAMIC entry
};
static_assert(sizeof(entry) == 16);

class resolver {
  public:
    explicit resolver(kv_store *store) : store_(store) {}
    void run();

  private:
    kv_block *block(uint32_t id) { return &store_->blocks[id]; }
    void classify(uint32_t id, std::vector<kv_record> &recs, std::vector<uint8_t> &marks);
    void index_keys();
    std::string_view key_of(const entry &e) {
        const kv_block *b = &store_->blocks[e.block];
        return cut_at_zero(b->view + e.key_off, size_t(e.value_off - e.key_off - 1));
    }
    kv_record record_of(const entry &e);
    bool live_slot(uint32_t s) const {
        return slots_[s] != NONE && (entries_[slots_[s]].flags & LIVE);
    }
    uint32_t skip_deleted(uint32_t s);
    uint32_t next_other(uint32_t s, int version);
    void deleted(uint32_t idx);
    void walk(const kv_record &a, uint32_t from, uint32_t self);
    bool walk_block(const kv_record &a, uint32_t id, int pos, uint32_t self);

    kv_store *store_;
    std::vector<entry> entries_;      // in block order
    std::vector<uint32_t> first_;     // first entry of each block, and the end
    std::vector<uint32_t> reparsed_;  // blocks parsed anew at every visit, in order
    std::vector<uint32_t> slots_;     // per key: its entries in order, then NONE
    std::vector<uint32_t> links_;     // per slot, see next_other
    std::vector<uint32_t> key_start_; // first slot of each key
    std::unordered_map<std::string, uint32_t>
        key_ids_; // only with dynamic entries or reparsed blocks
    std::map<std::string, std::set<uint32_t>> dynamic_; // key of the moment -> live dynamic entries
    std::unordered_map<uint32_t, std::string> dynamic_key_;
};

// Parses block id once and records its live binary records, or marks it to be
// parsed anew when a failed header test in it read an erase word that a
// deletion could zero.
void resolver::classify(uint32_t id, std::vector<kv_record> &recs, std::vector<uint8_t> &marks) {
    kv_block *b = block(id);
    const uint8_t *v = b->view;
    const int n = b->size;
    recs.clear();
    std::vector<int> starts;
    kv_record rec;
    for (int p = 0; kv_record_parse(b, p, &rec) == 0; p = rec.next) {
        recs.push_back(rec);
        starts.push_back(p);
    }
    marks.assign(size_t(n), 0);
    for (const auto &r : recs)
        if (r.binary && r.erase != 0)
            std::fill_n(marks.begin() + r.next - 4, 4, 1);

    // Zeros the scan tested and rejected: the bytes each test read must not
    // be able to change. A test that fails on its '=' byte fails whatever
    // zeroes are written, so only those that passed it matter.
    auto tested_bytes_stable = [&](int from, int to) {
        while (from < to && v[from] == 0)
            from++;
        for (int z = from; z < to; z++) {
            if (v[z] != 0 || z + 4 >= n || v[z + 4] != '=')
                continue;
            if (marks[size_t(z + 1)] || marks[size_t(z + 2)])
                return false;
            const int value_len = v[z + 1] | (v[z + 2] & 3) << 8;
            if (z + 5 + value_len < n && marks[size_t(z + 5 + value_len)])
                return false;
        }
        return true;
    };
    bool stable = true;
    for (size_t k = 0; k < recs.size() && stable; k++) {
        const int end = recs[k].binary ? recs[k].value_off - 5 : recs[k].next - 1;
        stable = tested_bytes_stable(starts[k], end);
    }
    if (stable)
        stable = tested_bytes_stable(recs.empty() ? 0 : recs.back().next, n - 1);
    if (!stable) {
        reparsed_.push_back(id);
        return;
    }
    for (size_t k = 0; k < recs.size(); k++) {
        const kv_record &r = recs[k];
        if (!r.binary || r.erase == 0)
            continue;
        uint8_t flags = LIVE;
        // A key that begins before the parse reached it can hold erase words
        // of earlier records.
        if (r.key_off < starts[k] &&
            std::any_of(marks.begin() + r.key_off, marks.begin() + starts[k],
                        [](uint8_t m) { return m != 0; }))
            flags |= DYNAMIC;
        entries_.push_back({id, r.key_off, r.value_off, r.next, r.version, flags, 0});
    }
}

// Groups the static entries by key into slot lists, each key's entries in
// block order followed by a NONE sentinel.
void resolver::index_keys() {
    const size_t n = entries_.size();
    // Open addressing over the distinct keys, each slot holding the entry that
    // first had the key; the table grows with the keys, not the records.
    std::vector<uint32_t> table(16, NONE);
    std::vector<uint32_t> sizes; // entries per key
    auto find = [&](std::string_view key) {
        size_t h = size_t(key_hash(key)) & (table.size() - 1);
        while (table[h] != NONE && key_of(entries_[table[h]]) != key)
            h = (h + 1) & (table.size() - 1);
        return h;
    };
    // Until the slots are laid out, an entry's slot field holds its key's number.
    for (uint32_t i = 0; i < n; i++) {
        entry &e = entries_[i];
        if (e.flags & DYNAMIC)
            continue;
        const size_t h = find(key_of(e));
        if (table[h] != NONE) {
            e.slot = entries_[table[h]].slot;
            sizes[e.slot]++;
            continue;
        }
        table[h] = i;
        e.slot = uint32_t(sizes.size());
        sizes.push_back(1);
        if (sizes.size() * 2 > table.size()) {
            std::vector<uint32_t> old(table.size() * 2, NONE);
            old.swap(table);
            for (const uint32_t first : old)
                if (first != NONE)
                    table[find(key_of(entries_[first]))] = first;
        }
    }
    const bool need_ids =
        !reparsed_.empty() || std::any_of(entries_.begin(), entries_.end(),
                                          [](const entry &e) { return e.flags & DYNAMIC; });
    if (need_ids)
        for (const uint32_t first : table)
            if (first != NONE)
                key_ids_.emplace(std::string(key_of(entries_[first])), entries_[first].slot);
    table = {};

    key_start_.resize(sizes.size() + 1);
    uint32_t at = 0;
    for (size_t k = 0; k < sizes.size(); k++) {
        key_start_[k] = at;
        at += sizes[k] + 1;
    }
    key_start_[sizes.size()] = at;
    slots_.assign(at, NONE);
    sizes.assign(key_start_.begin(), key_start_.end() - 1); // next free slot per key
    for (uint32_t i = 0; i < n; i++) {
        if (entries_[i].flags & DYNAMIC)
            continue;
        entries_[i].slot = sizes[entries_[i].slot]++;
        slots_[entries_[i].slot] = i;
    }
    links_.resize(at);
    for (uint32_t s = 0; s < at; s++)
        links_[s] = s + 1;

    for (uint32_t i = 0; i < n; i++) {
        if (!(entries_[i].flags & DYNAMIC))
            continue;
        std::string key(key_of(entries_[i]));
        dynamic_[key].insert(i);
        dynamic_key_.emplace(i, std::move(key));
    }
}

kv_record resolver::record_of(const entry &e) {
    kv_record r{};
    r.binary = 1;
    r.version = e.version;
    r.key_off = e.key_off;
    r.value_off = e.value_off;
    r.next = e.next;
    r.size = uint16_t(e.next - e.key_off);
    r.block = block(e.block);
    r.erase = kv_load32(r.block->view + e.next - 4);
    r.value_len =
        uint16_t(r.block->view[e.value_off - 4] | (r.block->view[e.value_off - 3] & 3) << 8);
    return r;
}

// The first slot at or after s that is live or a sentinel. The links of
// deleted slots lead forward over deleted slots only.
uint32_t resolver::skip_deleted(uint32_t s) {
    uint32_t root = s;
    while (slots_[root] != NONE && !live_slot(root))
        root = links_[root];
    while (s != root) {
        const uint32_t next = links_[s];
        links_[s] = root;
        s = next;
    }
    return root;
}

// The first live slot at or after s whose version is not the given one, or the
// key's sentinel. The link of a live slot leads past live slots of its own
// version only, so runs of one version are crossed in one step.
uint32_t resolver::next_other(uint32_t s, int version) {
    uint32_t c = s;
    for (;;) {
        c = skip_deleted(c);
        if (slots_[c] == NONE || entries_[slots_[c]].version != version)
            break;
        c = links_[c];
    }
    for (uint32_t d = skip_deleted(s); d != c;) {
        const uint32_t next = links_[d];
        links_[d] = c;
        d = skip_deleted(next);
    }
    return c;
}

// Book-keeping after entry idx was deleted: its slot or its place among the
// dynamic entries goes, and dynamic entries whose keys held its erase word are
// indexed under their new keys.
void resolver::deleted(uint32_t idx) {
    entry &e = entries_[idx];
    e.flags &= uint8_t(~LIVE);
    if (e.flags & DYNAMIC) {
        const auto it = dynamic_key_.find(idx);
        dynamic_[it->second].erase(idx);
        dynamic_key_.erase(it);
    } else {
        links_[e.slot] = e.slot + 1;
    }
    // An erased block (its erase word no longer zero) held nothing else live.
    if (kv_load32(block(e.block)->view + e.next - 4) != 0)
        return;
    for (uint32_t j = idx + 1; j < first_[e.block + 1]; j++) {
        entry &f = entries_[j];
        if (f.value_off - 5 - KV_KEY_MAX >= e.next)
            break;
        if ((f.flags & (LIVE | DYNAMIC)) != (LIVE | DYNAMIC) || f.key_off >= e.next)
            continue;
        std::string now(key_of(f));
        std::string &was = dynamic_key_[j];
        if (now == was)
            continue;
        dynamic_[was].erase(j);
        dynamic_[now].insert(j);
        was = std::move(now);
    }
}

// Resolves a against the live records of block id from offset pos, parsed
// from the block's current bytes. Returns true when a was deleted.
bool resolver::walk_block(const kv_record &a, uint32_t id, int pos, uint32_t self) {
    kv_block *b = block(id);
    kv_block_acquire(b);
    kv_record rec;
    bool gone = false;
    for (int p = pos; kv_record_parse(b, p, &rec) == 0; p = rec.next) {
        if (rec.erase != 0 && kv_record_resolve(&a, &rec) == &a) {
            gone = true;
            break;
        }
    }
    kv_block_release(b);
    if (gone && self != NONE)
        deleted(self);
    return gone;
}

// Resolves the live binary record a against every later live record of its
// key, from entry index `from` on (and the blocks parsed anew after a's
// block), until a is deleted. self is a's entry, or NONE.
void resolver::walk(const kv_record &a, uint32_t from, uint32_t self) {
    const std::string key(
        cut_at_zero(a.block->view + a.key_off, size_t(a.value_off - a.key_off - 1)));
    const int version = a.version;
    // Static entries of the key, from the first slot after a.
    uint32_t s = NONE;
    if (self != NONE && !(entries_[self].flags & DYNAMIC)) {
        s = entries_[self].slot + 1;
    } else if (!key_ids_.empty()) {
        const auto it = key_ids_.find(key);
        if (it != key_ids_.end()) {
            const auto lo = slots_.begin() + key_start_[it->second];
            const auto hi = slots_.begin() + key_start_[it->second + 1] - 1;
            s = uint32_t(std::lower_bound(lo, hi, from) - slots_.begin());
        }
    }
    auto reparse = std::upper_bound(reparsed_.begin(), reparsed_.end(), uint32_t(a.block->id));
    uint32_t after = from; // dynamic entries at or after this index are still ahead
    for (;;) {
        uint32_t cand = NONE;
        if (s != NONE) {
            s = next_other(s, version);
            cand = slots_[s];
        }
        if (!dynamic_.empty()) {
            const auto it = dynamic_.find(key);
            if (it != dynamic_.end()) {
                for (auto d = it->second.lower_bound(after); d != it->second.end() && *d < cand;
                     ++d)
                    if (entries_[*d].version != version) {
                        cand = *d;
                        break;
                    }
            }
        }
        const uint32_t cand_block =
            cand == NONE ? uint32_t(store_->block_count) : entries_[cand].block;
        for (; reparse != reparsed_.end() && *reparse < cand_block; ++reparse)
            if (walk_block(a, *reparse, 0, self))
                return;
        if (cand == NONE)
            return;
        entry &b = entries_[cand];
        const bool a_older = superseded_by(version, b.version);
        const uint32_t loser = a_older ? self : cand;
        if (a_older) {
            kv_record_delete(&a);
        } else {
            const kv_record r = record_of(b);
            kv_record_delete(&r);
        }
        if (loser != NONE)
            deleted(loser);
        if (a_older)
            return;
        after = cand + 1;
    }
}

void resolver::run() {
    const uint32_t count = uint32_t(store_->block_count);
    for (uint32_t i = 0; i < count; i++)
        kv_block_acquire(block(i));
    first_.resize(count + 1);
    {
        std::vector<kv_record> recs;
        std::vector<uint8_t> marks;
        for (uint32_t i = 0; i < count; i++) {
            first_[i] = uint32_t(entries_.size());
            classify(i, recs, marks);
        }
        first_[count] = uint32_t(entries_.size());
    }
    index_keys();

    size_t next_reparsed = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (next_reparsed < reparsed_.size() && reparsed_[next_reparsed] == i) {
            next_reparsed++;
            // The parse goes on from each record's end, also once the block
            // has been erased (an erased stretch holds no record).
            kv_record a;
            for (int p = 0; kv_record_parse(block(i), p, &a) == 0; p = a.next) {
                if (a.binary && a.erase != 0 && !walk_block(a, i, a.next, NONE))
                    walk(a, first_[i + 1], NONE);
            }
            continue;
        }
        for (uint32_t k = first_[i]; k < first_[i + 1]; k++)
            if (entries_[k].flags & LIVE)
                walk(record_of(entries_[k]), k + 1, k);
    }

    for (uint32_t i = 0; i < count; i++)
        kv_block_release(block(i));
}

} // namespace

void kv_store_dedup(kv_store *store) {
    resolver(store).run();
}
