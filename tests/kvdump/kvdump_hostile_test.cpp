// Hostile partitions: random bytes, damaged records and bit flips, loaded by
// the engine in process and dumped by the program. Under the sanitizer build
// any read outside an image fails the test.
#include "json_check.h"
#include "kv_dump.h"
#include "kv_image_builder.h"
#include "kv_store.h"
#include "kvdump_run.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kvtest::captured;
using kvtest::image;

const char *const KEYS[] = {"a", "b", "key", "k2", "wifi.ssid"};

// Records of every kind with few distinct keys, so that versions collide.
image random_partition(std::mt19937 &rng, int block_count, int block_size) {
    image img(block_count, block_size);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    for (int id = 0; id < block_count; id++) {
        const int kind = pick(4);
        if (kind == 0)
            continue; // blank
        if (kind == 1)
            img.fill(id, 0x00);
        int off = 0;
        for (;;) {
            const std::string key = KEYS[pick(5)];
            if (kind == 3 && pick(3) == 0) {
                std::string line =
                    pick(8) == 0 ? "=x\n" : key + "=" + std::to_string(pick(100)) + "\n";
                if (off + int(line.size()) > block_size - 4)
                    break;
                off = img.put_text(id, off, line);
                continue;
            }
            const std::string value(size_t(pick(40)), char('a' + pick(26)));
            const int size = kvtest::binary_size(int(key.size()), int(value.size()));
            if (off + size > block_size - 4)
                break;
            const int versions[] = {1, 2, 3, 254, 255, pick(256)};
            off = img.put_binary(id, off, key, value, versions[pick(6)],
                                 pick(5) == 0 ? 0 : kvtest::ERASED);
            off += pick(3) == 0 ? 4 * pick(3) : 0; // zero or erased gap
        }
    }
    return img;
}

// Flips bits, overwrites stretches with random or zero bytes, and copies
// stretches of the image over other places (records that overlap).
void damage(std::mt19937 &rng, std::vector<uint8_t> &bytes) {
    const size_t n = bytes.size();
    const int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; e++) {
        const size_t at = rng() % n;
        const size_t len = std::min<size_t>(n - at, 1 + rng() % 24);
        switch (rng() % 4) {
        case 0:
            bytes[at] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:
            for (size_t i = 0; i < len; i++)
                bytes[at + i] = uint8_t(rng());
            break;
        case 2:
            std::fill_n(bytes.begin() + long(at), len, 0);
            break;
        default: {
            const size_t from = rng() % (n - len + 1);
            std::copy_n(bytes.begin() + long(from), len,
                        std::vector<uint8_t>::iterator(bytes.begin() + long(at)));
        }
        }
    }
}

// The reference resolution: every live record compared with every later one,
// the blocks parsed again from their current bytes at each step.
void dedup_all_pairs(kv_store *store) {
    for (int i = 0; i < store->block_count; i++) {
        kv_block *bi = &store->blocks[i];
        kv_block_acquire(bi);
        kv_record a;
        for (int p = 0; kv_record_parse(bi, p, &a) == 0; p = a.next) {
            if (a.erase == 0)
                continue;
            bool a_deleted = false;
            for (int j = i; j < store->block_count && !a_deleted; j++) {
                kv_block *bj = &store->blocks[j];
                kv_block_acquire(bj);
                kv_record b;
                for (int q = j == i ? a.next : 0; kv_record_parse(bj, q, &b) == 0; q = b.next) {
                    if (b.erase != 0 && kv_record_resolve(&a, &b) == &a) {
                        a_deleted = true;
                        break;
                    }
                }
                kv_block_release(bj);
            }
        }
        kv_block_release(bi);
    }
}

// Builds the blocks without resolving duplicates, as kv_store_init does first.
void init_without_dedup(kv_store *s, uint8_t *img, int count, int size) {
    s->ops = &kv_mem_ops;
    s->block_count = count;
    s->block_size = size;
    s->image = img;
    s->blocks.reset(new kv_block[size_t(count)]());
    for (int i = 0; i < count; i++) {
        s->blocks[i].store = s;
        s->blocks[i].id = i;
        kv_block_init(&s->blocks[i], img + size_t(i) * size_t(size), size);
    }
}

struct block_state {
    uint32_t dirty_size, kv_size;
    int count, text_count, used;
    bool operator==(const block_state &) const = default;
};

std::vector<block_state> states(const kv_store &s) {
    std::vector<block_state> out;
    for (int i = 0; i < s.block_count; i++) {
        const kv_block &b = s.blocks[i];
        out.push_back({b.dirty_size, b.kv_size, b.count, b.text_count, b.used});
    }
    return out;
}

