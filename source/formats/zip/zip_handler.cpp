// The ZIP structure handler: walks the local headers from the start offset,
// then reports the central records the walk did not account for. Damage sends
// the walk to resynchronisation: the next local header, the central directory
// found in place, or the directory named by the end record.
#include "formats/zip/zip_handler.h"

#include <cstdlib>
#include <cstring>

#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_records.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/time_services.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"
#include "scanaccess/objects/virtual_file.h"

// The walk starts out ended, so NextEntry answers null until an open succeeds. An
// m_highestRemembered of all ones means that no upper bound is known.
CZIPHandler::CZIPHandler(IHostServices* host)
    : CZIPHandlerIF(host), m_context(nullptr), m_startOffset(0), m_archive(nullptr), m_cache(nullptr),
      m_state(STATE_END), m_current(0), m_localsSorted(1), m_indexUsable(1), m_lastLocal(0), m_primary(nullptr), m_secondary(nullptr),
      m_primaryTried(0), m_secondaryTried(0), m_oneJump(0), m_resynchronised(0), m_primaryJump(0),
      m_trailingLimit(512), m_resyncWindow(4096), m_sizeDecodeLimit(~0ull), m_keepDate(0), m_lenient(0), m_noTrailer(1),
      m_stopAtDescriptor(0), m_optionsChanged(0), m_mapUsable(0), m_highestRemembered(~0ull),
      m_descriptorOptionCleared(0), m_advanced(0), m_localWindow(kLocalPiece) {}

CZIPHandler::~CZIPHandler() {
    ForgetEntries();
    delete m_primary;
    delete m_secondary;
}

// The type behind value depends on the option: a u64, a context pointer, a u16 method or a
// one-byte flag. Options that change how headers are parsed set m_optionsChanged, and the next
// Rewind then drops the remembered entries.
bool CZIPHandler::SetOption(u32 option, const void* value) {
    if (!value) return FailWith(m_error, ERR_API_PARAMETER, false);
    u8 flag = 0;
    // The flag byte is read by option number, so flag options must be numbered from
    // ZIP_OPTION_KEEP_DATE up.
    if (option >= ZIP_OPTION_KEEP_DATE) flag = *static_cast<const u8*>(value);
    switch (option) {
        case ZIP_OPTION_TRAILING_LIMIT:
            memcpy(&m_trailingLimit, value, sizeof(u64));
            m_optionsChanged = 1;
            return true;
        case ZIP_OPTION_RESYNC_WINDOW:
            memcpy(&m_resyncWindow, value, sizeof(u64));
            m_optionsChanged = 1;
            return true;
        case ZIP_OPTION_ENGINE_CONTEXT:
            memcpy(&m_context, value, sizeof(m_context));
            return true;
        case ZIP_OPTION_STORED_METHOD: {
            u16 method = 0;
            memcpy(&method, value, sizeof(method));
            if (!m_storedMethods.Append(method)) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
            return true;
        }
        case ZIP_OPTION_KEEP_DATE:
            m_keepDate = flag;
            return true;
        case ZIP_OPTION_LENIENT:
            m_lenient = flag;
            m_optionsChanged = 1;
            return true;
        case ZIP_OPTION_NO_TRAILER:
            m_noTrailer = flag;
            return true;
        case ZIP_OPTION_SIZE_DECODE_LIMIT:
            // Members read this limit when they build their streams, so headers already parsed
            // stay valid.
            memcpy(&m_sizeDecodeLimit, value, sizeof(u64));
            return true;
        case ZIP_OPTION_STOP_AT_DESCRIPTOR:
            // Switching the option off makes the next Rewind drop the entries that have a
            // descriptor, as they were parsed under the old setting.
            if (m_stopAtDescriptor && !flag) m_descriptorOptionCleared = 1;
            m_stopAtDescriptor = flag;
            return true;
        default:
            return false;
    }
}

bool CZIPHandler::KeepArchive(IScanObject* archive) {
    if (!archive) return FailWith(m_error, ERR_API_PARAMETER, false);
    CFileCache* cache = archive->GetFileCache();
    // Members decode through the archive's cache: an archive without one is
    // refused.
    if (!cache) return FailWith(m_error, ERR_INVALID_SCAN_OBJECT, false);
    // The same archive with the same cache keeps its entries and directories. Open depends on
    // this, because OpenAt comes through here again after the primary directory was read.
    if (archive != m_archive || cache != m_cache) {
        // Another archive: nothing learned about the last one carries over.
        ForgetEntries();
        delete m_primary;
        delete m_secondary;
        m_primary = m_secondary = nullptr;
        m_primaryTried = m_secondaryTried = 0;
        m_state = STATE_END;
    }
    m_archive = archive;
    m_cache = cache;
    m_localWindow.Bind(cache, archive);
    return true;
}

