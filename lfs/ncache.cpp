// The name cache: what a fetch of a metadata pair found, kept so that the
// next lookup in the pair reads nothing. An entry holds the pair's state
// after its last valid commit, the checksums of its commits (folded into the
// seed on every use, as a fetch would), and the name and splice tags of its
// log with the names' bytes, from which any name search is answered in
// memory. An entry lives until a block of its pair is programmed or erased,
// or until the memory bound lets it go.
#include "lfs/lfs_private.h"

#include <algorithm>
#include <cstring>

namespace {

// One tag of a pair's log that a lookup looks at: a name of a file or
// directory, with the offset of its bytes in the entry's names; a struct,
// with the offset there of the first 8 bytes of its payload (zero-filled);
// or a splice.
struct lfs_ncache_tag {
    lfs_tag_t tag;
    uint32_t name;
};

struct lfs_ncache_entry;

// A link of a bucket's chain; an entry is on the chain of each of its two
// blocks.
struct lfs_ncache_link {
    lfs_ncache_entry *entry;
    lfs_ncache_link *next;
};

struct lfs_ncache_entry {
    lfs_ncache_link links[2];
    lfs_ncache_entry *newer;
    lfs_ncache_entry *older;
    lfs_block_t pair[2]; // as the fetch was asked for it
    lfs_mdir_t dir;      // as the fetch left it
    uint32_t seed;       // the checksums of the commits the fetch accepted
    size_t bytes;        // memory held, counted against the bound
    // The name and splice tags of the log, in log order.
    uint32_t ntags;
    lfs_ncache_tag *tags;
    // When the log is plain (only names that each keep one id and splices
    // that never lower an id) and its names are in ascending order: every
    // name with the tag and id it has at the end of the log, by id. Null
    // otherwise, and searches replay `tags`.
    uint32_t nsorted;
    lfs_ncache_tag *sorted;
    uint8_t *names;
    // Made at the first struct lookup, when the log is plain for it (its
    // only splices are creates): for each id below the count, the latest
    // struct with that id at the end of the log (tag 0 for none).
    enum { STRUCTS_UNKNOWN, STRUCTS_INDEXED, STRUCTS_REPLAY } structs_state;
    lfs_ncache_tag *structs;
};

} // namespace

struct lfs_ncache {
    size_t bound;
    size_t used;
    uint32_t nbuckets; // a power of two
    lfs_ncache_link **buckets;
    lfs_ncache_entry *newest;
    lfs_ncache_entry *oldest;
};

