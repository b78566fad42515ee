// The answer of an MD5 lookup: the ids found for a digest. It has no rows to
// walk; a caller only asks, through Select, whether its id is among them.
#pragma once

#include "database/query/query_interfaces.h"
#include "runtime/memory/checked_array.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CVMD5ResultSet : public MemoryBase {
public:
    class XResultSet : public IResultSet {
    public:
        explicit XResultSet(CVMD5ResultSet* outer) : m_outer(outer) {}
        bool First(u32, addr_word*) override { return false; }
        bool Next(u32, addr_word*) override { return false; }
        bool GetValue(u32, addr_word*) override { return false; }
        bool GetExtraValue(u32, addr_word, addr_word*) override { return false; }
        bool Select(u32 column, const addr_word* key, IResultSet** out) override {
            return m_outer->Select(column, key, out);
        }
        bool Clone(IResultSet**) override { return false; }
        void Release() override { delete m_outer; }
        ~XResultSet() override {}

    private:
        CVMD5ResultSet* m_outer;
    };

    CVMD5ResultSet() : m_xResultSet(this) {}
    ~CVMD5ResultSet() override {}
    CVMD5ResultSet(const CVMD5ResultSet&) = delete;
    CVMD5ResultSet& operator=(const CVMD5ResultSet&) = delete;

    IResultSet* Face() { return &m_xResultSet; }
    TCheckedArray<u32>& Values() { return m_values; }

    // When *key is among the values, *out receives a new empty answer, else
    // null; true. False without memory for the answer, a key or an out place.
    bool Select(u32 column, const addr_word* key, IResultSet** out);

private:
    XResultSet m_xResultSet;
    TCheckedArray<u32> m_values;
};
