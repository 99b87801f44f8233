// Record parser, key matching and record encoding.
#include "kv_image_builder.h"
#include "kv_record.h"
#include "kv_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One block over test-owned bytes, acquired so the parser can read it.
struct raw_block {
    // The block's base points into this buffer, so it must not be resized or replaced while the
    // block is in use.
    std::vector<uint8_t> bytes;
    kv_block block{};

    explicit raw_block(std::vector<uint8_t> b) : bytes(std::move(b)) {
        block.base = bytes.data();
        // The size field has 16 bits, so a test buffer must stay below 65536 bytes.
        block.size = uint16_t(bytes.size());
        kv_block_acquire(&block);
    }
    // A block of n bytes: the given bytes at offset 0, then erased words.
    raw_block(std::string_view head, int n) : raw_block(erased(head, n)) {}

    static std::vector<uint8_t> erased(std::string_view head, int n) {
        kvtest::image img(1, n);
        img.put(0, 0, head);
        return img.bytes;
    }
    ~raw_block() { kv_block_release(&block); }

    // Parsing returns 0 for each record found at or after p, and next is where the search resumes.
    // Any other result ends the walk. Deleted records are collected as well.
    std::vector<kv_record> parse_all() {
        std::vector<kv_record> out;
        kv_record rec;
        for (int p = 0; kv_record_parse(&block, p, &rec) == 0; p = rec.next)
            out.push_back(rec);
        return out;
    }
    // For a binary record the counted key runs on through the four bytes after the key, so "abc"
    // comes back as 7 bytes. Tests that want the bare key cut it themselves.
    std::string key(const kv_record &rec) {
        const auto k = kv_record_counted_key(&rec);
        return {k.begin(), k.end()};
    }
    std::string value(const kv_record &rec) {
        const auto v = kv_record_value(&rec);
        return {v.begin(), v.end()};
    }
};

TEST(kv_record_parse, erased_and_zero_blocks_yield_nothing) {
    raw_block erased("", 4096);
    EXPECT_TRUE(erased.parse_all().empty());
    raw_block zero(std::vector<uint8_t>(4096, 0));
    EXPECT_TRUE(zero.parse_all().empty());
}

TEST(kv_record_parse, binary_record_fields) {
    kvtest::image img(1, 4096);
    img.put_binary(0, 0, "abc", "hello", 1);
    raw_block b(img.bytes);
    const auto recs = b.parse_all();
    ASSERT_EQ(recs.size(), 1u);
    const kv_record &r = recs[0];
    EXPECT_EQ(r.binary, 1);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.value_len, 5);
    EXPECT_EQ(r.erase, KV_ERASED_WORD);
    EXPECT_EQ(r.key_off, 0);
    // Four header bytes and the '=' follow the 3-byte key, so the value starts at 8. The record
    // needs 3 + 5 + 6 = 14 bytes, padded to 16, and the erase word brings it to 20.
    EXPECT_EQ(r.value_off, 8);
    EXPECT_EQ(r.next, 20);
    EXPECT_EQ(r.size, 20);
    EXPECT_EQ(r.block, &b.block);
    // After the key come a zero, the value length 5, the key length shifted left by two (3 becomes
    // 0x0c) and the version.
    EXPECT_EQ(b.key(r), std::string("abc\0\x05\x0c\x01", 7));
    EXPECT_EQ(b.value(r), "hello");
}

TEST(kv_record_parse, binary_record_sizes_at_the_limits) {
    const std::string big(1023, 'v');
    kvtest::image img(1, 4096);
    // An empty value still makes a record: 1 + 0 + 6 = 7 bytes, padded to 8, plus the erase word,
    // gives 12.
    int off = img.put_binary(0, 0, "k", "", 7);
    EXPECT_EQ(off, 12);
    off = img.put_binary(0, off, std::string(63, 'K'), big, 2, 0);
    raw_block b(img.bytes);
    const auto recs = b.parse_all();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].size, 12);
    EXPECT_EQ(recs[0].value_len, 0);
    EXPECT_EQ(recs[1].key_off, 12);
    EXPECT_EQ(recs[1].value_len, 1023);
    // The longest key and value give 63 + 1023 + 6 = 1092, which is already a multiple of four, so
    // the record takes 1096 bytes.
    EXPECT_EQ(recs[1].size, kv_align4(63 + 1023 + 6) + 4);
    EXPECT_EQ(recs[1].erase, 0u); // deleted records are returned too
    EXPECT_EQ(b.value(recs[1]), big);
}

