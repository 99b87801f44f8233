// Block allocator: the lookahead window over the device.
#include "lfs/lfs_private.h"

// Empties the window and restarts the budget; the first window after a reset
// starts at a place picked by the checksums read so far.
void lfs_alloc_reset(lfs_t *lfs) {
    lfs->free.off = lfs->seed % lfs->cfg->block_size;
    lfs->free.size = 0;
    lfs->free.i = 0;
    lfs->free.ack = lfs->cfg->block_count;
}
