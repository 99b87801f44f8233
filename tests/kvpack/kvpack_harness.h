// Running kvpack and kvdump as a user would, and partitions written by the
// engine in the test for comparison.
#pragma once

#include "kvdump_run.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvpacktest {

using kvtest::run_result;
using kvtest::temp_dir;

// Keys and values, in the order they are set.
using dictionary = std::vector<std::pair<std::string, std::string>>;

run_result kvpack(const std::vector<std::string> &args);
run_result kvdump(const std::vector<std::string> &args);
// Runs a command line through /bin/sh; KVPACK and KVDUMP name the programs.
run_result shell(const std::string &command);

// The partition that block_count erased blocks of block_size bytes become
// when the engine sets each entry in order.
std::vector<uint8_t> engine_partition(int block_count, int block_size, const dictionary &sets);

// The names in a directory, sorted.
std::vector<std::string> files_in(const std::string &dir);

// The first line of a text, without its line feed.
std::string first_line(const std::string &text);

} // namespace kvpacktest
