// Times the kvdump program on a 16 MiB and a 64 MiB key-value partition (the
// larger with four times the records) against a plain copy of the same bytes
// (cat to /dev/null), the two run in alternation, and reports the growth of
// its time and its peak memory against the image size.
//
//   kvdump_bench [runs]      default 5; medians are reported
#include "kv_record.h"
#include "kv_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct run_result {
    double seconds; // wall-clock time
    double cpu;     // the child's user and system time
    long peak_kib;  // the child's peak resident set
};

// Runs a program with its standard output going to /dev/null.
run_result run(const std::vector<std::string> &argv) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed\n", argv[0].c_str());
        exit(1);
    }
    const auto secs = [](const timeval &t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return {s, secs(usage.ru_utime) + secs(usage.ru_stime), usage.ru_maxrss};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct figures {
    double mib;
    double tool, copy;         // wall-clock medians
    double tool_cpu, copy_cpu; // CPU time medians
    long peak_kib;
};

figures measure(const std::string &path, int mib, int runs) {
    std::vector<double> tool, copy, tool_cpu, copy_cpu;
    long peak = 0;
    for (int i = 0; i < runs; i++) {
        const run_result c = run({"/bin/cat", path});
        copy.push_back(c.seconds);
        copy_cpu.push_back(c.cpu);
        const run_result r = run({KVDUMP_PATH, path});
        tool.push_back(r.seconds);
        tool_cpu.push_back(r.cpu);
        peak = std::max(peak, r.peak_kib);
    }
    return {double(mib), median(tool), median(copy), median(tool_cpu), median(copy_cpu), peak};
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 5;
    if (runs <= 0) {
        fprintf(stderr, "usage: %s [runs]\n", argv[0]);
        return 1;
    }
    const auto dir =
        std::filesystem::temp_directory_path() / ("kvdump_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    figures f[2];
    const int sizes[2] = {16, 64};
    for (int k = 0; k < 2; k++) {
        const std::string path = (dir / ("partition" + std::to_string(sizes[k]) + ".bin")).string();
        const auto img = build_partition(sizes[k] * (1 << 20) / BLOCK_SIZE);
        FILE *out = fopen(path.c_str(), "wb");
        if (!out || fwrite(img.data(), 1, img.size(), out) != img.size() || fclose(out) != 0) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        f[k] = measure(path, sizes[k], runs);
        printf("kvdump %2d MiB partition: %.3f s (CPU %.3f s), cat %.3f s (CPU %.3f s), "
               "peak memory %.1f MiB (%.2fx the image)\n",
               sizes[k], f[k].tool, f[k].tool_cpu, f[k].copy, f[k].copy_cpu, f[k].peak_kib / 1024.0,
               f[k].peak_kib / 1024.0 / f[k].mib);
    }
    std::filesystem::remove_all(dir);
    printf("kvdump 64 MiB / 16 MiB (four times the records): %.2fx the time, %.2fx the CPU "
           "time (goal at most 4.3x); peak memory %.2fx the image (goal at most 1.5x)\n",
           f[1].tool / f[0].tool, f[1].tool_cpu / f[0].tool_cpu, f[1].peak_kib / 1024.0 / f[1].mib);
    return 0;
}
