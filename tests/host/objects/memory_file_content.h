// A content layer over a flat byte vector, for testing the layers stacked on
// it: reads past the end deliver what there is, writes past the end grow the
// vector with zeros. Refused or short transfers can be set at chosen offsets,
// and every call is logged.
#pragma once

#include <set>
#include <vector>

#include "scanaccess/layers/file_content.h"

namespace testhost {

class MemoryFileContent : public ItfFileContent {
public:
    enum Op { OP_READ, OP_READ_CONST, OP_WRITE, OP_COMMIT, OP_GET_SIZE, OP_SET_SIZE };
    struct Call {
        Op op;
        u64 offset;  // the size for SetSize
        u64 count;
    };

    explicit MemoryFileContent(std::vector<u8> content = {}) : m_content(std::move(content)) {}
    virtual ~MemoryFileContent() {}

    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool Commit() override;
    bool GetSize(u64* out) override;
    bool SetSize(u64 size) override;

    // A transfer whose range covers a refused offset answers false with
    // nothing done; one that covers a short offset stops before it.
    void RefuseReadAt(u64 offset) { m_refuseRead.insert(offset); }
    void ShortReadAt(u64 offset) { m_shortRead.insert(offset); }
    void RefuseWriteAt(u64 offset) { m_refuseWrite.insert(offset); }
    void ShortWriteAt(u64 offset) { m_shortWrite.insert(offset); }
    void RefuseSetSize(bool on) { m_refuseSetSize = on; }
    void RefuseCommit(bool on) { m_refuseCommit = on; }
    void RefuseGetSize(bool on) { m_refuseGetSize = on; }
    // Writes and resizes beyond this size are refused (default 64 MiB).
    void SetGrowthLimit(u64 limit) { m_growthLimit = limit; }
    void ClearFaults();

    std::vector<u8>& Content() { return m_content; }
    const std::vector<Call>& Calls() const { return m_calls; }
    size_t CountCalls(Op op) const;
    void ClearCalls() { m_calls.clear(); }
    u32 Commits() const { return m_commits; }

private:
    bool ReadInto(Op op, u64 offset, void* buffer, u64 count, u64* done) const;

    std::vector<u8> m_content;
    mutable std::vector<Call> m_calls;
    std::set<u64> m_refuseRead, m_shortRead, m_refuseWrite, m_shortWrite;
    bool m_refuseSetSize = false;
    bool m_refuseCommit = false;
    bool m_refuseGetSize = false;
    u64 m_growthLimit = 64ull << 20;
    u32 m_commits = 0;
};

}  // namespace testhost
