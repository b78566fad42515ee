/*
 * Checks reference counting, interface lookup, the error record and the memory layout of
 * components built on CZULCmdTarget, using a small component with two interfaces. A query on the
 * outer object hands out one of its nested objects; calls on a nested object, made by slot number
 * through RawCall, land on the outer one, so both interfaces share one count and one error record.
 * Each test puts its own allocator in scope before it creates a component. Destructions are
 * tallied in a global that a test resets before relying on it.
 */
#include <gtest/gtest.h>

#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "runtime/component/class_factory.h"
#include "runtime/component/component.h"

namespace component_test {

namespace {

using testhost::RawCall;
using testhost::ScopedAllocator;
using testhost::TestAllocator;

class IFirst : public IUnknownCIM {
public:
    virtual u32 Twice(u32 value) = 0;  // slot 8
};
class ISecond : public IUnknownCIM {};

int g_destroyed = 0;

// A component with two interfaces, numbers 50 and 51, class 900.
class CTwoFaced : public CZULCmdTarget {
public:
    class XFirst : public TNestedInterface<IFirst, CTwoFaced> {
    public:
        explicit XFirst(CTwoFaced* outer) : TNestedInterface(outer) {}
        u32 Twice(u32 value) override { return m_outer->Twice(value); }
    };
    class XSecond : public TNestedInterface<ISecond, CTwoFaced> {
    public:
        explicit XSecond(CTwoFaced* outer) : TNestedInterface(outer) {}
    };

    explicit CTwoFaced(IHostServices* host) : CZULCmdTarget(host), m_first(this), m_second(this) {}
    ~CTwoFaced() override { ++g_destroyed; }

    // Number 0 is answered with the same object as 50. A refused number gives 3 and leaves null in
    // out, and the count stays as it was.
    u32 ComponentQueryInterface(u32 number, void** out) override {
        if (number == 0 || number == 50) return HandOut(&m_first, out);
        if (number == 51) return HandOut(&m_second, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 900; }
    ErrorRecord* ComponentError() override { return &m_error; }
    u32 Twice(u32 value) {
        // The result is still returned after the error is set, wrapped to 32 bits: 0x80000000
        // doubled gives 0.
        if (value > 0x7FFFFFFF) m_error.SetError(ERR_PARAMETER);
        return value * 2;
    }

private:
    // Must stay the first member: the layout test expects this object directly behind the three
    // words of the base class.
    XFirst m_first;
    XSecond m_second;
    ErrorRecord m_error;
};

TEST(Component, LayoutAsTheHostSeesIt) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    IHostServices* host = reinterpret_cast<IHostServices*>(0x1000);
    CTwoFaced* component = new CTwoFaced(host);
    ASSERT_NE(component, nullptr);
    // The words as the host reads them: its table, the count, the host
    // service object, then the first nested object (its table and its
    // outer pointer). Four-byte words in the product.
    struct Words { const void* table; u32 count; const void* host; };
    struct Nested { const void* table; const void* outer; };
    const Words* words = reinterpret_cast<const Words*>(component);
    EXPECT_EQ(words->count, 0u);                                // reference count
    EXPECT_EQ(words->host, host);                               // host service object
    void* first = nullptr;
    ASSERT_EQ(component->ComponentQueryInterface(0, &first), 0u);
    EXPECT_EQ(first, reinterpret_cast<const u8*>(component) + sizeof(Words));  // first nested object follows
    HOST_LAYOUT_ASSERT(sizeof(Words) == 12, "three words");
    EXPECT_EQ(static_cast<const Nested*>(first)->outer, component);  // its outer pointer
    EXPECT_EQ(RawCall<u32>(first, testhost::SLOT_RELEASE), 0u);
}

TEST(Component, NestedInterfacesShareOneCount) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    g_destroyed = 0;
    CTwoFaced* component = new CTwoFaced(nullptr);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(component->ComponentQueryInterface(50, &first), 0u);
    ASSERT_EQ(RawCall<u32>(first, testhost::SLOT_QUERY_INTERFACE, 51u, &second), 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(RawCall<u32>(second, testhost::SLOT_GET_CLASS_ID), 900u);
    // Two queries took the count to 2, one through the component and one through its nested
    // object; this call makes it 3.
    EXPECT_EQ(RawCall<u32>(second, testhost::SLOT_ADD_REF), 3u);

    // Starts non-null so that the null check below proves the refusal wrote to it.
    void* none = &none;
    EXPECT_EQ(RawCall<u32>(second, testhost::SLOT_QUERY_INTERFACE, 52u, &none), 3u);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(component->RefCount(), 3u);  // a refused query does not count

    EXPECT_EQ(RawCall<u32>(first, 8, 21u), 42u);  // own slot forwards to the outer
    EXPECT_EQ(RawCall<u32>(second, testhost::SLOT_RELEASE), 2u);
    EXPECT_EQ(RawCall<u32>(first, testhost::SLOT_RELEASE), 1u);
    EXPECT_EQ(g_destroyed, 0);
    // The last reference goes through the second interface although the first was queried earlier;
    // either one can end the whole component.
    EXPECT_EQ(RawCall<u32>(second, testhost::SLOT_RELEASE), 0u);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST(Component, ReleaseAtZeroDestroysNothing) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    g_destroyed = 0;
    CTwoFaced* component = new CTwoFaced(nullptr);
    EXPECT_EQ(component->ComponentRelease(), 0u);
    EXPECT_EQ(g_destroyed, 0);
    // Release on a count of 0 answers 0 and does not destroy, so the test still owns the component
    // and deletes it itself.
    delete component;
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST(Component, ErrorSlotsActOnTheOuterRecord) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    CTwoFaced* component = new CTwoFaced(nullptr);
    void* first = nullptr;
    void* second = nullptr;
    component->ComponentQueryInterface(50, &first);
    component->ComponentQueryInterface(51, &second);
    // One above the limit of 0x7FFFFFFF, so the outer object records an error, which is then read
    // through the other interface.
    RawCall<u32>(first, 8, 0x80000000u);
    ErrorRecord* record = RawCall<ErrorRecord*>(second, testhost::SLOT_GET_ERROR);
    EXPECT_EQ(record->set, 1);
    EXPECT_EQ(record->code, 13u);
    ErrorRecord* cleared = RawCall<ErrorRecord*>(second, testhost::SLOT_CLEAR_ERROR);
    EXPECT_EQ(cleared, record);
    EXPECT_EQ(RawCall<ErrorRecord*>(first, testhost::SLOT_GET_ERROR)->set, 0);
    // Clearing resets the set flag but leaves the old code in place.
    EXPECT_EQ(record->code, 13u);
    RawCall<u32>(first, testhost::SLOT_RELEASE);
    RawCall<u32>(second, testhost::SLOT_RELEASE);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

TEST(Component, FactoryTemplateDestroysRefusedInstances) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    TFactory<CTwoFaced> factory;
    void* out = &out;
    g_destroyed = 0;
    // The component has no interface 99, so the instance made for this request is destroyed again
    // and the caller gets 3 with a null pointer.
    EXPECT_EQ(factory.Interface()->CreateInstance(99, nullptr, &out), 3u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
    EXPECT_EQ(factory.Interface()->CreateInstance(51, nullptr, &out), 0u);
    EXPECT_EQ(RawCall<u32>(out, testhost::SLOT_RELEASE), 0u);
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

}  // namespace

}  // namespace component_test
