// Area digests against OpenSSL's MD5, their cache, the register and the
// host-visible buffer they set; the whole-file lookup in the MD5 database of
// the host's database manager; the host's object information written into
// the region field by field; the opcodes 396, 399, 162 and 446 and the
// host's Exchange of type 1.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "database/manager/db_manager.h"
#include "database/md5/md5_database.h"
#include "database/query/query_interfaces.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "host/machine/test_documents.h"
#include "host/machine/test_external_scanner.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "analyser_fixture.h"

namespace analyser_digests_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

Bytes OpenSslMd5(const u8* data, size_t size) {
    Bytes out(16);
    unsigned length = 0;
    EXPECT_EQ(1, EVP_Digest(data, size, out.data(), &length, EVP_md5(), nullptr));
    return out;
}

Bytes Content(size_t size) {
    Bytes out(size);
    u32 x = 0x12345678;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<u8>(x >> 16);
    }
    return out;
}

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (u8 b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// ---- an MD5 database and a database manager for the lookup ----

class FakeRows : public IResultSet {
public:
    explicit FakeRows(std::vector<u32> ids, int* live) : m_ids(std::move(ids)), m_live(live) { ++*m_live; }
    bool First(u32, addr_word*) override { return false; }
    bool Next(u32, addr_word*) override { return false; }
    bool GetValue(u32, addr_word*) override { return false; }
    bool GetExtraValue(u32, addr_word, addr_word*) override { return false; }
    bool Select(u32 column, const addr_word* key, IResultSet** out) override {
        EXPECT_EQ(0u, column);
        std::vector<u32> found;
        for (u32 id : m_ids)
            if (id == *key) found.push_back(id);
        *out = found.empty() ? nullptr : new FakeRows(found, m_live);
        return true;
    }
    bool Clone(IResultSet**) override { return false; }
    void Release() override {
        --*m_live;
        delete this;
    }

private:
    std::vector<u32> m_ids;
    int* m_live;
};

// Table 24: the ids listed for a digest (by its hex text); table 25: an
// answer unless the storage is marked invalid.
class FakeMd5Database : public IDatabase {
public:
    ErrorRecord GetStatus(u16) override { return ErrorRecord(); }
    u32 GetColumnKind(u32) override { return 5; }
    bool Query(u32 table, u32 column, const addr_word* key, IResultSet** out) override {
        EXPECT_EQ(0u, column);
        const u8* digest = WordAddress<const u8>(*key);
        if (table == 24) {
            ++lookups;
            auto it = listed.find(Hex(Bytes(digest, digest + 16)));
            *out = it == listed.end() ? nullptr : new FakeRows(it->second, &live);
            return true;
        }
        if (table == 25) {
            *out = invalidStorage ? nullptr : new FakeRows({}, &live);
            return true;
        }
        return false;
    }
    std::map<std::string, std::vector<u32>> listed;
    bool invalidStorage = false;
    int lookups = 0;
    int live = 0;
};

class FakeDBManager : public IDBManager {
public:
    u32 QueryInterface(u32, void**) override { return 0; }
    u32 GetClassId() override { return 7; }
    u32 Release() override { return 1; }
    u32 AddRef() override { return 1; }
    ErrorRecord* GetError() override { return nullptr; }
    ErrorRecord* ClearError() override { return nullptr; }
    bool SetDatabaseMode(u32) override { return false; }
    bool RegisterDatabaseSet(u16, DatSetDescriptor*) override { return false; }
    bool LoadDatabaseSets(void*, bool) override { return false; }
    bool GetNewestDatabase(IDatabase**) override { return false; }
    bool GetNewestSet(IDatabase**, u32*) override { return false; }
    bool GetRegistrationNumber(u16, u32*) override { return false; }
    u16 GetDatabaseCount() override { return 0; }
    bool GetDatabase(u16, IDatabase**, u32*) override { return false; }
    bool GetMD5Database(IDatabase** out) override {
        if (!md5) return false;
        *out = md5;
        return true;
    }
    DatSetStatus* FindRegisteredSet(u32) override { return nullptr; }
    IDatabase* md5 = nullptr;
};

// ---- the host's object list ----

void PutU16(Bytes& b, size_t at, u16 v) { memcpy(&b[at], &v, 2); }
void PutU32(Bytes& b, size_t at, u32 v) { memcpy(&b[at], &v, 4); }
void PutPointer(Bytes& b, size_t at, const void* p) { memcpy(&b[at], &p, sizeof p); }

struct HostEntry {
    u32 id;
    u32 first, second;
    u16 a, b;
    u32 c, d;
    bool hasDetail;
    u32 detailWord;
    u16 kind, w10, w12, w14;
    u8 fill;  // the 30 bytes are fill, fill + 1, ...; the third flag word at 20
    const char* name;
};

// Keeps the records alive while the machine reads them.
class HostList {
public:
    HostList(u32 listWord, const std::vector<HostEntry>& entries, bool withNullEntry) {
        m_entries.reserve(entries.size());
        m_details.reserve(entries.size());
        for (const HostEntry& e : entries) {
            Bytes entry(HOST_ENTRY_NAME + sizeof(void*), 0xEE);
            PutU32(entry, 4, e.id);
            PutU32(entry, 8, e.first);
            PutU32(entry, 12, e.second);
            PutU16(entry, 16, e.a);
            PutU16(entry, 18, e.b);
            PutU32(entry, 20, e.c);
            PutU32(entry, 24, e.d);
            m_details.emplace_back(48, 0xDD);
            Bytes& detail = m_details.back();
            PutU32(detail, 4, e.detailWord);
            PutU16(detail, 8, e.kind);
            PutU16(detail, 10, e.w10);
            PutU16(detail, 12, e.w12);
            PutU16(detail, 14, e.w14);
            for (int i = 0; i < 30; ++i) detail[16 + i] = static_cast<u8>(e.fill + i);
            PutPointer(entry, HOST_ENTRY_DETAIL, e.hasDetail ? detail.data() : nullptr);
            PutPointer(entry, HOST_ENTRY_NAME, e.name);
            m_entries.push_back(entry);
        }
        for (Bytes& entry : m_entries) m_pointers.push_back(entry.data());
        if (withNullEntry) m_pointers.insert(m_pointers.begin() + 1, nullptr);
        m_list.assign(HOST_LIST_ENTRIES + sizeof(void*), 0xCC);
        PutU32(m_list, 4, listWord);
        PutU16(m_list, 8, static_cast<u16>(m_pointers.size()));
        PutPointer(m_list, HOST_LIST_ENTRIES, m_pointers.data());
    }
    const void* Record() const { return m_list.data(); }
    u16 Count() const { return static_cast<u16>(m_pointers.size()); }

private:
    std::vector<Bytes> m_entries;
    std::vector<Bytes> m_details;
    std::vector<const u8*> m_pointers;
    Bytes m_list;
};

// Entry 1: detail kind 2, second flag set, named; entry 2: no detail
// record; entry 3: detail kind 1, no name. A null entry pointer follows the
// first and is skipped.
std::vector<HostEntry> ThreeEntries() {
    return {
        {0x11111111, 5, 7, 0x2122, 0x2324, 0x25262728, 0x292A2B2C, true, 0x31323334, 2, 0x4142, 0x4344, 0x4546, 0x50,
         "alpha"},
        {0x22222222, 0, 0, 1, 2, 3, 4, false, 0, 0, 0, 0, 0, 0, "b"},
        {0x33333333, 1, 0, 5, 6, 7, 8, true, 9, 1, 10, 11, 12, 0x00, nullptr},
    };
}

class AnalyserDigestsTest : public analyserfixture::AnalyserFixture {
protected:
    void Make(const Bytes& bytes, MemoryScanObject* made = nullptr) { MakeAnalyser(bytes, "object.bin", true, made); }
    Bytes Digest(u64 start, u64 end) {
        const u8* d = analyser->DigestArea(start, end);
        return d ? Bytes(d, d + 16) : Bytes();
    }
    Bytes Exported() {
        u8* data = nullptr;
        u32 length = 0;
        if (!state->buffers.GetBufferData(0x60000103, &data, &length) || !data || length != 16) return Bytes();
        return Bytes(data, data + 16);
    }
    Bytes RegionBytes() { return Bytes(record->region.Own(), record->region.Own() + record->regionLength); }
    // The region buffer with exactly `capacity` bytes of own storage.
    void RegionCapacity(u32 capacity) {
        record->region.Free(true);
        ASSERT_TRUE(record->region.Reserve(capacity));
        ASSERT_EQ(capacity, record->region.OwnCapacity());
    }
    bool Info(u8 kind) { return analyser->WriteObjectInfo(&kind, 1); }
};

TEST_F(AnalyserDigestsTest, AreaDigestsEqualOpenSSLs) {
    Bytes content = Content(10000);
    Make(content);
    struct Case {
        u64 start, end;
        size_t from, to;  // the bytes digested
    } cases[] = {
        {0, 10000, 0, 10000},    // whole file, three read steps
        {100, 4196, 100, 4196},  // exactly one step
        {4095, 8193, 4095, 8193},
        {9990, 10000, 9990, 10000},
        {0, 0, 0, 0},            // empty
        {50, 20, 0, 0},          // reversed: the digest of no bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        Bytes expected = OpenSslMd5(content.data() + c.from, c.to - c.from);
        EXPECT_EQ(Hex(expected), Hex(Digest(c.start, c.end)));
        EXPECT_TRUE(analyser->CompareAreaDigest(expected.data(), c.start, c.end));
        expected[15] ^= 1;
        EXPECT_FALSE(analyser->CompareAreaDigest(expected.data(), c.start, c.end));
    }
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(Digest(7, 7)));
}

