// What older commits still record (--history) and getting it back
// (-x with --recover): deleted files and directories, earlier versions of
// rewritten files and earlier names of renamed ones, each with the pair and
// revision it comes from and whether its data can still be trusted.
#ifndef TRELVIK_HISTORY_H
#define TRELVIK_HISTORY_H

#include "trelvik/image_model.h"

#include <cstdio>
#include <string>
#include <vector>

// How far an earlier version's data can be trusted.
enum class history_trust {
    none,        // a directory: it holds no data of its own
    exact,       // inline data, kept in the log itself
    intact,      // a skip list none of whose blocks the current state uses for anything else
    overwritten, // a skip list with a block in use for something else, or pointers at odds
    erased,      // a skip list with a block erased since
};

// One entry, or one version of an entry, that the current state no longer
// has as it was.
struct history_record {
    enum state_t {
        deleted, // its path is in no current entry: the last version of it
        older,   // an earlier version of a path
        renamed, // its data is a current entry's, under another path
    } state = older;
    bool is_dir = false;
    std::string path; // where it lived
    std::string now;  // renamed: the current path
    // Where it comes from: the block of the log and its revision, and the
    // commit (from 1) of that block that wrote it.
    pair_key pair{};
    lfs_block_t block = 0;
    uint32_t rev = 0;
    uint32_t commit = 0;
    lfs_tag_t struct_tag = 0; // its struct as stored
    std::span<const uint8_t> struct_payload;
    bool ctz = false;
    lfs_block_t head = LFS_BLOCK_NULL;
    lfs_size_t size = 0;
    std::span<const uint8_t> data; // inline data
    history_trust trust = history_trust::none;
    // The name a recovery gives it: the path for a deleted entry, the path
    // followed by ".~<rev>~" (".~<rev>.<commit>~" when one path has several
    // versions of one revision) for an older version; empty for a renamed
    // one, whose data is a current entry's.
    std::string recover_as;
};

// Reads every log of the image (both blocks of each pair read, and every
// other block holding one) commit by commit, and gives what is no longer
// as it was, by path and then in log order.
std::vector<history_record> read_history(const image_model &model);

// Writes the records on `out`, one line each and a summary, or one JSON
// document. Returns 0.
int print_history(const std::vector<history_record> &records, bool json, FILE *out,
                  const char *image);

// Writes every record whose data can be trusted below the host directory
// `out_dir` under its recovery name, printing a line per record written or
// not (unless `quiet`) and a summary on standard error naming `image`.
// Returns 0 when everything listed was written, 1 when anything could not
// be (untrusted data, or a host file that cannot be made).
int recover(const image_model &model, const std::vector<history_record> &records,
            const char *out_dir, const char *image, bool quiet);

#endif
