/*
 * Lists the matching files of one directory and deletes those that nobody uses any more. An entry
 * must first show the engine signature, then yield to a write lock, and then pass IsStaleFile
 * while that lock is held.
 */
#include "scanaccess/store/stale_temp_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/host/file_locks.h"
#include "runtime/text/sfilename.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/store/engine_temp_signature.h"
#include "scanaccess/decorators/scan_object_decorator.h"

namespace {

const u32 kDirectoryClass = 1;
const u32 kContainerInterface = 3;

// The file behind the write-locked descriptor is what `path` names right now,
// a regular file (not a link) of the effective user, and not kept alive by
// this process.
bool IsStaleFile(int descriptor, const char* path) {
    struct stat64 held;
    struct stat64 named;
    // lstat64 does not follow a link, so a symbolic link at `path` fails the regular-file test
    // below.
    if (fstat64(descriptor, &held) != 0 || lstat64(path, &named) != 0) return false;
    if (!S_ISREG(held.st_mode) || !S_ISREG(named.st_mode)) return false;
    // The name may have been given to another file since the open; equal device and inode numbers
    // show that it still means the locked one.
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
    if (held.st_uid != geteuid()) return false;
    return !IsLiveLockedFile(descriptor);
}

}  // namespace

void SweepStaleTempFiles(const char* directory, const char* pattern, IHostServices* host) {
    void* component = nullptr;
    if (CreateHostComponent(&component, kDirectoryClass, kContainerInterface, host, nullptr) != 0 || !component)
        return;
    IContainer* container = static_cast<IContainer*>(component);
    DirectoryOpenParams params = {directory, pattern, 0};
    // A null or empty directory lists nothing, but the container is still closed and released.
    if (directory && *directory && container->OpenDirectory(&params)) {
        IScanObject* entry = nullptr;
        while (container->NextEntry(&entry)) {
            if (!entry) continue;
            TSFilename path;
            if (HasEngineTempFileSignature(entry) && GetScanObjectPath(entry, &path)) {
                int descriptor = OpenFileWriteLocked(path.GetPath());
                if (descriptor >= 0) {
                    if (IsStaleFile(descriptor, path.GetPath())) {
                        // Deleted before the lock is given up, so that no one else can lock the
                        // file between check and removal.
                        entry->Delete();
                        entry->Commit();
                    }
                    UnlockAndCloseFile(descriptor);
                }
            }
            entry->Release();
            entry = nullptr;
        }
    }
    container->Close();
    container->Release();
}
