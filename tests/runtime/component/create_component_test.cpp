// Creating components by class number through the host's class registry.
#include <gtest/gtest.h>

#include "host/services/test_allocator.h"
#include "host/services/test_class_registry.h"
#include "host/services/test_host_services.h"
#include "formats/identify/type_identify.h"
#include "runtime/component/create_component.h"
#include "runtime/component/entry_table.h"

namespace create_component_test {

namespace {

using testhost::FakeClassFactory;
using testhost::ScopedAllocator;
using testhost::TestAllocator;
using testhost::TestClassRegistry;
using testhost::TestHostServices;

// Preset in out pointers so that a null afterwards shows the call itself cleared them, even when
// it fails.
void* const kSentinel = reinterpret_cast<void*>(0x5A5A5A5A);

// The current count of a library class's static factory.
u32 LibraryFactoryCount(u32 classNumber) {
    void* factory = nullptr;
    EXPECT_EQ(0u, func_table.GetClassObject(classNumber, 1, &factory));
    // GetClassObject adds a reference, and Release returns what is left after giving it back, so
    // the result is the count from before this call.
    return static_cast<IClassFactoryCIM*>(factory)->Release();
}

TEST(CreateComponent, WithoutAnyRegistryAnswers13AndNull) {
    TestHostServices services;
    services.EnableRegistry(false);
    void* out = kSentinel;
    EXPECT_EQ(13u, CreateComponent(&out, 68, 20, &services, nullptr));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1, services.RegistryRequests());

    out = kSentinel;
    // With neither a host nor a registry there is nobody to ask, and the answer is the same 13.
    EXPECT_EQ(13u, CreateComponent(&out, 68, 20, nullptr, nullptr));
    EXPECT_EQ(nullptr, out);
}

TEST(CreateComponent, RefusingRegistryPassesItsCodeThrough) {
    // The last code has its top bit set, so a result cut to a small range would show up here.
    for (u32 code : {4u, 9u, 0x80004005u}) {
        TestHostServices services;
        services.Registry().Refuse(1, code);
        void* out = kSentinel;
        EXPECT_EQ(code, CreateComponent(&out, 1, 3, &services, nullptr));
        EXPECT_EQ(nullptr, out);
    }
    // A class nobody serves: the library's own answer 4.
    TestHostServices services;
    void* out = kSentinel;
    EXPECT_EQ(4u, CreateComponent(&out, 5, 0, &services, nullptr));
    EXPECT_EQ(nullptr, out);
}

TEST(CreateComponent, CreatesLibraryClassThroughHostRegistryAndReleasesTheFactory) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    TestHostServices services;
    // Taken before creation so that a factory reference left behind would show as a higher count
    // afterwards.
    u32 before = LibraryFactoryCount(68);

    void* out = nullptr;
    ASSERT_EQ(0u, CreateComponent(&out, 68, IID_TYPE_IDENTIFY, &services, nullptr));
    ASSERT_NE(nullptr, out);
    IUnknownCIM* component = static_cast<IUnknownCIM*>(out);
    EXPECT_EQ(68u, component->GetClassId());
    // The component keeps the service object it was created with.
    EXPECT_EQ(&services, static_cast<CTypeIdentify::XTypeIdentify*>(out)->GetOuter()->Host());
    EXPECT_EQ(std::vector<u32>{68}, services.Registry().Requests());
    // The factory reference taken from the registry is given back.
    EXPECT_EQ(before, LibraryFactoryCount(68));

    // The caller holds the only reference, so one release brings the count to 0 and frees the
    // component.
    EXPECT_EQ(0u, component->Release());
    EXPECT_EQ(0, allocator.LiveBlocks());
}

TEST(CreateComponent, LibraryClassRefusingTheInterfaceLeavesNothingBehind) {
    TestAllocator allocator;
    ScopedAllocator scope(&allocator);
    TestHostServices services;
    u32 before = LibraryFactoryCount(7);
    void* out = kSentinel;
    // Class 7 has a factory, so the refusal concerns the interface: 3, where a class nobody serves
    // gives 4.
    EXPECT_EQ(3u, CreateComponent(&out, 7, IID_TYPE_IDENTIFY, &services, nullptr));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, allocator.LiveBlocks());
    EXPECT_EQ(before, LibraryFactoryCount(7));
}

