// The host call-out of opcode 391 and its close.
#include "machine/external/host_callout.h"

#include <cstdint>
#include <cstring>

#include "machine/interpreter/virtran_state.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/parameter_handler.h"
#include "runtime/host/scan_monitor.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "runtime/little_endian.h"

namespace {

// Instruction fields of opcode 391.
const u32 kBufferAt = 2;
// One byte, so it can hold 0 to 255; Run acts on 1 to 100 and lets the rest pass with result 0.
const u32 kNumberAt = 6;
const u32 kRequestAt = 7;
const u32 kCountAt = 11;
// Also the smallest instruction size. Run adds the count byte to it, so 3 carried bytes need an
// instruction of at least 15 bytes.
const u32 kBytesAt = 12;



}  // namespace

CDATMsg::CDATMsg(FileBufferPlus* object, CVirtranState* state)
    : m_open(0), m_object(object), m_state(state), m_data(nullptr), m_buffer(0), m_capacity(0) {}

bool CDATMsg::Enabled() const {
    EngineContext* context = m_object ? m_object->context : nullptr;
    return context && context->parameters && context->parameters->GetParameter(CALLOUT_PARAMETER, nullptr, nullptr);
}

// The record is answered in place. Callers send status 2, so a record nobody touched reads as not
// done.
void CDATMsg::Send(u32 event, CalloutRecord* record) {
    // Without a monitor nobody answers: the record comes back as sent.
    if (m_object && m_object->reporter) m_object->reporter->ReportEvent(event, 0, record);
}

bool CDATMsg::Bind(const u8* instruction, u32 length) {
    (void)length;
    // Cleared first, so that a refused buffer does not leave the pointer and capacity of the
    // previous call behind.
    m_data = nullptr;
    m_capacity = 0;
    m_buffer = LoadLE32(instruction + kBufferAt);
    u8 count = instruction[kCountAt];
    if (m_buffer == VM_BUFFER_REGION) {
        if (!m_object || !m_object->EnsureRegionBuffer()) return false;
        CManagedBuffer& region = m_object->region;
        region.UseOwnData();
        m_data = region.Own();
        u64 capacity = region.OwnCapacity();
        // The usable room is also bounded by the scanned object: an own capacity of 4096 with an
        // object of 1000 bytes gives 1000.
        if (m_object->size < capacity) capacity = m_object->size;
        m_capacity = static_cast<u32>(capacity);
    } else {
        // The host may rewrite the bytes, so a read-only buffer is refused.
        if (m_buffer & VM_BUFFER_READ_ONLY) return false;
        if (!m_state) return false;
        u32 used = 0;
        if (!m_state->buffers.GetBufferData(m_buffer, &m_data, &used)) return false;
        m_capacity = m_state->buffers.GetBufferCapacity(m_buffer);
    }
    if (!m_data) return false;
    return count == 0 || m_capacity >= count;
}

void CDATMsg::WriteMarker(u32 reg, u32 value) {
    if (reg > 255 || !m_state) return;
    m_state->SetRegister(reg, value);
}

u32 CDATMsg::ReadMarkerLow(u32 reg) const {
    if (reg > 255 || !m_state) return 0;
    u64 value = m_state->markers[reg];
    // An unset register 2 reads as handle 0, which Run takes as the start of a new call-out.
    if (reg == 2 && value == VM_REGISTER_UNSET) return 0;
    return static_cast<u32>(value);
}

u32 CDATMsg::GetUsedLength() {
    if (m_buffer == VM_BUFFER_REGION) return m_object->regionLength;
    u8* data = nullptr;
    u32 length = 0;
    return m_state->buffers.GetBufferData(m_buffer, &data, &length) ? length : 0;
}

bool CDATMsg::SetUsedLength(u32 length) {
    if (m_buffer == VM_BUFFER_REGION) {
        if (length > m_capacity) return false;
        m_object->region.SetLength(length);
        m_object->regionLength = length;
        // An empty region counts as not loaded.
        m_object->regionLoaded = length != 0 ? 1 : 0;
        return true;
    }
    return m_state->buffers.SetBufferLength(m_buffer, length);
}

