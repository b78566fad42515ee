/*
 * Reads a scanned object through three sources: a private region in memory, the base class's
 * window, and the object itself. A region is loaded from the object's bytes, from a directory
 * entry or from a document stream; once loaded, its bytes take the place of the object's at the
 * offsets it covers, so patches show up in later reads. The constructor also allocates the
 * sampling tables that entry-point analysis fills, sized by the database. That analysis has to run
 * before the entry offset and section queries, which use the values and the handler it leaves
 * behind.
 */
#include "scanaccess/objects/file_buffer_plus.h"

#include <cstring>

#include "database/query/query_interfaces.h"
#include "formats/identify/format_handler_interfaces.h"
#include "formats/identify/type_identify.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/host_services.h"
#include "runtime/host/parameter_handler.h"
#include "runtime/text/path_routines.h"
#include "runtime/host/scan_monitor.h"
#include "scanaccess/objects/disk_sector_access.h"
#include "scanaccess/objects/document_storage.h"
#include "scanaccess/objects/sampling_table.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// Offsets are unsigned, but callers may compute them with signed arithmetic; a set top bit is
// taken as a position before the start.
bool IsNegative(u64 offset) { return static_cast<i64>(offset) < 0; }

// Upper bound of one sampling table in bytes.
const u64 kMaxSampleTableBytes = 0x10000000;

const u16 kDocumentKindWithoutEntries = 4;
// Events of these two kinds carry the object's full name when the caller supplies no data of its
// own.
const u32 kFullNameEventKindA = 1;
const u32 kFullNameEventKindB = 6;

IMemoryManager* MemoryOf(EngineContext* context) { return context ? context->memoryManager : nullptr; }

// Both bounds are inclusive, and a maximum of 0 means no upper bound.
bool SizeInRange(u32 size, u32 minSize, u32 maxSize) {
    if (size < minSize) return false;
    return maxSize == 0 || size <= maxSize;
}

// A name the host wrote into a buffer of DOCUMENT_NAME_CAPACITY bytes,
// cleared before and terminated after the call.
struct HostName {
    char text[DOCUMENT_NAME_CAPACITY];
    HostName() { text[0] = 0; }
    char* Prepare() {
        memset(text, 0, sizeof text);
        return text;
    }
    const char* Done() {
        text[sizeof text - 1] = 0;
        return text;
    }
};

}  // namespace

FileBufferPlus::FileBufferPlus(IScanObject* viewed, ITypeIdentify* types, void* /*unused*/,
                               EngineContext* engineContext, IHostServices* hostServices, IDatabase* db,
                               bool noCache)
    : FilterFileBuffer(viewed, types, nullptr, noCache),
      database(db),
      context(engineContext),
      host(hostServices),
      regionLoaded(0),
      emulationEnd(0),
      regionBase(0),
      regionLength(0),
      documentStorage(nullptr),
      reserved8372(0),
      sampleRows(nullptr),
      flagRows(nullptr),
      samples(nullptr),
      flags(nullptr),
      typeCode(0),
      dosEntry(0),
      dosCS(0),
      dosIP(0),
      dosSS(0),
      dosSP(0),
      dosHeaderParagraphs(0),
      reserved8414(0),
      exeEntry(0),
      elfHandler(nullptr) {
    // The flag is withdrawn while the tables are built, so a failed allocation leaves the object
    // marked invalid. Blocks allocated up to then stay in the members for the destructor.
    if (valid) {
        region.SetContext(context);
        valid = 0;
        if (BuildSampleTables()) valid = 1;
    }
    // Without an identifier a special code stands in for the type mask.
    typeCode = types ? types->GetFileTypeMask() : TYPE_CODE_NO_IDENTIFIER;
}

FileBufferPlus::~FileBufferPlus() {
    // Also handles tables that were only partly built, since each block is tested for null.
    FreeSampleTables();
    if (diskAccess) {
        diskAccess->Release();
        diskAccess = nullptr;
    }
    FreeRegionBuffer();
}

