// The signature machine's buffer manager: ids and capacities, program buffer
// arenas, copies between every kind of buffer, failed copies, name text,
// container path and resets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/machine/vm_database_double.h"
#include "machine/external/detection_context.h"
#include "machine/interpreter/vm_buffer_manager.h"
#include "machine/interpreter/vm_markers.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace vm_buffer_manager_test {

using namespace testhost;

namespace {

// An operand with this flag carries its value in its low 24 bits instead of naming a buffer, so
// kImm | 6 means the number 6.
const u32 kImm = VM_BUFFER_IMMEDIATE;
// Combined with a buffer id, this stands for that buffer's current length rather than its
// contents.
const u32 kLengthOf = VM_BUFFER_LENGTH_OF;
// The fixture puts this pattern in each register, so a test can tell an untouched register, or an
// untouched upper half, from one that was written.
const u64 kUnset = ~0ull;

u32 Reg(u32 n) { return VM_BUFFER_MARKER_FIRST + n; }

// Stands in for the detection that supplies the driver id. Calls are counted before the checks, so
// refused requests count too, and a test can prove that the manager did not ask again.
class TestDetectionContext : public IDetectionContext {
public:
    bool GetValue(u32 index, u32* out) override {
        ++calls;
        if (!has || index != DETECTION_VALUE_DRIVER_ID) return false;
        *out = driverId;
        return true;
    }
    bool has = true;
    u32 driverId = 0;
    int calls = 0;
};

// Checks, after everything the test made is gone, that every block came back.
struct LiveCheck {
    TestAllocator* allocator;
    TestMemoryManager* manager;
    ~LiveCheck() {
        EXPECT_EQ(0, allocator->LiveBlocks());
        EXPECT_EQ(0, manager->LiveBlocks());
    }
};

// The scanned object is given up through Release, not delete, as its unique_ptr deleter.
struct ObjectRelease {
    void operator()(MemoryScanObject* object) const { object->Release(); }
};

// Wires one manager to registers, a work buffer and two slots for the detection and the database.
// The slots start out null and are bound by address, so a test can fill them later without binding
// again. Configure is left to each test, because some check the behaviour before it or make it
// fail.
class BufferManagerTest : public ::testing::Test {
protected:
    BufferManagerTest() {
        allocator.SetMemoryManager(&memory);
        engine.SetMemoryManager(&memory);
        for (u64& r : markers.markers) r = kUnset;
        markers.dirtyGroups = 0;
        // A non-zero filling shows that the work buffer's recorded length, not its bytes, decides
        // what a copy may read.
        memset(work, 0xEE, sizeof work);
        vm.reset(new CVBufferManager());
        vm->Bind(&markers, &detectionSlot, &databaseSlot);
        vm->RegisterSystemBuffer(VM_BUFFER_WORK, work);
    }
    EngineContext* Context() { return engine.Build(); }
    bool Configure() { return vm->Configure(Context()); }
    // A scanned object of `size` bytes whose record the manager reads the
    // region of.
    FileBufferPlus* Object(u32 size = 64) {
        // Each byte equals its offset (modulo 256), so a byte read back tells where in the object
        // it came from.
        std::vector<u8> bytes(size);
        for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i);
        object.reset(new MemoryScanObject(bytes, "object"));
        record.reset(new FileBufferPlus(object->Itf(), nullptr, nullptr, Context(), &engine.services, nullptr, false));
        vm->SetScannedObject(record.get());
        return record.get();
    }
    // Gives an empty vector both for a missing buffer and for one of length 0; use Length or the
    // capacity where the difference matters.
    std::vector<u8> Bytes(BufferId id) {
        u8* data = nullptr;
        u32 length = 0;
        if (!vm->GetBufferData(id, &data, &length)) return {};
        return std::vector<u8>(data, data + length);
    }
    u32 Length(BufferId id) {
        u8* data = nullptr;
        u32 length = 0;
        // 0xFFFFFFFF marks a buffer without data, so that it cannot be taken for an existing
        // buffer of length 0.
        return vm->GetBufferData(id, &data, &length) ? length : 0xFFFFFFFF;
    }
    bool Write(BufferId id, std::vector<u8> bytes) {
        return vm->WriteFromMemory(id, bytes.data(), static_cast<u32>(bytes.size()));
    }

    TestMemoryManager memory;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    // Members are destroyed in reverse order, so the manager, record, object and engine declared
    // below are gone when this destructor counts the blocks, while the two allocators above are
    // still alive. Anything that allocates must therefore be declared after this line.
    LiveCheck live{&allocator, &memory};
    TestEngineContext engine;
    VmDatabaseDouble database;
    TestDetectionContext detection;
    IDetectionContext* detectionSlot = nullptr;
    IDatabase* databaseSlot = nullptr;
    CVMMarkers markers;
    u8 work[VM_WORK_BUFFER_SIZE];
    std::unique_ptr<MemoryScanObject, ObjectRelease> object;
    // Declared after the object it was built on, so that it is destroyed first.
    std::unique_ptr<FileBufferPlus> record;
    std::unique_ptr<CVBufferManager> vm;
};

}  // namespace

