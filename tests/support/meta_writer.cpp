// Metadata block writer: revision count, tag-chained entries, commits closed by checksum
// entries.
//
// Block layout:
//   0          revision count, 4 bytes little-endian
//   4          first commit
//   ...        each later commit starts where the previous one's last checksum entry ends
//
// Commit layout: entries (stored tag, 4 bytes big-endian, XOR the previous decoded tag; then the
// payload), then a checksum entry (stored tag of type 0x500 | next-commit bit, id 0x3ff, size =
// bytes up to the next commit; 4-byte little-endian checksum; padding). The checksum covers the
// revision count (first commit of a block only), then every stored byte up to and including the
// checksum tag.
#include "image_builder.h"
#include "image_bytes.h"

#include <algorithm>

namespace imgbuild {

// XOR key of the tag after `tag`: the tag itself, or for a checksum entry the tag with its valid
// bit replaced by the next-commit bit.
static uint32_t next_key(uint32_t tag) {
    uint32_t bit = (tag_type(tag) & ~1u) == TYPE_CRC ? tag_type(tag) & 1 : 0;
    return (tag & 0x7fffffff) | bit << 31;
}

MetaWriter meta_start(Image *img, uint32_t block, uint32_t rev) {
    MetaWriter w;
    w.img = img;
    w.block = block;
    std::span<uint8_t> b = image_block(*img, block);
    std::fill(b.begin(), b.end(), 0xff);
    put_le32(b, rev);
    w.off = 4;
    w.ptag = 0xffffffff;
    w.crc = crc32(0xffffffff, b.first(4));
    return w;
}

int meta_append(MetaWriter *w, uint32_t type, uint32_t id, std::span<const uint8_t> payload) {
    if (payload.size() > PAYLOAD_MAX || id > ID_NONE || type > 0x7ff) {
        return ERR_INVAL;
    }
    // Entries stop 8 bytes before the block end so that a checksum entry always fits.
    if (w->off + 4 + payload.size() > w->img->geo.block_size - 8) {
        return ERR_NOSPC;
    }
    return int(meta_append_raw(w, tag_make(type, id, uint32_t(payload.size())), payload));
}

// Copies `bytes` to `off` of the writer's block, dropping what falls past the block end.
static void put_clipped(MetaWriter *w, uint64_t off, std::span<const uint8_t> bytes) {
    std::span<uint8_t> b = image_block(*w->img, w->block);
    for (size_t i = 0; i < bytes.size() && off + i < b.size(); i++) {
        b[off + i] = bytes[i];
    }
}

uint32_t meta_append_raw(MetaWriter *w, uint32_t tag, std::span<const uint8_t> payload) {
    uint8_t stored[4];
    put_be32(stored, tag ^ w->ptag);
    put_clipped(w, w->off, stored);
    put_clipped(w, uint64_t(w->off) + 4, payload);
    w->crc = crc32(w->crc, stored);
    w->crc = crc32(w->crc, payload);
    w->written.push_back({w->off, tag, w->commit});
    uint32_t at = w->off;
    w->off += tag_dsize(tag);
    w->ptag = next_key(tag);
    return at;
}

int meta_commit(MetaWriter *w, uint32_t crc_xor) {
    const Geometry &geo = w->img->geo;
    uint32_t first = w->off;
    // The commit ends at the program boundary at or after the end of the first checksum value.
    uint64_t end64 = (uint64_t(first) + 8 + geo.prog_size - 1) / geo.prog_size * geo.prog_size;
    if (end64 > geo.block_size) {
        return ERR_NOSPC;
    }
    uint32_t end = uint32_t(end64);
    std::span<uint8_t> b = image_block(*w->img, w->block);
    while (w->off < end) {
        // One entry covers at most 0x3fe bytes after its tag; when another must follow, leave
        // it at least 8 bytes.
        uint32_t off = w->off + 4;
        uint32_t noff = off + std::min(end - off, PAYLOAD_MAX);
        if (noff < end) {
            noff = std::min(noff, end - 8);
        }
        // Next-commit bit: chosen so that the word now at the next commit position decodes as
        // an invalid tag; a word past the block end counts as 0xffffffff.
        uint32_t word = noff + 4 <= geo.block_size ? get_be32(b.subspan(noff)) : 0xffffffff;
        uint32_t reset = (word >> 31) == 0 ? 1 : 0;
        uint32_t tag = tag_make(TYPE_CRC + reset, ID_NONE, noff - off);
        put_be32(b.subspan(w->off), tag ^ w->ptag);
        uint32_t crc = crc32(w->crc, b.subspan(w->off, 4));
        put_le32(b.subspan(off), crc ^ (w->off == first ? crc_xor : 0));
        w->written.push_back({w->off, tag, w->commit});
        w->off = noff;
        w->ptag = next_key(tag);
        w->crc = 0xffffffff;
        w->commit++;
    }
    return int(first);
}

// Calls visit(off, tag, key) for each tag of the log of block `b` (key: the XOR key it is stored
// under), up to the first that is invalid or runs past the block, or until visit returns false.
template <typename F> static void walk_log(std::span<const uint8_t> b, F visit) {
    uint32_t key = 0xffffffff;
    for (uint64_t off = 4; off + 4 <= b.size();) {
        uint32_t tag = get_be32(b.subspan(off)) ^ key;
        if (tag >> 31 || off + tag_dsize(tag) > b.size() || !visit(uint32_t(off), tag, key)) {
            return;
        }
        key = next_key(tag);
        off += tag_dsize(tag);
    }
}

int meta_reseal(Image *img, uint32_t block) {
    std::span<uint8_t> b = image_block(*img, block);
    uint32_t crc = crc32(0xffffffff, b.first(4));
    int commits = 0;
    walk_log(b, [&](uint32_t off, uint32_t tag, uint32_t) {
        crc = crc32(crc, b.subspan(off, 4));
        if ((tag_type(tag) & ~1u) != TYPE_CRC) {
            crc = crc32(crc, b.subspan(off + 4, tag_dsize(tag) - 4));
            return true;
        }
        if (tag_dsize(tag) < 8) {
            return false; // no room for the value: the log cannot go on
        }
        put_le32(b.subspan(off + 4), crc);
        crc = 0xffffffff;
        commits++;
        return true;
    });
    return commits;
}

int meta_retag(Image *img, uint32_t block, uint32_t off, uint32_t tag) {
    std::span<uint8_t> b = image_block(*img, block);
    int err = ERR_INVAL;
    walk_log(b, [&](uint32_t at, uint32_t old, uint32_t key) {
        if (at != off) {
            return true;
        }
        put_be32(b.subspan(at), tag ^ key);
        uint64_t next = uint64_t(at) + tag_dsize(old);
        if (tag_dsize(tag) == tag_dsize(old) && next + 4 <= b.size()) {
            put_be32(b.subspan(next), get_be32(b.subspan(next)) ^ next_key(old) ^ next_key(tag));
        }
        err = 0;
        return false;
    });
    return err;
}

} // namespace imgbuild
