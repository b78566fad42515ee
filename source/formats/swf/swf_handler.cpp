/*
 * Walks an uncompressed SWF movie at two levels: tags, and the ActionScript 1/2 actions inside the
 * current tag. Open checks the header and finds the first tag. NextTag then makes a tag current,
 * and NextAction reads its actions through m_parser, fed with list starts by an action tag object
 * created on demand. Changing or clearing the current tag drops that action state through
 * ResetActions. GetABCSection works beside this walk: it parses the block of a current DoABC tag
 * and answers byte ranges from the resulting table.
 */
#include "formats/swf/swf_handler.h"

#include <cstring>

#include "formats/swf/abc_reader.h"
#include "scanaccess/objects/scan_object.h"

namespace {

const u16 kTagDoABC = 82;
// This value in the six-bit length field means that a 32-bit length follows the two-byte header.
const u32 kLongLength = 0x3F;
const u64 kMinimumMovie = 13;
const u32 kHeaderProbe = 29;
const u32 kNameWindow = 1024;

}  // namespace

// The bit count 5 + 4 x Nbits is odd, so dividing by 8 and adding 1 always rounds up correctly.
// For 0x78, Nbits is 15: 65 bits, 65 / 8 + 1 = 9 bytes.
u32 SWFRectSize(u8 firstByte) {
    // Nbits in the top five bits; 5 + 4 x Nbits bits, rounded up to bytes.
    return ((static_cast<u32>(firstByte >> 1) & 0x7C) + 5) / 8 + 1;
}

CSWFHandler::CSWFHandler()
    : m_abc(nullptr), m_actionTag(nullptr), m_prepare(true), m_object(nullptr), m_cache(nullptr), m_firstTag(0),
      m_nextTag(0), m_objectSize(0), m_actionListStart(0), m_parser(&m_object), m_abcUsable(false) {
    ClearCurrentTag();
}

CSWFHandler::~CSWFHandler() {
    delete m_actionTag;
    delete m_abc;
}

// A short read still succeeds, so callers must check *got before using the buffer.
bool CSWFHandler::Read(u64 offset, u8* buffer, u64 count, u64* got) {
    *got = 0;
    if (!ReadFromCacheOrObject(m_cache, m_object, offset, buffer, count, got)) return false;
    if (*got > count) *got = count;
    return true;
}

void CSWFHandler::ClearCurrentTag() { memset(&m_currentTag, 0, sizeof(m_currentTag)); }

// An all-zero record means no tag. Code 0 alone does not, since a tag with that code still has a
// nonzero dataStart.
bool CSWFHandler::HasCurrentTag() const {
    return m_currentTag.code != 0 || m_currentTag.recordStart != 0 || m_currentTag.dataStart != 0 ||
           m_currentTag.dataEnd != 0;
}

void CSWFHandler::ResetActions() {
    delete m_actionTag;
    m_actionTag = nullptr;
    m_parser.Stop();
    m_prepare = true;
}

bool CSWFHandler::Open(IScanObject* object, u64 offset) {
    ClearCurrentTag();
    ResetActions();
    if (!object) return false;
    ErrorRecord* error = object->GetError();
    if (error && error->IsSet()) return false;
    m_object = object;
    m_cache = object->GetFileCache();
    if (!object->GetSize(&m_objectSize)) return false;
    // The size is tested first because the subtraction would wrap for an object smaller than
    // kMinimumMovie.
    if (m_objectSize < kMinimumMovie || offset > m_objectSize - kMinimumMovie) return false;
    u8 header[kHeaderProbe];
    u64 got = 0;
    if (!Read(offset, header, sizeof(header), &got) || got < kMinimumMovie) return false;
    if (header[0] != 'F' || header[1] != 'W' || header[2] != 'S') return false;
    // Eight header bytes precede the RECT and four bytes of frame rate and frame count follow it.
    // A 9-byte RECT puts the first tag at offset + 21.
    m_firstTag = offset + 12 + SWFRectSize(header[8]);
    m_nextTag = m_firstTag;
    return true;
}

