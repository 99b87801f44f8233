// Reading an image's pairs, list and tree from its bytes, going on past
// damage.
#include "trelvik/image_model.h"

#include "lfs/lfs_private.h"
#include "trelvik/extract.h"

#include <algorithm>
#include <cstring>

pair_key key_of(const lfs_block_t pair[2]) {
    return {std::min(pair[0], pair[1]), std::max(pair[0], pair[1])};
}

std::string pair_text(const lfs_block_t pair[2]) {
    return "{" + std::to_string(pair[0]) + ", " + std::to_string(pair[1]) + "}";
}

std::string pair_text(const pair_key &pair) {
    return pair_text(pair.data());
}

model_pair *image_model::fetch(const lfs_block_t pair[2]) {
    if (pair[0] >= block_count || pair[1] >= block_count) {
        return nullptr;
    }
    pair_key key = key_of(pair);
    auto found = pairs.find(key);
    if (found != pairs.end()) {
        return &found->second;
    }
    model_pair &p = pairs[key];
    p.blocks[0] = pair[0];
    p.blocks[1] = pair[1];
    for (int i = 0; i < 2; i++) {
        p.logs[i] = read_log(block(pair[i]), pair[i], prog_size);
    }
    // The later revision is tried first (equal ones favour the first block);
    // when it holds no valid commit the other block is read.
    p.newer = lfs_scmp(p.logs[1].rev, p.logs[0].rev) > 0 ? 1 : 0;
    if (p.logs[p.newer].valid()) {
        p.current = p.newer;
    } else if (p.logs[1 - p.newer].valid()) {
        p.current = 1 - p.newer;
    }
    if (p.current >= 0) {
        p.state = replay_log(p.logs[p.current], block(p.blocks[p.current]));
    }
    return &p;
}

const model_pair *image_model::find(const pair_key &key) const {
    auto found = pairs.find(key);
    return found == pairs.end() ? nullptr : &found->second;
}

bool image_model::moved_away(const pair_key &pair, uint16_t id) const {
    return lfs_gstate_hasmovehere(&gstate, pair.data()) && lfs_tag_id(gstate.tag) == id;
}

const model_entry *image_model::dir_of(const pair_key &pair) const {
    auto found = dirs.find(pair);
    return found == dirs.end() ? nullptr : &entries[found->second];
}