TEST_F(AnalyserDigestsTest, OneAreaIsDigestedOnceAndShortReadsGiveNothing) {
    Bytes content = Content(6000);
    Make(content);
    const u8* first = analyser->DigestArea(10, 5000);
    ASSERT_NE(nullptr, first);
    const u8* cached = nullptr;
    EXPECT_TRUE(analyser->DigestCache().Find(10, 5000, &cached));
    EXPECT_EQ(first, cached);
    // The same area again comes from the cache: same copy, registers left.
    state->markers[255] = 77;
    EXPECT_EQ(first, analyser->DigestArea(10, 5000));
    EXPECT_EQ(77u, state->markers[255]);
    Bytes expected = OpenSslMd5(content.data() + 10, 4990);
    EXPECT_TRUE(analyser->CompareAreaDigest(expected.data(), 10, 5000));
    EXPECT_TRUE(analyser->CompareAreaDigest(expected.data(), 10, 5000));
    // An area past the end reads short: no digest and nothing cached.
    EXPECT_EQ(nullptr, analyser->DigestArea(0, 6001));
    EXPECT_FALSE(analyser->DigestCache().Find(0, 6001, &cached));
    // A read the object refuses inside the area.
    Bytes large = Content(100000);
    Make(large);
    object->RefuseReadAt(90000);
    EXPECT_EQ(nullptr, analyser->DigestArea(0, 100000));
    expected = OpenSslMd5(large.data(), large.size());
    EXPECT_FALSE(analyser->CompareAreaDigest(expected.data(), 0, 100000));
}

