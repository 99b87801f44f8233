// Store engine: loading, duplicate resolution, lookup, set, delete, garbage
// collection, saving.
#include "kv_dump.h"
#include "kv_image_builder.h"
#include "kv_store.h"
#include "kvdump_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// A store built over a test image, in place (blocks point back at the store).
struct loaded {
    // The store works directly on these bytes, so tests can look at the image to see what it
    // wrote. Declared before the store, the image is also destroyed after it.
    kvtest::image img;
    kv_store store;

    explicit loaded(kvtest::image i, const kv_ops *ops = &kv_mem_ops) : img(std::move(i)) {
        // The operations must be set before kv_store_init, because initialisation already erases
        // blocks and marks superseded records deleted.
        store.ops = ops;
        const int count = int(img.bytes.size() / size_t(img.block_size));
        // A constructor can't use a fatal gtest assertion, so a failed init is recorded and the
        // test goes on.
        EXPECT_EQ(kv_store_init(&store, img.bytes.data(), count, img.block_size), 0);
    }
    loaded(const loaded &) = delete;

    kv_block &block(int id) { return store.blocks[id]; }
    // This reads the image itself and not the store's counters, so it shows what really landed in
    // the block.
    uint32_t word(int id, int off) { return kv_load32(img.block(id) + off); }
    bool erased(int id) {
        for (int off = 0; off < img.block_size; off += 4)
            if (word(id, off) != kvtest::ERASED)
                return false;
        return true;
    }
    // The callback is a plain function pointer and can't capture, so the result vector travels
    // through ctx. Returning 0 keeps the walk going. Deleted records are included unless live_only
    // is set.
    std::vector<kv_record> records(int id, bool live_only = false) {
        std::vector<kv_record> out;
        kv_block_foreach(
            &block(id), live_only,
            [](const kv_record *r, void *ctx) {
                static_cast<std::vector<kv_record> *>(ctx)->push_back(*r);
                return 0;
            },
            &out);
        return out;
    }
    // Versions of found records are never negative, so -1 can stand for a key that was not found.
    int version_of(const char *key) {
        kv_record rec;
        return kv_store_find(&store, key, &rec) == 0 ? rec.version : -1;
    }
    std::string get(const char *key) {
        // kv_get returns the full value length even when the buffer is smaller, so the buffer must
        // be larger than any value read here. The longest a record can hold is 1023 bytes.
        char buf[1100];
        const int n = kv_get(&store, key, buf, sizeof buf);
        return n < 0 ? "<none>" : std::string(buf, size_t(n));
    }
};

// dirty_size adds up the bytes of deleted records and kv_size those of live ones. count and
// text_count number live records, and used is the offset where the next record may be appended.
struct counters {
    uint32_t dirty_size, kv_size;
    int count, text_count, used;
    bool operator==(const counters &) const = default;
};

counters counters_of(const kv_block &b) {
    return {b.dirty_size, b.kv_size, b.count, b.text_count, b.used};
}

