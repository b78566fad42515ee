// The host's disk interface: a scanned object that stands for a disk answers
// it to QueryInterface with interface number 18.
#pragma once

#include "runtime/component/component.h"
#include "runtime/types.h"

const u32 IID_DISK_SECTOR_ACCESS = 18;

struct DiskGeometry {
    u32 cylinders;
    u32 heads;
    u32 sectorsPerTrack;
};

static_assert(sizeof(DiskGeometry) == 12, "DiskGeometry layout");

class IDiskSectorAccess : public IUnknownCIM {
public:
    virtual void Unused8() = 0;                                          // slot 8
    virtual bool HasFlags(u32 flags) = 0;                                // slot 9
    virtual bool GetSectorSize(u16* out) = 0;                            // slot 10
    virtual bool GetGeometry(DiskGeometry* out) = 0;                     // slot 11
    virtual bool SelectSectorCHS(u16 cylinder, u16 head, u16 sector) = 0;  // slot 12
    virtual bool SelectSector(u32 index) = 0;                            // slot 13
};
