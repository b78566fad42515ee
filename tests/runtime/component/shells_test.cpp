// The eight creatable component classes as a host reaches them: factory from
// func_table (the copy linked into this test, or the built library opened with
// dlopen), CreateInstance, then raw calls through the interface tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "database/manager/db_manager.h"
#include "database/update/db_update.h"
#include "formats/containers/container_shells.h"
#include "formats/identify/type_identify.h"
#include "formats/zip/zip_handler.h"
#include "host/library_loader.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "machine/virtran_if.h"
#include "runtime/component/entry_table.h"

namespace shells_test {

using testhost::RawCall;
using testhost::RawErrorRecord;

namespace {

// One row per creatable class. The tests loop over these rows or take them as parameters, so a new
// class needs a row here and one more in the block count of EveryClassAliveAtOnceThenReleased.
struct ShellClass {
    u32 classNumber;
    std::vector<u32> interfaces;  // every number QueryInterface answers; [1] is the own one
    // Builds the component directly, without a factory, so it starts with count 0 and no reference
    // held. Only the count test needs that state.
    CZULCmdTarget* (*construct)();
};

// The order inside the braces matters: the number after 0 is taken as the class's own interface.
// Classes 42, 105 and 106 share interface 3, so that number alone does not identify a class. Each
// lambda casts to the base so that all of them convert to the one function pointer type.
const ShellClass kShells[] = {
    {6, {0, 6}, [] { return static_cast<CZULCmdTarget*>(new CVirtranIF(nullptr)); }},
    {7, {0, 7}, [] { return static_cast<CZULCmdTarget*>(new CDBManager(nullptr)); }},
    {42, {0, 3}, [] { return static_cast<CZULCmdTarget*>(new RARContainerComponent(nullptr)); }},
    {68, {0, 20, 37}, [] { return static_cast<CZULCmdTarget*>(new CTypeIdentify(nullptr)); }},
    {79, {0, 27}, [] { return static_cast<CZULCmdTarget*>(new CDBUpdate(nullptr)); }},
    {92, {0, 31}, [] { return static_cast<CZULCmdTarget*>(new CZIPHandler(nullptr)); }},
    {105, {0, 3}, [] { return static_cast<CZULCmdTarget*>(new CWSContainerComponent(nullptr)); }},
    {106, {0, 3}, [] { return static_cast<CZULCmdTarget*>(new NSISContainerComponent(nullptr)); }},
};

const EntryTable* LoadedTable() {
    // Opened on the first call and kept until the process ends, so the table pointer held by each
    // later ShellHost stays valid.
    static testhost::LoadedLibrary library;
    return library.Table();
}

// Neither null nor a real object, which lets a test see whether a call wrote to its out pointer.
void* const kUntouched = reinterpret_cast<void*>(0x5A5A5A5A);

// Reads the count by raising and lowering it, since Release answers the new value: a count of 1
// goes to 2 and back, and the answer is 1. The caller must already hold a reference, because at
// count 0 the release would destroy the component.
u32 Count(void* itf) {
    RawCall<u32>(itf, testhost::SLOT_ADD_REF);
    return RawCall<u32>(itf, testhost::SLOT_RELEASE);
}

// Points at the component's own record, so what a test writes through it is what the component
// sees.
RawErrorRecord* Record(void* itf) { return RawCall<RawErrorRecord*>(itf, testhost::SLOT_GET_ERROR); }

// Installs a counting allocator in the chosen copy of the library and creates
// components through that copy's factories.
class ShellHost {
public:
    explicit ShellHost(bool loaded) : m_table(loaded ? LoadedTable() : &func_table) {
        // Runs in the body, after both members are constructed, so the address handed over belongs
        // to a finished allocator.
        if (m_table) m_table->SetHostAllocator(&m_allocator);
    }
    ~ShellHost() {
        // The destructor body runs before m_allocator is destroyed, so the library never keeps a
        // pointer to a dead allocator. Components must have been released by then, as their memory
        // goes back through it.
        if (m_table) m_table->SetHostAllocator(nullptr);
    }