TEST_F(AnalyserDigestsTest, RegisterAndHostBuffer) {
    Bytes content = Content(300);
    Make(content);
    state->dirtyGroups = 0;
    Bytes area = Digest(1, 200);
    ASSERT_EQ(16u, area.size());
    u64 low = area[0] | area[1] << 8 | area[2] << 16;
    EXPECT_EQ(low, state->markers[255]);
    EXPECT_EQ(static_cast<u32>(VM_GROUP_128_255), state->dirtyGroups);
    // Only the whole file's digest reaches the host without the option code.
    EXPECT_NE(Hex(area), Hex(Exported()));
    Bytes whole = Digest(0, 300);
    EXPECT_EQ(Hex(OpenSslMd5(content.data(), 300)), Hex(Exported()));
    EXPECT_EQ(Hex(whole), Hex(Exported()));
    engine.options.AddCode(0x404D4435);
    EXPECT_EQ(Hex(OpenSslMd5(content.data() + 2, 98)), Hex(Digest(2, 100)));
    EXPECT_EQ(Hex(OpenSslMd5(content.data() + 2, 98)), Hex(Exported()));
    engine.options.RemoveCode(0x404D4435);
}

TEST_F(AnalyserDigestsTest, FileDigestLookup) {
    Bytes content = Content(700);
    std::string digest = Hex(OpenSslMd5(content.data(), content.size()));
    FakeMd5Database md5;
    md5.listed[digest] = {40, 41};
    FakeDBManager manager;
    Make(content);
    // No manager, then a manager without an MD5 database: 0, and asked again.
    EXPECT_EQ(0u, analyser->LookupFileDigest(40));
    engine.services.SetExtendedServices(static_cast<IDBManager*>(&manager));
    EXPECT_EQ(0u, analyser->LookupFileDigest(40));
    manager.md5 = &md5;
    EXPECT_EQ(1u, analyser->LookupFileDigest(40));
    EXPECT_EQ(1u, analyser->LookupFileDigest(41));
    EXPECT_EQ(0u, analyser->LookupFileDigest(42));
    EXPECT_EQ(1, md5.lookups) << "looked up once per object";
    EXPECT_EQ(digest, Hex(Exported()));
    analyser.reset();
    EXPECT_EQ(0, md5.live) << "the kept answer is released with the analyser";

    // Not listed at all.
    Make(Content(701));
    EXPECT_EQ(0u, analyser->LookupFileDigest(40));
    // Invalid storage: 2 until the storage answers.
    Make(content);
    md5.invalidStorage = true;
    EXPECT_EQ(2u, analyser->LookupFileDigest(40));
    EXPECT_EQ(2u, analyser->LookupFileDigest(40));
    md5.invalidStorage = false;
    EXPECT_EQ(1u, analyser->LookupFileDigest(40));
    // A short read gives no digest: not listed, and not asked again.
    Make(Content(100000));
    object->RefuseReadAt(90000);
    int before = md5.lookups;
    EXPECT_EQ(0u, analyser->LookupFileDigest(40));
    EXPECT_EQ(before, md5.lookups);
    analyser.reset();
    EXPECT_EQ(0, md5.live);
    engine.services.SetExtendedServices(nullptr);
}

