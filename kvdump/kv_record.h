// Key-value partition: block layout, the two record kinds, the record parser,
// the bytes of a new binary record and key matching.
//
// A partition is a run of equal-sized blocks with no header of its own. Each
// block holds records back to back from offset 0, with 0x00 fill allowed
// between them. A binary record, offsets from its first byte (K key length,
// L value length):
//
//   0        K    key bytes
//   K        1    0x00, the key terminator
//   K+1      1    L & 0xff
//   K+2      1    length byte: bits 0-1 are L >> 8, bits 2-7 are K
//   K+3      1    version, 1 to 255
//   K+4      1    '='
//   K+5      L    value bytes
//   K+5+L    1    copy of the length byte
//   K+6+L    ..   0x00 fill up to kv_align4(K + L + 6)
//   S-4      4    erase word, little-endian: 0 once the record is deleted
//
// with S = kv_align4(K + L + 6) + 4. A text record is a line "key=value\n"
// written by other tools; it carries no version and is always live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct kv_block;

// The word that erased flash holds at every 4-byte aligned offset.
inline constexpr uint32_t KV_ERASED_WORD = 0xf75eecd1;
// The erase word the parser reports for a text record.
inline constexpr uint32_t KV_TEXT_ERASE = 0x0000ffff;
inline constexpr int KV_KEY_MAX = 63;
inline constexpr int KV_VALUE_MAX = 1023;
// Largest block a partition can have: sizes and offsets are 16-bit.
inline constexpr int KV_BLOCK_SIZE_MAX = 65535;

// n rounded up to the next multiple of 4.
constexpr int kv_align4(int n) {
    return (n + 3) & ~3;
}

// Room taken in a block by a binary record: the record bytes and its erase word.
constexpr int kv_record_total(int key_len, int value_len) {
    return kv_align4(key_len + value_len + 6) + 4;
}

inline constexpr int KV_RECORD_BYTES_MAX = kv_align4(KV_KEY_MAX + KV_VALUE_MAX + 6);

// Little-endian 32-bit word at p.
constexpr uint32_t kv_load32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One record of a block as the parser found it.
struct kv_record {
    uint8_t binary;     // 1 binary record, 0 text record
    uint8_t version;    // version byte; 0 for a text record
    uint16_t value_len; // L; for a text line the bytes between '=' and the line feed
    uint32_t erase;     // erase word; 0 deleted; KV_TEXT_ERASE for a text record
    uint16_t key_off;   // offset of the record's first byte in its block
    uint16_t value_off; // offset of the first value byte
    uint16_t next;      // offset just past the record
    uint16_t size;      // bytes from key_off to next
    kv_block *block;    // block the record was found in
};

// Finds the first record that begins at or after offset pos of an acquired
// block and fills *rec. Returns 0 when one was found, -1 when none remains.
// Every byte it reads lies inside the block.
int kv_record_parse(kv_block *block, int pos, kv_record *rec);

// The counted key of a record: value_off - key_off - 1 bytes from key_off.
// For a binary record these are the key, its terminator and three header bytes;
// consumers stop at the first 0x00. The record's block must be acquired.
std::span<const uint8_t> kv_record_counted_key(const kv_record *rec);

// The value_len value bytes of a record. The record's block must be acquired.
std::span<const uint8_t> kv_record_value(const kv_record *rec);

// Matches key, which ends at its first 0x00 byte or at its end, against the n
// counted bytes at t cut at their first 0x00 byte. An empty counted key (n = 0)
// matches every key. Returns 0 for a match, nonzero otherwise.
int kv_key_compare(std::string_view key, const uint8_t *t, size_t n);

// Builds the bytes of a binary record without its erase word into out, which
// has room for KV_RECORD_BYTES_MAX bytes. The key is 1 to KV_KEY_MAX bytes
// without 0x00, the value at most KV_VALUE_MAX bytes. Returns the number of
// bytes built, kv_align4(K + L + 6).
int kv_record_encode(std::string_view key, std::span<const uint8_t> value, uint8_t version,
                     uint8_t *out);