namespace {

// A name search's tags: REG or DIR names (not the superblock's), as the
// mask of lfs_dir_find_name selects them.
bool lfs_ncache_isname(lfs_tag_t tag) {
    return (tag & lfs_mktag(0x780, 0, 0)) == 0;
}

uint32_t lfs_ncache_bucket(const lfs_ncache *c, lfs_block_t block) {
    return (block * 0x9e3779b1u) >> 16 & (c->nbuckets - 1);
}

void lfs_ncache_unlink(lfs_ncache *c, lfs_ncache_entry *e) {
    for (int i = 0; i < 2; i++) {
        lfs_ncache_link **p = &c->buckets[lfs_ncache_bucket(c, e->pair[i])];
        while (*p != &e->links[i]) {
            p = &(*p)->next;
        }
        *p = e->links[i].next;
    }
    (e->newer ? e->newer->older : c->newest) = e->older;
    (e->older ? e->older->newer : c->oldest) = e->newer;
    c->used -= e->bytes;
    lfs_free(e->structs);
    lfs_free(e);
}

void lfs_ncache_touch(lfs_ncache *c, lfs_ncache_entry *e) {
    if (c->newest == e) {
        return;
    }
    (e->newer ? e->newer->older : c->newest) = e->older;
    (e->older ? e->older->newer : c->oldest) = e->newer;
    e->newer = nullptr;
    e->older = c->newest;
    c->newest->newer = e;
    c->newest = e;
}

lfs_ncache_entry *lfs_ncache_find(lfs_ncache *c, const lfs_block_t pair[2]) {
    for (lfs_ncache_link *l = c->buckets[lfs_ncache_bucket(c, pair[0])]; l; l = l->next) {
        lfs_ncache_entry *e = l->entry;
        if (l == &e->links[0] && e->pair[0] == pair[0] && e->pair[1] == pair[1]) {
            return e;
        }
    }
    return nullptr;
}

// What a fetch hands its match callback, recorded: the tags a name search
// looks at and where each lies. A scan that starts again (in the other
// block of the pair) starts the record again.
struct lfs_ncache_record {
    struct item {
        lfs_tag_t tag;
        lfs_block_t block;
        lfs_off_t off;
    } * items;
    uint32_t count;
    uint32_t capacity;
    bool failed; // memory ran out: the record is not used
};

int lfs_ncache_record_tag(void *data, lfs_tag_t tag, const void *buffer) {
    auto *r = static_cast<lfs_ncache_record *>(data);
    const auto *disk = static_cast<const lfs_diskoff *>(buffer);
    if (r->count > 0 &&
        (r->items[r->count - 1].block != disk->block || r->items[r->count - 1].off >= disk->off)) {
        r->count = 0;
    }
    if (r->failed || !(lfs_ncache_isname(tag) || lfs_tag_type1(tag) == LFS_TYPE_SPLICE ||
                       lfs_tag_type1(tag) == LFS_TYPE_STRUCT)) {
        return LFS_CMP_LT;
    }
    if (r->count == r->capacity) {
        uint32_t capacity = r->capacity ? 2 * r->capacity : 64;
        void *items = realloc(r->items, capacity * sizeof(*r->items));
        if (!items) {
            r->failed = true;
            return LFS_CMP_LT;
        }
        r->items = static_cast<lfs_ncache_record::item *>(items);
        r->capacity = capacity;
    }
    r->items[r->count++] = {tag, disk->block, disk->off};
    // Anything but a match or an insertion point: the fetch keeps no best
    // tag of its own.
    return LFS_CMP_LT;
}

// Lays out the sorted names of a plain log, or leaves e->sorted null.
void lfs_ncache_sort(lfs_ncache_entry *e) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < e->ntags; i++) {
        lfs_tag_t tag = e->tags[i].tag;
        if (lfs_ncache_isname(tag)) {
            // The id each name has at the end of the log, by the fetch's own
            // arithmetic; a splice that lowers ids, or an id carried out of
            // its field, makes the log one to replay.
            lfs_tag_t last = tag;
            for (uint32_t j = i + 1; j < e->ntags; j++) {
                lfs_tag_t s = e->tags[j].tag;
                if (lfs_tag_type1(s) == LFS_TYPE_SPLICE && lfs_tag_id(s) <= lfs_tag_id(last)) {
                    last += static_cast<lfs_tag_t>(lfs_tag_splice(s) * (1 << 10));
                }
            }
            if (((last ^ tag) & LFS_MASK_TYPE_ANYID) != 0) {
                return;
            }
            e->sorted[n++] = {last, e->tags[i].name};
        } else if (lfs_tag_type1(tag) == LFS_TYPE_SPLICE && lfs_tag_splice(tag) < 0) {
            return;
        }
    }
    std::sort(e->sorted, e->sorted + n, [](const lfs_ncache_tag &a, const lfs_ncache_tag &b) {
        return lfs_tag_id(a.tag) < lfs_tag_id(b.tag);
    });
    // Each id named once, and the names ascending with the ids.
    for (uint32_t i = 1; i < n; i++) {
        const lfs_ncache_tag &a = e->sorted[i - 1];
        const lfs_ncache_tag &b = e->sorted[i];
        if (lfs_tag_id(a.tag) == lfs_tag_id(b.tag) ||
            lfs_name_cmp(e->names + b.name, lfs_tag_size(b.tag), e->names + a.name,
                         lfs_tag_size(a.tag)) != LFS_CMP_GT) {
            return;
        }
    }
    e->nsorted = n;
}

