// The image file of trelvik-mount as the filesystem core's flash device:
// reads and programs are pread and pwrite at base + block * block_size +
// offset, where base is where the filesystem starts in the file (0 but in a
// whole-flash dump), and an erase writes a block of 0xff. Writes go to the
// file in the core's order, consecutive ones joined into one write, and all
// of them by the end of each commit (the core's sync): the file as the
// kernel holds it is a valid image after every commit. The core's sync is
// fsync of the file under sync_policy::commit, and nothing under
// sync_policy::fsync, where the file is synced by device_flush when an
// application asks for it and at unmount. A read-only device refuses every
// program, erase and sync without touching the file. Small reads are
// served from a few recently read windows of the file: the core
// reads a metadata block a cache's width at a time, over and over while it
// compacts or walks, and one pread per window replaces hundreds; reads
// that go on through the file are read ahead, many blocks at once.
#ifndef MOUNT_DEVICE_H
#define MOUNT_DEVICE_H

#include "lfs/lfs.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Bytes of one read window, of one that goes on where a kept one ends, and
// how many windows are kept.
constexpr uint64_t DEVICE_WINDOW = 4096;
constexpr uint64_t DEVICE_AHEAD = 128 << 10;
constexpr unsigned DEVICE_WINDOWS = 8;
// Most bytes of programs held back to be written in one run.
constexpr size_t DEVICE_RUN_MAX = 64 << 10;

// When a writable image file is synced to its disk (fsync).
enum class sync_policy {
    // At every commit of the core: the image on disk is valid at every
    // moment, through a crash of the host too.
    commit,
    // When an application syncs a file or a directory of the mount, and at
    // unmount: between those, a crash of the host may lose changes.
    fsync,
};

// The open image; the descriptor is closed when it goes out of scope.
struct image_device {
    int fd = -1;
    bool writable = false;
    sync_policy sync = sync_policy::fsync;
    bool unsynced = false;       // written since the file was last synced
    uint64_t syncs = 0;          // fsyncs of the file done
    uint64_t programs = 0;       // programs and erases done: what was read may have changed
    uint64_t size = 0;           // bytes of the file when it was opened
    uint64_t base = 0;           // file offset of block 0
    uint64_t length = 0;         // bytes of the device from base: at most size - base
    std::vector<uint8_t> erased; // one block of 0xff, written by an erase
    // Windows of the file as last read, at multiples of DEVICE_WINDOW, of
    // DEVICE_WINDOW or DEVICE_AHEAD bytes (fewer at the end of the file),
    // replaced in turn; a program or erase writes its bytes into those it
    // overlaps too (drops them when it fails). Only this process writes the
    // file while it holds it (device_lock).
    struct window {
        uint64_t at = UINT64_MAX; // file offset, UINT64_MAX when empty
        std::vector<uint8_t> bytes;
    } windows[DEVICE_WINDOWS];
    unsigned next_window = 0;
    // Programs not yet written to the file: one run of consecutive bytes
    // at `pending_at`, written before anything else is, before the file is
    // read where no window holds the bytes, and at the core's sync (the end
    // of each commit), so that the file is as the core left it after every
    // commit, with one pwrite per run instead of one per cache's width.
    uint64_t pending_at = 0;
    std::vector<uint8_t> pending;

    image_device() = default;
    image_device(const image_device &) = delete;
    image_device &operator=(const image_device &) = delete;
    ~image_device();
};

// Opens `path` read-only, or for reading and writing, and takes its size:
// the device starts at the file's first byte and runs to its end.
// Returns 0, or a negative errno value: the system's error of the open,
// -EINVAL for a file that is not a regular file, -ENODATA for an empty one.
int device_open(const char *path, bool writable, image_device *dev);

// What is known of the holder of a lock that refused device_lock.
struct lock_holder {
    bool writer = false;     // it holds the image for writing
    std::string program;     // "trelvik-mount" or "trelvik-pack" when its processes were
                             // found, else empty
    std::vector<pid_t> pids; // those processes (of users whose descriptors this one may see)
};

// Locks the whole image file for this device: a shared lock for a read-only
// device, an exclusive one for a writable device, so that two read-only
// mounts coexist and a writer has the image alone. The lock belongs to the
// open file description, not to the process: it survives the fork into a
// daemon and ends when the last descriptor of it is closed, also when the
// process is killed. Returns 0; -EAGAIN when another open of the image
// holds a lock that excludes this one, with what is known of it in
// `holder`; or another negated errno when the file cannot be locked at all
// (a filesystem without locks).
int device_lock(image_device *dev, lock_holder *holder);

// A configuration holding only the four operations below with `dev` as
// their context: the device that the superblock probe reads.
lfs_config device_operations(image_device *dev);

// Heap the core may keep for the names of the directories it read.
constexpr lfs_size_t NAME_CACHE_BYTES = 16 << 20;

// Fills `cfg` for `dev` with the given geometry and as many blocks as its
// length holds whole: the four operations below with `dev` as context, 1000
// block cycles, caches of trelvik's size for the block size (or the read or
// program size when that is larger), a 16-byte lookahead, a name cache of
// NAME_CACHE_BYTES and the core's default limits. Returns 0, or -EFBIG when the block count does
// not fit 32 bits.
int device_config(image_device *dev, lfs_size_t block_size, lfs_size_t read_size,
                  lfs_size_t prog_size, lfs_config *cfg);

// Block-device operations over the `image_device` in the configuration's
// context. An access outside the device, a failed or short transfer, and
// any change to a read-only device are LFS_ERR_IO: the bytes of the file
// outside [base, base + block_count * block_size) are never written.
int device_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                lfs_size_t size);
int device_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
                lfs_size_t size);
int device_erase(const lfs_config *c, lfs_block_t block);
int device_sync(const lfs_config *c);

// Syncs the file of a writable device when anything was written to it since
// it was last synced, whatever the policy. Returns 0 (also for a read-only
// device), or the negated errno value of a failed fsync.
int device_flush(image_device *dev);

#endif