TEST(CreateComponent, NoMemoryGives5) {
    TestAllocator allocator;
    // With no allocation granted the instance cannot be made, and the caller gets 5 with a null
    // pointer.
    allocator.RefuseAfter(0);
    ScopedAllocator scope(&allocator);
    TestHostServices services;
    void* out = kSentinel;
    EXPECT_EQ(5u, CreateComponent(&out, 92, IID_ZIP_HANDLER, &services, nullptr));
    EXPECT_EQ(nullptr, out);
}

TEST(CreateComponent, FakeHostClassGetsTheHostAndItsFactoryIsReleased) {
    TestHostServices services;
    FakeClassFactory factory(72, {3, 24});
    services.Registry().Register(72, &factory);

    void* out = nullptr;
    ASSERT_EQ(0u, CreateComponent(&out, 72, 3, &services, nullptr));
    IUnknownCIM* component = static_cast<IUnknownCIM*>(out);
    EXPECT_EQ(72u, component->GetClassId());
    EXPECT_EQ(3u, factory.LastInterface());
    EXPECT_EQ(&services, factory.LastHost());
    // The factory's count is back at 0 while its component still lives, so the component does not
    // depend on that reference.
    EXPECT_EQ(0u, factory.Count());
    EXPECT_EQ(1, factory.LiveComponents());
    EXPECT_EQ(0u, component->Release());
    EXPECT_EQ(0, factory.LiveComponents());
}

TEST(CreateComponent, FactoryFailurePassesItsCodeAndReleasesTheFactory) {
    TestHostServices services;
    FakeClassFactory factory(10, {3});
    services.Registry().Register(10, &factory);

    factory.FailWith(12);
    void* out = kSentinel;
    EXPECT_EQ(12u, CreateComponent(&out, 10, 3, &services, nullptr));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, factory.Count());

    // Lifts the forced failure, so the 3 below stems from interface 35 missing from the factory's
    // list, which holds only 3.
    factory.FailWith(0);
    out = kSentinel;
    EXPECT_EQ(3u, CreateComponent(&out, 10, 35, &services, nullptr));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, factory.Count());
    EXPECT_EQ(0, factory.LiveComponents());
}

TEST(CreateComponent, GivenRegistryWinsOverTheHostsOne) {
    TestHostServices services;
    FakeClassFactory hostFactory(97, {35});
    services.Registry().Register(97, &hostFactory);
    TestClassRegistry other;
    // The code 21 can only come from this registry, so the result tells which of the two was
    // asked.
    other.Refuse(97, 21);

    void* out = kSentinel;
    EXPECT_EQ(21u, CreateComponent(&out, 97, 35, &services, &other));
    EXPECT_EQ(nullptr, out);
    // The host is not even asked for its registry: a refusal by the given one is final, with no
    // fallback.
    EXPECT_EQ(0, services.RegistryRequests());
    EXPECT_TRUE(services.Registry().Requests().empty());
    EXPECT_EQ(0, hostFactory.Creations());
}

// A registry that claims success without handing out a factory.
class HollowRegistry : public IClassRegistry {
public:
    void Unused0() override {}
    void Unused1() override {}
    u32 GetClassObject(u32, IClassFactoryCIM** out) override {
        *out = nullptr;
        // Success with a null factory is the contradiction under test; a caller relying on the 0
        // alone would call through null.
        return 0;
    }
};

TEST(CreateComponent, SuccessWithoutFactoryIsNotServed) {
    HollowRegistry registry;
    void* out = kSentinel;
    // The null factory is treated like an unserved class and gives 4, though the registry returned
    // 0.
    EXPECT_EQ(4u, CreateComponent(&out, 1, 3, nullptr, &registry));
    EXPECT_EQ(nullptr, out);
    // A null out pointer gives 3 rather than the 4 above, so it is judged before this registry's
    // answer matters.
    EXPECT_EQ(3u, CreateComponent(nullptr, 1, 3, nullptr, &registry));
}

}  // namespace

}  // namespace create_component_test