// Fetches `pair` and keeps what the fetch found in a new entry. Returns the
// fetch's error, or 0 with *entry null when no entry could be made (no
// memory, over the bound, or a name unreadable); the seed is then as it was
// before the call, for the caller to fetch in the ordinary way.
int lfs_ncache_fill(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                    lfs_ncache_entry **entry) {
    lfs_ncache *c = lfs->ncache;
    *entry = nullptr;
    uint32_t seed = lfs->seed;
    lfs_ncache_record r = {};
    lfs_stag_t res = lfs_dir_fetchmatch(lfs, dir, pair, 0, 0, nullptr, lfs_ncache_record_tag, &r);
    if (res < 0) {
        free(r.items);
        return res;
    }

    // Only what the accepted commits wrote counts.
    uint32_t ntags = 0;
    uint32_t nnames = 0;
    size_t namebytes = 0;
    for (uint32_t i = 0; i < r.count; i++) {
        if (r.items[i].block == dir->pair[0] && r.items[i].off < dir->off) {
            r.items[ntags++] = r.items[i];
            if (lfs_ncache_isname(r.items[i].tag)) {
                nnames += 1;
                namebytes += lfs_tag_size(r.items[i].tag);
            } else if (lfs_tag_type1(r.items[i].tag) == LFS_TYPE_STRUCT) {
                namebytes += 8;
            }
        }
    }
    size_t bytes = sizeof(lfs_ncache_entry) + (ntags + nnames) * sizeof(lfs_ncache_tag) + namebytes;
    lfs_ncache_entry *e = nullptr;
    if (!r.failed && bytes <= c->bound) {
        e = static_cast<lfs_ncache_entry *>(lfs_malloc(bytes));
    }
    bool ok = e != nullptr;
    if (ok) {
        e->tags = reinterpret_cast<lfs_ncache_tag *>(e + 1);
        e->sorted = e->tags + ntags;
        e->names = reinterpret_cast<uint8_t *>(e->sorted + nnames);
        e->ntags = ntags;
        e->nsorted = 0;
        uint32_t at = 0;
        for (uint32_t i = 0; i < ntags && ok; i++) {
            lfs_tag_t tag = r.items[i].tag;
            e->tags[i] = {tag, at};
            if (lfs_ncache_isname(tag)) {
                ok = lfs_bd_read(lfs, nullptr, &lfs->rcache, lfs_tag_size(tag), r.items[i].block,
                                 r.items[i].off, e->names + at, lfs_tag_size(tag)) == 0;
                at += lfs_tag_size(tag);
            } else if (lfs_tag_type1(tag) == LFS_TYPE_STRUCT) {
                // As a lookup of 8 bytes copies it; a removed struct has none.
                lfs_size_t n = lfs_tag_isdelete(tag) ? 0 : lfs_min(lfs_tag_size(tag), 8);
                memset(e->names + at, 0, 8);
                ok = lfs_bd_read(lfs, nullptr, &lfs->rcache, n, r.items[i].block, r.items[i].off,
                                 e->names + at, n) == 0;
                at += 8;
            }
        }
    }
    free(r.items);
    if (!ok) {
        lfs_free(e);
        lfs->seed = seed;
        return 0;
    }

    e->pair[0] = pair[0];
    e->pair[1] = pair[1];
    e->dir = *dir;
    e->seed = lfs->seed ^ seed;
    e->bytes = bytes;
    e->structs_state = lfs_ncache_entry::STRUCTS_UNKNOWN;
    e->structs = nullptr;
    lfs_ncache_sort(e);
    if (!e->nsorted) {
        e->sorted = nullptr;
    }

    while (c->used + bytes > c->bound) {
        lfs_ncache_unlink(c, c->oldest);
    }
    for (int i = 0; i < 2; i++) {
        lfs_ncache_link **head = &c->buckets[lfs_ncache_bucket(c, pair[i])];
        e->links[i] = {e, *head};
        *head = &e->links[i];
    }
    e->newer = nullptr;
    e->older = c->newest;
    (c->newest ? c->newest->newer : c->oldest) = e;
    c->newest = e;
    c->used += bytes;
    *entry = e;
    return 0;
}

// The best tag the fetch's scan ends with for the searched name: the name's
// own tag, or a name sorting after it with bit 31 set (the insertion
// point), with the ids they have at the end of the log; -1 for neither.
lfs_stag_t lfs_ncache_search(const lfs_ncache_entry *e, const char *name, lfs_size_t namelen) {
    if (e->sorted) {
        const lfs_ncache_tag *end = e->sorted + e->nsorted;
        // Past the last name, as a name of a later pair of the directory is.
        const lfs_ncache_tag &last = end[-1];
        if (lfs_name_cmp(e->names + last.name, lfs_tag_size(last.tag), name, namelen) ==
            LFS_CMP_LT) {
            return -1;
        }
        const lfs_ncache_tag *at = std::partition_point(
            static_cast<const lfs_ncache_tag *>(e->sorted), end, [&](const lfs_ncache_tag &t) {
                return lfs_name_cmp(e->names + t.name, lfs_tag_size(t.tag), name, namelen) ==
                       LFS_CMP_LT;
            });
        if (at == end) {
            return -1;
        }
        if (lfs_name_cmp(e->names + at->name, lfs_tag_size(at->tag), name, namelen) == LFS_CMP_EQ) {
            return static_cast<lfs_stag_t>(at->tag);
        }
        return static_cast<lfs_stag_t>(at->tag | 0x80000000);
    }

    // The fetch's own steps, on the recorded tags.
    lfs_stag_t best = -1;
    for (uint32_t i = 0; i < e->ntags; i++) {
        lfs_tag_t tag = e->tags[i].tag;
        if (lfs_tag_type1(tag) == LFS_TYPE_SPLICE) {
            if (tag == (lfs_mktag(LFS_TYPE_DELETE, 0, 0) | (best & 0xffc00))) {
                best |= 0x80000000;
            } else if (best != -1 && lfs_tag_id(tag) <= lfs_tag_id(best)) {
                best = static_cast<lfs_stag_t>(
                    static_cast<lfs_tag_t>(best) +
                    static_cast<lfs_tag_t>(lfs_tag_splice(tag) * (1 << 10)));
            }
            continue;
        }
        if (!lfs_ncache_isname(tag)) {
            continue;
        }
        int res = lfs_name_cmp(e->names + e->tags[i].name, lfs_tag_size(tag), name, namelen);
        if (res == LFS_CMP_EQ) {
            best = static_cast<lfs_stag_t>(tag);
        } else if (((static_cast<lfs_tag_t>(best) ^ tag) & LFS_MASK_TYPE_ID) == 0) {
            best = -1;
        } else if (res == LFS_CMP_GT && lfs_tag_id(tag) <= lfs_tag_id(best)) {
            best = static_cast<lfs_stag_t>(tag | 0x80000000);
        }
    }
    return best;
}

