// Extraction that goes past damage (-x with --salvage): the tree as far as
// it can be read, pairs whose current block is damaged read from their
// other block (said with the revision), and the directories that a damaged
// pair cut off, found by scanning every block for metadata logs, under
// lost+found.
#ifndef TRELVIK_SALVAGE_H
#define TRELVIK_SALVAGE_H

#include "trelvik/extract.h"
#include "trelvik/image_model.h"

#include <vector>

// The directories cut off from the tree: pairs found by scanning every
// block that is not a pair of the model, whose log is valid and still part
// of the list (its tails lead to the end of the list, or to a pair of the
// list that no pair read names as its tail), and that no other such pair
// names as a subdirectory or continues. Each is to be extracted under
// "lost+found/<blocks>". Empty when the whole list was read and every pair
// of the tree could be.
std::vector<found_dir> find_cut_off(const image_model &model);

// Prepares the instance `lfs` (configured in `cfg`) to read an image that
// does not mount because a pair cannot be read: its root, limits and global
// state as the model read them. Returns 0, or the core's error for a
// configuration it refuses.
int open_damaged(const image_model &model);

// Writes one line per pair that the model reads from its older block or
// whose later commits are lost, naming `image` and the paths it holds.
// Returns the number of lines.
size_t report_older(const image_model &model, const char *image);

#endif
