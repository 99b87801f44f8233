// Helpers of the trelvik-pack tests: host trees made from a description,
// random trees, runs of the packer, and images mounted in process.
#pragma once

#include "harness.h"

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pack_harness {

// Runs trelvik-pack with `args` in `cwd`.
harness::run_result run_pack(const std::vector<std::string> &args, const std::string &cwd);

// Starts trelvik-pack with `args` in `cwd`, its standard output and standard
// error on `out_fd` and `err_fd`, and every signal's action the default;
// returns its process id (or -1), without waiting for it.
pid_t start_pack(const std::vector<std::string> &args, const std::string &cwd, int out_fd,
                 int err_fd);

// Everything that can be read from `fd` until its end.
std::string read_all(int fd);

// The modification time make_tree gives an entry `mtimes` does not name.
constexpr int64_t DEFAULT_MTIME = 1000000000;

// Writes the tree `t` (harness::tree form: "dir" or "file:" + bytes) below
// `root`, which is created; each file and directory gets the modification
// time of `mtimes` (seconds) or DEFAULT_MTIME, the directories' set once
// everything is created. Entries are created in the order of `t`, or in
// reverse order (parents always first) when `reverse` is set.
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

// The 0x74 attribute of every file and directory of the image at `path`,
// read through the core in this process: relative path -> its value in
// decimal, or "none" when the entry has no such attribute.
std::map<std::string, std::string> image_mtimes(const std::string &path, uint32_t block_size);

// Names in `dir`, "." and ".." left out.
std::vector<std::string> names_in(const std::string &dir);

} // namespace pack_harness