// Lays out e->structs, the first time only; false when the log must be
// replayed for structs (a splice other than a create), or memory is short.
bool lfs_ncache_index_structs(lfs_ncache *c, lfs_ncache_entry *e) {
    if (e->structs_state != lfs_ncache_entry::STRUCTS_UNKNOWN) {
        return e->structs_state == lfs_ncache_entry::STRUCTS_INDEXED;
    }
    e->structs_state = lfs_ncache_entry::STRUCTS_REPLAY;
    for (uint32_t i = 0; i < e->ntags; i++) {
        lfs_tag_t tag = e->tags[i].tag;
        if (lfs_tag_type1(tag) == LFS_TYPE_SPLICE &&
            (tag & ~lfs_mktag(0, 0x3ff, 0)) != lfs_mktag(LFS_TYPE_CREATE, 0, 0)) {
            return false;
        }
    }
    size_t bytes = e->dir.count * sizeof(lfs_ncache_tag);
    while (c->used + bytes > c->bound) {
        lfs_ncache_entry *victim = c->oldest == e ? e->newer : c->oldest;
        if (!victim) {
            return false;
        }
        lfs_ncache_unlink(c, victim);
    }
    if (bytes > 0) {
        e->structs = static_cast<lfs_ncache_tag *>(lfs_malloc(bytes));
        if (!e->structs) {
            return false;
        }
        memset(e->structs, 0, bytes);
    }
    // With creates only, a lookup's walk back from the end of the log finds
    // the latest struct whose id, carried forward through the later
    // creates, is the id asked for.
    for (uint32_t i = 0; i < e->ntags; i++) {
        lfs_tag_t tag = e->tags[i].tag;
        if (lfs_tag_type1(tag) != LFS_TYPE_STRUCT) {
            continue;
        }
        lfs_tag_t last = tag;
        for (uint32_t j = i + 1; j < e->ntags; j++) {
            lfs_tag_t s = e->tags[j].tag;
            if (lfs_tag_type1(s) == LFS_TYPE_SPLICE && lfs_tag_id(s) <= lfs_tag_id(last)) {
                last += lfs_mktag(0, 1, 0);
            }
        }
        if (((last ^ tag) & LFS_MASK_TYPE_ANYID) == 0 && lfs_tag_id(last) < e->dir.count) {
            e->structs[lfs_tag_id(last)] = {last, e->tags[i].name};
        }
    }
    e->bytes += bytes;
    c->used += bytes;
    e->structs_state = lfs_ncache_entry::STRUCTS_INDEXED;
    return true;
}

} // namespace

int lfs_name_cmp(const void *stored, lfs_size_t storedlen, const void *searched,
                 lfs_size_t searchedlen) {
    int res = memcmp(stored, searched, lfs_min(storedlen, searchedlen));
    if (res != 0) {
        return res < 0 ? LFS_CMP_LT : LFS_CMP_GT;
    }
    // Of two names where one begins with the other, the longer sorts first.
    if (storedlen != searchedlen) {
        return searchedlen < storedlen ? LFS_CMP_LT : LFS_CMP_GT;
    }
    return LFS_CMP_EQ;
}