// Returns false unless a local header signature stands at the offset or right after one leading
// marker. The lenient option waives the signature but not the four readable bytes.
bool CZIPHandler::OpenAt(IScanObject* archive, u64 offset) {
    if (!KeepArchive(archive)) return false;
    m_startOffset = offset;
    u8 head[4];
    u64 got = 0;
    if (!ZipReadAt(m_cache, m_archive, offset, head, 4, &got) || got != 4) return false;
    u32 signature = ZipU32(head);
    // With a marker at offset 0 and a local header at 4, the walk starts at 4. The second test
    // refuses an offset that would wrap around.
    if ((signature == ZIP_SIG_PK00 || signature == ZIP_SIG_DESCRIPTOR) && offset + 4 > offset) {
        u8 next[4];
        if (ZipReadAt(m_cache, m_archive, offset + 4, next, 4, &got) && got == 4) signature = ZipU32(next);
        offset += 4;
    }
    if (signature != ZIP_SIG_LOCAL && !m_lenient) return false;
    m_startOffset = offset;
    return Rewind();
}

bool CZIPHandler::Open(IScanObject* archive) {
    if (!KeepArchive(archive)) return false;
    CZCDHandler* primary = GetPrimaryDirectory();
    if (!primary) return false;
    return OpenAt(archive, primary->FirstLocalOffset());
}

// Puts the walk back at the start offset. Remembered entries survive unless an option changed
// since the last walk, so a second walk mostly finds its headers without parsing them.
bool CZIPHandler::Rewind() {
    if (!m_archive) {
        m_state = STATE_END;
        return true;
    }
    m_current = m_startOffset;
    m_state = STATE_LOCAL;
    if (m_optionsChanged) {
        ForgetEntries();
        m_mapUsable = 0;
    } else if (m_descriptorOptionCleared) {
        // Entries without a descriptor close up towards the front in their old order.
        u32 kept = 0;
        for (u32 i = 0; i < m_locals.Count(); ++i) {
            if (m_locals[i].entry->HasDescriptor())
                m_locals[i].entry->Destroy();
            else
                m_locals[kept++] = m_locals[i];
        }
        m_locals.Resize(kept);
        m_highestRemembered = ~0ull;
        for (u32 i = 0; i < kept; ++i)
            if (i == 0 || m_locals[i].offset > m_highestRemembered) m_highestRemembered = m_locals[i].offset;
        // The index holds positions in the list, and these have just changed.
        RefillIndex();
        m_mapUsable = kept != 0;
    }
    m_optionsChanged = 0;
    m_descriptorOptionCleared = 0;
    // Each walk may jump back once per directory.
    m_oneJump = 0;
    m_primaryJump = 0;
    m_resynchronised = 0;
    // Offset 0 is a valid place for a header, so a separate flag tells whether m_lastLocal was set
    // in this walk.
    m_advanced = 0;
    m_lastLocal = 0;
    return true;
}

// Step answers null for a mere change of state, so the loop runs until there is an entry or the
// walk has ended.
IZIPEntry* CZIPHandler::NextEntry() {
    while (m_state != STATE_END) {
        CZIPEntry* entry = Step();
        if (entry) return entry->Interface();
    }
    return nullptr;
}

