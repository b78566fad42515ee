/*
 * Locates action lists inside SWF button tags and steps through the headers of the actions in a
 * list. The tag classes work out where a list starts, which is a file position that SetPosition
 * can take; NextAction then answers one header per call and never looks at the action's data.
 * SWFBitReader serves the older button tag, whose matrix has no stored size and must be measured
 * bit by bit.
 */
#include "formats/swf/actionscript_parser.h"

#include "scanaccess/objects/scan_object.h"

namespace {

CFileCache* CacheOf(IScanObject* object) { return object ? object->GetFileCache() : nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// Action headers

CActionScriptParser::CActionScriptParser(IScanObject* const* object)
    : m_object(object), m_cache(nullptr), m_position(0), m_active(false) {}

// Must come before NextAction, which answers false until a position is set. The object is looked
// up through its outer pointer here and again for every action.
bool CActionScriptParser::SetPosition(u64 position) {
    m_cache = CacheOf(m_object ? *m_object : nullptr);
    m_position = position;
    m_active = true;
    return true;
}

bool CActionScriptParser::NextAction(SWFTagRecord* out) {
    if (!m_active) return false;
    u8 header[3];
    u64 got = 0;
    IScanObject* object = m_object ? *m_object : nullptr;
    // Three bytes are requested though a short action has only one; a shorter read matters only
    // for codes from 0x80 up.
    if (!ReadFromCacheOrObject(m_cache, object, m_position, header, sizeof(header), &got) || got == 0) {
        m_active = false;
        return false;
    }
    const u8 code = header[0];
    SWFTagRecord record;
    record.code = code;
    record.recordStart = m_position;
    if (code < 0x80) {
        record.dataStart = m_position + 1;
        record.dataEnd = record.dataStart;
    } else {
        // The length field is not all there: the list ends with the object.
        if (got < sizeof(header)) {
            m_active = false;
            return false;
        }
        record.dataStart = m_position + 3;
        // The length is little-endian and excludes the header: 96 05 00 at 200 has its data from
        // 203 to 208.
        record.dataEnd = record.dataStart + (header[1] | (static_cast<u32>(header[2]) << 8));
    }
    m_position = record.dataEnd;
    // The end action is still handed out; the call after it answers false.
    if (code == 0) m_active = false;
    if (out) *out = record;
    return true;
}

// ---------------------------------------------------------------------------
// Bit fields

SWFBitReader::SWFBitReader(const u8* data, u32 length)
    : m_start(data), m_current(data), m_bitsLeft(static_cast<u64>(length) * 8), m_bitsInByte(8) {}

// Takes the highest bit of a byte first: from B0 (10110000), three bits give 5 and the next two
// give 2. A request beyond the remaining bits consumes nothing.
bool SWFBitReader::ReadBits(u8 count, u32* out) {
    if (count > 32 || count > m_bitsLeft) return false;
    u32 value = 0;
    for (u8 i = 0; i < count; ++i) {
        if (m_bitsInByte == 0) {
            ++m_current;
            m_bitsInByte = 8;
        }
        --m_bitsInByte;
        value = (value << 1) | ((*m_current >> m_bitsInByte) & 1u);
    }
    m_bitsLeft -= count;
    // Moves on only while data remains, so m_current never leaves the buffer. At the very end
    // m_bitsInByte stays 0, which BytesUsed relies on.
    if (m_bitsInByte == 0 && m_bitsLeft > 0) {
        ++m_current;
        m_bitsInByte = 8;
    }
    if (out) *out = value;
    return true;
}

bool SWFBitReader::ReadSignedBits(u8 count, i32* out) {
    u32 raw = 0;
    if (!ReadBits(count, &raw)) return false;
    // Copies the sign bit upwards: five bits 11111 become -1. Widths 0 and 32 are left out because
    // their shifts would be undefined.
    if (count > 0 && count < 32 && (raw >> (count - 1)) & 1u) raw |= ~0u << count;
    if (out) *out = static_cast<i32>(raw);
    return true;
}

u32 SWFBitReader::BytesUsed() const {
    // After 9 bits the pointer stands on the second byte with 7 bits left, giving 2; after 8 bits
    // it is 1, whether or not more data follows.
    u32 used = static_cast<u32>(m_current - m_start);
    // A fully read last byte counts as well.
    if (m_bitsInByte < 8) ++used;
    return used;
}

// ---------------------------------------------------------------------------
// Action-carrying tags

bool CSingleListActionTag::NextActionList(u64* start) {
    // The list is handed out once; later calls answer false.
    if (!m_hasList) return false;
    if (start) *start = m_listStart;
    m_hasList = false;
    return true;
}

CDefineButtonActionTag::CDefineButtonActionTag(const SWFTagRecord& tag, IScanObject* object)
    : CSingleListActionTag(false, 0), m_object(object), m_cache(CacheOf(object)) {
    m_hasList = LocateActions(tag);
}

bool CDefineButtonActionTag::MatrixSize(u64 p, u32* size) {
    // The longest matrix takes 68 + 68 + 67 = 203 bits, or 26 bytes, so 32 are enough. If the
    // object ends sooner, the bit reader fails when it runs out.
    u8 bytes[32];
    u64 got = 0;
    if (!ReadFromCacheOrObject(m_cache, m_object, p, bytes, sizeof(bytes), &got) || got == 0) return false;
    if (got > sizeof(bytes)) got = sizeof(bytes);
    SWFBitReader bits(bytes, static_cast<u32>(got));
    u32 flag = 0, width = 0;
    i32 field = 0;
    // Scale, then rotation: a flag and, when set, a width and two fields.
    for (int part = 0; part < 2; ++part) {
        if (!bits.ReadBits(1, &flag)) return false;
        if (flag) {
            if (!bits.ReadBits(5, &width)) return false;
            if (!bits.ReadSignedBits(static_cast<u8>(width), &field)) return false;
            if (!bits.ReadSignedBits(static_cast<u8>(width), &field)) return false;
        }
    }
    // The translation has no flag, only a width, which may be 0.
    if (!bits.ReadBits(5, &width)) return false;
    if (width != 0) {
        if (!bits.ReadSignedBits(static_cast<u8>(width), &field)) return false;
        if (!bits.ReadSignedBits(static_cast<u8>(width), &field)) return false;
    }
    *size = bits.BytesUsed();
    return true;
}

bool CDefineButtonActionTag::LocateActions(const SWFTagRecord& tag) {
    // Steps over the button id to the first record.
    u64 p = tag.dataStart + 2;
    for (;;) {
        // The records lie inside the tag: a list that would start past its
        // end holds none of its actions, and walking on to the end of the
        // object would cost every such tag a pass over the rest of the file.
        if (p >= tag.dataEnd) return false;
        // Flags, character id and depth, then the matrix.
        p += 5;
        u32 matrix = 0;
        if (!MatrixSize(p, &matrix)) return false;
        p += matrix;
        if (p >= tag.dataEnd) return false;
        u8 flags = 0;
        u64 got = 0;
        if (!ReadFromCacheOrObject(m_cache, m_object, p, &flags, 1, &got) || got != 1) return false;
        // This byte is either the zero ending the records or the flags of the next one. In the
        // latter case p stays on it, as the 5 bytes added at the top of the loop include it.
        if (flags == 0) break;
    }
    m_listStart = p + 1;
    return true;
}

CDefineButton2ActionTag::CDefineButton2ActionTag(const SWFTagRecord& tag, IScanObject* object)
    : m_hasMore(false), m_position(0), m_object(object), m_cache(CacheOf(object)) {
    m_hasMore = LocateFirst(tag);
}

bool CDefineButton2ActionTag::ReadU16(u64 position, u16* value) {
    u8 bytes[2];
    u64 got = 0;
    if (!ReadFromCacheOrObject(m_cache, m_object, position, bytes, sizeof(bytes), &got) || got != 2) return false;
    *value = static_cast<u16>(bytes[0] | (bytes[1] << 8));
    return true;
}

bool CDefineButton2ActionTag::LocateFirst(const SWFTagRecord& tag) {
    // ActionOffset follows the button id and the flags byte and counts from
    // its own position.
    m_position = tag.dataStart + 3;
    u16 offset = 0;
    // An offset of 0 means the button has no actions. Otherwise, with tag data at 100, the field
    // is at 103 and an offset of 20 leads to 123.
    if (!ReadU16(m_position, &offset) || offset == 0) return false;
    m_position += offset;
    return true;
}

bool CDefineButton2ActionTag::NextActionList(u64* start) {
    if (!m_hasMore) return false;
    u16 size = 0;
    if (!ReadU16(m_position, &size)) return false;
    // The condition list's size and flags words precede its actions.
    if (start) *start = m_position + 4;
    // The size leads to the next condition list, and 0 marks the last one, which is still
    // answered. A size of 30 at 123 gives the start 127 and the next list at 153.
    m_hasMore = size != 0;
    if (m_hasMore) m_position += size;
    return true;
}

void CDefineButton2ActionTag::Restart(u64 listStart) {
    // A smaller start would wrap below zero in the subtraction, so the state is kept as it is.
    if (listStart < 4) return;
    m_hasMore = true;
    // Undoes the 4 added by NextActionList, so that its next call answers this same start and goes
    // on from there.
    m_position = listStart - 4;
}
