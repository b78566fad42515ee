// A recording population double: hands out ids 1, 2, ..., keeps every Add
// call, and answers IsReady by a switch.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "database/md5/db_populate.h"

namespace testhost {

// Lets a test choose the answers through public fields before the calls and read the counters and
// recorded digests afterwards. Finalize and BeginPopulate only note that they ran, so no order
// between them and Add is enforced.
class TestPopulate : public IDBPopulate {
public:
    virtual ~TestPopulate() {}

    u32 NewId() override { return ++ids; }
    // Copies the 16 digest bytes, so the caller may reuse its buffer; the call is recorded even
    // when addResult makes it answer false.
    bool Add(const u8* digest, u32 value) override {
        std::array<u8, 16> d;
        for (int i = 0; i < 16; ++i) d[i] = digest[i];
        added.emplace_back(d, value);
        return addResult;
    }
    bool Finalize() override {
        ++finalizeCalls;
        return true;
    }
    void BeginPopulate(bool persistent) override {
        ++beginCalls;
        lastPersistent = persistent;
    }
    bool IsReady() override { return ready; }
    // Judges the length alone: the state bytes are ignored.
    bool LoadState(const u8*, u32 length) override { return length == DB_POPULATE_STATE_SIZE; }
    void SaveState(TCheckedArray<u8>*) override { ++saveCalls; }
    u32 GetStateSize() override { return DB_POPULATE_STATE_SIZE; }

    u32 ids = 0;
    bool ready = true;
    bool addResult = true;
    bool lastPersistent = false;
    int finalizeCalls = 0;
    int beginCalls = 0;
    int saveCalls = 0;
    std::vector<std::pair<std::array<u8, 16>, u32>> added;
};

}  // namespace testhost
