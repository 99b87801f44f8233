// Record parser, record encoding and key matching.
#include "kv_record.h"

#include "kv_store.h"

#include <cassert>
#include <cstring>

namespace {

// Binary header test at the 0x00 byte at offset z of the n bytes at b: fills
// *rec and returns true when a binary record ends its key there. A header whose
// record (erase word included) would reach past the block end is no record.
bool binary_header(const uint8_t *b, int n, int z, kv_record *rec) {
    if (z + 4 >= n || b[z + 4] != '=')
        return false;
    const int len_byte = b[z + 2];
    const int value_len = b[z + 1] | (len_byte & 3) << 8;
    const int key_len = len_byte >> 2;
    const int key_off = z - key_len;
    if (key_off < 0) // the key would start before the block
        return false;
    const int size = kv_record_total(key_len, value_len);
    if (key_off + size > n) // value, length copy or erase word past the block end
        return false;
    if (b[z + 5 + value_len] != len_byte)
        return false;
    rec->binary = 1;
    rec->version = b[z + 3];
    rec->value_len = uint16_t(value_len);
    rec->erase = kv_load32(b + key_off + size - 4);
    rec->key_off = uint16_t(key_off);
    rec->value_off = uint16_t(z + 5);
    rec->next = uint16_t(key_off + size);
    rec->size = uint16_t(size);
    return true;
}

} // namespace

int kv_record_parse(kv_block *block, int pos, kv_record *rec) {
    assert(block->view && pos >= 0);
    const uint8_t *b = block->view;
    const int n = block->size;

    int p = pos;
    while (p < n && b[p] == 0x00)
        p++;
    const int key_off = p;
    int eq = -1; // offset of the '=' held, -1 for none
    // The block's final byte is never taken as a record byte.
    for (; p < n - 1; p++) {
        const uint8_t c = b[p];
        if (c == 0x00) {
            if (binary_header(b, n, p, rec)) {
                rec->block = block;
                return 0;
            }
        } else if (c == '\n') {
            if (eq >= 0) {
                rec->binary = 0;
                rec->version = 0;
                rec->value_len = uint16_t(p - eq - 1);
                rec->erase = KV_TEXT_ERASE;
                rec->key_off = uint16_t(key_off);
                rec->value_off = uint16_t(eq + 1);
                rec->next = uint16_t(p + 1);
                rec->size = uint16_t(p + 1 - key_off);
                rec->block = block;
                return 0;
            }
        } else if (c == '=') {
            eq = p;
        } else if (c != '\r' && (c < 0x20 || c > 0x7e)) {
            eq = -1; // a value holds printable bytes and carriage returns only
        }
    }
    return -1;
}

std::span<const uint8_t> kv_record_counted_key(const kv_record *rec) {
    assert(rec->block->view);
    return {rec->block->view + rec->key_off, size_t(rec->value_off - rec->key_off - 1)};
}

std::span<const uint8_t> kv_record_value(const kv_record *rec) {
    assert(rec->block->view);
    return {rec->block->view + rec->value_off, rec->value_len};
}

int kv_key_compare(std::string_view key, const uint8_t *t, size_t n) {
    if (n == 0)
        return 0;
    size_t i = 0;
    while (i < n && i < key.size() && key[i] != '\0' && uint8_t(key[i]) == t[i])
        i++;
    const bool key_ended = i == key.size() || key[i] == '\0';
    return key_ended && (i == n || t[i] == 0x00) ? 0 : 1;
}

int kv_record_encode(std::string_view key, std::span<const uint8_t> value, uint8_t version,
                     uint8_t *out) {
    const int key_len = int(key.size());
    const int value_len = int(value.size());
    assert(key_len >= 1 && key_len <= KV_KEY_MAX && value_len <= KV_VALUE_MAX);
    const int h = kv_align4(key_len + value_len + 6);
    const uint8_t len_byte = uint8_t(((value_len >> 8) | key_len << 2) & 0xff);
    std::memset(out, 0, size_t(h));
    std::memcpy(out, key.data(), size_t(key_len));
    out[key_len + 1] = uint8_t(value_len & 0xff);
    out[key_len + 2] = len_byte;
    out[key_len + 3] = version;
    out[key_len + 4] = '=';
    if (value_len > 0)
        std::memcpy(out + key_len + 5, value.data(), size_t(value_len));
    out[key_len + 5 + value_len] = len_byte;
    return h;
}