TEST(kv_record_parse, zero_fill_between_records_is_skipped) {
    kvtest::image img(1, 256);
    img.fill(0, 0);
    // This record covers 8 to 20, and the next one starts at 32, which leaves 12 zero bytes
    // between them.
    const int off = img.put_binary(0, 8, "a", "1", 1);
    img.put_binary(0, off + 12, "b", "2", 1);
    raw_block b(img.bytes);
    const auto recs = b.parse_all();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].key_off, 8);
    EXPECT_EQ(recs[1].key_off, off + 12);
    kv_record r;
    // Parsing from offset 20 starts inside the zero gap and must still reach the record at 32.
    // Past that one there is nothing left, hence -1.
    ASSERT_EQ(kv_record_parse(&b.block, recs[0].next, &r), 0);
    EXPECT_EQ(r.key_off, recs[1].key_off);
    EXPECT_EQ(kv_record_parse(&b.block, recs[1].next, &r), -1);
}

// A broken header is no record: the scan goes on after its 0x00.
TEST(kv_record_parse, broken_binary_headers_are_no_records) {
    struct broken_case {
        const char *name;
        // In this record the key length byte lies at 5, the '=' at 7 and the length copy at 13,
        // after the five value bytes.
        int patch_off; // offset in a K=3, L=5 record at offset 0
        uint8_t byte;
    };
    const broken_case cases[] = {
        {"length copy differs", 13, 0x0d},
        {"no = after the version", 7, '+'},
        {"key longer than the bytes before the header", 5, 0x10 << 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::image img(1, 64);
        int off = img.put_binary(0, 0, "abc", "hello", 1);
        img.put_binary(0, off, "xy", "z", 1);
        img.block(0)[c.patch_off] = c.byte;
        // Without this the differing copy alone would reject the header and the key length check
        // would go untested. A key of 16 bytes can't fit in the three bytes before the zero.
        if (c.patch_off == 5) // keep the copy equal so only the key length is wrong
            img.block(0)[13] = c.byte;
        raw_block b(img.bytes);
        const auto recs = b.parse_all();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(b.key(recs[0]).substr(0, 2), "xy");
        // The start of a key is counted back from its header, so the second record begins at 20
        // and takes in none of the broken bytes before it.
        EXPECT_EQ(recs[0].key_off, 20);
    }
}

TEST(kv_record_parse, record_reaching_past_the_block_end_is_no_record) {
    // A 28-byte record (K = 3, L = 12) cut to a 24-byte block: its length copy
    // lies inside the block, its erase word does not.
    kvtest::image img(1, 32);
    // The sum is 3 + 12 + 6 = 21, padded to 24, plus 4. The length copy sits at 20, and the erase
    // word would occupy 24 to 28.
    img.put_binary(0, 0, "key", "value1234567", 1);
    img.bytes.resize(24);
    raw_block b(img.bytes);
    EXPECT_TRUE(b.parse_all().empty());
    // A 0x00 whose header bytes would lie past the block end.
    raw_block tail(std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 0, '=', 'x'});
    EXPECT_TRUE(tail.parse_all().empty());
}

