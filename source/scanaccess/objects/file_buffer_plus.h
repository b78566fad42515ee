// The scanned-object record the signature machine works on: a filtered view
// with the object's file-type mask, the engine context, the database, a loaded
// region that overlays the object, stream and entry search in compound
// documents, the DOS entry fields and the entry-point sampling tables. The
// host and the library share the record, so its byte layout is fixed.
#pragma once

#include "scanaccess/cache/filter_file_buffer.h"
#include "scanaccess/cache/managed_buffer.h"

class IDatabase;
class IResultSet;
class IHostServices;
class IDocumentStorage;
class IEntryDirectory;
class IELFHandler;
struct EngineContext;

// What a caller asks of FileBufferPlus::LoadRegion: the u16 at byte 2 is the
// number of bytes wanted.
struct RegionRequest {
    u16 reserved;
    u16 wanted;
};

static_assert(sizeof(RegionRequest) == 4, "RegionRequest layout");

// The caller's region state: receives the number of bytes a load delivered.
struct RegionState {
    u32 regionLength;
};

static_assert(sizeof(RegionState) == 4, "RegionState layout");

// The record of a scan event (event 42) sent through the reporter.
struct ScanEventRecord {
    u16 size;  // 12
    u16 value;
    void* data;
    void* extra;
};

HOST_LAYOUT_ASSERT(sizeof(ScanEventRecord) == 12, "ScanEventRecord layout");
HOST_LAYOUT_ASSERT(offsetof(ScanEventRecord, data) == 4, "ScanEventRecord layout");
HOST_LAYOUT_ASSERT(offsetof(ScanEventRecord, extra) == 8, "ScanEventRecord layout");

const u32 SCAN_EVENT_REPORT = 42;
const u32 PARAM_SCAN_EVENTS = 605;
// Type code of a record built without a file-type identifier.
const u32 TYPE_CODE_NO_IDENTIFIER = 0x100004;
// A region holds at most this many bytes.
const u32 REGION_MAX_LENGTH = 0xFF00;

// FileTypeMask bits the record and its sampler test.
enum RecordTypeBits : u32 {
    TYPE_BIT_BOOT = 0x1,
    TYPE_BIT_DISK = 0x2,
    TYPE_BIT_COM = 0x4,
    TYPE_BIT_DEVICE_DRIVER = 0x8,  // first double word all ones
    TYPE_BIT_MZ = 0x10,
    TYPE_BIT_NE = 0x20,
    TYPE_BIT_PE = 0x40,
    TYPE_BIT_LE = 0x800,
    TYPE_BIT_ELF = 0x10000,
    TYPE_BIT_PE_LIBRARY = 0x400000,
};

// Status values of the object analyses.
enum AnalyseStatus : u32 {
    ANALYSE_DONE = 0,
    ANALYSE_PARTIAL = 1,  // boot sampling failed but the disk reports flag 16; no active partition
    ANALYSE_FAILED = 2,
    ANALYSE_NO_MEMORY = 4,
    ANALYSE_NO_DISK = 6,
    ANALYSE_WRONG_TYPE = 11,
    ANALYSE_EMPTY = 13,
};

class FileBufferPlus : public FilterFileBuffer {
public:
    // `unused` is not read: the view gets no name argument.
    FileBufferPlus(IScanObject* viewed, ITypeIdentify* types, void* unused, EngineContext* engineContext,
                   IHostServices* hostServices, IDatabase* db, bool noCache);
    ~FileBufferPlus() override;
    FileBufferPlus(const FileBufferPlus&) = delete;
    FileBufferPlus& operator=(const FileBufferPlus&) = delete;

    // Byte access, through the region where it covers the offset.
    u8 GetByte(u64 offset, u32* errorFlags);
    u16 GetWord(u64 offset);
    u32 GetDword(u64 offset);
    u32 ReadBytes(u64 offset, void* destination, u32 length);

