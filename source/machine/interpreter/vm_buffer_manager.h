// The buffer manager of the signature machine: one address space of 32-bit
// buffer ids for the marker registers, the work buffer, the scanned object's
// region, a few fixed system values and the program buffers that programs
// create. Programs create buffers and copy between any two of them; the
// analyser reads and writes them; the host reads them through the machine
// component's exchange call.
//
// The manager is embedded in the run state. It does not see the state's
// class: the state binds it to its marker registers (CVMMarkers, with the
// found length), its detection-context and database slots and registers its
// work buffer; the analyser hands it the scanned object.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CVMMarkers;
class FileBufferPlus;
class IDatabase;
class IDetectionContext;
struct EngineContext;

typedef u32 BufferId;

// Fixed ids.
enum VMBufferId : u32 {
    VM_BUFFER_MARKER_FIRST = 0x40000000,  // + register number 0..255
    VM_BUFFER_WORK = 0x40000101,
    VM_BUFFER_REGION = 0x40000102,
    VM_BUFFER_NAME = 0x40000107,
    VM_BUFFER_ZERO = 0x60000100,          // reading it gives zero bytes
    VM_BUFFER_AREA_DIGEST = 0x60000103,
    VM_BUFFER_RESOURCE_FIRST = 0x60000104,  // .. 0x60000106
    VM_BUFFER_RESOURCE_LAST = 0x60000106,
    VM_BUFFER_CONTAINER_PATH = 0x60000108,
    VM_BUFFER_CALLER_MEMORY = 0x01000000,  // the caller's memory during ReadToMemory/WriteFromMemory
};

// Bits of ids and length arguments.
enum VMBufferBits : u32 {
    VM_BUFFER_INHERITED = 0x80000000,  // program buffer living for the object
    VM_BUFFER_SYSTEM = 0x40000000,
    VM_BUFFER_READ_ONLY = 0x20000000,  // a system id with it is no destination
    VM_BUFFER_LENGTH_OF = 0x10000000,  // the length of the named buffer
    VM_BUFFER_IMMEDIATE = 0x08000000,  // the low 24 bits are the value
    VM_BUFFER_INDEX_MASK = 0x00FFFFFF,
};

const u32 VM_WORK_BUFFER_SIZE = 8192;
const u32 VM_NAME_TEXT_CAPACITY = 29;
const u32 VM_VALUE_SLOT_SIZE = 16;
const u32 VM_VALUE_SLOTS = 4;
const u32 VM_REGION_COPY_LIMIT = 0xFF00;
// Option 9 ids, the separator and the container type codes.
const u32 VM_CONTAINER_PATH_CAPACITY = 263344;
const u32 VM_CONTAINER_PATH_SEPARATOR = 0x2F2F2F2F;
// Program buffer indexes run below this.
const u32 VM_PROGRAM_BUFFER_LIMIT = 65536;
const u32 VM_BUFFER_TABLE_START = 128;
// Host integers and defaults of the two arenas.
const u32 VM_OPTION_LOCAL_CAPACITY = 17;
const u32 VM_OPTION_INHERITED_CAPACITY = 18;
const u32 VM_OPTION_CONTAINER_IDS = 9;
const u32 VM_LOCAL_CAPACITY_DEFAULT = 0x20000;
const u32 VM_LOCAL_CAPACITY_MAX = 0x40000;
const u32 VM_INHERITED_CAPACITY_DEFAULT = 0x20000;
const u32 VM_INHERITED_CAPACITY_MAX = 0x1000000;

class CVBufferManager : public MemoryBase {
public:
    // One buffer as the copy sees it.
    class CVBuffer : public MemoryBase {
    public:
        CVBuffer() { Clear(); }
        void Clear();
        void Set(BufferId id, u8* data, u32 length, u32 capacity);
        // Copies `length` bytes of the source (or zeros from the zero source)
        // over the start of this buffer; false, with nothing written, when a
        // capacity, a length or a data pointer does not allow it.
        bool CopyFrom(const CVBuffer& source, u32 length);
        bool CanCopyFrom(const CVBuffer& source, u32 length) const;

        BufferId id;
        u32 length;    // bytes in use
        u8* data;
        u32 capacity;
        u8 value[8];   // storage of immediate values
        u8 present;    // a program buffer was created in this descriptor
    };

    // Program buffer arenas (slots: two destructors, reset, allocate).
    class CVBAllocator : public MemoryBase {
    public:
        explicit CVBAllocator(u32 capacity) : m_capacity(capacity) {}
        virtual void Reset() = 0;
        virtual u8* Allocate(u32 size) = 0;
        u32 Capacity() const { return m_capacity; }

    protected:
        u32 m_capacity;
    };

    // One block carved into consecutive pieces; a reset only rewinds.
    class CVBLocalAllocator : public CVBAllocator {
    public:
        explicit CVBLocalAllocator(u32 capacity) : CVBAllocator(capacity), m_block(nullptr), m_used(0) {}
        ~CVBLocalAllocator() override;
        void Reset() override { m_used = 0; }
        u8* Allocate(u32 size) override;
        u32 Used() const { return m_used; }

    private:
        u8* m_block;
        u32 m_used;
    };

    // A block a request up to a running total; a reset frees them all.
    class CVBInheritedAllocator : public CVBAllocator {
    public:
        explicit CVBInheritedAllocator(u32 capacity) : CVBAllocator(capacity), m_blocks(nullptr), m_total(0) {}
        ~CVBInheritedAllocator() override;
        void Reset() override;
        u8* Allocate(u32 size) override;
        u32 Total() const { return m_total; }

