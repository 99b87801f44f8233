/*
 * Emulates a flash device on a byte vector by filling an lfs_config with callbacks that find their
 * device through the context pointer. Each callback first passes a shared gate that logs the call
 * and applies the power cut, then counts the call and checks the injected failures, and only then
 * touches the bytes. A test sets the fault fields between calls and reads the log and counts
 * afterwards.
 */
#include "test_bd.h"

#include <cstring>

namespace {

TestBd *of(const lfs_config *c) {
    return static_cast<TestBd *>(c->context);
}

// Logs the call and decides whether it goes through: false when the power is
// (or has just been) cut. A cut program writes its first cut_prefix bytes.
bool power(TestBd *bd, char op, lfs_block_t block, lfs_off_t off, lfs_size_t size,
           const void *prog) {
    // Logging comes before the power check, so refused calls appear in the log too.
    bd->calls.push_back({op, block, off, size});
    if (bd->powered_off) {
        return false;
    }
    // ops counts the calls let through: with power_cut_after 2, calls 0 and 1 pass and the third
    // is cut. In a run without a cut, a call's index in the log is therefore the value that would
    // interrupt it, provided both counts started together.
    if (bd->power_cut_after >= 0 && bd->ops == static_cast<unsigned long>(bd->power_cut_after)) {
        bd->powered_off = true;
        if (prog) {
            size_t at = static_cast<size_t>(block) * bd->cfg.block_size + off;
            memcpy(&bd->bytes[at], prog, size < bd->cut_prefix ? size : bd->cut_prefix);
        }
        return false;
    }
    bd->ops++;
    return true;
}

int bd_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer, lfs_size_t size) {
    TestBd *bd = of(c);
    if (!power(bd, 'r', block, off, size, nullptr)) {
        return LFS_ERR_IO;
    }
    // The count rises before the comparison, so the first read is 1 and a fail_read of 0 does not
    // match it. A read failed here uses up none of the block's failing_reads.
    if (++bd->reads == bd->fail_read) {
        return bd->fail_code;
    }
    auto failing = bd->failing_reads.find(block);
    if (failing != bd->failing_reads.end() && failing->second > 0) {
        failing->second -= 1;
        return bd->fail_code;
    }
    memcpy(buffer, &bd->bytes[static_cast<size_t>(block) * c->block_size + off], size);
    return 0;
}

int bd_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
            lfs_size_t size) {
    TestBd *bd = of(c);
    if (!power(bd, 'p', block, off, size, buffer)) {
        return LFS_ERR_IO;
    }
    if (++bd->progs == bd->fail_prog) {
        return bd->fail_code;
    }
    // Success is reported although nothing was written; the caller can notice only by reading
    // back.
    if (bd->bad_blocks.count(block)) {
        return 0;
    }
    size_t at = static_cast<size_t>(block) * c->block_size + off;
    for (size_t i = 0; i < size; i++) {
        if (static_cast<long>(at + i) != bd->stuck_at) {
            bd->bytes[at + i] = static_cast<const uint8_t *>(buffer)[i];
        }
    }
    return 0;
}

int bd_erase(const lfs_config *c, lfs_block_t block) {
    TestBd *bd = of(c);
    if (!power(bd, 'e', block, 0, c->block_size, nullptr)) {
        return LFS_ERR_IO;
    }
    if (++bd->erases == bd->fail_erase) {
        return bd->fail_code;
    }
    memset(bd->block(block), 0xff, c->block_size);
    return 0;
}

int bd_sync(const lfs_config *c) {
    TestBd *bd = of(c);
    if (!power(bd, 's', 0, 0, 0, nullptr)) {
        return LFS_ERR_IO;
    }
    if (++bd->syncs == bd->fail_sync) {
        return bd->fail_code;
    }
    return 0;
}

} // namespace

TestBd::TestBd(std::vector<uint8_t> image, lfs_size_t block_size, lfs_size_t read_size,
               lfs_size_t prog_size, lfs_size_t cache_size)
    : bytes(std::move(image)) {
    cfg.context = this;
    cfg.read = bd_read;
    cfg.prog = bd_prog;
    cfg.erase = bd_erase;
    cfg.sync = bd_sync;
    cfg.read_size = read_size;
    cfg.prog_size = prog_size;
    cfg.block_size = block_size;
    // Division drops a partial last block: 10000 bytes in blocks of 4096 give 2. A zero block size
    // gives 0 instead of dividing by zero.
    cfg.block_count = block_size ? static_cast<lfs_size_t>(bytes.size() / block_size) : 0;
    cfg.block_cycles = 1000;
    cfg.cache_size = cache_size;
    cfg.lookahead_size = 16;
}

TestBd::TestBd(lfs_size_t block_size, lfs_size_t block_count, lfs_size_t read_size,
               lfs_size_t prog_size, lfs_size_t cache_size)
    : TestBd(std::vector<uint8_t>(static_cast<size_t>(block_size) * block_count, 0xff), block_size,
             read_size, prog_size, cache_size) {}

// Fault indexes and power_cut_after count from here again, so a test can mount first and then aim
// at one operation. Uses already taken from failing_reads are not restored.
void TestBd::reset_counts() {
    calls.clear();
    reads = progs = erases = syncs = 0;
    ops = 0;
    powered_off = false;
}

// Includes blocks whose call failed or was refused, since the log holds those as well.
std::set<lfs_block_t> TestBd::touched(char op) const {
    std::set<lfs_block_t> blocks;
    for (const Call &c : calls) {
        if (c.op == op) {
            blocks.insert(c.block);
        }
    }
    return blocks;
}