void lfs_ncache_create(lfs_t *lfs) {
    lfs->ncache = nullptr;
    size_t bound = lfs->cfg->name_cache_size;
    if (bound == 0) {
        return;
    }
    // About one bucket per kilobyte of the bound, from 16 to 4096.
    uint32_t nbuckets = 16;
    while (nbuckets < 4096 && nbuckets * 1024 < bound) {
        nbuckets *= 2;
    }
    size_t head = sizeof(lfs_ncache) + nbuckets * sizeof(lfs_ncache_link *);
    if (head >= bound) {
        return;
    }
    auto *c = static_cast<lfs_ncache *>(lfs_malloc(head));
    if (!c) {
        return;
    }
    c->bound = bound - head;
    c->used = 0;
    c->nbuckets = nbuckets;
    c->buckets = reinterpret_cast<lfs_ncache_link **>(c + 1);
    memset(c->buckets, 0, nbuckets * sizeof(*c->buckets));
    c->newest = nullptr;
    c->oldest = nullptr;
    lfs->ncache = c;
}

void lfs_ncache_destroy(lfs_t *lfs) {
    lfs_ncache *c = lfs->ncache;
    if (!c) {
        return;
    }
    while (c->oldest) {
        lfs_ncache_unlink(c, c->oldest);
    }
    lfs_free(c);
    lfs->ncache = nullptr;
}

void lfs_ncache_drop(lfs_t *lfs, lfs_block_t block) {
    lfs_ncache *c = lfs->ncache;
    if (!c) {
        return;
    }
    lfs_ncache_link *l = c->buckets[lfs_ncache_bucket(c, block)];
    while (l) {
        lfs_ncache_entry *e = l->entry;
        if (e->pair[0] == block || e->pair[1] == block) {
            lfs_ncache_unlink(c, e);
            l = c->buckets[lfs_ncache_bucket(c, block)];
        } else {
            l = l->next;
        }
    }
}

lfs_stag_t lfs_ncache_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                            const char *name, lfs_size_t namelen, uint16_t *id) {
    lfs_ncache *c = lfs->ncache;
    // The pair may be dir->tail, which the fetch overwrites.
    const lfs_block_t key[2] = {pair[0], pair[1]};
    pair = key;
    lfs_ncache_entry *e = lfs_ncache_find(c, pair);
    if (e) {
        *dir = e->dir;
        lfs->seed ^= e->seed;
        lfs_ncache_touch(c, e);
    } else {
        int err = lfs_ncache_fill(lfs, dir, pair, &e);
        if (err) {
            return err;
        }
        if (!e) {
            if (!name) {
                return lfs_dir_fetchmatch(lfs, dir, pair, 0xffffffff, 0xffffffff, nullptr, nullptr,
                                          nullptr);
            }
            struct lfs_dir_find_match match = {lfs, name, namelen};
            return lfs_dir_fetchmatch(lfs, dir, pair, lfs_mktag(0x780, 0, 0),
                                      lfs_mktag(LFS_TYPE_NAME, 0, namelen), id, lfs_dir_find_match,
                                      &match);
        }
    }
    return lfs_dir_fetch_result(lfs, dir, name ? lfs_ncache_search(e, name, namelen) : -1, id);
}

lfs_stag_t lfs_ncache_getstruct(lfs_t *lfs, const lfs_mdir_t *dir, uint16_t id, void *buffer) {
    lfs_ncache *c = lfs->ncache;
    lfs_ncache_entry *e = nullptr;
    for (lfs_ncache_link *l = c->buckets[lfs_ncache_bucket(c, dir->pair[0])]; l; l = l->next) {
        const lfs_mdir_t &d = l->entry->dir;
        if (d.pair[0] == dir->pair[0] && d.pair[1] == dir->pair[1] && d.rev == dir->rev &&
            d.off == dir->off && d.etag == dir->etag) {
            e = l->entry;
            break;
        }
    }
    if (!e || id >= e->dir.count || lfs_gstate_hasmovehere(&lfs->gdisk, dir->pair) ||
        !lfs_ncache_index_structs(c, e)) {
        return lfs_dir_get(lfs, dir, LFS_MASK_TYPE1_ID, lfs_mktag(LFS_TYPE_STRUCT, id, 8), buffer);
    }
    const lfs_ncache_tag &t = e->structs[id];
    if (t.tag == 0 || lfs_tag_isdelete(t.tag)) {
        return LFS_ERR_NOENT;
    }
    memcpy(buffer, e->names + t.name, 8);
    return static_cast<lfs_stag_t>(t.tag);
}
