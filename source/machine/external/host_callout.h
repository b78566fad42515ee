// The host call-out: opcode 391 hands a buffer of the machine (the region or
// a program buffer) to the host engine with a fixed exchange record, and the
// host may fill or rewrite it. Up to 99 numbered call-outs; at most one is
// open at a time, until the program closes it, starts another one with
// marker register 2 cleared, or the run ends. Off unless scan parameter 613
// is present.
//
// The host sees an event report on the scanned object's scan monitor:
// event 52 + n for call-out n, 152 to close, kind 0, the record's address.
#pragma once

#include <cstddef>

#include "machine/interpreter/vm_buffer_manager.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CVirtranState;
class FileBufferPlus;

// The exchange record the host receives (little-endian, 28 bytes).
struct CalloutRecord {
    u16 size;          // 28, must come back unchanged
    u16 reserved;
    u32 capacity;      // bytes the buffer can hold; unchanged
    u32 request;       // the instruction's request value; unchanged
    u32 usedLength;    // bytes in use; the host answers the new count
    u32 handle;        // for a follow-up call; 0 closes
    u32 status;        // sent 2; 0 = done
    addr_word dataAddress;  // the buffer's bytes; unchanged
};

HOST_LAYOUT_ASSERT(sizeof(CalloutRecord) == 28, "CalloutRecord layout");
static_assert(offsetof(CalloutRecord, capacity) == 4, "CalloutRecord layout");
static_assert(offsetof(CalloutRecord, request) == 8, "CalloutRecord layout");
static_assert(offsetof(CalloutRecord, usedLength) == 12, "CalloutRecord layout");
static_assert(offsetof(CalloutRecord, handle) == 16, "CalloutRecord layout");
static_assert(offsetof(CalloutRecord, status) == 20, "CalloutRecord layout");
static_assert(offsetof(CalloutRecord, dataAddress) == 24, "CalloutRecord layout");

const u32 CALLOUT_RECORD_SIZE = 28;
const u32 CALLOUT_EVENT_BASE = 52;
const u32 CALLOUT_EVENT_CLOSE = 152;
const u32 CALLOUT_CLOSE_NUMBER = 100;
const u32 CALLOUT_PARAMETER = 613;

enum CalloutClose : u32 {
    CALLOUT_NOTHING_OPEN = 0,
    CALLOUT_CLOSED = 1,
    CALLOUT_PROTOCOL_ERROR = 2,
};

class CDATMsg : public MemoryBase {
public:
    CDATMsg(FileBufferPlus* object, CVirtranState* state);
    ~CDATMsg() override {}
    CDATMsg(const CDATMsg&) = delete;
    CDATMsg& operator=(const CDATMsg&) = delete;

    // Opcode 391. instruction: [2..5] buffer id, [6] call-out number (1..99,
    // 100 closes), [7..10] request value, [11] count c, [12..] c bytes
    // written into the buffer first; `length` is the instruction's size.
    // *result = 1 when the host did the request (or a close succeeded),
    // else 0. False only for a protocol error: the opcode then fails.
    bool Run(const u8* instruction, u32 length, u32* result);
    // CALLOUT_NOTHING_OPEN, CALLOUT_CLOSED or CALLOUT_PROTOCOL_ERROR.
    u32 Close();
    u32 OpenNumber() const { return m_open; }

private:
    bool Bind(const u8* instruction, u32 length);
    void WriteMarker(u32 reg, u32 value);
    u32 ReadMarkerLow(u32 reg) const;
    u32 GetUsedLength();
    bool SetUsedLength(u32 length);
    bool WriteRequestBytes(const u8* bytes, u32 count);
    bool Enabled() const;
    void Send(u32 event, CalloutRecord* record);

    u32 m_open;
    FileBufferPlus* m_object;
    CVirtranState* m_state;
    u8* m_data;
    BufferId m_buffer;
    u32 m_capacity;
};

typedef CDATMsg HostCallout;
