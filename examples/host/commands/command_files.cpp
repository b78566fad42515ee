/*
 * Opens a file as a scanned object for the commands and words their complaints on standard error,
 * escaping each path before it is printed.
 */
#include "commands/command_files.h"

#include <cstdio>

#include "kit/file_scan_object.h"
#include "kit/host_kit.h"

namespace example {

FileScanObject* OpenCommandFile(const char* path, const char* name, u64* size) {
    std::string reason;
    const int fd = OpenRegularFile(path, &reason, size);
    if (fd < 0) {
        TellUnreadable(path, reason);
        return nullptr;
    }
    return new FileScanObject(fd, *size, name);
}

void TellUnreadable(const char* path, const std::string& reason) {
    fprintf(stderr, "cannot read %s: %s\n", EscapeName(path).c_str(), reason.c_str());
}

void TellFile(const char* path, const std::string& text) {
    fprintf(stderr, "%s: %s\n", EscapeName(path).c_str(), text.c_str());
}

bool TellReadFailure(const char* path, const FileScanObject* object) {
    // A null object answers false: when opening failed, OpenCommandFile has already told the
    // reason.
    if (!object || !object->ReadError()) return false;
    TellUnreadable(path, ReadErrorText(object->ReadError()));
    return true;
}

}  // namespace example
