// Older commits read back: every version of every entry the logs still
// hold, set against the current state, and written out on request.
#include "trelvik/history.h"

#include "cli/messages.h"
#include "cli/text.h"
#include "trelvik/extract.h"
#include "trelvik/options.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A log to read: a block of a pair the model read, or one found by the
// scan of every other block.
struct source {
    lfs_block_t block;
    const block_log *log;
};

// A version of an entry as one commit wrote it.
struct version {
    size_t source;
    uint32_t commit; // from 1
    std::string name;
    bool is_dir;
    lfs_tag_t struct_tag;
    std::span<const uint8_t> payload;
};

bool usable(const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name != "." && name != "..";
}

// Whether `a` comes after `b` in the logs: a later revision (of the same
// pair), then a later commit.
bool later(const history_record &a, const history_record &b) {
    if (a.rev != b.rev) {
        return lfs_scmp(a.rev, b.rev) > 0;
    }
    return a.commit > b.commit;
}

struct reader {
    const image_model &m;
    std::vector<block_log> scanned;
    std::vector<source> sources;
    std::vector<version> versions;
    std::map<lfs_block_t, std::string> dir_path; // block of a directory's pair -> its path
    // A split pair's block -> the blocks of the pair its hard tail names.
    std::vector<std::pair<lfs_block_t, std::array<lfs_block_t, 2>>> hard_tails;

    void gather() {
        std::set<lfs_block_t> known;
        for (const auto &[key, p] : m.pairs) {
            for (int i = 0; i < 2; i++) {
                known.insert(p.blocks[i]);
            }
        }
        // Every other block holding a log: pairs dropped from the list (a
        // deleted directory), or cut off from it.
        for (lfs_block_t b = 0; b < m.block_count; b++) {
            if (!known.contains(b)) {
                block_log log = read_log(m.block(b), b, m.prog_size);
                if (log.valid()) {
                    scanned.push_back(std::move(log));
                }
            }
        }
        for (const auto &[key, p] : m.pairs) {
            for (int i = 0; i < 2; i++) {
                if (p.logs[i].valid()) {
                    sources.push_back({p.blocks[i], &p.logs[i]});
                }
            }
        }
        for (const block_log &log : scanned) {
            sources.push_back({log.block, &log});
        }
    }

    // Each version an entry had: recorded at the commit that wrote its name
    // or its struct.
    void replay() {
        for (size_t s = 0; s < sources.size(); s++) {
            const block_log &log = *sources[s].log;
            std::span<const uint8_t> bytes = m.block(sources[s].block);
            pair_state state;
            for (size_t c = 0; c < log.commits.size(); c++) {
                replay_commit(&state, log, bytes, c);
                if (state.split && state.has_tail) {
                    hard_tails.push_back({sources[s].block, {state.tail[0], state.tail[1]}});
                }
                for (int32_t id = 0;
                     id < state.count && id < static_cast<int32_t>(state.ids.size()); id++) {
                    const entry_state &e = state.ids[id];
                    if (!e.name || !e.strukt || (e.name->commit != c && e.strukt->commit != c)) {
                        continue;
                    }
                    uint16_t type = lfs_tag_type3(e.name->tag);
                    if (type != LFS_TYPE_REG && type != LFS_TYPE_DIR) {
                        continue;
                    }
                    std::string name(e.name->payload.begin(), e.name->payload.end());
                    if (!usable(name)) {
                        continue;
                    }
                    versions.push_back({s, static_cast<uint32_t>(c + 1), name, type == LFS_TYPE_DIR,
                                        e.strukt->tag, e.strukt->payload});
                }
            }
        }
    }

    // The directory each block of a log belongs to: the current tree's
    // pairs, then the pairs older directory structs and hard tails name.
    void resolve_dirs() {
        for (const model_entry &e : m.entries) {
            for (const pair_key &key : e.pairs) {
                dir_path.emplace(key[0], e.path);
                dir_path.emplace(key[1], e.path);
            }
        }
        bool changed = true;
        while (changed) {
            changed = false;
            for (const version &v : versions) {
                auto at = dir_path.find(sources[v.source].block);
                if (!v.is_dir || at == dir_path.end() ||
                    lfs_tag_type3(v.struct_tag) != LFS_TYPE_DIRSTRUCT) {
                    continue;
                }
                std::string path = at->second + "/" + v.name;
                if (path.size() > PATH_CHARS_MAX) {
                    continue;
                }
                for (size_t i = 0; i < 2; i++) {
                    changed |= dir_path.emplace(payload_le32(v.payload, i), path).second;
                }
            }
            for (const auto &[block, next] : hard_tails) {
                auto at = dir_path.find(block);
                if (at != dir_path.end()) {
                    std::string path = at->second;
                    for (lfs_block_t b : next) {
                        changed |= dir_path.emplace(b, path).second;
                    }
                }
            }
        }
    }

