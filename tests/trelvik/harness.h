// Test harness for trelvik: runs the built program as a user would, holds a
// temporary directory per test, reads back the host tree written, and edits
// built images (rewriting a metadata block with changed entries and fresh
// checksums).
#pragma once

#include "image_builder.h"
#include "json_check.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct run_result {
    int status = -1; // exit status, or -1 when the program did not exit
    int signal = 0;  // signal that ended it, or 0
    bool timed_out = false;
    std::string out; // standard output bytes
    std::string err; // standard error bytes
};

struct run_limits {
    int timeout_seconds = 60;
    long file_size_max = -1;  // RLIMIT_FSIZE of the run, -1 for none
    long open_files_max = -1; // RLIMIT_NOFILE of the run, -1 for the inherited one
};

// Runs trelvik with `args` (argv[0] is "trelvik") in the directory `cwd`.
// When the run lists or summarises an image as JSON, its standard output is
// checked with json_document.
run_result run_trelvik(const std::vector<std::string> &args, const std::string &cwd,
                       const run_limits &limits = {});

// The JSON document `out` holds, read by the strict reader (bytes of names
// that are not UTF-8 come as \udc80..\udcff and are read back as those
// bytes); the test fails unless `out` is exactly one document on one line.
jsoncheck::json json_document(const std::string &out);

// Runs the program at `path` the same way; argv[0] is its file name.
run_result run_program(const std::string &path, const std::vector<std::string> &args,
                       const std::string &cwd, const run_limits &limits = {});

// A fresh directory under the system's temporary directory, removed with
// everything in it (links are not followed) at the end of the test.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// What a host tree holds: relative path -> "dir", "file:" + bytes,
// "link:" + target, or "other".
using tree = std::map<std::string, std::string>;

// The tree below `root` (not including it); empty when it does not exist.
tree read_tree(const std::string &root);

// Entries of an expected tree.
std::pair<const std::string, std::string> dir(const std::string &path);
std::pair<const std::string, std::string> file(const std::string &path, const std::string &bytes);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
void write_image(const std::string &path, const imgbuild::Image &img);
std::string as_text(const std::vector<uint8_t> &bytes);

// Expected outcome of one run. `out` and `err` are exact, except that "@CORE@"
// stands for the source file and line of a diagnostic line of the core
// ("lfs/<file>.cpp:<line>") and "@ANY@" for any text within a line.
struct expected {
    int status;
    std::string out;
    std::string err;
};
void expect_outcome(const run_result &r, const expected &want);

// Builds `root` with `opt`; fails the test when the builder refuses.
imgbuild::Built build(const imgbuild::Node &root, const imgbuild::BuildOptions &opt = {});

// A changed entry of a metadata block: the decoded tag and its payload.
struct entry_edit {
    uint32_t tag;
    std::vector<uint8_t> payload;
};
// Decides what becomes of one entry: nothing (unchanged) or its new form.
using editor = std::function<std::optional<entry_edit>(const imgbuild::EntryLoc &,
                                                       const std::vector<uint8_t> &payload)>;

// Rewrites the current block of `pair` of `built`: the same revision and the
// same entries in the same commits, each passed through `edit`, with new
// checksums, so that the changed block is a valid log. Unlike a patch in
// place, an edit may change an entry's length (a renamed entry). The entries of
// `appended`, when given, follow in one more commit. Returns 0, or the
// builder's error when the changed entries no longer fit the block.
int relog(imgbuild::Built *built, const imgbuild::PairLoc &pair, const editor &edit,
          const std::vector<entry_edit> &appended = {});

// Replaces the payload of the last `type` entry stored for `path` with as many
// bytes, and reseals the block's commits.
void patch_entry(imgbuild::Built *built, const std::string &path, uint32_t type,
                 const std::vector<uint8_t> &payload);

// Renames entries of the root pair: the name tags of each key get its value
// (which may repeat a name already there).
void rename_in_root(imgbuild::Built *built, const std::map<std::string, std::string> &names);

// Two little-endian words, as a pair or skip-list struct stores them.
std::vector<uint8_t> le32_pair(uint32_t a, uint32_t b);

} // namespace harness
