// Checking changes against the engine's rules and making them through the
// engine.
#include "kvpack/changes.h"

#include <algorithm>
#include <climits>
#include <map>
#include <new>
#include <string_view>

namespace {

// Longest key plus value kv_set takes: its record then lies in the first 508
// bytes of a block, the stretch in which a load finds where a block's data ends.
constexpr size_t SET_KEY_VALUE_MAX = 497;

// Why the key of a change cannot be written, or null. A lookup names keys up
// to their first zero byte, so no key holds one.
const char *key_refusal(std::string_view key, bool to_write) {
    if (key.empty())
        return "empty key";
    if (key.find('\0') != std::string_view::npos)
        return "a zero byte in the key";
    // A line feed after an '=' in a binary record's key would read back as
    // the end of a text line.
    if (to_write && key.find('\n') != std::string_view::npos)
        return "a line feed in the key";
    return nullptr;
}

std::string set_refusal(const kvpack_change &c, int block_size) {
    if (const char *why = key_refusal(c.key, true))
        return why;
    // The widest key the length byte holds.
    if (c.key.size() > size_t(KV_KEY_MAX))
        return "key of " + std::to_string(c.key.size()) + " bytes, longer than " +
               std::to_string(KV_KEY_MAX);
    if (c.value.empty())
        return "empty value (the engine stores none)";
    const size_t both = c.key.size() + c.value.size();
    if (both > SET_KEY_VALUE_MAX)
        return "key and value of " + std::to_string(both) + " bytes together, more than " +
               std::to_string(SET_KEY_VALUE_MAX);
    // A block's last word keeps its erased value: records end before it.
    const int total = kv_record_total(int(c.key.size()), int(c.value.size()));
    if (total > block_size - 4)
        return "record of " + std::to_string(total) + " bytes, more than a " +
               std::to_string(block_size) + "-byte block holds";
    return {};
}

// Whether the record gives exactly these value bytes.
bool value_is(const kv_record *rec, std::string_view value) {
    kv_block_acquire(rec->block);
    const auto v = kv_record_value(rec);
    const bool same = std::string_view(reinterpret_cast<const char *>(v.data()), v.size()) == value;
    kv_block_release(rec->block);
    return same;
}

bool refuse(kvpack_refusal *refusal, size_t index, std::string reason, bool full = false) {
    *refusal = {index, std::move(reason), full};
    return false;
}

// Removes every live binary record a lookup of the key finds. Returns null,
// or why the key keeps a value.
const char *delete_key(kv_store *store, const char *key) {
    kv_record rec;
    if (kv_store_find(store, key, &rec) != 0)
        return "not in the partition";
    // Each pass deletes one live binary record: equal versions of one key
    // survive a load side by side.
    do {
        if (!rec.binary)
            return "a text record gives it a value, and text records cannot be deleted";
        kv_delete(store, key);
    } while (kv_store_find(store, key, &rec) == 0);
    return nullptr;
}

} // namespace

bool kvpack_check(std::span<const kvpack_change> changes, int block_size, kvpack_refusal *refusal) {
    for (size_t i = 0; i < changes.size(); i++) {
        const kvpack_change &c = changes[i];
        std::string why;
        if (c.op == kvpack_op::set) {
            why = set_refusal(c, block_size);
        } else if (const char *w = key_refusal(c.key, false)) {
            why = w;
        }
        if (!why.empty())
            return refuse(refusal, i, why);
    }
    return true;
}

int kvpack_store_create(kv_store *store, int block_count, int block_size) {
    *store = kv_store{};
    store->ops = &kv_mem_ops;
    const size_t total = size_t(block_count) * size_t(block_size);
    store->image_buf.reset(new (std::nothrow) uint8_t[total]);
    if (!store->image_buf)
        return -1;
    kv_fill_erased(store->image_buf.get(), 0, total);
    return kv_store_init(store, store->image_buf.get(), block_count, block_size);
}

