// The host's list of objects written into the region buffer for a program
// (or the host) to read: counts, details, flags or names. Every field is
// written only when it fits whole; the first that does not ends the record.
#include <cstring>

#include "machine/analyser/virtran_file_analyser.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Host records are read at fixed offsets.
u16 HostU16(const u8* record, u32 at) {
    // Copied byte by byte, so the offset need not be aligned; the value keeps the machine's byte
    // order.
    u16 value;
    memcpy(&value, record + at, sizeof value);
    return value;
}
u32 HostU32(const u8* record, u32 at) {
    u32 value;
    memcpy(&value, record + at, sizeof value);
    return value;
}
// The pointer is used in place, so the host's record and what it points to must outlive the call.
const u8* HostPointer(const u8* record, u32 at) {
    const u8* value;
    memcpy(&value, record + at, sizeof value);
    return value;
}

// Appends fields to the region buffer's storage while they fit.
class InfoWriter {
public:
    InfoWriter(u8* data, u32 capacity) : m_data(data), m_capacity(capacity), m_at(OBJECT_INFO_HEAD) {}
    // The sum is taken in 64 bits, because a large count added in 32 bits could wrap and appear to
    // fit.
    bool Fits(u32 bytes) const { return static_cast<u64>(m_at) + bytes <= m_capacity; }
    // All or nothing: a refused field leaves m_at unmoved, so a shorter field could still fit
    // afterwards. Callers must therefore stop at the first false.
    bool Put(const void* bytes, u32 count) {
        if (!Fits(count)) return false;
        memcpy(m_data + m_at, bytes, count);
        m_at += count;
        return true;
    }
    bool Zeros(u32 count) {
        if (!Fits(count)) return false;
        memset(m_data + m_at, 0, count);
        m_at += count;
        return true;
    }
    bool U8(u8 value) { return Put(&value, 1); }
    bool U16(u16 value) { return Put(&value, 2); }
    bool U32(u32 value) { return Put(&value, 4); }
    // The name and its zero byte, or a zero byte alone without a name.
    bool Name(const u8* name) {
        u32 length = name ? static_cast<u32>(strlen(reinterpret_cast<const char*>(name))) : 0;
        // Checking text and terminator together means neither write below can fail halfway; "abc"
        // needs 4 bytes.
        if (!Fits(length + 1)) return false;
        if (length) Put(name, length);
        return U8(0);
    }
    u32 Written() const { return m_at; }

private:
    u8* m_data;
    u32 m_capacity;
    u32 m_at;
};

// Tests the whole word, since a plain cast to one byte would turn 0x100 into 0.
u8 Flag(u32 word) { return word ? 1 : 0; }

// The kind-3 record with its length word.
const u32 kCountsRecord = 18;

// Entry fields from offset 16 to 27 and the detail record (43 bytes, zero
// without one), then the name.
bool WriteDetails(InfoWriter& out, const u8* entry) {
    // The chain stops at the first field that does not fit, and the fields before it stay in the
    // buffer. In full it adds 4+1+1+2+2+4+4 = 18 bytes.
    if (!out.U32(HostU32(entry, HOST_ENTRY_ID)) || !out.U8(Flag(HostU32(entry, HOST_ENTRY_FIRST_FLAG))) ||
        !out.U8(Flag(HostU32(entry, HOST_ENTRY_SECOND_FLAG))) || !out.U16(HostU16(entry, HOST_ENTRY_FIELDS)) ||
        !out.U16(HostU16(entry, HOST_ENTRY_FIELDS + 2)) || !out.U32(HostU32(entry, HOST_ENTRY_FIELDS + 4)) ||
        !out.U32(HostU32(entry, HOST_ENTRY_FIELDS + 8)))
        return false;
    const u8* detail = HostPointer(entry, HOST_ENTRY_DETAIL);
    if (detail) {
        if (!out.U32(HostU32(detail, HOST_DETAIL_WORD)) || !out.U16(HostU16(detail, HOST_DETAIL_KIND)) ||
            !out.U16(HostU16(detail, HOST_DETAIL_WORDS)) || !out.U16(HostU16(detail, HOST_DETAIL_WORDS + 2)) ||
            !out.U16(HostU16(detail, HOST_DETAIL_WORDS + 4)) ||
            !out.Put(detail + HOST_DETAIL_BYTES, HOST_DETAIL_BYTE_COUNT) ||
            !out.U8(Flag(HostU32(detail, HOST_DETAIL_THIRD_FLAG))))
            return false;
    } else if (!out.Zeros(OBJECT_INFO_DETAIL_FIELDS)) {
        // The zeros must take as many bytes as the branch above writes, so that the name starts at
        // the same distance in both cases.
        return false;
    }
    return out.Name(HostPointer(entry, HOST_ENTRY_NAME));
}

}  // namespace

