/*
 * Implements positioned reads and writes on a byte vector, with faults placed at chosen offsets.
 * Each transfer is logged as requested, then checked for range, then refused or shortened by
 * ApplyFaults, and only then touches the vector. Read and ReadConst share one path and differ in
 * the logged operation alone.
 */
#include "host/objects/memory_file_content.h"

#include <algorithm>
#include <cstring>

namespace testhost {

namespace {

// Limits [offset, offset + *count) at the first faulty offset; false when the
// range covers a refused one.
bool ApplyFaults(const std::set<u64>& refuse, const std::set<u64>& shortAt, u64 offset, u64* count) {
    // The end is exclusive and the sum cannot wrap, because callers reject values with the top bit
    // set. For offset 10 and count 20, a short offset at 15 cuts the count to 5, while one at 30
    // is outside the range.
    u64 end = offset + *count;
    auto r = refuse.lower_bound(offset);
    // Refusals are tested against the full range before any cut, so a refused offset wins even
    // when a short one lies in front of it.
    if (r != refuse.end() && *r < end) return false;
    auto s = shortAt.lower_bound(offset);
    if (s != shortAt.end() && *s < end) *count = *s - offset;
    return true;
}

}  // namespace

void MemoryFileContent::ClearFaults() {
    // Only faults are reset; the content, the call log and the growth limit stay.
    m_refuseRead.clear();
    m_shortRead.clear();
    m_refuseWrite.clear();
    m_shortWrite.clear();
    m_refuseSetSize = m_refuseCommit = m_refuseGetSize = false;
}

size_t MemoryFileContent::CountCalls(Op op) const {
    return static_cast<size_t>(std::count_if(m_calls.begin(), m_calls.end(), [op](const Call& c) { return c.op == op; }));
}

bool MemoryFileContent::ReadInto(Op op, u64 offset, void* buffer, u64 count, u64* done) const {
    // The log is mutable so that the const read can add to it, and it holds the count before any
    // shortening.
    m_calls.push_back({op, offset, count});
    if (done) *done = 0;
    if ((offset | count) >> 63 || (count && !buffer)) return false;
    if (!ApplyFaults(m_refuseRead, m_shortRead, offset, &count)) return false;
    u64 size = m_content.size();
    // A read at or past the end succeeds with 0 bytes done.
    u64 available = offset >= size ? 0 : std::min(count, size - offset);
    if (available) memcpy(buffer, m_content.data() + offset, static_cast<size_t>(available));
    if (done) *done = available;
    return true;
}

bool MemoryFileContent::Read(u64 offset, void* buffer, u64 count, u64* done) {
    return ReadInto(OP_READ, offset, buffer, count, done);
}

bool MemoryFileContent::ReadConst(u64 offset, void* buffer, u64 count, u64* done) const {
    return ReadInto(OP_READ_CONST, offset, buffer, count, done);
}

bool MemoryFileContent::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    m_calls.push_back({OP_WRITE, offset, count});
    if (done) *done = 0;
    if ((offset | count) >> 63 || (count && !buffer)) return false;
    if (!ApplyFaults(m_refuseWrite, m_shortWrite, offset, &count)) return false;
    // The limit applies to the count left after a short fault, and is tested before the vector
    // grows, so a refusal leaves the content unchanged.
    if (offset + count > m_growthLimit) return false;
    if (offset + count > m_content.size()) m_content.resize(static_cast<size_t>(offset + count), 0);
    if (count) memcpy(m_content.data() + offset, buffer, static_cast<size_t>(count));
    if (done) *done = count;
    return true;
}

bool MemoryFileContent::Commit() {
    m_calls.push_back({OP_COMMIT, 0, 0});
    if (m_refuseCommit) return false;
    // Counts successful commits; the call log also holds the refused ones.
    ++m_commits;
    return true;
}

bool MemoryFileContent::GetSize(u64* out) {
    m_calls.push_back({OP_GET_SIZE, 0, 0});
    if (!out || m_refuseGetSize) return false;
    *out = m_content.size();
    return true;
}

bool MemoryFileContent::SetSize(u64 size) {
    m_calls.push_back({OP_SET_SIZE, size, 0});
    if (m_refuseSetSize || size > m_growthLimit) return false;
    m_content.resize(static_cast<size_t>(size), 0);
    return true;
}

}  // namespace testhost
