/*
 * Runs the two command-line programs at their built paths, directly or through a shell, and makes
 * reference partitions by calling the engine in process, so a test can hold a program's bytes
 * against the engine's. The remaining helpers put directory listings and messages into a form that
 * compares easily.
 */
#include "kvpack_harness.h"

#include "kv_store.h"

#include <algorithm>
#include <filesystem>

namespace kvpacktest {

run_result kvpack(const std::vector<std::string> &args) {
    return kvtest::run_program(KVPACK_PATH, args);
}

run_result kvdump(const std::vector<std::string> &args) {
    return kvtest::run_program(KVDUMP_PATH, args);
}

run_result shell(const std::string &command) {
    // The single quotes allow blanks in the paths, but a path must not hold a single quote itself.
    const std::string defs =
        std::string("KVPACK='") + KVPACK_PATH + "'; KVDUMP='" + KVDUMP_PATH + "'; ";
    return kvtest::run_program("/bin/sh", {"-c", defs + command});
}

std::vector<uint8_t> engine_partition(int block_count, int block_size, const dictionary &sets) {
    // Erased flash, as the engine's own erase leaves it.
    std::vector<uint8_t> image(size_t(block_count) * size_t(block_size));
    kv_fill_erased(image.data(), 0, image.size());
    kv_store store;
    store.ops = &kv_mem_ops;
    // A failed load or set gives an empty vector, never a partly filled image.
    if (kv_store_init(&store, image.data(), block_count, block_size) != 0)
        return {};
    for (const auto &[key, value] : sets)
        if (kv_set(&store, key.c_str(), value.data(), value.size()) < 0)
            return {};
    return image;
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string first_line(const std::string &text) {
    // Without a line feed, find gives npos and substr returns the whole text.
    return text.substr(0, text.find('\n'));
}

} // namespace kvpacktest