// Does one state of the walk per call. Local headers alternate between STATE_LOCAL and
// STATE_ADVANCE; a header that fails leads to STATE_RESYNC, which picks another local header, a
// directory or the end.
CZIPEntry* CZIPHandler::Step() {
    switch (m_state) {
        case STATE_LOCAL: {
            CLFHEntry* entry = FindLocal(m_current);
            if (!entry) entry = ParseLocal(m_current);
            if (!entry) {
                m_state = STATE_RESYNC;
                return nullptr;
            }
            m_state = STATE_ADVANCE;
            // Directories are not answered, but they are remembered and stepped over like files.
            return entry->IsDirectory() ? nullptr : entry;
        }
        case STATE_ADVANCE: {
            // The step forward waits for the next call and looks the entry up again, so a member
            // replaced in between is passed by its new extent.
            CLFHEntry* entry = FindLocal(m_current);
            if (!entry) {
                m_state = STATE_RESYNC;
                return nullptr;
            }
            if (m_stopAtDescriptor && entry->HasDescriptor()) {
                m_state = STATE_END;
                return nullptr;
            }
            m_lastLocal = m_current;
            m_advanced = 1;
            // A header at 100 with an extent of 50 leads to 150. An extent of zero or a sum that
            // wraps would not move the walk forward, so it resynchronises.
            u64 next = m_current + entry->Extent();
            if (next > m_current) {
                m_current = next;
                m_state = STATE_LOCAL;
            } else {
                m_state = STATE_RESYNC;
            }
            return nullptr;
        }
        case STATE_PRIMARY:
        case STATE_SECONDARY: {
            CZCDHandler* directory = m_state == STATE_PRIMARY ? m_primary : m_secondary;
            u32 index = 0;
            ZIPEntryInfo info;
            if (!directory || !directory->NextRecordInfo(&index, &info)) {
                // No further record can mean the end of the directory or a failed read; the
                // failure ends the walk with an error set.
                if (directory && directory->ReadFailed()) {
                    m_state = STATE_END;
                    return FailWith(m_error, ERR_READ_FAILED, static_cast<CZIPEntry*>(nullptr));
                }
                // The secondary directory is consulted after the primary one when that is
                // inconsistent. After the secondary, the walk ends.
                if (m_state == STATE_PRIMARY && m_primary && m_primary->IsInconsistent() && GetSecondaryDirectory())
                    m_state = STATE_SECONDARY;
                else
                    m_state = STATE_END;
                return nullptr;
            }
            return CheckCentralEntry(directory, index, info);
        }
        case STATE_RESYNC:
            Resynchronise();
            return nullptr;
        default:
            m_state = STATE_END;
            return nullptr;
    }
}

// Answers the record when it adds something to the local headers: state 1 when the local header
// differs from it in a compared field, state 2 when the header was not remembered but parses at
// the record's offset. A matching record, or one with no header behind it, gives null and the walk
// asks for the next.
CCDEntry* CZIPHandler::CheckCentralEntry(CZCDHandler* directory, u32 index, const ZIPEntryInfo& central) {
    const u64 offset = directory->RecordOffset(index);
    CLFHEntry* local = FindLocal(offset);
    u32 state = 1;
    if (local) {
        const ZIPEntryInfo* b = local->GetInfo();
        // Names are compared as bytes after their lengths agree, and an empty name skips memcmp,
        // whose pointers must be valid.
        bool same = central.flags == b->flags && central.method == b->method &&
                    central.compressedSize == b->compressedSize && central.uncompressedSize == b->uncompressedSize &&
                    central.nameLength == b->nameLength &&
                    (central.nameLength == 0 || memcmp(central.name, b->name, central.nameLength) == 0);
        if (same) return nullptr;
    } else {
        // The name is not needed past here: the parse may read the
        // directory again.
        if (!ParseLocal(offset)) return nullptr;
        state = 2;
    }
    // Only a record that is answered gets an entry of its own.
    CCDEntry* record = directory->RecordAt(index);
    if (!record) return FailWith(m_error, ERR_READ_FAILED, static_cast<CCDEntry*>(nullptr));
    record->SetState(state);
    return record;
}

CLFHEntry* CZIPHandler::ParseLocal(u64 offset) {
    // A header that fails gives its pieces back: a walk tried again does not
    // grow the pool.
    const ZipBlockPool::Mark mark = m_localPool.Here();
    CLFHEntry* entry =
        CZIPEntry::Make<CLFHEntry>(&m_localPool, this, m_context, m_archive, m_cache, offset, m_stopAtDescriptor);
    if (!entry) return nullptr;
    // Remembering also fails for an offset that is already listed, so each offset has one entry.
    if (!entry->Parse(m_lenient != 0, &m_localWindow) || !RememberLocal(entry)) {
        // The entry lives in the pool, so it is destroyed before its memory is rolled back.
        entry->Destroy();
        m_localPool.Rollback(mark);
        return nullptr;
    }
    return entry;
}