TEST(kv_store_init, chooses_bid_and_gc_id) {
    kvtest::image blank(3, 4096);
    kvtest::image middle_used(3, 4096);
    middle_used.put_binary(1, 0, "k", "v", 1);
    // Blocks with at most 4 bytes free: a record and a written word at 504.
    kvtest::image full(2, 512);
    for (int id = 0; id < 2; id++) {
        full.put_binary(id, 0, "k" + std::to_string(id), "v", 1);
        // A word counts as written when it is not erased, so a zero at 504 moves the append offset
        // to 508 and leaves 4 bytes, just the last word.
        full.put_word(id, 504, 0);
    }
    struct init_case {
        const char *name;
        kvtest::image img;
        int bid, gc_id;
    };
    // The spare is the last blank block where one exists, and bid goes to the used block when
    // there is one. Without a block to spare, gc_id is -1.
    const init_case cases[] = {
        {"three blank blocks", blank, 0, 2},
        {"blank, used, blank", middle_used, 1, 2},
        {"no block with more than 4 bytes free", full, 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        loaded s(c.img);
        EXPECT_EQ(s.store.bid, c.bid);
        EXPECT_EQ(s.store.gc_id, c.gc_id);
    }
}

TEST(kv_store_init, refuses_block_sizes_outside_the_data_model) {
    // Two times 65536 bytes cover one block of the largest size tried, 65540.
    std::vector<uint8_t> bytes(65536 * 2);
    // Sizes 2 and 6 are not multiples of four, and 65536 no longer fits the 16-bit size of a
    // block.
    for (int size : {0, -4, 2, 6, 65536, 65540}) {
        SCOPED_TRACE(size);
        kv_store s;
        s.ops = &kv_mem_ops;
        EXPECT_EQ(kv_store_init(&s, bytes.data(), 1, size), -1);
    }
}

TEST(kv_block_init, erases_a_block_without_live_records_unless_blank) {
    kvtest::image img(5, 256);
    img.put_binary(0, 0, "gone", "x", 1, 0); // deleted records only
    img.put_binary(0, 16, "gone2", "y", 1, 0);
    img.put(1, 0, "junk bytes"); // no record at all
    img.fill(2, 0x00);           // blank: left alone
    img.fill(3, 0xff);
    img.put_binary(4, 0, "live", "z", 1);
    const auto before = img.bytes;
    loaded s(img);
    EXPECT_TRUE(s.erased(0));
    EXPECT_TRUE(s.erased(1));
    EXPECT_EQ(counters_of(s.block(0)), (counters{0, 0, 0, 0, 0}));
    // Blocks 0 and 1 take the first 2 * 256 = 512 bytes and were erased. From there on the image
    // must be unchanged, including the zero-filled block, which counts as blank.
    EXPECT_TRUE(std::equal(before.begin() + 512, before.end(), s.img.bytes.begin() + 512));
}

TEST(kv_block_scan, counts_records_and_finds_the_append_offset) {
    kvtest::image img(3, 1024);
    int off = img.put_binary(0, 0, "a", "1", 1);   // 12 bytes
    off = img.put_binary(0, off, "b", "22", 1, 0); // 16 bytes, deleted
    off = img.put_text(0, off, "t=3\n");           // 4 bytes
    img.put_word(0, 100, 0x12345678);              // written past the records
    img.put_word(0, 600, 0x12345678);              // beyond the scanned stretch
    img.put_binary(1, 0, "x", "y", 1);
    img.put_word(1, 500, 0); // last word of the stretch
    loaded s(img);
    // Deleted "b" gives the 16 dirty bytes; "a" with 12 and the text line with 4 give the 16 live
    // ones. The stray word at 100 puts the append offset at 104, while the one at 600 is not
    // noticed.
    EXPECT_EQ(counters_of(s.block(0)), (counters{16, 16, 2, 1, 104}));
    // The word at 500 is still seen and the offset becomes 504.
    EXPECT_EQ(s.block(1).used, 504);
    EXPECT_EQ(kv_block_free_space(&s.block(1)), 1024 - 504);

    // Blocks smaller than the scanned stretch: the scan stops at the block end.
    kvtest::image small(2, 64);
    small.put_binary(0, 0, "a", "1", 1);
    small.put_word(0, 56, 0);
    loaded t(small);
    // The written word at 56 ends at 60, which leaves only the last word of the 64-byte block.
    EXPECT_EQ(t.block(0).used, 60);
    EXPECT_EQ(kv_block_free_space(&t.block(0)), 4);
}

TEST(kv_block_scan, counts_more_than_255_records) {
    kvtest::image img(2, 4096);
    int off = 0;
    // The first 299 records are deleted and only the last is live, which tests the dirty count
    // past 255 as well.
    for (int i = 0; i < 300; i++)
        off = img.put_binary(0, off, std::string(1, char('A' + i % 26)), "", 1,
                             i < 299 ? 0 : kvtest::ERASED);
    // Keys repeat after 26 records, but with equal versions neither duplicate is deleted, so the
    // 256 records all stay live.
    for (int i = 0; i < 256; i++)
        img.put_binary(1, i * 12, std::string(1, char('a' + i % 26)), "", 1);
    // 256 live records: an 8-bit count would read 0 and the block be erased.
    loaded s(img);
    EXPECT_EQ(s.block(0).count, 1);
    EXPECT_EQ(s.block(0).dirty_size, 299u * 12);
    EXPECT_FALSE(s.erased(1));
    EXPECT_EQ(s.block(1).count, 256);
    EXPECT_EQ(s.block(1).kv_size, 256u * 12);
}

// Two live records of one key in one block: which survives.
TEST(kv_store_dedup, keeps_the_newer_version) {
    struct version_case {
        int first, second;
        int deleted; // 0 first, 1 second, -1 none
    };
    // Version 1 counts as newer than 255, since versions wrap from 255 to 1. This holds for that
    // pair only: 254 still beats 1. Equal versions leave both records live.
    const version_case cases[] = {
        {3, 4, 0}, {4, 3, 1}, {255, 1, 0}, {1, 255, 1}, {254, 1, 1}, {5, 5, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        kvtest::image img(2, 4096);
        int off = img.put_binary(0, 0, "other", "o", 1);
        // The builder returns the end of each record, and the erase word is the last word before
        // it. The offsets here are 16, 32 and 52, so the erase words checked below lie at 28 and
        // 48.
        const int second = img.put_binary(0, off, "key", "old", c.first);
        const int end = img.put_binary(0, second, "key", "new!", c.second);
        loaded s(img);
        const int size1 = second - off, size2 = end - second;
        EXPECT_EQ(s.word(0, second - 4) == 0, c.deleted == 0);
        EXPECT_EQ(s.word(0, end - 4) == 0, c.deleted == 1);
        // The older record takes 16 bytes and the newer one 20, so dirty is 16, 20 or 0, and the
        // live bytes are the rest of 52.
        const uint32_t dirty = c.deleted == 0 ? size1 : c.deleted == 1 ? size2 : 0;
        EXPECT_EQ(s.block(0).dirty_size, dirty);
        EXPECT_EQ(s.block(0).kv_size, uint32_t(end) - dirty);
        EXPECT_EQ(s.block(0).count, c.deleted < 0 ? 3 : 2);
        // Equal versions: the first in block order is found.
        EXPECT_EQ(s.get("key"), c.deleted == 0 ? "new!" : "old");
    }
}

TEST(kv_store_dedup, erases_a_block_whose_last_record_was_superseded) {
    kvtest::image img(3, 512);
    img.put_binary(0, 0, "key", "new", 2);
    // Version 1 loses to version 2 in block 0. That leaves block 1 without a live record, so
    // loading erases it.
    img.put_binary(1, 0, "key", "old", 1);
    img.put_binary(2, 0, "other", "x", 1);
    loaded s(img);
    EXPECT_TRUE(s.erased(1));
    EXPECT_EQ(counters_of(s.block(1)), (counters{0, 0, 0, 0, 0}));
    EXPECT_EQ(s.get("key"), "new");
}

TEST(kv_store_dedup, text_records_neither_lose_nor_win) {
    kvtest::image img(3, 512);
    int off = img.put_text(0, 0, "key=text\n");
    // The text line has 9 bytes, so the binary record goes to offset 12 to start at a multiple of
    // four.
    img.put_binary(0, kvtest::align4(off), "dup", "d", 3);
    img.put_text(1, 0, "dup=9\n");
    img.put_binary(2, 0, "key", "bin", 1);
    loaded s(img);
    // A zero erase word in any record would mean that loading had let a text record and a binary
    // one compete.
    for (int id = 0; id < 3; id++)
        for (const auto &r : s.records(id))
            EXPECT_NE(r.erase, 0u);
    // The binary record is found wherever it lies.
    EXPECT_EQ(s.get("key"), "bin");
    EXPECT_EQ(s.get("dup"), "d");
}

TEST(kv_store_find, falls_back_to_the_last_text_record) {
    kvtest::image img(2, 512);
    int off = img.put_text(0, 0, "=any\n"); // an empty key matches every lookup
    off = img.put_text(0, off, "k=1\n");
    img.put_text(0, off, "k=2\n");
    img.put_text(1, 0, "k=3\n");
    loaded s(img);
    kv_record rec;
    // Three text records of "k" and the one with the empty key all match; the last of them, at the
    // start of block 1, wins.
    ASSERT_EQ(kv_store_find(&s.store, "k", &rec), 0);
    EXPECT_EQ(rec.block->id, 1);
    EXPECT_EQ(rec.key_off, 0);
    // Only the empty key matches "missing", so the lookup succeeds with the record at the start of
    // block 0.
    ASSERT_EQ(kv_store_find(&s.store, "missing", &rec), 0);
    EXPECT_EQ(rec.block->id, 0);
    EXPECT_EQ(rec.key_off, 0);
}

TEST(kv_get, reads_binary_quoted_and_decimal_values) {
    kvtest::image img(2, 512);
    int off = 0;
    for (const char *line : {"q=\"abc\"\r\n", "open=\"abc\n", "lone=\"\n", "n=42\n", "neg= -7\n",
                             "big=99999999999999999999\n", "word=abc\n", "empty=\n"})
        off = img.put_text(0, off, line);
    img.put_binary(1, 0, "bin", "0123456789", 1);
    loaded s(img);

    struct get_case {
        const char *key;
        int result;
        std::string bytes;
    };
    const int32_t minus7 = -7, forty_two = 42, all_ones = -1, zero = 0;
    // A text value without quotes is read as a decimal number and returned as the four bytes of an
    // int32_t in the machine's own order.
    auto as_bytes = [](int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    // A leading quote selects string reading: the quotes and the carriage return are dropped, and
    // a missing closing quote is accepted. A lone quote is an empty string with result 0, whereas
    // an empty value gives -1, the same as a missing key. A word that is no number reads as 0.
    const get_case cases[] = {
        {"q", 3, "abc"},
        {"open", 3, "abc"},
        {"lone", 0, ""},
        {"n", 4, as_bytes(forty_two)},
        {"neg", 4, as_bytes(minus7)},
        {"big", 4, as_bytes(all_ones)}, // saturated, low 32 bits
        {"word", 4, as_bytes(zero)},
        {"empty", -1, ""},
        {"missing", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        char buf[16] = {};
        EXPECT_EQ(kv_get(&s.store, c.key, buf, sizeof buf), c.result);
        EXPECT_EQ(std::string(buf, c.bytes.size()), c.bytes);
    }
    char small[4];
    // The result is the whole value length while only as much as fits is copied, so a caller can
    // detect a short buffer by comparing the two.
    EXPECT_EQ(kv_get(&s.store, "bin", small, sizeof small), 10);
    EXPECT_EQ(std::string(small, 4), "0123");
    char two[2] = {};
    EXPECT_EQ(kv_get(&s.store, "n", two, sizeof two), 4);
    // The number 42 is cut in the same way: the result stays 4, and the first two bytes, 0x2a and
    // 0 on a little-endian machine, are copied.
    EXPECT_EQ(std::string(two, 2), std::string("\x2a\0", 2));
}

TEST(kv_set, versions_follow_the_record_found) {
    kvtest::image img(3, 4096);
    img.put_binary(0, 0, "wrap", "w", 255);
    loaded s(img);
    EXPECT_EQ(kv_set(&s.store, "new", "v1", 2), 2);
    EXPECT_EQ(s.version_of("new"), 1);
    EXPECT_EQ(kv_set(&s.store, "new", "v2", 2), 2);
    EXPECT_EQ(s.version_of("new"), 2);
    EXPECT_EQ(s.get("new"), "v2");
    // The record found has version 255, and the version after that is 1, not 0.
    EXPECT_EQ(kv_set(&s.store, "wrap", "x", 1), 1);
    EXPECT_EQ(s.version_of("wrap"), 1);
    // Superseded records are deleted in place; records start at multiples of 4.
    const auto recs = s.records(0);
    // In block order these are "wrap" at 255, "new" at 1, "new" at 2 and "wrap" at 1; the first
    // two have been replaced.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].erase, 0u);
    EXPECT_EQ(recs[1].erase, 0u);
    for (const auto &r : recs) {
        EXPECT_EQ(r.key_off % 4, 0);
        // The last word of a block is kept free, so no record may end beyond 4092.
        EXPECT_LE(r.next, 4096 - 4);
    }
    EXPECT_EQ(s.block(0).count, 2);
}

TEST(kv_set, refuses_bad_arguments_without_touching_the_image) {
    loaded s(kvtest::image(3, 4096));
    const std::string value(496, 'v');
    const auto before = s.img.bytes;
    EXPECT_EQ(kv_set(&s.store, "", "v", 1), -1);
    EXPECT_EQ(kv_set(&s.store, std::string(64, 'k').c_str(), "v", 1), -1);
    // Key and value lengths are limited together: 2 + 496 = 498 is refused here, while the call at
    // the end with 1 + 496 = 497 succeeds.
    EXPECT_EQ(kv_set(&s.store, "kk", value.data(), value.size()), -1); // 498
    EXPECT_EQ(kv_set(&s.store, "k", value.data(), 0), -1);
    EXPECT_EQ(kv_set(&s.store, "k", nullptr, 1), -1);
    // Comparing the whole image shows that the arguments are checked before anything is written.
    EXPECT_EQ(s.img.bytes, before);
    EXPECT_EQ(kv_set(&s.store, "k", value.data(), value.size()), 496); // 497
    EXPECT_EQ(s.get("k"), value);
}

TEST(kv_set, skips_blocks_with_text_records_and_the_spare) {
    kvtest::image img(3, 4096);
    img.put_text(0, 0, "a=1\n");
    loaded s(img);
    ASSERT_EQ(s.store.gc_id, 2);
    // Block 0 holds a text record and block 2 is the spare, which leaves block 1 as the place for
    // the new record.
    EXPECT_EQ(kv_set(&s.store, "key", "v", 1), 1);
    EXPECT_EQ(s.records(0).size(), 1u);
    EXPECT_EQ(s.records(1).size(), 1u);
    EXPECT_EQ(s.store.bid, 1);
}

TEST(kv_set, fills_a_block_before_moving_on_then_collects_once) {
    loaded s(kvtest::image(3, 512));   // bid 0, spare 2
    const std::string value(100, 'v'); // 116 bytes a record: four fit a block
    for (int i = 0; i < 8; i++) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_EQ(kv_set(&s.store, key.c_str(), value.data(), value.size()), 100);
        // Keys k0 to k3 land in block 0 and k4 to k7 in block 1, so i / 4 is the block being
        // filled.
        EXPECT_EQ(s.store.bid, i / 4);
    }
    // Both blocks full: the collection moves block 0 into the spare, which
    // then has no room left either, and the set fails.
    EXPECT_EQ(kv_set(&s.store, "k8", value.data(), value.size()), -1);
    // After a collection the emptied block takes over as the spare.
    EXPECT_EQ(s.store.gc_id, 0);
    EXPECT_TRUE(s.erased(0));
    EXPECT_EQ(s.records(2, true).size(), 4u);
    // Moving a record gives it the next version, so the copy counts as newer than the original
    // should both be present at a later load.
    EXPECT_EQ(s.version_of("k0"), 2);
    EXPECT_EQ(s.get("k0"), value);
}

TEST(kv_set, succeeds_after_a_collection) {
    kvtest::image img(3, 512);
    const std::string value(100, 'v');
    int off = 0;
    for (int i = 0; i < 4; i++) // block 0: one live record of four
        off =
            img.put_binary(0, off, "a" + std::to_string(i), value, 1, i == 3 ? kvtest::ERASED : 0);
    off = 0;
    for (int i = 0; i < 4; i++)
        off = img.put_binary(1, off, "b" + std::to_string(i), value, 1);
    loaded s(img);
    ASSERT_EQ(s.store.bid, 0);
    ASSERT_EQ(s.store.gc_id, 2);
    // Neither block has room, so the set has to collect first. Block 0 has the fewest live bytes
    // and its one live record goes to block 2. The four of block 1 would not fit behind it, so
    // they stay.
    EXPECT_EQ(kv_set(&s.store, "new", value.data(), value.size()), 100);
    EXPECT_EQ(s.store.gc_id, 0);
    EXPECT_TRUE(s.erased(0));
    const auto recs = s.records(2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].version, 2); // a3 moved with the next version
    // The moved a3 takes 2 + 100 + 6 = 108 bytes plus its erase word, 112 in all, and the new
    // record follows it directly.
    EXPECT_EQ(recs[1].key_off, 112);
    EXPECT_EQ(s.get("a3"), value);
    EXPECT_EQ(s.get("new"), value);
}

TEST(kv_set, fails_cleanly_without_blocks_or_spare) {
    kv_store none;
    none.ops = &kv_mem_ops;
    // A store with no blocks is valid and needs no image, but the operations tried on it below
    // have to return -1.
    ASSERT_EQ(kv_store_init(&none, nullptr, 0, 4096), 0);
    EXPECT_EQ(none.gc_id, -1);
    EXPECT_EQ(kv_set(&none, "k", "v", 1), -1);
    EXPECT_EQ(kv_store_gc(&none), -1);
    EXPECT_EQ(kv_store_foreach(
                  &none, [](const kv_record *, void *) { return 0; }, nullptr),
              -1);

    kvtest::image full(2, 64);
    for (int id = 0; id < 2; id++) {
        // The record takes 2 + 48 + 6 = 56 bytes plus 4, so 60 of 64 are used. Neither block can
        // become the spare.
        full.put_binary(id, 0, "k" + std::to_string(id), std::string(48, 'v'), 1); // 60 bytes
    }
    loaded s(full);
    ASSERT_EQ(s.store.gc_id, -1);
    ASSERT_EQ(s.store.bid, 1);
    EXPECT_EQ(kv_store_gc(&s.store), -1);
    EXPECT_EQ(kv_set(&s.store, "k9", "v", 1), -1);
}

// Device operations whose writes to block 0 land with one byte changed.
int corrupting_write(kv_block *block, int off, const uint8_t *src, int len) {
    // The write goes through first and then one bit is flipped in the memory, so the write reports
    // success and the damage shows only on reading back. Writes of up to four bytes pass
    // unchanged, which lets an erase word land as given.
    const int done = mem_write(block, off, src, len);
    if (block->id == 0 && len > 4)
        block->base[off + len - 5] ^= 0x20;
    return done;
}
// Erasing and reading are the normal memory operations; only writing is replaced.
const kv_ops corrupting_ops = {mem_erase, corrupting_write, mem_read};

TEST(kv_record_write, marks_a_record_that_does_not_read_back_deleted) {
    loaded s(kvtest::image(3, 512), &corrupting_ops);
    EXPECT_EQ(kv_record_write(&s.block(0), "key", reinterpret_cast<const uint8_t *>("value"), 5, 1),
              -1);
    // The failed record keeps its 20 bytes: the append offset moves past it because written space
    // can't be used again before an erase. It is not counted as live.
    EXPECT_EQ(s.block(0).used, 20);
    EXPECT_EQ(s.block(0).count, 0);
    EXPECT_EQ(s.block(0).kv_size, 0u);
    EXPECT_EQ(s.word(0, 16), 0u);
    // kv_set goes on to the next block.
    EXPECT_EQ(kv_set(&s.store, "other", "v", 1), 1);
    EXPECT_EQ(s.records(1, true).size(), 1u);
    EXPECT_EQ(s.get("other"), "v");
}

// Counters of every block against a fresh count of its records.
void expect_counters_match_a_fresh_parse(loaded &s) {
    for (int id = 0; id < s.store.block_count; id++) {
        // The append offset is copied from the block and so not checked here; the other four
        // counters are rebuilt from the parsed records.
        counters fresh{0, 0, 0, 0, s.block(id).used};
        for (const auto &r : s.records(id)) {
            if (r.erase == 0) {
                fresh.dirty_size += r.size;
            } else {
                fresh.kv_size += r.size;
                fresh.count++;
                fresh.text_count += !r.binary;
            }
        }
        EXPECT_EQ(counters_of(s.block(id)), fresh) << "block " << id;
    }
}

// Blocks whose unused tail reads 0: a record written there would be deleted
// from the start, its erase word being 0.
TEST(kv_set, never_reports_a_value_it_cannot_read_back) {
    kvtest::image zeroed(2, 512);
    zeroed.fill(0, 0x00);
    zeroed.fill(1, 0x00);
    kvtest::image zero_tail(2, 512);
    zero_tail.put_binary(0, 0, "k", "old", 1);
    std::fill(zero_tail.block(0) + 12, zero_tail.block(0) + 512, 0);
    zero_tail.fill(1, 0x00);
    struct tail_case {
        const char *name;
        kvtest::image img;
        const char *key;
    };
    const tail_case cases[] = {
        {"zero-filled partition, new key", zeroed, "k"},
        {"zero tail behind a live record, same key", zero_tail, "k"},
        {"zero tail behind a live record, new key", zero_tail, "n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        loaded s(c.img);
        const std::string before = s.get(c.key);
        const int res = kv_set(&s.store, c.key, "hello", 5);
        // Both outcomes are allowed, as long as the result agrees with what a lookup finds:
        // success means the new value, failure the former one.
        EXPECT_EQ(s.get(c.key), res == 5 ? "hello" : before);
        expect_counters_match_a_fresh_parse(s);
        // The same after loading the image again.
        loaded again(s.img);
        EXPECT_EQ(again.get(c.key), res == 5 ? "hello" : before);
    }
    // A zero-filled block holding nothing is erased and then takes the record.
    loaded s(zeroed);
    EXPECT_EQ(kv_set(&s.store, "k", "hello", 5), 5);
    EXPECT_EQ(s.get("k"), "hello");
}

// Random sets, deletes and collections with keys and values holding '=', line
// feeds, carriage returns and 0xff: every key reads back its last value and
// every block's counters equal a fresh count, also after loading the image
// again. A key that would read back as something else is refused untouched.
TEST(kv_set, keys_and_values_read_back_after_any_sequence) {
    // A fixed seed makes a failing step repeatable. The generator's sequence is set by the C++
    // standard, and taking the remainder avoids library distributions, whose results may differ.
    std::mt19937 rng(2024);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const char alphabet[] = {'=', '\n', '\r', '\xff', 'a', 'q', '1', ' ', '\0'};
    // Lengths run from min to max inclusive. Keys are passed as C strings, so a zero is drawn
    // again for them; values carry a length and may hold zeros.
    auto random_bytes = [&](int min, int max, bool zero_ok) {
        std::string out(size_t(min + pick(max - min + 1)), 'x');
        for (auto &c : out)
            do
                c = alphabet[pick(sizeof alphabet)];
            while (c == '\0' && !zero_ok);
        return out;
    };
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        kvtest::image img(4, 512);
        // One round in three starts with a zero-filled last block, another has block 1 filled with
        // erased bytes, so both kinds of blank block take part.
        if (round % 3 == 1)
            img.fill(3, 0x00);
        if (round % 3 == 2)
            img.fill(1, 0xff);
        loaded s(img);
        // The model holds what each key should read back. Random keys may coincide, which does no
        // harm because they then share one entry.
        std::map<std::string, std::string> model;
        std::vector<std::string> keys;
        for (int i = 0; i < 8; i++)
            keys.push_back(random_bytes(1, 6, false));
        keys.push_back("q=1\nz");
        for (int step = 0; step < 80; step++) {
            const std::string &key = keys[size_t(pick(int(keys.size())))];
            // Of ten draws, 0 to 6 set a key, 7 and 8 delete one and 9 collects, so the small
            // store fills up and collections also happen within a set.
            const int op = pick(10);
            if (op < 7) {
                const std::string value = random_bytes(1, 90, true);
                const auto image_before = s.img.bytes;
                const int res = kv_set(&s.store, key.c_str(), value.data(), value.size());
                if (key.find('\n') != std::string::npos) {
                    EXPECT_EQ(res, -1);
                    EXPECT_EQ(s.img.bytes, image_before);
                } else if (res == int(value.size())) {
                    model[key] = value;
                } else {
                    // A set may fail for lack of room. The model then keeps its old value, and the
                    // check below proves that the store did too.
                    EXPECT_EQ(res, -1);
                }
            } else if (op < 9) {
                // The map's erase returns 1 or 0, so the key leaves the model and the expected
                // result is chosen in one step: 0 for a present key, -1 for an absent one.
                EXPECT_EQ(kv_delete(&s.store, key.c_str()), model.erase(key) ? 0 : -1);
            } else {
                // The result is ignored since there may be nothing to collect; what counts is that
                // the values stay the same.
                kv_store_gc(&s.store);
            }
            // The whole set of keys is checked after each step, so damage to a key other than the
            // one used shows at the step that caused it.
            for (const auto &k : keys) {
                const auto it = model.find(k);
                ASSERT_EQ(s.get(k.c_str()), it == model.end() ? "<none>" : it->second)
                    << "step " << step;
            }
            expect_counters_match_a_fresh_parse(s);
        }
        loaded again(s.img);
        for (const auto &k : keys) {
            const auto it = model.find(k);
            EXPECT_EQ(again.get(k.c_str()), it == model.end() ? "<none>" : it->second);
        }
        expect_counters_match_a_fresh_parse(again);
    }
    // Setting a key made of a text line and more hides no record of the block.
    loaded s(kvtest::image(2, 1024));
    // The bytes "q=1\n" at the front of such a key would parse as a text record of their own,
    // which is why a line feed in a key is refused.
    EXPECT_EQ(kv_set(&s.store, "q=1\nz", "2", 1), -1);
    EXPECT_EQ(kv_set(&s.store, "B", "3", 1), 1);
    EXPECT_EQ(s.get("B"), "3");
}

TEST(kv_record_write, refuses_bad_keys_and_full_blocks) {
    loaded s(kvtest::image(2, 64));
    const auto *v = reinterpret_cast<const uint8_t *>("value");
    EXPECT_EQ(kv_record_write(&s.block(0), "", v, 5, 1), -1);
    EXPECT_EQ(kv_record_write(&s.block(0), std::string(64, 'k').c_str(), v, 5, 1), -1);
    EXPECT_EQ(kv_record_write(&s.block(0), "key", v, 5, 1), 0);
    // The result is the offset of the record. Each takes 3 + 5 + 6 = 14 bytes, padded to 16, plus
    // 4, so they start at 0, 20 and 40.
    EXPECT_EQ(kv_record_write(&s.block(0), "key", v, 5, 1), 20);
    EXPECT_EQ(kv_record_write(&s.block(0), "key", v, 5, 1), 40); // ends at 60, the last word
    // Even the smallest record needs 12 bytes and only the last word is left, so the block must
    // stay as it is.
    EXPECT_EQ(kv_record_write(&s.block(0), "k", v, 0, 1), -1);
    EXPECT_EQ(s.block(0).used, 60);
    EXPECT_EQ(s.word(0, 60), kvtest::ERASED);
}

TEST(kv_store_gc, moves_the_smallest_victim_into_the_spare) {
    kvtest::image img(4, 512);
    img.put_text(0, 0, "t=1\n"); // smallest, but holds text: never a victim
    int off = img.put_binary(1, 0, "big1", std::string(50, 'x'), 1);
    img.put_binary(1, off, "big2", std::string(50, 'y'), 1);
    // The two records take 16 bytes each, 32 in all, against 128 in block 1, so this block is the
    // first victim.
    off = img.put_binary(2, 0, "s1", "a", 255);
    img.put_binary(2, off, "s2", "b", 7);
    loaded s(img);
    ASSERT_EQ(s.store.gc_id, 3);
    ASSERT_EQ(kv_store_gc(&s.store), 0);
    // Block 2 went first, then block 1 still fitted; the last emptied is the spare.
    EXPECT_EQ(s.store.gc_id, 1);
    EXPECT_TRUE(s.erased(1));
    EXPECT_TRUE(s.erased(2));
    EXPECT_EQ(s.records(0).size(), 1u);
    // Moved records get the next version: 255 wraps to 1 and 7 becomes 8.
    EXPECT_EQ(s.version_of("s1"), 1);
    EXPECT_EQ(s.version_of("s2"), 8);
    EXPECT_EQ(s.version_of("big2"), 2);
    EXPECT_EQ(s.records(3, true).size(), 4u);

    loaded empty(kvtest::image(3, 512)); // nothing to collect
    EXPECT_EQ(kv_store_gc(&empty.store), -1);
    EXPECT_EQ(empty.store.gc_id, 2);
}

TEST(kv_delete, deletes_binary_records_only) {
    kvtest::image img(3, 512);
    int off = img.put_binary(0, 0, "a", "1", 1);
    img.put_binary(0, off, "b", "2", 1);
    img.put_binary(1, 0, "only", "3", 1);
    img.put_text(2, 0, "t=4\n");
    img.put_binary(2, 4, "mixed", "5", 1);
    loaded s(img);
    EXPECT_EQ(kv_delete(&s.store, "a"), 0);
    // The record of "a" takes 12 bytes, so its erase word lies at 8.
    EXPECT_EQ(s.word(0, 8), 0u);
    // Deleting moves 12 bytes from live to dirty and lowers the count, while the append offset
    // stays at 24 because the space is not yet free.
    EXPECT_EQ(counters_of(s.block(0)), (counters{12, 12, 1, 0, 24}));
    EXPECT_EQ(kv_delete(&s.store, "a"), -1);
    // The last live record of a block: the block is erased.
    EXPECT_EQ(kv_delete(&s.store, "only"), 0);
    EXPECT_TRUE(s.erased(1));
    // A text record stays live; a block holding one is never erased.
    EXPECT_EQ(kv_delete(&s.store, "t"), 0);
    EXPECT_EQ(kv_delete(&s.store, "mixed"), 0);
    EXPECT_FALSE(s.erased(2));
    EXPECT_EQ(s.get("t"), std::string("\4\0\0\0", 4));
    EXPECT_EQ(s.get("mixed"), "<none>");
    EXPECT_EQ(s.block(2).count, 1);
}

TEST(kv_store_clear, deletes_every_binary_record) {
    kvtest::image img(3, 512);
    int off = img.put_binary(0, 0, "a", "1", 1);
    img.put_binary(0, off, "b", "2", 1);
    img.put_text(1, 0, "t=x\n");
    img.put_binary(1, 4, "c", "3", 1);
    loaded s(img);
    int visited = 0;
    EXPECT_EQ(kv_store_foreach(
                  &s.store,
                  [](const kv_record *, void *n) { return ++*static_cast<int *>(n) == 2 ? 7 : 0; },
                  &visited),
              7);
    EXPECT_EQ(kv_store_clear(&s.store), 0);
    EXPECT_TRUE(s.erased(0));
    visited = 0;
    EXPECT_EQ(kv_store_foreach(
                  &s.store, [](const kv_record *, void *n) { return ++*static_cast<int *>(n), 0; },
                  &visited),
              0);
    // Block 1 keeps its text record and is therefore not erased, though its binary record is
    // deleted.
    EXPECT_EQ(visited, 1); // the text record
}

using kvtest::temp_dir;

TEST(kv_image_load, reads_the_file_and_saves_it_back) {
    temp_dir dir;
    const std::string path = dir.file("kv.bin");
    kvtest::image img(3, 512);
    img.put_binary(0, 0, "key", "value", 1);
    ASSERT_TRUE(kvtest::write_file(path, img.bytes));
    kv_store s;
    int err = -1;
    ASSERT_EQ(kv_image_load(&s, 3, 512, path.c_str(), &err), KV_IMAGE_READ);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(kv_set(&s, "key", "changed", 7), 7);
    ASSERT_EQ(kv_image_save(&s), 0);
    kv_store again;
    // The error argument may be null when the caller does not need it. Loading into a second store
    // proves that the change reached the file.
    ASSERT_EQ(kv_image_load(&again, 3, 512, path.c_str(), nullptr), KV_IMAGE_READ);
    char buf[16];
    EXPECT_EQ(kv_get(&again, "key", buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "changed");
    EXPECT_EQ(again.image_path, path);
}

TEST(kv_image_load, reports_a_file_it_could_not_read) {
    temp_dir dir;
    const std::string path = dir.file("short.bin");
    kvtest::image img(2, 512);
    img.put_binary(0, 0, "key", "value", 1);
    // 700 bytes hold the whole of block 0 and 188 bytes of block 1.
    img.bytes.resize(700);
    ASSERT_TRUE(kvtest::write_file(path, img.bytes));

    kv_store s;
    int err = -1;
    ASSERT_EQ(kv_image_load(&s, 2, 512, path.c_str(), &err), KV_IMAGE_SHORT);
    EXPECT_EQ(err, 0);
    // With a null buffer of size 0 nothing is copied and the call just tells the length.
    EXPECT_EQ(kv_get(&s, "key", nullptr, 0), 5);
    kvtest::image erased(1, 512);
    EXPECT_EQ(std::vector<uint8_t>(s.image + 512, s.image + 1024), erased.bytes);

    // The same store is loaded again here and must show nothing of the earlier image: the missing
    // file leaves two erased blocks.
    ASSERT_EQ(kv_image_load(&s, 2, 512, dir.file("missing").c_str(), &err), KV_IMAGE_UNOPENED);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(s.gc_id, 1);
    EXPECT_EQ(std::vector<uint8_t>(s.image, s.image + 1024), kvtest::image(2, 512).bytes);

    ASSERT_EQ(kv_image_load(&s, 1, 512, dir.path.c_str(), &err), KV_IMAGE_SHORT);
    // A directory can be opened but not read, so it is reported as a short file together with the
    // error of the read.
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(kv_image_load(&s, 1, 510, path.c_str(), &err), -1);
    EXPECT_EQ(kv_image_load(&s, -1, 512, path.c_str(), &err), -1);
}

TEST(kv_image_save, fails_when_the_file_cannot_be_written) {
    temp_dir dir;
    kv_store s;
    // The directory "sub" does not exist, so there is no file to load and none can be created on
    // saving.
    ASSERT_EQ(kv_image_load(&s, 1, 512, dir.file("sub/none.bin").c_str(), nullptr),
              KV_IMAGE_UNOPENED);
    EXPECT_EQ(kv_image_save(&s), -1);
    kv_store unnamed;
    unnamed.ops = &kv_mem_ops;
    // This store was not loaded from a file and has no path to save to.
    ASSERT_EQ(kv_store_init(&unnamed, nullptr, 0, 512), 0);
    EXPECT_EQ(kv_image_save(&unnamed), -1);
}

TEST(kv_store_hexdump, prints_every_word_eight_to_a_line) {
    // 48 bytes are 12 words, so each block prints a line of eight and one of four, and the next
    // block starts on a new line.
    kvtest::image img(2, 48);
    img.put_binary(0, 0, "k", "v", 1);
    img.fill(1, 0x00);
    loaded s(img);
    // Words are shown as little-endian numbers: the bytes 6b 00 01 04 at the start of the record
    // print as 0401006b. The third word is the erase word of the live record and looks like the
    // erased space after it.
    const std::string e = "f75eecd1 ", z = "00000000 ";
    const std::string expected = "0401006b 04763d01 " + e + e + e + e + e + e + "\n" + e + e + e +
                                 e + "\n" + z + z + z + z + z + z + z + z + "\n" + z + z + z + z +
                                 "\n";
    EXPECT_EQ(kvtest::captured([&](FILE *out) { kv_store_hexdump(&s.store, out); }), expected);
}

} // namespace
