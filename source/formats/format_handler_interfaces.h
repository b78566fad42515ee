// The parts of the file-type identifier's interface and of its header handlers
// that scan-object access calls: ITypeIdentify slots 11 to 16, the PE handler
// up to its section lookup and the ELF handler's entry offset. The identifier
// and the handlers themselves live with the file formats.
#pragma once

#include "runtime/component.h"
#include "runtime/error_record.h"
#include "runtime/types.h"

class ITypeIdentify;
class IScanObject;
class TextHandler;
class IDocumentStorage;
struct EngineContext;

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

// The identifier's interface (interface 20) as far as slot 16. Callers reach
// these slots through TypeIdentifyQueries() on an ITypeIdentify pointer; the
// table is the same object's.
class ITypeIdentifyQueries : public IUnknownCIM {
public:
    virtual bool Identify(IScanObject* object, u32 mode, EngineContext* context) = 0;  // slot 8
    virtual bool Reidentify() = 0;                                                    // slot 9
    virtual ErrorRecord CopyError() = 0;                                              // slot 10
    virtual u32 GetFileTypeMask() = 0;                                                // slot 11
    virtual void GetKnownFileTypes(const u32** table, u32* count) = 0;                // slot 12
    virtual IDocumentStorage* GetStorage() = 0;                                       // slot 13
    virtual IPEHandler* GetPEHandler() = 0;                                           // slot 14
    virtual IELFHandler* GetELFHandler() = 0;                                         // slot 15
    virtual TextHandler* GetTextHandler() = 0;                                        // slot 16
};

inline ITypeIdentifyQueries* TypeIdentifyQueries(ITypeIdentify* types) {
    return reinterpret_cast<ITypeIdentifyQueries*>(types);
}

// FileTypeMask bits tested by the buffered views.
enum FileTypeBits : u32 {
    FILE_TYPE_PE_PROGRAM = 0x40,
    FILE_TYPE_PE_LIBRARY = 0x400000,
};