// Each row-pointer block starts with one hidden word before the pointers the
// record shows: the column count in the sample rows' block and the row count
// in the flag rows' block, so that the tables know their own size.
bool FileBufferPlus::BuildSampleTables() {
    // Having no database, or a table without rows or columns, is not an error: the object works
    // without sampling and the row and column counts read as 0.
    if (!database) return true;
    SamplingTable table;
    if (!table.Load(database) || !table.HasDimensions()) return true;
    if (table.rows == 0 || table.columns == 0) return true;
    // Computed in 64 bits so that large dimensions cannot wrap before the limit is tested. A table
    // of 10 rows and 50 columns has 500 cells, which take 1000 bytes of samples and 2000 bytes of
    // flags.
    u64 cells = static_cast<u64>(table.rows) * table.columns;
    u64 rowBytes = (static_cast<u64>(table.rows) + 1) * sizeof(void*);
    // The flags use four bytes a cell and the samples two, so testing the flags covers both.
    // Passing this test also makes the narrowing to 32 bits below lossless.
    if (cells * sizeof(u32) > kMaxSampleTableBytes || rowBytes > kMaxSampleTableBytes) return false;
    IMemoryManager* memory = MemoryOf(context);
    if (!memory) return false;
    void** sampleBlock = static_cast<void**>(memory->Allocate(static_cast<u32>(rowBytes)));
    if (!sampleBlock) return false;
    sampleBlock[0] = WordAddress<void>(static_cast<addr_word>(table.columns));
    // Stored at once, before the next allocation can fail, so that FreeSampleTables finds the
    // block.
    sampleRows = reinterpret_cast<u16**>(sampleBlock + 1);
    void** flagBlock = static_cast<void**>(memory->Allocate(static_cast<u32>(rowBytes)));
    if (!flagBlock) return false;
    flagBlock[0] = WordAddress<void>(static_cast<addr_word>(table.rows));
    flagRows = reinterpret_cast<u32**>(flagBlock + 1);
    samples = static_cast<u16*>(memory->Allocate(static_cast<u32>(cells * sizeof(u16))));
    if (!samples) return false;
    flags = static_cast<u32*>(memory->Allocate(static_cast<u32>(cells * sizeof(u32))));
    if (!flags) return false;
    memset(samples, 0, static_cast<size_t>(cells * sizeof(u16)));
    memset(flags, 0, static_cast<size_t>(cells * sizeof(u32)));
    // The cells lie in one block, row after row: with 50 columns, row 3 starts at cell 150.
    for (u32 r = 0; r < table.rows; ++r) {
        sampleRows[r] = samples + static_cast<u64>(r) * table.columns;
        flagRows[r] = flags + static_cast<u64>(r) * table.columns;
    }
    return true;
}

u32 FileBufferPlus::SampleTableRows() const {
    // Index -1 reaches the hidden word in front of the pointers. The flag cells are tested too,
    // because the row pointers are not filled in until every allocation has succeeded.
    return flagRows && flags ? static_cast<u32>(AddressWord(reinterpret_cast<void* const*>(flagRows)[-1])) : 0;
}

u32 FileBufferPlus::SampleTableColumns() const {
    return sampleRows && samples ? static_cast<u32>(AddressWord(reinterpret_cast<void* const*>(sampleRows)[-1])) : 0;
}

void FileBufferPlus::FreeSampleTables() {
    IMemoryManager* memory = MemoryOf(context);
    // The members point one word past the start of their blocks, so the allocated address has to
    // be restored before it is freed.
    void* blocks[] = {sampleRows ? reinterpret_cast<void**>(sampleRows) - 1 : nullptr,
                      flagRows ? reinterpret_cast<void**>(flagRows) - 1 : nullptr, samples, flags};
    for (void* block : blocks)
        if (block && memory) memory->Free(block);
    // Cleared so that the row and column counts read as 0 and a second call frees nothing.
    sampleRows = nullptr;
    flagRows = nullptr;
    samples = nullptr;
    flags = nullptr;
}

