// The partition file kvpack writes: the engine saves the store into a
// temporary file beside the target, which is renamed over the target only
// once complete, so that a failed run leaves the target as it was.
#pragma once

#include "kv_store.h"

#include <sys/stat.h>

// Saves the store's image with kv_image_save into "<target>.tmp-XXXXXX",
// syncs it and renames it to target. The file gets the permissions of `like`
// (and its owner, as far as the user may give files away), or without one
// those of a new file (0666 less the file-creation mask). SIGINT, SIGTERM,
// SIGHUP and SIGPIPE wait until the file is in place or removed. Returns 0,
// or the system error number, nothing then being left beside the target.
// The store's image_path names the temporary file afterwards.
int kvpack_image_write(kv_store *store, const char *target, const struct stat *like);