namespace {

// The superblock entry of a pair's state, as the mount finds it: a
// superblock name holding the magic, and the record in the inline struct of
// id 0.
bool find_superblock(const pair_state &state, lfs_superblock_t *sb) {
    bool found = false;
    for (const entry_state &e : state.ids) {
        if (e.sbname && e.sbname->payload.size() == sizeof(LFS_SUPERBLOCK_MAGIC) &&
            std::equal(e.sbname->payload.begin(), e.sbname->payload.end(), LFS_SUPERBLOCK_MAGIC)) {
            found = true;
        }
    }
    if (!found) {
        return false;
    }
    *sb = {};
    if (!state.ids.empty() && state.ids[0].strukt &&
        lfs_tag_type3(state.ids[0].strukt->tag) == LFS_TYPE_INLINESTRUCT) {
        std::span<const uint8_t> p = state.ids[0].strukt->payload;
        uint32_t *words[] = {&sb->version,  &sb->block_size, &sb->block_count,
                             &sb->name_max, &sb->file_max,   &sb->attr_max};
        for (size_t i = 0; i < std::size(words); i++) {
            *words[i] = payload_le32(p, i);
        }
    }
    return true;
}

void read_list(image_model *m) {
    lfs_block_t tail[2] = {0, 1};
    std::map<lfs_block_t, pair_key> on_list;
    while (!lfs_pair_isnull(tail)) {
        if (tail[0] >= m->block_count || tail[1] >= m->block_count) {
            m->list_end = list_stop::outside;
            break;
        }
        // A pair sharing a block with one on the list leads back into it: in
        // a sound image each block belongs to one pair. This also bounds the
        // list by the blocks of the device.
        pair_key key = key_of(tail);
        auto met = on_list.find(tail[0]);
        if (met == on_list.end()) {
            met = on_list.find(tail[1]);
        }
        if (met != on_list.end()) {
            m->list_end = list_stop::cycle;
            m->list_cycle_to = met->second;
            break;
        }
        on_list[tail[0]] = key;
        on_list[tail[1]] = key;
        model_pair *p = m->fetch(tail);
        m->list.push_back(key);
        if (!p->readable()) {
            m->list_end = list_stop::unreadable;
            break;
        }
        lfs_superblock_t sb;
        if (find_superblock(p->state, &sb)) {
            m->has_root = true;
            m->root = key;
            m->superblock = sb;
        }
        if (p->state.gdelta) {
            lfs_gstate_xor(&m->gstate, &*p->state.gdelta);
        }
        if (!p->state.has_tail) {
            return;
        }
        tail[0] = p->state.tail[0];
        tail[1] = p->state.tail[1];
    }
    m->list_break[0] = tail[0];
    m->list_break[1] = tail[1];
}

// Whether `name` can be one component of a path.
bool usable_name(std::span<const uint8_t> name) {
    if (name.empty() || std::find(name.begin(), name.end(), '/') != name.end() ||
        std::find(name.begin(), name.end(), '\0') != name.end()) {
        return false;
    }
    std::string_view text(reinterpret_cast<const char *>(name.data()), name.size());
    return text != "." && text != "..";
}

// Reads the pairs of directory `index` (first pair first[]), adding each
// entry it lists to the model and the directories among them to `todo`.
void read_dir(image_model *m, size_t index, std::map<lfs_block_t, size_t> *walked,
              std::vector<size_t> *todo) {
    lfs_block_t pair[2] = {m->entries[index].first[0], m->entries[index].first[1]};
    std::vector<size_t> children;
    while (true) {
        model_tree_note note = {model_tree_note::dir_outside, index, {pair[0], pair[1]}};
        if (pair[0] >= m->block_count || pair[1] >= m->block_count) {
            m->notes.push_back(note);
            break;
        }
        // A pair sharing a block with one walked before leads back into the
        // tree; this also bounds the walk by the blocks of the device.
        auto met = walked->find(pair[0]);
        if (met == walked->end()) {
            met = walked->find(pair[1]);
        }
        if (met != walked->end()) {
            note.what =
                met->second == index ? model_tree_note::dir_tail_cycle : model_tree_note::dir_cycle;
            note.other = met->second;
            m->notes.push_back(note);
            break;
        }
        pair_key key = key_of(pair);
        model_pair *p = m->fetch(pair);
        if (!p->readable()) {
            note.what = model_tree_note::dir_unreadable;
            m->notes.push_back(note);
            break;
        }
        (*walked)[pair[0]] = index;
        (*walked)[pair[1]] = index;
        m->entries[index].pairs.push_back(key);
        const pair_state &state = p->state;
        for (int32_t id = 0; id < state.count && id < static_cast<int32_t>(state.ids.size());
             id++) {
            const entry_state &e = state.ids[id];
            if (!e.name || m->moved_away(key, static_cast<uint16_t>(id))) {
                continue;
            }
            uint16_t type = lfs_tag_type3(e.name->tag);
            if (type != LFS_TYPE_REG && type != LFS_TYPE_DIR) {
                continue;
            }
            std::string path = m->entries[index].path + "/" +
                               std::string(e.name->payload.begin(), e.name->payload.end());
            if (path.size() > PATH_CHARS_MAX) {
                // As the extraction refuses it; this also bounds every path
                // the model holds.
                m->notes.push_back({model_tree_note::too_long, index, {pair[0], pair[1]}});
                continue;
            }
            model_entry child;
            child.path = std::move(path);
            child.is_dir = type == LFS_TYPE_DIR;
            child.holder = key;
            child.id = static_cast<uint16_t>(id);
            child.parent = index;
            if (e.strukt) {
                child.struct_tag = e.strukt->tag;
                child.struct_payload = e.strukt->payload;
            }
            size_t at = m->entries.size();
            m->entries.push_back(child);
            model_entry &c = m->entries.back();
            uint16_t st = e.strukt ? lfs_tag_type3(e.strukt->tag) : 0;
            if (!usable_name(e.name->payload)) {
                m->notes.push_back({model_tree_note::bad_name, at, {pair[0], pair[1]}});
            }
            if (c.is_dir && st == LFS_TYPE_DIRSTRUCT) {
                c.first[0] = payload_le32(c.struct_payload, 0);
                c.first[1] = payload_le32(c.struct_payload, 1);
                children.push_back(at);
            } else if (!c.is_dir && st == LFS_TYPE_CTZSTRUCT) {
                c.ctz = true;
                c.head = payload_le32(c.struct_payload, 0);
                c.size = payload_le32(c.struct_payload, 1);
            } else if (!c.is_dir && st == LFS_TYPE_INLINESTRUCT) {
                c.size = lfs_tag_size(e.strukt->tag);
            } else {
                m->notes.push_back({model_tree_note::no_struct, at, {pair[0], pair[1]}});
            }
        }
        if (!state.split) {
            break;
        }
        pair[0] = state.tail[0];
        pair[1] = state.tail[1];
    }
    // Depth first in listing order: the first child is walked next.
    todo->insert(todo->end(), children.rbegin(), children.rend());
}

void read_tree(image_model *m) {
    model_entry root;
    root.is_dir = true;
    root.first[0] = m->root[0];
    root.first[1] = m->root[1];
    m->entries.push_back(root);
    std::map<lfs_block_t, size_t> walked; // block of a pair walked -> its directory
    std::vector<size_t> todo = {0};
    // Each directory is read once, and only a directory whose first pair
    // was not met before: the walk ends.
    while (!todo.empty()) {
        size_t index = todo.back();
        todo.pop_back();
        read_dir(m, index, &walked, &todo);
    }
}

} // namespace