// ---- byte access ----

const u8* FileBufferPlus::RegionBytes(u32* span) {
    *span = 0;
    if (!regionLoaded) return nullptr;
    // The view may refer to data outside the region's own storage, so it is switched back and then
    // checked before the pointer is handed out.
    region.UseOwnData();
    if (!region.Own() || !region.ViewIsOwn()) return nullptr;
    // The usable span is the smallest of the recorded length, the buffer's length and its
    // capacity, so a caller that respects it stays inside the storage.
    u32 usable = regionLength;
    if (usable > region.Length()) usable = region.Length();
    if (usable > region.OwnCapacity()) usable = region.OwnCapacity();
    *span = usable;
    return region.Own();
}

bool FileBufferPlus::InRegion(u64 offset, u32 width, u32* at) {
    if (!regionLoaded || offset < regionBase) return false;
    u64 relative = offset - regionBase;
    // Comparing with the remaining length avoids a sum that could wrap. For a region of 100 bytes
    // at 1000, two bytes at 1098 fit and two bytes at 1099 do not.
    if (relative >= regionLength || width > regionLength - relative) return false;
    *at = static_cast<u32>(relative);
    return true;
}

bool FileBufferPlus::InWindow(u64 offset, u32 width) const {
    // The offset is tested first, so the subtraction cannot go below zero.
    return windowData && offset <= windowLength && width <= windowLength - offset;
}

// Tries the region, then the base class; without a region the window comes first. Bit 1 is added
// to `errorFlags` rather than assigned, so a caller can make several reads and test the flags once
// at the end.
u8 FileBufferPlus::GetByte(u64 offset, u32* errorFlags) {
    if (IsNegative(offset)) {
        if (errorFlags) *errorFlags |= 1;
        return 0;
    }
    if (regionLoaded) {
        if (offset >= size) {
            if (errorFlags) *errorFlags |= 1;
            return 0;
        }
        u32 at = 0;
        if (InRegion(offset, 1, &at)) {
            u32 span = 0;
            const u8* bytes = RegionBytes(&span);
            if (bytes && at < span) return bytes[at];
        }
        return FilterFileBuffer::GetByte(offset, errorFlags);
    }
    // With case folding on, the window is bypassed and the base class delivers the byte.
    if (!FoldsCase() && offset < windowLength && windowData) return windowData[offset];
    return FilterFileBuffer::GetByte(offset, errorFlags);
}

u16 FileBufferPlus::GetWord(u64 offset) {
    if (IsNegative(offset)) return 0;
    // Starts as zero, so a byte the read below does not deliver counts as 0.
    u8 bytes[2] = {0, 0};
    if (regionLoaded) {
        if (offset >= size) return 0;
        u32 at = 0;
        u32 span = 0;
        // The region is used if it holds both bytes. A word that straddles its edge is read whole
        // through FileBuffer::Read.
        const u8* own = InRegion(offset, 2, &at) ? RegionBytes(&span) : nullptr;
        if (own && at + 2 <= span) return static_cast<u16>(own[at] | own[at + 1] << 8);
    } else if (!FoldsCase() && InWindow(offset, 2)) {
        return static_cast<u16>(windowData[offset] | windowData[offset + 1] << 8);
    }
    FileBuffer::Read(offset, bytes, 2);
    return static_cast<u16>(bytes[0] | bytes[1] << 8);
}

