// The host interfaces as the library calls them (slot orders seen through raw
// table calls), runtime-check reports and fork notification.
#include <gtest/gtest.h>

#include <cstring>

#include "host/raw_call.h"
#include "host/services/test_crypto_provider.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_host_services.h"
#include "host/services/test_option_store.h"
#include "runtime/host/fork_notify.h"
#include "runtime/host/runtime_check.h"

namespace host_interfaces_test {

namespace {

using testhost::RawCall;
using testhost::TestHostServices;
using testhost::TestLogSink;
using testhost::TestOptionStore;

// RawCall picks a virtual function by its position in the table, so these checks notice a
// reordered or inserted method that ordinary calls would simply compile with. The values set are
// all different, so a wrong slot shows in the result.
TEST(HostServicesSlots, EachOperationSitsAtItsSlot) {
    TestHostServices services;
    services.SetHostValue(0x1234).SetVersion(7, 9).SetProductId(0x4455).SetEngineVersion(5300).SetModeFlag(1);
    int extended = 0;
    services.SetExtendedServices(&extended);
    // Cast to the interface before void*: the table is found through this pointer, and a derived
    // object may hold that base at another address.
    void* self = static_cast<IHostServices*>(&services);

    EXPECT_EQ(0x1234u, RawCall<u32>(self, 0));
    EXPECT_EQ(7u, RawCall<u32>(self, 1));
    EXPECT_EQ(9u, RawCall<u32>(self, 2));
    EXPECT_EQ(0x4455, RawCall<u16>(self, 3));
    EXPECT_EQ(5300, RawCall<u16>(self, 4));
    EXPECT_EQ(static_cast<IClassRegistry*>(&services.Registry()), RawCall<IClassRegistry*>(self, 5));
    EXPECT_EQ(&extended, RawCall<void*>(self, 10));
    EXPECT_EQ(static_cast<ILogSink*>(&services.Log()), RawCall<ILogSink*>(self, 14));
    EXPECT_EQ(nullptr, RawCall<IHostCryptoProvider*>(self, 15));
    EXPECT_EQ(1, RawCall<u8>(self, 16));

    class Notify : public CForkNotify {
    public:
        Notify() : CForkNotify(4) {}
        u32 OnFork(u32) override { return 0; }
    } notify;
    // First argument 0 adds the registration, 1 removes it. The braces make the argument a u32, as
    // the slot is called with the types written here.
    EXPECT_TRUE(RawCall<bool>(self, 18, u32{0}, static_cast<CForkNotify*>(&notify)));
    ASSERT_EQ(1u, services.ForkRegistrations().size());
    EXPECT_TRUE(RawCall<bool>(self, 18, u32{1}, static_cast<CForkNotify*>(&notify)));
    EXPECT_TRUE(services.ForkRegistrations().empty());

    services.EnableRegistry(false).EnableLogSink(false);
    EXPECT_EQ(nullptr, RawCall<IClassRegistry*>(self, 5));
    EXPECT_EQ(nullptr, RawCall<ILogSink*>(self, 14));
}

TEST(HostServicesSlots, RegistryLogSinkAndOptionStoreSlots) {
    TestHostServices services;
    IClassFactoryCIM* factory = nullptr;
    void* registry = static_cast<IClassRegistry*>(&services.Registry());
    ASSERT_EQ(0u, RawCall<u32>(registry, 2, u32{68}, &factory));
    EXPECT_EQ(0u, factory->GetClassId());
    // Slot 2 handed out a reference that the caller has to give back.
    factory->Release();

    TestLogSink& log = services.Log();
    log.SetTraceMask(0x40000);
    void* sink = static_cast<ILogSink*>(&log);
    EXPECT_EQ(0x40000u, RawCall<u32>(sink, 0));
    RawCall<void>(sink, 6, u32{3}, "written");
    RawCall<void>(sink, 7, "%s=%d", "line", 42);
    RawCall<void>(sink, 8);
    // Slots 6 and 7 fill separate lists: plain writes with their number, formatted lines without
    // one.
    ASSERT_EQ(1u, log.Writes().size());
    EXPECT_EQ(3u, log.Writes()[0].first);
    EXPECT_EQ("written", log.Writes()[0].second);
    EXPECT_EQ(std::vector<std::string>{"line=42"}, log.Lines());
    EXPECT_EQ(1, log.Flushes());

    TestOptionStore store;
    store.Set(1, 0x800000).SetByte(2, 1).Set(17, 0x1122334455667788ull, 8).AddCode("RAR3");
    void* options = static_cast<IOptionStore*>(&store);
    u8 storage[8];
    memset(storage, 0xEE, sizeof storage);
    EXPECT_TRUE(RawCall<bool>(options, 2, u32{2}, static_cast<void*>(storage)));
    EXPECT_EQ(1, storage[0]);
    EXPECT_EQ(0xEE, storage[1]);  // a byte option stores one byte
    u32 word = 0;
    EXPECT_TRUE(RawCall<bool>(options, 1, u32{1}, static_cast<void*>(&word)));
    EXPECT_EQ(0x800000u, word);
    // Option 6 was never set, so the return value, not the word, tells the caller that an option
    // is missing.
    EXPECT_FALSE(RawCall<bool>(options, 1, u32{6}, static_cast<void*>(&word)));
    RawCall<void>(options, 3, u32{4}, u32{63});
    EXPECT_EQ(63u, store.Value(4));
    RawCall<void>(options, 4, u32{4});
    EXPECT_FALSE(store.Has(4));
    i32 integer = 0;
    EXPECT_TRUE(RawCall<bool>(options, 6, u32{17}, &integer));
    // The option is 8 bytes wide; read as a 32-bit integer it yields the low half of
    // 0x1122334455667788.
    EXPECT_EQ(0x55667788, integer);
    // 0x52415233 is the text RAR3 with its first letter in the highest byte: 52 R, 41 A, 52 R, 33
    // 3.
    EXPECT_TRUE(RawCall<bool>(options, 8, u32{0x52415233}));
    EXPECT_FALSE(RawCall<bool>(options, 8, testhost::FourCC("XSIG")));
}

TEST(HostServicesSlots, CryptoProviderTakesTheKeyBlobByValue) {
    testhost::TestCryptoProvider crypto;
    testhost::TestSigningKey signer;
    TestHostServices services;
    services.SetCryptoProvider(&crypto);
    void* provider = static_cast<IHostCryptoProvider*>(&crypto);
    EXPECT_EQ(provider, static_cast<void*>(services.GetCryptoProvider()));

    // The blob goes by value through slots 8 and 13: only a whole, intact
    // copy imports and checks against its certificate.
    const HostKeyBlob key = signer.Blob();
    // Order matters from here: the import supplies the key with which slot 12 later recovers the
    // digest, and reset, update and final in slots 9 to 11 form one hash.
    EXPECT_TRUE(RawCall<bool>(provider, 8, key));
    RawCall<void>(provider, 9);
    const u8 data[3] = {1, 2, 3};
    RawCall<void>(provider, 10, data, u32{3});
    const u8* digest = RawCall<const u8*>(provider, 11);
    ASSERT_NE(nullptr, digest);
    EXPECT_EQ(testhost::Sha1Of(data, 3), std::vector<u8>(digest, digest + 20));

    const std::vector<u8> signature = signer.SignDigest(digest);
    u8 out[20] = {};
    EXPECT_TRUE(RawCall<bool>(provider, 12, signature.data(), out));
    EXPECT_EQ(0, memcmp(out, digest, 20));

    const std::vector<u8> certificate = signer.Certify(key);
    EXPECT_TRUE(RawCall<bool>(provider, 13, key, certificate.data()));
    HostKeyBlob altered = key;
    // Flipping one bit at the very end catches a call that passes a shortened copy, which a change
    // near the start would not.
    altered.bytes[139] ^= 1;  // the last byte of the blob counts too
    EXPECT_FALSE(RawCall<bool>(provider, 13, altered, certificate.data()));

    using Kind = testhost::TestCryptoProvider;
    // The provider also records the check that failed, hence CALL_CHECK_KEY twice.
    const Kind::CallKind expected[] = {Kind::CALL_IMPORT_KEY,  Kind::CALL_HASH_RESET,     Kind::CALL_HASH_UPDATE,
                                       Kind::CALL_HASH_FINAL,  Kind::CALL_RECOVER_DIGEST, Kind::CALL_CHECK_KEY,
                                       Kind::CALL_CHECK_KEY};
    // ASSERT, because the loop indexes expected by the length of the record.
    ASSERT_EQ(sizeof expected / sizeof expected[0], crypto.Calls().size());
    for (size_t i = 0; i < crypto.Calls().size(); ++i) EXPECT_EQ(expected[i], crypto.Calls()[i].kind) << i;
}

TEST(RuntimeCheck, PrintsTheReportWithTheLineReducedTo16Bits) {
    struct Case {
        // The report keeps the low 16 bits: 70000 - 65536 = 4464, while 0xFFFF is the largest line
        // printed unchanged.
        u32 line;
        const char* expected;
    } cases[] = {
        {70000, "\r\nRuntime Check failed: count < 4 in source/database/db_drvrcach.cpp at line 4464."},
        {12, "\r\nRuntime Check failed: count < 4 in source/database/db_drvrcach.cpp at line 12."},
        {0xFFFF, "\r\nRuntime Check failed: count < 4 in source/database/db_drvrcach.cpp at line 65535."},
    };
    for (const Case& c : cases) {
        TestHostServices services;
        ReportRuntimeCheck(&services, "count < 4", "source/database/db_drvrcach.cpp", c.line);
        ASSERT_EQ(1u, services.Log().Lines().size());
        EXPECT_EQ(c.expected, services.Log().Lines()[0]);
    }
}

TEST(RuntimeCheck, SilentWithoutServicesOrSink) {
    // The cast selects the overload; a bare nullptr would fit both pointer types.
    ReportRuntimeCheck(static_cast<IHostServices*>(nullptr), "x", "f", 1);
    ReportRuntimeCheck(static_cast<const EngineContext*>(nullptr), "x", "f", 1);
    TestHostServices services;
    services.EnableLogSink(false);
    ReportRuntimeCheck(&services, "x", "f", 1);
    EXPECT_TRUE(services.Log().Lines().empty());

    // All zero, so its service pointer is null, and the report has to return without using it.
    EngineContext context = {};
    ReportRuntimeCheck(&context, "x", "f", 1);  // context without a service object
}

TEST(RuntimeCheck, ThroughTheEngineContextAndTheCheckMacro) {
    testhost::TestEngineContext engine;
    EngineContext* context = engine.Build();
    ReportRuntimeCheck(context, "a", "b", 3);
    EXPECT_EQ(std::vector<std::string>{"\r\nRuntime Check failed: a in b at line 3."}, engine.services.Log().Lines());

    engine.services.Log().ClearCaptured();
    int count = 3;
    // The macro yields the condition's truth, so callers can branch on it, and takes either a
    // context or a services pointer. A true condition logs nothing.
    EXPECT_TRUE(RUNTIME_CHECK(context, count == 3));
    EXPECT_TRUE(engine.services.Log().Lines().empty());
    EXPECT_FALSE(RUNTIME_CHECK(&engine.services, count > 5));
    ASSERT_EQ(1u, engine.services.Log().Lines().size());
    // Only the start of the report is compared, as the file and line after it depend on this
    // source.
    EXPECT_NE(std::string::npos, engine.services.Log().Lines()[0].find("Runtime Check failed: count > 5 in "));
}

TEST(RuntimeCheck, FileNameStartsAtTheSourceFolder) {
    EXPECT_STREQ("source/database/db.cpp", RuntimeCheckFileName("/work/tree/source/database/db.cpp"));
    // With two source folders in the path the last one counts. A path without one comes back
    // whole, and null gives an empty string.
    EXPECT_STREQ("source/runtime/q.cpp", RuntimeCheckFileName("/a/source/b/source/runtime/q.cpp"));
    EXPECT_STREQ("tests/x.cpp", RuntimeCheckFileName("tests/x.cpp"));
    EXPECT_STREQ("", RuntimeCheckFileName(nullptr));
}

// Records each call and answers with 0x100 added, a bit found in none of the masks below, so an
// answer from OnFork can be told from one NotifyIfWanted computes itself.
class CountingForkNotify : public CForkNotify {
public:
    explicit CountingForkNotify(u32 mask) : CForkNotify(mask) {}
    u32 OnFork(u32 events) override {
        seen.push_back(events);
        return 0x100 | events;
    }
    std::vector<u32> seen;
};

TEST(ForkNotify, CallsOnForkOnlyWhenEveryEventIsWanted) {
    struct Case {
        // OnFork runs when the mask covers all the events: mask 6 covers 2, giving 0x102.
        // Otherwise the result is the common part, 6 & 7 = 6 or 4 & 2 = 0, and OnFork isn't
        // called.
        u32 mask, events, result;
        bool called;
    } cases[] = {
        {4, 4, 0x104, true},
        {4, 6, 4, false},
        {4, 2, 0, false},
        {6, 2, 0x102, true},
        {6, 7, 6, false},
    };
    for (const Case& c : cases) {
        CountingForkNotify notify(c.mask);
        EXPECT_EQ(c.result, notify.NotifyIfWanted(c.events)) << c.mask << "/" << c.events;
        EXPECT_EQ(c.called, !notify.seen.empty()) << c.mask << "/" << c.events;
    }
}

TEST(ForkNotify, HostDoubleRegistersAndForcesItsAnswer) {
    TestHostServices services;
    CountingForkNotify notify(4);
    EXPECT_TRUE(services.RegisterForkNotify(FORK_NOTIFY_REGISTER, &notify));
    services.SimulateFork(4);
    EXPECT_EQ(std::vector<u32>{4}, notify.seen);
    EXPECT_TRUE(services.RegisterForkNotify(FORK_NOTIFY_UNREGISTER, &notify));

    services.SetForkAnswer(false);
    // A refusal must leave no registration behind, although the double still logs the call.
    EXPECT_FALSE(services.RegisterForkNotify(FORK_NOTIFY_REGISTER, &notify));
    EXPECT_TRUE(services.ForkRegistrations().empty());
    // Register, unregister and the refused register.
    EXPECT_EQ(3u, services.ForkCalls().size());
}

}  // namespace

}  // namespace host_interfaces_test
