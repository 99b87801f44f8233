// Writes seed inputs for the fuzz targets, made by the tests' own image
// builders: fuzz_seeds OUT_DIR [REAL_IMAGES_DIR]. OUT_DIR/image receives
// filesystem images of several trees in every geometry of the image target,
// OUT_DIR/extract images for the extraction walk with and without things
// planted in its output directory, OUT_DIR/partition key-value partitions and
// operation sequences. Images of
// REAL_IMAGES_DIR small enough for an input are read in place and seeded too.
#include "fuzz_tables.h"
#include "image_builder.h"
#include "kv_image_builder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

using namespace imgbuild;
namespace fs = std::filesystem;

namespace {

// Largest input the scripts let the fuzzer make.
constexpr size_t INPUT_MAX = 40000;

int seeds_written = 0;

void put_seed(const fs::path &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    if (bytes.size() > INPUT_MAX) {
        std::fprintf(stderr, "fuzz_seeds: %s is too large (%zu bytes), skipped\n", name.c_str(),
                     bytes.size());
        return;
    }
    if (!kvtest::write_file(dir / name, bytes)) {
        std::perror((dir / name).c_str());
        std::exit(1);
    }
    seeds_written++;
}

// An input: the header bytes, then the body.
std::vector<uint8_t> seed_of(std::initializer_list<uint8_t> head, std::span<const uint8_t> body) {
    std::vector<uint8_t> seed(head.size() + body.size());
    std::copy(body.begin(), body.end(), std::copy(head.begin(), head.end(), seed.begin()));
    return seed;
}

std::vector<uint8_t> counting(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = uint8_t(i * 7 + i / 251);
    return data;
}

// A tree with inline, empty, attributed, rewritten, removed and skip-list
// files, nested directories and a directory spread over several pairs; with
// `small`, only what fits in a few blocks.
Node tree(uint32_t block_size, bool small) {
    Node tagged = make_text("tagged.txt", "carries attributes\n");
    tagged.attrs = {{0x74, {0x00, 0xf1, 0x53, 0x65}}, {0x63, {1, 2, 3, 4, 5, 6, 7, 8}}};
    Node notes = make_text("notes.txt", "second\n");
    notes.previous = bytes_of("first draft\n");
    Node logs = make_dir("logs");
    logs.style = Style::appended;
    logs.split_after = 2;
    for (char day = '1'; day <= '5'; day++)
        logs.children.push_back(make_text(std::string("day") + day, std::string(1, day)));
    Node stale = make_text("stale", "gone\n");
    stale.removed = true;
    logs.children.push_back(stale);
    if (small)
        return make_dir(
            "", {make_text("README", "hello\n"), make_file("empty", {}), tagged,
                 make_dir("docs",
                          {notes, make_file("big.bin", counting(block_size + 17), Form::ctz)})});
    return make_dir(
        "", {make_text("README", "hello\n"), make_file("empty", {}), tagged,
             make_dir("docs",
                      {notes, make_dir("deep", {make_file("big.bin", counting(3 * block_size + 17),
                                                          Form::ctz)})}),
             logs, make_file("one.bin", counting(block_size), Form::ctz)});
}

void image_seeds(const fs::path &dir) {
    for (size_t g = 0; g < std::size(fuzz_geometries); g++) {
        const fuzz_geometry &geo = fuzz_geometries[g];
        const uint32_t count = std::min<uint32_t>(32, uint32_t(INPUT_MAX - 2) / geo.block_size);
        const bool small = count < 16;
        struct variant {
            const char *name;
            Style style;
            bool both_blocks;
            uint32_t split_after;
        };
        const variant variants[] = {{"compacted", Style::compacted, true, 0},
                                    {"appended", Style::appended, true, 0},
                                    {"split", Style::compacted, false, 2}};
        for (const variant &v : variants) {
            BuildOptions opt;
            opt.geo = {geo.block_size, count, geo.prog_size};
            opt.cache_size = geo.cache_size;
            opt.style = v.style;
            opt.both_blocks = v.both_blocks;
            opt.split_after = v.split_after;
            Built built;
            const int err = build_image(tree(geo.block_size, small), opt, &built);
            if (err) {
                std::fprintf(stderr, "fuzz_seeds: geometry %zu, %s: cannot build (%d)\n", g, v.name,
                             err);
                continue;
            }
            const std::vector<uint8_t> seed =
                seed_of({uint8_t(g), uint8_t(g % std::size(fuzz_read_chunks))}, built.image.bytes);
            put_seed(dir,
                     "tree-" + std::to_string(geo.block_size) + "-" + std::to_string(g) + "-" +
                         v.name,
                     seed);
        }
    }
}

// Each tree with nothing planted, with the output directory made beforehand,
// and with a link named "docs" (a directory of the tree) leading out of it.
void extract_seeds(const fs::path &dir) {
    for (size_t i = 0; i < std::size(fuzz_extract_block_sizes); i++) {
        const uint32_t bs = fuzz_extract_block_sizes[i];
        const uint32_t count = std::min<uint32_t>(32, uint32_t(INPUT_MAX - 8) / bs);
        BuildOptions opt;
        opt.geo = {bs, count, 16};
        Built built;
        const int err = build_image(tree(bs, count < 16), opt, &built);
        if (err) {
            std::fprintf(stderr, "fuzz_seeds: extraction, block size %u: cannot build (%d)\n", bs,
                         err);
            continue;
        }
        const std::string name = "tree-" + std::to_string(bs);
        put_seed(dir, name, seed_of({uint8_t(i), FUZZ_PLANT_NONE}, built.image.bytes));
        put_seed(dir, name + "-out", seed_of({uint8_t(i), FUZZ_PLANT_OUT_DIR}, built.image.bytes));
        // Name length less one, then letters as their index in the alphabet.
        put_seed(
            dir, name + "-link",
            seed_of({uint8_t(i), FUZZ_PLANT_LINK, 3, 'd' - 'a', 'o' - 'a', 'c' - 'a', 's' - 'a'},
                    built.image.bytes));
    }
}

// Real images that fit in an input, as 4096-byte block images.
void real_seeds(const fs::path &image_dir, const fs::path &extract_dir, const fs::path &real) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(real, ec)) {
        if (e.path().extension() != ".img" || e.file_size(ec) + 2 > INPUT_MAX)
            continue;
        const std::vector<uint8_t> bytes = kvtest::read_file(e.path());
        const std::string name = "real-" + e.path().stem().string();
        put_seed(image_dir, name, seed_of({4, 3}, bytes));
        put_seed(extract_dir, name, seed_of({3, FUZZ_PLANT_NONE}, bytes));
    }
}

