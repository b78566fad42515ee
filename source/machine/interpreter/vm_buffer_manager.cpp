#include "machine/interpreter/vm_buffer_manager.h"

#include <cstring>
#include <new>

#include "database/tables/detection_name.h"
#include "machine/external/detection_context.h"
#include "machine/interpreter/vm_markers.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

const u32 kMarkerLast = VM_BUFFER_MARKER_FIRST + VM_MARKER_COUNT - 1;
// Container levels recorded at most: with the largest id list (65535 ids and
// the separator) they still fit in the path's capacity.
const u32 kMaxContainerLevels = VM_CONTAINER_PATH_CAPACITY / 4 - 0x10000;
// ComposeDetectionName may write this much.
const u32 kNameScratch = 256;

bool IsMarker(BufferId id) { return id >= VM_BUFFER_MARKER_FIRST && id <= kMarkerLast; }

void StoreLittleEndian(u8* out, u64 value) {
    for (u32 i = 0; i < 8; ++i) out[i] = static_cast<u8>(value >> (8 * i));
}

void StoreBigEndian(u8* out, u32 value) {
    out[0] = static_cast<u8>(value >> 24);
    out[1] = static_cast<u8>(value >> 16);
    out[2] = static_cast<u8>(value >> 8);
    out[3] = static_cast<u8>(value);
}

}  // namespace

// --- descriptors ---------------------------------------------------------

void CVBufferManager::CVBuffer::Clear() {
    id = 0;
    length = 0;
    data = nullptr;
    capacity = 0;
    memset(value, 0, sizeof value);
    present = 0;
}

void CVBufferManager::CVBuffer::Set(BufferId bufferId, u8* bufferData, u32 bufferLength, u32 bufferCapacity) {
    id = bufferId;
    data = bufferData;
    length = bufferLength;
    capacity = bufferCapacity;
}

bool CVBufferManager::CVBuffer::CanCopyFrom(const CVBuffer& source, u32 count) const {
    if (capacity < count || !data) return false;
    if (source.id == VM_BUFFER_ZERO) return true;
    return source.capacity >= count && source.length >= count && source.data;
}

bool CVBufferManager::CVBuffer::CopyFrom(const CVBuffer& source, u32 count) {
    if (!CanCopyFrom(source, count)) return false;
    if (count == 0) return true;
    if (source.id == VM_BUFFER_ZERO)
        memset(data, 0, count);
    else
        memmove(data, source.data, count);  // a register may be copied onto itself
    return true;
}

// --- arenas --------------------------------------------------------------

CVBufferManager::CVBLocalAllocator::~CVBLocalAllocator() {
    if (m_block) EngineFree(m_block);
}

u8* CVBufferManager::CVBLocalAllocator::Allocate(u32 size) {
    if (!m_block) {
        m_block = static_cast<u8*>(EngineAlloc(m_capacity ? m_capacity : 1));
        if (!m_block) return nullptr;
    }
    if (static_cast<u64>(m_used) + size > m_capacity) return nullptr;
    u8* piece = m_block + m_used;
    m_used += size;
    return piece;
}

struct CVBufferManager::CVBInheritedAllocator::Block {
    Block* next;
    u32 size;
};

CVBufferManager::CVBInheritedAllocator::~CVBInheritedAllocator() { Reset(); }

void CVBufferManager::CVBInheritedAllocator::Reset() {
    while (m_blocks) {
        Block* next = m_blocks->next;
        EngineFree(m_blocks);
        m_blocks = next;
    }
    m_total = 0;
}

u8* CVBufferManager::CVBInheritedAllocator::Allocate(u32 size) {
    if (static_cast<u64>(m_total) + size > m_capacity) return nullptr;
    // The capacity is at most 16 MB, so the header cannot wrap the size.
    Block* block = static_cast<Block*>(EngineAlloc(static_cast<u32>(sizeof(Block)) + size));
    if (!block) return nullptr;
    block->next = m_blocks;
    block->size = size;
    m_blocks = block;
    m_total += size;
    return reinterpret_cast<u8*>(block + 1);
}

// --- the manager ---------------------------------------------------------

