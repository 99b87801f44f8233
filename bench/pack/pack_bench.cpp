// trelvik-pack against `cp -r` of the same host trees: one directory of
// 1,000, 4,000 and 16,000 small files (100 to 999 bytes), and a mixed tree
// (1,500 files of 0 B to 2 MiB in 30 directories, about 80 MiB). Each run
// writes a fresh output (an image of 4096-byte blocks, or a copy of the
// tree) on the filesystem of the trees; the two commands run in alternation
// (which goes first alternates too). Prints medians, their ratio, the time
// per entry and its growth from 1,000 to 16,000 files.
//
//   pack_bench [rounds [program]]   rounds of paired runs per tree (default
//                                   5), and another trelvik-pack to time
#include "../lcg.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t BLOCK_SIZE = 4096;

struct tree {
    std::string label;
    fs::path root;
    unsigned entries = 0; // files and directories below the root
    uint64_t blocks = 0;  // a generous count of the blocks its image needs
    uint64_t bytes = 0;
};

void write_file(tree *t, const fs::path &path, size_t size, uint32_t seed) {
    std::string data(size, '\0');
    lcg g{seed};
    for (char &c : data) {
        c = char(g.next());
    }
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(size));
    t->entries += 1;
    t->bytes += size;
    // Room for the file's blocks and its metadata.
    t->blocks += size / (BLOCK_SIZE - 64) + 1;
}

std::string name_of(const char *prefix, unsigned i) {
    char name[32];
    snprintf(name, sizeof name, "%s%05u", prefix, i);
    return name;
}

tree flat_tree(const fs::path &at, unsigned files) {
    tree t{"one directory of " + std::to_string(files) + " small files", at};
    fs::create_directories(at / "data");
    t.entries = 1;
    for (unsigned i = 0; i < files; i++) {
        write_file(&t, at / "data" / name_of("log", i), 100 + (i * 37) % 900, i);
    }
    return t;
}

// 30 directories of 50 files; 2 MiB times u^36 for u uniform in [0, 1).
tree mixed_tree(const fs::path &at) {
    tree t{"mixed tree, 1,500 files in 30 directories", at};
    lcg g{7};
    for (unsigned d = 0; d < 30; d++) {
        fs::path dir = at / name_of("dir", d);
        fs::create_directories(dir);
        t.entries += 1;
        for (unsigned f = 0; f < 50; f++) {
            double u = g.unit();
            double scaled = 1;
            for (int k = 0; k < 36; k++) {
                scaled *= u;
            }
            write_file(&t, dir / name_of("file", f), size_t(scaled * (2 << 20)), d * 50 + f);
        }
    }
    return t;
}

double run(const std::vector<std::string> &argv) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "pack_bench: %s failed\n", argv[0].c_str());
        exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const std::string program = argc > 2 ? argv[2] : TRELVIK_PACK_PATH;
    std::string dir = (fs::temp_directory_path() / "bench-pack-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        perror("mkdtemp");
        return 1;
    }
    const fs::path tmp = dir;
    std::vector<tree> trees = {flat_tree(tmp / "flat1000", 1000), flat_tree(tmp / "flat4000", 4000),
                               flat_tree(tmp / "flat16000", 16000), mixed_tree(tmp / "mixed")};

    printf("%-45s %12s %9s %7s %10s\n", "tree (4096-byte blocks)", "trelvik-pack", "cp -r", "ratio",
           "per entry");
    std::vector<double> per_entry;
    for (const tree &t : trees) {
        const fs::path image = tmp / "out.img";
        const fs::path copy = tmp / "copy";
        const uint64_t size = (t.blocks + t.blocks / 4 + 64) * BLOCK_SIZE;
        auto fresh = [&] {
            fs::remove(image);
            fs::remove_all(copy);
            sync();
        };
        auto pack = [&] {
            return run({program, "-c", t.root.string(), "-b", std::to_string(BLOCK_SIZE), "-s",
                        std::to_string(size), "-i", image.string(), "-q"});
        };
        auto cp = [&] { return run({"cp", "-r", t.root.string(), copy.string()}); };
        std::vector<double> a, b, r;
        for (int i = 0; i < rounds; i++) {
            double x, y;
            fresh();
            if (i % 2 == 0) {
                x = pack();
                fresh();
                y = cp();
            } else {
                y = cp();
                fresh();
                x = pack();
            }
            a.push_back(x);
            b.push_back(y);
            r.push_back(x / y);
        }
        fresh();
        double pa = median(a);
        per_entry.push_back(pa / t.entries);
        printf("%-45s %10.3f s %7.3f s %6.2fx %7.0f µs\n", t.label.c_str(), pa, median(b),
               median(r), 1e6 * pa / t.entries);
    }
    printf("time per entry, 16,000 against 1,000 small files: %.2fx\n",
           per_entry[2] / per_entry[0]);
    printf("mixed tree: %.1f MiB of files\n", double(trees[3].bytes) / (1 << 20));
    fs::remove_all(tmp);
    return 0;
}
