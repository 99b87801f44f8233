// Times trelvik extracting a large image against a plain copy of the same
// bytes (the image file read and written to another file).
//
//   trelvik_bench [MiB]      image size, default 32
//
// The image holds four big files spread over many blocks and a few thousand
// small ones in twenty directories. It is built in a temporary directory,
// which is removed afterwards.
#include "image_builder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace imgbuild;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t BLOCK_SIZE = 4096;

std::vector<uint8_t> pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 24);
    }
    return data;
}

// About half of the image in four big files, a quarter in small files of
// 300 to 1500 bytes.
Node bench_tree(uint32_t block_count) {
    size_t bytes = size_t(block_count) * BLOCK_SIZE;
    Node root = make_dir("");
    for (unsigned i = 0; i < 4; i++) {
        root.children.push_back(
            make_file("big" + std::to_string(i) + ".bin", pattern(bytes / 8, i), Form::ctz));
    }
    unsigned small = unsigned(bytes / 4 / BLOCK_SIZE);
    for (unsigned d = 0; d < 20; d++) {
        Node dir = make_dir("dir" + std::to_string(d));
        for (unsigned f = d; f < small; f += 20) {
            dir.children.push_back(
                make_file("file" + std::to_string(f) + ".txt", pattern(300 + f % 1200, f)));
        }
        root.children.push_back(std::move(dir));
    }
    return root;
}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Reads the image and writes its bytes to another file.
double plain_copy(const std::string &from, const std::string &to) {
    auto t0 = clock_type::now();
    file_ptr in(fopen(from.c_str(), "rb"));
    file_ptr out(fopen(to.c_str(), "wb"));
    if (!in || !out) {
        return -1;
    }
    std::vector<char> buf(1 << 16);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in.get())) > 0) {
        if (fwrite(buf.data(), 1, n, out.get()) != n) {
            return -1;
        }
    }
    if (fclose(out.release()) != 0) {
        return -1;
    }
    return seconds_since(t0);
}

// Runs trelvik on the image with its output on /dev/null; the exit status
// must be 0.
double extract(const std::string &dir, const std::string &image) {
    auto t0 = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout)) {
            _exit(127);
        }
        execl(TRELVIK_PATH, "trelvik", "-i", image.c_str(), "-x", "out", "-b", "4096", "-r", "16",
              "-p", "16", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return seconds_since(t0);
}

} // namespace

int main(int argc, char **argv) {
    int mib = argc > 1 ? atoi(argv[1]) : 32;
    if (mib < 1) {
        fprintf(stderr, "usage: trelvik_bench [MiB]\n");
        return 1;
    }
    uint32_t block_count = uint32_t(mib) * (1 << 20) / BLOCK_SIZE;

    BuildOptions opt;
    opt.geo = {BLOCK_SIZE, block_count, 16};
    Built built;
    auto t0 = clock_type::now();
    int err = build_image(bench_tree(block_count), opt, &built);
    if (err) {
        fprintf(stderr, "trelvik_bench: the image builder refused the tree: %d\n", err);
        return 1;
    }
    double build_s = seconds_since(t0);

    std::string dir = (fs::temp_directory_path() / "trelvik-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        perror("mkdtemp");
        return 1;
    }
    std::string image = dir + "/img";
    {
        file_ptr out(fopen(image.c_str(), "wb"));
        if (!out || fwrite(built.image.bytes.data(), 1, built.image.bytes.size(), out.get()) !=
                        built.image.bytes.size()) {
            perror(image.c_str());
            return 1;
        }
    }

    double copy_s = plain_copy(image, dir + "/copy");
    double extract_s = extract(dir, image);
    fs::remove_all(dir);
    if (copy_s < 0 || extract_s < 0) {
        fprintf(stderr, "trelvik_bench: the copy or the extraction failed\n");
        return 1;
    }

    double bytes = double(built.image.bytes.size());
    printf("image: %d MiB, %u blocks of %u bytes, %u used (built in %.2f s)\n", mib, block_count,
           BLOCK_SIZE, built.layout.blocks_used, build_s);
    printf("plain copy: %.3f s (%.1f MiB/s)\n", copy_s, bytes / copy_s / (1 << 20));
    printf("trelvik:    %.3f s (%.1f MiB/s of image)\n", extract_s, bytes / extract_s / (1 << 20));
    printf("ratio trelvik / copy: %.1f\n", extract_s / copy_s);
    return 0;
}
