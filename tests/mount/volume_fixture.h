// An image written by the image builder into a temporary file, and its
// mount through the volume functions, for the in-process volume tests.
#ifndef TESTS_MOUNT_VOLUME_FIXTURE_H
#define TESTS_MOUNT_VOLUME_FIXTURE_H

#include "harness.h"
#include "mount/volume.h"

#include <gtest/gtest.h>

#include <string>

struct image_file {
    harness::temp_dir tmp;
    std::string path = tmp / "image.bin";

    explicit image_file(const imgbuild::Node &root, uint32_t blocks = 64) {
        imgbuild::BuildOptions opt;
        opt.geo.block_count = blocks;
        harness::write_image(path, harness::build(root, opt).image);
    }
};

// Opens and mounts the image at `path` with 4096-byte blocks.
inline void mount(volume *v, const std::string &path, bool writable) {
    ASSERT_EQ(volume_open_image(v, path.c_str(), writable), 0);
    ASSERT_EQ(volume_mount(v, 4096, 16, 16), 0);
}

#endif