CVBufferManager::CVBufferManager()
    : m_local(nullptr),
      m_inherited(nullptr),
      m_markers(nullptr),
      m_workBuffer(nullptr),
      m_workLength(0),
      m_detectionContext(nullptr),
      m_nameLength(0),
      m_nameComposed(0),
      m_containerPath(nullptr),
      m_containerPathLength(0),
      m_pathBuilt(0),
      m_object(nullptr),
      m_database(nullptr),
      m_context(nullptr),
      m_configured(0),
      m_configureTried(0) {
    m_localTable = Table{nullptr, 0, 0};
    m_inheritedTable = Table{nullptr, 0, 0};
    InitTable(&m_localTable);
    InitTable(&m_inheritedTable);
    memset(m_valueSlots, 0, sizeof m_valueSlots);
    memset(m_nameText, 0, sizeof m_nameText);
}

CVBufferManager::~CVBufferManager() {
    FreeTable(&m_localTable);
    FreeTable(&m_inheritedTable);
    delete m_local;
    delete m_inherited;
    if (m_containerPath) EngineFree(m_containerPath);
}

bool CVBufferManager::InitTable(Table* table) {
    table->used = 0;
    table->size = 0;
    table->entries = static_cast<CVBuffer*>(EngineAlloc(VM_BUFFER_TABLE_START * sizeof(CVBuffer)));
    if (!table->entries) return false;
    for (u32 i = 0; i < VM_BUFFER_TABLE_START; ++i) new (&table->entries[i]) CVBuffer();
    table->size = VM_BUFFER_TABLE_START;
    return true;
}

void CVBufferManager::FreeTable(Table* table) {
    if (table->entries) {
        for (u32 i = 0; i < table->size; ++i) table->entries[i].~CVBuffer();
        EngineFree(table->entries);
    }
    *table = Table{nullptr, 0, 0};
}

bool CVBufferManager::GrowTable(Table* table, u32 index) {
    if (index < table->size) return true;
    if (index >= VM_PROGRAM_BUFFER_LIMIT) return false;
    u32 size = table->size ? table->size : VM_BUFFER_TABLE_START;
    while (size <= index) size *= 2;
    if (size > VM_PROGRAM_BUFFER_LIMIT) size = VM_PROGRAM_BUFFER_LIMIT;
    CVBuffer* entries = static_cast<CVBuffer*>(EngineAlloc(size * static_cast<u32>(sizeof(CVBuffer))));
    if (!entries) return false;
    for (u32 i = 0; i < size; ++i) new (&entries[i]) CVBuffer();
    for (u32 i = 0; i < table->size; ++i) {
        CVBuffer& from = table->entries[i];
        entries[i].Set(from.id, from.data, from.length, from.capacity);
        entries[i].present = from.present;
    }
    u32 used = table->used;
    FreeTable(table);
    table->entries = entries;
    table->size = size;
    table->used = used;
    return true;
}

void CVBufferManager::EmptyTable(Table* table) {
    if (table->size != VM_BUFFER_TABLE_START) {
        FreeTable(table);
        InitTable(table);
        return;
    }
    for (u32 i = 0; i < table->size; ++i) table->entries[i].Clear();
    table->used = 0;
}

void CVBufferManager::Bind(CVMMarkers* markers, IDetectionContext* const* detectionContext,
                           IDatabase* const* database) {
    m_markers = markers;
    m_detectionContext = detectionContext;
    m_database = database;
}

u32 CVBufferManager::ReadHostInteger(u32 option, u32 fallback, u32 maximum) {
    i32 value = 0;
    u32 result = fallback;
    if (m_context && m_context->optionStore && m_context->optionStore->GetInteger(option, &value))
        result = static_cast<u32>(value);
    return result > maximum ? maximum : result;
}

bool CVBufferManager::Configure(EngineContext* context) {
    // A later attach may bring another context: the newest one is read.
    m_context = context;
    if (m_configureTried) return m_configured != 0;
    m_configureTried = 1;
    u32 localCapacity = ReadHostInteger(VM_OPTION_LOCAL_CAPACITY, VM_LOCAL_CAPACITY_DEFAULT, VM_LOCAL_CAPACITY_MAX);
    u32 inheritedCapacity =
        ReadHostInteger(VM_OPTION_INHERITED_CAPACITY, VM_INHERITED_CAPACITY_DEFAULT, VM_INHERITED_CAPACITY_MAX);
    m_local = new CVBLocalAllocator(localCapacity);
    m_inherited = new CVBInheritedAllocator(inheritedCapacity);
    m_configured = m_local && m_inherited ? 1 : 0;
    return m_configured != 0;
}

