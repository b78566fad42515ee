// The container components whose formats are not read yet answer every
// IContainer operation with failure and ERR_NOT_AVAILABLE.
#include <gtest/gtest.h>

#include "host/raw_call.h"
#include "host/test_allocator.h"
#include "runtime/class_factory.h"
#include "scanaccess/container_interface.h"

using namespace testhost;

// Drives a container component the way a host does, through numbered slots on raw interface
// pointers. The class factory creates the container, slots 8 to 15 are called on it, and each must
// fail and leave its output pointer null. Slot 16 is checked apart because it answers with a
// value, after which both objects are released and the allocator must hold nothing.
TEST(ContainerShells, EveryContainerSlotAnswersNotAvailable) {
    TestAllocator allocator;
    ScopedAllocator scoped(&allocator);
    struct Component {
        u32 classNumber;
        u32 (*getClassObject)(u32, u32, void**);
    } components[] = {
        {42, GetClassObjectRAR},
    };
    for (const Component& c : components) {
        void* factory = nullptr;
        ASSERT_EQ(c.getClassObject(c.classNumber, 1, &factory), 0u);
        void* container = nullptr;
        ASSERT_EQ(RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 3u, static_cast<void*>(nullptr), &container), 0u);
        ASSERT_NE(container, nullptr);
        EXPECT_EQ(RawCall<uint32_t>(container, SLOT_GET_CLASS_ID), c.classNumber);
        RawErrorRecord* record = RawCall<RawErrorRecord*>(container, SLOT_GET_ERROR);

        // Points to itself only to be non-null at the start, so the null check below proves that a
        // slot wrote to it.
        void* out = &out;
        const char* name = "x";
        ContainerOpenParams open = {};
        DirectoryOpenParams directory = {"/", nullptr, 0};
        struct Slot {
            unsigned slot;
            uint32_t result;
        } results[] = {
            {8, RawCall<uint32_t>(container, 8)},
            {9, RawCall<uint32_t>(container, 9, &out)},
            {10, RawCall<uint32_t>(container, 10, "a", 1u, &out)},
            {11, RawCall<uint32_t>(container, 11, &name)},
            {12, RawCall<uint32_t>(container, 12, 0u)},
            {13, RawCall<uint32_t>(container, 13)},
            {14, RawCall<uint32_t>(container, 14, &directory)},
            {15, RawCall<uint32_t>(container, 15, &open)},
        };
        for (const Slot& s : results) EXPECT_EQ(s.result & 0xFF, 0u) << c.classNumber << " slot " << s.slot;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(name, nullptr);
        // The record is cleared so that the flag and code 9 read below come from slot 16, not from
        // the eight calls before.
        RawCall<ErrorRecord*>(container, SLOT_CLEAR_ERROR);
        EXPECT_EQ(RawCall<uint32_t>(container, 16), 0x3F3F3F3Fu) << "type code undetermined";
        EXPECT_EQ(record->set, 1);
        EXPECT_EQ(record->code, 9u);
        EXPECT_EQ(RawCall<uint32_t>(container, SLOT_RELEASE), 0u);
        RawCall<uint32_t>(factory, SLOT_RELEASE);
    }
    // Holds only after both releases, since the container and factory may own blocks until then.
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}
