// The container interface (interface 3).
#pragma once

#include "runtime/component/component.h"
#include "scanaccess/objects/scan_object_interface.h"

// Slots 0..7 are those of IUnknownCIM; the operations follow from slot 8.
class IContainer : public IUnknownCIM {
public:
    virtual bool Rewind() = 0;                                              // slot 8
    virtual bool NextEntry(IScanObject** out) = 0;                          // slot 9
    virtual bool OpenEntry(const char* name, u8 flag, IScanObject** out) = 0;  // slot 10
    virtual bool GetName(const char** out) = 0;                             // slot 11
    virtual bool HasProperties(u32 mask) = 0;                               // slot 12
    virtual bool Close() = 0;                                               // slot 13
    virtual bool OpenDirectory(DirectoryOpenParams* params) = 0;            // slot 14
    virtual bool OpenContainer(ContainerOpenParams* params) = 0;            // slot 15
    virtual u32 GetTypeCode() = 0;                                          // slot 16
};