bool CSWFHandler::Rewind() { return SeekTag(m_firstTag); }

// A refused offset changes nothing. After a successful seek no tag is current until NextTag reads
// one.
bool CSWFHandler::SeekTag(u64 offset) {
    if (offset >= m_objectSize) return false;
    ClearCurrentTag();
    ResetActions();
    m_nextTag = offset;
    return true;
}

bool CSWFHandler::ReadTagHeader(u64 position, SWFTagRecord* record) {
    u8 header[6];
    u64 got = 0;
    if (!Read(position, header, sizeof(header), &got) || got < 2) return false;
    // The low six bits hold the length, the upper ten the code: bytes 3F 03 give 0x033F, code 12
    // with the long length form.
    const u16 value = static_cast<u16>(header[0] | (header[1] << 8));
    u64 length = value & 0x3F;
    record->code = static_cast<u16>(value >> 6);
    record->recordStart = position;
    if (length == kLongLength) {
        if (got < 6) return false;
        // The casts keep the shifts unsigned; a length with its top bit set would otherwise be
        // sign-extended into the 64-bit value.
        length = header[2] | (static_cast<u32>(header[3]) << 8) | (static_cast<u32>(header[4]) << 16) |
                 (static_cast<u32>(header[5]) << 24);
        record->dataStart = position + 6;
    } else {
        record->dataStart = position + 2;
    }
    record->dataEnd = record->dataStart + length;
    return true;
}

bool CSWFHandler::NextTag(const u16* codes, u16 count, SWFTagRecord* out) {
    // The walk uses a local position, so a search that finds no wanted tag leaves the current tag,
    // its actions and m_nextTag as they were.
    u64 p = m_nextTag;
    SWFTagRecord record;
    for (;;) {
        if (p >= m_objectSize) return false;
        if (!ReadTagHeader(p, &record)) return false;
        p = record.dataEnd;
        if (count == 0 || !codes) break;
        bool taken = false;
        for (u16 i = 0; i < count && !taken; ++i) taken = codes[i] == record.code;
        if (taken) break;
    }
    m_currentTag = record;
    if (out) *out = record;
    m_nextTag = p;
    ResetActions();
    return true;
}

bool CSWFHandler::SeekAction(u64 offset) {
    // Without a current tag dataEnd is 0, so every offset is refused here.
    if (offset < m_currentTag.dataStart || offset >= m_currentTag.dataEnd) return false;
    m_parser.SetPosition(offset);
    // Keeps PrepareActions from moving on to one of the tag's own lists when the actions from this
    // offset run out. ResetActions lifts this again.
    m_prepare = false;
    return true;
}

// An action whose header leaves the tag is refused; one whose data alone runs over is shortened.
// With tag data ending at 120, an action ending at 130 is cut to 120.
bool CSWFHandler::ClipActionToTag(SWFTagRecord* action) const {
    if (action->recordStart < m_currentTag.dataStart || action->dataStart > m_currentTag.dataEnd) return false;
    if (action->dataEnd > m_currentTag.dataEnd) action->dataEnd = m_currentTag.dataEnd;
    return true;
}

bool CSWFHandler::ReadNextAction(SWFTagRecord* out) {
    return m_parser.NextAction(out) && ClipActionToTag(out);
}

CBaseActionTag* CSWFHandler::CreateActionTag() {
    switch (m_currentTag.code) {
    case SWF_TAG_DEFINE_BUTTON:
        return new CDefineButtonActionTag(m_currentTag, m_object);
    case SWF_TAG_DO_ACTION:
        return new CDoActionTag(m_currentTag);
    case SWF_TAG_DEFINE_BUTTON2:
        return new CDefineButton2ActionTag(m_currentTag, m_object);
    case SWF_TAG_DO_INIT_ACTION:
        return new CDoInitActionTag(m_currentTag);
    default:
        return nullptr;
    }
}

