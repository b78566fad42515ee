// One working DAT set of the updater: a whole database image (48 filler
// bytes plus content) per file kind, each in memory and sized exactly.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class CTmpMemory;

enum : u32 {
    kDatSetFiles = 3,  // 0 find, 1 names, 2 repair
    kDatSetCopyPiece = 4096,
};

class CDATSetCache : public MemoryBase {
public:
    CDATSetCache();
    ~CDATSetCache() override;
    CDATSetCache(const CDATSetCache&) = delete;
    CDATSetCache& operator=(const CDATSetCache&) = delete;

    // Releases the three images.
    void Clear();
    // An empty image of capacity and maximum `size`; kinds above 2 refused.
    bool PrepareSlot(u32 kind, u32 size);
    // A copy of the whole stream, capacity and maximum its size; kinds above
    // 2 are accepted and do nothing.
    bool CopyIntoSlot(u32 kind, IScanObject* stream);
    // Null for an empty slot or a kind above 2.
    IScanObject* Image(u32 kind) const;

private:
    void ReleaseSlot(u32 kind);

    CTmpMemory* m_image[kDatSetFiles];
};
