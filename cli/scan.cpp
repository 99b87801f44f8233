// Finding filesystems inside a larger file.
#include "cli/scan.h"

#include "cli/geometry.h"
#include "lfs/format.h"
#include "lfs/lfs_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace {

// Offsets in a block of the superblock pair as formatting and compaction
// write it: the revision count, the tag of the superblock entry, its 8-byte
// magic, the tag of its record, then the record, whose second word is the
// block size. They only pick where to look: the core validates.
constexpr size_t MAGIC_AT = 8;
constexpr size_t BLOCK_SIZE_AT = 24;

// Magic strings looked at, at most: a file made of them stays fast to scan.
constexpr size_t HITS_MAX = 1 << 16;

// A read-only device over part of a file: `size` bytes at `bytes`.
struct span_device {
    const uint8_t *bytes;
    uint64_t size;
};

int span_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
              lfs_size_t size) {
    const auto *dev = static_cast<const span_device *>(c->context);
    uint64_t at = static_cast<uint64_t>(block) * c->block_size + off;
    if (off > c->block_size || size > c->block_size - off || at > dev->size ||
        size > dev->size - at) {
        return LFS_ERR_IO;
    }
    memcpy(buffer, dev->bytes + at, size);
    return 0;
}

int span_refuse(const lfs_config *, lfs_block_t, lfs_off_t, const void *, lfs_size_t) {
    return LFS_ERR_IO;
}

int span_erase(const lfs_config *, lfs_block_t) {
    return LFS_ERR_IO;
}

int span_sync(const lfs_config *) {
    return 0;
}

lfs_config span_config(span_device *dev) {
    lfs_config c = {};
    c.context = dev;
    c.read = span_read;
    c.prog = span_refuse;
    c.erase = span_erase;
    c.sync = span_sync;
    return c;
}

// A device of two blocks that are both the block at `at`: probing it
// validates that one block alone.
int one_block_read(const lfs_config *c, lfs_block_t, lfs_off_t off, void *buffer, lfs_size_t size) {
    return span_read(c, 0, off, buffer, size);
}

// Whether the `block_size` bytes at `at` hold a valid commit with the
// superblock entry recording that block size.
bool superblock_at(const uint8_t *bytes, uint64_t size, uint64_t at, uint32_t block_size) {
    if (at > size || size - at < block_size) {
        return false;
    }
    span_device dev = {bytes + at, block_size};
    lfs_config c = span_config(&dev);
    c.read = one_block_read;
    superblock_probe p = probe_superblock(&c, block_size, 2ull * block_size);
    return p.found && p.sb.block_size == block_size;
}

// The alignment a filesystem of `block_size` starts at.
uint64_t start_alignment(uint32_t block_size) {
    return block_size < 512 ? BLOCK_SIZE_MIN : 512;
}

struct used_count {
    std::vector<bool> seen;
    int64_t count = 0;
};

int count_distinct(void *data, lfs_block_t block) {
    auto *u = static_cast<used_count *>(data);
    if (block < u->seen.size() && !u->seen[block]) {
        u->seen[block] = true;
        u->count++;
    }
    return 0;
}

// Blocks in use of the whole filesystem at `dev`, read through a read-only
// mount; -1 when it does not mount or cannot be walked.
int64_t blocks_in_use(span_device *dev, const found_fs &fs) {
    lfs_config c = span_config(dev);
    c.read_size = 16;
    c.prog_size = 16;
    c.block_size = fs.block_size;
    c.block_count = fs.block_count;
    c.block_cycles = 1000;
    c.cache_size = cache_size_for(fs.block_size);
    c.lookahead_size = 16;
    c.accept_v2_1 = true;
    lfs_t instance = {};
    if (lfs_mount(&instance, &c) != 0) {
        return -1;
    }
    used_count u;
    u.seen.assign(fs.block_count, false);
    int err = lfs_fs_traverse(&instance, count_distinct, &u);
    lfs_unmount(&instance);
    return err ? -1 : u.count;
}

} // namespace

bool find_single_filesystem(const uint8_t *bytes, uint64_t size, const message_style *style,
                            found_fs *out) {
    std::vector<found_fs> found = scan_filesystems(bytes, size);
    if (found.size() == 1) {
        *out = found[0];
        fprintf(stderr, "%sfilesystem found at offset 0x%llx: block size %u, %u blocks%s",
                style->prefix, static_cast<unsigned long long>(out->offset), out->block_size,
                out->block_count, style->eol);
        return true;
    }
    if (found.empty()) {
        fprintf(stderr,
                "%sno filesystem in the file, neither in blocks 0 and 1 nor at any offset: give "
                "its offset with --offset and its block size with -b%s",
                style->prefix, style->eol);
        return false;
    }
    fprintf(stderr, "%s%zu filesystems found in the file: choose one with --offset%s",
            style->prefix, found.size(), style->eol);
    for (const found_fs &fs : found) {
        fprintf(stderr, "%s  --offset 0x%llx: block size %u, %u blocks%s%s", style->prefix,
                static_cast<unsigned long long>(fs.offset), fs.block_size, fs.block_count,
                fs.whole ? "" : ", cut short by the end of the file", style->eol);
    }
    return false;
}