// The counters a fresh count of the block's records gives.
block_state recount(kv_block *b) {
    block_state st{0, 0, 0, 0, b->used};
    kv_block_foreach(
        b, false,
        [](const kv_record *r, void *ctx) {
            auto *s = static_cast<block_state *>(ctx);
            if (r->erase == 0) {
                s->dirty_size += r->size;
            } else {
                s->kv_size += r->size;
                s->count++;
                s->text_count += !r->binary;
            }
            return 0;
        },
        &st);
    return st;
}

// Loads an image in process, checks the counters against the records, dumps
// it and runs every operation on it.
void exercise(std::vector<uint8_t> bytes, int block_size) {
    const int count = int(bytes.size() / size_t(block_size));
    kv_store s;
    s.ops = &kv_mem_ops;
    ASSERT_EQ(kv_store_init(&s, bytes.data(), count, block_size), 0);
    for (int i = 0; i < count; i++) {
        const block_state fresh = recount(&s.blocks[i]);
        EXPECT_EQ(s.blocks[i].count, fresh.count) << "block " << i;
        EXPECT_EQ(s.blocks[i].kv_size, fresh.kv_size) << "block " << i;
        EXPECT_EQ(s.blocks[i].text_count, fresh.text_count) << "block " << i;
    }
    FILE *null = fopen("/dev/null", "w");
    ASSERT_NE(null, nullptr);
    kv_store_dump(&s, null);
    kv_store_hexdump(&s, null);
    fclose(null);
    char buf[64];
    for (const char *key : KEYS)
        kv_get(&s, key, buf, sizeof buf);
    kv_set(&s, "key", "fresh", 5);
    kv_set(&s, "new", "value", 5);
    kv_delete(&s, "a");
    kv_store_gc(&s);
    kv_store_clear(&s);
    kv_set(&s, "after", "clear", 5);
}

// Loads bytes with kv_store_init and with the reference resolution and
// expects the same image and counters.
void expect_same_as_all_pairs(const std::vector<uint8_t> &bytes, int block_size) {
    const int count = int(bytes.size() / size_t(block_size));
    std::vector<uint8_t> a = bytes, b = bytes;
    kv_store fast;
    fast.ops = &kv_mem_ops;
    ASSERT_EQ(kv_store_init(&fast, a.data(), count, block_size), 0);
    kv_store pairwise;
    init_without_dedup(&pairwise, b.data(), count, block_size);
    dedup_all_pairs(&pairwise);
    ASSERT_EQ(a, b);
    ASSERT_EQ(states(fast), states(pairwise));
}

// Damage that makes deletions change other records: records whose keys begin
// inside the record before them (over its erase word), records with an empty
// key, and rejected headers ("\0", length bytes, '=') whose length reaches an
// erase word, so that zeroing that word turns them into records.
image overlapping_partition(std::mt19937 &rng, int block_count, int block_size) {
    image img(block_count, block_size);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const char *const keys[] = {"", "a", "b", "ab", "xa"};
    const int versions[] = {1, 2, 3, 255, 7};
    for (int id = 0; id < block_count; id++) {
        std::vector<int> erase_words; // offsets of the erase words written
        std::vector<int> traps;       // offsets of the rejected headers' zeros
        int off = 0;
        for (;;) {
            const std::string key = keys[pick(5)];
            const std::string value(size_t(pick(6)), char('a' + pick(3)));
            // Reach back into the previous record by up to 6 bytes.
            int at = off;
            if (!erase_words.empty() && pick(2) == 0)
                at = std::max(erase_words.back() - 2, off - 1 - pick(6));
            if (at + kvtest::binary_size(int(key.size()), int(value.size())) > block_size - 4)
                break;
            off = img.put_binary(id, at, key, value, versions[pick(5)],
                                 pick(6) == 0 ? 0 : kvtest::ERASED);
            erase_words.push_back(off - 4);
            if (pick(3) == 0) {
                // A text line holding a header whose length byte is set below.
                std::string line = "t=";
                line += std::string("\0\1\0", 3) + char(versions[pick(5)]) + "=\n";
                if (off + int(line.size()) > block_size - 4)
                    break;
                traps.push_back(off + 2);
                off = img.put_text(id, off, line);
            }
        }
        // Point each rejected header's value end at a byte of a later erase word.
        for (const int z : traps) {
            std::vector<int> later;
            for (const int w : erase_words)
                if (w > z + 5 && w + 3 - z - 5 < 256)
                    later.push_back(w + pick(4));
            if (!later.empty())
                img.block(id)[z + 1] = uint8_t(later[size_t(pick(int(later.size())))] - z - 5);
        }
    }
    return img;
}