image_model read_model(std::span<const uint8_t> bytes, uint32_t block_size, uint32_t block_count,
                       uint32_t prog_size) {
    image_model m;
    m.bytes = bytes;
    m.block_size = block_size;
    m.block_count = block_count;
    m.prog_size = prog_size;
    read_list(&m);
    if (m.has_root) {
        read_tree(&m);
    }
    for (size_t i = 0; i < m.entries.size(); i++) {
        for (const pair_key &pair : m.entries[i].pairs) {
            m.dirs[pair] = i;
        }
    }
    return m;
}

namespace {

// Index of the skip-list block holding file position `off`, as the core
// computes it.
uint32_t ctz_index(uint32_t block_size, lfs_off_t off) {
    lfs_config config = {};
    config.block_size = block_size;
    lfs_t instance = {};
    instance.cfg = &config;
    return static_cast<uint32_t>(lfs_ctz_index(&instance, &off));
}

uint32_t block_le32(const image_model &m, lfs_block_t block, uint32_t off) {
    return payload_le32(m.block(block).subspan(off, 4), 0);
}

} // namespace

ctz_walk walk_ctz(const image_model &m, lfs_block_t head, lfs_size_t size) {
    ctz_walk w;
    if (size == 0) {
        return w;
    }
    uint64_t capacity = static_cast<uint64_t>(m.block_count) * m.block_size;
    if (size > capacity || m.block_size < 16) {
        w.problem = ctz_walk::too_large;
        return w;
    }
    size_t last = ctz_index(m.block_size, size - 1);
    w.expected = last + 1;
    if (w.expected > m.block_count) {
        w.problem = ctz_walk::too_large;
        return w;
    }
    // Down the first pointers from the last block to block 0.
    std::vector<lfs_block_t> &down = w.blocks;
    down.assign(w.expected, LFS_BLOCK_NULL);
    std::set<lfs_block_t> seen;
    lfs_block_t block = head;
    for (size_t n = last;; n--) {
        if (block >= m.block_count) {
            w.problem = ctz_walk::outside;
            w.at_index = n;
            w.named = block;
            w.at_block = n == last ? LFS_BLOCK_NULL : down[n + 1];
            return w;
        }
        if (!seen.insert(block).second) {
            w.problem = ctz_walk::repeats;
            w.at_index = n;
            w.named = block;
            w.at_block = down[n + 1];
            return w;
        }
        down[n] = block;
        if (n == 0) {
            break;
        }
        block = block_le32(m, block, 0);
    }
    // Every further pointer against the block its index names.
    for (size_t n = 1; n <= last; n++) {
        uint32_t pointers = lfs_ctz(static_cast<uint32_t>(n)) + 1;
        for (uint32_t k = 1; k < pointers; k++) {
            lfs_block_t named = block_le32(m, down[n], 4 * k);
            lfs_block_t wanted = down[n - (size_t(1) << k)];
            if (named != wanted) {
                w.problem = named >= m.block_count ? ctz_walk::outside : ctz_walk::disagrees;
                w.at_block = down[n];
                w.at_index = n;
                w.pointer = k;
                w.named = named;
                w.wanted = wanted;
                return w;
            }
        }
    }
    return w;
}