// A capacity of 0 is the answer for an id that names nothing, but also for the zero source and for
// the region while no object is set, so it does not by itself prove that an id is unknown.
TEST_F(BufferManagerTest, SystemIdsAndCapacities) {
    ASSERT_TRUE(Configure());
    struct Case {
        BufferId id;
        u32 capacity;
    } cases[] = {
        {Reg(0), 8},
        {Reg(255), 8},
        {0x40000100, 0},  // past the registers: no buffer
        {VM_BUFFER_WORK, 8192},
        {VM_BUFFER_REGION, 0},  // no scanned object
        {0x40000103, 0},
        {VM_BUFFER_NAME, 29},
        {VM_BUFFER_ZERO, 0},
        {0x60000101, 0},
        {VM_BUFFER_AREA_DIGEST, 16},
        {0x60000104, 16},
        {0x60000105, 16},
        {0x60000106, 16},
        {0x60000107, 0},
        {0x7FFFFFFF, 0},
        {5, 0},           // program buffer not created
        {0x80000005, 0},  // inherited one neither
    };
    for (const Case& c : cases) EXPECT_EQ(c.capacity, vm->GetBufferCapacity(c.id)) << std::hex << c.id;
    // Registers have no data for GetBufferData, but a value.
    u8* data = nullptr;
    u32 length = 0;
    EXPECT_FALSE(vm->GetBufferData(Reg(3), &data, &length));
    markers.markers[3] = 0x1122334455667788ull;
    u64 value = 0;
    ASSERT_TRUE(vm->GetBufferValue(Reg(3), &value));
    EXPECT_EQ(0x1122334455667788ull, value);
}

// The values A0 to AF all differ, so a shifted or shortened copy would show. The neighbouring slot
// 0x60000104 was not registered and still reads as sixteen zeros, and the id after the last slot,
// 0x60000107, is ignored.
TEST_F(BufferManagerTest, ValueSlotsTakeSixteenBytesAndAreReadOnly) {
    ASSERT_TRUE(Configure());
    u8 record16[16];
    for (int i = 0; i < 16; ++i) record16[i] = static_cast<u8>(0xA0 + i);
    vm->RegisterSystemBuffer(0x60000105, record16);
    vm->RegisterSystemBuffer(0x60000107, record16);  // ignored
    EXPECT_EQ(std::vector<u8>(record16, record16 + 16), Bytes(0x60000105));
    EXPECT_EQ(std::vector<u8>(16, 0), Bytes(0x60000104));
    EXPECT_FALSE(Write(0x60000105, {1, 2}));
    EXPECT_FALSE(vm->CopyBuffer(0x60000103, 0x60000105, kImm | 16)) << "bit 29 destinations refused";
    ASSERT_TRUE(vm->CreateBuffer(1, 16));
    ASSERT_TRUE(vm->CopyBuffer(1, 0x60000105, kImm | 16));
    EXPECT_EQ(Bytes(0x60000105), Bytes(1));
    vm->ResetAll();
    EXPECT_EQ(std::vector<u8>(16, 0), Bytes(0x60000105)) << "slots zeroed with the object";
}

// Option 17 sets the local arena and option 18 the inherited one. An unset option gives 0x20000,
// and larger values are cut to 0x40000 and 0x1000000. The value -1 is taken as the unsigned
// 0xFFFFFFFF and so ends at the cap, while an explicit 0 stays 0 and does not fall back to the
// default.
TEST_F(BufferManagerTest, ConfigureCapsHostIntegers) {
    struct Case {
        bool setLocal;
        i32 local;
        bool setInherited;
        i32 inherited;
        u32 localCapacity;
        u32 inheritedCapacity;
    } cases[] = {
        {false, 0, false, 0, 0x20000, 0x20000},
        {true, 0x100000, true, 0x2000000, 0x40000, 0x1000000},
        {true, 0x1000, true, 0x3000, 0x1000, 0x3000},
        {true, -1, true, 0, 0x40000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.local << " " << c.inherited);
        // Each case needs its own context and manager, since a manager keeps the outcome of its
        // first Configure.
        TestEngineContext context;
        if (c.setLocal) context.options.Set(17, static_cast<u32>(c.local));
        if (c.setInherited) context.options.Set(18, static_cast<u32>(c.inherited));
        CVBufferManager manager;
        ASSERT_TRUE(manager.Configure(context.Build()));
        // The local arena takes exactly its capacity, in any number of pieces.
        EXPECT_FALSE(manager.CreateBuffer(1, c.localCapacity + 1));
        // The refused request before this one must not have used up space, or the exact capacity
        // would no longer fit. One more byte is then too much.
        EXPECT_TRUE(manager.CreateBuffer(1, c.localCapacity));
        EXPECT_FALSE(manager.CreateBuffer(2, 1));
        EXPECT_FALSE(manager.CreateBuffer(0x80000001, c.inheritedCapacity + 1));
        // With a capacity of 0 the subtraction below would wrap to 0xFFFFFFFF. In the other cases
        // the pieces of capacity - 1 and 1 byte fill the arena exactly, which shows that no
        // padding is charged between buffers.
        if (c.inheritedCapacity) {
            EXPECT_TRUE(manager.CreateBuffer(0x80000001, c.inheritedCapacity - 1));
            EXPECT_TRUE(manager.CreateBuffer(0x80000002, 1));
            EXPECT_FALSE(manager.CreateBuffer(0x80000003, 1));
        }
    }
}

