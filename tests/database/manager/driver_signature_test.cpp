// The set form of the signature checks: database headers of the set and the
// signed records of the extra drivers, made by the builder's signer.
#include "database/dat/dat_signature.h"
#include "../set_store_fixture.h"

namespace driver_signature_test {

namespace {

using namespace storetest;

const u32 kSignatureData = 143;  // a 140-byte item and its 3-byte tail

// 81 L type flags name, 20, [FF 91 A9 8F signature data], 30, 07.
Bytes DriverRecord(const dattest::Signer* signer, u8 tokenData = kSignatureData) {
    const char name[] = "Extra.One";
    Bytes record = {0x81, static_cast<u8>(3 + sizeof(name) - 1), 5, 1, 0};
    Append(record, Bytes(name, name + sizeof(name) - 1));
    record.push_back(0x20);
    size_t at = 0;
    if (signer != nullptr) {
        Append(record, {0xFF, static_cast<u8>(tokenData + 2), 0xA9, tokenData});
        at = record.size();
        record.resize(record.size() + tokenData, 0);
    }
    Append(record, {0x30, 0x31, 7});
    if (signer != nullptr && tokenData >= 140) {
        const Bytes digest = testhost::Sha1Of(record.data(), record.size());
        const Bytes item = dattest::SignatureItem(kDatItemSignature, 140, signer->Sign(digest.data()));
        std::copy(item.begin(), item.end(), record.begin() + at);
    }
    return record;
}

class DriverSignatureTest : public SetStoreTest {
protected:
    DriverSignatureTest() : signer(dattest::SignerKind::Toy) {
        const u8 digest[20] = {};
        block = dattest::SignerBlock(signer, digest);
    }

    // A set whose find header is signed (unless told otherwise), without
    // names and repair files, and whose extra file holds `records`.
    u32 Flags(const std::vector<Bytes>& records, bool withProvider = true, bool signedFind = true) {
        dattest::ImageDesc image = FindImageOf(FindSections());
        image.signedHeader = signedFind;
        OpenFind(dattest::BuildImage(image, &signer));
        std::vector<dattest::ExtraRecordDesc> descs;
        for (const Bytes& r : records) descs.push_back({r, 256, 50});
        Bytes text = dattest::ExtraFileText(descs);
        // Padding makes the record buffer (a quarter of the file) end right
        // after the records.
        size_t total = 0;
        for (const Bytes& r : records) total += r.size();
        if (4 * total > text.size()) text.insert(text.begin(), 4 * total - text.size(), ' ');
        OpenExtra(text);
        EXPECT_EQ(extra->GetStatus(), records.empty() ? 6u : 0u);
        repair.reset(new RepairDatabase(nullptr, find.get(), true));
        store.reset(new DBStore(&host, find.get(), nullptr, repair.get(), extra.get(), nullptr));
        EXPECT_EQ(store->Build(), 1u);
        host.SetCryptoProvider(withProvider ? &crypto : nullptr);
        CDBDatSignature check(&host, store.get(), block.data(), static_cast<u32>(block.size()));
        const u32 flags = check.GetSignatureFlags();
        store.reset();
        repair.reset();
        return flags;
    }

    dattest::Signer signer;
    Bytes block;
    std::unique_ptr<RepairDatabase> repair;
};

TEST_F(DriverSignatureTest, DriverRecordsDecideTheDriverFlags) {
    // 0x20 certified key, 0x01 find header; no names or repair file.
    const u32 base = DAT_KEY_CERTIFIED | DAT_SIGNED_FIND_HEADER;
    Bytes altered = DriverRecord(&signer);
    altered[altered.size() - 2] ^= 1;
    Bytes alteredSignature = DriverRecord(&signer);
    alteredSignature[40] ^= 1;
    struct Case {
        const char* name;
        std::vector<Bytes> records;
        u32 flags;
    } cases[] = {
        {"signed", {DriverRecord(&signer)}, base | 0x18},
        {"unsigned", {DriverRecord(nullptr)}, base | 0x08},
        {"signed and unsigned", {DriverRecord(nullptr), DriverRecord(&signer)}, base | 0x18},
        {"one altered byte fails the section", {DriverRecord(&signer), altered}, base},
        {"altered signature", {alteredSignature}, base},
        {"signature token too short for an item", {DriverRecord(&signer, 139)}, base | 0x08},
        {"no extra records", {}, base},
        {"record cut before its end token", {Bytes(altered.begin(), altered.end() - 1)}, base | 0x08},
        {"record cut inside its signature token", {Bytes(altered.begin(), altered.begin() + 30)}, base | 0x08},
        {"escape at the section end", {Bytes{0x81, 3, 5, 1, 0, 0xFF}}, base | 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Flags(c.records), c.flags);
    }
    EXPECT_EQ(Flags({DriverRecord(&signer)}, false), 0u);
}

TEST_F(DriverSignatureTest, AMissingDatabaseIsNotASignedOne) {
    // The repair file is absent and the find header unsigned: no header of
    // the set is signed.
    EXPECT_EQ(Flags({}, true, false), static_cast<u32>(DAT_KEY_CERTIFIED));
}

}  // namespace

}  // namespace driver_signature_test
