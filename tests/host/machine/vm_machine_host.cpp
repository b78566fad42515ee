/*
 * Creates the machine component through an entry table and works it by slot number, with the
 * database, context and scanned object it needs held beside it. The usual path is SetObject or
 * SetIdentifiedObject, AttachAll, Detect, then Repair. Results come back through GetInfo, as plain
 * values or as queues whose popped records belong to the host. The destructor takes everything
 * down and then expects the allocator to hold no blocks.
 */
#include "host/machine/vm_machine_host.h"

#include <gtest/gtest.h>

#include "formats/identify/type_identify.h"
#include "host/library_loader.h"
#include "host/raw_call.h"
#include "machine/interpreter/vm_records.h"

namespace testhost {

namespace {

const EntryTable* LoadedTable() {
    static LoadedLibrary library;
    return library.Table();
}

}  // namespace

VmMachineHost::VmMachineHost(bool loaded) : m_table(loaded ? LoadedTable() : &func_table) {
    allocator.SetMemoryManager(&memory);
    engine.SetMemoryManager(&memory);
    // The record is built by the linked copy; both copies allocate from the
    // same host allocator.
    m_scoped.reset(new ScopedAllocator(&allocator));
    // Both early returns leave m_itf null, as does a failed create, and Ready() then answers
    // false.
    if (!m_table) return;
    if (loaded) m_table->SetHostAllocator(&allocator);
    void* factory = nullptr;
    if (m_table->GetClassObject(6, 1, &factory) != 0 || !factory) return;
    void* itf = nullptr;
    u32 result = RawCall<u32>(factory, SLOT_CREATE_INSTANCE, 6u, static_cast<void*>(&engine.services), &itf);
    RawCall<u32>(factory, SLOT_RELEASE);
    if (result == 0) m_itf = itf;
}

// The component was given the record, and the record was built over the object, so they go in that
// order, before the blocks are counted.
VmMachineHost::~VmMachineHost() {
    Release();
    m_record.reset();
    if (m_object) m_object->Release();
    m_object = nullptr;
    EXPECT_EQ(0, allocator.LiveBlocks()) << "blocks left after the component and the object";
    // The loaded library outlives this host, so it must drop its pointer to an allocator that is
    // about to be destroyed.
    if (m_table && m_table != &func_table) m_table->SetHostAllocator(nullptr);
}

// Clearing the pointer makes a second call do nothing, so a test may release early and the
// destructor still runs.
void VmMachineHost::Release() {
    if (!m_itf) return;
    EXPECT_EQ(0u, RawCall<u32>(m_itf, SLOT_RELEASE));
    m_itf = nullptr;
}

FileBufferPlus* VmMachineHost::SetObject(const std::vector<u8>& content, u32 typeMask, const char* name) {
    m_record.reset();
    if (m_object) m_object->Release();
    m_object = new MemoryScanObject(content, name);
    m_record.reset(new FileBufferPlus(m_object->Itf(), nullptr, nullptr, engine.Build(), &engine.services, nullptr,
                                      false));
    m_record->typeCode = typeMask;
    return m_record.get();
}

FileBufferPlus* VmMachineHost::SetIdentifiedObject(const std::vector<u8>& content, ITypeIdentify* types,
                                                   const char* name) {
    m_record.reset();
    if (m_object) m_object->Release();
    m_object = new MemoryScanObject(content, name);
    // Identify has to run before the record is built, because the record takes its mask and
    // handlers from types.
    types->Identify(m_object->Itf(), IDENTIFY_CONTENT, engine.Build());
    m_record.reset(new FileBufferPlus(m_object->Itf(), types, nullptr, engine.Build(), &engine.services, nullptr,
                                      false));
    return m_record.get();
}

bool VmMachineHost::AttachAll() {
    bool ready = Attach();
    SetParameter(2, static_cast<IDatabase*>(&database));
    SetParameter(16, static_cast<IDetectionContext*>(&detection));
    if (m_record) SetParameter(0, m_record.get());
    return ready;
}

// The wrappers do not check m_itf, so Ready() must hold before they are used. Since m_itf is a
// void pointer, the return and argument types written here have to match the slot's signature; the
// compiler cannot compare them.
bool VmMachineHost::Attach() { return RawCall<bool>(m_itf, VSLOT_ATTACH, engine.Build()); }
void VmMachineHost::Reset() { RawCall<void>(m_itf, VSLOT_RESET); }
void VmMachineHost::LoadProgram(const u8* program) { RawCall<void>(m_itf, VSLOT_LOAD_PROGRAM, program); }
void VmMachineHost::Control(u32 code) { RawCall<void>(m_itf, VSLOT_CONTROL, code); }
void VmMachineHost::SetParameter(u32 id, void* value, i32 high) {
    RawCall<void>(m_itf, VSLOT_SET_PARAMETER, id, value, high);
}
u32 VmMachineHost::IsReady() { return RawCall<u32>(m_itf, VSLOT_IS_READY); }
u16 VmMachineHost::Run() { return RawCall<u16>(m_itf, VSLOT_RUN); }
u32 VmMachineHost::Exchange(u32 type, void* record) { return RawCall<u32>(m_itf, VSLOT_EXCHANGE, type, record); }
u32 VmMachineHost::GetInfo(u32 index, void* out) { return RawCall<u32>(m_itf, VSLOT_GET_INFO, index, out); }
u32 VmMachineHost::GetMatchedNameId(u32* out) { return RawCall<u32>(m_itf, VSLOT_GET_MATCHED_NAME_ID, out); }
void VmMachineHost::GetExtraInfo(u32* out) { RawCall<void>(m_itf, VSLOT_GET_EXTRA_INFO, out); }

u32 VmMachineHost::ErrorCode() { return RawCall<RawErrorRecord*>(m_itf, SLOT_GET_ERROR)->code; }
bool VmMachineHost::ErrorSet() { return RawCall<RawErrorRecord*>(m_itf, SLOT_GET_ERROR)->set != 0; }
void VmMachineHost::ClearError() { RawCall<RawErrorRecord*>(m_itf, SLOT_CLEAR_ERROR); }

u16 VmMachineHost::Detect(const std::vector<u8>& program) {
    // LoadProgram receives a bare pointer, so the bytes are kept in a member that outlasts this
    // call, until the next Detect or Repair replaces them.
    m_program = program;
    // The program is loaded in idle mode, where it reads the header.
    Control(6);
    LoadProgram(m_program.data());
    Control(7);
    return Run();
}

u16 VmMachineHost::Repair(const std::vector<u8>& program) {
    m_program = program;
    // Here the mode is set before the load, the reverse of Detect, so the program is not loaded in
    // idle mode. An earlier Detect has to have admitted the object's mask.
    Control(8);
    LoadProgram(m_program.data());
    return Run();
}

std::vector<PoppedDetection> VmMachineHost::PopDetections() {
    std::vector<PoppedDetection> popped;
    void* queue = nullptr;
    if (!GetInfo(5, &queue) || !queue) return popped;
    while (!RawCall<bool>(queue, QSLOT_IS_EMPTY)) {
        u32 status = 0;
        addr_word value = RawCall<addr_word>(queue, QSLOT_POP_FRONT, &status);
        const u8* raw = WordAddress<const u8>(value);
        if (!raw) break;
        PoppedDetection d{};
        memcpy(&d.size, raw, 2);
        memcpy(&d.marker, raw + 2, 2);
        memcpy(&d.id, raw + 4, 4);
        memcpy(&d.kind, raw + 8, 2);
        memcpy(&d.reserved, raw + 10, 2);
        char* name = nullptr;
        memcpy(&name, raw + offsetof(DetectionRecord, name), sizeof name);
        d.name = name ? name : "";
        d.extended = raw[offsetof(DetectionRecord, extended)];
        // Ownership is asked before the frees below, while both pointers still name live blocks.
        d.freedThroughHost = allocator.Owns(raw) && (!name || allocator.Owns(name));
        allocator.Free(name);
        allocator.Free(const_cast<u8*>(raw));
        popped.push_back(d);
    }
    return popped;
}

std::vector<u32> VmMachineHost::PopRepairNotes() {
    std::vector<u32> values;
    void* queue = nullptr;
    if (!GetInfo(6, &queue) || !queue) return values;
    while (!RawCall<bool>(queue, QSLOT_IS_EMPTY)) {
        addr_word value = RawCall<addr_word>(queue, QSLOT_POP_FRONT, static_cast<u32*>(nullptr));
        const u8* raw = WordAddress<const u8>(value);
        if (!raw) break;
        u16 size = 0;
        memcpy(&size, raw, 2);
        EXPECT_EQ(8, size);
        u32 v = 0;
        // A note is 8 bytes with its size in the first two and its value at offset 4: on a
        // little-endian host, DE C0 00 00 there gives 0xC0DE.
        memcpy(&v, raw + 4, 4);
        values.push_back(v);
        allocator.Free(const_cast<u8*>(raw));
    }
    return values;
}

u32 VmMachineHost::InfoU32(u32 index) {
    // The fill pattern survives when GetInfo writes nothing, so an index without an answer does
    // not look like a real zero.
    u32 value = 0x5A5A5A5A;
    GetInfo(index, &value);
    return value;
}

u16 VmMachineHost::InfoU16(u32 index) {
    u16 value = 0x5A5A;
    GetInfo(index, &value);
    return value;
}

u64 VmMachineHost::SavedPosition() {
    u32 words[2] = {0, 0};
    GetInfo(3, words);
    // The low word comes first: words 0x10 and 1 give 0x100000010. The cast keeps the shift by 32
    // within a 64-bit type.
    return words[0] | (static_cast<u64>(words[1]) << 32);
}

}  // namespace testhost
