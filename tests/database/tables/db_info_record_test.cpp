// The information record over builder-made sets: header values of each
// usable database in the order find, repair, names, extra; the signature
// column of an unchecked set (route A) and of a set whose images are signed
// (route B), with one image altered after signing; and the failures of the
// signature check.
#include <functional>

#include "../config_area_builder.h"
#include "../dat_model_sets.h"
#include "database/dat/dat_reader.h"
#include "database/dat/dat_signature.h"
#include "database/tables/db_info_record.h"
#include "database/query/db_result_set.h"

namespace db_info_record_test {

namespace {

using namespace cfgtest;

struct InfoRow {
    addr_word kind, long73, long77, setId, word54, signature, checksum, level, long249;
    bool operator==(const InfoRow& o) const {
        return kind == o.kind && long73 == o.long73 && long77 == o.long77 && setId == o.setId &&
               word54 == o.word54 && signature == o.signature && checksum == o.checksum && level == o.level &&
               long249 == o.long249;
    }
};

std::ostream& operator<<(std::ostream& out, const InfoRow& r) {
    return out << "{kind " << r.kind << " sig " << r.signature << " 73:" << r.long73 << " set " << r.setId << "}";
}

std::vector<InfoRow> Rows(CDBTable& table) {
    std::vector<InfoRow> rows;
    CDBResultSet* answer = table.Find(1, nullptr);
    if (!answer) return rows;
    addr_word kind = 0;
    for (bool ok = answer->MoveFirst(29, &kind); ok; ok = answer->MoveNext(29, &kind)) {
        InfoRow r{kind, 0, 0, 0, 0, 0, 0, 0, 0};
        addr_word* cells[8] = {&r.long73, &r.long77, &r.setId, &r.word54, &r.signature, &r.checksum, &r.level, &r.long249};
        for (u32 c = 0; c < 8; ++c) EXPECT_TRUE(answer->GetValue(30 + c, cells[c]));
        rows.push_back(r);
    }
    answer->Face()->Release();
    return rows;
}

class InfoRecord : public storetest::SetStoreTest {
protected:
    InfoRecord() : signer(dattest::SignerKind::Toy) {
        const u8 digest[20] = {};
        block = dattest::SignerBlock(signer, digest);
    }
    ~InfoRecord() override {
        store.reset();
        names.reset();
        repair.reset();
    }

    static dattest::ImageDesc Member(u8 kind) {
        dattest::ImageDesc image;
        image.kind = kind;
        image.long73 = 0x730 + kind;
        image.long77 = 0x770 + kind;
        image.word54 = static_cast<u16>(0x540 + kind);
        image.long249 = 0x2490 + kind;
        image.formatLevel = static_cast<u16>(330 + kind);
        image.sections.push_back({dattest::Pattern(24, 5, kind), {}, 0, 0});
        return image;
    }

    // A find, names and repair image (signed when `sign`), the find image's
    // configuration area `area`, opened with `verify`; `tamper` changes an
    // image after signing (its checksum re-fixed).
    void Load(bool verify, bool sign, const Bytes& area, std::function<void(int, Bytes&)> tamper = nullptr,
              const std::vector<Bytes>& extraRecords = {}) {
        store.reset();
        names.reset();
        repair.reset();
        extra.reset();
        dattest::ImageDesc images[3] = {storetest::FindImageOf(storetest::FindSections()), Member(1), Member(2)};
        images[0].long73 = 0x730;
        images[0].long77 = 0x770;
        images[0].word54 = 0x540;
        images[0].long249 = 0x2490;
        images[0].formatLevel = 330;
        images[0].sections[9].raw = area;
        if (noArea) images[0].sections.resize(9);
        Bytes built[3];
        for (int i = 0; i < 3; ++i) {
            images[i].signedHeader = sign;
            std::function<void(Bytes&)> change;
            if (tamper) change = [&tamper, i](Bytes& b) { tamper(i, b); };
            built[i] = dattest::BuildImage(images[i], &signer, change);
        }
        streams.push_back(dattest::MakeObject(built[0]));
        find.reset(new FindDatabase(streams.back()->Itf(), &crypto, verify));
        ASSERT_EQ(find->GetStatus(), 0u);
        streams.push_back(dattest::MakeObject(built[1]));
        names.reset(new NamesDatabase(streams.back()->Itf(), find.get(), verify));
        streams.push_back(dattest::MakeObject(built[2]));
        repair.reset(new RepairDatabase(streams.back()->Itf(), find.get(), verify));
        if (!extraRecords.empty()) {
            std::vector<dattest::ExtraRecordDesc> descs;
            size_t total = 0;
            for (const Bytes& r : extraRecords) {
                descs.push_back({r, 256, 0xFFFF});
                total += r.size();
            }
            // Padding makes the record buffer (a quarter of the file) end
            // right after the records.
            Bytes text = dattest::ExtraFileText(descs);
            if (4 * total > text.size()) text.insert(text.begin(), 4 * total - text.size(), ' ');
            ASSERT_EQ(OpenExtra(text)->GetStatus(), 0u);
        }
        store.reset(new DBStore(&host, find.get(), names.get(), repair.get(), extra.get(), nullptr));
        ASSERT_EQ(store->Build(), 1u);
        context.store = store.get();
    }