    // False only when the built library was asked for and gave no table; the linked func_table is
    // always there.
    bool Ready() const { return m_table != nullptr; }
    testhost::TestAllocator& Allocator() { return m_allocator; }

    // CreateInstance through the class's factory; the factory's reference is
    // given back before returning.
    u32 Create(u32 classNumber, u32 interfaceNumber, void** out) {
        void* factory = nullptr;
        u32 result = m_table->GetClassObject(classNumber, 1, &factory);
        EXPECT_EQ(0u, result);
        // When the factory cannot be had, out is left as the caller set it.
        if (result != 0) return result;
        result = RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, interfaceNumber,
                              static_cast<void*>(nullptr), out);
        // Done whether or not creation worked, so the shared factory's count does not creep up
        // from test to test.
        RawCall<u32>(factory, testhost::SLOT_RELEASE);
        return result;
    }

    // For creations that must succeed. An out pointer that was never written comes back as null,
    // so the caller's ASSERT_NE against null stops the test before it calls through the pattern
    // value.
    void* Create(u32 classNumber, u32 interfaceNumber) {
        void* itf = kUntouched;
        EXPECT_EQ(0u, Create(classNumber, interfaceNumber, &itf));
        EXPECT_NE(kUntouched, itf);
        return itf == kUntouched ? nullptr : itf;
    }

private:
    const EntryTable* m_table;
    testhost::TestAllocator m_allocator;
};

// Runs each test once per class and per copy of the library; the bool picks the loaded copy when
// true. Each test gets a fresh fixture, and with it a fresh allocator whose counts start from
// nothing.
class ShellTest : public testing::TestWithParam<std::tuple<ShellClass, bool>> {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test calls Create with a
    // null table.
    void SetUp() override { ASSERT_TRUE(m_host.Ready()) << "built library did not load"; }
    // Checks for leaks after each test body, while the allocator is still installed. A test that
    // drops its last reference as its final step relies on this check.
    void TearDown() override { EXPECT_EQ(0, m_host.Allocator().LiveBlocks()); }

    const ShellClass& Shell() const { return std::get<0>(GetParam()); }
    u32 OwnInterface() const { return Shell().interfaces[1]; }

