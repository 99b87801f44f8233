// Fuzz target: kvpack's reading of dictionaries and its changes, in process.
// The first byte picks the block size, the form the document is read in,
// whether every other change becomes a delete of its key, and whether the
// partition starts erased (a new partition, -o) or from the bytes that follow
// (an edited image, -e); the second byte picks the block count. The rest of
// the input is the document.
//
// Any bytes must be read or refused cleanly. On an erased partition a model
// is kept: changes that apply leave every key reading back as its last change
// left it, also after a reload of the bytes (what a device finds); a refusal
// is a full partition or a delete of a key that is not there; a partition of
// the block count kvpack_blocks_needed names is not full for the changes.
#include "fuzz_input.h"

#include "kvpack/changes.h"
#include "kvpack/input.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int block_sizes[] = {64, 256, 512, 4096};
constexpr kvpack_format formats[] = {kvpack_format::detect, kvpack_format::json,
                                     kvpack_format::text, kvpack_format::detect};
constexpr uint8_t DELETES = 0x10;
constexpr uint8_t EDIT = 0x80;
// Bounds that keep one input fast: each change looks up every block.
constexpr size_t changes_max = 128;
constexpr int needed_max = 16;

using model = std::map<std::string, std::optional<std::string>>;

// Every key of the model reads back from the store as the model has it.
void check_model(kv_store *store, const model &m) {
    for (const auto &[key, value] : m) {
        kv_record rec;
        const bool found = kv_store_find(store, key.c_str(), &rec) == 0;
        FUZZ_CHECK(found == value.has_value());
        if (!found)
            continue;
        kv_block_acquire(rec.block);
        const auto v = kv_record_value(&rec);
        FUZZ_CHECK(std::string(v.begin(), v.end()) == *value);
        kv_block_release(rec.block);
    }
}

bool apply(kv_store *store, const std::vector<kvpack_change> &changes, kvpack_refusal *refusal) {
    std::vector<kvpack_action> actions;
    const bool done = kvpack_apply(store, changes, &actions, refusal);
    FUZZ_CHECK(!done || actions.size() == changes.size());
    FUZZ_CHECK(done || refusal->index < changes.size());
    return done;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{{data, size}};
    const uint8_t mode = in.u8();
    const int block_size = block_sizes[mode & 3];
    const kvpack_format format = formats[mode >> 2 & 3];
    const bool edit = mode & EDIT;
    const int block_count = 1 + int(in.below(8));

    std::vector<uint8_t> image(size_t(block_count) * size_t(block_size));
    size_t got = 0;
    if (edit) {
        const auto bytes = in.take(image.size());
        std::copy(bytes.begin(), bytes.end(), image.begin());
        got = bytes.size();
    }
    kv_fill_erased(image.data(), got, image.size());
    const auto doc = in.take(in.remaining());

    std::vector<kvpack_change> changes;
    kvpack_parse_error err{0, ""};
    const std::string_view text(reinterpret_cast<const char *>(doc.data()), doc.size());
    if (!kvpack_parse(text, format, &changes, &err)) {
        FUZZ_CHECK(err.line >= 1 && !err.reason.empty());
        return 0;
    }
    if (changes.size() > changes_max)
        changes.resize(changes_max);
    if (mode & DELETES)
        for (size_t i = 1; i < changes.size(); i += 2)
            changes[i] = {kvpack_op::del, changes[i].key, {}};
    kvpack_refusal refusal{};
    if (!kvpack_check(changes, block_size, &refusal)) {
        FUZZ_CHECK(refusal.index < changes.size() && !refusal.full);
        return 0;
    }

    kv_store store;
    store.ops = &kv_mem_ops;
    FUZZ_CHECK(kv_store_init(&store, image.data(), block_count, block_size) == 0);
    const bool done = apply(&store, changes, &refusal);
    const kvpack_space space = kvpack_space_left(&store);
    FUZZ_CHECK(space.free + space.dirty <= image.size());
    if (edit)
        return 0;

    if (!done) {
        FUZZ_CHECK(refusal.full || changes[refusal.index].op == kvpack_op::del);
        if (!refusal.full)
            return 0;
        const int needed = kvpack_blocks_needed(changes, block_size, needed_max);
        if (needed > 0) {
            kv_store larger;
            FUZZ_CHECK(kvpack_store_create(&larger, needed, block_size) == 0);
            FUZZ_CHECK(apply(&larger, changes, &refusal) || !refusal.full);
        }
        return 0;
    }
    model m;
    for (const auto &c : changes) {
        if (c.op == kvpack_op::set)
            m[c.key] = c.value;
        else
            m[c.key] = std::nullopt;
    }
    check_model(&store, m);
    std::vector<uint8_t> copy = image;
    kv_store again;
    again.ops = &kv_mem_ops;
    FUZZ_CHECK(kv_store_init(&again, copy.data(), block_count, block_size) == 0);
    check_model(&again, m);
    return 0;
}
