// Changes made through the engine: the checks before anything is applied,
// what each change does, deletes of keys with several records, the room
// left, and the block count a dictionary needs.
#include "kvpack/changes.h"

#include "kv_image_builder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

kvpack_change set(std::string key, std::string value) {
    return {kvpack_op::set, std::move(key), std::move(value)};
}
// A delete carries an empty value. That is not refused as an empty value, because the value check
// concerns sets only.
kvpack_change del(std::string key) {
    return {kvpack_op::del, std::move(key), {}};
}

// A store over a test image, in place.
struct loaded {
    kvtest::image img;
    kv_store store;
    // The store is opened directly over img.bytes, so img has to be in place before init runs and
    // its buffer must stay put while the store is used. The ops are assigned first because init is
    // handed no other way to reach the memory. EXPECT is used since a fatal ASSERT cannot appear
    // in a constructor.
    explicit loaded(kvtest::image i) : img(std::move(i)) {
        store.ops = &kv_mem_ops;
        const int count = int(img.bytes.size() / size_t(img.block_size));
        EXPECT_EQ(kv_store_init(&store, img.bytes.data(), count, img.block_size), 0);
    }
    std::string lookup(const char *key) {
        kv_record rec;
        if (kv_store_find(&store, key, &rec) != 0)
            return "<none>";
        kv_block_acquire(rec.block);
        const auto v = kv_record_value(&rec);
        std::string s(v.begin(), v.end());
        kv_block_release(rec.block);
        return s;
    }
};

TEST(kvpack_changes, check_refuses_what_the_engine_cannot_store) {
    using namespace std::string_literals;
    const std::string k63(63, 'k');
    // Cases sit on both sides of each limit. A 63-byte key with 434 value bytes makes 497 and
    // passes; one more byte makes 498 and is refused. The 4081-byte value would fit a 4096-byte
    // block, so it shows that the 497 limit applies on its own. Deletes accept a line feed or an
    // 80-byte key, but not an empty key or a zero byte.
    const struct {
        kvpack_change change;
        int block_size;
        const char *reason; // null: taken
    } cases[] = {
        {set("k", "v"), 4096, nullptr},
        {set(k63, std::string(497 - 63, 'v')), 4096, nullptr},
        {set("k", std::string(4096 - 4 - 4 - 6 - 1, 'v')), 4096,
         "key and value of 4082 bytes together, more than 497"},
        {set(k63, std::string(497 - 62, 'v')), 4096,
         "key and value of 498 bytes together, more than 497"},
        {set("", "v"), 4096, "empty key"},
        {set("a\0b"s, "v"), 4096, "a zero byte in the key"},
        {set("a\nb", "v"), 4096, "a line feed in the key"},
        {set(std::string(64, 'k'), "v"), 4096, "key of 64 bytes, longer than 63"},
        {set("k", ""), 4096, "empty value (the engine stores none)"},
        // 1 + 49 + 6 = 56 bytes and the erase word: exactly what a 64-byte
        // block holds before its last word.
        {set("k", std::string(49, 'v')), 64, nullptr},
        {set("k", std::string(50, 'v')), 64, "record of 64 bytes, more than a 64-byte block holds"},
        {set("k", "v"), 16, nullptr},
        {set("k", "v"), 12, "record of 12 bytes, more than a 12-byte block holds"},
        {del("a\nb"), 4096, nullptr},
        {del(std::string(80, 'k')), 4096, nullptr},
        {del(""), 4096, "empty key"},
        {del("a\0"s), 4096, "a zero byte in the key"},
    };
    for (const auto &c : cases) {
        // The valid delete in front makes the tested change number 1, so a refusal that left the
        // index at its initial 0 would be caught.
        const std::vector<kvpack_change> changes = {del("first"), c.change};
        kvpack_refusal refusal{};
        const bool taken = kvpack_check(changes, c.block_size, &refusal);
        EXPECT_EQ(taken, c.reason == nullptr) << c.change.key;
        if (c.reason) {
            EXPECT_EQ(refusal.index, 1u);
            EXPECT_EQ(refusal.reason, c.reason);
        }
    }
}

TEST(kvpack_changes, apply_reports_each_change_and_leaves_same_values_alone) {
    kv_store store;
    ASSERT_EQ(kvpack_store_create(&store, 3, 512), 0);
    const std::vector<kvpack_change> changes = {
        set("a", "1"), set("b", "2"), set("a", "1"), set("a", "3"), del("b"), set("b", "4"),
    };
    std::vector<kvpack_action> actions;
    kvpack_refusal refusal{};
    ASSERT_TRUE(kvpack_apply(&store, changes, &actions, &refusal)) << refusal.reason;
    using a = kvpack_action;
    // The results follow the state left by the earlier changes: the last set of "b" counts as new,
    // not changed, because the delete before it removed the key.
    EXPECT_EQ(actions,
              (std::vector<a>{a::set, a::set, a::unchanged, a::changed, a::deleted, a::set}));
    // Four records written: "a" twice, "b" twice; the unchanged set wrote none.
    const kv_block &b0 = store.blocks[0];
    // Replaced and deleted records still take up room, so live and dirty bytes are added together.
    // All four records have a one-byte key and value, hence one size.
    EXPECT_EQ(b0.kv_size + b0.dirty_size, 4u * uint32_t(kv_record_total(1, 1)));
}