    // Region.
    bool LoadRegion(RegionState* state, const RegionRequest* request, u64 offset);
    u32 ReadIntoRegion(u64 offset, CManagedBuffer* buffer, u32 length);
    // patch: byte 1 = count n, bytes 2..n+1 the data, written XOR mask.
    bool PatchRegion(const u8* patch, u64 offset, u8 mask);
    bool UpperCaseRegion();
    bool ReserveRegionBuffer(u32 bytes);
    bool EnsureRegionBuffer();
    void FreeRegionBuffer();
    void ClearRegion();
    bool IsRegionLoaded() const { return regionLoaded != 0; }

    // Stream and entry search: each call loads the next match at or after
    // *index as the region and leaves *index past it.
    bool LoadNextMatchingEntry(RegionState* state, const char* pattern, u64* base, u16* index, u32 minSize,
                               u32 maxSize, u32* foundIndex, u32* length);
    bool LoadNextMatchingStream(RegionState* state, const char* pattern, u64* base, u16* index, u32 minSize,
                                u32 maxSize, u32 readArgument, u32* length, u32* foundIndex);
    IDocumentStorage* GetDocumentStorage();
    IEntryDirectory* GetEntryDirectory();

    // Entry points and sections.
    bool ComputeDosEntryOffset(u64* out);
    bool GetExeEntryOffset(u64* out);
    i32 ResolveSection(i32 selector, u32 fileOffset);

    void ReportEvent(u16 kind, u32 value, bool useData, void* data, bool useExtra, void* extra);

    // Entry-point sampler.
    bool AnalyseEntryPoint();
    void FollowDosJumps(u64 offset, u32 row);
    u32 AnalyseBootObject();
    u32 AnalyseDiskObject();
    u32 AnalyseObject();
    u32 SelectActivePartition();
    bool IsComFile();
    // Dimensions of the sampling tables; 0 without tables.
    u32 SampleTableRows() const;
    u32 SampleTableColumns() const;

    IDatabase* database;
    EngineContext* context;
    CManagedBuffer region;
    IHostServices* host;
    u32 regionLoaded;
    u64 emulationEnd;  // cleared at construction
    u64 regionBase;
    u32 regionLength;
    IDocumentStorage* documentStorage;
    u32 reserved8372;
    u16** sampleRows;
    u32** flagRows;
    u16* samples;
    u32* flags;
    u32 typeCode;
    u64 dosEntry;
    u16 dosCS;
    u16 dosIP;
    u16 dosSS;
    u16 dosSP;
    u16 dosHeaderParagraphs;
    u16 reserved8414;
    u64 exeEntry;
    IELFHandler* elfHandler;

private:
    bool BuildSampleTables();
    void FreeSampleTables();
    // The region's bytes when a region is loaded, made the buffer's own data;
    // *span receives how many of them are usable.
    const u8* RegionBytes(u32* span);
    bool InRegion(u64 offset, u32 width, u32* at);
    bool InWindow(u64 offset, u32 width) const;
    // Fills the region from a host read into at most the buffer's own
    // capacity.
    template <typename Fill>
    bool FillRegion(u64 base, Fill fill, RegionState* state, u32* length);
    bool AcquireDiskAccess();
    void ApplyLERule(u64 header);
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, database) == 8292, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, context) == 8296, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, region) == 8300, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, host) == 8340, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, regionLoaded) == 8344, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, emulationEnd) == 8348, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, regionBase) == 8356, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, regionLength) == 8364, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, documentStorage) == 8368, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, reserved8372) == 8372, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, sampleRows) == 8376, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, flagRows) == 8380, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, samples) == 8384, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, flags) == 8388, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, typeCode) == 8392, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, dosEntry) == 8396, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, dosCS) == 8404, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, dosIP) == 8406, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, dosSS) == 8408, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, dosSP) == 8410, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, dosHeaderParagraphs) == 8412, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, exeEntry) == 8416, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(offsetof(FileBufferPlus, elfHandler) == 8424, "FileBufferPlus layout");
HOST_LAYOUT_ASSERT(sizeof(FileBufferPlus) == 8428, "FileBufferPlus layout");
#pragma GCC diagnostic pop
