// The header handlers the file-type identifier hands out, as far as
// scan-object access calls them: the PE handler up to its section lookup and
// the ELF handler's entry offset. The handlers themselves live with the file
// formats.
#pragma once

#include "runtime/types.h"

// PE header handler: a plain interface without counting, owned by the
// identifier. Slots 0 to 15 in table order; the later slots and the
// destructors (27, 28) are not called from here.
class IPEHandler {
public:
    virtual bool Reload() = 0;                           // slot 0
    virtual u32 GetEntryPointOffset() = 0;               // slot 1
    virtual u32 GetEntryPointRVA() = 0;                  // slot 2
    virtual bool SetEntryPointRVA(u32 rva) = 0;          // slot 3
    virtual u32 GetDirectoryCount() = 0;                 // slot 4
    virtual u32 GetDirectorySize(u32 index) = 0;         // slot 5
    virtual u32 GetDirectoryRVA(u32 index) = 0;          // slot 6
    virtual u64 GetImageBase() = 0;                      // slot 7
    virtual u32 GetSizeOfImage() = 0;                    // slot 8
    virtual u32 GetSectionAlignment() = 0;               // slot 9
    virtual bool UpdateSizeOfImage() = 0;                // slot 10
    virtual u32 GetSectionCount() = 0;                   // slot 11
    virtual u32 GetLastRawSection() = 0;                 // slot 12
    virtual u32 GetSectionHeaderOffset(u32 index) = 0;   // slot 13
    virtual u32 GetSectionTableOffset() = 0;             // slot 14
    virtual i32 FindSectionByOffset(u32 offset) = 0;     // slot 15

protected:
    ~IPEHandler() {}
};

// ELF handler: a plain interface without counting, owned by the identifier.
// Only its first operation is called from here.
class IELFHandler {
public:
    virtual u32 GetEntryPointOffset() = 0;  // slot 0

protected:
    ~IELFHandler() {}
};

// FileTypeMask bits tested by the buffered views.
enum FileTypeBits : u32 {
    FILE_TYPE_PE_PROGRAM = 0x40,
    FILE_TYPE_PE_LIBRARY = 0x400000,
};