TEST(kvpack_changes, delete_refusals_name_the_change) {
    kvtest::image img(3, 512);
    img.put_text(1, 0, "text=1\n");
    img.put_binary(0, 0, "bin", "2", 1);
    loaded l(std::move(img));
    // Both cases run on the same store, so the second sees whatever the first left there. Neither
    // depends on "x".
    const struct {
        std::vector<kvpack_change> changes;
        size_t index;
        const char *reason;
    } cases[] = {
        {{set("x", "1"), del("missing")}, 1, "not in the partition"},
        {{del("text")}, 0, "a text record gives it a value, and text records cannot be deleted"},
    };
    for (const auto &c : cases) {
        std::vector<kvpack_action> actions;
        kvpack_refusal refusal{};
        EXPECT_FALSE(kvpack_apply(&l.store, c.changes, &actions, &refusal));
        EXPECT_EQ(refusal.index, c.index);
        EXPECT_EQ(refusal.reason, c.reason);
        // The full flag is kept for lack of room, so these refusals must leave it clear.
        EXPECT_FALSE(refusal.full);
    }
}

// Records of one key with equal versions both survive a load: a delete must
// remove them all, and a set must end with its value read back.
TEST(kvpack_changes, keys_with_records_of_equal_versions) {
    for (const bool deleting : {true, false}) {
        // A fresh image for each pass keeps the delete from affecting the set.
        kvtest::image img(3, 512);
        img.put_binary(0, 0, "k", "old-0", 5);
        img.put_binary(1, 0, "k", "old-1", 5);
        loaded l(std::move(img));
        ASSERT_EQ(l.lookup("k"), "old-0");
        const std::vector<kvpack_change> changes = {deleting ? del("k") : set("k", "new")};
        std::vector<kvpack_action> actions;
        kvpack_refusal refusal{};
        // A set may be refused here, as long as the refusal names change 0. A delete has to
        // succeed, and finding "old-1" after it would mean that only one record was removed.
        if (kvpack_apply(&l.store, changes, &actions, &refusal)) {
            EXPECT_EQ(l.lookup("k"), deleting ? "<none>" : "new");
        } else {
            EXPECT_FALSE(deleting);
            EXPECT_EQ(refusal.index, 0u) << refusal.reason;
        }
    }
}

TEST(kvpack_changes, space_left_counts_free_and_deleted_bytes) {
    kv_store store;
    ASSERT_EQ(kvpack_store_create(&store, 3, 512), 0);
    // Two blocks take records; the spare does not count.
    EXPECT_EQ(kvpack_space_left(&store).free, 2u * 508u);
    EXPECT_EQ(kvpack_space_left(&store).dirty, 0u);
    std::vector<kvpack_action> actions;
    kvpack_refusal refusal{};
    ASSERT_TRUE(kvpack_apply(&store, std::vector{set("ab", "12345"), set("ab", "x"), set("c", "y")},
                             &actions, &refusal));
    const kvpack_space space = kvpack_space_left(&store);
    const uint64_t written =
        uint64_t(kv_record_total(2, 5) + kv_record_total(2, 1) + kv_record_total(1, 1));
    // Free space shrinks by all three records, including the replaced one, while dirty counts just
    // the first "ab" record.
    EXPECT_EQ(space.free, 2u * 508u - written);
    EXPECT_EQ(space.dirty, uint64_t(kv_record_total(2, 5)));
}

// The count found takes the dictionary and one block fewer does not; a full
// partition is refused as full.
TEST(kvpack_changes, blocks_needed_is_the_fewest_that_take_the_changes) {
    // The fixed seed lets a failing round be repeated.
    std::mt19937 rng(5);
    for (const int block_size : {64, 512, 4096}) {
        for (int round = 0; round < 4; round++) {
            std::vector<kvpack_change> changes;
            const int keys = 5 + int(rng() % 60);
            for (int i = 0; i < keys; i++) {
                // The 8 bytes held back leave room for the key, which is at most 5 bytes
                // ("key39"). With 64-byte blocks room is 50 - 8 = 42, and 5 + 42 + 6 stays within
                // the block.
                const int room = std::min(497, block_size - 4 - 4 - 6) - 8;
                changes.push_back(set("key" + std::to_string(rng() % 40),
                                      std::string(1 + rng() % size_t(room), 'v')));
                // About one set in eight is replaced at once, leaving a dirty record behind. Names
                // drawn from only 40 also repeat, so the count must allow for replaced records.
                if (rng() % 8 == 0)
                    changes.push_back(set(changes.back().key, "short"));
            }
            const int needed = kvpack_blocks_needed(changes, block_size, 100000);
            // Zero means no count within the limit was enough, and one block would be only the
            // spare. Stopping here also keeps needed - 1 at one or more.
            ASSERT_GT(needed, 1);
            for (const int n : {needed - 1, needed}) {
                kv_store store;
                ASSERT_EQ(kvpack_store_create(&store, n, block_size), 0);
                std::vector<kvpack_action> actions;
                kvpack_refusal refusal{};
                const bool taken = kvpack_apply(&store, changes, &actions, &refusal);
                EXPECT_EQ(taken, n == needed) << block_size << " bytes, " << n << " blocks";
                if (!taken) {
                    EXPECT_TRUE(refusal.full);
                }
            }
        }
    }
    // With at most one block allowed, even a tiny record has nowhere to go beside the spare, so
    // the answer is 0.
    EXPECT_EQ(kvpack_blocks_needed(std::vector{set("k", "v")}, 4096, 1), 0);
}

} // namespace
