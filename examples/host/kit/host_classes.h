// The library classes the example host makes, by number, and the helper
// that makes the signature set's manager.
#pragma once

#include "runtime/types.h"

struct EntryTable;
class IHostServices;
class IDBManager;

namespace example {

const u32 kMachineClass = 6;           // the signature programs' machine (IVirtranIF)
const u32 kDatabaseManagerClass = 7;   // the DAT set's manager (IDBManager)
const u32 kIdentifyClass = 68;         // the file type identifier (ITypeIdentify)
const u32 kZipClass = 92;              // the ZIP handler (IZIPHandler, its own interface)

// Bytes allowed after a ZIP archive's end record and its comment (the ZIP
// handler's option 0): unzip searches the last 66,000 bytes of a file for the
// end record, in 8 KiB reads counted from the file's end, so an end record it
// finds has at most 66,000 + 8,192 bytes after its start.
const u64 kZipTrailingLimit = 66000 + 8192;

// The classes that speak the container interface, in the order `list` and
// `scan` try them; the first whose OpenContainer accepts the file is used,
// and the ZIP handler is tried after all of them have refused. `kind` is
// the name `list` prints, `format` the one a scan's refusal note gives.
struct ContainerClass {
    u32 classNumber;
    const char* kind;
    const char* format;
};
const ContainerClass kContainerClasses[] = {
    {106, "installer", "NSIS installer"},
    {105, "compressed movie", "compressed SWF movie"},
    {42, "RAR archive", "RAR archive"},
};

// Scan parameter that lets a container hand out every entry, not only its
// first (an installer's header block).
const u16 kParameterEveryEntry = 403;

// A DAT set manager of class 7 made through the library's class factory for
// `services`; null when it cannot be made.
IDBManager* CreateDatabaseManager(const EntryTable* table, IHostServices* services);

}  // namespace example
