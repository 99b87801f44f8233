// Helpers of the trelvik-pack tests: host trees made from a description,
// random trees, runs of the packer, and images mounted in process.
#pragma once

#include "harness.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pack_harness {

// The usage line of trelvik-pack.
extern const char *const USAGE;

// Runs trelvik-pack with `args` in `cwd`.
harness::run_result run_pack(const std::vector<std::string> &args, const std::string &cwd);

// Writes the tree `t` (harness::tree form: "dir" or "file:" + bytes) below
// `root`, which is created; each file gets the modification time of
// `mtimes` (seconds) or 1000000000. Entries are created in the order of `t`,
// or in reverse order (parents always first) when `reverse` is set.
void make_tree(const std::string &root, const harness::tree &t,
               const std::map<std::string, int64_t> &mtimes, bool reverse = false);

// A random tree from `seed`: nested and empty directories, empty files,
// files from one byte to several blocks of `block_size`, names of odd bytes
// and names of `name_max` bytes; random modification times in `mtimes`.
harness::tree random_tree(uint32_t seed, uint32_t block_size, uint32_t name_max,
                          std::map<std::string, int64_t> *mtimes);

// Lines trelvik-pack prints for `t`: depth-first, names in byte order.
std::string progress_lines(const harness::tree &t);

// Blocks enough for `t` with `block_size`-byte blocks, with room to spare.
uint32_t blocks_for(const harness::tree &t, uint32_t block_size);

// The 0x74 attribute of every regular file of the image at `path`, read
// through the core in this process: relative path -> its value in decimal,
// or "none" when the file has no such attribute.
std::map<std::string, std::string> image_mtimes(const std::string &path, uint32_t block_size);

// Names in `dir`, "." and ".." left out.
std::vector<std::string> names_in(const std::string &dir);

} // namespace pack_harness
