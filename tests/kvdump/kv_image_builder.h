// Builds key-value partition images for tests, byte by byte from the record
// layout, without the engine under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvtest {

inline constexpr uint32_t ERASED = 0xf75eecd1;

// Bytes of a binary record, offsets from its first byte (K key bytes, L value
// bytes): key, 0x00, L & 0xff, length byte (L >> 8 | K << 2), version, '=',
// value, length byte again, 0x00 fill to a multiple of 4, erase word.
constexpr int align4(int n) {
    return (n + 3) / 4 * 4;
}
constexpr int binary_size(int key_len, int value_len) {
    return align4(key_len + value_len + 6) + 4;
}

struct image {
    int block_size;
    std::vector<uint8_t> bytes;

    // block_count erased blocks.
    image(int block_count, int block_size);

    uint8_t *block(int id) { return bytes.data() + size_t(id) * size_t(block_size); }
    // Fills a whole block with one byte value.
    void fill(int id, uint8_t byte);
    // Copies raw bytes to an offset of a block.
    void put(int id, int off, std::string_view raw);
    void put_word(int id, int off, uint32_t word);
    // Writes a binary record at off and returns the offset just past it. The
    // erase word is written as given.
    int put_binary(int id, int off, std::string_view key, std::string_view value, int version,
                   uint32_t erase = ERASED);
    // Writes a text line at off (the caller supplies the "\n") and returns the
    // offset just past it.
    int put_text(int id, int off, std::string_view line);

    std::string str() const { return {bytes.begin(), bytes.end()}; }
};

// The sample partition of examples/: four 4096-byte blocks holding binary
// records with a superseded version and a deleted record, text records, and a
// blank block.
image sample_partition();

// Writes bytes to a file; false on failure.
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> read_file(const std::string &path);

} // namespace kvtest
