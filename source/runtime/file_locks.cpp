/*
 * Opens a file and locks all of it in one call, and undoes both in another.
 */
#include "runtime/file_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

bool SetWholeFileLock(int descriptor, short type) {
    struct flock64 lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far it grows
    return fcntl(descriptor, F_SETLK64, &lock) == 0;
}

int OpenLocked(const char* path, int flags, short type) {
    if (!path) return -1;
    int descriptor = open64(path, flags);
    if (descriptor < 0) return -1;
    if (!SetWholeFileLock(descriptor, type)) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

}  // namespace

int OpenFileReadLocked(const char* path) { return OpenLocked(path, O_RDONLY, F_RDLCK); }

int OpenFileWriteLocked(const char* path) { return OpenLocked(path, O_RDWR, F_WRLCK); }

bool UnlockAndCloseFile(int descriptor) {
    if (descriptor < 0) return false;
    // Unlocked explicitly so that the result can be reported; the descriptor is closed either way.
    bool unlocked = SetWholeFileLock(descriptor, F_UNLCK);
    // With POSIX record locks, closing one descriptor drops the process's locks on that file, even
    // those taken through another descriptor.
    close(descriptor);
    return unlocked;
}