bool CDATMsg::WriteRequestBytes(const u8* counted, u32 count) {
    // The used length is set first and checks the capacity, so a count that does not fit leaves
    // the region unpatched.
    if (m_buffer == VM_BUFFER_REGION) {
        // counted[1] is the count, the bytes follow: the patch layout.
        return SetUsedLength(count) && m_object->PatchRegion(counted, m_object->regionBase, 0);
    }
    return m_state->buffers.WriteFromMemory(m_buffer, counted + 2, count);
}

u32 CDATMsg::Close() {
    if (!m_open) return CALLOUT_NOTHING_OPEN;
    CalloutRecord record;
    memset(&record, 0, sizeof record);
    record.size = CALLOUT_RECORD_SIZE;
    record.status = 2;
    Send(CALLOUT_EVENT_CLOSE, &record);
    // Cleared before the answer is checked, so nothing stays open even after a protocol error or a
    // refusal.
    m_open = 0;
    if (record.size != CALLOUT_RECORD_SIZE || record.capacity || record.request || record.usedLength ||
        record.handle || record.dataAddress)
        return CALLOUT_PROTOCOL_ERROR;
    return record.status == 0 ? CALLOUT_CLOSED : CALLOUT_NOTHING_OPEN;
}

bool CDATMsg::Run(const u8* instruction, u32 length, u32* result) {
    *result = 0;
    // A program must carry every field it names.
    if (!instruction || length < kBytesAt || kBytesAt + static_cast<u32>(instruction[kCountAt]) > length) return false;
    // Switched off or without a usable buffer, the opcode does nothing and the program goes on
    // with result 0. The close number passes this test too.
    if (!Enabled() || !Bind(instruction, length)) return true;
    u32 number = instruction[kNumberAt];
    if (number == CALLOUT_CLOSE_NUMBER) {
        u32 closed = Close();
        if (closed == CALLOUT_PROTOCOL_ERROR) return false;
        if (closed == CALLOUT_CLOSED) {
            WriteMarker(1, 0);
            WriteMarker(2, 0);
            *result = 1;
        }
        return true;
    }
    if (number < 1 || number >= CALLOUT_CLOSE_NUMBER) return true;

    u32 count = instruction[kCountAt];
    // Passed from one byte before the count, so that the count lands at counted[1] and the bytes
    // at counted + 2.
    if (count && !WriteRequestBytes(instruction + kCountAt - 1, count)) return true;
    // Read after the request bytes are in, since writing them can change the used length.
    u32 used = GetUsedLength();
    u32 handle = ReadMarkerLow(2);
    if (m_capacity < used) return true;
    // Handle 0 starts afresh and first closes what is open; any other handle must continue the
    // open number. With 7 open, number 8 and handle 5 end here with result 0.
    if (handle == 0) {
        if (Close() == CALLOUT_PROTOCOL_ERROR) return false;
    } else if (number != m_open) {
        return true;
    }

    CalloutRecord record;
    memset(&record, 0, sizeof record);
    record.size = CALLOUT_RECORD_SIZE;
    record.capacity = m_capacity;
    record.request = LoadLE32(instruction + kRequestAt);
    record.usedLength = used;
    record.handle = handle;
    record.status = 2;
    record.dataAddress = AddressWord(m_data);
    // Kept to check that the host left the fixed fields alone; usedLength, handle and status may
    // change.
    CalloutRecord sent = record;
    Send(CALLOUT_EVENT_BASE + number, &record);
    if (record.size != CALLOUT_RECORD_SIZE || record.capacity != sent.capacity || record.request != sent.request ||
        record.dataAddress != sent.dataAddress || record.usedLength > m_capacity)
        return false;
    // Not done: the used length, the markers and m_open stay as they are at this point.
    if (record.status != 0) return true;
    if (!SetUsedLength(record.usedLength)) return false;
    WriteMarker(1, record.usedLength);
    WriteMarker(2, record.handle);
    // A nonzero handle keeps this number open for follow-up calls; 0 leaves nothing open.
    m_open = record.handle ? number : 0;
    *result = 1;
    return true;
}