bool place_filesystem(const cli_tool *tool, const message_style *style, const place_request &req,
                      const std::function<lfs_config(uint64_t base)> &device_at,
                      const std::function<bool(found_fs *)> &scan, fs_place *out) {
    *out = {};
    if (req.has_offset && req.offset >= req.file_size) {
        cli_file_error(tool, req.image, "offset %llu is past the end of the file (%llu bytes)",
                       static_cast<unsigned long long>(req.offset),
                       static_cast<unsigned long long>(req.file_size));
        return false;
    }
    out->offset = req.has_offset ? req.offset : 0;
    lfs_config device = device_at(out->offset);
    // A superblock at the start at any block size, or at the one given (so
    // that a wrong -b is said as such), keeps the start.
    found_fs found = {};
    bool scanned = false;
    if (!req.has_offset && req.may_scan && !superblock_at_start(&device, req.file_size) &&
        !(req.block_size && probe_superblock(&device, req.block_size, req.file_size).found)) {
        if (!scan(&found)) {
            return false;
        }
        scanned = true;
        out->offset = found.offset;
        device = device_at(out->offset);
    }
    const uint64_t size = req.file_size - out->offset;
    uint32_t block_size = req.block_size;
    if (scanned && !block_size) {
        // The scan has said what it found; a filesystem cut short by the end
        // of the file is refused here.
        block_size = found.block_size;
        if (!check_block_size(&device, block_size, size, style, &out->probe)) {
            return false;
        }
    } else if (!block_size) {
        block_size = detect_block_size(&device, size, style, &out->probe);
        if (!block_size) {
            return false;
        }
    } else if (!check_block_size(&device, block_size, size, style, &out->probe)) {
        return false;
    }
    out->block_size = block_size;
    out->block_count = static_cast<uint32_t>(size / block_size);
    // Inside a larger file the filesystem ends where its superblock says.
    if (out->offset != 0 || req.has_offset) {
        if (!out->probe.found) {
            cli_file_error(tool, req.image,
                           "no superblock at offset %llu for block size %u: its block count is "
                           "unknown",
                           static_cast<unsigned long long>(out->offset), block_size);
            return false;
        }
        out->block_count = out->probe.sb.block_count;
    }
    return true;
}

std::string version_text(uint32_t version) {
    return std::to_string(version >> 16) + "." + std::to_string(version & 0xffff);
}

std::vector<found_fs> scan_filesystems(const uint8_t *bytes, uint64_t size, size_t limit) {
    std::set<std::pair<uint64_t, uint32_t>> tried; // (offset, block size)
    std::vector<found_fs> found;
    const uint8_t *end = bytes + size;
    size_t hits = 0;
    for (const uint8_t *hit = bytes; hits < HITS_MAX && found.size() < limit && end - hit >= 8;) {
        hit = static_cast<const uint8_t *>(
            memmem(hit, end - hit, LFS_SUPERBLOCK_MAGIC, sizeof LFS_SUPERBLOCK_MAGIC));
        if (!hit) {
            break;
        }
        uint64_t at = static_cast<uint64_t>(hit - bytes);
        hit++;
        if (at < MAGIC_AT || (at - MAGIC_AT) % BLOCK_SIZE_MIN != 0 ||
            size - (at - MAGIC_AT) < BLOCK_SIZE_AT + 4) {
            continue;
        }
        hits++;
        // The block holding the magic is block 0 or block 1 of its pair, of
        // the block size its record gives.
        uint64_t block_at = at - MAGIC_AT;
        uint32_t bs;
        memcpy(&bs, bytes + block_at + BLOCK_SIZE_AT, sizeof bs);
        bs = lfs_fromle32(bs);
        if (bs < BLOCK_SIZE_MIN || bs > BLOCK_SIZE_MAX || (bs & (bs - 1)) != 0) {
            continue;
        }
        if (!superblock_at(bytes, size, block_at, bs)) {
            continue;
        }
        // A valid superblock block just before makes this one block 1 of
        // the pair; otherwise it is block 0, whatever follows it.
        uint64_t start = block_at;
        if (block_at >= bs && superblock_at(bytes, size, block_at - bs, bs)) {
            start = block_at - bs;
        }
        if (start % start_alignment(bs) != 0 || !tried.insert({start, bs}).second) {
            continue;
        }
        span_device dev = {bytes + start, size - start};
        lfs_config probe_dev = span_config(&dev);
        superblock_probe p = probe_superblock(&probe_dev, bs, size - start);
        if (!p.found || p.sb.block_size != bs || p.sb.block_count < 2) {
            continue;
        }
        found_fs fs = {start, bs, p.sb.block_count, p.sb.version, false, -1};
        fs.whole = static_cast<uint64_t>(fs.block_count) * bs <= size - start;
        if (fs.whole) {
            fs.blocks_used = blocks_in_use(&dev, fs);
        }
        found.push_back(fs);
    }
    std::sort(found.begin(), found.end(),
              [](const found_fs &a, const found_fs &b) { return a.offset < b.offset; });
    if (found.size() > limit) {
        found.resize(limit);
    }
    return found;
}
