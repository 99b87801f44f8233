// Replays saved fuzzer inputs through a target's entry point, for builds
// without the fuzzing engine: every file named, and every file of every
// directory named (in name order), is run once. A fault aborts the process
// (sanitizers or the target's own checks); otherwise the exit status is 0,
// or 1 when an argument cannot be read or no input was found.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace {

bool run_file(const fs::path &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(f),
                                  std::istreambuf_iterator<char>()};
    // A heap copy of exactly the input's size, so that reads past its end are caught.
    const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    size_t inputs = 0;
    bool ok = true;
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        if (fs::is_directory(argv[i], ec)) {
            std::vector<fs::path> files;
            for (const auto &e : fs::directory_iterator(argv[i], ec))
                if (e.is_regular_file())
                    files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto &p : files) {
                ok = run_file(p) && ok;
                inputs++;
            }
        } else {
            ok = run_file(argv[i]) && ok;
            inputs++;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs\n", inputs);
    return ok && inputs > 0 ? 0 : 1;
}