TEST(kvdump_hostile, dedup_matches_all_pairs_where_deletions_change_records) {
    std::mt19937 rng(4321);
    for (int iter = 0; iter < 400; iter++) {
        SCOPED_TRACE(iter);
        const int block_size = iter % 2 ? 128 : 256;
        image img = overlapping_partition(rng, 1 + int(rng() % 4), block_size);
        if (iter % 3 == 0)
            damage(rng, img.bytes);
        expect_same_as_all_pairs(img.bytes, block_size);
    }
}

// Every block full of 12-byte records of the key "a", all of version 5.
image one_key_partition(int block_count) {
    image img(block_count, 4096);
    for (int id = 0; id < block_count; id++)
        for (int off = 0; off + 12 <= 4096 - 4;)
            off = img.put_binary(id, off, "a", "", 5);
    return img;
}

// Every block: a record of "key" (version 3, 4 in the last block), a record
// whose key begins on the last two bytes of its erase word, then "a=" lines.
image overlap_then_text_partition(int block_count) {
    image img(block_count, 4096);
    for (int id = 0; id < block_count; id++) {
        int off = img.put_binary(id, 0, "key", "value", id + 1 == block_count ? 4 : 3);
        off = img.put_binary(id, off - 2, "zzo", "v", 2);
        while (off + 3 <= 4096 - 4)
            off = img.put_text(id, off, "a=\n");
    }
    return img;
}

// Loads that comparing every pair would take hours for: the result of a small
// partition of the same kind is checked against the reference, and every block
// of the large one must end like the small one's.
TEST(kvdump_hostile, dedup_stays_linear_on_one_key_and_on_overlapping_records) {
    struct scale_case {
        const char *name;
        image (*build)(int block_count);
        int block_count;
    };
    const scale_case cases[] = {
        {"4 MiB of one key and one version", one_key_partition, 1024},
        {"1 MiB of overlapping records and text lines", overlap_then_text_partition, 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const image small = c.build(3);
        expect_same_as_all_pairs(small.bytes, 4096);
        std::vector<uint8_t> loaded_small = small.bytes;
        kv_store s;
        s.ops = &kv_mem_ops;
        ASSERT_EQ(kv_store_init(&s, loaded_small.data(), 3, 4096), 0);

        image big = c.build(c.block_count);
        kv_store b;
        b.ops = &kv_mem_ops;
        ASSERT_EQ(kv_store_init(&b, big.bytes.data(), c.block_count, 4096), 0);
        const auto st = states(s), bt = states(b);
        for (int id = 0; id < c.block_count; id++) {
            const int like = id == 0 ? 0 : id + 1 == c.block_count ? 2 : 1;
            ASSERT_EQ(bt[size_t(id)], st[size_t(like)]) << "block " << id;
            ASSERT_TRUE(std::equal(big.block(id), big.block(id) + 4096,
                                   loaded_small.data() + size_t(like) * 4096))
                << "block " << id;
        }
    }
}

TEST(kvdump_hostile, indexed_dedup_matches_pairwise_resolution) {
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 150; iter++) {
        SCOPED_TRACE(iter);
        const int block_size = iter % 3 == 0 ? 128 : 512;
        image img = random_partition(rng, 1 + int(rng() % 6), block_size);
        if (iter % 2)
            damage(rng, img.bytes);
        const int count = int(img.bytes.size() / size_t(block_size));
        std::vector<uint8_t> a = img.bytes, b = img.bytes;
        kv_store fast;
        fast.ops = &kv_mem_ops;
        ASSERT_EQ(kv_store_init(&fast, a.data(), count, block_size), 0);
        kv_store pairwise;
        init_without_dedup(&pairwise, b.data(), count, block_size);
        dedup_all_pairs(&pairwise);
        ASSERT_EQ(a, b);
        ASSERT_EQ(states(fast), states(pairwise));
    }
}

TEST(kvdump_hostile, random_and_damaged_partitions_load_and_run) {
    std::mt19937 rng(99);
    for (int iter = 0; iter < 120; iter++) {
        SCOPED_TRACE(iter);
        const int sizes[] = {4, 8, 64, 512, 4096};
        const int block_size = sizes[iter % 5];
        std::vector<uint8_t> bytes;
        if (iter % 3 == 0) { // random bytes
            bytes.resize(size_t(block_size) * (1 + rng() % 3));
            for (auto &byte : bytes)
                byte = uint8_t(rng() % 4 == 0 ? 0 : rng());
        } else if (block_size >= 64) {
            bytes = random_partition(rng, 1 + int(rng() % 4), block_size).bytes;
            damage(rng, bytes);
        } else {
            bytes = kvtest::sample_partition().bytes;
            bytes.resize(size_t(block_size) * 64);
        }
        exercise(bytes, block_size);
    }
}

