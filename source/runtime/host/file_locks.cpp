/*
 * Opens files under a whole-file lock and keeps a mutex-guarded table of the read-locked ones.
 * Both open calls go through OpenLocked, which checks the file type, consults the table before a
 * write lock, takes the lock and enters read-locked files last. UnlockAndCloseFile takes the entry
 * out and then closes. Lookups compare device and inode, so a file is recognised under any path or
 * descriptor.
 */
#include "runtime/host/file_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// The registry is small and static: a process keeps a store or two alive at
// a time (two while a reload overlaps the old set).
const u32 kRegistrySlots = 64;

struct LiveEntry {
    int descriptor;  // -1 for a free slot
    u64 device;
    u64 inode;
};

pthread_mutex_t g_registryMutex = PTHREAD_MUTEX_INITIALIZER;
LiveEntry g_registry[kRegistrySlots] = {};
bool g_registryReady = false;

void PrepareRegistry() {
    if (g_registryReady) return;
    // Static storage starts as zeros, and 0 is a valid descriptor number, so without this pass
    // every slot would look taken.
    for (u32 i = 0; i < kRegistrySlots; ++i) g_registry[i].descriptor = -1;
    g_registryReady = true;
}

class RegistryLock {
public:
    RegistryLock() {
        pthread_mutex_lock(&g_registryMutex);
        PrepareRegistry();
    }
    ~RegistryLock() { pthread_mutex_unlock(&g_registryMutex); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

bool Register(int descriptor, const struct stat64& st) {
    RegistryLock lock;
    for (u32 i = 0; i < kRegistrySlots; ++i) {
        if (g_registry[i].descriptor >= 0) continue;
        g_registry[i].descriptor = descriptor;
        g_registry[i].device = static_cast<u64>(st.st_dev);
        g_registry[i].inode = static_cast<u64>(st.st_ino);
        return true;
    }
    // A full table makes OpenLocked close the descriptor and fail, so no read lock is handed out
    // without an entry.
    return false;
}

void Unregister(int descriptor) {
    RegistryLock lock;
    for (u32 i = 0; i < kRegistrySlots; ++i) {
        if (g_registry[i].descriptor == descriptor) g_registry[i].descriptor = -1;
    }
}

bool SetWholeFileLock(int descriptor, short type) {
    struct flock64 lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far it grows
    lock.l_pid = 0;  // required for open-file-description locks
    return fcntl(descriptor, F_OFD_SETLK, &lock) == 0;
}

// O_NONBLOCK keeps a FIFO put in the file's place from stalling the open; the
// type check then refuses it.
int OpenLocked(const char* path, int flags, short type) {
    if (!path || !*path) return -1;
    int descriptor = open64(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) return -1;
    struct stat64 st;
    bool ok = fstat64(descriptor, &st) == 0 && S_ISREG(st.st_mode);
    // The lookup takes the registry mutex itself, and that mutex is not recursive, so no
    // RegistryLock may be held here.
    if (ok && type == F_WRLCK) ok = !IsLiveLockedFileId(static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino));
    ok = ok && SetWholeFileLock(descriptor, type);
    if (ok && type == F_RDLCK) ok = Register(descriptor, st);
    if (!ok) {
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
    // The entry goes first: after the close another thread could be given the same number, and a
    // late removal would strike that thread's new entry.
    Unregister(descriptor);
    return close(descriptor) == 0;
}

bool IsLiveLockedFile(int descriptor) {
    struct stat64 st;
    if (descriptor < 0 || fstat64(descriptor, &st) != 0) return false;
    return IsLiveLockedFileId(static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino));
}

bool IsLiveLockedFileId(u64 device, u64 inode) {
    RegistryLock lock;
    for (u32 i = 0; i < kRegistrySlots; ++i) {
        const LiveEntry& entry = g_registry[i];
        // A file opened for reading twice has two entries and stays live until both are gone.
        if (entry.descriptor >= 0 && entry.device == device && entry.inode == inode) return true;
    }
    return false;
}

u32 LiveLockedFileCount() {
    RegistryLock lock;
    u32 count = 0;
    for (u32 i = 0; i < kRegistrySlots; ++i) count += g_registry[i].descriptor >= 0 ? 1 : 0;
    return count;
}
