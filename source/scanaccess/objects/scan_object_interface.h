// The scanned-object interface (interface 2) and the records and property bits
// that go with it and with the container interface (interface 3).
#pragma once

#include "scanaccess/objects/file_type_mask.h"
#include "runtime/component/component.h"
#include "runtime/types.h"

class CFileCache;
class IContainer;
class ITypeIdentify;
class IScanMonitor;
struct EngineContext;

// Property bits a scanned object or container answers through HasProperties.
// The bits not named here are mapped from the engine's file and directory
// classes by the wrappers over them.
enum PropertyBits : u32 {
    PROP_FILE = 0x1,
    PROP_CONTAINER = 0x2,
    PROP_INHERITED = 0x10,
    PROP_STREAM_FAILED = 0x8000,
    PROP_DELETES_THROUGH_FILE = 0x20000,
    PROP_DELETABLE = 0x40000,
};

// Slots 0..7 are those of IUnknownCIM; the operations follow from slot 8.
// 64-bit values travel as two 32-bit words, low word first; flags are one byte.
class IScanObject : public IUnknownCIM {
public:
    virtual CFileCache* GetFileCache() = 0;                                            // slot 8
    virtual bool HasProperties(u32 mask) = 0;                                          // slot 9
    virtual bool GetName(const char** out) = 0;                                        // slot 10
    virtual bool GetSize(u64* out) = 0;                                                // slot 11
    virtual bool Read(u64 offset, void* buffer, u64 count, u64* done) = 0;             // slot 12
    virtual bool OpenWrite() = 0;                                                      // slot 13
    virtual bool CloseWrite() = 0;                                                     // slot 14
    virtual bool Write(u64 offset, const void* buffer, u64 count, u64* done) = 0;      // slot 15
    virtual bool SetSize(u64 size) = 0;                                                // slot 16
    virtual bool Rename(const char* name) = 0;                                         // slot 17
    virtual bool Delete() = 0;                                                         // slot 18
    virtual bool Commit() = 0;                                                         // slot 19
    virtual bool GetContainer(IContainer** out) = 0;                                   // slot 20
    virtual bool GetRootObject(IScanObject** out) = 0;                                 // slot 21
    virtual bool GetFileObject(IScanObject** out) = 0;                                 // slot 22
    virtual bool GetParent(IScanObject** out) = 0;                                     // slot 23
    virtual bool GetMemoryImage(const void** data, u32* size) = 0;                     // slot 24
};

// Argument of IContainer::OpenContainer.
struct ContainerOpenParams {
    IScanObject* parent;       // kept by the container with one counted reference
    ITypeIdentify* types;      // may be null; counted when given
    EngineContext* context;
    IScanMonitor* monitor;
    u8 smallCache;             // 1: members build the small file cache
};

HOST_LAYOUT_ASSERT(sizeof(ContainerOpenParams) == 20, "ContainerOpenParams layout");
HOST_LAYOUT_ASSERT(offsetof(ContainerOpenParams, context) == 8, "ContainerOpenParams layout");
HOST_LAYOUT_ASSERT(offsetof(ContainerOpenParams, smallCache) == 16, "ContainerOpenParams layout");

// Argument of IContainer::OpenDirectory.
struct DirectoryOpenParams {
    const char* path;
    const char* pattern;  // null for every name
    u32 reserved;         // always 0
};

HOST_LAYOUT_ASSERT(sizeof(DirectoryOpenParams) == 12, "DirectoryOpenParams layout");