TEST(kvdump_hostile, sample_with_bit_flips_loads_and_runs) {
    std::mt19937 rng(7);
    const auto sample = kvtest::sample_partition().bytes;
    for (int iter = 0; iter < 60; iter++) {
        SCOPED_TRACE(iter);
        auto bytes = sample;
        for (int f = 0; f < 1 + iter % 6; f++) {
            // Flips in the written stretches of blocks 0, 1 and 3.
            const size_t block = std::array<size_t, 3>{0, 1, 3}[rng() % 3];
            bytes[block * 4096 + rng() % 128] ^= uint8_t(1u << (rng() % 8));
        }
        exercise(bytes, 4096);
    }
}

// Damaged partitions: the JSON documents parse, the escaped dictionary is
// plain ASCII, and the dictionary holds what a lookup of each key returns.
TEST(kvdump_hostile, structured_outputs_stay_valid_and_match_lookups) {
    std::mt19937 rng(77);
    for (int iter = 0; iter < 150; iter++) {
        SCOPED_TRACE(iter);
        const int block_size = iter % 2 ? 256 : 512;
        std::vector<uint8_t> bytes;
        if (iter % 3 == 0) {
            bytes.resize(size_t(block_size) * 3);
            for (auto &byte : bytes)
                byte = uint8_t(rng() % 3 == 0 ? "=\n\0"[rng() % 3] : rng());
        } else {
            bytes = (iter % 3 == 1 ? random_partition(rng, 3, block_size)
                                   : overlapping_partition(rng, 3, block_size))
                        .bytes;
            damage(rng, bytes);
        }
        kv_store s;
        s.ops = &kv_mem_ops;
        ASSERT_EQ(kv_store_init(&s, bytes.data(), 3, block_size), 0);
        jsoncheck::json doc;
        std::string error;
        const auto dump = captured([&](FILE *out) { kv_store_dump_json(&s, nullptr, out); });
        ASSERT_TRUE(jsoncheck::json_parse(dump, &doc, &error)) << error << "\n" << dump;
        ASSERT_EQ(doc.get("blocks")->items.size(), 3u);

        const auto live = kv_store_live(&s);
        const auto live_json = captured([&](FILE *out) { kv_live_print(live, true, out); });
        ASSERT_TRUE(jsoncheck::json_parse(live_json, &doc, &error)) << error << "\n" << live_json;
        ASSERT_EQ(doc.members.size(), live.size());
        const auto live_text = captured([&](FILE *out) { kv_live_print(live, false, out); });
        for (const char c : live_text)
            ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << live_text;

        // Every key of a live record: in the dictionary exactly when a lookup
        // finds it, with the record found.
        std::set<std::string> keys;
        for (int i = 0; i < 3; i++) {
            kv_block_acquire(&s.blocks[i]);
            kv_block_foreach(
                &s.blocks[i], true,
                [](const kv_record *r, void *ctx) {
                    static_cast<std::set<std::string> *>(ctx)->insert(
                        std::string(kv_record_key(r)));
                    return 0;
                },
                &keys);
        }
        size_t at = 0;
        for (const auto &key : keys) {
            kv_record rec;
            if (kv_store_find(&s, key.c_str(), &rec) != 0)
                continue;
            ASSERT_LT(at, live.size());
            EXPECT_EQ(std::string(live[at].key), key);
            EXPECT_EQ(live[at].rec.block, rec.block);
            EXPECT_EQ(live[at].rec.key_off, rec.key_off);
            at++;
        }
        EXPECT_EQ(at, live.size());
        for (int i = 0; i < 3; i++)
            kv_block_release(&s.blocks[i]);
    }
}

TEST(kvdump_hostile, dump_never_writes_the_image) {
    std::mt19937 rng(5);
    kvtest::temp_dir dir;
    for (int iter = 0; iter < 12; iter++) {
        SCOPED_TRACE(iter);
        std::vector<uint8_t> bytes;
        switch (iter % 4) {
        case 0: // random bytes of an odd length
            bytes.resize(100 + rng() % 9000);
            for (auto &byte : bytes)
                byte = uint8_t(rng());
            break;
        case 1: // records whose superseded versions get deleted at load
            bytes = random_partition(rng, 4, 4096).bytes;
            break;
        case 2: // damaged records
            bytes = random_partition(rng, 3, 4096).bytes;
            damage(rng, bytes);
            break;
        default: // truncated mid-record
            bytes = kvtest::sample_partition().bytes;
            bytes.resize(4096 + rng() % 4096);
            break;
        }
        const std::string path = dir.file("img" + std::to_string(iter));
        ASSERT_TRUE(kvtest::write_file(path, bytes));
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        for (const char *bs : {"4096", "512", "4"}) {
            const auto r = kvtest::run_program(KVDUMP_PATH, {path, bs});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.rfind("bid=", 0), 0u);
        }
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(kvtest::read_file(path), bytes);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

} // namespace