TEST_F(BufferManagerTest, ConfigureRunsOnceAndWithoutMemoryRefusesBuffers) {
    EXPECT_FALSE(vm->CreateBuffer(1, 4)) << "nothing before configuration";
    // The allocator refuses during the first Configure and serves again afterwards. The second
    // call must still fail, because the outcome is remembered and not tried again.
    allocator.RefuseAfter(0);
    EXPECT_FALSE(Configure());
    allocator.RefuseAfter(-1);
    EXPECT_FALSE(Configure()) << "a later call answers the first outcome";
    EXPECT_FALSE(vm->CreateBuffer(1, 4));

    CVBufferManager second;
    engine.options.Set(17, 0x100);
    ASSERT_TRUE(second.Configure(Context()));
    // If the second Configure read the option again, the arena would grow to 0x1000 and the
    // request for 0x101 bytes below would succeed.
    engine.options.Set(17, 0x1000);
    EXPECT_TRUE(second.Configure(Context()));
    EXPECT_FALSE(second.CreateBuffer(1, 0x101)) << "the first capacity stays";
}

TEST_F(BufferManagerTest, CreateBufferKeepsFirstAndPlacesByIndex) {
    ASSERT_TRUE(Configure());
    ASSERT_TRUE(vm->CreateBuffer(7, 10));
    // The size of a repeated request is ignored, even when it is larger: the buffer keeps its 10
    // bytes and programs may create the same id twice without harm to it.
    EXPECT_TRUE(vm->CreateBuffer(7, 100)) << "an existing id answers true";
    EXPECT_EQ(10u, vm->GetBufferCapacity(7));
    EXPECT_EQ(0u, Length(7));
    // Indexes beyond the first 128 descriptors grow the table up to 65535.
    ASSERT_TRUE(vm->CreateBuffer(300, 4));
    ASSERT_TRUE(vm->CreateBuffer(65535, 4));
    EXPECT_EQ(4u, vm->GetBufferCapacity(300));
    EXPECT_EQ(4u, vm->GetBufferCapacity(65535));
    EXPECT_EQ(0u, vm->GetBufferCapacity(299)) << "skipped indexes hold nothing";
    EXPECT_EQ(10u, vm->GetBufferCapacity(7)) << "growing keeps what was there";
    // The index limit holds for both tables: 65536 and 0x80010000 are each one past the last
    // index. The size 0xFFFFFFFF also guards the arena arithmetic: 10 + 4 + 4 = 18 local bytes are
    // in use, and a 32-bit sum would wrap to 17 and seem to fit.
    struct Refused {
        BufferId id;
        u32 size;
    } refused[] = {
        {65536, 4},
        {0x00FFFFFF, 4},
        {0x80010000, 4},
        {VM_BUFFER_WORK, 4},
        {0x40000200, 4},
        {Reg(1), 4},
        {8, 0xFFFFFFFF},  // more than the arena
        {0x80000009, 0xFFFFFFFF},
    };
    for (const Refused& r : refused) {
        EXPECT_FALSE(vm->CreateBuffer(r.id, r.size)) << std::hex << r.id;
        // Only program buffers must report 0 after the refusal; the system ids in the list, such
        // as the work buffer and a register, have a capacity of their own that the refusal does
        // not change.
        if (!(r.id & VM_BUFFER_SYSTEM)) {
            EXPECT_EQ(0u, vm->GetBufferCapacity(r.id)) << std::hex << r.id;
        }
    }
    // The inherited and local tables are apart.
    ASSERT_TRUE(vm->CreateBuffer(0x80000007, 3));
    EXPECT_EQ(3u, vm->GetBufferCapacity(0x80000007));
    EXPECT_EQ(10u, vm->GetBufferCapacity(7));
}

TEST_F(BufferManagerTest, ImmediateIntoRegisterKeepsHighDword) {
    ASSERT_TRUE(Configure());
    // A copy of 4 bytes replaces only the low half of the register, so AABBCCDD must survive,
    // while the 24-bit immediate is widened with zeros to 00123456.
    markers.markers[5] = 0xAABBCCDD11223344ull;
    ASSERT_TRUE(vm->CopyBuffer(Reg(5), kImm | 0x123456, kImm | 4));
    EXPECT_EQ(0xAABBCCDD00123456ull, markers.markers[5]);
    EXPECT_EQ(static_cast<u32>(VM_GROUP_0_7), markers.dirtyGroups);
    // Both ends of the ranges are tried, so that an off-by-one in choosing the dirty group shows:
    // 7 and 8, 63 and 64, 127 and 128 fall on different sides.
    struct Case {
        u32 reg;
        u32 group;
    } groups[] = {{7, VM_GROUP_0_7}, {8, VM_GROUP_8_63}, {63, VM_GROUP_8_63}, {64, VM_GROUP_64_127},
                  {127, VM_GROUP_64_127}, {128, VM_GROUP_128_255}, {255, VM_GROUP_128_255}};
    for (const Case& c : groups) {
        // Cleared before each copy so that the comparison sees the group of this register alone.
        markers.dirtyGroups = 0;
        // With a length of 8 the immediate fills the whole register, so the all-ones upper half
        // set by the fixture becomes zero and the value is exactly 1.
        ASSERT_TRUE(vm->CopyBuffer(Reg(c.reg), kImm | 1, kImm | 8));
        EXPECT_EQ(1u, markers.markers[c.reg]);
        EXPECT_EQ(c.group, markers.dirtyGroups) << c.reg;
    }
    // Register to register, onto itself included; more than 8 bytes fails.
    markers.markers[9] = 0x0102030405060708ull;
    ASSERT_TRUE(vm->CopyBuffer(Reg(10), Reg(9), kImm | 8));
    EXPECT_EQ(0x0102030405060708ull, markers.markers[10]);
    ASSERT_TRUE(vm->CopyBuffer(Reg(10), Reg(10), kImm | 8));
    EXPECT_EQ(0x0102030405060708ull, markers.markers[10]);
    // The source register is itself only 8 bytes long, so a length of 9 fits neither side.
    EXPECT_FALSE(vm->CopyBuffer(Reg(10), Reg(9), kImm | 9));
}

