// The fingerprint metric (neighbourhood statistics of two anchor values),
// its comparison, and the found-bit sets.
#include <cstring>

#include "machine/fingerprint/fingerprint.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"
#include "runtime/little_endian.h"

namespace {

// Bytes counted around an anchor: 4 before it, the anchor and 3 after.
const u32 kBefore = 4;
const u32 kAfter = 4;
// threshold, anchor, count.
const u32 kEntryHead = 3;

bool Tracing(ILogSink* sink) { return sink && (sink->GetTraceMask() & FP_TRACE_BIT); }

// Gives the smaller value as a truncated percentage of the larger: 3 against 4 gives 75, and zero
// against a nonzero value gives 0. The equality test comes first so that two zeros don't divide by
// zero.
u32 Agreement(u32 a, u32 b) {
    if (a == b) return 100;
    return a < b ? a * 100 / b : b * 100 / a;
}

}  // namespace

// Found-bit sets.

bool CFingerprint::CFoundMask::Allocate(u32 bytes) {
    // Release puts the set back on its inline storage, so a zero size or a failed allocation still
    // leaves m_bits usable. Callers then see m_bytes as the inline size, not the size they asked
    // for.
    Release();
    if (bytes == 0) return true;
    u8* bits = static_cast<u8*>(EngineAlloc(bytes));
    if (!bits) return false;
    memset(bits, 0, bytes);
    m_bits = bits;
    m_bytes = bytes;
    return true;
}

void CFingerprint::CFoundMask::Release() {
    // The inline array is part of the object and must not reach EngineFree.
    if (m_bits != m_inline) EngineFree(m_bits);
    m_bits = m_inline;
    m_bytes = sizeof m_inline;
    memset(m_inline, 0, sizeof m_inline);
}

void CFingerprint::CFoundMask::Clear() { memset(m_bits, 0, m_bytes); }

// The metric.

CFingerprint::CTopMetric::CTopMetric() : m_context(nullptr), m_sink(nullptr) { Clear(); }

// The context and sink survive, so tracing goes on after a reset. m_data is only forgotten, not
// freed, as the metric does not own it.
void CFingerprint::CTopMetric::Clear() {
    m_valid = 0;
    m_alternateValid = 0;
    m_acceptAll = 0;
    m_anchor[0] = m_anchor[1] = 0;
    m_alternateAnchor[0] = m_alternateAnchor[1] = 0;
    memset(m_values, 0, sizeof m_values);
    memset(m_counts, 0, sizeof m_counts);
    memset(m_length, 0, sizeof m_length);
    m_threshold[0] = m_threshold[1] = 0;
    m_data = nullptr;
    m_dataLength = 0;
}

// Adds up the bytes in a window around each occurrence of the anchor, then lists the nonzero
// totals in ascending byte order. Overlapping windows count the same byte again: 41 00 41 with
// anchor 41 has two windows over all three bytes, giving 00 twice and 41 four times.
u32 CFingerprint::CTopMetric::NeighbourCounts(u8 anchor, const u8* data, u32 length, u8* values, u16* counts) {
    u16 counters[256] = {};
    for (u32 i = 0; i < length; ++i) {
        if (data[i] != anchor) continue;
        u32 from = i >= kBefore ? i - kBefore : 0;
        // Comparing the remaining length, rather than i + kAfter, keeps the sum from wrapping near
        // the top of u32.
        u32 to = length - i > kAfter ? i + kAfter : length;
        for (u32 j = from; j < to; ++j)
            if (counters[data[j]] != 0xFFFF) ++counters[data[j]];
    }
    memset(values, 0, FP_METRIC_ENTRIES);
    memset(counts, 0, FP_METRIC_ENTRIES * sizeof(u16));
    u32 n = 0;
    // When the list fills up, the higher byte values are dropped, however frequent they are.
    for (u32 v = 0; v < 256 && n < FP_METRIC_ENTRIES; ++v) {
        if (!counters[v]) continue;
        values[n] = static_cast<u8>(v);
        counts[n] = counters[v];
        ++n;
    }
    return n;
}

// Keeps a pointer to data, which must outlive the metric's use: SetAnchors and Matches count from
// it again. Clear has to run first because it would wipe that pointer.
void CFingerprint::CTopMetric::Compute(const u8* data, u32 length) {
    Clear();
    m_data = data;
    m_dataLength = length;
    SetAnchors(FP_DEFAULT_ANCHOR_1, FP_DEFAULT_ANCHOR_2);
    m_valid = 1;
}

void CFingerprint::CTopMetric::SetAnchor(u8 anchor) {
    m_anchor[0] = anchor;
    m_length[LIST_1] =
        static_cast<u8>(NeighbourCounts(anchor, m_data, m_dataLength, m_values[LIST_1], m_counts[LIST_1]));
    Trace("fingerprint file metric 1", LIST_1);
}

// The alternate lists stay usable here, since they are keyed by their own anchors and count the
// same data.
void CFingerprint::CTopMetric::SetAnchors(u8 anchor1, u8 anchor2) {
    SetAnchor(anchor1);
    m_anchor[1] = anchor2;
    m_length[LIST_2] =
        static_cast<u8>(NeighbourCounts(anchor2, m_data, m_dataLength, m_values[LIST_2], m_counts[LIST_2]));
    Trace("fingerprint file metric 2", LIST_2);
}

