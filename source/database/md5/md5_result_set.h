// The answer of an MD5 lookup: the ids found for a digest. It has no rows to
// walk; a caller only asks, through Select, whether its id is among them.
#pragma once

#include "database/query/query_interfaces.h"
#include "runtime/memory/checked_array.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CVMD5ResultSet;

// Answers released by their callers, kept (two at most, the answer of a
// lookup and the one of its Select) for the lookups that follow. Taken and
// given back atomically: lookups may come from several threads.
class CVMD5AnswerPool {
public:
    CVMD5AnswerPool() : m_kept{nullptr, nullptr} {}
    ~CVMD5AnswerPool();
    CVMD5AnswerPool(const CVMD5AnswerPool&) = delete;
    CVMD5AnswerPool& operator=(const CVMD5AnswerPool&) = delete;

    // A kept answer, or a new one; null without memory.
    CVMD5ResultSet* Take();
    // Keeps `answer` with its values cleared; false when both places are
    // taken (the caller then destroys it).
    bool Keep(CVMD5ResultSet* answer);

private:
    CVMD5ResultSet* m_kept[2];
};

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
        void Release() override { m_outer->Dispose(); }
        ~XResultSet() override {}

    private:
        CVMD5ResultSet* m_outer;
    };

    // With a pool, released answers go back to it and Select takes its
    // answers from it.
    explicit CVMD5ResultSet(CVMD5AnswerPool* pool = nullptr) : m_xResultSet(this), m_pool(pool) {}
    ~CVMD5ResultSet() override {}
    CVMD5ResultSet(const CVMD5ResultSet&) = delete;
    CVMD5ResultSet& operator=(const CVMD5ResultSet&) = delete;

    IResultSet* Face() { return &m_xResultSet; }
    TCheckedArray<u32>& Values() { return m_values; }

    // When *key is among the values, *out receives a new empty answer, else
    // null; true. False without memory for the answer, a key or an out place.
    bool Select(u32 column, const addr_word* key, IResultSet** out);
    // Release: back to the pool, or destroyed.
    void Dispose();

private:
    XResultSet m_xResultSet;
    TCheckedArray<u32> m_values;
    CVMD5AnswerPool* m_pool;
};