int kv_size_index(int block_size) {
    for (size_t i = 0; i < std::size(fuzz_kv_block_sizes); i++)
        if (fuzz_kv_block_sizes[i] == block_size)
            return int(i);
    std::abort();
}

std::vector<uint8_t> partition_seed(const kvtest::image &img) {
    return seed_of({uint8_t(kv_size_index(img.block_size)),
                    uint8_t(img.bytes.size() / size_t(img.block_size))},
                   img.bytes);
}

// Operation codes of the partition target.
enum : uint8_t { OP_SET, OP_GET, OP_DELETE, OP_GC, OP_CLEAR, OP_VISIT };

// A key as the target decodes it: in clean mode the length less one and
// letters as their index in the alphabet.
void put_key(std::vector<uint8_t> *s, std::string_view key, bool clean) {
    s->push_back(uint8_t(key.size() - (clean ? 1 : 0)));
    for (char c : key)
        s->push_back(clean ? uint8_t(c - 'a') : uint8_t(c));
}

void put_set(std::vector<uint8_t> *s, std::string_view key, size_t value_len, bool clean) {
    s->push_back(OP_SET);
    put_key(s, key, clean);
    s->push_back(1); // short value: length byte below 40
    s->push_back(uint8_t(value_len));
    const std::vector<uint8_t> value = counting(value_len);
    s->insert(s->end(), value.begin(), value.end());
}

void put_op(std::vector<uint8_t> *s, uint8_t op, bool clean, std::string_view key = {}) {
    s->push_back(op);
    if (op == OP_GET || op == OP_DELETE)
        put_key(s, key, clean);
    if (op == OP_GET) { // buffer length, 16 bits
        s->push_back(200);
        s->push_back(0);
    }
}

void partition_seeds(const fs::path &dir) {
    put_seed(dir, "sample", partition_seed(kvtest::sample_partition()));

    kvtest::image small(4, 256);
    int off = small.put_binary(0, 0, "a", "1", 255);
    off = small.put_binary(0, off, "b", std::string(40, 'x'), 7);
    off = small.put_binary(0, off, "gone", "x", 3, 0);
    small.put_binary(1, 0, "a", "2", 1);
    off = small.put_text(2, 0, "k=v\r\n");
    off = small.put_text(2, off, "=empty\n");
    small.put_text(2, off, "n=\"quoted\"\n");
    small.fill(3, 0x00);
    std::vector<uint8_t> seed = partition_seed(small);
    put_op(&seed, OP_GET, false, "a");
    put_set(&seed, "b", 20, false);
    put_op(&seed, OP_DELETE, false, "a");
    put_op(&seed, OP_GC, false);
    put_op(&seed, OP_GET, false, "k");
    put_op(&seed, OP_VISIT, false);
    put_seed(dir, "small-ops", seed);

    // Clean partitions: sets until blocks fill and collections run.
    for (int bs : {64, 128, 512}) {
        std::vector<uint8_t> ops = {uint8_t(FUZZ_KV_CLEAN | kv_size_index(bs)), 4};
        for (int i = 0; i < 24; i++) {
            const char key[2] = {char('a' + i % 5), 0};
            put_set(&ops, key, size_t(5 + i % 11), true);
            if (i % 4 == 3)
                put_op(&ops, OP_DELETE, true, key);
            if (i % 7 == 6)
                put_op(&ops, OP_GC, true);
        }
        put_op(&ops, OP_GET, true, "a");
        put_op(&ops, OP_CLEAR, true);
        put_set(&ops, "z", 3, true);
        put_seed(dir, "clean-" + std::to_string(bs), ops);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR [REAL_IMAGES_DIR]\n");
        return 1;
    }
    const fs::path out = argv[1];
    for (const char *target : {"image", "extract", "partition"})
        fs::create_directories(out / target);
    image_seeds(out / "image");
    extract_seeds(out / "extract");
    if (argc == 3)
        real_seeds(out / "image", out / "extract", argv[2]);
    partition_seeds(out / "partition");
    std::fprintf(stderr, "fuzz_seeds: %d seeds in %s\n", seeds_written, out.c_str());
    return 0;
}