// True does not prove that a record was written: a null list or an unknown kind also gives true
// and leaves the region as it was. False can still come with a partial record loaded as the
// region.
bool CVirtranFileAnalyser::WriteObjectInfo(const u8* request, u32 size) {
    if (!request || size < 1 || !m_object) return false;
    IOptionStore* options = m_context ? m_context->optionStore : nullptr;
    const u8* list = nullptr;
    if (!options || !options->GetByteOption(VM_OPTION_OBJECT_LIST, &list)) return false;
    if (!list) return true;
    u8 kind = request[0];
    if (kind < OBJECT_INFO_COUNTS || kind > OBJECT_INFO_NAMES) return true;

    CManagedBuffer& region = m_object->region;
    if (!m_object->EnsureRegionBuffer()) return false;
    region.UseOwnData();
    u8* data = region.Own();
    u32 capacity = region.OwnCapacity();
    u16 count = HostU16(list, HOST_LIST_COUNT);
    const u8* const* entries = reinterpret_cast<const u8* const*>(HostPointer(list, HOST_LIST_ENTRIES));
    // Without an entry array the record is still written, with a count of 0.
    if (!entries) count = 0;

    InfoWriter out(data, capacity);
    bool answer = true;
    switch (kind) {
        case OBJECT_INFO_COUNTS: {
            if (capacity < kCountsRecord) return true;
            ObjectInfoCounts counts;
            memset(&counts, 0, sizeof counts);
            // Counts every slot, even null ones, so it can exceed the sum of the groups below.
            counts.count = count;
            for (u32 i = 0; i < count; ++i) {
                const u8* entry = entries[i];
                const u8* detail = entry ? HostPointer(entry, HOST_ENTRY_DETAIL) : nullptr;
                if (!detail) continue;
                u16 detailKind = HostU16(detail, HOST_DETAIL_KIND);
                // Kinds 1 to 3 index the groups as 0 to 2; another kind would write outside them.
                // Kind 2 with the second flag set raises counts.set[1].
                if (detailKind < 1 || detailKind > 3) continue;
                u16* group = HostU32(entry, HOST_ENTRY_SECOND_FLAG) ? counts.set : counts.clear;
                ++group[detailKind - 1];
            }
            // One copy runs from count through the groups, so the member order and packing of
            // ObjectInfoCounts are part of the record's layout. The capacity test above guarantees
            // that it fits.
            out.Put(&counts.count, kCountsRecord - OBJECT_INFO_HEAD);
            break;
        }
        case OBJECT_INFO_DETAILS: {
            if (!out.U32(HostU32(list, HOST_LIST_WORD)) || !out.U16(count) || capacity <= OBJECT_INFO_DETAILS_START) {
                answer = false;
                break;
            }
            // Null entries are skipped although the stored count includes them.
            for (u32 i = 0; i < count && answer; ++i)
                if (entries[i]) answer = WriteDetails(out, entries[i]);
            break;
        }
        case OBJECT_INFO_FLAGS: {
            if (!out.U16(count) || capacity <= OBJECT_INFO_LIST_START) {
                answer = false;
                break;
            }
            // True only when the last entry was written whole with a detail
            // record.
            for (u32 i = 0; i < count; ++i) {
                const u8* entry = entries[i];
                if (!entry) continue;
                const u8* detail = HostPointer(entry, HOST_ENTRY_DETAIL);
                // Both forms take 6 bytes: two flags, then two 16-bit words or one 32-bit zero in
                // their place.
                bool whole = out.U8(Flag(HostU32(entry, HOST_ENTRY_FIRST_FLAG))) &&
                             out.U8(Flag(HostU32(entry, HOST_ENTRY_SECOND_FLAG))) &&
                             (detail ? out.U16(HostU16(detail, HOST_DETAIL_KIND)) &&
                                           out.U16(HostU16(detail, HOST_DETAIL_WORDS))
                                     : out.U32(0));
                // Each entry overwrites the answer: a detail record on the first of two entries
                // only gives false, on the second only gives true. Without any non-null entry it
                // stays true.
                answer = whole && detail;
                if (!whole) break;
            }
            break;
        }
        case OBJECT_INFO_NAMES: {
            // Running out of room is not reported here; the answer stays true and the list is
            // merely cut short.
            if (!out.U16(count) || capacity <= OBJECT_INFO_LIST_START) break;
            for (u32 i = 0; i < count; ++i)
                if (entries[i] && !out.Name(HostPointer(entries[i], HOST_ENTRY_NAME))) break;
            break;
        }
    }
    // The length word and the region describe what was written.
    u32 written = out.Written();
    // The writer starts behind the head, so its count would exceed such a small buffer and the
    // length word would not fit either.
    if (capacity < OBJECT_INFO_HEAD) {
        m_object->regionLoaded = 0;
        m_object->regionLength = 0;
        return kind == OBJECT_INFO_NAMES;
    }
    // The stored length leaves out the head, while the region's length includes it. A names record
    // without entries stores 2, for its count alone.
    u32 length = written - OBJECT_INFO_HEAD;
    memcpy(data, &length, sizeof length);
    region.SetLength(written);
    m_object->regionBase = 0;
    m_object->regionLength = written;
    m_object->regionLoaded = 1;
    return answer;
}
