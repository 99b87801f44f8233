// Writes seed inputs for the fuzz targets, made by the tests' own image
// builders: fuzz_seeds OUT_DIR [REAL_IMAGES_DIR]. OUT_DIR/image receives
// filesystem images of several trees in every geometry of the image target,
// OUT_DIR/extract images for the extraction walk with and without things
// planted in its output directory, OUT_DIR/partition key-value partitions and
// operation sequences, OUT_DIR/write sequences of writing operations with and
// without a power cut, OUT_DIR/listing images for the block size detection,
// listing and summary. Images of REAL_IMAGES_DIR small enough for an input
// are read in place and seeded too.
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

// The seed tree at block size bs on as many blocks (at most 32) as an input
// holds; false, after saying why, when it cannot be built.
bool input_tree(uint32_t bs, const char *target, Built *built) {
    const uint32_t count = std::min<uint32_t>(32, uint32_t(INPUT_MAX - 8) / bs);
    BuildOptions opt;
    opt.geo = {bs, count, 16};
    const int err = build_image(tree(bs, count < 16), opt, built);
    if (err)
        std::fprintf(stderr, "fuzz_seeds: %s, block size %u: cannot build (%d)\n", target, bs, err);
    return err == 0;
}

// Each tree with nothing planted, with the output directory made beforehand,
// and with a link named "docs" (a directory of the tree) leading out of it.
void extract_seeds(const fs::path &dir) {
    for (size_t i = 0; i < std::size(fuzz_extract_block_sizes); i++) {
        const uint32_t bs = fuzz_extract_block_sizes[i];
        Built built;
        if (!input_tree(bs, "extraction", &built))
            continue;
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

// Each tree listed and summarised, as text and as JSON, with its block size
// detected, given, and given wrong.
void listing_seeds(const fs::path &dir) {
    for (uint32_t bs : {256u, 512u, 1024u, 4096u}) {
        Built built;
        if (!input_tree(bs, "listing", &built))
            continue;
        const auto *given =
            std::find(std::begin(fuzz_listing_block_sizes), std::end(fuzz_listing_block_sizes), bs);
        const uint8_t index = uint8_t(given - std::begin(fuzz_listing_block_sizes));
        const std::string name = "tree-" + std::to_string(bs);
        put_seed(dir, name + "-list", seed_of({0}, built.image.bytes));
        put_seed(dir, name + "-info-json",
                 seed_of({FUZZ_LISTING_INFO | FUZZ_LISTING_JSON}, built.image.bytes));
        put_seed(dir, name + "-given-list-json",
                 seed_of({FUZZ_LISTING_GIVEN | FUZZ_LISTING_JSON, index}, built.image.bytes));
        put_seed(dir, name + "-wrong-info",
                 seed_of({FUZZ_LISTING_GIVEN | FUZZ_LISTING_INFO, uint8_t(index + 1)},
                         built.image.bytes));
    }
}

// Real images that fit in an input, as 4096-byte block images.
void real_seeds(const fs::path &image_dir, const fs::path &extract_dir, const fs::path &listing_dir,
                const fs::path &real) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(real, ec)) {
        if (e.path().extension() != ".img" || e.file_size(ec) + 2 > INPUT_MAX)
            continue;
        const std::vector<uint8_t> bytes = kvtest::read_file(e.path());
        const std::string name = "real-" + e.path().stem().string();
        put_seed(image_dir, name, seed_of({4, 3}, bytes));
        put_seed(extract_dir, name, seed_of({3, FUZZ_PLANT_NONE}, bytes));
        put_seed(listing_dir, name, seed_of({FUZZ_LISTING_INFO}, bytes));
        put_seed(listing_dir, name + "-list-json", seed_of({FUZZ_LISTING_JSON}, bytes));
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

// An operation sequence of the write target, built as the target decodes it.
struct write_seq {
    std::vector<uint8_t> b;

    // Geometry, options, the cut (0: none) and the bytes of the cut program
    // that reach the device; a bad block (options FUZZ_WRITE_BAD_BLOCK) is
    // named next.
    write_seq(uint8_t geometry, uint8_t opts, uint16_t cut = 0, uint8_t prefix = 0)
        : b{geometry, opts, uint8_t(cut), uint8_t(cut >> 8), prefix} {}

    write_seq &u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    write_seq &u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    write_seq &op(fuzz_write_op o) { return u8(o); }
    // Names as indexes into fuzz_write_names.
    write_seq &path(std::initializer_list<uint8_t> names, uint8_t form = 0) {
        u8(uint8_t(names.size() | form << 2));
        for (uint8_t n : names)
            u8(n);
        return *this;
    }
    write_seq &open(uint8_t slot, std::initializer_list<uint8_t> names, uint8_t flags) {
        return op(FW_OPEN).u8(slot).path(names).u8(flags);
    }
    write_seq &write(uint8_t slot, uint16_t len, uint8_t pattern) {
        return op(FW_WRITE).u8(slot).u16(len).u8(pattern);
    }
    write_seq &slot_op(fuzz_write_op o, uint8_t slot) { return op(o).u8(slot); }
    write_seq &path_op(fuzz_write_op o, std::initializer_list<uint8_t> names, uint8_t form = 0) {
        return op(o).path(names, form);
    }
};

// Names of the write target by index.
enum : uint8_t { N_A, N_B, N_C, N_DIR, N_FILE, N_16, N_17, N_40 };
constexpr uint8_t RDWR = 2, WRONLY = 1, RDONLY = 0; // access-mode bits of the flags byte
constexpr uint8_t CREAT = FUZZ_OPEN_CREAT;
// Whence bytes of FW_SEEK, in the core's order.
enum : uint8_t { FROM_START, FROM_HERE, FROM_END };

void write_seeds(const fs::path &dir) {
    // Files across blocks: writes, seeks, reads, appends, truncation.
    write_seq files(1, 0);
    files.open(0, {N_A}, RDWR | CREAT)
        .write(0, 600, 1)
        .op(FW_SEEK)
        .u8(0)
        .u16(100)
        .u8(FROM_START)
        .write(0, 50, 2)
        .op(FW_SEEK)
        .u8(0)
        .u16(0)
        .u8(FROM_START)
        .op(FW_READ)
        .u8(0)
        .u16(700)
        .slot_op(FW_TELL, 0)
        .slot_op(FW_SYNC, 0)
        .open(1, {N_B}, WRONLY | CREAT | FUZZ_OPEN_APPEND | FUZZ_OPEN_BUFFER)
        .write(1, 10, 3)
        .write(1, 300, 4)
        .slot_op(FW_CLOSE, 1)
        .op(FW_TRUNCATE)
        .u8(0)
        .u16(200)
        .op(FW_SEEK)
        .u8(0)
        .u16(900)
        .u8(FROM_START)
        .write(0, 1, 5)
        .slot_op(FW_CLOSE, 0)
        .path_op(FW_STAT, {N_A})
        .path_op(FW_LIST, {})
        .op(FW_REMOUNT)
        .open(2, {N_A}, RDONLY)
        .op(FW_READ)
        .u8(2)
        .u16(1000)
        .open(3, {N_B}, RDWR | FUZZ_OPEN_TRUNC)
        .write(3, 20, 6)
        .op(FW_TRUNCATE)
        .u8(3)
        .u16(400)
        .op(FW_FS_SIZE);
    put_seed(dir, "files", files.b);

    // Directories: nesting, renames within and between directories, removal.
    write_seq dirs(0, 0);
    dirs.path_op(FW_MKDIR, {N_DIR})
        .path_op(FW_MKDIR, {N_DIR, N_A})
        .open(0, {N_DIR, N_A, N_FILE}, WRONLY | CREAT)
        .write(0, 40, 7)
        .slot_op(FW_CLOSE, 0)
        .path_op(FW_MKDIR, {N_B})
        .op(FW_RENAME)
        .path({N_DIR, N_A, N_FILE})
        .path({N_B, N_FILE})
        .op(FW_RENAME)
        .path({N_DIR})
        .path({N_C})
        .path_op(FW_REMOVE, {N_C}) // not empty
        .path_op(FW_REMOVE, {N_C, N_A})
        .op(FW_RENAME)
        .path({N_B, N_FILE})
        .path({N_C, N_16})
        .path_op(FW_LIST, {N_C})
        .path_op(FW_STAT, {N_C, N_16}, FUZZ_PATH_DOTDOT)
        .path_op(FW_MKDIR, {N_A}, FUZZ_PATH_TRAILING)
        .path_op(FW_REMOVE, {N_B}, FUZZ_PATH_LEADING_SLASH)
        .op(FW_CLEANUP);
    put_seed(dir, "dirs", dirs.b);

    // Attributes on files and directories, at and above the limit.
    write_seq attrs(2, FUZZ_WRITE_ATTR_MAX);
    attrs.open(0, {N_FILE}, WRONLY | CREAT)
        .slot_op(FW_CLOSE, 0)
        .path_op(FW_MKDIR, {N_DIR})
        .op(FW_SETATTR)
        .path({N_FILE})
        .u8(2)
        .u8(4)
        .u8(9)
        .op(FW_SETATTR)
        .path({N_DIR})
        .u8(0)
        .u8(0x80)
        .u8(9)
        .op(FW_SETATTR)
        .path({N_DIR})
        .u8(1)
        .u8(0x82)
        .u8(9)
        .op(FW_GETATTR)
        .path({N_FILE})
        .u8(2)
        .u8(2)
        .op(FW_GETATTR)
        .path({N_DIR})
        .u8(0)
        .u8(20)
        .op(FW_REMOVEATTR)
        .path({N_FILE})
        .u8(2)
        .op(FW_GETATTR)
        .path({N_FILE})
        .u8(2)
        .u8(8)
        .op(FW_RENAME)
        .path({N_DIR})
        .path({N_A});
    put_seed(dir, "attrs", attrs.b);

    // Many small rewrites with pairs moving after every few compactions: the
    // superblock expands, pairs relocate and split.
    write_seq wear(0, 1);
    for (uint8_t i = 0; i < 12; i++) {
        const uint8_t name = uint8_t(i % 5);
        wear.open(uint8_t(i % 2), {name}, WRONLY | CREAT | FUZZ_OPEN_TRUNC)
            .write(uint8_t(i % 2), uint16_t(8 + i * 13), i)
            .slot_op(FW_CLOSE, uint8_t(i % 2));
        if (i % 4 == 3)
            wear.op(FW_SETATTR).path({name}).u8(1).u8(6).u8(i);
    }
    wear.path_op(FW_MKDIR, {N_DIR}).op(FW_CLEANUP).op(FW_REMOUNT).path_op(FW_LIST, {});
    put_seed(dir, "wear", wear.b);

    // Limits: names one byte too long, a file past file_max, a bad block.
    write_seq limits(4, FUZZ_WRITE_NAME_MAX | FUZZ_WRITE_FILE_MAX | FUZZ_WRITE_BAD_BLOCK | 2);
    limits.u8(3)
        .path_op(FW_MKDIR, {N_17})
        .open(0, {N_16}, RDWR | CREAT)
        .write(0, 2000, 1)
        .write(0, 1500, 2)
        .op(FW_SEEK)
        .u8(0)
        .u16(0xfffe)
        .u8(FROM_HERE)
        .op(FW_TRUNCATE)
        .u8(0)
        .u16(0xffff)
        .slot_op(FW_CLOSE, 0)
        .op(FW_RENAME)
        .path({N_16})
        .path({N_17});
    put_seed(dir, "limits", limits.b);

    // Directory handles while their directory changes, and a format.
    write_seq handles(5, 3);
    handles.path_op(FW_MKDIR, {N_A})
        .op(FW_DIR_OPEN)
        .u8(0)
        .path({N_A})
        .open(0, {N_A, N_B}, WRONLY | CREAT)
        .op(FW_DIR_READ)
        .u8(0)
        .u8(3)
        .open(1, {N_A, N_C}, WRONLY | CREAT)
        .op(FW_DIR_SEEK)
        .u8(0)
        .u8(1)
        .op(FW_DIR_READ)
        .u8(0)
        .u8(2)
        .write(1, 3000, 8)
        .op(FW_CLEANUP)
        .slot_op(FW_SYNC, 1)
        .op(FW_DIR_SEEK)
        .u8(0)
        .u8(0xff)
        .op(FW_DIR_CLOSE)
        .u8(0)
        .op(FW_FORMAT)
        .open(0, {N_40}, WRONLY | CREAT)
        .write(0, 100, 9);
    put_seed(dir, "handles", handles.b);

    // The same sequences with the power cut at several points, half of the
    // cut program reaching the device.
    for (const auto &[name, seq] :
         {std::pair{"files", &files}, std::pair{"wear", &wear}, std::pair{"dirs", &dirs}}) {
        for (uint16_t cut : {40, 150, 400, 1200, 3000}) {
            std::vector<uint8_t> b = seq->b;
            b[2] = uint8_t(cut);
            b[3] = uint8_t(cut >> 8);
            b[4] = 8;
            put_seed(dir, std::string(name) + "-cut-" + std::to_string(cut), b);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR [REAL_IMAGES_DIR]\n");
        return 1;
    }
    const fs::path out = argv[1];
    for (const char *target : {"image", "extract", "partition", "write", "listing"})
        fs::create_directories(out / target);
    image_seeds(out / "image");
    extract_seeds(out / "extract");
    listing_seeds(out / "listing");
    if (argc == 3)
        real_seeds(out / "image", out / "extract", out / "listing", argv[2]);
    partition_seeds(out / "partition");
    write_seeds(out / "write");
    std::fprintf(stderr, "fuzz_seeds: %d seeds in %s\n", seeds_written, out.c_str());
    return 0;
}