void CVBufferManager::RegisterSystemBuffer(BufferId id, const void* record) {
    if (id == VM_BUFFER_WORK) {
        m_workBuffer = static_cast<u8*>(const_cast<void*>(record));
    } else if (id >= VM_BUFFER_AREA_DIGEST && id <= VM_BUFFER_RESOURCE_LAST) {
        if (record) memcpy(m_valueSlots[id - VM_BUFFER_AREA_DIGEST], record, VM_VALUE_SLOT_SIZE);
    }
}

bool CVBufferManager::CreateBuffer(BufferId id, u32 size) {
    if (!m_configured || (id & VM_BUFFER_SYSTEM)) return false;
    u32 index = id & VM_BUFFER_INDEX_MASK;
    if (index >= VM_PROGRAM_BUFFER_LIMIT) return false;
    bool inherited = (id & VM_BUFFER_INHERITED) != 0;
    Table* table = inherited ? &m_inheritedTable : &m_localTable;
    if (index < table->used && index < table->size && table->entries[index].present) return true;
    if (!GrowTable(table, index)) return false;
    u8* data = inherited ? m_inherited->Allocate(size) : m_local->Allocate(size);
    if (!data) return false;
    if (index >= table->used) {
        for (u32 i = table->used; i < index; ++i) table->entries[i].Clear();
        table->used = index + 1;
    }
    CVBuffer& entry = table->entries[index];
    entry.Clear();
    entry.Set(id, data, 0, size);
    entry.present = 1;
    return true;
}

CVBufferManager::CVBuffer* CVBufferManager::FindProgramBuffer(BufferId id) {
    if (id & VM_BUFFER_SYSTEM) return nullptr;
    Table* table = (id & VM_BUFFER_INHERITED) ? &m_inheritedTable : &m_localTable;
    u32 index = id & VM_BUFFER_INDEX_MASK;
    if (index >= table->size || index >= table->used || !table->entries[index].present) return nullptr;
    return &table->entries[index];
}

bool CVBufferManager::RegionBuffer(u32 reserve, CVBuffer* out) {
    if (!m_object) return false;
    CManagedBuffer& region = m_object->region;
    if (reserve) {
        if (reserve > VM_REGION_COPY_LIMIT || !region.Reserve(reserve)) return false;
        region.UseOwnData();
        if (!region.Own() || region.OwnCapacity() < reserve) return false;
        u32 span = m_object->regionLength < region.Length() ? m_object->regionLength : region.Length();
        out->Set(VM_BUFFER_REGION, region.Own(), span, reserve);
        return true;
    }
    // Read where the region's bytes are: its own storage, or the bytes it
    // views when it has none.
    region.UseOwnData();
    u32 span = m_object->regionLength < region.Length() ? m_object->regionLength : region.Length();
    out->Set(VM_BUFFER_REGION, const_cast<u8*>(region.View()), span, span);
    return true;
}

bool CVBufferManager::GetSystemBuffer(BufferId id, u32 length, CVBuffer* out) {
    out->Clear();
    if (IsMarker(id)) {
        if (!m_markers) return false;
        out->Set(id, reinterpret_cast<u8*>(&m_markers->markers[id - VM_BUFFER_MARKER_FIRST]), 8, 8);
        return true;
    }
    switch (id) {
    case VM_BUFFER_WORK:
        if (!m_workBuffer) return false;
        out->Set(id, m_workBuffer, m_workLength, VM_WORK_BUFFER_SIZE);
        return true;
    case VM_BUFFER_REGION:
        return RegionBuffer(length, out);
    case VM_BUFFER_NAME:
        GetNameText();
        out->Set(id, reinterpret_cast<u8*>(m_nameText), m_nameLength, VM_NAME_TEXT_CAPACITY);
        return true;
    case VM_BUFFER_ZERO:
        out->Set(id, nullptr, 0, 0);
        return true;
    case VM_BUFFER_CONTAINER_PATH:
        BuildContainerPath();
        // The ids' storage is the capacity: nothing past it can be read.
        out->Set(id, m_containerPath, m_containerPathLength, m_containerPathLength);
        return true;
    default:
        if (id >= VM_BUFFER_AREA_DIGEST && id <= VM_BUFFER_RESOURCE_LAST) {
            out->Set(id, m_valueSlots[id - VM_BUFFER_AREA_DIGEST], VM_VALUE_SLOT_SIZE, VM_VALUE_SLOT_SIZE);
            return true;
        }
        return false;
    }
}

