// Speed and memory of both tools on the images people pull off devices, each
// timed against its baseline in alternation (run by bench/run.sh):
//
//   bench_suite TRELVIK KVDUMP [rounds]
//
// trelvik extracts, into a fresh directory, a mixed tree (1,500 files of 0 B
// to 2 MiB in 30 directories), one directory of 2,000 small files, one of
// 32,000, and a chain of 1,000 nested directories; its baseline is `cp -r` of
// the same tree (as extracted once and written out to the disk, a tree at
// rest as a user's is) into a fresh directory on the same filesystem. The
// mixed tree is extracted a second time with the progress lines on a
// terminal. Before
// each timed run the outputs of earlier runs are removed and everything is
// written out (sync), so that no run pays for, or gains from, the deletion or
// the writeback of another: each run starts as a user's command does. trelvik --scan reads a 16 MiB
// whole-flash dump (random bytes with a 1.5 MiB filesystem at 0x290000); its baseline is `cat` of
// the dump. kvdump loads and dumps a 16 MiB and a 64 MiB partition, the larger holding four times
// the records; its baseline is the smaller one. Each figure is the median of `rounds` paired runs
// (default 5); a ratio is the median of the per-round ratios. Images are built with the tests' own
// image builders in a temporary directory, removed at the end.
#include "../lcg.h"

#include "image_builder.h"
#include "kv_image_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace imgbuild;

namespace {

constexpr uint32_t BLOCK_SIZE = 4096;

std::vector<uint8_t> bytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    lcg g{seed};
    for (uint8_t &b : data) {
        b = uint8_t(g.next());
    }
    return data;
}

std::string name_of(const char *prefix, unsigned i) {
    char name[32];
    snprintf(name, sizeof name, "%s%05u", prefix, i);
    return name;
}

// 1,500 files in 30 directories; sizes from 0 B to 2 MiB, most of them small
// (2 MiB times u^36 for u uniform in [0, 1): about 80 MiB in all).
Node mixed_tree(uint64_t *tree_bytes) {
    lcg g{7};
    Node root = make_dir("");
    *tree_bytes = 0;
    for (unsigned d = 0; d < 30; d++) {
        Node dir = make_dir(name_of("dir", d));
        for (unsigned f = 0; f < 50; f++) {
            double u = g.unit();
            double scaled = 1;
            for (int k = 0; k < 36; k++) {
                scaled *= u;
            }
            auto size = size_t(scaled * (2 << 20));
            *tree_bytes += size;
            dir.children.push_back(make_file(name_of("file", f), bytes(size, d * 50 + f)));
        }
        root.children.push_back(std::move(dir));
    }
    return root;
}

// Small files of 100 to 999 bytes: inline below 257 bytes, one block above.
Node small_file(unsigned i) {
    return make_file(name_of("log", i), bytes(100 + (i * 37) % 900, i));
}

Node flat_tree(unsigned files) {
    Node dir = make_dir("data");
    for (unsigned i = 0; i < files; i++) {
        dir.children.push_back(small_file(i));
    }
    return make_dir("", {dir});
}

// 1,000 nested directories, each holding two small files.
Node deep_tree(unsigned depth) {
    Node level = make_dir("d", {small_file(0), small_file(1)});
    for (unsigned i = 1; i < depth; i++) {
        level = make_dir("d", {level, small_file(2 * i), small_file(2 * i + 1)});
    }
    return make_dir("", {level});
}

// Blocks of binary records of 20,000 keys rewritten with rising versions, as a
// logger that updates its settings would leave them.
std::vector<uint8_t> kv_partition(int block_count) {
    kvtest::image img(block_count, int(BLOCK_SIZE));
    const std::string value(40, 'v');
    unsigned n = 0;
    for (int b = 0; b < block_count; b++) {
        int off = 0;
        while (off + kvtest::binary_size(12, int(value.size())) <= int(BLOCK_SIZE) - 4) {
            off = img.put_binary(b, off, name_of("sensor.", n % 20000).substr(0, 12), value,
                                 int(1 + (n / 20000) % 255));
            n++;
        }
    }
    return img.bytes;
}

