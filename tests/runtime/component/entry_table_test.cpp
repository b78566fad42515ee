/*
 * Drives func_table, the library's table of entry functions, as a host would: ask for a factory by
 * class number, have it create a component, then call both through numbered slots. The factories'
 * reference counts and the installed host allocator outlive each call, so a test gives back the
 * factory references it takes and must not leave a local allocator installed. Result numbers keep
 * failures apart: 3 for a refused interface, 4 for an unknown class, 5 for no memory. The last
 * test repeats the round trip on the library opened with dlopen.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "host/library_loader.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "runtime/component/component.h"
#include "runtime/component/entry_table.h"

namespace entry_table_test {

namespace {

using testhost::RawCall;
using testhost::RawErrorRecord;
using testhost::ScopedAllocator;
using testhost::TestAllocator;

// The allocator test near the end expects at least 8 allocations, one per number in this list, so
// the two must change together.
const u32 kClasses[] = {6, 7, 42, 68, 79, 92, 105, 106};

// A recognisable non-null value, so a test can tell an out pointer that was left alone from one
// that was set to null.
void* Sentinel() { return reinterpret_cast<void*>(0x5A5A5A5A); }

TEST(EntryTable, WordsInOrder) {
    EXPECT_STREQ(func_table.GetBuildTag(), "/C:VC6.0 /VT:0 /RELEASE /CDECL");
    EXPECT_EQ(func_table.GetVersionNumber(), 5301u);
    EXPECT_EQ(func_table.GetRevisionNumber(), 4018u);
    EXPECT_EQ(func_table.terminator, nullptr);
    // The words as a host reads them: six address words (32-bit in the product).
    const addr_word* words = reinterpret_cast<const addr_word*>(&func_table);
    // Words 0, 4 and 5 are pinned here. The other three functions share words 1 to 3, and their
    // order among themselves is not checked by this test.
    EXPECT_EQ(words[0], AddressWord(reinterpret_cast<const void*>(func_table.GetBuildTag)));
    EXPECT_EQ(words[4], AddressWord(reinterpret_cast<const void*>(func_table.SetHostAllocator)));
    EXPECT_EQ(words[5], 0u);
}

TEST(EntryTable, VersionsDoNotDependOnTheAllocator) {
    TestAllocator allocator;
    func_table.SetHostAllocator(&allocator);
    EXPECT_EQ(func_table.GetVersionNumber(), 5301u);
    EXPECT_EQ(func_table.GetRevisionNumber(), 4018u);
    // The allocator is a local, so the table must drop its pointer before the test returns.
    func_table.SetHostAllocator(nullptr);
}

TEST(EntryTable, UnknownClassesLeaveOutUntouched) {
    // Mostly the neighbours of valid numbers (5 and 8 around 6 and 7, 43 after 42, 107 after 106),
    // plus both ends of the u32 range.
    for (u32 classNumber : {0u, 5u, 8u, 86u, 43u, 107u, 0xFFFFFFFFu}) {
        void* out = Sentinel();
        EXPECT_EQ(func_table.GetClassObject(classNumber, 0, &out), 4u) << classNumber;
        // An unknown class leaves out alone, whereas a refused interface number on a known class
        // sets it to null.
        EXPECT_EQ(out, Sentinel()) << classNumber;
    }
}

TEST(EntryTable, FactoryInterfaceNumbers) {
    for (u32 classNumber : kClasses) {
        void* out = Sentinel();
        // A factory is offered under numbers 0 and 1. Number 2 is refused, and out is overwritten
        // with null even though the call fails.
        EXPECT_EQ(func_table.GetClassObject(classNumber, 2, &out), 3u);
        EXPECT_EQ(out, nullptr);

        void* factory = nullptr;
        ASSERT_EQ(func_table.GetClassObject(classNumber, 1, &factory), 0u) << classNumber;
        ASSERT_NE(factory, nullptr);
        // A factory answers 0 here and not the number of the class it makes; a component answers
        // its real class number.
        EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_GET_CLASS_ID), 0u);
        // Dropping straight to 0 also shows that the refused request above took no reference.
        EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_RELEASE), 0u);
    }
}

TEST(EntryTable, FactoryIsSharedAndCountsNeverGoBelowZero) {
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(func_table.GetClassObject(68, 0, &first), 0u);
    ASSERT_EQ(func_table.GetClassObject(68, 0, &second), 0u);
    // Both requests give one shared object, so its count is now 2 and the releases below walk it
    // through 1, 0 and 0 again.
    EXPECT_EQ(first, second);
    EXPECT_EQ(RawCall<u32>(first, testhost::SLOT_RELEASE), 1u);
    EXPECT_EQ(RawCall<u32>(first, testhost::SLOT_RELEASE), 0u);
    EXPECT_EQ(RawCall<u32>(first, testhost::SLOT_RELEASE), 0u);
    // Still usable at count 0.
    EXPECT_EQ(RawCall<u32>(first, testhost::SLOT_ADD_REF), 1u);
    EXPECT_EQ(RawCall<u32>(first, testhost::SLOT_RELEASE), 0u);
}

TEST(EntryTable, FactoryQueryErrorAndClearSlots) {
    void* factory = nullptr;
    ASSERT_EQ(func_table.GetClassObject(7, 0, &factory), 0u);
    void* again = nullptr;
    EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_QUERY_INTERFACE, 1u, &again), 0u);
    EXPECT_EQ(again, factory);
    EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_QUERY_INTERFACE, 0u, &again), 0u);
    void* none = Sentinel();
    EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_QUERY_INTERFACE, 7u, &none), 3u);
    EXPECT_EQ(none, nullptr);
    // GetClassObject made the count 1 and the two accepted queries made it 3. The refused query
    // added nothing, so this release leaves 2.
    EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_RELEASE), 2u);

    RawErrorRecord* record = RawCall<RawErrorRecord*>(factory, testhost::SLOT_GET_ERROR);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->set, 0);
    EXPECT_EQ(record->code, 10u);
    // ClearError hands back the address of the same record, not a copy.
    EXPECT_EQ(RawCall<RawErrorRecord*>(factory, testhost::SLOT_CLEAR_ERROR), record);
    EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_RELEASE), 1u);
    EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_RELEASE), 0u);
}

TEST(EntryTable, CreateInstanceWithoutMemoryGivesFive) {
    // Starts from a known state with no allocator at all; the second half of the test has one that
    // refuses.
    SetHostAllocator(nullptr);
    for (u32 classNumber : kClasses) {
        void* factory = nullptr;
        ASSERT_EQ(func_table.GetClassObject(classNumber, 1, &factory), 0u);
        void* out = Sentinel();
        EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, 0u, (void*)nullptr, &out), 5u)
            << classNumber;
        // On result 5 out keeps its old value, unlike result 3, which nulls it. A caller has to
        // look at the result before reading out.
        EXPECT_EQ(out, Sentinel());
        RawCall<u32>(factory, testhost::SLOT_RELEASE);
    }
    TestAllocator refusing;
    // Refuses from the very first request, so creation fails although an allocator is installed.
    refusing.RefuseAfter(0);
    ScopedAllocator scope(&refusing);
    void* factory = nullptr;
    ASSERT_EQ(func_table.GetClassObject(79, 1, &factory), 0u);
    void* out = nullptr;
    EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, 0u, (void*)nullptr, &out), 5u);
    RawCall<u32>(factory, testhost::SLOT_RELEASE);
}

TEST(EntryTable, CreateInstanceRefusedInterfaceLeavesNothing) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    void* factory = nullptr;
    ASSERT_EQ(func_table.GetClassObject(7, 1, &factory), 0u);
    void* out = Sentinel();
    // Class 7 does not offer interface 20, so the request fails only after the component has been
    // built.
    EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, 20u, (void*)nullptr, &out), 3u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    // Together with zero live blocks this proves that memory was taken and given back, not that
    // creation stopped before allocating.
    EXPECT_GT(allocator.Allocations(), 0);

    // The same factory still works after the refusal.
    EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, 7u, (void*)nullptr, &out), 0u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(RawCall<u32>(out, testhost::SLOT_GET_CLASS_ID), 7u);
    EXPECT_EQ(RawCall<u32>(out, testhost::SLOT_RELEASE), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    RawCall<u32>(factory, testhost::SLOT_RELEASE);
}

// A host allocator laid out by hand, the way a host in another language
// would build it: a table of ten words whose slots 4 and 5 allocate and free.
struct HandMadeAllocator {
    // Must stay the first member: a virtual call reads the table pointer from the object's first
    // word. The counters behind it are seen only by the functions below.
    void* const* table;
    int allocations;
    int frees;
};

// A plain function can stand in for a method because the object pointer arrives as an ordinary
// first argument.
void* HandAllocate(HandMadeAllocator* self, u32 size) {
    ++self->allocations;
    return malloc(size);
}
void HandFree(HandMadeAllocator* self, void* block) {
    ++self->frees;
    free(block);
}
// Fills the eight slots the test does not count, so each holds a real function.
void* HandNull(HandMadeAllocator*) { return nullptr; }

TEST(EntryTable, LibraryCallsAllocatorSlotsFourAndFive) {
    // Position is what matters: four fillers, HandAllocate at index 4, HandFree at index 5, then
    // four more fillers.
    void* const table[10] = {
        reinterpret_cast<void*>(HandNull), reinterpret_cast<void*>(HandNull),
        reinterpret_cast<void*>(HandNull), reinterpret_cast<void*>(HandNull),
        reinterpret_cast<void*>(HandAllocate), reinterpret_cast<void*>(HandFree),
        reinterpret_cast<void*>(HandNull), reinterpret_cast<void*>(HandNull),
        reinterpret_cast<void*>(HandNull), reinterpret_cast<void*>(HandNull),
    };
    HandMadeAllocator allocator = {table, 0, 0};
    // No C++ class derives from IHostAllocator here; the cast works only because the layout
    // matches what a virtual call expects.
    func_table.SetHostAllocator(reinterpret_cast<IHostAllocator*>(&allocator));
    for (u32 classNumber : kClasses) {
        void* factory = nullptr;
        ASSERT_EQ(func_table.GetClassObject(classNumber, 1, &factory), 0u);
        void* component = nullptr;
        ASSERT_EQ(RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, 0u, (void*)nullptr, &component), 0u);
        EXPECT_EQ(RawCall<u32>(component, testhost::SLOT_RELEASE), 0u);
        RawCall<u32>(factory, testhost::SLOT_RELEASE);
    }
    func_table.SetHostAllocator(nullptr);
    EXPECT_GE(allocator.allocations, 8);
    // Equal counts show that each block taken through slot 4 came back through slot 5.
    EXPECT_EQ(allocator.allocations, allocator.frees);
}

TEST(LoadedLibrary, DlopenFindsTheTableAndServesEveryClass) {
    testhost::LoadedLibrary library;
    ASSERT_TRUE(library.IsLoaded()) << library.Error();
    const EntryTable* table = library.Table();
    EXPECT_NE(table, &func_table);  // its own copy, not the statically linked one
    EXPECT_STREQ(table->GetBuildTag(), "/C:VC6.0 /VT:0 /RELEASE /CDECL");
    EXPECT_EQ(table->GetVersionNumber(), 5301u);
    EXPECT_EQ(table->GetRevisionNumber(), 4018u);

    TestAllocator allocator;
    // Reaches only the loaded copy; the allocator of the statically linked func_table is separate
    // state.
    table->SetHostAllocator(&allocator);
    for (u32 classNumber : kClasses) {
        void* factory = nullptr;
        ASSERT_EQ(table->GetClassObject(classNumber, 1, &factory), 0u);
        void* component = nullptr;
        ASSERT_EQ(RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, 0u, (void*)nullptr, &component), 0u);
        EXPECT_EQ(RawCall<u32>(component, testhost::SLOT_GET_CLASS_ID), classNumber);
        RawErrorRecord* record = RawCall<RawErrorRecord*>(component, testhost::SLOT_GET_ERROR);
        EXPECT_EQ(record->set, 0);
        EXPECT_EQ(record->code, 10u);
        EXPECT_EQ(RawCall<u32>(component, testhost::SLOT_RELEASE), 0u);
        RawCall<u32>(factory, testhost::SLOT_RELEASE);
    }
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    // Locals are destroyed in reverse order, the allocator before the library, so the loaded copy
    // must let go of it first.
    table->SetHostAllocator(nullptr);
}

}  // namespace

}  // namespace entry_table_test
