// Building blocks of the set-store tests: driver records in token form, a
// find image with quick, driver and detection chunks, and the databases over
// it.
#pragma once

#include <memory>
#include <vector>

#include "dat_test_env.h"
#include "database/manager/db_extra.h"
#include "database/manager/db_store.h"
#include "host/services/test_host_services.h"
#include "host/services/test_populate.h"
#include "host/identify/known_types_identify.h"

namespace storetest {

using dattest::Bytes;

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes U16(u32 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8)}; }
inline Bytes U32(u32 v) {
    return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)};
}

// 81 07 type flags code-offset: the item that opens a driver record.
inline Bytes Item(u8 type, u16 flags, u32 codeOffset = 0) {
    Bytes b = {0x81, 7, type};
    Append(b, U16(flags));
    Append(b, U32(codeOffset));
    return b;
}
// FF 06 BB|B9 04 id: a unique-id token.
inline Bytes UniqueId(u32 id, bool second = false) {
    Bytes b = {0xFF, 6, static_cast<u8>(second ? 0xB9 : 0xBB), 4};
    Append(b, U32(id));
    return b;
}
// FF 13 8C 11 00 and 16 digest bytes.
inline Bytes Digest(u8 seed) {
    Bytes b = {0xFF, 0x13, 0x8C, 0x11, 0x00};
    for (int i = 0; i < 16; ++i) b.push_back(static_cast<u8>(seed + i));
    return b;
}
inline Bytes IdToken(u32 id) {
    Bytes b = {0xA2, 4};
    Append(b, U32(id));
    return b;
}
// A block token of code `code` (one byte) whose count covers `count` bytes.
inline Bytes Block(u8 code, u32 count) {
    Bytes b = {code, 3, 0x55};
    Append(b, U16(count));
    return b;
}

using testhost::KnownTypesFactory;

// Sections of the find image by block record: 1 quick table (2 groups of 2
// sub-lists), 2 quick records, 3 driver chunks, 4 detection chunks, 6 a
// plain section, 8 and 9 plain sections for the on-demand stores.
struct FindSections {
    std::vector<dattest::ChunkDesc> quicks;
    std::vector<dattest::ChunkDesc> drivers;
    std::vector<dattest::ChunkDesc> detections;
    std::vector<dattest::ChunkDesc> record10;
};

inline dattest::ImageDesc FindImageOf(const FindSections& s) {
    dattest::ImageDesc image;
    image.sections.resize(11);
    image.sections[0].raw = dattest::Pattern(12, 3, 1);
    image.sections[1].raw = {2, 2, 0, 0, 0, 0};
    image.sections[2].chunks = s.quicks;
    image.sections[3].chunks = s.drivers;
    image.sections[4].chunks = s.detections;
    image.sections[6].raw = dattest::Pattern(20, 5, 2);
    image.sections[8].raw = dattest::Pattern(9, 7, 4);
    image.sections[8].word12 = 0x1212;
    image.sections[8].word14 = 0x1414;
    image.sections[9].raw = dattest::Pattern(5, 1, 1);
    image.sections[10].chunks = s.record10;
    return image;
}

// One quick record: group 0 with sub-lists of 1 and 1 entries (offsets and
// values given), group 1 empty.
inline Bytes QuickRecord(u16 offset0, u16 offset1) {
    Bytes b;
    Append(b, U16(1));
    Append(b, U16(1));
    Append(b, U16(offset0));
    Append(b, U16(offset1));
    Append(b, U16(0xAAAA));
    Append(b, U16(0xBBBB));
    Append(b, U16(0));
    Append(b, U16(0));
    return b;
}

class SetStoreTest : public dattest::DatEnvTest {
protected:
    SetStoreTest() { host.SetCryptoProvider(&crypto); }

    FindDatabase* OpenFind(const Bytes& image) {
        streams.push_back(dattest::MakeObject(image));
        find.reset(new FindDatabase(streams.back()->Itf(), &crypto, true));
        return find.get();
    }
    ExtraDatabase* OpenExtra(const Bytes& text) {
        streams.push_back(dattest::MakeObject(text));
        extra.reset(new ExtraDatabase(streams.back()->Itf(), find.get()));
        return extra.get();
    }
    DBStore* MakeStore(IDBPopulate* with) {
        store.reset(new DBStore(&host, find.get(), nullptr, nullptr, extra.get(), with));
        return store.get();
    }
    ~SetStoreTest() override {
        store.reset();
        extra.reset();
        find.reset();
    }

    testhost::TestHostServices host;
    testhost::TestPopulate populate;
    std::unique_ptr<FindDatabase> find;
    std::unique_ptr<ExtraDatabase> extra;
    std::unique_ptr<DBStore> store;
};

}  // namespace storetest