TEST(kv_record_parse, text_records) {
    struct text_case {
        const char *name;
        std::string bytes;
        std::string key;
        std::string value;
        int key_off;
    };
    const text_case cases[] = {
        {"key ends at the last =", "a=b=c\n", "a=b", "c", 0},
        {"carriage return belongs to the value", "k=v\r\n", "k", "v\r", 0},
        {"a line without = leads the key", "abc\nk=v\n", "abc\nk", "v", 0},
        {"a tab forgets the =", "k=\tx\nz=1\n", "k=\tx\nz", "1", 0},
        {"a byte of 0x7f forgets the =", "k=\x7fq\nz=1\n", "k=\x7fq\nz", "1", 0},
        {"a lone 0x00 in the value is kept", std::string("k=a\0b\n", 6), "k",
         std::string("a\0b", 3), 0},
        {"empty key", "=v\n", "", "v", 0},
        {"leading zeros skipped", std::string("\0\0k=1\n", 6), "k", "1", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        raw_block b(c.bytes, 64);
        const auto recs = b.parse_all();
        ASSERT_EQ(recs.size(), 1u);
        const kv_record &r = recs[0];
        EXPECT_EQ(r.binary, 0);
        EXPECT_EQ(r.version, 0);
        EXPECT_EQ(r.erase, KV_TEXT_ERASE);
        EXPECT_EQ(r.key_off, c.key_off);
        EXPECT_EQ(b.key(r), c.key);
        EXPECT_EQ(b.value(r), c.value);
        // The closing line feed is part of the record, so next is the length of the whole input.
        // Size leaves out skipped zeros: with two in front, next is 6, key_off 2 and size 4.
        EXPECT_EQ(r.next, int(c.bytes.size()));
        EXPECT_EQ(r.size, r.next - r.key_off);
    }
}

TEST(kv_record_parse, final_byte_of_the_block_is_never_a_record_byte) {
    // The line feed is the block's last byte here, so the line does not count as ended. One more
    // byte behind it is enough to make it a record.
    raw_block last(std::vector<uint8_t>{'k', '=', 'v', '\n'});
    EXPECT_TRUE(last.parse_all().empty());
    raw_block room(std::vector<uint8_t>{'k', '=', 'v', '\n', 0});
    EXPECT_EQ(room.parse_all().size(), 1u);
}

TEST(kv_key_compare, matches_the_counted_key_cut_at_its_first_zero) {
    struct cmp_case {
        // A string_view carries its own length, which allows a looked-up key with a zero inside.
        // That key is cut at the zero too, so "k\0junk" matches "k".
        std::string_view key;
        std::string counted;
        bool match;
    };
    const cmp_case cases[] = {
        {"abc", "abc", true},
        {"abc", std::string("abc\0\x05\x0c\x01", 7), true},
        {"ab", "abc", false},
        {"abcd", "abc", false},
        {"abd", "abc", false},
        {"anything", "", true}, // an empty counted key matches every key
        {"", std::string("\0\x01\x02\x03", 4), true},
        {"", "a", false},
        {std::string_view("k\0junk", 6), "k", true},
        {"a=b\nrest", "a=b", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + c.counted);
        const auto *t = reinterpret_cast<const uint8_t *>(c.counted.data());
        EXPECT_EQ(kv_key_compare(c.key, t, c.counted.size()) == 0, c.match);
    }
}

TEST(kv_record_encode, builds_the_binary_record_bytes) {
    struct enc_case {
        std::string key;
        std::string value;
        uint8_t version;
    };
    const enc_case cases[] = {
        {"abc", "hello", 1},
        {"k", "", 255},
        {std::string(63, 'x'), std::string(1023, '\0'), 9},
        {"key", std::string(300, 'v'), 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key.size());
        kvtest::image img(1, 2048);
        const int next = img.put_binary(0, 0, c.key, c.value, c.version);
        uint8_t out[KV_RECORD_BYTES_MAX];
        const auto *v = reinterpret_cast<const uint8_t *>(c.value.data());
        const int h = kv_record_encode(c.key, {v, c.value.size()}, c.version, out);
        // The encoder stops before the erase word, so its result is four less than the builder's
        // next offset: 16 against 20 for "abc" and "hello".
        EXPECT_EQ(h + 4, next);
        // The bytes made by the image builder serve as a second, separate encoding. The comparison
        // includes the padding after the length copy.
        EXPECT_EQ(std::vector<uint8_t>(out, out + h),
                  std::vector<uint8_t>(img.bytes.begin(), img.bytes.begin() + h));
    }
}

TEST(kv_align4, rounds_up_to_a_multiple_of_four) {
    EXPECT_EQ(kv_align4(0), 0);
    EXPECT_EQ(kv_align4(1), 4);
    EXPECT_EQ(kv_align4(4), 4);
    EXPECT_EQ(kv_align4(7), 8);
}

} // namespace
