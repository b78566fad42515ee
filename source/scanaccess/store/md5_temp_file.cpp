/*
 * Makes the store's own backing file and answers for its name and container, with false where the
 * base class has none.
 */
#include "scanaccess/store/md5_temp_file.h"

CVMD5TempFile* CVMD5TempFile::Open(IHostServices* host, void* callbackObject, u8 useStorageComponent) {
    CVMD5TempFile* file = new CVMD5TempFile();
    if (!file) return nullptr;
    // A failed open still yields an object, so a caller must look at its error record.
    file->OpenAsHostFile(host, callbackObject, useStorageComponent);
    return file;
}

bool CVMD5TempFile::GetName(const char** out) {
    const char* name = FileName();
    if (!name || !*name) return false;
    if (out) *out = name;
    return true;
}

bool CVMD5TempFile::GetContainer(IContainer** out) {
    IContainer* container = Container();
    if (!container) return false;
    if (out) *out = container;
    return true;
}
