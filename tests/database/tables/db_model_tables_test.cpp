// The known-answer sets of the independent model (tests/tools/dat_model.py)
// through the set store and the engine's table build: the information,
// names and defaults tables hold the rows the model reads from its own sets.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../dat_model_sets.h"
#include "database/dat/dat_reader.h"
#include "database/query/db_engine.h"
#include "../set_store_fixture.h"

namespace db_model_tables_test {

namespace {

using namespace storetest;

// Takes each model set through the same path: file bytes to translators, translators to databases,
// databases to the store, store to the engine's tables. Load builds that chain and Rows reads a
// table back through the engine's query interface, so the test compares plain values with the
// model's. The find and extra databases and the store live in the base fixture.
class ModelTables : public SetStoreTest {
protected:
    // Derived members are destroyed before base members, so without these resets names and repair
    // would go while the base's store still held their pointers. The engine goes first because it
    // was built over the context that points to the store.
    ~ModelTables() override {
        engine.reset();
        store.reset();
        extra.reset();
        names.reset();
        repair.reset();
    }

    // The set's DAT files read, its databases opened (verified when the
    // model says so), the store built and the tables built.
    void Load(const datmodel::ModelDatSet& model) {
        // Load runs once per set on one fixture, so the previous chain is taken down users first.
        // The find database goes last, since names and repair were given its pointer, and all of
        // them go before the translators below are replaced.
        engine.reset();
        store.reset();
        extra.reset();
        names.reset();
        repair.reset();
        find.reset();
        for (int f = 0; f < 3; ++f) {
            bool opened = false;
            translators[f] = Open(dattest::FromHex(model.files[f].file), &opened);
            ASSERT_TRUE(opened);
        }
        const bool verify = model.verify != 0;
        find.reset(new FindDatabase(translators[0]->GetContentView(), &crypto, verify));
        ASSERT_EQ(find->GetStatus(), 0u);
        names.reset(new NamesDatabase(translators[1]->GetContentView(), find.get(), verify));
        repair.reset(new RepairDatabase(translators[2]->GetContentView(), find.get(), verify));
        // Without an extra file in the model, the pointer stays null from the reset above and the
        // store is given null.
        if (model.extra) {
            ASSERT_EQ(OpenExtra(dattest::FromHex(model.extra))->GetStatus(), 0u);
        }
        store.reset(new DBStore(&host, find.get(), names.get(), repair.get(), extra.get(), nullptr));
        ASSERT_EQ(store->Build(), 1u);
        // Cleared so that no field from the previous set carries over. The engine gets the
        // context's address, which is why it is a member and not a local.
        context = DBTableContext{};
        context.store = store.get();
        engine.reset(new CDB5000(&context, &host, nullptr, false));
        engine->BuildTables();
    }

    // The rows of table `id`, each the values of `columns` (~0 where a
    // column has no value).
    std::vector<std::vector<addr_word>> Rows(u32 id, const std::vector<u32>& columns) {
        std::vector<std::vector<addr_word>> rows;
        IResultSet* answer = nullptr;
        // A refused query gives an empty list, so a missing table and one without rows look alike
        // to the caller.
        if (!engine->Query(id, 1, nullptr, &answer)) return rows;
        addr_word first = 0;
        // The first requested column drives the walk, so `columns` must not be empty.
        for (bool ok = answer->First(columns[0], &first); ok; ok = answer->Next(columns[0], &first)) {
            std::vector<addr_word> row;
            for (u32 c : columns) {
                addr_word value = ~0u;
                // Set again on refusal, so the cell reads ~0 whatever the failed call left in it.
                if (!answer->GetValue(c, &value)) value = ~0u;
                row.push_back(value);
            }
            rows.push_back(row);
        }
        answer->Release();
        return rows;
    }

    std::unique_ptr<CDAT5Translator> translators[3];
    std::unique_ptr<NamesDatabase> names;
    std::unique_ptr<RepairDatabase> repair;
    DBTableContext context{};
    std::unique_ptr<CDB5000> engine;
};

std::string TextAt(addr_word pointer, u32 length) {
    return std::string(WordAddress<const char>(pointer), length);
}

TEST_F(ModelTables, TablesHoldTheModelsRows) {
    for (const datmodel::ModelDatSet& model : datmodel::kModelSets) {
        SCOPED_TRACE(model.name);
        Load(model);
        ASSERT_FALSE(engine->Status().IsSet());

        std::vector<std::vector<addr_word>> info;
        for (u32 r = 0; r < model.infoRows; ++r) {
            const datmodel::ModelInfoRow& m = model.info[r];
            // The fields follow the column order of the query below: kind is column 29, signature
            // 34 and long249 37. Row order is compared as well.
            info.push_back({m.kind, m.long73, m.long77, m.setId, m.word54, m.signature, m.checksum, m.level,
                            m.long249});
        }
        EXPECT_EQ(Rows(0, {29, 30, 31, 32, 33, 34, 35, 36, 37}), info);

        std::vector<std::string> expectedNames, gotNames;
        for (u32 r = 0; r < model.nameRows; ++r) expectedNames.push_back(model.names[r]);
        for (const std::vector<addr_word>& row : Rows(9, {14, 15})) gotNames.push_back(TextAt(row[0], static_cast<u32>(row[1])));
        EXPECT_EQ(gotNames, expectedNames);

        const std::vector<std::vector<addr_word>> defaults = Rows(21, {59, 60, 61});
        // Fatal on a mismatch, because the loop below indexes the rows by the model's count.
        ASSERT_EQ(defaults.size(), model.defaultRows);
        for (u32 r = 0; r < model.defaultRows; ++r) {
            const datmodel::ModelDefault& m = model.defaults[r];
            SCOPED_TRACE(m.key);
            EXPECT_EQ(defaults[r][0], m.key);
            EXPECT_EQ(defaults[r][2], m.text ? 1u : 0u);
            if (m.text) {
                // For text, column 60 holds the address of a counted string: bytes 3 'a' 'b' 'c'
                // give length 3 and text from the next byte. For a number it holds the value
                // itself, and column 61 tells the two apart.
                const u8* counted = WordAddress<const u8>(defaults[r][1]);
                EXPECT_EQ(TextAt(defaults[r][1] + 1, counted[0]), m.text);
            } else {
                EXPECT_EQ(defaults[r][1], m.number);
            }
        }
    }
}

}  // namespace

}  // namespace db_model_tables_test
