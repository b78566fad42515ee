// The signature machine's buffer manager driven by operations read from the
// input: create, copy, set length, read values, copies to and from caller
// memory, region loads and resets, over registers, work buffer, region, name
// text, fixed values, container path and program buffers of both kinds.
// Every buffer must keep its length within its capacity, the fixed buffers
// their bounds, and every block must come back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "host/services/host_memory.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"
#include "host/machine/vm_database_double.h"
#include "machine/external/detection_context.h"
#include "machine/interpreter/vm_buffer_manager.h"
#include "machine/interpreter/vm_markers.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Ids a byte below 0x80 selects; other bytes take the next dword raw.
const u32 kIds[] = {0,          1,          2,          127,        128,        300,        65535,
                    65536,      0x80000000, 0x80000001, 0x80000080, 0x80000200, 0x01000000, 0x08000010,
                    0x10000001, 0x10000000, 0x40000000, 0x40000001, 0x400000FF, 0x40000100, 0x40000101,
                    0x40000102, 0x40000107, 0x60000100, 0x60000103, 0x60000106, 0x60000108, 0x20000001,
                    0x18000002, 0x88000005, 0x90000001, 0xC0000101};

// Gives the buffer manager a driver id. The 7 must match the id under which the database double
// gets its name, or the name text would have no entry to come from.
class Detection : public IDetectionContext {
public:
    bool GetValue(u32 index, u32* out) override {
        // Other indexes fail and leave the output as it was.
        if (index != DETECTION_VALUE_DRIVER_ID) return false;
        *out = driver;
        return true;
    }
    u32 driver = 7;
};

// Hands out the input byte by byte. Past the end it gives zeros instead of failing, so an
// operation that starts on the last byte still gets all its operands.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    u8 Byte() { return at < size ? data[at++] : 0; }
    u32 Dword() {
        u32 v = 0;
        // Low byte first: 01 02 00 00 gives 0x0201. Bytes missing at the end count as zero.
        for (int i = 0; i < 4; ++i) v |= static_cast<u32>(Byte()) << (8 * i);
        return v;
    }
    u32 Id() {
        u8 pick = Byte();
        // The table has 32 entries, so a pick of 35 takes entry 3, the id 127. From 0x80 on, the
        // next four bytes are the id, which reaches ids outside the table.
        return pick < 0x80 ? kIds[pick % (sizeof kIds / sizeof kIds[0])] : Dword();
    }
    // Small lengths most of the time, any value sometimes.
    u32 Length() {
        u8 form = Byte();
        // The low two bits pick the form: an immediate of one byte, an immediate of 24 bits, an
        // id, or a raw value. In the id form, bit 2 of the same byte adds the length-of flag, so
        // the byte 6 gives an id with the flag and 2 one without.
        switch (form & 3) {
        case 0: return VM_BUFFER_IMMEDIATE | Byte();
        case 1: return VM_BUFFER_IMMEDIATE | (Dword() & 0xFFFFFF);
        case 2: return Id() | (form & 4 ? static_cast<u32>(VM_BUFFER_LENGTH_OF) : 0u);
        default: return Dword();
        }
    }
};

