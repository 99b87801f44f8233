// trelvik --history and --recover on an image written through the core: a
// file written and deleted, files rewritten shorter, a file renamed. Every
// one is listed with its pair, revision and how far its data can be trusted,
// and the deleted and earlier bytes come back exactly.
#include "cli/image.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace harness;

namespace {

std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) {
        data[i] = char(i * seed + i / 253);
    }
    return data;
}

void put(const char *path, const std::string &bytes) {
    lfs_file_t file = {};
    ASSERT_EQ(lfs_file_open(&lfs, &file, path, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC), 0)
        << path;
    ASSERT_EQ(lfs_file_write(&lfs, &file, bytes.data(), lfs_size_t(bytes.size())),
              lfs_ssize_t(bytes.size()));
    ASSERT_EQ(lfs_file_close(&lfs, &file), 0);
}

const std::string big = pattern(10000, 7);
const std::string log_first = pattern(3000, 5);
const std::string notes_first = "the first version of the notes, longer\n";

// Formats a device of 64 blocks of 4096 bytes in memory and writes it
// through the core.
std::string core_image() {
    std::vector<uint8_t> device(64 * 4096, 0xff);
    data = device.data();
    config_fill(4096, 16, 16, 64);
    lfs = {};
    EXPECT_EQ(lfs_format(&lfs, &cfg), 0);
    EXPECT_EQ(lfs_mount(&lfs, &cfg), 0);
    EXPECT_EQ(lfs_mkdir(&lfs, "/d"), 0);
    put("/d/gone.txt", "deleted text\n");
    put("/big-gone.bin", big);
    put("/log.txt", log_first);
    put("/log.txt", "short log\n");
    put("/notes.txt", notes_first);
    put("/notes.txt", "short\n");
    put("/old-name.txt", "renamed file\n");
    EXPECT_EQ(lfs_rename(&lfs, "/old-name.txt", "/new-name.txt"), 0);
    EXPECT_EQ(lfs_remove(&lfs, "/d/gone.txt"), 0);
    EXPECT_EQ(lfs_remove(&lfs, "/big-gone.bin"), 0);
    EXPECT_EQ(lfs_unmount(&lfs), 0);
    data = nullptr;
    return std::string(device.begin(), device.end());
}

struct want_record {
    std::string state, path, data, now;
    double size;
};

TEST(History, DeletedRewrittenRenamed) {
    temp_dir tmp;
    std::string image = core_image();
    write_file(tmp / "img", image);

    run_result js = run_trelvik({"-i", "img", "--history", "--json"}, tmp.path);
    ASSERT_EQ(js.status, 0) << js.err;
    jsoncheck::json doc = json_document(js.out);
    ASSERT_NE(doc.get("entries"), nullptr);
    const std::vector<want_record> want = {
        {"deleted", "/big-gone.bin", "intact", "", 10000},
        {"deleted", "/d/gone.txt", "exact", "", 13},
        {"older", "/log.txt", "intact", "", 3000},
        {"older", "/notes.txt", "exact", "", double(notes_first.size())},
        {"renamed", "/old-name.txt", "exact", "/new-name.txt", 13},
    };
    const std::vector<jsoncheck::json> &got = doc.get("entries")->items;
    ASSERT_EQ(got.size(), want.size()) << js.out;
    std::map<std::string, std::string> recover_as;
    for (size_t i = 0; i < want.size(); i++) {
        const jsoncheck::json &r = got[i];
        EXPECT_EQ(r.get("state")->str, want[i].state) << i;
        EXPECT_EQ(r.get("path")->str, want[i].path) << i;
        EXPECT_EQ(r.get("data")->str, want[i].data) << i;
        EXPECT_EQ(r.get("size")->num, want[i].size) << i;
        EXPECT_EQ(r.get("now") ? r.get("now")->str : "", want[i].now) << i;
        // Everything here was written to the root pair or to /d's.
        EXPECT_EQ(r.get("pair")->items.size(), 2u);
        EXPECT_GT(r.get("commit")->num, 0);
        if (r.get("recover_as")) {
            recover_as[want[i].path] = r.get("recover_as")->str;
        }
    }
    // Older versions go beside the current file, named by their revision.
    EXPECT_EQ(recover_as["/big-gone.bin"], "/big-gone.bin");
    EXPECT_EQ(recover_as["/log.txt"].rfind("/log.txt.~", 0), 0u);
    EXPECT_EQ(recover_as["/log.txt"].back(), '~');
    EXPECT_FALSE(recover_as.contains("/old-name.txt"));

    // As text: a line each and the summary.
    run_result text = run_trelvik({"-i", "img", "--history"}, tmp.path);
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("renamed  f         13  exact        pair "), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  /old-name.txt -> /new-name.txt\n"), std::string::npos);
    EXPECT_NE(text.out.find("history: 5 entries (2 deleted, 2 older, 1 renamed); 5 with data "
                            "that can be trusted\n"),
              std::string::npos)
        << text.out;

    run_result r = run_trelvik({"-i", "img", "-x", "out", "--recover"}, tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("trelvik: img: recovered: 4 entries, 0 not\r\n"), std::string::npos)
        << r.err;
    tree t = read_tree(tmp / "out");
    EXPECT_EQ(t, (tree{file("big-gone.bin", big), dir("d"), file("d/gone.txt", "deleted text\n"),
                       file(recover_as["/log.txt"].substr(1), log_first),
                       file(recover_as["/notes.txt"].substr(1), notes_first)}));
    // The image is only read.
    EXPECT_EQ(read_file(tmp / "img"), image);
}

// A deleted skip-list file whose blocks were erased since is listed as such
// and not recovered: data blocks carry no checksum, an erased block is what
// tells.
TEST(History, ErasedBlocksNotRecovered) {
    temp_dir tmp;
    std::string image = core_image();
    write_file(tmp / "img", image);
    run_result js = run_trelvik({"-i", "img", "--history", "--json"}, tmp.path);
    jsoncheck::json doc = json_document(js.out);
    ASSERT_NE(doc.get("entries"), nullptr) << js.err;
    ASSERT_FALSE(doc.get("entries")->items.empty());
    const jsoncheck::json &gone = doc.get("entries")->items.at(0);
    ASSERT_EQ(gone.get("path")->str, "/big-gone.bin");
    // Its last block, named by the record's pair and the skip list: found
    // as the block holding the pattern's last bytes.
    size_t at = image.find(big.substr(big.size() - 64));
    ASSERT_NE(at, std::string::npos);
    size_t block = at / 4096;
    std::fill_n(image.begin() + block * 4096, 4096, '\xff');
    write_file(tmp / "img", image);

    run_result text = run_trelvik({"-i", "img", "--history"}, tmp.path);
    EXPECT_NE(text.out.find("deleted  f      10000  erased       pair "), std::string::npos)
        << text.out;
    run_result r = run_trelvik({"-i", "img", "-x", "out", "--recover", "-q"}, tmp.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("trelvik: img: /big-gone.bin: not recovered: deleted 10000 bytes, data "
                         "erased\r\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_tree(tmp / "out").count("big-gone.bin"), 0u);
}

} // namespace