void CSWFHandler::PrepareActions() {
    if (!m_prepare) return;
    if (!m_actionTag) m_actionTag = CreateActionTag();
    if (!m_actionTag) return;
    u64 start = 0;
    if (m_actionTag->NextActionList(&start)) {
        m_parser.SetPosition(start);
        m_actionListStart = start;
    }
}

// The first try continues the current list, the second starts the tag's next one, so callers pass
// from list to list without noticing.
bool CSWFHandler::ReadNextActionChecked(SWFTagRecord* out) {
    if (ReadNextAction(out)) return true;
    PrepareActions();
    return ReadNextAction(out);
}

bool CSWFHandler::NextAction(const u8* codes, u16 count, SWFTagRecord* out) {
    if (!HasCurrentTag()) return false;
    SWFTagRecord action;
    if (!ReadNextActionChecked(&action)) return false;
    // Both values are taken after the first read, which may itself have entered a new list; a
    // failed search returns to this action, and the next call reads it again.
    const u64 first = action.recordStart;
    const u64 listStart = m_actionListStart;
    while (count != 0 && codes) {
        bool wanted = false;
        for (u16 i = 0; i < count && !wanted; ++i) wanted = codes[i] == static_cast<u8>(action.code);
        if (wanted) break;
        if (!ReadNextActionChecked(&action)) {
            // Nothing found: the walk stays where it was.
            m_parser.SetPosition(first);
            // The search may have moved into later lists, so the action tag must be set back along
            // with the parser.
            if (m_actionTag) m_actionTag->Restart(listStart);
            return false;
        }
    }
    if (out) *out = action;
    return true;
}

// Reads the name in windows, so its length is not limited by kNameWindow. With data at 200 and a
// six-letter name, the NUL lies at 210 and the block starts at 211.
bool CSWFHandler::FindABCData(u64* start) {
    if (m_currentTag.code != kTagDoABC) return false;
    // The block follows the flags word and the NUL-terminated name.
    u64 p = m_currentTag.dataStart + 4;
    u8 window[kNameWindow];
    for (;;) {
        u64 got = 0;
        if (!Read(p, window, sizeof(window), &got) || got == 0) return false;
        const void* nul = memchr(window, 0, static_cast<size_t>(got));
        if (nul) {
            p += static_cast<u64>(static_cast<const u8*>(nul) - window) + 1;
            break;
        }
        p += got;
    }
    // The reads are not bounded by the tag, so a NUL found beyond its end is rejected only here.
    if (p >= m_currentTag.dataEnd) return false;
    *start = p;
    return true;
}

bool CSWFHandler::EnsureABC() {
    // Stored before the checks and kept on failure, so GetABCSection attempts the walk only once.
    m_abc = new CABCHandler(m_cache);
    if (!m_abc) return false;
    u64 start = 0;
    if (!m_cache || !FindABCData(&start)) return false;
    if (!m_abc->Walk(start)) return false;
    m_abcUsable = m_abc->Table().blockEnd <= m_currentTag.dataEnd;
    return m_abcUsable;
}

bool CSWFHandler::GetABCSection(u32 which, u64* first, u64* end) {
    if (!m_abc && !EnsureABC()) return false;
    const ABCSectionTable* table = m_abc->GetSections();
    // A block that ran past its tag counts as not walked.
    if (!table || !m_abcUsable) return false;
    u64 sectionStart, sectionEnd;
    if (which == ABC_SECTION_STRINGS) {
        sectionStart = table->stringPool;
        sectionEnd = table->namespacePool;
    } else if (which == ABC_SECTION_METHOD_BODIES) {
        sectionStart = table->methodBodies;
        sectionEnd = table->blockEnd;
    } else {
        // Any other section number succeeds without touching first or end.
        return true;
    }
    u64 after = 0;
    // Each of the two sections opens with its entry count, a variable-length number; the answered
    // range starts behind it.
    if (!m_abc->Reader().SkipU30(sectionStart, &after)) return false;
    if (first) *first = after;
    if (end) *end = sectionEnd;
    return true;
}