// Goes over the table ids only; buffers made under raw ids are not visited here. It runs as one of
// the operations and once more after the last step.
void CheckBounds(CVBufferManager* vm) {
    FUZZ_CHECK(vm->WorkLength() <= VM_WORK_BUFFER_SIZE);
    FUZZ_CHECK(vm->NameLength() <= VM_NAME_TEXT_CAPACITY);
    // Measured with strlen as well, so the terminator must lie within the capacity whatever
    // NameLength reports.
    FUZZ_CHECK(strlen(vm->GetNameText()) <= VM_NAME_TEXT_CAPACITY);
    for (u32 id : kIds) {
        u8* data = nullptr;
        u32 length = 0;
        // An id with no data behind it is a normal case, not a failure.
        if (!vm->GetBufferData(id, &data, &length)) continue;
        FUZZ_CHECK(length <= vm->GetBufferCapacity(id));
        // Touch every byte: the sanitizer sees a length past the storage.
        volatile u8 sum = 0;
        for (u32 i = 0; i < length; ++i) sum = static_cast<u8>(sum + data[i]);
        (void)sum;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // Declared outside the block so that it outlives all that allocates from it and can be asked
    // at the end whether it is empty.
    testhost::HostMemory memory;
    {
        testhost::ScopedAllocator scoped(&memory.allocator);
        testhost::TestEngineContext engine;
        engine.SetMemoryManager(&memory.manager);
        engine.options.Set(17, 0x4000);
        engine.options.Set(18, 0x8000);
        u32 ids[3] = {0x41424344, 1, 2};
        // Packs the list into one 64-bit option: 3, the number of ids, from bit 16 up and the
        // address word of the array in the upper half. Only the address is stored, so ids must
        // live as long as the context is used.
        u64 option = 3ull << 16 | static_cast<u64>(AddressWord(ids)) << 32;
        engine.options.Set(VM_OPTION_CONTAINER_IDS, option, 8);
        EngineContext* context = engine.Build();
        testhost::VmDatabaseDouble database;
        database.AddName(7, "Fuzz.Name.That.Is.Longer.Than.Thirty.Characters");
        Detection detection;
        // Bind takes the addresses of these pointers, so they must outlive the buffer manager.
        IDetectionContext* detectionSlot = &detection;
        IDatabase* databaseSlot = &database;

        std::vector<u8> bytes(512);
        // The bytes step by 7 modulo 256, so i = 37 gives 259 - 256 = 3. As 7 is odd, each stretch
        // of 256 holds every byte value once.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7);
        testhost::MemoryScanObject* object = new testhost::MemoryScanObject(bytes, "object");
        FileBufferPlus* record =
            new FileBufferPlus(object->Itf(), nullptr, nullptr, context, &engine.services, nullptr, false);
        CVMMarkers* markers = new CVMMarkers();
        // The work buffer belongs to this function; the manager only has it registered, so it is
        // freed here after the manager.
        u8* work = new u8[VM_WORK_BUFFER_SIZE];
        CVBufferManager* vm = new CVBufferManager();
        vm->Bind(markers, &detectionSlot, &databaseSlot);
        vm->RegisterSystemBuffer(VM_BUFFER_WORK, work);
        vm->SetScannedObject(record);
        FUZZ_CHECK(vm->Configure(context));

        Reader in{data, size};
        std::vector<u8> block;
        // The input is tested only before an operation, and the step limit bounds the run.
        for (int steps = 0; in.More() && steps < 512; ++steps) {
            u8 op = in.Byte();
            switch (op % 10) {
            case 0: {
                // Operands are read in separate statements where their order matters, since C++
                // leaves the order in which arguments are evaluated open and the same input must
                // replay the same way.
                u32 id = in.Id();
                vm->CreateBuffer(id, in.Dword() & 0x3FFFF);
                break;
            }
            case 1: {
                u32 to = in.Id();
                u32 from = in.Id();
                vm->CopyBuffer(to, from, in.Length());
                break;
            }
            case 2: {
                u32 id = in.Id();
                // The high bit of the operation byte widens the length: 0x02 keeps it to 255,
                // while 0x84, which is 132 and also gives case 2, lets any value through.
                vm->SetBufferLength(id, in.Dword() & (op & 0x80 ? 0xFFFFFFFF : 0xFF));
                break;
            }
            case 3: {
                u64 value = 0;
                vm->GetBufferValue(in.Id(), &value);
                break;
            }
            case 4: {
                u32 id = in.Id();
                u32 room = in.Byte() * 4u;
                block.assign(room, 0xCC);
                u32 length = in.Dword() & 0x1FFFFFF;
                // Room is at most 1020 bytes while the length goes up to 0x1FFFFFF, so most
                // requests are too long and must be refused. A success with a length above the
                // room is a failure.
                if (vm->ReadToMemory(block.data(), room, id, length)) FUZZ_CHECK(length <= room);
                break;
            }
            case 5: {
                u32 id = in.Id();
                block.assign(in.Byte() * 4u, 0x5A);
                vm->WriteFromMemory(id, block.data(), static_cast<u32>(block.size()));
                break;
            }
            case 6: {
                // Only the low 16 bits of the four bytes read are kept. The load goes through the
                // record, which the manager knows as its scanned object.
                RegionRequest request = {0, static_cast<u16>(in.Dword())};
                RegionState state = {0};
                record->LoadRegion(&state, &request, in.Byte());
                break;
            }
            case 7:
                vm->Reset();
                break;
            case 8:
                vm->ResetAll();
                // The object is set again after a full reset, so that later steps still have one
                // to work on. The plain Reset above goes on without this.
                vm->SetScannedObject(record);
                break;
            default:
                CheckBounds(vm);
                break;
            }
        }
        CheckBounds(vm);
        // The manager goes first, as it was given the work buffer, markers and record. The record
        // goes before the object it was built on.
        delete vm;
        delete[] work;
        delete markers;
        delete record;
        object->Release();
    }
    // Asked after the inner block has closed, when the engine, database and other locals have
    // returned their blocks too.
    FUZZ_CHECK(memory.Empty());
    return 0;
}