u32 FileBufferPlus::GetDword(u64 offset) {
    if (IsNegative(offset)) return 0;
    u8 bytes[4] = {0, 0, 0, 0};
    // Points at the four bytes wherever they lie, in the region, the window or the local copy, so
    // they are put together in one place at the end.
    const u8* from = bytes;
    if (regionLoaded) {
        if (offset >= size) return 0;
        u32 at = 0;
        u32 span = 0;
        const u8* own = InRegion(offset, 4, &at) ? RegionBytes(&span) : nullptr;
        if (own && at + 4 <= span)
            from = own + at;
        else
            FileBuffer::Read(offset, bytes, 4);
    } else if (!FoldsCase() && InWindow(offset, 4)) {
        from = windowData + offset;
    } else {
        FileBuffer::Read(offset, bytes, 4);
    }
    return static_cast<u32>(from[0]) | static_cast<u32>(from[1]) << 8 | static_cast<u32>(from[2]) << 16 |
           static_cast<u32>(from[3]) << 24;
}

// Answers the number of bytes delivered, which is less than `length` at the end of the object or
// after a short read. Callers must compare the two when they need the full amount.
u32 FileBufferPlus::ReadBytes(u64 offset, void* destination, u32 length) {
    if (IsNegative(offset) || !destination) return 0;
    if (!regionLoaded && !FoldsCase() && InWindow(offset, length)) {
        memcpy(destination, windowData + offset, length);
        return length;
    }
    if (offset >= size) return 0;
    if (length > size - offset) length = static_cast<u32>(size - offset);
    if (!regionLoaded) return FilterFileBuffer::Read(offset, destination, length);
    // As GetByte reads each byte: the region's own bytes where they cover
    // it, the object's elsewhere.
    const u8* own = nullptr;
    u32 covered = 0;
    // The region is consulted when the two ranges overlap; otherwise `covered` stays 0 and the
    // loop reads everything from the object.
    if (offset < regionBase + regionLength && regionBase < offset + length) own = RegionBytes(&covered);
    u8* out = static_cast<u8*>(destination);
    u32 done = 0;
    // Each round takes one stretch from one source. With a region of 50 bytes at 100, reading 80
    // bytes from 90 takes 10 from the object, 50 from the region and 20 from the object.
    while (done < length) {
        const u64 at = offset + done;
        u32 n = length - done;
        if (at >= regionBase && at - regionBase < covered) {
            const u32 relative = static_cast<u32>(at - regionBase);
            if (n > covered - relative) n = covered - relative;
            memcpy(out + done, own + relative, n);
        } else {
            // Stops an object read at the start of the region, so that the next round takes the
            // region's bytes.
            if (covered && at < regionBase && regionBase - at < n) n = static_cast<u32>(regionBase - at);
            const u32 got = FilterFileBuffer::Read(at, out + done, n);
            // The bytes delivered so far are contiguous from the start, so the count remains
            // meaningful.
            if (got < n) return done + got;
        }
        done += n;
    }
    return length;
}

// ---- region ----

bool FileBufferPlus::LoadRegion(RegionState* state, const RegionRequest* request, u64 offset) {
    if (!request || !EnsureRegionBuffer()) return false;
    // The request is an upper wish: it is cut to the maximum region length and then to what is
    // left of the object. An offset at or past the end fails instead of giving an empty region.
    u32 wanted = request->wanted;
    if (wanted > REGION_MAX_LENGTH) wanted = REGION_MAX_LENGTH;
    if (region.WantedCapacity() < wanted && !ReserveRegionBuffer(wanted)) return false;
    if (offset >= size || wanted > size - offset) {
        if (offset >= size) return false;
        wanted = static_cast<u32>(size - offset);
    }
    // Cleared before the buffer is overwritten, so a failure from here on leaves no region rather
    // than an old range over new bytes.
    regionLoaded = 0;
    if (ReadIntoRegion(offset, &region, wanted) != wanted) return false;
    // The region keeps its own copy: the cache may drop the page it came from.
    region.UseOwnData();
    if (wanted && (!region.ViewIsOwn() || region.Length() < wanted)) return false;
    regionLength = wanted;
    if (state) state->regionLength = wanted;
    regionBase = offset;
    // A request for 0 bytes succeeds but leaves no region loaded.
    regionLoaded = wanted > 0 ? 1 : 0;
    return true;
}