    std::string path_of(const version &v) const {
        lfs_block_t block = sources[v.source].block;
        auto at = dir_path.find(block);
        std::string dir =
            at != dir_path.end() ? at->second : "/lost+found/" + std::to_string(block);
        return dir + "/" + v.name;
    }
};

// The same struct: its type and bytes.
bool same_struct(lfs_tag_t a_tag, std::span<const uint8_t> a, lfs_tag_t b_tag,
                 std::span<const uint8_t> b) {
    return lfs_tag_type3(a_tag) == lfs_tag_type3(b_tag) &&
           std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The blocks the current state uses: a pair's, or a file's at an index.
struct use {
    std::string path; // a file's path; empty for a pair
    size_t index;
};

std::map<lfs_block_t, use> current_uses(const image_model &m) {
    std::map<lfs_block_t, use> uses;
    for (const auto &[key, p] : m.pairs) {
        uses.emplace(key[0], use{"", 0});
        uses.emplace(key[1], use{"", 0});
    }
    for (const model_entry &e : m.entries) {
        if (e.is_dir || !e.ctz) {
            continue;
        }
        ctz_walk w = walk_ctz(m, e.head, e.size);
        for (size_t i = 0; i < w.blocks.size(); i++) {
            if (w.blocks[i] != LFS_BLOCK_NULL) {
                uses.emplace(w.blocks[i], use{e.path, i});
            }
        }
    }
    return uses;
}

// How far a skip list of an earlier version can be trusted: its pointers
// must still agree with their index, and its blocks be unused now, or used
// at the same index by the current version of the same path (blocks are
// never written in place while in use), and not erased.
history_trust skip_list_trust(const image_model &m, const std::map<lfs_block_t, use> &uses,
                              const history_record &r) {
    ctz_walk w = walk_ctz(m, r.head, r.size);
    if (w.problem != ctz_walk::none) {
        return history_trust::overwritten;
    }
    bool erased = false;
    for (size_t i = 0; i < w.blocks.size(); i++) {
        auto u = uses.find(w.blocks[i]);
        if (u != uses.end()) {
            if (u->second.path != r.path || u->second.index != i) {
                return history_trust::overwritten;
            }
            continue;
        }
        std::span<const uint8_t> bytes = m.block(w.blocks[i]);
        erased |= std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xff; });
    }
    return erased ? history_trust::erased : history_trust::intact;
}

const char *state_name(history_record::state_t s) {
    switch (s) {
    case history_record::deleted:
        return "deleted";
    case history_record::older:
        return "older";
    default:
        return "renamed";
    }
}

const char *trust_name(history_trust t) {
    switch (t) {
    case history_trust::exact:
        return "exact";
    case history_trust::intact:
        return "intact";
    case history_trust::overwritten:
        return "overwritten";
    case history_trust::erased:
        return "erased";
    default:
        return "-";
    }
}

bool trusted(const history_record &r) {
    return r.trust == history_trust::exact || r.trust == history_trust::intact;
}

// The bytes of a skip-list file read straight from the image: block by
// block from index 0, each after its pointers.
std::vector<uint8_t> read_skip_list(const image_model &m, const history_record &r) {
    std::vector<uint8_t> out;
    ctz_walk w = walk_ctz(m, r.head, r.size);
    for (size_t i = 0; i < w.blocks.size() && out.size() < r.size; i++) {
        size_t skip = i == 0 ? 0 : 4 * (lfs_ctz(static_cast<uint32_t>(i)) + 1);
        std::span<const uint8_t> bytes = m.block(w.blocks[i]).subspan(skip);
        size_t n = std::min<size_t>(bytes.size(), r.size - out.size());
        out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    }
    return out;
}

} // namespace

