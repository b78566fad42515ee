// Records the signature machine exchanges with the host: the detection record
// and the repair note it queues, and the two requests the host hands to the
// exchange call. The host reads and writes them byte for byte, so their
// layouts are fixed.
#pragma once

#include <cstddef>

#include "runtime/types.h"

// One detection, queued by the report opcodes; the host pops it and frees it
// and its name through the host allocator.
struct DetectionRecord {
    u16 size;         // always 20
    u16 marker;       // 0xFFFE for a report of mode 2, else 0xFFFF
    u32 detectionId;  // the detection id register
    u16 kind;
    u16 reserved;
    char* name;       // NUL-terminated, from the host allocator
    u8 extended;      // 1 when queued by the extended report opcode
    u8 padding[3];
};

// One repair note: a value the repair program hands the host.
struct RepairNote {
    u16 size;  // always 8
    u16 reserved;
    u32 value;
};

// Exchange type 2: copy a machine buffer into the host's memory.
struct BufferReadRequest {
    void* destination;
    u32 destinationSize;
    u32 source;  // buffer id
    u32 limit;
};

// Exchange type 0: a code-trace check built from two byte lists.
struct TraceCheckRequest {
    u8 unused;
    u8 modes[4];
    u8 firstCount;
    u8 first[256];
    u8 secondCount;
    u8 second[257];
    u32 position;  // low word of the file position
};

const u16 DETECTION_RECORD_SIZE = 20;
const u16 REPAIR_NOTE_SIZE = 8;

HOST_LAYOUT_ASSERT(sizeof(void*) == 4, "the host's records hold 4-byte pointers");
HOST_LAYOUT_ASSERT(sizeof(DetectionRecord) == 20, "DetectionRecord layout");
static_assert(offsetof(DetectionRecord, marker) == 2, "DetectionRecord layout");
static_assert(offsetof(DetectionRecord, detectionId) == 4, "DetectionRecord layout");
static_assert(offsetof(DetectionRecord, kind) == 8, "DetectionRecord layout");
static_assert(offsetof(DetectionRecord, reserved) == 10, "DetectionRecord layout");
HOST_LAYOUT_ASSERT(offsetof(DetectionRecord, name) == 12, "DetectionRecord layout");
HOST_LAYOUT_ASSERT(offsetof(DetectionRecord, extended) == 16, "DetectionRecord layout");
static_assert(sizeof(RepairNote) == 8, "RepairNote layout");
static_assert(offsetof(RepairNote, value) == 4, "RepairNote layout");
HOST_LAYOUT_ASSERT(sizeof(BufferReadRequest) == 16, "BufferReadRequest layout");
HOST_LAYOUT_ASSERT(offsetof(BufferReadRequest, destinationSize) == 4, "BufferReadRequest layout");
HOST_LAYOUT_ASSERT(offsetof(BufferReadRequest, source) == 8, "BufferReadRequest layout");
HOST_LAYOUT_ASSERT(offsetof(BufferReadRequest, limit) == 12, "BufferReadRequest layout");
static_assert(sizeof(TraceCheckRequest) == 524, "TraceCheckRequest layout");
static_assert(offsetof(TraceCheckRequest, modes) == 1, "TraceCheckRequest layout");
static_assert(offsetof(TraceCheckRequest, firstCount) == 5, "TraceCheckRequest layout");
static_assert(offsetof(TraceCheckRequest, first) == 6, "TraceCheckRequest layout");
static_assert(offsetof(TraceCheckRequest, secondCount) == 262, "TraceCheckRequest layout");
static_assert(offsetof(TraceCheckRequest, second) == 263, "TraceCheckRequest layout");
static_assert(offsetof(TraceCheckRequest, position) == 520, "TraceCheckRequest layout");