// One chain passes the same text through the kinds of buffer, taking a shorter piece on the way
// (6, then 5, then 4 bytes), so each step shows that the length given to the copy, not the
// source's own length, decides the result.
TEST_F(BufferManagerTest, CopiesBetweenEveryKind) {
    Object(64);
    ASSERT_TRUE(Configure());
    ASSERT_TRUE(vm->CreateBuffer(1, 32));
    ASSERT_TRUE(vm->CreateBuffer(0x80000002, 32));
    ASSERT_TRUE(Write(1, {'a', 'b', 'c', 'd', 'e', 'f'}));
    EXPECT_EQ(6u, Length(1));

    // program -> inherited -> work -> region -> name -> register -> caller memory
    ASSERT_TRUE(vm->CopyBuffer(0x80000002, 1, kLengthOf | 1));
    EXPECT_EQ(Bytes(1), Bytes(0x80000002));
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_WORK, 0x80000002, kImm | 6));
    EXPECT_EQ(6u, vm->WorkLength());
    EXPECT_EQ(0, memcmp(work, "abcdef", 6));
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_REGION, VM_BUFFER_WORK, kImm | 5));
    EXPECT_EQ(5u, record->regionLength);
    EXPECT_EQ(5u, markers.foundLength) << "a copy into the region is the found length";
    EXPECT_EQ((std::vector<u8>{'a', 'b', 'c', 'd', 'e'}), Bytes(VM_BUFFER_REGION));
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_NAME, VM_BUFFER_REGION, kImm | 4));
    EXPECT_STREQ("abcd", vm->GetNameText());
    EXPECT_EQ(4u, vm->NameLength());
    ASSERT_TRUE(vm->CopyBuffer(Reg(20), VM_BUFFER_NAME, kImm | 4));
    // The four letters 61 62 63 64 land in the low half, lowest byte first, giving 64636261; the
    // upper half keeps the fixture's all-ones pattern.
    EXPECT_EQ(0xFFFFFFFF64636261ull, markers.markers[20]);
    u8 out[8] = {0};
    ASSERT_TRUE(vm->ReadToMemory(out, sizeof out, Reg(20), 8));
    EXPECT_EQ(0, memcmp(out, "abcd\xFF\xFF\xFF\xFF", 8));

    // Lengths from a buffer's value (1, 2, 4 or 8 bytes) and from its length.
    ASSERT_TRUE(vm->CreateBuffer(3, 2));
    ASSERT_TRUE(Write(3, {3, 0}));
    ASSERT_TRUE(vm->CreateBuffer(4, 32));
    // The last argument has no immediate flag, so it is the id of buffer 3, not the number 3. Its
    // two bytes 03 00 are read as the length, which happens to be 3 as well.
    ASSERT_TRUE(vm->CopyBuffer(4, 1, 3));
    EXPECT_EQ((std::vector<u8>{'a', 'b', 'c'}), Bytes(4));
    markers.markers[30] = 0x100000002ull;  // low 32 bits: 2
    // A length taken from a register uses only the low 32 bits: 0x100000002 counts as 2. The copy
    // also shortens buffer 4 from 3 bytes to 2.
    ASSERT_TRUE(vm->CopyBuffer(4, 1, Reg(30)));
    EXPECT_EQ(2u, Length(4));
    // A source holding the length of another buffer, as an 8-byte value.
    ASSERT_TRUE(vm->CopyBuffer(Reg(31), kLengthOf | 1, kImm | 8));
    EXPECT_EQ(6u, markers.markers[31]);
    // The zero source writes zeros up to the destination's capacity.
    ASSERT_TRUE(vm->CopyBuffer(1, VM_BUFFER_ZERO, kImm | 32));
    EXPECT_EQ(std::vector<u8>(32, 0), Bytes(1));
}

// Zeros have no length of their own to run out of, so the destination's capacity is the only
// limit: 10 bytes into a buffer of 8 fail as a whole and leave the old three bytes, while 8
// succeed.
TEST_F(BufferManagerTest, ZeroSourceNeedsTheDestinationsCapacity) {
    ASSERT_TRUE(Configure());
    ASSERT_TRUE(vm->CreateBuffer(1, 8));
    ASSERT_TRUE(Write(1, {1, 2, 3}));
    EXPECT_FALSE(vm->CopyBuffer(1, VM_BUFFER_ZERO, kImm | 10));
    EXPECT_EQ((std::vector<u8>{1, 2, 3}), Bytes(1));
    ASSERT_TRUE(vm->CopyBuffer(1, VM_BUFFER_ZERO, kImm | 8));
    EXPECT_EQ(std::vector<u8>(8, 0), Bytes(1));
}