std::vector<history_record> read_history(const image_model &m) {
    reader rd{m, {}, {}, {}, {}, {}};
    rd.gather();
    rd.replay();
    rd.resolve_dirs();

    // The current state, by path; and the current files and directories by
    // their data, to tell a rename.
    std::map<std::string, const model_entry *> current;
    for (const model_entry &e : m.entries) {
        if (!e.path.empty()) {
            current[e.path] = &e;
        }
    }

    // One record per distinct version of a path, from its latest copy.
    std::map<std::tuple<std::string, bool, uint16_t, std::vector<uint8_t>>, history_record> seen;
    for (const version &v : rd.versions) {
        history_record r;
        r.is_dir = v.is_dir;
        r.path = rd.path_of(v);
        if (r.path.size() > PATH_CHARS_MAX) {
            continue;
        }
        auto now = current.find(r.path);
        if (now != current.end() && now->second->is_dir == v.is_dir &&
            (v.is_dir || same_struct(now->second->struct_tag, now->second->struct_payload,
                                     v.struct_tag, v.payload))) {
            continue;
        }
        const source &src = rd.sources[v.source];
        r.block = src.block;
        r.rev = src.log->rev;
        r.commit = v.commit;
        r.pair = {src.block, src.block};
        for (const auto &[key, p] : m.pairs) {
            if (key[0] == src.block || key[1] == src.block) {
                r.pair = key;
            }
        }
        r.struct_tag = v.struct_tag;
        r.struct_payload = v.payload;
        uint16_t type = lfs_tag_type3(v.struct_tag);
        if (!v.is_dir && type == LFS_TYPE_CTZSTRUCT) {
            r.ctz = true;
            r.head = payload_le32(v.payload, 0);
            r.size = payload_le32(v.payload, 1);
        } else if (!v.is_dir && type == LFS_TYPE_INLINESTRUCT) {
            r.size = lfs_tag_size(v.struct_tag);
            r.data = v.payload;
        } else if (!v.is_dir || type != LFS_TYPE_DIRSTRUCT) {
            continue;
        }
        auto key = std::make_tuple(r.path, v.is_dir, type,
                                   std::vector<uint8_t>(v.payload.begin(), v.payload.end()));
        auto [it, fresh] = seen.emplace(key, r);
        if (!fresh && later(r, it->second)) {
            it->second = r;
        }
    }

    std::map<lfs_block_t, use> uses = current_uses(m);
    std::map<std::string, std::vector<history_record>> by_path;
    for (auto &entry : seen) {
        history_record &r = entry.second;
        // Renamed: a current entry of another path holds the same data (or,
        // for a directory, the same pair).
        lfs_block_t named[2] = {payload_le32(r.struct_payload, 0),
                                payload_le32(r.struct_payload, 1)};
        for (const model_entry &e : m.entries) {
            if (e.path.empty() || e.path == r.path || e.is_dir != r.is_dir) {
                continue;
            }
            bool same = r.is_dir ? lfs_pair_cmp(e.first, named) == 0
                                 : r.size > 0 && same_struct(e.struct_tag, e.struct_payload,
                                                             r.struct_tag, r.struct_payload);
            if (same) {
                r.state = history_record::renamed;
                r.now = e.path;
                break;
            }
        }
        if (r.now.empty()) {
            r.state = history_record::older;
        }
        r.trust = r.is_dir ? history_trust::none
                  : r.ctz  ? skip_list_trust(m, uses, r)
                           : history_trust::exact;
        by_path[r.path].push_back(r);
    }

    std::vector<history_record> out;
    for (auto &[path, records] : by_path) {
        std::sort(records.begin(), records.end(),
                  [](const history_record &a, const history_record &b) { return later(b, a); });
        // The last version of a path no current entry has is the deleted
        // entry; the versions before it, and those of a path that exists,
        // are older ones. An empty version of a file is how every file
        // begins: not listed as an older one.
        // (When the last version was renamed away, nothing was deleted.)
        history_record &last = records.back();
        if (last.state != history_record::renamed && !current.contains(path)) {
            last.state = history_record::deleted;
        }
        std::erase_if(records, [](const history_record &r) {
            return r.state == history_record::older && !r.is_dir && r.size == 0;
        });
        std::map<uint32_t, int> per_rev;
        for (const history_record &r : records) {
            per_rev[r.rev] += r.state == history_record::older;
        }
        for (history_record &r : records) {
            if (r.state == history_record::deleted) {
                r.recover_as = r.path;
            } else if (r.state == history_record::older) {
                r.recover_as = r.path + ".~" + std::to_string(r.rev) +
                               (per_rev[r.rev] > 1 ? "." + std::to_string(r.commit) : "") + "~";
            }
            out.push_back(r);
        }
    }
    return out;
}

