// Walks the tree of the image mounted in trelvik's core instance, in this
// process: the tests' view of what the image's own directories list.
#ifndef TESTS_TRELVIK_IMAGE_WALK_H
#define TESTS_TRELVIK_IMAGE_WALK_H

#include "cli/image.h"

#include <gtest/gtest.h>

#include <string>

namespace harness {

// Calls visit(path, info) for every entry below the image directory `path`
// ("" for the root), depth first in listing order; paths start with '/'.
template <typename Visit> void walk_image_tree(const std::string &path, Visit &&visit) {
    lfs_dir_t dir = {};
    ASSERT_EQ(lfs_dir_open(&lfs, &dir, path.c_str()), 0) << path;
    lfs_info info;
    int res;
    while ((res = lfs_dir_read(&lfs, &dir, &info)) == 1) {
        std::string name = info.name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string child = path + "/" + name;
        visit(child, info);
        if (info.type == LFS_TYPE_DIR) {
            walk_image_tree(child, visit);
        }
    }
    EXPECT_EQ(res, 0) << path;
    lfs_dir_close(&lfs, &dir);
}

} // namespace harness

#endif