// The setup gives each destination a different known length (work 3, region 6, name 2), so a
// failed copy that had already stored its new length would be noticed. This matters most for the
// region, which a successful copy resizes.
TEST_F(BufferManagerTest, FailedCopiesLeaveEveryLengthAsItWas) {
    Object(64);
    ASSERT_TRUE(Configure());
    ASSERT_TRUE(vm->CreateBuffer(1, 8));
    ASSERT_TRUE(vm->CreateBuffer(2, 4));
    ASSERT_TRUE(Write(1, {1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(Write(2, {9, 9}));
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_WORK, 1, kImm | 3));
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_REGION, 1, kImm | 6));
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_NAME, 1, kImm | 2));
    const u32 workBefore = vm->WorkLength();
    const u32 regionBefore = record->regionLength;
    const std::vector<u8> region = Bytes(VM_BUFFER_REGION);
    // Each row breaks one limit while the rest of the request looks ordinary. Buffer 1 holds 6
    // bytes of a capacity of 8, so a length of 7 fits its capacity but not its contents. The same
    // buffer used as a length fails because a value must be 1, 2, 4 or 8 bytes wide.
    struct Case {
        const char* what;
        BufferId destination;
        BufferId source;
        u32 length;
    } cases[] = {
        {"source shorter than the length", VM_BUFFER_WORK, 1, kImm | 7},
        {"source capacity too small", VM_BUFFER_WORK, 2, kImm | 5},
        {"missing source", VM_BUFFER_WORK, 77, kImm | 1},
        {"missing length buffer", VM_BUFFER_WORK, 1, 77},
        {"length buffer of 6 bytes", VM_BUFFER_WORK, 1, 1},
        {"destination too small", 2, 1, kImm | 6},
        {"region past its limit", VM_BUFFER_REGION, VM_BUFFER_ZERO, kImm | 0xFF01},
        {"region from a short source", VM_BUFFER_REGION, 2, kImm | 8},
        {"name past 29", VM_BUFFER_NAME, VM_BUFFER_ZERO, kImm | 30},
        {"name from a short source", VM_BUFFER_NAME, 2, kImm | 3},
        {"work past 8192", VM_BUFFER_WORK, VM_BUFFER_ZERO, kImm | 8193},
        {"register past 8", Reg(1), 1, kImm | 9},
        {"read-only destination", VM_BUFFER_ZERO, 1, kImm | 1},
        {"caller memory not lent", VM_BUFFER_CALLER_MEMORY, 1, kImm | 1},
        {"from caller memory not lent", 1, VM_BUFFER_CALLER_MEMORY, kImm | 1},
        {"unknown system destination", 0x40000200, 1, kImm | 1},
    };
    // The state is not rebuilt between cases: each one starts from what the previous one left, so
    // all of them must be free of side effects for the later checks to hold.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(vm->CopyBuffer(c.destination, c.source, c.length));
        EXPECT_EQ(workBefore, vm->WorkLength());
        EXPECT_EQ(regionBefore, record->regionLength);
        EXPECT_EQ(region, Bytes(VM_BUFFER_REGION));
        EXPECT_EQ(2u, vm->NameLength());
        EXPECT_EQ((std::vector<u8>{1, 2, 3, 4, 5, 6}), Bytes(1));
        EXPECT_EQ((std::vector<u8>{9, 9}), Bytes(2));
        // The register case asks for 9 bytes; the register must not have received the first 8 of
        // them.
        EXPECT_EQ(kUnset, markers.markers[1]);
    }
}

// Values are read lowest byte first and widened with zeros, so 34 12 gives 0x1234 and a lone 81
// gives 0x81, not a negative number. Widths such as 3 or 5, and an empty buffer, have no value.
TEST_F(BufferManagerTest, BufferValuesAndLengths) {
    ASSERT_TRUE(Configure());
    ASSERT_TRUE(vm->CreateBuffer(1, 8));
    struct Case {
        std::vector<u8> bytes;
        bool ok;
        u64 value;
    } cases[] = {
        {{0x81}, true, 0x81},
        {{0x34, 0x12}, true, 0x1234},
        {{1, 2, 3}, false, 0},
        {{0x78, 0x56, 0x34, 0x12}, true, 0x12345678},
        {{1, 2, 3, 4, 5}, false, 0},
        {{1, 2, 3, 4, 5, 6, 7, 0x88}, true, 0x8807060504030201ull},
        {{}, false, 0},
    };
    for (const Case& c : cases) {
        // Empties the buffer left by the previous case; the row without bytes depends on this
        // alone, since it writes nothing.
        ASSERT_TRUE(vm->SetBufferLength(1, 0));
        if (!c.bytes.empty()) {
            ASSERT_TRUE(Write(1, c.bytes));
        }
        u64 value = 0;
        EXPECT_EQ(c.ok, vm->GetBufferValue(1, &value)) << c.bytes.size();
        if (c.ok) {
            EXPECT_EQ(c.value, value);
        }
    }
    // A length may reach the capacity but not pass it. A refused call keeps the earlier length,
    // which is why the work buffer still answers 8192 after 8193 was tried.
    EXPECT_FALSE(vm->SetBufferLength(1, 9));
    EXPECT_TRUE(vm->SetBufferLength(1, 8));
    EXPECT_FALSE(vm->SetBufferLength(99, 0));
    EXPECT_TRUE(vm->SetBufferLength(VM_BUFFER_WORK, 8192));
    EXPECT_FALSE(vm->SetBufferLength(VM_BUFFER_WORK, 8193));
    EXPECT_EQ(8192u, vm->WorkLength());
}

