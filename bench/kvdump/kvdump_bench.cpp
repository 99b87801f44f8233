// Times loading and dumping a large key-value partition against a plain copy
// of the same bytes (read from the file, written to /dev/null).
//
//   kvdump_bench [MiB]      default 32
#include "kv_dump.h"
#include "kv_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int BLOCK_SIZE = 4096;

// Fills blocks with binary records of a few thousand keys, each key rewritten
// with rising versions in later blocks, so duplicate resolution has work.
std::vector<uint8_t> build_partition(int block_count) {
    std::vector<uint8_t> img(size_t(block_count) * BLOCK_SIZE);
    kv_fill_erased(img.data(), 0, img.size());
    const std::string value(40, 'v');
    const auto *v = reinterpret_cast<const uint8_t *>(value.data());
    uint8_t rec[KV_RECORD_BYTES_MAX];
    unsigned n = 0;
    for (int b = 0; b < block_count; b++) {
        uint8_t *block = img.data() + size_t(b) * BLOCK_SIZE;
        int off = 0;
        for (;; n++) {
            char key[32];
            snprintf(key, sizeof key, "sensor.%05u", n % 20000);
            const int h =
                kv_record_encode(key, {v, value.size()}, uint8_t(1 + (n / 20000) % 255), rec);
            if (off + h + 4 > BLOCK_SIZE - 4)
                break;
            std::copy_n(rec, h, block + off);
            off += h + 4;
        }
    }
    return img;
}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

// Reads the file and writes its bytes to /dev/null.
double plain_copy(const std::string &path, size_t size) {
    const auto t0 = clock_type::now();
    std::unique_ptr<FILE, file_closer> in(fopen(path.c_str(), "rb"));
    std::unique_ptr<FILE, file_closer> out(fopen("/dev/null", "w"));
    std::vector<uint8_t> buf(size);
    if (!in || !out || fread(buf.data(), 1, size, in.get()) != size)
        return -1;
    fwrite(buf.data(), 1, size, out.get());
    return seconds_since(t0);
}

} // namespace

int main(int argc, char **argv) {
    const int mib = argc > 1 ? atoi(argv[1]) : 32;
    if (mib <= 0) {
        fprintf(stderr, "usage: %s [MiB]\n", argv[0]);
        return 1;
    }
    const int block_count = mib * (1 << 20) / BLOCK_SIZE;
    const auto dir = std::filesystem::temp_directory_path() / "kvdump_bench";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "partition.bin").string();
    {
        const auto img = build_partition(block_count);
        std::unique_ptr<FILE, file_closer> f(fopen(path.c_str(), "wb"));
        if (!f || fwrite(img.data(), 1, img.size(), f.get()) != img.size()) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    const size_t size = size_t(block_count) * BLOCK_SIZE;

    double copy_best = 1e9, load_best = 1e9, dump_best = 1e9;
    int records = 0;
    for (int run = 0; run < 3; run++) {
        copy_best = std::min(copy_best, plain_copy(path, size));

        auto t0 = clock_type::now();
        kv_store store;
        if (kv_image_load(&store, block_count, BLOCK_SIZE, path.c_str(), nullptr) !=
            KV_IMAGE_READ) {
            fprintf(stderr, "cannot load %s\n", path.c_str());
            return 1;
        }
        load_best = std::min(load_best, seconds_since(t0));

        t0 = clock_type::now();
        std::unique_ptr<FILE, file_closer> out(fopen("/dev/null", "w"));
        kv_store_dump(&store, out.get());
        out.reset();
        dump_best = std::min(dump_best, seconds_since(t0));

        records = 0;
        for (int i = 0; i < store.block_count; i++)
            records += store.blocks[i].count;
    }
    std::filesystem::remove_all(dir);

    const double mb = double(size) / (1 << 20);
    printf("partition: %d blocks of %d bytes (%.0f MiB), %d live records after load\n", block_count,
           BLOCK_SIZE, mb, records);
    printf("plain copy:  %8.3f s  %8.1f MiB/s\n", copy_best, mb / copy_best);
    printf("load:        %8.3f s  %8.1f MiB/s\n", load_best, mb / load_best);
    printf("dump:        %8.3f s  %8.1f MiB/s\n", dump_best, mb / dump_best);
    printf("load+dump / plain copy: %.1fx\n", (load_best + dump_best) / copy_best);
    return 0;
}
