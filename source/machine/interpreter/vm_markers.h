// The marker registers of the signature machine: the copy of the loaded
// program's type mask, 256 registers of 64 bits (all ones = unset), the found
// length and index of the nested-run searches and the dirty-group mask. The
// run state derives from it; the file-type identifier lends a fresh set to
// the host's marker probe. The host reads the registers in place, so the
// layout is fixed.
#pragma once

#include <cstring>

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

const u32 VM_MARKER_COUNT = 256;

// One byte of the dirty-group mask per register group; a write ORs the whole
// byte of its group in, a reset touches only groups whose byte is set.
enum VMMarkerGroups : u32 {
    VM_GROUP_0_7 = 0xFF000000,
    VM_GROUP_8_63 = 0x00FF0000,
    VM_GROUP_64_127 = 0x0000FF00,
    VM_GROUP_128_255 = 0x000000FF,
    VM_GROUP_ALL = 0xFFFFFFFF,
};

class CVMMarkers : public MemoryBase {
public:
    // Registers cleared and every group marked, so the first reset unsets
    // every register.
    CVMMarkers() : programMask(0), foundLength(0), foundIndex(0), dirtyGroups(VM_GROUP_ALL) {
        memset(markers, 0, sizeof markers);
    }

    u32 programMask;
    u64 markers[VM_MARKER_COUNT];
    u32 foundLength;
    u32 foundIndex;
    u32 dirtyGroups;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
HOST_LAYOUT_ASSERT(offsetof(CVMMarkers, programMask) == 4, "CVMMarkers layout");
HOST_LAYOUT_ASSERT(offsetof(CVMMarkers, markers) == 8, "CVMMarkers layout");
HOST_LAYOUT_ASSERT(offsetof(CVMMarkers, foundLength) == 2056, "CVMMarkers layout");
HOST_LAYOUT_ASSERT(offsetof(CVMMarkers, foundIndex) == 2060, "CVMMarkers layout");
HOST_LAYOUT_ASSERT(offsetof(CVMMarkers, dirtyGroups) == 2064, "CVMMarkers layout");
HOST_LAYOUT_ASSERT(sizeof(CVMMarkers) == 2068, "CVMMarkers layout");
#pragma GCC diagnostic pop