bool write_bytes(const std::string &path, const std::vector<uint8_t> &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

using clock_type = std::chrono::steady_clock;

struct run_stats {
    double seconds = -1;
    double user = 0, sys = 0; // CPU seconds in user space and in the kernel
    long max_rss_kib = 0;
};

double seconds_of(const timeval &tv) {
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Runs argv with standard output on /dev/null, or with standard output and
// standard error on a terminal that is read as fast as the program writes
// (as a terminal window would, without drawing); fails unless it exits with 0.
run_stats run(const std::vector<std::string> &argv, bool at_terminal = false) {
    fflush(stdout);
    auto t0 = clock_type::now();
    int terminal = -1;
    pid_t pid = at_terminal ? forkpty(&terminal, nullptr, nullptr, nullptr) : fork();
    if (pid == 0) {
        if (!at_terminal && !freopen("/dev/null", "w", stdout)) {
            _exit(127);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid > 0 && at_terminal) {
        // Until the program has ended and the terminal is closed.
        char buf[4096];
        while (read(terminal, buf, sizeof buf) > 0) {
        }
        close(terminal);
    }
    int status = 0;
    rusage ru = {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench_suite: %s failed\n", argv[0].c_str());
        exit(1);
    }
    run_stats s;
    s.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    s.user = seconds_of(ru.ru_utime);
    s.sys = seconds_of(ru.ru_stime);
    s.max_rss_kib = ru.ru_maxrss;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct paired {
    double tool, base, ratio;
    // Medians of the CPU seconds of each side, in user space and the kernel.
    double tool_user, tool_sys, base_user, base_sys;
};

// Times `tool` and `base` in alternation (which goes first alternates too),
// calling `fresh` before every run.
paired alternate(int rounds, const std::function<void()> &fresh,
                 const std::function<run_stats()> &tool, const std::function<run_stats()> &base) {
    std::vector<double> t, b, r, tu, ts, bu, bs;
    for (int i = 0; i < rounds; i++) {
        run_stats x, y;
        if (i % 2 == 0) {
            fresh();
            x = tool();
            fresh();
            y = base();
        } else {
            fresh();
            y = base();
            fresh();
            x = tool();
        }
        t.push_back(x.seconds);
        b.push_back(y.seconds);
        r.push_back(x.seconds / y.seconds);
        tu.push_back(x.user);
        ts.push_back(x.sys);
        bu.push_back(y.user);
        bs.push_back(y.sys);
    }
    return {median(t), median(b), median(r), median(tu), median(ts), median(bu), median(bs)};
}

struct tree_image {
    const char *label;
    Node root;
    uint32_t block_count;
    unsigned entries; // files and directories below the root
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_suite TRELVIK KVDUMP [rounds]\n");
        return 1;
    }
    const std::string trelvik = fs::absolute(argv[1]).string();
    const std::string kvdump = fs::absolute(argv[2]).string();
    const int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 5;

    std::string dir = (fs::temp_directory_path() / "bench-suite-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        perror("mkdtemp");
        return 1;
    }

    uint64_t mixed_bytes = 0;
    std::vector<tree_image> images;
    images.push_back({"mixed tree, 1500 files in 30 dirs", mixed_tree(&mixed_bytes),
                      uint32_t((117u << 20) / BLOCK_SIZE), 1530});
    images.push_back({"one directory of 2000 files", flat_tree(2000), 2048, 2001});
    images.push_back({"one directory of 32000 files", flat_tree(32000), 36864, 32001});
    images.push_back({"1000 nested directories", deep_tree(1000), 4096, 3000});

    printf("%-36s %9s %9s %7s %12s %15s %15s\n", "trelvik image (4096-byte blocks)", "trelvik",
           "cp -r", "ratio", "us/entry", "trelvik usr/sys", "cp usr/sys");
    std::vector<double> per_entry(images.size());
    for (size_t i = 0; i < images.size(); i++) {
        tree_image &ti = images[i];
        BuildOptions opt;
        opt.geo = {BLOCK_SIZE, ti.block_count, 16};
        Built built;
        int err = build_image(ti.root, opt, &built);
        if (err) {
            fprintf(stderr, "bench_suite: the image builder refused %s: %d\n", ti.label, err);
            return 1;
        }
        ti.root = {};
        std::string img = dir + "/tree.img";
        if (!write_bytes(img, built.image.bytes)) {
            perror(img.c_str());
            return 1;
        }
        built = {};

        std::string ref = dir + "/ref", out;
        fs::remove_all(ref);
        run({trelvik, "-i", img, "-x", ref, "-b", "4096", "-r", "16", "-p", "16"});
        unsigned runs = 0;
        // A new output directory for every run, on a filesystem at rest.
        auto fresh = [&] {
            if (!out.empty()) {
                fs::remove_all(out);
            }
            out = dir + "/out" + std::to_string(runs++);
            sync();
        };
        auto timed = [&](bool at_terminal) {
            return alternate(
                rounds, fresh,
                [&] {
                    return run(
                        {trelvik, "-i", img, "-x", out, "-b", "4096", "-r", "16", "-p", "16"},
                        at_terminal);
                },
                [&] {
                    return run({"cp", "-r", ref, out});
                });
        };
        auto show = [](const std::string &label, const paired &p, double us_per_entry) {
            printf("%-36s %8.3fs %8.3fs %6.2fx %12.1f %7.3f/%.3fs %7.3f/%.3fs\n", label.c_str(),
                   p.tool, p.base, p.ratio, us_per_entry, p.tool_user, p.tool_sys, p.base_user,
                   p.base_sys);
            fflush(stdout);
        };
        paired p = timed(false);
        per_entry[i] = p.tool / ti.entries * 1e6;
        show(ti.label, p, per_entry[i]);
        // The mixed tree again as a user at a terminal sees it: the progress
        // lines on the terminal.
        if (i == 0) {
            paired t = timed(true);
            show("mixed tree, at a terminal", t, t.tool / ti.entries * 1e6);
        }
        fs::remove_all(ref);
        fs::remove_all(out);
    }
    printf("mixed tree: %.1f MiB of files\n", double(mixed_bytes) / (1 << 20));
    printf("time per entry, 32000 vs 2000 files in one directory: %.2fx\n",
           per_entry[2] / per_entry[1]);
    printf("time per entry, 1000 nested directories vs 2000 files in one: %.2fx\n",
           per_entry[3] / per_entry[1]);

    // A whole-flash dump: random bytes, and a filesystem of 384 blocks
    // holding 300 small files at the offset of an ESP32's data partition.
    {
        BuildOptions opt;
        opt.geo = {BLOCK_SIZE, 384, 16};
        Built built;
        if (int err = build_image(flat_tree(300), opt, &built)) {
            fprintf(stderr, "bench_suite: the image builder refused the dump's filesystem: %d\n",
                    err);
            return 1;
        }
        std::vector<uint8_t> dump = bytes(16 << 20, 99);
        std::copy(built.image.bytes.begin(), built.image.bytes.end(), dump.begin() + 0x290000);
        std::string img = dir + "/dump.bin";
        if (!write_bytes(img, dump)) {
            perror(img.c_str());
            return 1;
        }
        paired p = alternate(
            rounds, [] {},
            [&] {
                return run({trelvik, "-i", img, "--scan"});
            },
            [&] {
                return run({"cat", img});
            });
        printf("\n%-36s %9s %9s %7s\n", "trelvik --scan", "trelvik", "cat", "ratio");
        printf("%-36s %8.3fs %8.3fs %6.2fx\n", "16 MiB dump, filesystem at 0x290000", p.tool,
               p.base, p.ratio);
    }

    printf("\n%-36s %9s %9s %12s\n", "kvdump partition (4096-byte blocks)", "time", "",
           "peak/image");
    const int kv_mib[2] = {16, 64};
    std::string kv_img[2];
    for (int k = 0; k < 2; k++) {
        kv_img[k] = dir + "/kv" + std::to_string(kv_mib[k]) + ".bin";
        if (!write_bytes(kv_img[k], kv_partition(kv_mib[k] << 20 >> 12))) {
            perror(kv_img[k].c_str());
            return 1;
        }
    }
    long rss[2] = {0, 0};
    paired kv = alternate(
        rounds, [] {},
        [&] {
            run_stats s = run({kvdump, kv_img[1]});
            rss[1] = std::max(rss[1], s.max_rss_kib);
            return s;
        },
        [&] {
            run_stats s = run({kvdump, kv_img[0]});
            rss[0] = std::max(rss[0], s.max_rss_kib);
            return s;
        });
    for (int k = 0; k < 2; k++) {
        printf("%-36s %8.3fs %9s %11.2fx\n",
               (std::to_string(kv_mib[k]) + " MiB, " + std::to_string(kv_mib[k] / 16) +
                "x the records of 16 MiB")
                   .c_str(),
               k ? kv.tool : kv.base, "", double(rss[k]) * 1024 / double(kv_mib[k] << 20));
    }
    printf("kvdump 64 MiB / 16 MiB: %.2fx\n", kv.ratio);
    fs::remove_all(dir);
    return 0;
}