TEST_F(BufferManagerTest, CallerMemoryIsLentForOneCallOnly) {
    ASSERT_TRUE(Configure());
    ASSERT_TRUE(vm->CreateBuffer(1, 16));
    ASSERT_TRUE(Write(1, {1, 2, 3, 4, 5}));
    u8 out[4] = {0, 0, 0, 0};
    // The second argument is the size of the caller's memory and is checked as well as the source:
    // buffer 1 does hold 5 bytes, but only 4 fit. Nothing is written, not even the part that would
    // fit.
    EXPECT_FALSE(vm->ReadToMemory(out, 4, 1, 5)) << "more than the destination holds";
    EXPECT_EQ(0, out[0]);
    ASSERT_TRUE(vm->ReadToMemory(out, 4, 1, 4));
    EXPECT_EQ(4, out[3]);
    // Lengths travel as 24-bit immediates: longer ones are refused, not cut.
    std::vector<u8> big(16);
    // Cut to 24 bits, 0x1000004 would become 4, a length that both sides could serve, so a silent
    // cut would look like success.
    EXPECT_FALSE(vm->ReadToMemory(big.data(), 0xFFFFFFFF, 1, 0x1000000 | 4));
    EXPECT_FALSE(vm->WriteFromMemory(1, big.data(), 0x1000000 | 4));
    // The same length with the immediate bit already set is served.
    memset(out, 0, sizeof out);
    // The flag is not part of the length: the request is for 3 bytes, so out[3] keeps the zero
    // just written.
    ASSERT_TRUE(vm->ReadToMemory(out, 4, 1, kImm | 3));
    EXPECT_EQ(3, out[2]);
    EXPECT_EQ(0, out[3]);
    ASSERT_TRUE(vm->WriteFromMemory(1, big.data(), kImm | 2));
    EXPECT_EQ(2u, Length(1));
    // A program naming the caller's memory afterwards finds nothing.
    EXPECT_FALSE(vm->CopyBuffer(VM_BUFFER_CALLER_MEMORY, 1, kImm | 1));
    EXPECT_FALSE(vm->CopyBuffer(1, VM_BUFFER_CALLER_MEMORY, kImm | 1));
    EXPECT_EQ(0u, vm->GetBufferCapacity(VM_BUFFER_CALLER_MEMORY));
}

TEST_F(BufferManagerTest, RegionBufferFollowsTheObjectsRegion) {
    FileBufferPlus* plus = Object(256);
    ASSERT_TRUE(Configure());
    // Asks for 16 bytes at offset 0 from a base of 32. As the object's bytes equal their offsets,
    // the first loaded byte must be 32.
    RegionRequest request = {0, 16};
    RegionState state = {0};
    ASSERT_TRUE(plus->LoadRegion(&state, &request, 32));
    EXPECT_EQ(16u, vm->GetBufferCapacity(VM_BUFFER_REGION));
    std::vector<u8> loaded = Bytes(VM_BUFFER_REGION);
    ASSERT_EQ(16u, loaded.size());
    EXPECT_EQ(32, loaded[0]);
    // A copy resizes the region to its length, up to 0xFF00 bytes.
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_REGION, VM_BUFFER_ZERO, kImm | 0xFF00));
    EXPECT_EQ(0xFF00u, plus->regionLength);
    EXPECT_EQ(0xFF00u, vm->GetBufferCapacity(VM_BUFFER_REGION));
    // Region onto itself, shorter.
    ASSERT_TRUE(Write(VM_BUFFER_REGION, {7, 8, 9}));
    // Source and destination are the same memory and the region is resized by the copy, yet the
    // first two bytes have to come through unchanged.
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_REGION, VM_BUFFER_REGION, kImm | 2));
    EXPECT_EQ((std::vector<u8>{7, 8}), Bytes(VM_BUFFER_REGION));
    // The region belongs to the scanned object's record, so without one there is nothing to resize
    // and the copy fails.
    vm->SetScannedObject(nullptr);
    EXPECT_FALSE(vm->CopyBuffer(VM_BUFFER_REGION, VM_BUFFER_ZERO, kImm | 1));
}