u32 FileBufferPlus::ReadIntoRegion(u64 offset, CManagedBuffer* buffer, u32 length) {
    if (IsNegative(offset) || offset >= size) return 0;
    if (length > size - offset) length = static_cast<u32>(size - offset);
    return FilterFileBuffer::ReadManaged(offset, buffer, length);
}

// Byte 1 of the patch is the count and the data starts at byte 2, each byte combined with `mask`
// by XOR: 0x10 with mask 0xFF is stored as 0xEF. The change stays in the region's memory and the
// object is not written.
bool FileBufferPlus::PatchRegion(const u8* patch, u64 offset, u8 mask) {
    if (!patch || !regionLoaded) return false;
    u32 count = patch[1];
    if (offset < regionBase) return false;
    u64 relative = offset - regionBase;
    // The whole range is checked before the first byte is stored, so a patch is applied completely
    // or not at all.
    if (relative > regionLength || count > regionLength - relative) return false;
    u32 span = 0;
    u8* own = const_cast<u8*>(RegionBytes(&span));
    if (!own || relative + count > span) return false;
    for (u32 i = 0; i < count; ++i) own[relative + i] = static_cast<u8>(patch[2 + i] ^ mask);
    return true;
}

bool FileBufferPlus::UpperCaseRegion() {
    if (!regionLoaded) return false;
    region.SetUpperCase(true);
    return true;
}

bool FileBufferPlus::ReserveRegionBuffer(u32 bytes) {
    // A reallocation gives up the loaded bytes.
    if (!region.Own() || region.OwnCapacity() < bytes) regionLoaded = 0;
    return region.Reserve(bytes);
}

bool FileBufferPlus::EnsureRegionBuffer() { return region.Allocate(); }

void FileBufferPlus::FreeRegionBuffer() {
    region.Free(regionLoaded != 0);
    // The region's bytes are gone with the storage.
    regionLoaded = 0;
}

void FileBufferPlus::ClearRegion() {
    FreeRegionBuffer();
    regionLoaded = 0;
}

// ---- stream and entry search ----

template <typename Fill>
bool FileBufferPlus::FillRegion(u64 base, Fill fill, RegionState* state, u32* length) {
    // Shared by the entry and stream searches: `fill` writes up to the offered capacity and
    // answers its count, and the result becomes the region at `base`. Unlike LoadRegion, an empty
    // result still counts as loaded, though it covers no offset.
    if (!EnsureRegionBuffer()) return false;
    // The wanted capacity may exceed what is allocated, and the callback must not be offered more
    // than exists.
    u32 capacity = region.WantedCapacity();
    if (capacity > region.OwnCapacity()) capacity = region.OwnCapacity();
    u8* own = region.PrepareFill(capacity);
    if (!own) return false;
    u32 count = fill(own, capacity);
    // A host may report more than it was allowed to write.
    if (count > capacity) count = capacity;
    region.SetLength(count);
    regionBase = base;
    regionLength = count;
    regionLoaded = 1;
    if (state) state->regionLength = count;
    if (length) *length = count;
    return true;
}