bool kvpack_apply(kv_store *store, std::span<const kvpack_change> changes,
                  std::vector<kvpack_action> *actions, kvpack_refusal *refusal) {
    // Each key changed, with the change that last touched it.
    std::map<std::string, size_t> last;
    actions->clear();
    for (size_t i = 0; i < changes.size(); i++) {
        const kvpack_change &c = changes[i];
        const char *key = c.key.c_str();
        kv_record rec;
        const bool found = kv_store_find(store, key, &rec) == 0;
        if (c.op == kvpack_op::set) {
            if (found && value_is(&rec, c.value)) {
                actions->push_back(kvpack_action::unchanged);
            } else {
                if (kv_set(store, key, c.value.data(), c.value.size()) < 0)
                    return refuse(refusal, i, "partition full", true);
                actions->push_back(found ? kvpack_action::changed : kvpack_action::set);
            }
        } else {
            if (const char *why = delete_key(store, key))
                return refuse(refusal, i, why);
            actions->push_back(kvpack_action::deleted);
        }
        last[c.key] = i;
    }
    // A later set can run a collection that moves records: every key must
    // still read as its last change left it. Records of one key that a load
    // left side by side (equal versions) could make a lookup find another.
    for (const auto &[key, i] : last) {
        kv_record rec;
        const bool found = kv_store_find(store, key.c_str(), &rec) == 0;
        const kvpack_change &c = changes[i];
        if (c.op == kvpack_op::del ? found : !found || !value_is(&rec, c.value))
            return refuse(refusal, i,
                          "the engine reads back another value (the partition holds records of "
                          "the key that it resolves otherwise)");
    }
    return true;
}

namespace {

// Whether an erased partition of block_count blocks takes the changes; -1
// when memory runs out.
int fits(std::span<const kvpack_change> changes, int block_count, int block_size) {
    kv_store store;
    if (kvpack_store_create(&store, block_count, block_size) != 0)
        return -1;
    std::vector<kvpack_action> actions;
    kvpack_refusal refusal;
    return kvpack_apply(&store, changes, &actions, &refusal) || !refusal.full ? 1 : 0;
}

// The blocks that the records left by the changes fill without a gap, plus
// the spare block a collection needs: no smaller partition takes them.
int lower_bound_blocks(std::span<const kvpack_change> changes, int block_size) {
    std::map<std::string_view, std::string_view> dict;
    for (const kvpack_change &c : changes) {
        if (c.op == kvpack_op::set)
            dict[c.key] = c.value;
        else
            dict.erase(c.key);
    }
    uint64_t bytes = 0;
    for (const auto &[key, value] : dict)
        bytes += uint64_t(kv_record_total(int(key.size()), int(value.size())));
    const uint64_t per_block = uint64_t(block_size - 4);
    const uint64_t blocks = 1 + (bytes + per_block - 1) / per_block;
    return int(std::min<uint64_t>(std::max<uint64_t>(blocks, 2), INT_MAX));
}

} // namespace

int kvpack_blocks_needed(std::span<const kvpack_change> changes, int block_size, int max_blocks) {
    int lo = lower_bound_blocks(changes, block_size);
    if (lo > max_blocks)
        return 0;
    int r = fits(changes, lo, block_size);
    if (r != 0)
        return r > 0 ? lo : 0;
    // Doubling steps find a count that takes them; halving then narrows the
    // gap to the last count that did not.
    int hi = lo;
    for (int64_t step = 1;; step *= 2) {
        if (hi == max_blocks)
            return 0;
        hi = int(std::min<int64_t>(int64_t(lo) + step, max_blocks));
        r = fits(changes, hi, block_size);
        if (r < 0)
            return 0;
        if (r > 0)
            break;
        lo = hi;
    }
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        r = fits(changes, mid, block_size);
        if (r < 0)
            return 0;
        (r > 0 ? hi : lo) = mid;
    }
    return hi;
}

kvpack_space kvpack_space_left(const kv_store *store) {
    kvpack_space space{0, 0};
    for (int i = 0; i < store->block_count; i++) {
        const kv_block &b = store->blocks[i];
        // kv_set writes neither into the spare nor beside text records.
        if (b.text_count != 0)
            continue;
        space.dirty += b.dirty_size;
        if (i != store->gc_id && b.used + 4 < b.size)
            space.free += uint64_t(b.size - 4 - b.used);
    }
    return space;
}
