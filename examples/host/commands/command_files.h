// What the commands other than the scan share about the files they are
// given: a FILE opened as a scanned object that reads the file where the
// library asks (as the scan reads a large file, so that a file of any size
// gets its answer), and the messages that name a file.
#pragma once

#include <string>

#include "runtime/types.h"

namespace example {

class FileScanObject;

// Opens the regular file at `path` as a scanned object named `name`, its
// size in `size`. Null, with `cannot read PATH: REASON` told on standard
// error, when it is not a regular file or cannot be opened.
FileScanObject* OpenCommandFile(const char* path, const char* name, u64* size);

// `cannot read PATH: REASON` on standard error, the path escaped as names
// are.
void TellUnreadable(const char* path, const std::string& reason);

// `PATH: TEXT` on standard error, the path escaped as names are.
void TellFile(const char* path, const std::string& text);

// After a command's work: true, with the reason told, when a read of the
// file failed on the way (what the command printed is not the whole file's).
bool TellReadFailure(const char* path, const FileScanObject* object);

}  // namespace example
