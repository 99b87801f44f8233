// A filesystem instance mounted over an image made by the independent
// builder, for the core's read-side tests.
#ifndef TESTS_LFS_MOUNTED_H
#define TESTS_LFS_MOUNTED_H

#include "image_builder.h"
#include "lfs/lfs_private.h"
#include "test_bd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

struct Mounted {
    std::unique_ptr<TestBd> bd;
    lfs_t lfs{};
    int err = 0;
    std::string out; // diagnostic lines printed by the mount

    // With a name cache of name_cache bytes (0: none).
    explicit Mounted(const imgbuild::Image &img, lfs_size_t name_cache = 0) {
        bd = std::make_unique<TestBd>(img.bytes, img.geo.block_size);
        bd->cfg.name_cache_size = name_cache;
        testing::internal::CaptureStdout();
        err = lfs_mount(&lfs, &bd->cfg);
        out = testing::internal::GetCapturedStdout();
    }
    ~Mounted() {
        if (err == 0) {
            lfs_unmount(&lfs);
        }
    }
};

// Builds `root` with `opt`, failing the test when the builder refuses.
inline imgbuild::Built build(const imgbuild::Node &root, const imgbuild::BuildOptions &opt = {}) {
    imgbuild::Built built;
    EXPECT_EQ(imgbuild::build_image(root, opt, &built), 0);
    return built;
}

#endif
