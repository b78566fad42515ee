// Whole-file locks on the store's temporary files: open-file-description
// locks (non-waiting, from byte 0 to the end however far the file grows).
// A lock belongs to the open file description, not to the process: two opens
// conflict even inside one process, and a forked child that inherits the
// descriptor keeps the lock alive after the parent closes its copy. A lock is
// therefore never dropped by unlocking, only by closing the descriptor that
// holds it. Descriptors are opened close-on-exec.
//
// Every file read-locked here is also entered in a registry of the files this
// process keeps alive, so no sweep or release step of this process takes such
// a file for a stale one, whatever the kernel's lock state says.
#pragma once

#include "runtime/types.h"

// Opens read-only (no symbolic link, regular files only) and takes a shared
// lock on the whole file; the descriptor, or -1 when the open or the lock
// fails (nothing is left open then). The file is registered as live.
int OpenFileReadLocked(const char* path);
// Opens read-write (no symbolic link, regular files only) and takes an
// exclusive lock on the whole file; the descriptor, or -1 as above. A file
// that is live in this process is refused.
int OpenFileWriteLocked(const char* path);
// Drops the descriptor's registry entry and closes it; the lock goes with the
// last descriptor of its open file description (a forked child's copy keeps
// it). -1 gives false; otherwise true when the close succeeded.
bool UnlockAndCloseFile(int descriptor);

// Whether the file behind `descriptor` is read-locked and live in this
// process (through any descriptor).
bool IsLiveLockedFile(int descriptor);
// The same for a file named by device and inode number.
bool IsLiveLockedFileId(u64 device, u64 inode);
// Number of registry entries, for checks.
u32 LiveLockedFileCount();
