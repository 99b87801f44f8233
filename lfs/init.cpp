// Start and end of an instance's life: the configuration rules, the cache and
// lookahead buffers, and the instance's initial state.
#include "lfs/lfs_private.h"

#include <cstring>

namespace {

// Refuses a configuration that breaks a rule, naming the rule and its values.
#define LFS_CONFIG_CHECK(rule, test, fmt, ...)                                                     \
    do {                                                                                           \
        if (!(test)) {                                                                             \
            LFS_ERROR("Invalid configuration (rule %d): " fmt, rule, __VA_ARGS__);                 \
            return LFS_ERR_INVAL;                                                                  \
        }                                                                                          \
    } while (0)

// Rules 1 to 8: tested before anything is allocated.
int lfs_check_geometry(const struct lfs_config *cfg) {
    // Rules 1 to 3 come first because rules 4 to 6 divide by these sizes, and a remainder by zero
    // is undefined. Each check returns from the function itself, so only the first broken rule is
    // logged.
    LFS_CONFIG_CHECK(1, cfg->read_size != 0, "read_size %u is 0", cfg->read_size);
    LFS_CONFIG_CHECK(2, cfg->prog_size != 0, "prog_size %u is 0", cfg->prog_size);
    LFS_CONFIG_CHECK(3, cfg->cache_size != 0, "cache_size %u is 0", cfg->cache_size);
    LFS_CONFIG_CHECK(4, cfg->cache_size % cfg->read_size == 0,
                     "cache_size %u is not a multiple of read_size %u", cfg->cache_size,
                     cfg->read_size);
    LFS_CONFIG_CHECK(5, cfg->cache_size % cfg->prog_size == 0,
                     "cache_size %u is not a multiple of prog_size %u", cfg->cache_size,
                     cfg->prog_size);
    // As cache_size is by now a multiple of read_size and prog_size, passing here makes block_size
    // a multiple of both too. A block_size of 0 also passes, since 0 % cache_size is 0; rule 7
    // refuses it.
    LFS_CONFIG_CHECK(6, cfg->block_size % cfg->cache_size == 0,
                     "block_size %u is not a multiple of cache_size %u", cfg->block_size,
                     cfg->cache_size);
    // A block must hold the skip-list pointers of the largest possible file;
    // at 8 bytes or less the formula's divisor is zero or wraps.
    LFS_CONFIG_CHECK(7,
                     cfg->block_size > 8 &&
                         4 * lfs_npw2(0xffffffff / (cfg->block_size - 8)) <= cfg->block_size,
                     "block_size %u cannot hold the skip-list pointers of a file", cfg->block_size);
    // Only 0 is refused; a negative count passes.
    LFS_CONFIG_CHECK(8, cfg->block_cycles != 0, "block_cycles %d is 0", cfg->block_cycles);
    return 0;
}

// Takes the caller's buffer, or allocates size bytes; null on failure.
uint8_t *lfs_take_buffer(void *given, lfs_size_t size) {
    // Who owns the result is not recorded: lfs_deinit looks at the same configuration pointer
    // again to decide whether to free.
    return static_cast<uint8_t *>(given ? given : lfs_malloc(size));
}

} // namespace

