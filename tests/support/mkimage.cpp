// Writes the sample image examples/sample.img: block size 4096, 32 blocks, program size 16.
//
//   /README.txt          inline text
//   /empty               empty file
//   /tagged.txt          inline text with user attributes 0x74 (1700000000) and 0x63
//                        (1690000000)
//   /docs/notes.txt      inline text, rewritten by a second commit
//   /docs/deep/pattern.bin
//                        20000 bytes over 5 blocks: lines "0000000\n" .. "0002499\n"
//   /logs/day1.log .. day7.log
//                        one commit per file, three files per pair (three pairs joined by hard
//                        tails); stale.log is created and deleted again
//
// Regenerate after a change of the tree or the builder (the test builder.sample_image_is_current
// fails until then):
//   cmake --build build/release --target mkimage
//   build/release/tests/support/mkimage examples/sample.img
#include "image_builder.h"

#include <cstdio>
#include <memory>

using namespace imgbuild;

namespace {

std::vector<uint8_t> pattern() {
    std::vector<uint8_t> data;
    for (unsigned line = 0; line < 2500; line++) {
        char text[9];
        std::snprintf(text, sizeof text, "%07u\n", line);
        data.insert(data.end(), text, text + 8);
    }
    return data;
}

Node sample_tree() {
    Node readme = make_text("README.txt", "Sample flash filesystem image for the tests.\n");
    Node tagged = make_text("tagged.txt", "This file carries user attributes.\n");
    // Modification and creation times, little-endian seconds, as common image tools record.
    tagged.attrs = {{0x74, {0x00, 0xf1, 0x53, 0x65}}, {0x63, {0x80, 0x6c, 0xbb, 0x64}}};
    Node notes = make_text("notes.txt", "Second version of the notes.\n");
    notes.previous = bytes_of("First draft.\n");
    Node logs = make_dir("logs");
    logs.style = Style::appended;
    logs.split_after = 3;
    for (char day = '1'; day <= '7'; day++) {
        std::string name = std::string("day") + day + ".log";
        logs.children.push_back(make_text(name, "log of day " + std::string(1, day) + "\n"));
    }
    Node stale = make_text("stale.log", "removed\n");
    stale.removed = true;
    logs.children.push_back(stale);
    return make_dir(
        "",
        {readme, make_file("empty", {}), tagged,
         make_dir("docs", {notes, make_dir("deep", {make_file("pattern.bin", pattern())})}), logs});
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkimage OUTPUT\n");
        return 1;
    }
    BuildOptions opt;
    opt.geo = {4096, 32, 16};
    Built built;
    int err = build_image(sample_tree(), opt, &built);
    if (err) {
        std::fprintf(stderr, "mkimage: cannot build the image: %d\n", err);
        return 1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> out(std::fopen(argv[1], "wb"), std::fclose);
    if (!out || std::fwrite(built.image.bytes.data(), 1, built.image.bytes.size(), out.get()) !=
                    built.image.bytes.size()) {
        std::perror(argv[1]);
        return 1;
    }
    if (std::fclose(out.release()) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
