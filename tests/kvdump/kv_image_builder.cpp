/*
 * Lays out partition images in memory and moves byte vectors to and from files. An image starts
 * out erased, and each record writer returns the offset for the next record, so calls are chained
 * to pack a block. The writers copy straight to the computed address, so the caller must keep each
 * record inside its block.
 */
#include "kv_image_builder.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kvtest {

image::image(int block_count, int block_size_)
    : block_size(block_size_), bytes(size_t(block_count) * size_t(block_size_)) {
    // Repeats the erase word low byte first, as put_word stores it: d1 ec 5e f7.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t(ERASED >> (8 * (i % 4)));
}

void image::fill(int id, uint8_t byte) {
    std::memset(block(id), byte, size_t(block_size));
}

void image::put(int id, int off, std::string_view raw) {
    std::memcpy(block(id) + off, raw.data(), raw.size());
}

void image::put_word(int id, int off, uint32_t word) {
    for (int i = 0; i < 4; i++)
        block(id)[off + i] = uint8_t(word >> (8 * i));
}

int image::put_binary(int id, int off, std::string_view key, std::string_view value, int version,
                      uint32_t erase) {
    const int k = int(key.size());
    const int l = int(value.size());
    // The low two bits take the top bits of the value length and the upper six the key length, so
    // l must stay below 1024 and k below 64. For k = 3 and l = 1023 the byte is 3 | 12 = 15.
    const uint8_t len_byte = uint8_t((l >> 8) | (k << 2));
    std::string rec(size_t(align4(k + l + 6)), '\0');
    rec.replace(0, key.size(), key);
    rec[size_t(k + 1)] = char(l & 0xff);
    rec[size_t(k + 2)] = char(len_byte);
    rec[size_t(k + 3)] = char(version);
    rec[size_t(k + 4)] = '=';
    rec.replace(size_t(k + 5), value.size(), value);
    rec[size_t(k + 5 + l)] = char(len_byte);
    put(id, off, rec);
    put_word(id, off + int(rec.size()), erase);
    return off + binary_size(k, l);
}

int image::put_text(int id, int off, std::string_view line) {
    put(id, off, line);
    return off + int(line.size());
}

image sample_partition() {
    image img(4, 4096);
    // Block 0: settings written by the store. boot.count was rewritten (version
    // 3 then 4), net.tmp was deleted.
    int off = img.put_binary(0, 0, "wifi.ssid", "home-net", 1);
    off = img.put_binary(0, off, "boot.count", "17", 3);
    off = img.put_binary(0, off, "net.tmp", "10.0.0.7", 2, 0);
    off = img.put_binary(0, off, "boot.count", "18", 4);
    img.put_binary(0, off, "name", "sensor-7", 1);
    // Block 1: text records from a provisioning file.
    off = img.put_text(1, 0, "region=eu-west\n");
    off = img.put_text(1, off, "interval=30\n");
    img.put_text(1, off, "label=\"kitchen\"\n");
    // Block 2 stays blank. Block 3: a later version of wifi.ssid.
    img.put_binary(3, 0, "wifi.ssid", "office-5g", 2);
    return img;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs first so that the file is closed even after a short write; it can also fail
    // itself while flushing buffered bytes.
    return fclose(f) == 0 && ok;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace kvtest
