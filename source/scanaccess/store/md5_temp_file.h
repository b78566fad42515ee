// The backing file the MD5 store makes for itself: a host file opened as a
// VirtualFile (never masked by it) that names itself by its bare file name
// and gives the host container it was opened through.
#pragma once

#include "scanaccess/objects/virtual_file.h"

class CVMD5TempFile : public VirtualFile {
public:
    // The file of the host's temporary-storage component (opened with
    // `callbackObject`) when useStorageComponent, else a fresh temporary file
    // through the host directory component. Null only when it cannot be
    // allocated; the error record tells whether it is usable.
    static CVMD5TempFile* Open(IHostServices* host, void* callbackObject, u8 useStorageComponent);

    // The bare file name; false when there is none.
    bool GetName(const char** out) override;
    // The host container the file was opened through; false without one.
    bool GetContainer(IContainer** out) override;

private:
    CVMD5TempFile() : VirtualFile(nullptr, 0, 0) {}
};