    ShellHost m_host{std::get<1>(GetParam())};
};

TEST_P(ShellTest, QueryInterfaceAnswersExactlyTheClassInterfaces) {
    void* itf = m_host.Create(Shell().classNumber, OwnInterface());
    ASSERT_NE(nullptr, itf);
    // What the component holds from its construction on.
    const int made = m_host.Allocator().LiveBlocks();
    EXPECT_EQ(1u, Count(itf));

    std::vector<u32> numbers;
    // 0 to 63 takes in each number listed in kShells, the highest being 37. The three numbers
    // added below probe far outside that range.
    for (u32 n = 0; n < 64; ++n) numbers.push_back(n);
    numbers.insert(numbers.end(), {100, 0x7FFFFFFF, 0xFFFFFFFF});
    // Starts at 1 for the reference from Create and grows by one per accepted number. Class 68
    // answers 0, 20 and 37 and so ends at 4.
    u32 expectedCount = 1;
    for (u32 n : numbers) {
        bool offered = false;
        for (u32 answered : Shell().interfaces) offered = offered || answered == n;
        void* out = kUntouched;
        u32 result = RawCall<u32>(itf, testhost::SLOT_QUERY_INTERFACE, n, &out);
        if (offered) {
            ++expectedCount;
            EXPECT_EQ(0u, result) << "interface " << n;
            ASSERT_NE(nullptr, out);
            ASSERT_NE(kUntouched, out);
            EXPECT_EQ(Shell().classNumber, RawCall<u32>(out, testhost::SLOT_GET_CLASS_ID));
            // 0 gives the first interface object.
            if (n == 0 || n == OwnInterface()) {
                // Further interfaces, such as 37 on class 68, may sit at another address, so only
                // these two numbers are compared with itf.
                EXPECT_EQ(itf, out) << "interface " << n;
            }
        } else {
            EXPECT_EQ(3u, result) << "interface " << n;
            EXPECT_EQ(nullptr, out) << "interface " << n;
        }
        // Read through itf although the reference was taken through out, so this also shows that
        // the interfaces act on one count. A refused number must leave it unchanged.
        EXPECT_EQ(expectedCount, Count(itf)) << "interface " << n;
    }
    EXPECT_EQ(Shell().classNumber, RawCall<u32>(itf, testhost::SLOT_GET_CLASS_ID));
    while (expectedCount > 1) EXPECT_EQ(--expectedCount, RawCall<u32>(itf, testhost::SLOT_RELEASE));
    // With the count back at 1 the component holds just what it held when new, so the queries left
    // no memory behind.
    EXPECT_EQ(made, m_host.Allocator().LiveBlocks());
    EXPECT_EQ(0u, RawCall<u32>(itf, testhost::SLOT_RELEASE));
}

TEST_P(ShellTest, CreateInstanceWithInterfaceZeroOrRefusedNumber) {
    void* unknown = m_host.Create(Shell().classNumber, 0);
    ASSERT_NE(nullptr, unknown);
    void* own = kUntouched;
    ASSERT_EQ(0u, RawCall<u32>(unknown, testhost::SLOT_QUERY_INTERFACE, OwnInterface(), &own));
    // Interface 0 and the class's own interface are the same object, whichever is asked for first.
    EXPECT_EQ(unknown, own);
    EXPECT_EQ(1u, RawCall<u32>(own, testhost::SLOT_RELEASE));
    EXPECT_EQ(0u, RawCall<u32>(unknown, testhost::SLOT_RELEASE));

    // A number the class does not offer: 3, null, the component already gone.
    void* out = kUntouched;
    // Number 1 is good for a factory, but no class in kShells offers it.
    EXPECT_EQ(3u, m_host.Create(Shell().classNumber, 1, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, m_host.Allocator().LiveBlocks());
}

TEST_P(ShellTest, CountsAndErrorRecord) {
    void* itf = m_host.Create(Shell().classNumber, OwnInterface());
    ASSERT_NE(nullptr, itf);
    const int made = m_host.Allocator().LiveBlocks();
    EXPECT_EQ(2u, RawCall<u32>(itf, testhost::SLOT_ADD_REF));
    EXPECT_EQ(3u, RawCall<u32>(itf, testhost::SLOT_ADD_REF));
    EXPECT_EQ(2u, RawCall<u32>(itf, testhost::SLOT_RELEASE));

    RawErrorRecord* record = Record(itf);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(0, record->set);
    EXPECT_EQ(10u, record->code);
    EXPECT_EQ(0, record->detailSet);
    EXPECT_EQ(0u, record->detail);

    // ClearError drops both flags and keeps code and detail.
    record->set = 1;
    record->code = 12;
    record->detailSet = 1;
    record->detail = 0x10002;
    // The call answers with the record's address, so a host can clear and inspect in one step.
    EXPECT_EQ(record, RawCall<RawErrorRecord*>(itf, testhost::SLOT_CLEAR_ERROR));
    EXPECT_EQ(record, Record(itf));
    EXPECT_EQ(0, record->set);
    EXPECT_EQ(12u, record->code);
    EXPECT_EQ(0, record->detailSet);
    EXPECT_EQ(0x10002u, record->detail);

    // One reference from Create plus two added, less the one released above, leaves 2 before this
    // call.
    EXPECT_EQ(1u, RawCall<u32>(itf, testhost::SLOT_RELEASE));
    EXPECT_EQ(made, m_host.Allocator().LiveBlocks());
    EXPECT_EQ(0u, RawCall<u32>(itf, testhost::SLOT_RELEASE));
    EXPECT_EQ(0, m_host.Allocator().LiveBlocks());
}

// Gives each parameter pair a readable and unique name, such as Class42Loaded or Class42Linked.
// googletest needs the names to differ within a suite.
std::string ShellName(const testing::TestParamInfo<std::tuple<ShellClass, bool>>& info) {
    return "Class" + std::to_string(std::get<0>(info.param).classNumber) +
           (std::get<1>(info.param) ? "Loaded" : "Linked");
}

// Eight classes times two copies gives 16 runs of each TEST_P.
INSTANTIATE_TEST_SUITE_P(AllClasses, ShellTest,
                         testing::Combine(testing::ValuesIn(kShells), testing::Bool()), ShellName);

// A fresh component has count 0; a release there answers 0 and destroys nothing.
TEST(ShellCount, ReleaseAtZeroStaysZero) {
    testhost::TestAllocator allocator;
    // Declared after the allocator and so destroyed first, while the allocator still exists.
    testhost::ScopedAllocator scope(&allocator);
    for (const ShellClass& shell : kShells) {
        CZULCmdTarget* component = shell.construct();
        ASSERT_NE(nullptr, component);
        EXPECT_EQ(0u, component->RefCount());
        const int made = allocator.LiveBlocks();
        EXPECT_EQ(0u, component->ComponentRelease()) << "class " << shell.classNumber;
        EXPECT_EQ(0u, component->RefCount());
        EXPECT_EQ(made, allocator.LiveBlocks()) << "class " << shell.classNumber;
        void* itf = nullptr;
        // Takes the first real reference, raising the count from 0 to 1, so that the release below
        // can destroy the component. Without this step it would stay allocated, since a release at
        // 0 does nothing.
        ASSERT_EQ(0u, component->ComponentQueryInterface(0, &itf));
        EXPECT_EQ(0u, RawCall<u32>(itf, testhost::SLOT_RELEASE));
        EXPECT_EQ(0, allocator.LiveBlocks()) << "class " << shell.classNumber;
    }
}

TEST(ShellCount, EveryClassAliveAtOnceThenReleased) {
    ShellHost host(false);
    std::vector<void*> components;
    for (const ShellClass& shell : kShells) {
        void* itf = host.Create(shell.classNumber, shell.interfaces[1]);
        ASSERT_NE(nullptr, itf);
        components.push_back(itf);
    }
    // At least one block for each of the eight classes while all are alive together.
    EXPECT_LE(8, host.Allocator().LiveBlocks());
    for (void* itf : components) EXPECT_EQ(0u, RawCall<u32>(itf, testhost::SLOT_RELEASE));
    EXPECT_EQ(0, host.Allocator().LiveBlocks());
    EXPECT_EQ(host.Allocator().Allocations(), host.Allocator().Frees());
}

// Both interfaces of one file-type identifier act on one count.
TEST(ShellTypeIdentify, TwoInterfacesShareOneCount) {
    ShellHost host(false);
    void* first = host.Create(68, 20);
    ASSERT_NE(nullptr, first);
    void* second = kUntouched;
    ASSERT_EQ(0u, RawCall<u32>(first, testhost::SLOT_QUERY_INTERFACE, 37u, &second));
    ASSERT_NE(first, second);
    // Create made the count 1 and the query for 37 made it 2, so adding through the second
    // interface gives 3, and the release through the first gives 2.
    EXPECT_EQ(3u, RawCall<u32>(second, testhost::SLOT_ADD_REF));
    EXPECT_EQ(2u, RawCall<u32>(first, testhost::SLOT_RELEASE));
    EXPECT_EQ(Record(first), Record(second));

    void* viaSecond = kUntouched;
    ASSERT_EQ(0u, RawCall<u32>(second, testhost::SLOT_QUERY_INTERFACE, 0u, &viaSecond));
    // Asking either interface for number 0 leads to the same first object, which a host can use to
    // tell whether two pointers belong to one component.
    EXPECT_EQ(first, viaSecond);
    EXPECT_EQ(2u, RawCall<u32>(viaSecond, testhost::SLOT_RELEASE));
    EXPECT_EQ(1u, RawCall<u32>(second, testhost::SLOT_RELEASE));
    // The two interfaces live in a single block, kept alive by the one reference left.
    EXPECT_EQ(1, host.Allocator().LiveBlocks());
    EXPECT_EQ(0u, RawCall<u32>(first, testhost::SLOT_RELEASE));
    EXPECT_EQ(0, host.Allocator().LiveBlocks());
}

// The slot a virtual operation occupies, read from its member pointer (the
// table offset plus one in this ABI).
template <class Pmf>
unsigned SlotOf(Pmf pmf) {
    // Mirrors the two words of a member function pointer in the Itanium C++ ABI: a function
    // address or table offset, then an adjustment to the object pointer.
    struct Raw {
        uintptr_t pointer;
        ptrdiff_t adjust;
    } raw;
    static_assert(sizeof(Pmf) == sizeof(Raw), "member pointer layout");
    std::memcpy(&raw, &pmf, sizeof raw);
    // An odd first word marks a virtual function. With 8-byte pointers slot 8 is stored as 65, and
    // (65 - 1) / 8 gives 8. A non-virtual function, or one that needs an adjusted object pointer,
    // gives ~0u, which matches no row.
    return raw.adjust == 0 && (raw.pointer & 1) ? static_cast<unsigned>((raw.pointer - 1) / sizeof(void*))
                                                : ~0u;
}

TEST(ShellSlots, OwnOperationsSitInTheirSlots) {
    // Pairs of expected slot and slot found. Slots below 8 belong to the common base, so each
    // interface's own operations start again at 8. Hosts call by slot number, so inserting or
    // reordering a virtual function in one of these interfaces breaks them, and the row shows
    // where.
    const std::vector<std::pair<unsigned, unsigned>> slots = {
        {2, SlotOf(&IUnknownCIM::QueryInterface)},
        {7, SlotOf(&IUnknownCIM::ClearError)},
        {8, SlotOf(&IDBManager::SetDatabaseMode)},
        {9, SlotOf(&IDBManager::RegisterDatabaseSet)},
        {10, SlotOf(&IDBManager::LoadDatabaseSets)},
        {11, SlotOf(&IDBManager::GetNewestDatabase)},
        {12, SlotOf(&IDBManager::GetNewestSet)},
        {13, SlotOf(&IDBManager::GetRegistrationNumber)},
        {14, SlotOf(&IDBManager::GetDatabaseCount)},
        {15, SlotOf(&IDBManager::GetDatabase)},
        {16, SlotOf(&IDBManager::GetMD5Database)},
        {17, SlotOf(&IDBManager::FindRegisteredSet)},
        {8, SlotOf(&IDBUpdate::Update)},
        {8, SlotOf(&IVirtranIF::Attach)},
        {9, SlotOf(&IVirtranIF::Reset)},
        {10, SlotOf(&IVirtranIF::LoadProgram)},
        {11, SlotOf(&IVirtranIF::Control)},
        {12, SlotOf(&IVirtranIF::SetParameter)},
        {13, SlotOf(&IVirtranIF::IsReady)},
        {14, SlotOf(&IVirtranIF::Run)},
        {15, SlotOf(&IVirtranIF::Exchange)},
        {16, SlotOf(&IVirtranIF::GetInfo)},
        {17, SlotOf(&IVirtranIF::GetMatchedNameId)},
        {18, SlotOf(&IVirtranIF::GetExtraInfo)},
        {8, SlotOf(&ITypeIdentify::Identify)},
        {9, SlotOf(&ITypeIdentify::Reidentify)},
        {10, SlotOf(&ITypeIdentify::CopyError)},
        {11, SlotOf(&ITypeIdentify::GetFileTypeMask)},
        {12, SlotOf(&ITypeIdentify::GetKnownFileTypes)},
        {13, SlotOf(&ITypeIdentify::GetStorage)},
        {14, SlotOf(&ITypeIdentify::GetPEHandler)},
        {15, SlotOf(&ITypeIdentify::GetELFHandler)},
        {16, SlotOf(&ITypeIdentify::GetTextHandler)},
        {8, SlotOf(&ITypeIdentify2::GetHandler)},
        {8, SlotOf(&IZIPHandler::SetOption)},
        {9, SlotOf(&IZIPHandler::OpenAt)},
        {10, SlotOf(&IZIPHandler::Open)},
        {11, SlotOf(&IZIPHandler::Rewind)},
        {12, SlotOf(&IZIPHandler::NextEntry)},
    };
    // The pairs carry no names, so the row index is what leads back to the operation; rows count
    // from 0.
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i].first, slots[i].second) << "row " << i;
}

}  // namespace

}  // namespace shells_test