int print_history(const std::vector<history_record> &records, bool json, FILE *out,
                  const char *image) {
    size_t counts[3] = {};
    size_t good = 0;
    for (const history_record &r : records) {
        counts[r.state]++;
        good += trusted(r);
    }
    if (json) {
        fprintf(out, "{\"image\":%s,\"entries\":[", json_string(image).c_str());
        for (size_t i = 0; i < records.size(); i++) {
            const history_record &r = records[i];
            fprintf(out, "%s{\"state\":\"%s\",\"type\":\"%s\",\"path\":%s", i ? "," : "",
                    state_name(r.state), r.is_dir ? "dir" : "file", json_string(r.path).c_str());
            if (r.state == history_record::renamed) {
                fprintf(out, ",\"now\":%s", json_string(r.now).c_str());
            }
            if (!r.is_dir) {
                fprintf(out, ",\"size\":%u,\"data\":\"%s\"", r.size, trust_name(r.trust));
            }
            fprintf(out, ",\"pair\":[%u,%u],\"block\":%u,\"revision\":%u,\"commit\":%u", r.pair[0],
                    r.pair[1], r.block, r.rev, r.commit);
            if (!r.recover_as.empty()) {
                fprintf(out, ",\"recover_as\":%s", json_string(r.recover_as).c_str());
            }
            fputs("}", out);
        }
        fputs("]}\n", out);
        return 0;
    }
    for (const history_record &r : records) {
        std::string size = r.is_dir ? "-" : std::to_string(r.size);
        std::string path = r.path;
        if (r.state == history_record::renamed) {
            path += " -> " + r.now;
        }
        fprintf(out, "%-8s %c %10s  %-11s  pair %s, block %u, revision %u, commit %u  %s\n",
                state_name(r.state), r.is_dir ? 'd' : 'f', size.c_str(), trust_name(r.trust),
                pair_text(r.pair).c_str(), r.block, r.rev, r.commit, printable(path).c_str());
    }
    fprintf(out,
            "history: %zu %s (%zu deleted, %zu older, %zu renamed); %zu with data that can "
            "be trusted\n",
            records.size(), records.size() == 1 ? "entry" : "entries",
            counts[history_record::deleted], counts[history_record::older],
            counts[history_record::renamed], good);
    return 0;
}

namespace {

// Opens (creating it and its missing directories) the file `rel` below the
// directory open in `root`, without following links; -1 with errno set.
int open_below(int root, const std::string &rel, bool is_dir) {
    int dir = dup(root);
    size_t from = 0;
    while (dir >= 0) {
        size_t slash = rel.find('/', from);
        std::string name = rel.substr(from, slash == std::string::npos ? slash : slash - from);
        bool last = slash == std::string::npos;
        if (last && !is_dir) {
            int fd =
                openat(dir, name.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
            int e = errno;
            close(dir);
            errno = e;
            return fd;
        }
        if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
            int e = errno;
            close(dir);
            errno = e;
            return -1;
        }
        int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(dir);
        errno = e;
        dir = next;
        if (last) {
            return dir;
        }
        from = slash + 1;
    }
    return -1;
}

bool write_all(int fd, const uint8_t *bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int recover(const image_model &m, const std::vector<history_record> &records, const char *out_dir,
            const char *image, bool quiet) {
    size_t written = 0, missed = 0;
    int root = -1;
    for (const history_record &r : records) {
        if (r.state == history_record::renamed) {
            continue;
        }
        std::string shown = std::string(out_dir) + r.recover_as;
        if (!r.is_dir && !trusted(r)) {
            cli_file_error(&TRELVIK, image, "%s: not recovered: %s %u bytes, data %s",
                           printable(r.path).c_str(), state_name(r.state), r.size,
                           trust_name(r.trust));
            missed++;
            continue;
        }
        if (root < 0) {
            if (create_dir(out_dir) != 0 ||
                (root = open(out_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
                int e = errno;
                cli_file_error(&TRELVIK, out_dir, "%s", strerror(e));
                return 1;
            }
        }
        int fd = open_below(root, r.recover_as.substr(1), r.is_dir);
        bool ok = fd >= 0;
        int e = errno;
        if (ok && !r.is_dir) {
            std::vector<uint8_t> bytes =
                r.ctz ? read_skip_list(m, r) : std::vector<uint8_t>(r.data.begin(), r.data.end());
            ok = write_all(fd, bytes.data(), bytes.size());
            e = errno;
        }
        if (fd >= 0) {
            close(fd);
        }
        if (!ok) {
            cli_file_error(&TRELVIK, shown.c_str(), "%s", strerror(e));
            missed++;
            continue;
        }
        written++;
        if (!quiet) {
            std::string what =
                r.is_dir ? " directory"
                         : ", " + std::to_string(r.size) + " bytes, " + trust_name(r.trust);
            printf("recovered %s (%s%s)\n", printable(shown).c_str(), state_name(r.state),
                   what.c_str());
        }
    }
    if (root >= 0) {
        close(root);
    }
    fflush(stdout);
    cli_file_error(&TRELVIK, image, "recovered: %zu %s, %zu not", written,
                   written == 1 ? "entry" : "entries", missed);
    return missed ? 1 : 0;
}