// `index` is the resume position between calls. With matches at 2 and 5, a start at 0 finds 2 and
// leaves 3, the next call finds 5 and leaves 6, and a third answers false. On failure the index is
// unchanged.
bool FileBufferPlus::LoadNextMatchingEntry(RegionState* state, const char* pattern, u64* base, u16* index,
                                           u32 minSize, u32 maxSize, u32* foundIndex, u32* length) {
    if (!pattern || !index) return false;
    IEntryDirectory* directory = GetEntryDirectory();
    if (!directory || directory->GetKind() <= kDocumentKindWithoutEntries) return false;
    HostName name;
    IEntryStream* stream = nullptr;
    u32 found = 0;
    if (HasWildcards(pattern)) {
        u16 count = directory->GetEntryCount();
        // The counter is wider than the 16-bit count, so it cannot wrap. The loop goes on past a
        // match that cannot be opened.
        for (u32 i = *index; i < count && !stream; ++i) {
            directory->GetEntryName(static_cast<u16>(i), name.Prepare());
            const char* text = name.Done();
            if (!text[0] || !MatchWildcard(text, pattern, true)) continue;
            if (!SizeInRange(directory->GetEntrySize(text), minSize, maxSize)) continue;
            stream = directory->OpenEntry(text);
            found = i;
        }
    } else {
        // An exact name can match once. The first success leaves the index above 0, so a caller
        // looping until false stops here.
        if (*index != 0) return false;
        u16 at = directory->Find(pattern);
        if (at == DOCUMENT_NO_INDEX) return false;
        if (!SizeInRange(directory->GetEntrySize(pattern), minSize, maxSize)) return false;
        stream = directory->OpenEntry(pattern);
        found = at;
    }
    if (!stream) return false;
    // An entry has no position of its own in the object, so its bytes are laid over offset 0 and
    // read from there.
    bool loaded =
        FillRegion(0, [stream](u8* destination, u32 maximum) { return stream->Read(destination, maximum); },
                   state, length);
    // Released before the result is looked at, so the failing path gives the reference back as
    // well.
    stream->Release();
    if (!loaded) return false;
    if (base) *base = 0;
    if (foundIndex) *foundIndex = found;
    *index = static_cast<u16>(found + 1);
    return true;
}

// Follows the same index protocol as LoadNextMatchingEntry, but over the storage's streams, and
// places the region at the stream's real position in the object.
bool FileBufferPlus::LoadNextMatchingStream(RegionState* state, const char* pattern, u64* base, u16* index,
                                            u32 minSize, u32 maxSize, u32 readArgument, u32* length,
                                            u32* foundIndex) {
    if (!pattern || !index) return false;
    IDocumentStorage* storage = GetDocumentStorage();
    if (!storage || storage->IsUnusable() != 0) return false;
    HostName name;
    u32 found = 0;
    bool any = false;
    if (HasWildcards(pattern)) {
        u16 count = storage->GetStreamCount();
        for (u32 i = *index; i < count && !any; ++i) {
            storage->GetStreamName(static_cast<u16>(i), name.Prepare());
            const char* text = name.Done();
            if (!text[0] || !MatchWildcard(text, pattern, true)) continue;
            if (!SizeInRange(storage->GetStreamSize(static_cast<u16>(i)), minSize, maxSize)) continue;
            found = i;
            any = true;
        }
    } else {
        if (*index != 0) return false;
        u16 at = storage->Find(pattern);
        if (at == DOCUMENT_NO_INDEX) return false;
        if (!SizeInRange(storage->GetStreamSize(at), minSize, maxSize)) return false;
        found = at;
        any = true;
    }
    if (!any) return false;
    u16 stream = static_cast<u16>(found);
    // Used as the region's base, so byte n of the stream is read at this offset plus n.
    u64 offset = storage->GetStreamOffset(stream);
    bool loaded = FillRegion(
        offset,
        [storage, stream, readArgument](u8* destination, u32 maximum) {
            return storage->ReadStream(stream, destination, maximum, readArgument);
        },
        state, length);
    if (!loaded) return false;
    if (base) *base = offset;
    if (foundIndex) *foundIndex = found;
    *index = static_cast<u16>(found + 1);
    return true;
}

IDocumentStorage* FileBufferPlus::GetDocumentStorage() {
    // Asked for on first use and kept. While the identifier has no storage yet, each call asks
    // again.
    if (!documentStorage && typeIdentify) documentStorage = typeIdentify->GetStorage();
    return documentStorage;
}