// The score is not symmetric: it averages over the values y holds and ignores those found only in
// x. With y 41:4, 42:2 and x 41:3, 43:9 the agreements are 75 and 0, so the result is 37. An empty
// y scores 0.
u32 CFingerprint::CTopMetric::Similarity(const u8* xValues, const u16* xCounts, const u8* yValues,
                                         const u16* yCounts) {
    // Every entry is spread, the padding included: a padded list leaves
    // value 0 with count 0.
    u16 x[256] = {};
    u16 y[256] = {};
    for (u32 i = 0; i < FP_METRIC_ENTRIES; ++i) {
        x[xValues[i]] = xCounts[i];
        y[yValues[i]] = yCounts[i];
    }
    u32 score = 0, n = 0;
    for (u32 v = 0; v < 256; ++v) {
        if (!y[v]) continue;
        score += Agreement(x[v], y[v]);
        ++n;
    }
    return n ? score / n : 0;
}

// Called on the pattern's metric with the file's as argument. The file is not const because lists
// counted for foreign anchors are stored in it.
bool CFingerprint::CTopMetric::Matches(CTopMetric& file) const {
    if (m_acceptAll) return true;
    if (!m_valid || !file.m_valid) return false;
    List first = LIST_1, second = LIST_2;
    // Counts taken around different anchors can't be compared, so the file is counted again under
    // the pattern's anchors. The result is kept, and following patterns with the same pair reuse
    // it without another pass over the data.
    if (m_anchor[0] != file.m_anchor[0] || m_anchor[1] != file.m_anchor[1]) {
        if (!file.m_data) return false;
        if (!file.m_alternateValid || file.m_alternateAnchor[0] != m_anchor[0] ||
            file.m_alternateAnchor[1] != m_anchor[1]) {
            for (u32 k = 0; k < 2; ++k) {
                List list = k ? ALTERNATE_2 : ALTERNATE_1;
                file.m_length[list] = static_cast<u8>(NeighbourCounts(
                    m_anchor[k], file.m_data, file.m_dataLength, file.m_values[list], file.m_counts[list]));
                file.m_alternateAnchor[k] = m_anchor[k];
            }
            file.m_alternateValid = 1;
        }
        first = ALTERNATE_1;
        second = ALTERNATE_2;
    }
    u32 s1 = Similarity(file.m_values[first], file.m_counts[first], m_values[LIST_1], m_counts[LIST_1]);
    bool matched;
    u32 s2 = 0;
    // The second list is scored only when the first reaches its threshold, so an s2 of 0 in the
    // trace can mean it was not computed.
    if (s1 >= m_threshold[0]) {
        s2 = Similarity(file.m_values[second], file.m_counts[second], m_values[LIST_2], m_counts[LIST_2]);
        matched = s2 >= m_threshold[1];
    } else {
        matched = s1 >= m_threshold[1];
    }
    if (Tracing(m_sink)) {
        m_sink->Printf("fingerprint metric (%02x)%02x: %u of %u, (%02x)%02x: %u of %u -> %s\n\n", m_anchor[0],
                       m_length[LIST_1], s1, m_threshold[0], m_anchor[1], m_length[LIST_2], s2, m_threshold[1],
                       matched ? "near" : "far");
        m_sink->Flush();
    }
    return matched;
}

// Reads threshold, anchor, n, then n value bytes and n little-endian 16-bit counts, and returns
// the bytes used, or 0 when refused. With n = 2 the entry takes 9 bytes: values at offset 3,
// counts at 5 and 7. Nothing is stored until all checks have passed.
u32 CFingerprint::CTopMetric::ParseEntry(u32 k, const u8* entry, u32 available) {
    if (k > 1 || available < kEntryHead) return 0;
    u32 n = entry[2];
    if (n > FP_METRIC_ENTRIES) return 0;
    u32 size = kEntryHead + 3 * n;
    if (size > available) return 0;
    List list = k ? LIST_2 : LIST_1;
    m_threshold[k] = entry[0];
    m_anchor[k] = entry[1];
    // Similarity reads the full arrays, so leftovers beyond n would be scored as entries.
    memset(m_values[list], 0, sizeof m_values[list]);
    memset(m_counts[list], 0, sizeof m_counts[list]);
    memcpy(m_values[list], entry + kEntryHead, n);
    for (u32 i = 0; i < n; ++i) m_counts[list][i] = LoadLE16(entry + kEntryHead + n + 2 * i);
    m_length[list] = static_cast<u8>(n);
    m_valid = 1;
    return size;
}

// The metric is optional: without one, the pattern accepts any file and vm.current stays put.
// Otherwise up to two entries are read, one per instruction, and vm.current ends on the
// instruction after them.
bool CFingerprint::CTopMetric::ParseInstructions(CVirtranInterpreter& vm) {
    u32 size = InstructionIn(vm, vm.current);
    if (!IsChainInstruction(vm.current, size, FP_CHAIN_METRIC)) {
        m_acceptAll = 1;
        return true;
    }
    for (u32 k = 0; k < 2; ++k) {
        if (!ParseEntry(k, vm.current + 4, size - 4)) return false;
        const u8* after = vm.current + size;
        // Another instruction has to follow a metric entry. vm.current moves only once its size is
        // known to be nonzero, so vm.next can be set along with it.
        size = InstructionIn(vm, after);
        if (!size) return false;
        vm.current = after;
        vm.next = after + size;
        if (!IsChainInstruction(vm.current, size, FP_CHAIN_METRIC)) break;
    }
    return true;
}

void CFingerprint::CTopMetric::Trace(const char* label, List list) const {
    if (!Tracing(m_sink)) return;
    m_sink->Printf("%s (%02x)%02x:", label, m_anchor[list == LIST_2 ? 1 : 0], m_length[list]);
    for (u32 i = 0; i < m_length[list]; ++i) m_sink->Printf(" %02x %u", m_values[list][i], m_counts[list][i]);
    m_sink->Printf("\n\n");
    m_sink->Flush();
}
