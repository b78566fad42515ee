// The host's temporary-storage interface (interface 24 of the object made by
// the host's temporary-storage component, class 72) and its open request.
#pragma once

#include <cstddef>

#include "runtime/component/component.h"
#include "runtime/types.h"

class IScanObject;

// Argument of IHostTempStorage::Open.
struct HostTempStorageRequest {
    void* callback;  // the callback object the storage reports through
    u16 kind;        // always 2
    u32 reserved;    // always 0
    u8 flag;         // always 0
};

HOST_LAYOUT_ASSERT(sizeof(HostTempStorageRequest) == 16, "HostTempStorageRequest layout");
static_assert(offsetof(HostTempStorageRequest, callback) == 0, "HostTempStorageRequest layout");
HOST_LAYOUT_ASSERT(offsetof(HostTempStorageRequest, kind) == 4, "HostTempStorageRequest layout");
HOST_LAYOUT_ASSERT(offsetof(HostTempStorageRequest, reserved) == 8, "HostTempStorageRequest layout");
HOST_LAYOUT_ASSERT(offsetof(HostTempStorageRequest, flag) == 12, "HostTempStorageRequest layout");

// Argument of IHostTempStorage::OpenNamed: the item to open by name and the
// callback of the caller's operation.
struct HostNamedItemRequest {
    const char* name;
    void* callback;
};

HOST_LAYOUT_ASSERT(sizeof(HostNamedItemRequest) == 8, "HostNamedItemRequest layout");
HOST_LAYOUT_ASSERT(offsetof(HostNamedItemRequest, callback) == 4, "HostNamedItemRequest layout");

const u16 HOST_TEMP_STORAGE_KIND = 2;
const u32 INTERFACE_HOST_TEMP_STORAGE = 24;
const u32 CLASS_HOST_TEMP_STORAGE = 72;

// Slots 0..7 are those of IUnknownCIM. Slots the library does not call keep
// their places.
class IHostTempStorage : public IUnknownCIM {
public:
    virtual bool OpenNamed(const HostNamedItemRequest* request) = 0;   // slot 8
    virtual bool Open(const HostTempStorageRequest* request) = 0;      // slot 9
    virtual void Unused10() = 0;                                       // slot 10
    virtual void Unused11() = 0;                                       // slot 11
    // One counted reference to the new object for the caller.
    virtual bool CreateScanObject(IScanObject** out) = 0;              // slot 12
};