bool CVBufferManager::Lookup(BufferId id, CVBuffer* out) {
    out->Clear();
    if (id & VM_BUFFER_SYSTEM) return GetSystemBuffer(id, 0, out);
    if (id & VM_BUFFER_CALLER_MEMORY) {
        if (!m_callerMemory.data) return false;
        out->Set(m_callerMemory.id, m_callerMemory.data, m_callerMemory.length, m_callerMemory.capacity);
        return true;
    }
    CVBuffer* found = FindProgramBuffer(id);
    if (!found) return false;
    out->Set(found->id, found->data, found->length, found->capacity);
    return true;
}

bool CVBufferManager::GetBufferData(BufferId id, u8** data, u32* length) {
    if (IsMarker(id)) return false;
    CVBuffer buffer;
    if (!Lookup(id, &buffer) || !buffer.data) return false;
    if (data) *data = buffer.data;
    if (length) *length = buffer.length;
    return true;
}

u32 CVBufferManager::GetBufferCapacity(BufferId id) {
    CVBuffer buffer;
    return Lookup(id, &buffer) ? buffer.capacity : 0;
}

bool CVBufferManager::SetBufferLength(BufferId id, u32 length) {
    CVBuffer buffer;
    if (!Lookup(id, &buffer) || length > buffer.capacity) return false;
    if (!(id & VM_BUFFER_SYSTEM)) {
        CVBuffer* target = (id & VM_BUFFER_CALLER_MEMORY) ? &m_callerMemory : FindProgramBuffer(id);
        if (target) target->length = length;
        return true;
    }
    switch (id) {
    case VM_BUFFER_WORK:
        m_workLength = length;
        break;
    case VM_BUFFER_NAME:
        m_nameText[length] = 0;
        m_nameLength = length;
        break;
    case VM_BUFFER_REGION:
        // The capacity is the region's length: it can only shrink here.
        m_object->regionLength = length;
        break;
    default:
        break;  // registers and fixed values keep their length
    }
    return true;
}

bool CVBufferManager::GetBufferValue(BufferId id, u64* out) {
    if (IsMarker(id)) {
        if (!m_markers) return false;
        if (out) *out = m_markers->markers[id - VM_BUFFER_MARKER_FIRST];
        return true;
    }
    CVBuffer buffer;
    if (!Lookup(id, &buffer) || !buffer.data) return false;
    u32 n = buffer.length;
    if ((n != 1 && n != 2 && n != 4 && n != 8) || n > buffer.capacity) return false;
    u64 value = 0;
    for (u32 i = 0; i < n; ++i) value |= static_cast<u64>(buffer.data[i]) << (8 * i);
    if (out) *out = value;
    return true;
}

bool CVBufferManager::ResolveLength(u32 lengthArgument, u32* out) {
    if (lengthArgument & VM_BUFFER_IMMEDIATE) {
        *out = lengthArgument & VM_BUFFER_INDEX_MASK;
        return true;
    }
    BufferId named = lengthArgument & ~static_cast<u32>(VM_BUFFER_LENGTH_OF);
    if (lengthArgument & VM_BUFFER_LENGTH_OF) {
        CVBuffer buffer;
        if (!Lookup(named, &buffer)) return false;
        *out = buffer.length;
        return true;
    }
    u64 value = 0;
    if (!GetBufferValue(named, &value)) return false;
    *out = static_cast<u32>(value);
    return true;
}

bool CVBufferManager::ResolveSource(BufferId id, CVBuffer* out) {
    out->Clear();
    if (id & VM_BUFFER_IMMEDIATE) {
        StoreLittleEndian(out->value, id & VM_BUFFER_INDEX_MASK);
        out->Set(id, out->value, 8, 8);
        return true;
    }
    if (id & VM_BUFFER_LENGTH_OF) {
        CVBuffer named;
        if (!Lookup(id & ~static_cast<u32>(VM_BUFFER_LENGTH_OF), &named)) return false;
        StoreLittleEndian(out->value, named.length);
        out->Set(id, out->value, 8, 8);
        return true;
    }
    return Lookup(id, out);
}