// ---- object information ----

TEST_F(AnalyserDigestsTest, ObjectInfoMissingOrEmptyList) {
    Make(Content(64));
    EXPECT_FALSE(Info(3)) << "no option 3";
    engine.options.SetPointer(3, nullptr);
    record->regionLoaded = 0;
    EXPECT_TRUE(Info(4));
    EXPECT_FALSE(record->IsRegionLoaded());
    HostList empty(0xABCD, {}, false);
    engine.options.SetPointer(3, empty.Record());
    const struct {
        u8 kind;
        bool answer;
        Bytes bytes;
    } cases[] = {
        {3, true, {14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {4, true, {6, 0, 0, 0, 0xCD, 0xAB, 0, 0, 0, 0}},
        {5, true, {2, 0, 0, 0, 0, 0}},
        {6, true, {2, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        record->regionLength = 0;
        EXPECT_EQ(c.answer, Info(c.kind));
        EXPECT_EQ(c.bytes, RegionBytes());
        EXPECT_TRUE(record->IsRegionLoaded());
        EXPECT_EQ(0u, record->regionBase);
    }
    record->regionLoaded = 0;
    EXPECT_TRUE(Info(7)) << "other kinds write nothing";
    EXPECT_FALSE(record->IsRegionLoaded());
    engine.options.Remove(3);
}

// The kind-4 bytes of the three entries, field by field.
Bytes DetailsRecord() {
    Bytes b;
    auto u8_ = [&](u32 v) { b.push_back(static_cast<u8>(v)); };
    auto u16_ = [&](u32 v) { u8_(v); u8_(v >> 8); };
    auto u32_ = [&](u32 v) { u16_(v); u16_(v >> 16); };
    u32_(0);  // length, patched below
    u32_(0x01020304);
    u16_(4);  // n counts the null entry too
    // Entry 1.
    u32_(0x11111111); u8_(1); u8_(1); u16_(0x2122); u16_(0x2324); u32_(0x25262728); u32_(0x292A2B2C);
    u32_(0x31323334); u16_(2); u16_(0x4142); u16_(0x4344); u16_(0x4546);
    for (int i = 0; i < 30; ++i) u8_(0x50 + i);
    u8_(1);  // third flag: the word at detail offset 20 is bytes 0x54..0x57
    for (char c : std::string("alpha")) u8_(c);
    u8_(0);
    // Entry 2: 43 zero bytes in place of the detail record.
    u32_(0x22222222); u8_(0); u8_(0); u16_(1); u16_(2); u32_(3); u32_(4);
    for (int i = 0; i < 43; ++i) u8_(0);
    u8_('b'); u8_(0);
    // Entry 3: third flag from bytes 4..7 of the fill (04 05 06 07), no name.
    u32_(0x33333333); u8_(1); u8_(0); u16_(5); u16_(6); u32_(7); u32_(8);
    u32_(9); u16_(1); u16_(10); u16_(11); u16_(12);
    for (int i = 0; i < 30; ++i) u8_(i);
    u8_(1);
    u8_(0);
    u32 length = static_cast<u32>(b.size() - 4);
    memcpy(b.data(), &length, 4);
    return b;
}

TEST_F(AnalyserDigestsTest, ObjectInfoRecordsFieldByField) {
    Make(Content(64));
    HostList list(0x01020304, ThreeEntries(), true);
    engine.options.SetPointer(3, list.Record());
    // Kind 3: entry 1 is kind 2 with the second flag set, entry 3 kind 1
    // with it clear; entry 2 has no detail record.
    EXPECT_TRUE(Info(3));
    EXPECT_EQ((Bytes{14, 0, 0, 0, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), RegionBytes());
    EXPECT_EQ(18u, record->regionLength);
    // Kind 4.
    Bytes details = DetailsRecord();
    EXPECT_TRUE(Info(4));
    EXPECT_EQ(details, RegionBytes());
    // Kind 5: flags, then detail kind and word 10, or a zero u32.
    EXPECT_TRUE(Info(5));
    EXPECT_EQ((Bytes{20, 0, 0, 0, 4, 0, 1, 1, 2, 0, 0x42, 0x41, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 10, 0}), RegionBytes());
    // Kind 6.
    EXPECT_TRUE(Info(6));
    EXPECT_EQ((Bytes{11, 0, 0, 0, 4, 0, 'a', 'l', 'p', 'h', 'a', 0, 'b', 0, 0}), RegionBytes());

    // A region buffer too small for the whole record: cut at the first
    // field that does not fit, the length word describing what was written.
    const u32 entry1 = 10 + 18 + 43 + 6;
    const struct {
        u32 capacity;
        u32 written;
    } cuts[] = {
        {static_cast<u32>(details.size()) - 1, static_cast<u32>(details.size()) - 1},  // the last zero byte
        {entry1 + 11, entry1 + 10},  // entry 2's first u32 field does not fit
        {entry1 + 18 + 42, entry1 + 18},  // the 43 zero bytes do not fit
        {entry1 - 1, 10 + 18 + 43},  // the name and its zero byte do not fit
        {11, 10},
        {9, 8},                     // n does not fit
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.capacity);
        RegionCapacity(c.capacity);
        EXPECT_FALSE(Info(4));
        ASSERT_EQ(c.written, record->regionLength);
        Bytes expected(details.begin(), details.begin() + c.written);
        u32 length = c.written - 4;
        memcpy(expected.data(), &length, 4);
        EXPECT_EQ(expected, RegionBytes());
    }
    RegionCapacity(static_cast<u32>(details.size()));
    EXPECT_TRUE(Info(4));
    // Kind 5 cut inside the last entry; kind 6 cut before a name.
    RegionCapacity(23);
    EXPECT_FALSE(Info(5));
    EXPECT_EQ(22u, record->regionLength);
    RegionCapacity(13);
    EXPECT_TRUE(Info(6));
    EXPECT_EQ((Bytes{8, 0, 0, 0, 4, 0, 'a', 'l', 'p', 'h', 'a', 0}), RegionBytes());
    // Kind 3 needs its 18 bytes or writes nothing.
    RegionCapacity(17);
    record->regionLoaded = 0;
    EXPECT_TRUE(Info(3));
    EXPECT_FALSE(record->IsRegionLoaded());
    engine.options.Remove(3);
}

TEST_F(AnalyserDigestsTest, ObjectInfoNamesEdgeCase) {
    // Two entries, one named 'a' and one without a name: n, 'a', 0, 0.
    Make(Content(16));
    std::vector<HostEntry> two = ThreeEntries();
    two.resize(2);
    two[0].name = "a";
    two[1].name = nullptr;
    HostList list(0, two, false);
    engine.options.SetPointer(3, list.Record());
    EXPECT_TRUE(Info(6));
    EXPECT_EQ((Bytes{5, 0, 0, 0, 2, 0, 'a', 0, 0}), RegionBytes());
    // Kind 5 whose last entry has no detail record answers false.
    EXPECT_FALSE(Info(5));
    EXPECT_EQ(18u, record->regionLength);
    engine.options.Remove(3);
}

// ---- region text ----

TEST_F(AnalyserDigestsTest, RegionTextIsNormalised) {
    Make(Content(16));
    const struct {
        std::string in, out;
    } cases[] = {
        {"a%20%20b", "a b"},
        {"x\\dir\\y", "x/dir/y"},
        {"%41%4a%4A", "AJJ"},
        {"%zz", "S"},  // digits are not checked: 16 * 35 + 35
        {"50%", "50%"},
        {"%2", "%2"},
        {std::string("%4\0x", 4), std::string("%4\0x", 4)},  // a zero byte is no digit
        {"a \t\r\n b", "a b"},
        {"  lead", " lead"},
        {"a . b", "a .b"},  // the blank after the dot stays in the run
        {"a.  b", "a. b"},
        {"%20\t%0a.", " ."},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        ASSERT_TRUE(record->EnsureRegionBuffer());
        u32 n = static_cast<u32>(c.in.size());
        memcpy(record->region.PrepareFill(n), c.in.data(), n);
        record->regionLength = n;
        record->regionBase = 0;
        record->regionLoaded = 1;
        state->foundLength = 99;
        u32 length = analyser->NormaliseRegionText(state.get());
        EXPECT_EQ(c.out.size(), length);
        EXPECT_EQ(c.out, std::string(reinterpret_cast<const char*>(record->region.Own()), record->regionLength));
        if (n) {
            EXPECT_EQ(length, state->foundLength);
            EXPECT_EQ(length != 0, record->IsRegionLoaded());
        }
    }
    // No region loaded: nothing.
    record->regionLoaded = 0;
    EXPECT_EQ(0u, analyser->NormaliseRegionText(state.get()));
}

TEST_F(AnalyserDigestsTest, ScannerWordsDump) {
    Make(Content(16));
    FILE* file = tmpfile();
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(0u, analyser->DumpScannerWords(file)) << "no scanner";
    TestExternalScanner scanner;
    for (u32 i = 0; i < 80; ++i) scanner.words.push_back(static_cast<u16>(0x100 * i + 7));
    state->externalScanner = &scanner;
    EXPECT_EQ(2u, analyser->DumpScannerWords(file));
    EXPECT_EQ(0u, analyser->DumpScannerWords(nullptr));
    state->externalScanner = nullptr;
    rewind(file);
    u16 words[70] = {};
    EXPECT_EQ(69u, fread(words, 2, 70, file));
    fclose(file);
    for (u32 i = 0; i < 69; ++i) EXPECT_EQ(0x100 * (i + 1) + 7, words[i]);
}

// ---- directory entries ----

TEST_F(AnalyserDigestsTest, EntriesLoadedAsTheRegion) {
    TestEntryDirectory directory;
    directory.entries = {
        {"Module1", {'m', 'o', 'd', '1'}, 0, true},
        {"Other", {'o', 't', 'h', 'e', 'r', 's'}, 0, true},
    };
    TestEntrySource source;
    source.directory = &directory;
    InterfaceScanObject* raw = new InterfaceScanObject(Bytes(64, 0x55), "doc.bin");
    raw->interfaces[9] = &source;
    Make({}, raw);
    ASSERT_EQ(&directory, record->GetEntryDirectory());
    u64 position = 33;
    // Entry 1 by index.
    state->foundLength = 0;
    ASSERT_TRUE(analyser->LoadDirectoryEntry(state.get(), position, 1));
    EXPECT_EQ(0u, position);
    EXPECT_EQ(6u, state->foundLength);
    EXPECT_EQ(6u, record->regionLength);
    EXPECT_TRUE(record->IsRegionLoaded());
    EXPECT_EQ('o', record->GetByte(0, nullptr));
    EXPECT_EQ(0x55, record->GetByte(6, nullptr));
    // An index past the entries gives an empty region.
    EXPECT_TRUE(analyser->LoadDirectoryEntry(state.get(), position, 9));
    EXPECT_EQ(0u, record->regionLength);
    // The first entry, with and without size bounds.
    const struct {
        u32 minimum, maximum;
        bool loads;
    } bounds[] = {{0, 0, true}, {4, 4, true}, {1, 3, false}, {5, 100, false}, {100, 0, true}};
    for (const auto& c : bounds) {
        SCOPED_TRACE(c.minimum);
        position = 33;
        state->foundIndex = 7;
        record->regionLoaded = 0;
        EXPECT_EQ(c.loads, analyser->LoadFirstEntry(state.get(), position, c.minimum, c.maximum));
        if (!c.loads) continue;
        EXPECT_EQ(0u, position);
        EXPECT_EQ(4u, record->regionLength);
        EXPECT_EQ(0u, state->foundIndex);
        EXPECT_EQ(0, memcmp(record->region.Own(), "mod1", 4));
    }
    // A directory claiming more bytes than the region buffer holds is not
    // trusted.
    directory.overRead = record->region.OwnCapacity();
    EXPECT_FALSE(analyser->LoadDirectoryEntry(state.get(), position, 0));
    EXPECT_FALSE(analyser->LoadFirstEntry(state.get(), position, 0, 0));
    EXPECT_FALSE(record->IsRegionLoaded());
    directory.overRead = 0;
    // A directory of kind 4 or below has no entries to load by index; a
    // first entry without a name or no entries at all load nothing.
    directory.kind = 4;
    EXPECT_FALSE(analyser->LoadDirectoryEntry(state.get(), position, 0));
    EXPECT_TRUE(analyser->LoadFirstEntry(state.get(), position, 0, 0));
    directory.entries[0].name = "";
    EXPECT_FALSE(analyser->LoadFirstEntry(state.get(), position, 0, 0));
    directory.entries.clear();
    EXPECT_FALSE(analyser->LoadFirstEntry(state.get(), position, 0, 0));
    // The two reads sit in slots 9 and 14 of the host's table.
    directory.entries = {{"E", {1, 2, 3}, 0, true}};
    IEntryDirectory* d = &directory;
    u8 buffer[8] = {};
    EXPECT_EQ(3u, RawCall<u32>(d, 9, "E", buffer, 8u, 0u));
    EXPECT_EQ(2u, RawCall<u32>(d, 14, u16{0}, buffer + 4, 2u));
    EXPECT_EQ((Bytes{1, 2, 3, 0, 1, 2, 0, 0}), Bytes(buffer, buffer + 8));
    // No directory at all.
    Make(Bytes(8));
    EXPECT_FALSE(analyser->LoadDirectoryEntry(state.get(), position, 0));
    EXPECT_FALSE(analyser->LoadFirstEntry(state.get(), position, 0, 0));
}

// ---- opcodes ----

const char kHeader[] = "129 u8:1 u16:0x0001 u32:0\n";

std::string DigestOperand(const Bytes& digest) { return "hex:" + Hex(digest); }

TEST(DigestOpcodes, AreaDigestsFileLookupAndObjectInfo) {
    VmMachineHost host;
    ASSERT_TRUE(host.Ready());
    Bytes content = Content(500);
    host.SetObject(content, 0x1);
    ASSERT_TRUE(host.AttachAll());
    auto run = [&](const std::string& body) { return host.Detect(VmProgram(std::string(kHeader) + body)); };
    Bytes whole = OpenSslMd5(content.data(), 500);
    Bytes tail = OpenSslMd5(content.data() + 100, 400);
    Bytes wrong = whole;
    wrong[0] ^= 0xFF;

    // 396 stops on a hit, 399 goes on; a miss goes on.
    EXPECT_EQ(2, run("396 u8:0 " + DigestOperand(whole) + "\n441 u32:1\n"));
    EXPECT_NE(1u, host.InfoU32(7));
    EXPECT_EQ(2, run("399 u8:0 " + DigestOperand(whole) + "\n441 u32:2\n"));
    EXPECT_EQ(2u, host.InfoU32(7));
    EXPECT_EQ(0, run("396 u8:0 " + DigestOperand(wrong) + "\n441 u32:3\n"));
    EXPECT_EQ(3u, host.InfoU32(7));
    // Kind nonzero: from the position to register 1.
    EXPECT_EQ(2, run("4\n219 u8:1\n5\n396 u8:1 " + DigestOperand(whole) + "\n"));
    EXPECT_EQ(0, run("4\n219 u8:1\n5\n396 u8:1 " + DigestOperand(tail) + "\n441 u32:4\n"));
    EXPECT_EQ(4u, host.InfoU32(7));
    // Hostile rows: register 1 unset or ending before the position, the
    // digest cut short.
    const char* failing[] = {
        "396 u8:1 hex:00112233445566778899AABBCCDDEEFF\n441 u32:9\n",
        "219 u8:1\n4\n399 u8:1 hex:00112233445566778899AABBCCDDEEFF\n441 u32:9\n",
        "396 u8:0 hex:00112233445566778899AABBCCDDEE\n441 u32:9\n",
        "396\n441 u32:9\n",
    };
    for (const char* body : failing) {
        SCOPED_TRACE(body);
        EXPECT_EQ(0, run(body));
        EXPECT_NE(9u, host.InfoU32(7));
    }

    // 162: listed stops with a hit; not listed goes on; an MD5 database
    // without an answer fails with status 5.
    FakeMd5Database md5;
    md5.listed[Hex(whole)] = {77};
    FakeDBManager manager;
    manager.md5 = &md5;
    host.engine.services.SetExtendedServices(static_cast<IDBManager*>(&manager));
    EXPECT_EQ(2, run("162 u32:77\n441 u32:5\n"));
    EXPECT_NE(5u, host.InfoU32(7));
    EXPECT_EQ(0, run("162 u32:78\n441 u32:6\n"));
    EXPECT_EQ(6u, host.InfoU32(7));
    EXPECT_EQ(0u, host.InfoU16(2));
    host.SetObject(Content(501), 0x1);
    host.SetParameter(0, host.Record());
    md5.invalidStorage = true;
    EXPECT_EQ(5, run("162 u32:77\n441 u32:7\n"));
    EXPECT_NE(7u, host.InfoU32(7));
    EXPECT_EQ(5u, host.InfoU16(2));
    EXPECT_EQ(0, run("162 u16:77\n441 u32:7\n")) << "id cut short";
    host.engine.services.SetExtendedServices(nullptr);

    // 446 writes the object information into the region; Exchange type 1
    // answers the write's result.
    HostList list(0x01020304, ThreeEntries(), true);
    host.engine.options.SetPointer(3, list.Record());
    EXPECT_EQ(0, run("446 u8:6\n"));
    FileBufferPlus* record = host.Record();
    EXPECT_TRUE(record->IsRegionLoaded());
    EXPECT_EQ(15u, record->regionLength);
    EXPECT_EQ(0, memcmp(record->region.Own() + 6, "alpha\0b\0", 9));
    EXPECT_EQ(0, run("446\n441 u32:8\n")) << "no request byte";
    EXPECT_NE(8u, host.InfoU32(7));
    u8 request = 5;
    EXPECT_EQ(1u, host.Exchange(1, &request));
    EXPECT_EQ(24u, record->regionLength);
    request = 4;
    EXPECT_EQ(1u, host.Exchange(1, &request));
    EXPECT_EQ(DetailsRecord().size(), record->regionLength);
    // 61 over the names: the blanks folded and the escapes decoded.
    host.engine.options.Remove(3);
    std::vector<HostEntry> named = ThreeEntries();
    named[0].name = "a  b\\c";
    named[1].name = "x%41";
    named.resize(2);
    HostList texts(0, named, false);
    host.engine.options.SetPointer(3, texts.Record());
    EXPECT_EQ(0, run("446 u8:6\n61\n"));
    EXPECT_EQ(15u, record->regionLength);
    EXPECT_EQ(0, memcmp(record->region.Own(), "\x0e\0\0\0\x02\0a b/c\0xA\0", 15)) << "the length word stays";
    host.engine.options.Remove(3);
    EXPECT_EQ(0u, host.Exchange(1, &request)) << "no list option";
}

TEST(DigestOpcodes, FileLookupInTheLibrarysMd5Database) {
    VmMachineHost host;
    ASSERT_TRUE(host.Ready());
    Bytes content = Content(3000);
    Bytes digest = OpenSslMd5(content.data(), content.size());
    Bytes other = OpenSslMd5(content.data(), 10);
    CVMD5DB* md5 = new CVMD5DB();
    md5->SetUp(&host.engine.services, nullptr, 1, nullptr, nullptr, nullptr, 0);
    md5->BeginPopulate(false);
    ASSERT_TRUE(md5->Add(digest.data(), 501));
    ASSERT_TRUE(md5->Add(other.data(), 502));
    ASSERT_TRUE(md5->Add(digest.data(), 503));
    ASSERT_TRUE(md5->Finalize());
    FakeDBManager manager;
    manager.md5 = md5->Database();
    host.engine.services.SetExtendedServices(static_cast<IDBManager*>(&manager));
    host.SetObject(content, 0x1);
    ASSERT_TRUE(host.AttachAll());
    auto run = [&](const std::string& body) { return host.Detect(VmProgram(std::string(kHeader) + body)); };
    EXPECT_EQ(2, run("162 u32:501\n"));
    EXPECT_EQ(2, run("162 u32:503\n"));
    EXPECT_EQ(0, run("162 u32:502\n441 u32:1\n"));
    EXPECT_EQ(1u, host.InfoU32(7));
    EXPECT_EQ(0u, host.InfoU16(2));
    host.Release();
    host.engine.services.SetExtendedServices(nullptr);
    delete md5;
}

TEST(DigestOpcodes, EntryLoadsWithoutADirectoryFail) {
    VmMachineHost host;
    ASSERT_TRUE(host.Ready());
    host.SetObject(Content(32), 0x1);
    ASSERT_TRUE(host.AttachAll());
    const char* failing[] = {"353\n441 u32:9\n", "415 u32:0 u32:10\n441 u32:9\n", "415 u32:0\n441 u32:9\n",
                             "472 u16:0\n441 u32:9\n", "472\n441 u32:9\n"};
    for (const char* body : failing) {
        SCOPED_TRACE(body);
        EXPECT_EQ(0, host.Detect(VmProgram(std::string(kHeader) + "165 masked:\"\"\n" + body)));
        EXPECT_NE(9u, host.InfoU32(7));
    }
}

TEST(DigestOpcodes, ObjectInfoSilencedByParameter561) {
    VmMachineHost host;
    ASSERT_TRUE(host.Ready());
    host.engine.parameters.Add(561, 1);
    host.SetObject(Content(32), 0x1);
    ASSERT_TRUE(host.AttachAll());
    HostList list(0, ThreeEntries(), false);
    host.engine.options.SetPointer(3, list.Record());
    EXPECT_EQ(0, host.Detect(VmProgram(std::string(kHeader) + "446 u8:6\n")));
    EXPECT_FALSE(host.Record()->IsRegionLoaded());
    host.engine.options.Remove(3);
}

}  // namespace

}  // namespace analyser_digests_test