    private:
        struct Block;
        Block* m_blocks;
        u32 m_total;
    };

    CVBufferManager();
    ~CVBufferManager() override;
    CVBufferManager(const CVBufferManager&) = delete;
    CVBufferManager& operator=(const CVBufferManager&) = delete;

    // Where the run state keeps the registers (and the found length), the
    // detection context and the database. Null pointers leave those buffers
    // absent.
    void Bind(CVMMarkers* markers, IDetectionContext* const* detectionContext, IDatabase* const* database);
    // The scanned object whose region is buffer 0x40000102; null clears it.
    void SetScannedObject(FileBufferPlus* object) { m_object = object; }
    FileBufferPlus* ScannedObject() const { return m_object; }

    // Makes the two arenas, once; later calls answer the first outcome.
    bool Configure(EngineContext* context);
    bool IsConfigured() const { return m_configured != 0; }
    // Host integer `option` of the context's option store, `fallback` when
    // absent, at most `maximum`.
    u32 ReadHostInteger(u32 option, u32 fallback, u32 maximum);

    // 0x40000101: `record` is the work buffer (8192 bytes); 0x60000103 to
    // 0x60000106: its 16 bytes are copied into the slot; other ids ignored.
    void RegisterSystemBuffer(BufferId id, const void* record);
    // A program buffer of `size` bytes; an existing one answers true as it
    // is. Refused for system ids, indexes of 65536 or more and before
    // Configure.
    bool CreateBuffer(BufferId id, u32 size);
    CVBuffer* FindProgramBuffer(BufferId id);
    // The system buffer's descriptor, composing the name text or the
    // container path first; false when there is none. A nonzero length asks
    // to resize the work buffer or the region to it: the new length is
    // applied only by ApplyLength (after a successful copy), but the region
    // is reserved here.
    bool GetSystemBuffer(BufferId id, u32 length, CVBuffer* out);

    // Data and length of a program or system buffer other than a register;
    // false when it has no data.
    bool GetBufferData(BufferId id, u8** data, u32* length);
    // 0 when there is no such buffer.
    u32 GetBufferCapacity(BufferId id);
    // False for a missing buffer or a length above its capacity.
    bool SetBufferLength(BufferId id, u32 length);
    // A register's value, or the buffer's content as a little-endian number
    // of 1, 2, 4 or 8 bytes.
    bool GetBufferValue(BufferId id, u64* out);

    // Copies between buffers; `lengthArgument` is an immediate (bit 27), the
    // length of a buffer (bit 28) or the value of a buffer. False, with
    // every buffer and length as it was, when the copy cannot be done whole.
    bool CopyBuffer(BufferId destination, BufferId source, u32 lengthArgument);
    // Copies between a buffer and the caller's memory, lent for this call
    // only. The length may carry the immediate bit (then its low 24 bits
    // count); a plain length above 24 bits is refused.
    bool ReadToMemory(void* destination, u32 size, BufferId source, u32 length);
    bool WriteFromMemory(BufferId destination, const void* source, u32 length);

    // The detection name text (29 characters at most), composed once per
    // reset from the detection context's driver id.
    const char* GetNameText();
    bool NameComposed() const { return m_nameComposed != 0; }
    u32 NameLength() const { return m_nameLength; }

    u32 WorkLength() const { return m_workLength; }
    void SetWorkLength(u32 length) { m_workLength = length <= VM_WORK_BUFFER_SIZE ? length : VM_WORK_BUFFER_SIZE; }

    // Builds the container path ids (option 9 ids, separator, container type
    // codes outermost first), once until ResetAll.
    bool BuildContainerPath();

    // Local program buffers, work length and name text forgotten.
    void Reset();
    // Everything the object gave: both kinds of program buffer, value slots,
    // scanned object and container path.
    void ResetAll();

private:
    struct Table {
        CVBuffer* entries;
        u32 size;
        u32 used;
    };
    bool InitTable(Table* table);
    void FreeTable(Table* table);
    bool GrowTable(Table* table, u32 index);
    void EmptyTable(Table* table);
    // Any buffer by id without side effects beyond composing a name or path.
    bool Lookup(BufferId id, CVBuffer* out);
    bool ResolveDestination(BufferId id, u32 length, CVBuffer* out);
    bool ResolveSource(BufferId id, CVBuffer* out);
    bool ResolveLength(u32 lengthArgument, u32* out);
    // After a successful copy into a system buffer: its new length.
    void ApplyLength(BufferId id, u32 length);
    bool RegionBuffer(u32 reserve, CVBuffer* out);
    void MarkRegisterDirty(u32 reg);

    CVBLocalAllocator* m_local;
    CVBInheritedAllocator* m_inherited;
    Table m_localTable;
    Table m_inheritedTable;
    CVBuffer m_callerMemory;
    u8 m_valueSlots[VM_VALUE_SLOTS][VM_VALUE_SLOT_SIZE];
    CVMMarkers* m_markers;
    u8* m_workBuffer;
    u32 m_workLength;
    IDetectionContext* const* m_detectionContext;
    char m_nameText[VM_NAME_TEXT_CAPACITY + 1];
    u32 m_nameLength;
    u32 m_nameComposed;
    u8* m_containerPath;
    u32 m_containerPathLength;
    u32 m_pathBuilt;
    FileBufferPlus* m_object;
    IDatabase* const* m_database;
    EngineContext* m_context;
    u32 m_configured;
    u32 m_configureTried;
};