// On failure everything taken so far has already been released, so the caller must not call
// lfs_deinit again; lfs_format returns at once in that case.
int lfs_init(lfs_t *lfs, const struct lfs_config *cfg) {
    // The configuration and the null pointers are set before any step can fail, because lfs_deinit
    // reads them whichever step sent it there.
    lfs->cfg = cfg;
    lfs->total_used_blk = 0;
    lfs->ncache = nullptr;
    lfs->superblock = lfs_superblock_t{};
    lfs->rcache.buffer = nullptr;
    lfs->pcache.buffer = nullptr;
    lfs->free.buffer = nullptr;

    int err = lfs_check_geometry(cfg);
    if (err) {
        // Nothing has been allocated yet, so this path skips the cleanup.
        return err;
    }

    lfs->rcache.buffer = lfs_take_buffer(cfg->read_buffer, cfg->cache_size);
    if (!lfs->rcache.buffer) {
        err = LFS_ERR_NOMEM;
        goto cleanup;
    }
    lfs->pcache.buffer = lfs_take_buffer(cfg->prog_buffer, cfg->cache_size);
    if (!lfs->pcache.buffer) {
        err = LFS_ERR_NOMEM;
        goto cleanup;
    }
    lfs_cache_zero(lfs, &lfs->rcache);
    lfs_cache_zero(lfs, &lfs->pcache);

    // Zero needs its own test, as 0 % 8 == 0 would satisfy rule 10.
    if (cfg->lookahead_size == 0) {
        LFS_ERROR("Invalid configuration (rule %d): lookahead_size %u is 0", 9,
                  cfg->lookahead_size);
        err = LFS_ERR_INVAL;
        goto cleanup;
    }
    if (cfg->lookahead_size % 8 != 0) {
        LFS_ERROR("Invalid configuration (rule %d): lookahead_size %u is not a multiple of 8", 10,
                  cfg->lookahead_size);
        err = LFS_ERR_INVAL;
        goto cleanup;
    }
    // The window holds one bit per block: 16 bytes cover 8 * 16 = 128 blocks.
    lfs->free.buffer =
        reinterpret_cast<uint32_t *>(lfs_take_buffer(cfg->lookahead_buffer, cfg->lookahead_size));
    if (!lfs->free.buffer) {
        err = LFS_ERR_NOMEM;
        goto cleanup;
    }

    // A limit of 0 passes and selects the default below: 0 gives 255, 100 stays 100, and 300 is
    // refused.
    if (cfg->name_max > LFS_NAME_MAX) {
        LFS_ERROR("Invalid configuration (rule %d): name_max %u is above %u", 11, cfg->name_max,
                  LFS_NAME_MAX);
        err = LFS_ERR_INVAL;
        goto cleanup;
    }
    lfs->name_max = cfg->name_max ? cfg->name_max : LFS_NAME_MAX;
    // The ceiling is the largest lfs_soff_t, so a position within file_max never turns negative
    // when lfs_file_seek returns it.
    if (cfg->file_max > LFS_FILE_MAX) {
        LFS_ERROR("Invalid configuration (rule %d): file_max %u is above %u", 12, cfg->file_max,
                  LFS_FILE_MAX);
        err = LFS_ERR_INVAL;
        goto cleanup;
    }
    lfs->file_max = cfg->file_max ? cfg->file_max : LFS_FILE_MAX;
    // 1022 is 0x3fe, the largest payload a tag's 10-bit size field can express, since 0x3ff marks
    // a deleted attribute.
    if (cfg->attr_max > LFS_ATTR_MAX) {
        LFS_ERROR("Invalid configuration (rule %d): attr_max %u is above %u", 13, cfg->attr_max,
                  LFS_ATTR_MAX);
        err = LFS_ERR_INVAL;
        goto cleanup;
    }
    lfs->attr_max = cfg->attr_max ? cfg->attr_max : LFS_ATTR_MAX;

    lfs->root[0] = LFS_BLOCK_NULL;
    lfs->root[1] = LFS_BLOCK_NULL;
    lfs->mlist = nullptr;
    lfs->relocating = nullptr;
    lfs->seed = 0;
    // The global state is combined by XOR, so zero is the neutral start for all three copies.
    lfs->gstate = lfs_gstate_t{};
    lfs->gdisk = lfs_gstate_t{};
    lfs->gdelta = lfs_gstate_t{};
    lfs_ncache_create(lfs);
    return 0;

cleanup:
    // The result is ignored so that the caller gets the error that led here.
    lfs_deinit(lfs);
    return err;
}

// Frees just the buffers the configuration did not supply, so its buffer pointers must be
// unchanged since lfs_init; otherwise a caller's buffer could be freed or an allocated one leaked.
int lfs_deinit(lfs_t *lfs) {
    lfs_ncache_destroy(lfs);
    if (!lfs->cfg->read_buffer) {
        lfs_free(lfs->rcache.buffer);
    }
    if (!lfs->cfg->prog_buffer) {
        lfs_free(lfs->pcache.buffer);
    }
    if (!lfs->cfg->lookahead_buffer) {
        lfs_free(lfs->free.buffer);
    }
    return 0;
}