    // The rows of an unchecked or fully signed set: find, repair, names.
    std::vector<InfoRow> Expected(u32 s) {
        return {{0, 0x730, 0x770, 0x5E7A1D01, 0x540, s & 1, find->GetChecksum(), 330, 0x2490},
                {2, 0x732, 0x772, 0x5E7A1D01, 0x542, (s >> 2) & 1, repair->GetChecksum(), 332, 0x2492},
                {1, 0x731, 0x771, 0x5E7A1D01, 0x541, (s >> 1) & 1, names->GetChecksum(), 331, 0x2491}};
    }

    dattest::Signer signer;
    Bytes block;
    bool noArea = false;  // the find image has no configuration area
    DBTableContext context{};
    std::unique_ptr<NamesDatabase> names;
    std::unique_ptr<RepairDatabase> repair;
};

TEST_F(InfoRecord, UncheckedSetCountsEveryDatabaseSigned) {
    // Route A: the images are not verified, whatever their configuration area holds.
    Load(false, false, ConfigArea({{11, DefaultsRecord({})}}));
    CDBInfoRecord table(&context, &host);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    EXPECT_EQ(Rows(table), Expected(0xFF));
    // The manager looks a kind up by column 29.
    addr_word key = 1;
    CDBResultSet* answer = table.Find(29, &key);
    ASSERT_NE(answer, nullptr);
    addr_word value = 0;
    ASSERT_TRUE(answer->MoveFirst(33, &value));
    EXPECT_EQ(value, 0x541u);
    answer->Face()->Release();
}

TEST_F(InfoRecord, SignedImagesGiveTheirOwnBits) {
    const Bytes area = ConfigArea({{11, DefaultsRecord({})}, {9, block}});
    Load(true, true, area);
    CDBInfoRecord table(&context, &host);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    EXPECT_EQ(Rows(table), Expected(0xFF));
    EXPECT_EQ(table.RowCount(), 3u);

    // The names image altered in its section after signing, its checksum
    // re-fixed: only the names row loses its bit.
    Load(true, true, area, [](int file, Bytes& image) {
        if (file == 1) image[image.size() - 3] ^= 0x40;
    });
    CDBInfoRecord altered(&context, &host);
    ASSERT_FALSE(altered.BuildStatus().IsSet());
    EXPECT_EQ(Rows(altered), Expected(DAT_SIGNED_FIND_HEADER | DAT_SIGNED_REPAIR_HEADER));

    // The same check answers the set's flags to other callers.
    SectionStore* section = SectionByType(store.get(), SECTION_FIND_9);
    ASSERT_NE(section, nullptr);
    ErrorRecord status;
    const u32 flags = CheckSetSignature(&host, store.get(), section->Data(), section->Length(), status);
    EXPECT_FALSE(status.IsSet());
    EXPECT_EQ(flags, static_cast<u32>(DAT_KEY_CERTIFIED | DAT_SIGNED_FIND_HEADER | DAT_SIGNED_REPAIR_HEADER));
}

TEST_F(InfoRecord, ExtraDatabaseRowCarriesTheDriverFlags) {
    // An unsigned extra record: bit 3 of the flags, so 1 in column 34.
    const Bytes record = {0x81, 4, 5, 1, 0, 'X', 0x30, 7};
    Load(true, true, ConfigArea({{9, block}}), nullptr, {record});
    CDBInfoRecord table(&context, &host);
    ASSERT_FALSE(table.BuildStatus().IsSet());
    std::vector<InfoRow> expected = Expected(0xFF);
    expected.push_back({3, 1, 0, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(Rows(table), expected);

    // Unchecked: both driver bits.
    Load(false, false, {}, nullptr, {record, record});
    CDBInfoRecord unchecked(&context, &host);
    expected = Expected(0xFF);
    expected.push_back({3, 2, 0, 0, 0, 3, 0, 0, 0});
    EXPECT_EQ(Rows(unchecked), expected);
}

TEST_F(InfoRecord, SignatureCheckFailures) {
    struct Case {
        const char* name;
        Bytes area;
        dattest::SignerKind signer;
        bool provider;
        u32 error;  // ~0: no failure, rows with 0 in column 34
    } cases[] = {
        {"no signature record", ConfigArea({{11, DefaultsRecord({})}}), dattest::SignerKind::Toy, true,
         ERR_DRIVER_FAILED},
        {"key not certified by the root", {}, dattest::SignerKind::Uncertified, true, ERR_NOT_INITIALISED},
        {"no crypto provider", ConfigArea({{9, block}}), dattest::SignerKind::Toy, false, ERR_NOT_INITIALISED},
        {"block cut short", ConfigArea({{9, Bytes(block.begin(), block.begin() + 100)}}), dattest::SignerKind::Toy,
         true, ERR_NOT_INITIALISED},
        {"empty configuration area", {}, dattest::SignerKind::Toy, true, ERR_DRIVER_FAILED},
        {"no configuration area", {}, dattest::SignerKind::Toy, true, ~0u},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        signer = dattest::Signer(c.signer);
        if (c.signer == dattest::SignerKind::Uncertified) {
            const u8 digest[20] = {};
            c.area = ConfigArea({{9, dattest::SignerBlock(signer, digest)}});
        }
        noArea = c.error == ~0u;
        Load(true, true, c.area);
        host.SetCryptoProvider(c.provider ? &crypto : nullptr);
        CDBInfoRecord table(&context, &host);
        host.SetCryptoProvider(&crypto);
        if (c.error == ~0u) {
            EXPECT_FALSE(table.BuildStatus().IsSet());
            EXPECT_EQ(Rows(table), Expected(0));
        } else {
            EXPECT_TRUE(table.BuildStatus().IsSet());
            EXPECT_EQ(table.BuildStatus().code, c.error);
            EXPECT_EQ(table.Find(1, nullptr), nullptr);
        }
    }
}

TEST_F(InfoRecord, UnusableDatabasesHaveNoRow) {
    Load(false, false, {});
    // A repair file of a format level too old is unusable.
    dattest::ImageDesc other = Member(2);
    other.formatLevel = 300;
    streams.push_back(dattest::MakeObject(dattest::BuildImage(other, nullptr)));
    store.reset();
    repair.reset(new RepairDatabase(streams.back()->Itf(), find.get(), false));
    ASSERT_NE(repair->GetStatus(), 0u);
    store.reset(new DBStore(&host, find.get(), names.get(), repair.get(), nullptr, nullptr));
    ASSERT_EQ(store->Build(), 1u);
    context.store = store.get();
    CDBInfoRecord table(&context, &host);
    const std::vector<InfoRow> rows = Rows(table);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, 0u);
    EXPECT_EQ(rows[1].kind, 1u);

    // Without a store: no rows and no failure.
    DBTableContext empty{};
    CDBInfoRecord none(&empty, &host);
    EXPECT_FALSE(none.BuildStatus().IsSet());
    EXPECT_EQ(none.Find(1, nullptr), nullptr);
}

// The known-answer sets of the independent model, read from their DAT files:
// header values as the model wrote them. The route-A sets are opened
// unverified (every database counted signed); the route-B set verified,
// without a configuration area (no database counted signed).
TEST_F(InfoRecord, ModelSetsGiveTheModelsHeaderValues) {
    for (int s = 0; s < 3; ++s) {
        const datmodel::ModelDatSet& model = datmodel::kModelSets[s];
        SCOPED_TRACE(model.name);
        const bool verify = s == 1;
        std::unique_ptr<CDAT5Translator> translators[3];
        for (int f = 0; f < 3; ++f) {
            bool opened = false;
            translators[f] = Open(dattest::FromHex(model.files[f].file), &opened);
            ASSERT_TRUE(opened);
        }
        store.reset();
        names.reset();
        repair.reset();
        find.reset(new FindDatabase(translators[0]->GetContentView(), &crypto, verify));
        names.reset(new NamesDatabase(translators[1]->GetContentView(), find.get(), verify));
        repair.reset(new RepairDatabase(translators[2]->GetContentView(), find.get(), verify));
        store.reset(new DBStore(&host, find.get(), names.get(), repair.get(), nullptr, nullptr));
        context.store = store.get();
        CDBInfoRecord table(&context, &host);
        ASSERT_FALSE(table.BuildStatus().IsSet());
        const u32 signature = verify ? 0 : 1;
        const int fileOfRow[3] = {0, 2, 1};
        std::vector<InfoRow> expected;
        for (int f : fileOfRow) {
            const datmodel::ModelDatFile& mf = model.files[f];
            expected.push_back({static_cast<u32>(f), 0xA0A0A073, 0x77, mf.setId, 7, signature,
                                verify ? mf.checksum : 0, 327, 0x249});
        }
        EXPECT_EQ(Rows(table), expected);
        store.reset();
        names.reset();
        repair.reset();
        find.reset();
    }
}

}  // namespace

}  // namespace db_info_record_test