bool CVBufferManager::ResolveDestination(BufferId id, u32 length, CVBuffer* out) {
    out->Clear();
    if (id & VM_BUFFER_SYSTEM) {
        if (id & VM_BUFFER_READ_ONLY) return false;
        return GetSystemBuffer(id, length, out);
    }
    return Lookup(id, out);
}

void CVBufferManager::MarkRegisterDirty(u32 reg) {
    if (!m_markers) return;
    if (reg < 8)
        m_markers->dirtyGroups |= VM_GROUP_0_7;
    else if (reg < 64)
        m_markers->dirtyGroups |= VM_GROUP_8_63;
    else if (reg < 128)
        m_markers->dirtyGroups |= VM_GROUP_64_127;
    else
        m_markers->dirtyGroups |= VM_GROUP_128_255;
}

void CVBufferManager::ApplyLength(BufferId id, u32 length) {
    if (!(id & VM_BUFFER_SYSTEM)) {
        CVBuffer* target = (id & VM_BUFFER_CALLER_MEMORY) ? &m_callerMemory : FindProgramBuffer(id);
        if (target) target->length = length;
        return;
    }
    if (IsMarker(id)) {
        MarkRegisterDirty(id - VM_BUFFER_MARKER_FIRST);
        return;
    }
    switch (id) {
    case VM_BUFFER_WORK:
        if (length) m_workLength = length;
        break;
    case VM_BUFFER_REGION:
        if (length && m_object) {
            m_object->region.SetLength(length);
            m_object->regionLength = length;
            if (m_markers) m_markers->foundLength = length;
        }
        break;
    case VM_BUFFER_NAME:
        if (length <= VM_NAME_TEXT_CAPACITY) {
            m_nameText[length] = 0;
            m_nameLength = length;
        }
        break;
    default:
        break;
    }
}

bool CVBufferManager::CopyBuffer(BufferId destination, BufferId source, u32 lengthArgument) {
    u32 length = 0;
    if (!ResolveLength(lengthArgument, &length)) return false;
    CVBuffer from;
    if (!ResolveSource(source, &from)) return false;
    // Everything the source must allow is settled before the destination is
    // touched: a copy that fails leaves every buffer and length as it was.
    bool zero = from.id == VM_BUFFER_ZERO;
    if (!zero && (from.capacity < length || from.length < length || !from.data)) return false;
    if (destination == VM_BUFFER_REGION && length > VM_REGION_COPY_LIMIT) return false;
    CVBuffer to;
    if (!ResolveDestination(destination, length, &to)) return false;
    // Reserving the region for the destination keeps its bytes, but the
    // source is looked up again should it be the region itself.
    if (from.id == VM_BUFFER_REGION && !ResolveSource(source, &from)) return false;
    if (!to.CopyFrom(from, length)) return false;
    ApplyLength(destination, length);
    return true;
}

namespace {

// The length of a copy to or from caller memory travels as an immediate of
// 24 bits; callers may pass it with the immediate bit already set. A longer
// plain length is refused rather than cut.
bool CallerLength(u32* length) {
    if (*length & VM_BUFFER_IMMEDIATE) {
        *length &= VM_BUFFER_INDEX_MASK;
        return true;
    }
    return *length <= VM_BUFFER_INDEX_MASK;
}

}  // namespace

bool CVBufferManager::ReadToMemory(void* destination, u32 size, BufferId source, u32 length) {
    if (!destination || !CallerLength(&length)) return false;
    m_callerMemory.Clear();
    m_callerMemory.Set(VM_BUFFER_CALLER_MEMORY, static_cast<u8*>(destination), 0, size);
    bool done = CopyBuffer(VM_BUFFER_CALLER_MEMORY, source, length | VM_BUFFER_IMMEDIATE);
    // The caller's memory is lent for this call only: no program can reach
    // it afterwards.
    m_callerMemory.Clear();
    return done;
}