// Composing needs a bound context, a database and a driver id from the context. While one of these
// is lacking, NameComposed stays false and a later call tries again, which is why the slots can be
// filled step by step here.
TEST_F(BufferManagerTest, NameTextComposedOncePerReset) {
    ASSERT_TRUE(Configure());
    database.AddName(0x1234, "Short.Name");
    database.AddName(0x99, "A.Very.Long.Detection.Name.Beyond.Thirty");
    database.AddName(0x98, std::string("Bell.Name\x07", 10));
    // Without a context or database the text stays as it was.
    EXPECT_STREQ("", vm->GetNameText());
    EXPECT_FALSE(vm->NameComposed());
    detectionSlot = &detection;
    EXPECT_STREQ("", vm->GetNameText());
    databaseSlot = &database;
    detection.has = false;
    EXPECT_STREQ("", vm->GetNameText());
    EXPECT_FALSE(vm->NameComposed());

    detection.has = true;
    // A driver id without a row still counts as composed, unlike a context that gives no id. The
    // row for 0x98 ends in the control byte 07, which must not appear in the text.
    struct Case {
        u32 driver;
        const char* name;
    } cases[] = {
        {0x1234, "Short.Name"},
        {0x99, "A.Very.Long.Detection.Name.Be"},  // 29 characters
        {0x98, "Bell.Name"},
        {0x77, ""},  // no row: the text stays
    };
    for (const Case& c : cases) {
        // The composed state sticks, so without this reset the cases after the first would go on
        // showing the first name.
        vm->Reset();
        detection.driverId = c.driver;
        EXPECT_STREQ(c.name, vm->GetNameText()) << c.driver;
        EXPECT_EQ(strlen(c.name), vm->NameLength());
        EXPECT_EQ(strlen(c.name), Length(VM_BUFFER_NAME));
        EXPECT_TRUE(vm->NameComposed());
    }
    // Composed once: a later context value is not read until a reset.
    vm->Reset();
    detection.driverId = 0x1234;
    EXPECT_STREQ("Short.Name", vm->GetNameText());
    // The unchanged count proves that the second request was answered from the stored text,
    // without asking the context again.
    int calls = detection.calls;
    detection.driverId = 0x99;
    EXPECT_STREQ("Short.Name", vm->GetNameText());
    EXPECT_EQ(calls, detection.calls);
    // A copy of five bytes into the text cuts it to five characters.
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_NAME, VM_BUFFER_NAME, kImm | 5));
    EXPECT_STREQ("Short", vm->GetNameText());
    // Each name lookup must have closed its database cursor, including the one that found no row.
    EXPECT_EQ(0, database.LiveCursors());
}

TEST_F(BufferManagerTest, ContainerPathIdsThenSeparatorThenContainersOutermostFirst) {
#if !defined(SCANCORE_HOST_LAYOUT)
    GTEST_SKIP() << "the ids' option holds a 32-bit address: the 32-bit host layout only";
#endif
    FileBufferPlus* plus = Object(16);
    (void)plus;
    MemoryContainer* outer = new MemoryContainer("outer");
    MemoryContainer* inner = new MemoryContainer("inner");
    outer->SetTypeCode(0x5A495020);  // "ZIP "
    inner->SetTypeCode(0x52415221);  // "RAR!"
    MemoryScanObject* parent = new MemoryScanObject({1, 2, 3}, "parent");
    parent->SetContainer(outer->Itf());
    object->SetContainer(inner->Itf());
    object->SetParent(parent->Itf());
    // The path is compared as bytes: each id is written high byte first, so 0x11223344 becomes 11
    // 22 33 44, and the type codes read as text for the same reason. The array has to live as long
    // as the option, which holds only its address.
    u32 ids[3] = {0x11223344, 0x55667788, 0x01020304};
    // The option is 8 bytes: the number of ids, 3, at offset 2 and a 32-bit address at offset 4.
    // Only four bytes of the pointer are stored, which is why the test needs the 32-bit layout.
    u8 option[8] = {0, 0, 3, 0, 0, 0, 0, 0};
    addr_word pointer = AddressWord(ids);
    memcpy(option + 4, &pointer, 4);
    u64 optionValue = 0;
    memcpy(&optionValue, option, 8);
    engine.options.Set(VM_OPTION_CONTAINER_IDS, optionValue, 8);
    ASSERT_TRUE(Configure());

    // Three ids of 4 bytes, a separator of 4 and two containers of 4 give the 24 bytes checked
    // below. The parent's container comes before the object's own.
    std::vector<u8> expected = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x01, 0x02, 0x03, 0x04,
                                '/',  '/',  '/',  '/',  'Z',  'I',  'P',  ' ',  'R',  'A',  'R',  '!'};
    EXPECT_EQ(expected, Bytes(VM_BUFFER_CONTAINER_PATH));
    EXPECT_EQ(24u, vm->GetBufferCapacity(VM_BUFFER_CONTAINER_PATH));
    // Built once: a changed chain shows only after the full reset.
    object->SetContainer(nullptr);
    EXPECT_EQ(expected, Bytes(VM_BUFFER_CONTAINER_PATH));
    ASSERT_TRUE(vm->CreateBuffer(1, 64));
    // The path serves both as the source and, through its length, as the amount to copy.
    ASSERT_TRUE(vm->CopyBuffer(1, VM_BUFFER_CONTAINER_PATH, kLengthOf | VM_BUFFER_CONTAINER_PATH));
    EXPECT_EQ(expected, Bytes(1));
    // ResetAll also forgets the scanned object, so it has to be set again before the path can be
    // rebuilt.
    vm->ResetAll();
    vm->SetScannedObject(record.get());
    engine.options.Remove(VM_OPTION_CONTAINER_IDS);
    // The separator is written even without ids. With the object's own container taken away, only
    // the parent's remains behind it.
    EXPECT_EQ((std::vector<u8>{'/', '/', '/', '/', 'Z', 'I', 'P', ' '}), Bytes(VM_BUFFER_CONTAINER_PATH));

    // The links are taken apart before the last releases: the object lets go of its parent, the
    // record goes before the object it was built on, and then the test gives up its own
    // references. One left over would show as a live block in the fixture's final check.
    object->SetParent(nullptr);
    record.reset();
    object.reset();
    parent->Release();
    inner->Release();
    outer->Release();
}