// Finds the first position whose offset is not below the given one; the list must be sorted. For
// offsets 10, 40 and 90, asking for 40 gives 1, 41 gives 2 and 100 gives 3, the count.
u32 CZIPHandler::LowerBound(u64 offset) const {
    u32 low = 0, high = m_locals.Count();
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (m_locals[mid].offset < offset)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

namespace {

// The multiplication spreads nearby offsets and the upper half of the product is masked, so the
// table size must be a power of two. Offset 1 gives 0x9E3779B9, which in a table of 16 is place 9.
u32 OffsetHash(u64 offset, u32 mask) { return static_cast<u32>((offset * 0x9E3779B97F4A7C15ull) >> 32) & mask; }

}  // namespace

// Returns the position in m_locals, or the count when the offset is not there. The hash index is
// tried first; without it a sorted list is searched by halves and an unsorted one from end to end.
u32 CZIPHandler::FindSlot(u64 offset) const {
    const u32 count = m_locals.Count();
    // Nothing is remembered above the highest offset (a forward walk meets
    // each header there first).
    if (count == 0 || offset > m_highestRemembered) return count;
    if (m_indexUsable) {
        const u32 size = m_localIndex.Count();
        if (size == 0) return count;
        // At most half full: the probe ends at a free place.
        const u32 mask = size - 1;
        for (u32 at = OffsetHash(offset, mask);; at = (at + 1) & mask) {
            const u32 held = m_localIndex[at];
            // Places hold the position plus one, so that zero can mean free.
            if (held == 0) return count;
            if (m_locals[held - 1].offset == offset) return held - 1;
        }
    }
    if (m_localsSorted) {
        const u32 at = LowerBound(offset);
        return at < count && m_locals[at].offset == offset ? at : count;
    }
    for (u32 i = 0; i < count; ++i)
        if (m_locals[i].offset == offset) return i;
    return count;
}

// Rebuilds the whole index from the list. On failure the index is marked unusable and lookups fall
// back on searching the list.
bool CZIPHandler::RefillIndex() {
    const u32 count = m_locals.Count();
    u64 size = m_localIndex.Count();
    // Keeps the table at most half full: nine entries exceed half of 16, so wanted doubles to 32.
    if (size < 16 || count > size / 2) {
        u64 wanted = 16;
        while (wanted < 2ull * count) wanted *= 2;
        // The limit keeps the size, and the mask made from it, within 32 bits.
        if (wanted > 0x80000000ull || !m_localIndex.Resize(wanted)) {
            m_indexUsable = 0;
            return false;
        }
        size = wanted;
    }
    memset(m_localIndex.Data(), 0, static_cast<size_t>(size) * sizeof(u32));
    const u32 mask = static_cast<u32>(size - 1);
    for (u32 i = 0; i < count; ++i) {
        u32 at = OffsetHash(m_locals[i].offset, mask);
        while (m_localIndex[at] != 0) at = (at + 1) & mask;
        m_localIndex[at] = i + 1;
    }
    m_indexUsable = 1;
    return true;
}

void CZIPHandler::SortLocals() {
    if (m_localsSorted) return;
    if (m_locals.Count() > 1)
        qsort(m_locals.Data(), m_locals.Count(), sizeof(LocalSlot), [](const void* a, const void* b) {
            // The offsets are compared and not subtracted, as a 64-bit difference does not fit the
            // int that qsort expects.
            const u64 x = static_cast<const LocalSlot*>(a)->offset;
            const u64 y = static_cast<const LocalSlot*>(b)->offset;
            return x < y ? -1 : x > y ? 1 : 0;
        });
    m_localsSorted = 1;
    // Sorting changes the positions that the index refers to.
    RefillIndex();
}

CLFHEntry* CZIPHandler::FindLocal(u64 offset) const {
    const u32 at = FindSlot(offset);
    return at < m_locals.Count() ? m_locals[at].entry : nullptr;
}

// Adds the entry to the list and the index together, or to neither. A false result leaves the
// entry with the caller, who must destroy it.
bool CZIPHandler::RememberLocal(CLFHEntry* entry) {
    LocalSlot slot = {entry->GetOffset(), entry};
    if (FindSlot(slot.offset) < m_locals.Count()) return false;
    const u32 count = m_locals.Count();
    // Entries met in offset order (a walk of the local headers) keep the list
    // sorted; others (a directory listing them in another order) are
    // appended and sorted when an ordered pass needs them.
    const bool inOrder = count == 0 || m_locals[count - 1].offset < slot.offset;
    if (!m_locals.Append(slot)) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    const u32 size = m_localIndex.Count();
    // A table of 16 takes the eighth entry directly (8 is half of 16); the ninth goes to
    // RefillIndex, which also enters the one just appended.
    if (m_indexUsable && size >= 16 && count + 1 <= size / 2) {
        const u32 mask = size - 1;
        u32 at = OffsetHash(slot.offset, mask);
        while (m_localIndex[at] != 0) at = (at + 1) & mask;
        m_localIndex[at] = count + 1;
    } else if (!RefillIndex()) {
        // Takes the append back, so the list does not keep an entry that the caller is about to
        // destroy.
        m_locals.Resize(count);
        return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    if (!inOrder) m_localsSorted = 0;
    if (count == 0 || slot.offset > m_highestRemembered) m_highestRemembered = slot.offset;
    return true;
}

// Remembered and retired entries alike are destroyed before the pool gives up the memory they
// stand in.
void CZIPHandler::ForgetEntries() {
    for (u32 i = 0; i < m_locals.Count(); ++i) m_locals[i].entry->Destroy();
    m_locals.Clear();
    m_localIndex.Free();
    m_localsSorted = 1;
    m_indexUsable = 1;
    for (u32 i = 0; i < m_retired.Count(); ++i) m_retired[i]->Destroy();
    m_retired.Clear();
    m_highestRemembered = ~0ull;
    m_localPool.Release();
}

bool CZIPHandler::IsStoredMethod(u16 method) const {
    for (u32 i = 0; i < m_storedMethods.Count(); ++i)
        if (m_storedMethods[i] == method) return true;
    return false;
}

// Returns a directory the caller owns, or null when none opens. The derived flag is all that
// separates the secondary directory from the primary.
CZCDHandler* CZIPHandler::OpenDirectory(bool derived) {
    if (!m_archive) return nullptr;
    CZCDHandler* directory = new CZCDHandler(this, m_context, m_lenient != 0);
    if (!directory) return nullptr;
    if (!directory->OpenFromEnd(m_archive, m_cache, m_trailingLimit, derived)) {
        delete directory;
        return nullptr;
    }
    return directory;
}

CZCDHandler* CZIPHandler::GetPrimaryDirectory() {
    if (!m_primary && !m_primaryTried) {
        // The attempt is marked before it is made, so a directory that failed to open is not
        // searched for again until the archive changes.
        m_primaryTried = 1;
        m_primary = OpenDirectory(false);
    }
    return m_primary;
}

CZCDHandler* CZIPHandler::GetSecondaryDirectory() {
    if (!m_secondary && !m_secondaryTried) {
        m_secondaryTried = 1;
        m_secondary = OpenDirectory(true);
    }
    return m_secondary;
}

// True when the directory lies at or after the walk's start and the offset is not below the first
// local header it names.
bool CZIPHandler::IsPastFirstEntry(CZCDHandler* directory, u64 start, u64 offset) const {
    return directory->GetStart() >= start && offset >= directory->FirstLocalOffset();
}

// The place itself is tried before the search, which is bounded by the resync window.
bool CZIPHandler::FindNextLocal(u64 from, u64* found) {
    u8 head[4];
    u64 got = 0;
    if (ZipReadAt(m_cache, m_archive, from, head, 4, &got) && got == 4 && ZipU32(head) == ZIP_SIG_LOCAL) {
        *found = from;
        return true;
    }
    return ZipFindSignature(m_cache, m_archive, from, m_resyncWindow, ZIP_SIG_LOCAL, false, found);
}

// Forward jumps are free; a jump back or to the same place uses up the flag. From 500, a jump to
// 800 leaves it unset, one to 200 sets it, and a second jump back is refused. This keeps a damaged
// archive from sending the walk round for ever.
bool CZIPHandler::JumpTo(u64 target, u8* usedFlag) {
    if (target <= m_current) {
        if (*usedFlag) return false;
        *usedFlag = 1;
    }
    m_current = target;
    return true;
}

void CZIPHandler::InconsistentPrimaryFallback() {
    CZCDHandler* secondary = GetSecondaryDirectory();
    if (!secondary) {
        m_state = STATE_PRIMARY;
        return;
    }
    u64 first = secondary->FirstLocalOffset();
    // The secondary directory's first header must lie beyond the last one stepped over. After a
    // header at 300, a first offset of 300 or less would repeat entries already walked.
    bool aboveLast = !m_advanced || first > m_lastLocal;
    // A jump to m_current is left out, since the walk has just failed there.
    if (aboveLast && first != m_current && JumpTo(first, &m_oneJump))
        m_state = STATE_LOCAL;
    else
        m_state = STATE_PRIMARY;
}

// Used after a central signature did not lead on to another local header. A consistent primary
// sends the walk to its first header if the jump is still allowed, and otherwise has its records
// reported.
void CZIPHandler::FallBackOnDirectories() {
    CZCDHandler* primary = GetPrimaryDirectory();
    if (!primary) {
        m_state = STATE_END;
    } else if (!primary->IsInconsistent()) {
        m_state = JumpTo(primary->FirstLocalOffset(), &m_primaryJump) ? STATE_LOCAL : STATE_PRIMARY;
    } else {
        InconsistentPrimaryFallback();
    }
}

// Decides where the walk goes after a place without a usable local header. A consistent primary
// directory whose first entry has been passed means the local headers are done. Otherwise the walk
// looks for more headers, behind a directory found here or at the offsets that the directories
// name.
void CZIPHandler::Resynchronise() {
    u8 head[4];
    u64 got = 0;
    bool central = ZipReadAt(m_cache, m_archive, m_current, head, 4, &got) && got == 4 &&
                   ZipU32(head) == ZIP_SIG_CENTRAL;
    CZCDHandler* primary = GetPrimaryDirectory();
    if (central) {
        if (primary && IsPastFirstEntry(primary, m_startOffset, m_current) && !primary->IsInconsistent()) {
            m_state = STATE_PRIMARY;
            return;
        }
        // Once this is set, CanReplace refuses changes until the next Rewind.
        m_resynchronised = 1;
        // A directory right here: the walk goes on after it.
        CZCDHandler* here = new CZCDHandler(this, m_context, m_lenient != 0);
        if (here) {
            u64 found = 0;
            bool opened = here->OpenAfterLocals(m_archive, m_cache, m_current);
            // The directory is opened just to learn its length. If it does not open, after equals
            // m_current and the test below sends the walk to the fallback.
            u64 after = m_current + (opened ? here->TotalSize() : 0);
            delete here;
            if (opened && after > m_current && FindNextLocal(after, &found) && found > m_current) {
                m_current = found;
                m_state = STATE_LOCAL;
                return;
            }
        }
        FallBackOnDirectories();
        return;
    }
    if (!primary) {
        m_state = STATE_END;
        return;
    }
    if (IsPastFirstEntry(primary, m_startOffset, m_current)) {
        if (!primary->IsInconsistent()) {
            m_state = STATE_PRIMARY;
            return;
        }
        m_resynchronised = 1;
        InconsistentPrimaryFallback();
        return;
    }
    // At or beyond the directory's start there are no more local headers to expect, so its records
    // are reported.
    if (m_current >= primary->GetStart()) {
        m_state = STATE_PRIMARY;
        return;
    }
    m_resynchronised = 1;
    // The walk is still below the first header the directory names, so this jump normally leads
    // forward.
    m_state = JumpTo(primary->FirstLocalOffset(), &m_primaryJump) ? STATE_LOCAL : STATE_PRIMARY;
}

// ---------------------------------------------------------------------------
// Replacement

bool CZIPHandler::IsOwnFile() {
    IScanObject* file = nullptr;
    IScanObject* root = nullptr;
    // The archive must be the outermost file itself and not an object inside another; two class
    // ids are accepted without that test.
    if (m_archive->GetFileObject(&file) && m_archive->GetRootObject(&root) && file && file == root) return true;
    u32 classId = m_archive->GetClassId();
    return classId == 91 || classId == 93;
}

// True when the entry shares bytes with a neighbour or its end cannot be trusted to be free. It
// uses LowerBound, so the locals must be sorted first.
bool CZIPHandler::Overlaps(CLFHEntry* local, CZCDHandler* primary) const {
    u64 offset = local->GetOffset();
    u64 end = offset + local->Extent();
    if (end < offset) return true;
    u32 at = LowerBound(offset);
    // No remembered entry below reaches into this one.
    for (u32 i = 0; i < at; ++i) {
        u64 below = m_locals[i].offset;
        u64 reach = below + m_locals[i].entry->Extent();
        // Each lower entry is tested, not just the nearest. With entries at 0 (extent 500) and 100
        // (extent 50), one at 200 is clear of the second but lies inside the first.
        if (reach < below || reach > offset) return true;
    }
    // Nor does one start inside it.
    if (at + 1 < m_locals.Count() && m_locals[at + 1].offset < end) return true;
    // The directory may name a header that the walk did not meet, so its next offset also bounds
    // the entry. Zero means there is none, and the directory's start takes over.
    u64 next = primary->NextLocalOffsetAfter(offset);
    if (next == 0) next = primary->GetStart();
    return next <= offset || end > next;
}

// A record that points at or beyond the directory's start could not be shifted along with the
// members.
bool CZIPHandler::HasRecordPastStart(CZCDHandler* primary) const {
    return primary->RecordCount() != 0 && primary->LastLocalOffset() >= primary->GetStart();
}

bool CZIPHandler::CanReplace(CZIPEntry* entry) {
    if (!entry || !m_archive) return false;
    u64 offset = entry->GetOffset();
    CLFHEntry* local = FindLocal(offset);
    CZCDHandler* primary = GetPrimaryDirectory();
    if (!local || !primary) return false;
    if (!IsOwnFile()) return false;
    if (!IsPastFirstEntry(primary, m_startOffset, offset)) return false;
    // Overlaps searches by halves and needs the order; entries met through the directory may have
    // been appended out of it.
    SortLocals();
    if (Overlaps(local, primary)) return false;
    if (HasRecordPastStart(primary)) return false;
    return !m_resynchronised && !primary->IsDamaged();
}

// The size is that of the whole archive, not of the copy: offset 300 and size 1000 save 700 bytes.
VirtualFile* CZIPHandler::SaveTail(u64 offset, u64 size) {
    return ZipCopyRange(m_context, m_archive, offset, size - offset);
}

bool CZIPHandler::RestoreTail(VirtualFile* saved, u64 offset, u64 size) {
    bool ok = m_archive->SetSize(size);
    const u32 piece = 0x8000;
    u8* buffer = static_cast<u8*>(EngineAlloc(piece));
    if (!buffer) return false;
    for (u64 at = offset; at < size;) {
        u64 n = size - at < piece ? size - at : piece;
        u64 got = 0;
        // The saved copy begins at offset, hence the subtraction. A piece that fails is noted and
        // the loop goes on, so as much as possible is put back.
        if (!saved->Read(at - offset, buffer, n, &got) || got != n || !ZipWriteAt(m_archive, at, buffer, n)) ok = false;
        at += n;
    }
    EngineFree(buffer);
    // A size change refused at first may be taken once the bytes are back.
    return m_archive->SetSize(size) && ok;
}

// Brings the list in line with bytes that moved by delta. The append comes first because it is the
// one step that can make this fail, and nothing has changed by then.
bool CZIPHandler::RefileLocals(u64 offset, i64 delta, CLFHEntry* removed) {
    if (removed && !m_retired.Append(removed)) return false;
    SortLocals();
    u32 at = LowerBound(offset);
    if (removed && at < m_locals.Count() && m_locals[at].entry == removed) m_locals.Remove(at, 1);
    // Entries above move together: the order holds.
    for (u32 i = LowerBound(offset + 1); delta != 0 && i < m_locals.Count(); ++i) {
        // Removing a member of 50 bytes at 100 gives a delta of -50, which wraps as an unsigned
        // value and takes the entry at 150 to 100.
        m_locals[i].entry->Relocate(static_cast<u64>(delta));
        m_locals[i].offset = m_locals[i].entry->GetOffset();
    }
    m_highestRemembered = m_locals.Count() ? m_locals[m_locals.Count() - 1].offset : ~0ull;
    // The index is hashed by offset, so moved entries have to be entered anew.
    RefillIndex();
    return true;
}

void CZIPHandler::UnfileLocals(u64 offset, i64 delta, CLFHEntry* removed) {
    SortLocals();
    // After a removal the following entry stands at offset itself and must move back too. Without
    // one, the entry at offset is the replaced member, which did not move.
    u32 first = removed ? LowerBound(offset) : LowerBound(offset + 1);
    for (u32 i = first; delta != 0 && i < m_locals.Count(); ++i) {
        m_locals[i].entry->Relocate(static_cast<u64>(-delta));
        m_locals[i].offset = m_locals[i].entry->GetOffset();
    }
    if (removed) {
        // The follower has left this offset by now, so LowerBound puts the removed entry back
        // ahead of it.
        LocalSlot slot = {offset, removed};
        // Room was there before: the insertion only fails without memory, and
        // then the entry stays retired (still destroyed with the handler).
        if (m_locals.Insert(LowerBound(offset), &slot, 1)) m_retired.Resize(m_retired.Count() - 1);
    }
    m_highestRemembered = m_locals.Count() ? m_locals[m_locals.Count() - 1].offset : ~0ull;
    RefillIndex();
}

namespace {

// Packs local time into the two 16-bit ZIP fields, with seconds in steps of two and years from
// 1980. 13:45:30 gives 26624 + 1440 + 15 = 28079; tm_year 100, tm_mon 0 and tm_mday 2 give 10240 +
// 32 + 2 = 10274. Both stay zero if the time cannot be had or lies before 1980.
void DosDateTime(u16* date, u16* time) {
    *date = 0;
    *time = 0;
    time_t now = CurrentTime();
    struct tm parts;
    if (!ConvertLocalTime(&now, &parts) || parts.tm_year < 80) return;
    *time = static_cast<u16>(parts.tm_hour * 2048 + parts.tm_min * 32 + parts.tm_sec / 2);
    *date = static_cast<u16>((parts.tm_year - 80) * 512 + (parts.tm_mon + 1) * 32 + parts.tm_mday);
}

}  // namespace

// Replaces a member's data, or removes the member when data and info are both null. It saves the
// bytes from the member onwards, moves what follows, refiles the entries, then writes the header,
// the data and the directory. A failure along the way undoes the steps that were taken.
bool CZIPHandler::ReplaceMember(CZIPEntry* entry, IScanObject* data, const ZIPEntryInfo* info) {
    if (!entry || !m_archive || !m_context || (data == nullptr) != (info == nullptr)) return false;
    CZCDHandler* primary = GetPrimaryDirectory();
    if (!primary) return false;
    u64 offset = entry->GetOffset();
    CLFHEntry* local = FindLocal(offset);
    CCDEntry* record = primary->FindRecord(offset);
    // The entry must still be the member at its offset (a removed member's
    // place belongs to the next one).
    if (!local || !record || (entry != local && entry != record)) return false;
    if (!CanReplace(entry) || !m_archive->OpenWrite()) return false;
    if (!primary->LoadTrailers()) return false;
    u64 oldSize = ZipArchiveSize(m_archive);
    u64 oldExtent = local->Extent();
    // The member must lie wholly inside the archive. Comparing with the difference avoids a sum
    // that could wrap.
    if (offset >= oldSize || oldExtent > oldSize - offset) return false;
    bool removal = data == nullptr;
    u32 oldState = m_state;

    primary->BeginChange();
    bool ok = true;
    if (!removal) {
        u16 date = 0, time = 0;
        if (!m_keepDate) DosDateTime(&date, &time);
        // Both headers are saved before they change, so that a failure can bring their old fields
        // back.
        ok = local->Save() && record->Save() && local->ApplyInfo(info, date, time) && record->ApplyInfo(info, date, time);
    }
    u64 newExtent = removal ? 0 : local->Extent();
    // The unsigned difference turns negative in the cast: an old extent of 100 and a new one of 80
    // give -20.
    i64 delta = static_cast<i64>(newExtent - oldExtent);
    u64 tail = offset + oldExtent;
    // Nothing below the member's offset changes, so the copy starts there.
    VirtualFile* saved = ok ? SaveTail(offset, oldSize) : nullptr;
    if (!saved) ok = false;
    bool refiled = false;
    bool removedRecord = false;
    // From the first size change or move on, a failure puts the saved bytes
    // back.
    bool touched = ok;
    // A growing archive needs its room before the move. With 1000 bytes, a member at 200 and an
    // extent going from 100 to 130, the size becomes 1030 and the bytes from 300 move to 330. A
    // shrinking archive is cut at the end instead.
    if (ok && delta > 0) ok = m_archive->SetSize(oldSize + static_cast<u64>(delta));
    if (ok && delta != 0) ok = MoveScanObjectRange(m_archive, tail, oldSize - tail, delta) == oldSize - tail;
    if (ok) {
        if (removal) {
            removedRecord = primary->RemoveRecord(offset);
            ok = removedRecord;
            // A walk about to step over the removed member parses the one
            // now in its place.
            if (ok && m_state == STATE_ADVANCE && m_current == offset) m_state = STATE_LOCAL;
        }
        ok = ok && RefileLocals(offset, delta, removal ? local : nullptr);
        // Tells the failure path whether the list and the directory offsets were shifted and have
        // to be shifted back.
        refiled = ok;
        if (ok) primary->Shift(offset, delta);
    }
    if (ok && !removal) ok = local->WriteLocal(data);
    // The directory is written after the member because its offsets are final by then. Setting the
    // size cuts off what a shorter archive leaves behind.
    if (ok) ok = primary->WriteDirectory() && m_archive->SetSize(primary->GetStart() + primary->TotalSize());

    if (ok) {
        primary->EndChange();
        local->Forget();
    } else {
        // The bytes come back first, then the entry list, the directory and the header fields,
        // each undone as far as it was changed.
        if (touched) RestoreTail(saved, offset, oldSize);
        if (refiled) UnfileLocals(offset, delta, removal ? local : nullptr);
        primary->UndoChange(offset, refiled ? delta : 0, removedRecord ? record : nullptr);
        local->Restore();
        m_state = oldState;
    }
    delete saved;
    // The window and the archive's cache may hold bytes from before the change, whether it
    // succeeded or was undone, so both are dropped.
    m_localWindow.Forget();
    if (m_cache->IsEnabled()) {
        m_cache->Invalidate();
        m_cache->SetObjectSize(ZipArchiveSize(m_archive));
    }
    return ok;
}
