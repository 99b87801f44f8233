// Fuzz target: any bytes as a key-value partition. The first byte picks the
// block size and the mode, the second the block count. In image mode the
// blocks follow and are loaded and dumped as the dump tool does (also as JSON
// and as the current dictionary); in clean mode the partition starts erased.
// The rest of the input is a sequence of get, set, delete, garbage
// collection, clear and visit operations.
//
// In clean mode keys are letters and digits, and a model of the store is kept
// alongside: every get answers what the model holds, every block's counters
// equal a fresh scan, and the partition reloaded from its bytes holds exactly
// the model's keys and values.
#include "fuzz_input.h"
#include "fuzz_tables.h"
#include "kv_dump.h"
#include "kv_store.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int ops_max = 64;

FILE *devnull;

using model = std::map<std::string, std::vector<uint8_t>>;

std::string decode_key(fuzz_input *in, bool clean) {
    std::string key;
    const uint32_t n = clean ? 1 + in->below(8) : in->below(72);
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t b = in->u8();
        key += clean ? "abcdefghijklmnopqrstuvwxyz0123456789"[b % 36] : char(b);
    }
    return key;
}

std::vector<uint8_t> decode_value(fuzz_input *in) {
    // Lengths around the engine's limits (497 with the key, 1023 for a record).
    const uint32_t n = in->below(4) == 0 ? in->below(1100) : in->below(40);
    std::vector<uint8_t> value(n);
    auto bytes = in->take(n);
    std::copy(bytes.begin(), bytes.end(), value.begin());
    return value;
}

int count_visit(const kv_record *, void *ctx) {
    ++*static_cast<int *>(ctx);
    return 0;
}

// Every key of the model reads back its value from the store.
void check_model(kv_store *store, const model &m) {
    std::vector<uint8_t> buf(1024);
    for (const auto &[key, value] : m) {
        FUZZ_CHECK(kv_get(store, key.c_str(), buf.data(), buf.size()) == int(value.size()));
        FUZZ_CHECK(std::memcmp(buf.data(), value.data(), value.size()) == 0);
    }
    int live = 0;
    kv_store_foreach(store, count_visit, &live);
    FUZZ_CHECK(live == int(m.size()));
}

void check_counters(kv_store *store) {
    for (int i = 0; i < store->block_count; i++) {
        kv_block fresh = store->blocks[i];
        kv_block_scan(&fresh);
        const kv_block &b = store->blocks[i];
        FUZZ_CHECK(fresh.count == b.count && fresh.text_count == b.text_count);
        FUZZ_CHECK(fresh.kv_size == b.kv_size && fresh.dirty_size == b.dirty_size);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_stdout();
    devnull = std::fopen("/dev/null", "w");
    return devnull ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{{data, size}};
    const uint8_t mode = in.u8();
    const int block_size = fuzz_kv_block_sizes[mode % std::size(fuzz_kv_block_sizes)];
    const bool clean = mode & FUZZ_KV_CLEAN;
    const int block_count = in.below(17);

    std::vector<uint8_t> image(size_t(block_count) * size_t(block_size));
    size_t got = 0;
    if (!clean) {
        auto bytes = in.take(image.size());
        std::copy(bytes.begin(), bytes.end(), image.begin());
        got = bytes.size();
    }
    kv_fill_erased(image.data(), got, image.size());

    kv_store store;
    store.ops = &kv_mem_ops;
    if (kv_store_init(&store, image.data(), block_count, block_size) != 0)
        return 0;
    kv_store_dump(&store, devnull);
    kv_store_dump_json(&store, nullptr, devnull);
    const auto live = kv_store_live(&store);
    kv_live_print(live, false, devnull);
    kv_live_print(live, true, devnull);

    model m;
    std::vector<uint8_t> buf(1100);
    for (int op = 0; op < ops_max && !in.empty(); op++) {
        switch (in.below(6)) {
        case 0: {
            const std::string key = decode_key(&in, clean);
            const std::vector<uint8_t> value = decode_value(&in);
            const int r = kv_set(&store, key.c_str(), value.data(), value.size());
            FUZZ_CHECK(r == -1 || r == int(value.size()));
            if (clean && r >= 0)
                m[key] = value;
            break;
        }
        case 1: {
            const std::string key = decode_key(&in, clean);
            const size_t len = in.below(1100);
            const int r = kv_get(&store, key.c_str(), buf.data(), len);
            if (clean) {
                const auto it = m.find(key);
                FUZZ_CHECK(r == (it == m.end() ? -1 : int(it->second.size())));
                if (it != m.end())
                    FUZZ_CHECK(std::memcmp(buf.data(), it->second.data(),
                                           std::min(len, it->second.size())) == 0);
            }
            break;
        }
        case 2: {
            const std::string key = decode_key(&in, clean);
            const int r = kv_delete(&store, key.c_str());
            if (clean)
                FUZZ_CHECK(r == (m.erase(key) ? 0 : -1));
            break;
        }
        case 3:
            kv_store_gc(&store);
            break;
        case 4:
            kv_store_clear(&store);
            m.clear();
            break;
        case 5: {
            int live = 0;
            kv_store_foreach(&store, count_visit, &live);
            break;
        }
        }
        if (clean)
            check_counters(&store);
    }
    kv_store_dump(&store, devnull);

    if (clean) {
        check_model(&store, m);
        // What the bytes hold after all this is what a reload finds.
        std::vector<uint8_t> copy = image;
        kv_store again;
        again.ops = &kv_mem_ops;
        FUZZ_CHECK(kv_store_init(&again, copy.data(), block_count, block_size) == 0);
        check_model(&again, m);
    }
    return 0;
}