TEST_F(BufferManagerTest, ResetForgetsLocalBuffersAndResetAllInheritedOnes) {
    ASSERT_TRUE(Configure());
    ASSERT_TRUE(vm->CreateBuffer(1, 8));
    // Index 200, like 0x300 in the inherited table, lies beyond the first 128 descriptors, so the
    // grown part of each table is checked as well.
    ASSERT_TRUE(vm->CreateBuffer(200, 8));
    ASSERT_TRUE(vm->CreateBuffer(0x80000001, 8));
    ASSERT_TRUE(vm->CreateBuffer(0x80000300, 8));
    ASSERT_TRUE(Write(0x80000001, {5, 6}));
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_WORK, 0x80000001, kImm | 2));
    ASSERT_TRUE(vm->CopyBuffer(VM_BUFFER_NAME, 0x80000001, kImm | 2));

    vm->Reset();
    EXPECT_EQ(0u, vm->GetBufferCapacity(1));
    EXPECT_EQ(0u, vm->GetBufferCapacity(200));
    EXPECT_EQ(0u, vm->WorkLength());
    EXPECT_EQ(0u, vm->NameLength());
    EXPECT_FALSE(vm->NameComposed());
    EXPECT_EQ((std::vector<u8>{5, 6}), Bytes(0x80000001));
    EXPECT_EQ(8u, vm->GetBufferCapacity(0x80000300));
    // The local arena was rewound: its whole capacity is there again.
    EXPECT_TRUE(vm->CreateBuffer(2, VM_LOCAL_CAPACITY_DEFAULT));
    EXPECT_EQ(0u, Length(2));

    // Only this call gives up what Reset carries over: the inherited buffers, their arena and the
    // scanned object.
    vm->ResetAll();
    EXPECT_EQ(0u, vm->GetBufferCapacity(0x80000001));
    EXPECT_EQ(0u, vm->GetBufferCapacity(0x80000300));
    EXPECT_TRUE(vm->CreateBuffer(0x80000001, VM_INHERITED_CAPACITY_DEFAULT));
    EXPECT_EQ(nullptr, vm->ScannedObject());
}

// Every pairing of awkward ids and lengths, under the sanitizers: no copy
// reads or writes outside a buffer, whatever the arguments.
TEST_F(BufferManagerTest, HostileIdsAndLengths) {
    Object(32);
    ASSERT_TRUE(Configure());
    // The sizes include 0 and 1, and indexes 127 and 128 lie on both sides of the first 128
    // descriptors. Index 129 is left out on purpose, so the list below also names a buffer that
    // does not exist.
    ASSERT_TRUE(vm->CreateBuffer(0, 1));
    ASSERT_TRUE(vm->CreateBuffer(1, 8));
    ASSERT_TRUE(vm->CreateBuffer(0x80000001, 3));
    ASSERT_TRUE(vm->CreateBuffer(127, 0));
    ASSERT_TRUE(vm->CreateBuffer(128, 16));
    ASSERT_TRUE(Write(1, {1, 2, 3, 4, 5, 6, 7, 8}));
    const BufferId ids[] = {0,          1,          127,        128,        129,        0x80000001, 0x80000002,
                            0x00FFFFFF, 0x01000000, 0x0100FFFF, 0x08FFFFFF, 0x10000001, 0x18000001, 0x20000001,
                            Reg(0),     Reg(255),   0x40000100, 0x40000101, 0x40000102, 0x40000107, 0x40FFFFFF,
                            0x60000100, 0x60000103, 0x60000106, 0x60000108, 0x6FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
    // The lengths sit at and next to the limits in use: 8 for a register, 29 for the name, 8192
    // for the work buffer, 0xFF00 for the region, and the largest 24-bit immediate.
    const u32 lengths[] = {0, 1, 2, 7, 8, 9, 16, 29, 30, 8192, 8193, 0xFF00, 0xFF01, 0xFFFFFF};
    u32 done = 0;
    for (BufferId to : ids)
        for (BufferId from : ids)
            for (u32 length : lengths) {
                // Whether a single copy succeeds is not checked, as that depends on what earlier
                // copies left behind. With 28 ids on each side, 14 lengths and three forms of the
                // length operand, this makes 32928 attempts.
                if (vm->CopyBuffer(to, from, kImm | length)) ++done;
                if (vm->CopyBuffer(to, from, from)) ++done;
                if (vm->CopyBuffer(to, from, kLengthOf | from)) ++done;
            }
    // Guards against a loop that proves nothing because each copy was refused.
    EXPECT_GT(done, 0u);
    for (BufferId id : ids) {
        u64 value = 0;
        vm->GetBufferValue(id, &value);
        // The largest possible length is offered to each id and the answer ignored; the bounds
        // below then show that neither the work buffer nor the name was stretched past its
        // capacity.
        vm->SetBufferLength(id, 0xFFFFFFFF);
        vm->GetBufferCapacity(id);
    }
    EXPECT_LE(vm->WorkLength(), VM_WORK_BUFFER_SIZE);
    EXPECT_LE(vm->NameLength(), VM_NAME_TEXT_CAPACITY);
    // Copies may have put zero bytes into the name, so the text can be shorter than the recorded
    // length, but its terminator must not lie beyond it.
    EXPECT_LE(strlen(vm->GetNameText()), vm->NameLength());
}

}  // namespace vm_buffer_manager_test