bool CVBufferManager::WriteFromMemory(BufferId destination, const void* source, u32 length) {
    if (!source || !CallerLength(&length)) return false;
    m_callerMemory.Clear();
    m_callerMemory.Set(VM_BUFFER_CALLER_MEMORY, static_cast<u8*>(const_cast<void*>(source)), length, length);
    bool done = CopyBuffer(destination, VM_BUFFER_CALLER_MEMORY, length | VM_BUFFER_IMMEDIATE);
    m_callerMemory.Clear();
    return done;
}

const char* CVBufferManager::GetNameText() {
    if (m_nameComposed) return m_nameText;
    IDetectionContext* context = m_detectionContext ? *m_detectionContext : nullptr;
    IDatabase* database = m_database ? *m_database : nullptr;
    u32 driverId = 0;
    if (!context || !database || !context->GetValue(DETECTION_VALUE_DRIVER_ID, &driverId)) return m_nameText;
    // The composer may write a long name whole; the text keeps its first
    // 29 characters.
    char scratch[kNameScratch];
    memset(scratch, 0, sizeof scratch);
    memcpy(scratch, m_nameText, sizeof m_nameText);
    ComposeDetectionName(database, driverId, 0, scratch, kNameScratch);
    u32 n = static_cast<u32>(strnlen(scratch, VM_NAME_TEXT_CAPACITY));
    memcpy(m_nameText, scratch, n);
    m_nameText[n] = 0;
    m_nameLength = n;
    m_nameComposed = 1;
    return m_nameText;
}

bool CVBufferManager::BuildContainerPath() {
    if (m_pathBuilt) return m_containerPath != nullptr;
    m_pathBuilt = 1;
    // Option 9: u16 count at bytes 2-3, pointer to the ids at bytes 4-7.
    // Its 8 bytes hold no wider address: the development build reads no ids.
    u32 idCount = 0;
    const u32* ids = nullptr;
#if defined(SCANCORE_HOST_LAYOUT)
    u8 record[8];
    memset(record, 0, sizeof record);
    if (m_context && m_context->optionStore && m_context->optionStore->GetOption(VM_OPTION_CONTAINER_IDS, record)) {
        u16 count = 0;
        addr_word pointer = 0;
        memcpy(&count, record + 2, 2);
        memcpy(&pointer, record + 4, 4);
        ids = WordAddress<const u32>(pointer);
        idCount = ids ? count : 0;
    }
#endif
    // Type codes innermost first; a chain that loops stops at the limit.
    u32 codes[kMaxContainerLevels];
    u32 levels = 0;
    IScanObject* object = m_object ? m_object->object : nullptr;
    while (object && levels < kMaxContainerLevels) {
        IContainer* container = nullptr;
        if (object->GetContainer(&container) && container) codes[levels++] = container->GetTypeCode();
        IScanObject* parent = nullptr;
        if (!object->GetParent(&parent) || !parent || parent == object) break;
        object = parent;
    }
    u32 entries = idCount + 1 + levels;
    u8* path = static_cast<u8*>(EngineAlloc(entries * 4));
    if (!path) return false;
    u8* at = path;
    for (u32 i = 0; i < idCount; ++i, at += 4) StoreBigEndian(at, ids[i]);
    StoreBigEndian(at, VM_CONTAINER_PATH_SEPARATOR);
    at += 4;
    for (u32 i = levels; i > 0; --i, at += 4) StoreBigEndian(at, codes[i - 1]);
    m_containerPath = path;
    m_containerPathLength = entries * 4;
    return true;
}

void CVBufferManager::Reset() {
    if (m_local) m_local->Reset();
    m_workLength = 0;
    m_localTable.used = 0;
    m_nameLength = 0;
    m_nameText[0] = 0;
    m_nameComposed = 0;
}

void CVBufferManager::ResetAll() {
    if (m_local) m_local->Reset();
    if (m_inherited) m_inherited->Reset();
    EmptyTable(&m_localTable);
    EmptyTable(&m_inheritedTable);
    memset(m_valueSlots, 0, sizeof m_valueSlots);
    m_object = nullptr;
    if (m_containerPath) EngineFree(m_containerPath);
    m_containerPath = nullptr;
    m_containerPathLength = 0;
    m_pathBuilt = 0;
}