IEntryDirectory* FileBufferPlus::GetEntryDirectory() {
    if (!object) return nullptr;
    void* found = nullptr;
    // The object's own directory is preferred; the document storage is asked when the object does
    // not offer one.
    if (object->QueryInterface(IID_ENTRY_SOURCE, &found) != RESULT_OK || !found) {
        found = nullptr;
        IDocumentStorage* storage = GetDocumentStorage();
        if (!storage || storage->QueryInterface(IID_STORAGE_ENTRY_SOURCE, &found) != RESULT_OK || !found)
            return nullptr;
    }
    IEntrySource* source = static_cast<IEntrySource*>(found);
    IEntryDirectory* directory = source->GetDirectory();
    // Gives back the reference from QueryInterface. The directory itself is passed on as the
    // source returned it, and the searches above do not release it.
    source->Release();
    return directory;
}

// ---- entry points and sections ----

bool FileBufferPlus::ComputeDosEntryOffset(u64* out) {
    if (!(typeCode & TYPE_BIT_MZ)) return false;
    dosCS = GetWord(22);
    dosIP = GetWord(20);
    dosSS = GetWord(14);
    dosSP = GetWord(16);
    dosHeaderParagraphs = GetWord(8);
    // The remainder applies the 1 MB wrap that AnalyseEntryPoint does by subtraction. CS 0x10, IP
    // 0x20 and 0x20 header paragraphs give 0x120 + 0x200 = 0x320.
    dosEntry = ((static_cast<u64>(dosCS) * 16 + dosIP) % 0x100000) + 16ull * dosHeaderParagraphs;
    if (out) *out = dosEntry;
    return true;
}

bool FileBufferPlus::GetExeEntryOffset(u64* out) {
    if (!(typeCode & TYPE_BIT_MZ)) return false;
    // For a plain DOS program the answer is still true but `out` is left alone, so the caller
    // should set it beforehand. The value comes from AnalyseEntryPoint and is 0 until that has
    // run.
    if (out && (typeCode & (TYPE_BIT_NE | TYPE_BIT_PE | TYPE_BIT_PE_LIBRARY | TYPE_BIT_LE)))
        *out = exeEntry;
    return true;
}

i32 FileBufferPlus::ResolveSection(i32 selector, u32 fileOffset) {
    // The handler is set by AnalyseEntryPoint for PE files, so without that step no section can be
    // resolved.
    if (!peHandler) return -1;
    u32 count = peHandler->GetSectionCount();
    if (count == 0) return -1;
    // Selector -1 asks for the last section with raw data, 0 for the one holding `fileOffset`, and
    // positive values count from 1. With 5 sections, selector 5 gives index 4 and 6 gives -1.
    if (selector == -1) return static_cast<i32>(peHandler->GetLastRawSection());
    if (selector == 0) return peHandler->FindSectionByOffset(fileOffset);
    if (selector > 0 && static_cast<u32>(selector) <= count) return selector - 1;
    return -1;
}

void FileBufferPlus::ReportEvent(u16 kind, u32 value, bool useData, void* data, bool useExtra, void* extra) {
    // Events go out when the host's mode flag is 0, the scan-events parameter is set and a
    // reporter exists; otherwise the call does nothing.
    if (!context || !context->host || context->host->GetModeFlag() != 0) return;
    if (!context->parameters || !context->parameters->GetParameter(PARAM_SCAN_EVENTS, nullptr, nullptr)) return;
    if (!reporter) return;
    ScanEventRecord record;
    record.size = sizeof record;
    record.value = static_cast<u16>(value);
    record.data = nullptr;
    record.extra = nullptr;
    // Lives on this stack frame, so the name in the record is valid during the reporter call and
    // not after it.
    char name[DOCUMENT_NAME_CAPACITY];
    if (useData) {
        record.data = data;
    } else if (kind == kFullNameEventKindA || kind == kFullNameEventKindB) {
        // Measuring at most 4095 characters leaves room for the terminator, so a longer name is
        // cut and a missing one becomes an empty string.
        size_t length = fullName ? strnlen(fullName, sizeof name - 1) : 0;
        if (length) memcpy(name, fullName, length);
        name[length] = 0;
        record.data = name;
    }
    if (useExtra) record.extra = extra;
    reporter->ReportEvent(SCAN_EVENT_REPORT, kind, &record);
}
