// Code fingerprints: the sample blocks and their matching against the file,
// the working set of patterns and groups, chains of opcode-157 instructions
// and the opcode's sub-operations.
#include "machine/fingerprint/fingerprint.h"

#include <cstring>

#include "machine/external/external_scanner.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"
#include "runtime/little_endian.h"

namespace {

// The index built by BuildIndex has 114 slots, numbered 0 to 113, so 255 can never be a real slot
// and can mark a byte value that starts no window.
const u8 kAbsent = 255;
// Last pattern position whose window can be extended by one.
const u32 kLastExtendable = FP_WINDOW_STARTS - 2;
// A window agrees when this many of its 8 bytes are equal.
const u32 kWindowAgreement = 7;
// One inserted byte is tolerated in a window agreeing this much.
const u32 kInsertionAgreement = 6;
// Files are matched in blocks of 64 bytes starting every 32, each looked at
// from 32 bytes before to 96 after its start.
const u32 kBlockStep = 32;
const u32 kLookBehind = 32;
const u32 kLookAhead = 96;
// Bytes 4-67 of a pattern instruction.
const u32 kPatternInstructionSize = 4 + FP_BLOCK_BYTES;
// Four head bytes, then the three limits at bytes 4, 5 and 6.
const u32 kLimitsInstructionSize = 7;

bool Tracing(ILogSink* sink) { return sink && (sink->GetTraceMask() & FP_TRACE_BIT); }

// Gives the smaller count as a percentage of the larger, so the order of the arguments does not
// matter: 3 and 4 give 75 either way. The equality test comes first because it also takes 0 and 0;
// after it the larger count is nonzero and the division is defined.
u32 Percent(u32 a, u32 c) {
    if (a == c) return 100;
    return c < a ? c * 100 / a : a * 100 / c;
}

// The size must come from InstructionIn: it is 0 for an instruction that does not fit in the code,
// and the size test then stops bytes 2 and 3 from being read.
bool BeginsChain(const u8* p, u32 size) {
    return size >= 4 && p[0] == FP_OPCODE && (p[2] == FP_SUB_CHAIN || p[2] == FP_SUB_CHAIN_STOP) &&
           (p[3] == FP_CHAIN_METRIC || p[3] == FP_CHAIN_PATTERN_COUNT);
}

// A buffer the sub-operations write into: read-only system buffers and
// registers are refused.
bool WritableBuffer(CVirtranState* state, BufferId id, u8** data, u32* capacity) {
    if (!state || ((id & VM_BUFFER_SYSTEM) && (id & VM_BUFFER_READ_ONLY))) return false;
    u32 length = 0;
    if (!state->buffers.GetBufferData(id, data, &length) || !*data) return false;
    *capacity = state->buffers.GetBufferCapacity(id);
    return true;
}

}  // namespace

// An opcode byte below 0x80 is a whole instruction. From 0x80 up, the second byte holds the number
// of bytes after the first two, so a 68-byte pattern instruction carries 66 there. Callers treat
// the answer 0 as a malformed or cut-off chain.
u32 CFingerprint::InstructionIn(CVirtranInterpreter& vm, const u8* p) {
    if (!p || !vm.InCode(p)) return 0;
    const u8* end = vm.CodeEnd();
    if (p >= end) return 0;
    if (*p < 0x80) return 1;
    if (end - p < 2) return 0;
    u32 size = 2u + p[1];
    return size <= static_cast<u32>(end - p) ? size : 0;
}

// Sample blocks.

// The nibble counts and the position index are left unset: Init writes
// them whole before a pattern is counted, and only counted patterns are
// read. A working set holds 128 patterns, made with every analyser.
CFingerprint::CFPPattern::CFPPattern()
    : m_highest(-1),
      m_covered(0),
      m_matched(0),
      m_ended(0),
      m_groupIndex(0),
      m_bytes(nullptr),
      m_value(0),
      m_sink(nullptr) {}

// Pattern slots are used again for each batch, so every result of the last use is reset here. The
// bytes are kept by pointer, not copied, and must stay in place until Match has run. BuildIndex
// comes last since it reads the bytes and the sink set above it.
void CFingerprint::CFPPattern::Init(const u8* bytes, u32 groupIndex, u8 value, ILogSink* sink) {
    m_highest = -1;
    m_covered = m_matched = m_ended = 0;
    m_groupIndex = groupIndex;
    m_bytes = bytes;
    m_mask.Clear();
    m_value = value;
    m_sink = sink;
    CWorkingSet::BlockNibbles(bytes, m_nibbles);
    BuildIndex();
}

// For each distinct byte value among the window starts, the index holds a count followed by that
// many positions. If the first value occurs at 0 and 2 only, the slots begin 2, 0, 2 and the next
// value's count goes into slot 3. The worst case is 57 distinct values with two slots each,
// exactly the 114 bytes available. The block's last seven bytes start no full window and are left
// out.
void CFingerprint::CFPPattern::BuildIndex() {
    memset(m_first, kAbsent, sizeof m_first);
    memset(m_positions, 0, sizeof m_positions);
    u32 slot = 0;
    for (u32 i = 0; i < FP_WINDOW_STARTS; ++i) {
        u8 v = m_bytes[i];
        if (m_first[v] != kAbsent) continue;
        // A count slot, then the value's positions in ascending order.
        m_first[v] = static_cast<u8>(slot);
        u32 countSlot = slot++;
        for (u32 j = i; j < FP_WINDOW_STARTS; ++j)
            if (m_bytes[j] == v) m_positions[slot++] = static_cast<u8>(j);
        m_positions[countSlot] = static_cast<u8>(slot - countSlot - 1);
    }
    if (Tracing(m_sink)) {
        m_sink->Printf("fingerprint pattern index:");
        for (u32 i = 0; i < slot; ++i) m_sink->Printf("%02x ", m_positions[i]);
        m_sink->Printf("\n\n");
        m_sink->Flush();
    }
}

// The slots pointer is written only when the count is not 0, so a caller must not follow it for an
// absent value.
u32 CFingerprint::CFPPattern::Positions(u8 value, const u8** slots) const {
    u8 first = m_first[value];
    if (first == kAbsent) return 0;
    *slots = m_positions + first + 1;
    return m_positions[first];
}

// Averages the agreement over the nibbles this pattern contains. Nibbles found only in the file
// block are ignored, and those missing from it add 0. With pattern counts 32 and 32 against block
// counts 16 and 32, the score is (50 + 100) / 2 = 75, which passes a threshold of 75 or less.
bool CFingerprint::CFPPattern::NibbleScore(const u8* block, u8 threshold) const {
    u32 score = 0, n = 0;
    for (u32 k = 0; k < 16; ++k) {
        if (!m_nibbles[k]) continue;
        score += block[k] ? Percent(m_nibbles[k], block[k]) : 0;
        ++n;
    }
    if (!n) return false;
    bool passes = score / n >= threshold;
    if (Tracing(m_sink)) m_sink->Printf("fingerprint nibbles %u of %u\n", score / n, threshold);
    return passes;
}

// No bounds are checked here: the caller keeps k below 57 and j at least 8 bytes before the end of
// the file.
u32 CFingerprint::CFPPattern::Agreement(u32 k, const u8* file, u32 j) const {
    u32 equal = 0;
    for (u32 i = 0; i < FP_WINDOW_BYTES; ++i) equal += m_bytes[k + i] == file[j + i];
    return equal;
}

// The index gives the pattern positions whose byte equals the file byte, so a run can start only
// where the first byte is identical. Each such window that agrees is then extended forward, byte
// by byte, in pattern and file together. Counts go to the pattern and to its group; Match judges
// the group's.
void CFingerprint::CFPPattern::MatchAt(u32 position, const u8* file, u32 length, CFoundMask& fileMask,
                                       FingerprintGroup& group) {
    // The length is tested first because the subtraction would wrap for a file shorter than one
    // window.
    if (length < FP_WINDOW_BYTES || position > length - FP_WINDOW_BYTES) return;
    // The ranges Match searches for neighbouring blocks overlap, so the same position comes up
    // again. Taking only rising positions lets each one start runs for this pattern once, and
    // keeps the counts from growing twice.
    if (static_cast<i64>(position) <= m_highest) return;
    m_highest = static_cast<i32>(position);
    const u8* slots = nullptr;
    u32 count = Positions(file[position], &slots);
    for (u32 s = 0; s < count; ++s) {
        u32 c = slots[s];
        if (m_mask.Test(c) || Agreement(c, file, position) < kWindowAgreement) continue;
        ++m_covered;
        ++m_matched;
        ++group.covered;
        ++group.matched;
        m_mask.Set(c);
        fileMask.Set(position);
        if (Tracing(m_sink)) m_sink->Printf("fingerprint window %02x at %u\n", c, position);
        if (c > kLastExtendable) continue;
        for (u32 k = c + 1, j = position + 1; k < FP_WINDOW_STARTS && j <= length - FP_WINDOW_BYTES; ++k, ++j) {
            u32 equal = Agreement(k, file, j);
            // Seven or eight equal bytes carry the run on. Six do so only if the pattern byte is
            // missing at j but stands at j + 1, as after an inserted byte. The last test rules out
            // a pattern byte that is repeated, where a shift by one would prove nothing. Five or
            // fewer end the run.
            bool continues = equal >= kWindowAgreement ||
                             (equal == kInsertionAgreement && m_bytes[k] != file[j] && m_bytes[k] == file[j + 1] &&
                              m_bytes[k] != m_bytes[k + 1]);
            if (!continues) {
                // Only a break in agreement counts as an end. A run that reaches the end of the
                // block or of the file adds nothing here, and so does not lower the average run
                // length.
                ++m_ended;
                ++group.ended;
                break;
            }
            // Every agreeing window counts as matched, even one already covered, because this
            // number measures run length. The covered count below grows only when both the file
            // and the pattern position are still free, which limits it to 57 for a pattern and the
            // percentage to 100.
            ++m_matched;
            ++group.matched;
            if (!fileMask.Test(j) && !m_mask.Test(k)) {
                fileMask.Set(j);
                m_mask.Set(k);
                ++m_covered;
                ++group.covered;
            }
        }
    }
}

// The working set.

CFingerprint::CWorkingSet::CWorkingSet()
    : m_patternCount(0),
      m_groupCount(0),
      m_recordCounter(0),
      m_block(),
      m_groups(),
      m_results(),
      m_resultCount(0),
      m_bestPercent(0),
      m_bestRecord(0),
      m_fileId(static_cast<BufferId>(-1)),
      m_data(nullptr),
      m_length(0),
      m_sink(nullptr),
      m_context(nullptr) {}

CFingerprint::CWorkingSet::~CWorkingSet() { EngineFree(m_data); }

// Patterns get the sink only in Init, so a sink attached here reaches the patterns loaded
// afterwards.
void CFingerprint::CWorkingSet::Attach(EngineContext* context, ILogSink* sink) {
    m_context = context;
    m_sink = sink;
    m_metric.Attach(context, sink);
}

// The metric was computed over the copy being freed, so it is forgotten together with it. The null
// pointer is what HasFileData and Match test.
void CFingerprint::CWorkingSet::ClearFileData() {
    EngineFree(m_data);
    m_data = nullptr;
    m_length = 0;
    m_fileId = static_cast<BufferId>(-1);
    m_metric.Clear();
}

// SetFileData leaves the record counter running, so record numbers go on across several buffers of
// one program and start at 0 again only through this method.
void CFingerprint::CWorkingSet::ResetForProgram() {
    m_recordCounter = 0;
    ClearPatterns();
    ClearBest();
    ClearFileData();
    ClearResults();
}

// Everything that belongs to the previous file is dropped first, so a failed allocation leaves an
// empty set and not a mixture of old and new.
bool CFingerprint::CWorkingSet::SetFileData(BufferId id, const u8* data, u32 length) {
    ClearFileData();
    ClearPatterns();
    ClearBest();
    ClearResults();
    // Missing or short data is no error: the answer is true, but HasFileData stays false and
    // MatchInstructions then finds nothing.
    if (!data || length < FP_BLOCK_BYTES) return true;
    u8* copy = static_cast<u8*>(EngineAlloc(length));
    if (!copy) return false;
    // One bit for each file byte, rounded down, still covers every window start. For 71 bytes the
    // mask has 8 bytes, bits 0 to 63, and the last window starts at 71 - 8 = 63. The members are
    // set only after both allocations have succeeded.
    if (!m_fileMask.Allocate(length / 8)) {
        EngineFree(copy);
        return false;
    }
    memcpy(copy, data, length);
    m_data = copy;
    m_length = length;
    m_fileId = id;
    m_metric.Compute(m_data, m_length);
    return true;
}

// The 16 counters add up to 64, so each fits in a byte. Patterns and file blocks must be counted
// by this same routine for NibbleScore to compare them.
void CFingerprint::CWorkingSet::BlockNibbles(const u8* block, u8* counters) {
    memset(counters, 0, 16);
    for (u32 i = 0; i < FP_BLOCK_BYTES; ++i) ++counters[block[i] & 0x0F];
}

// Prepares the slot after the last counted group but does not count it yet. AddPattern and
// SetGroupLimits work on this open slot; it becomes visible to Match when the group count is
// raised. Because the slot is zeroed, a group that never gets limits has thresholds of 0.
bool CFingerprint::CWorkingSet::OpenGroup(u32 patterns) {
    if (patterns == 0 || m_groupCount >= FP_MAX_PATTERNS || m_patternCount + patterns > FP_MAX_PATTERNS)
        return false;
    FingerprintGroup& group = m_groups[m_groupCount];
    memset(&group, 0, sizeof group);
    group.recordNumber = m_recordCounter;
    group.patternCount = static_cast<u16>(patterns);
    group.firstIndex = static_cast<u8>(m_patternCount);
    group.extra = nullptr;
    return true;
}

bool CFingerprint::CWorkingSet::AddPattern(const u8* bytes, u8 value) {
    if (m_groupCount >= FP_MAX_PATTERNS || m_patternCount >= FP_MAX_PATTERNS) return false;
    const FingerprintGroup& group = m_groups[m_groupCount];
    // The open group takes no more patterns than it announced.
    if (m_patternCount - group.firstIndex >= group.patternCount) return false;
    m_patterns[m_patternCount++].Init(bytes, m_groupCount, value, m_sink);
    return true;
}

void CFingerprint::CWorkingSet::SetGroupLimits(u8 minimumRun, u8 nibbleThreshold, u8 matchThreshold) {
    if (m_groupCount >= FP_MAX_PATTERNS) return;
    FingerprintGroup& group = m_groups[m_groupCount];
    group.minimumRun = minimumRun;
    group.nibbleThreshold = nibbleThreshold;
    group.matchThreshold = matchThreshold;
}

// The record number was copied into the group when it was opened, so the counter moves on only
// now, for the next one.
bool CFingerprint::CWorkingSet::CloseRecord() {
    if (m_groupCount >= FP_MAX_PATTERNS) return false;
    ++m_recordCounter;
    ++m_groupCount;
    return true;
}

// The answer true does not mean that a group was added: a record whose length field disagrees, or
// whose metric does not fit the file, is passed over and also gives true. Compare the group count
// to learn whether one was loaded.
bool CFingerprint::CWorkingSet::ParseRecord(const u8* record, u32 length, u32& status) {
    if (!record || length < 5 || LoadLE32(record) != length) return true;
    const u32 patternsBefore = m_patternCount;
    bool complete = false;
    bool answer = ParseItems(record, length, status, complete);
    // A record that did not complete leaves no patterns behind: they would
    // count for the next record's group.
    if (complete)
        CloseRecord();
    else
        m_patternCount = patternsBefore;
    return answer;
}

// Walks the items from byte 4, after the total length. Only a limits item sets complete, so a
// record without one is rolled back by ParseRecord, and items behind the limits are not read.
bool CFingerprint::CWorkingSet::ParseItems(const u8* record, u32 length, u32& status, bool& complete) {
    bool open = false;
    // Held in 64 bits so that adding a 32-bit length from the record cannot wrap around and slip
    // past the bounds check.
    u64 at = 4;
    while (at < length && !complete) {
        u8 tag = record[at];
        u64 valueAt = 0, valueLength = 0;
        // The two high bits choose the form: tag 67 is 0x43 and has a length byte, tag 130 is 0x82
        // and has a 16-bit length.
        switch (tag >> 6) {
        case 0:
            valueAt = at + 1;
            valueLength = 1;
            break;
        case 1:
            valueAt = at + 2;
            // The length field is read only if it lies inside the record. Otherwise the value
            // already starts beyond the end, and the check after the switch refuses the item.
            if (valueAt <= length) valueLength = record[at + 1];
            break;
        case 2:
            valueAt = at + 3;
            if (valueAt <= length) valueLength = LoadLE16(record + at + 1);
            break;
        default:
            valueAt = at + 5;
            if (valueAt <= length) valueLength = LoadLE32(record + at + 1);
            break;
        }
        // An item that passes the record's end is refused.
        if (valueAt + valueLength > length) {
            status = FP_STATUS_BAD_ITEM;
            return false;
        }
        const u8* value = record + valueAt;
        switch (tag) {
        case FP_TAG_VERSION:
            if (value[0] != 1) {
                status = FP_STATUS_BAD_ITEM;
                return false;
            }
            break;
        case FP_TAG_METRIC: {
            CTopMetric metric;
            metric.Attach(m_context, m_sink);
            // The two entries lie back to back, so the size used by the first gives the start of
            // the second. A size of 0 means a malformed entry.
            u32 first = metric.ParseEntry(0, value, static_cast<u32>(valueLength));
            u32 second = first ? metric.ParseEntry(1, value + first, static_cast<u32>(valueLength - first)) : 0;
            if (!second) {
                status = FP_STATUS_BAD_ITEM;
                return false;
            }
            // A record for other code is ignored.
            if (!metric.Matches(m_metric)) return true;
            break;
        }
        case FP_TAG_PATTERN_COUNT: {
            if (valueLength != 2) {
                status = FP_STATUS_BAD_ITEM;
                return false;
            }
            u32 p = LoadLE16(value);
            if (p == 0) {
                status = FP_STATUS_OUT_OF_ORDER;
                return false;
            }
            // Room is checked here, before OpenGroup would refuse for the same reason, so that the
            // host gets the status for too many patterns.
            if (p + m_patternCount > FP_MAX_PATTERNS || m_groupCount >= FP_MAX_PATTERNS) {
                status = FP_STATUS_TOO_MANY_PATTERNS;
                return false;
            }
            open = OpenGroup(p);
            break;
        }
        case FP_TAG_PATTERN:
            if (!open) {
                status = FP_STATUS_OUT_OF_ORDER;
                return false;
            }
            if (valueLength != FP_BLOCK_BYTES) {
                status = FP_STATUS_BAD_ITEM;
                return false;
            }
            // Fails when the group already has as many patterns as it announced: after a count of
            // 2, the third pattern item refuses the record.
            if (!AddPattern(value, 0)) {
                status = FP_STATUS_OUT_OF_ORDER;
                return false;
            }
            break;
        case FP_TAG_LIMITS:
            if (valueLength != 3) {
                status = FP_STATUS_BAD_ITEM;
                return false;
            }
            if (!open || m_patternCount == m_groups[m_groupCount].firstIndex) {
                status = FP_STATUS_OUT_OF_ORDER;
                break;
            }
            SetGroupLimits(value[0], value[1], value[2]);
            complete = true;
            break;
        default:
            status = FP_STATUS_BAD_ITEM;
            return false;
        }
        at = valueAt + valueLength;
    }
    return true;
}

bool CFingerprint::CWorkingSet::AddFromInstructions(CVirtranInterpreter& vm, u8 value, bool& overflow) {
    return ConsumeChain(vm, value, overflow, true);
}

// With load off, nothing is compared or stored, overflow cannot arise and the record counter
// stands still; the chain is only checked and stepped over.
bool CFingerprint::CWorkingSet::SkipChain(CVirtranInterpreter& vm) {
    bool overflow = false;
    return ConsumeChain(vm, 0, overflow, false);
}

// Reads a chain in its fixed order: optional metric instructions, the pattern count, that many
// patterns, then optional limits. False means a malformed chain. A chain whose metric does not fit
// the file gives true, with the interpreter moved past it and no group added.
bool CFingerprint::CWorkingSet::ConsumeChain(CVirtranInterpreter& vm, u8 value, bool& overflow, bool load) {
    overflow = false;
    if (load && m_patternCount >= FP_MAX_PATTERNS) {
        overflow = true;
        return true;
    }
    CTopMetric metric;
    metric.Attach(m_context, m_sink);
    if (!metric.ParseInstructions(vm)) return false;
    bool matched = load && metric.Matches(m_metric);

    u32 size = InstructionIn(vm, vm.current);
    if (!IsChainInstruction(vm.current, size, FP_CHAIN_PATTERN_COUNT) || size < 5) return false;
    // The count is a single byte, at most 255, so the local array of 256 pointers is always large
    // enough.
    u32 p = vm.current[4];
    if (p == 0) return false;
    // Only a chain that fits the file needs room; any other is stepped over even when the set is
    // nearly full.
    if (matched && m_patternCount + p > FP_MAX_PATTERNS) {
        // The interpreter may already have moved past the metric instructions at this point. The
        // caller has to put back its current and next pointers before it tries the chain again.
        overflow = true;
        return true;
    }
    // Every pattern instruction is checked before anything is loaded.
    const u8* patterns[256];
    const u8* at = vm.current;
    for (u32 i = 0; i < p; ++i) {
        at += size;
        size = InstructionIn(vm, at);
        if (size < kPatternInstructionSize || at[0] != FP_OPCODE) return false;
        patterns[i] = at + 4;
    }
    const u8* last = at;
    u32 lastSize = size;
    const u8* limits = at + size;
    u32 limitsSize = InstructionIn(vm, limits);
    bool hasLimits = limitsSize >= kLimitsInstructionSize && IsChainInstruction(limits, limitsSize, FP_CHAIN_LIMITS);
    if (matched) {
        if (!OpenGroup(p)) return false;
        for (u32 i = 0; i < p; ++i) AddPattern(patterns[i], value);
        if (hasLimits) {
            SetGroupLimits(limits[4], limits[5], limits[6]);
            // A 1 at byte 7 marks further data from byte 8 on. Match does not evaluate such a
            // group, so it can never be the result.
            if (limitsSize > 7 && limits[7] == 1) m_groups[m_groupCount].extra = limits + 8;
        }
        ++m_groupCount;
    }
    // The interpreter stands on the limits instruction, or on the last
    // pattern when the chain has none (so the instruction after it runs).
    vm.current = hasLimits ? limits : last;
    vm.next = hasLimits ? limits + limitsSize : last + lastSize;
    // Counts chains that did not fit the file as well, so a record number tells the chain's place
    // in the program. A chain that overflowed has returned earlier and gets the same number when
    // it is loaded again.
    if (load) ++m_recordCounter;
    return true;
}

// Works in two stages. Each 64-byte block picks candidate patterns by their nibble counts, and
// only those are searched for windows around it; then each group is scored from its totals. Once
// scoring is reached the patterns are used up, while the results and best values stay readable.
// The value is written only when the answer is true.
bool CFingerprint::CWorkingSet::Match(u8& value) {
    if (!m_data || m_length < FP_BLOCK_BYTES) return false;
    const u32 lastWindow = m_length - FP_WINDOW_BYTES;
    u32 candidates[FP_MAX_PATTERNS];
    // Bytes after the last full block are still searched, through the look-ahead. For 100 bytes
    // the blocks start at 0 and 32, and the second is searched up to 92, the last window start.
    for (u32 b = 0; b <= m_length - FP_BLOCK_BYTES; b += kBlockStep) {
        BlockNibbles(m_data + b, m_block);
        u32 n = 0;
        for (u32 i = 0; i < m_patternCount; ++i)
            if (m_patterns[i].NibbleScore(m_block, m_groups[m_patterns[i].GroupIndex()].nibbleThreshold))
                candidates[n++] = i;
        if (!n) continue;
        u32 from = b >= kLookBehind ? b - kLookBehind : 0;
        u32 to = b + kLookAhead < lastWindow ? b + kLookAhead : lastWindow;
        for (u32 position = from; position <= to; ++position)
            for (u32 i = 0; i < n; ++i) {
                // Tested again for each candidate because the one before may just have claimed
                // this position. A file byte thus goes to the first pattern, in loading order,
                // that matches there.
                if (m_fileMask.Test(position)) break;
                CFPPattern& pattern = m_patterns[candidates[i]];
                pattern.MatchAt(position, m_data, m_length, m_fileMask, m_groups[pattern.GroupIndex()]);
            }
    }
    // The next batch is matched against the same file, so the positions claimed in this one must
    // be free again.
    m_fileMask.Clear();
    m_resultCount = 0;
    if (!m_groupCount) return false;
    u32 best = 0;
    u32 bestGroup = 0;
    for (u32 g = 0; g < m_groupCount; ++g) {
        const FingerprintGroup& group = m_groups[g];
        if (group.extra || !group.patternCount) continue;
        // Measured against the announced patterns: two patterns have 114 positions, so 57 covered
        // ones give 50 percent.
        u32 h = static_cast<u32>(static_cast<u64>(group.covered) * 100 / (group.patternCount * FP_WINDOW_STARTS));
        // A group with nothing covered is refused even at threshold 0. If runs ended, their
        // average length must reach the minimum: 30 windows over 4 ended runs give 7, too few for
        // a minimum of 8. Without an ended run there is no such test.
        bool accepted = h >= group.matchThreshold && h != 0 &&
                        !(group.ended && group.matched / group.ended < group.minimumRun);
        if (Tracing(m_sink)) {
            m_sink->Printf("fingerprint group %u: %u%% of %u, windows %u, runs %u -> %s\n\n", group.recordNumber,
                           h, group.matchThreshold, group.matched, group.ended, accepted ? "match" : "none");
            m_sink->Flush();
        }
        if (!accepted) continue;
        // The percentage is in the high 16 bits and the low 16 bits of the record number are below
        // it.
        m_results[m_resultCount++] = h << 16 | (group.recordNumber & 0xFFFF);
        // The comparison is strict, so of several groups with equal percentages the first one
        // loaded stays the best.
        if (h > best) {
            best = h;
            bestGroup = g;
            m_bestPercent = static_cast<u8>(h);
            m_bestRecord = static_cast<u16>(group.recordNumber);
        }
    }
    u32 first = m_groups[bestGroup].firstIndex;
    const u8 bestValue = first < m_patternCount ? m_patterns[first].Value() : 0;
    // The groups go, and their patterns with them: a pattern left behind
    // would count toward the group that next takes its index.
    ClearPatterns();
    if (!m_resultCount) return false;
    value = bestValue;
    return true;
}

// The fingerprint object of the analyser.

CFingerprint::CFingerprint()
    : m_chainStart(nullptr), m_scanner(m_set), m_context(nullptr), m_sink(nullptr), m_matchedValue(0) {}

bool CFingerprint::Attach(EngineContext* context) {
    if (!context) return true;
    m_context = context;
    // Fetched before the working set is attached, since the set hands the same sink on to its
    // metric and patterns.
    m_sink = context->host ? context->host->GetLogSink() : nullptr;
    m_set.Attach(context, m_sink);
    m_scanner.Attach(context, context->scanMonitor);
    return true;
}

// The chain start points into the code of the program that ran before, so it must not outlive it.
void CFingerprint::ResetForProgram() {
    m_set.ResetForProgram();
    m_chainStart = nullptr;
    m_matchedValue = 0;
}

bool CFingerprint::SetFileData(BufferId id, const u8* data, u32 length) { return m_set.SetFileData(id, data, length); }

bool CFingerprint::ServeIfEnabled() {
    // RunSubOperation reports a missing option as a failure, just like a missing buffer.
    if (!m_context || !m_context->optionStore || !m_context->optionStore->HasCode(FP_SERVICE_CODE)) return false;
    return m_scanner.Serve();
}

// The inner loop gathers consecutive chains into one batch, and the outer loop matches it and goes
// on while chains are left. With chains of 60 patterns that all fit the file, two are loaded, the
// third overflows, the first two are matched, and the third then starts a new batch.
bool CFingerprint::MatchInstructions(CVirtranInterpreter& vm, u8& value) {
    if (!m_set.HasFileData()) return false;
    bool overflowed = false;  // a chain did not fit during this opcode
    for (;;) {
        m_set.ClearPatterns();
        bool chainLeft = false;
        for (;;) {
            m_chainStart = vm.current;
            const u8* chainNext = vm.next;
            bool overflow = false;
            u8 chainValue = m_chainStart[2] == FP_SUB_CHAIN_STOP ? 1 : 0;
            // A malformed chain ends the opcode at once, and the chains already loaded in this
            // batch are not matched.
            if (!m_set.AddFromInstructions(vm, chainValue, overflow)) return false;
            if (overflow) {
                // Back to the start of the chain that did not fit, so that the next batch loads it
                // whole, metric included.
                vm.current = m_chainStart;
                vm.next = chainNext;
                if (m_set.PatternCount() == 0) {
                    // Too many patterns for any batch: no match, and the
                    // run goes on after the chain.
                    m_set.SkipChain(vm);
                    return false;
                }
                overflowed = true;
                chainLeft = true;
                break;
            }
            const u8* after = vm.next;
            u32 size = InstructionIn(vm, after);
            if (!BeginsChain(after, size)) break;
            vm.current = after;
            vm.next = after + size;
            // Once a chain has overflowed, each later batch takes a single chain, and this one is
            // left for the next round.
            if (overflowed) {
                chainLeft = true;
                break;
            }
        }
        // The first batch with a match decides; chains after it are not compared, even if one
        // would score higher.
        if (m_set.Match(value)) return true;
        if (!overflowed || !chainLeft) return false;
    }
}

// Only a matching chain answers true. The other operations always answer false and report trouble
// through failed, so a caller has to look at both.
bool CFingerprint::RunSubOperation(CVirtranInterpreter& vm, CVirtranState* state, u8& failed) {
    failed = 0;
    m_matchedValue = 0;
    u8 operation = 0;
    if (!vm.Byte(2, &operation)) return false;
    switch (operation) {
    case FP_SUB_SCANNER:
        if (!ScannerFingerprint(vm, state, failed)) failed = 1;
        return false;
    case FP_SUB_CHAIN:
    case FP_SUB_CHAIN_STOP: {
        u8 kind = 0;
        if (!vm.Byte(3, &kind)) return false;
        if (kind == FP_CHAIN_METRIC || kind == FP_CHAIN_PATTERN_COUNT) {
            u8 value = 0;
            if (!MatchInstructions(vm, value)) return false;
            m_matchedValue = value;
            return true;
        }
        // Any other kind, such as limits standing alone, does nothing and is not reported as a
        // failure.
        if (kind != FP_CHAIN_FILE_DATA) return false;
        BufferId id = 0;
        u8* data = nullptr;
        u32 length = 0;
        if (!vm.Dword(4, &id) || !state || !state->buffers.GetBufferData(id, &data, &length) ||
            !SetFileData(id, data, length))
            failed = 1;
        return false;
    }
    case FP_SUB_SERVE: {
        BufferId id = 0;
        u8* data = nullptr;
        u32 length = 0;
        if (!vm.Dword(3, &id) || !state || !state->buffers.GetBufferData(id, &data, &length) ||
            !SetFileData(id, data, length) || !ServeIfEnabled())
            failed = 1;
        return false;
    }
    case FP_SUB_BEST:
        if (!WriteBest(vm, state)) failed = 1;
        return false;
    case FP_SUB_NEIGHBOURS:
        if (!WriteNeighbours(vm, state)) failed = 1;
        return false;
    default:
        return false;
    }
}

// The scanner writes into the machine buffer itself, up to its capacity. A scanner that reports no
// length is not a failure; the buffer length is then left as it was.
bool CFingerprint::ScannerFingerprint(CVirtranInterpreter& vm, CVirtranState* state, u8& failed) {
    BufferId id = 0;
    u32 value = 0;
    u8* data = nullptr;
    u32 capacity = 0;
    if (!vm.Dword(3, &id) || !vm.Dword(7, &value) || !WritableBuffer(state, id, &data, &capacity)) return false;
    IExternalScanner* scanner = state->externalScanner;
    if (!scanner) return false;
    // Zero selects the default, the low 16 bits of marker 1.
    if (value == 0) value = static_cast<u32>(state->markers[1] & 0xFFFF);
    ScannerFingerprintRequest request;
    request.object = state->buffers.ScannedObject();
    request.value = value;
    request.data = data;
    request.capacity = capacity;
    scanner->FingerprintRequest(m_context, &request);
    u32 length = 0;
    // A failure is only noted here, not returned, so that the request is still ended below.
    if (scanner->GetFingerprintLength(&length) && !state->buffers.SetBufferLength(id, length)) failed = 1;
    scanner->EndFingerprintRequest();
    return !failed;
}

// Writes three bytes, the percentage and then the little-endian record number: 87 percent for
// record 258 gives 57 02 01 in hexadecimal. Match leaves these values standing, so they can be
// read after the chain has run.
bool CFingerprint::WriteBest(CVirtranInterpreter& vm, CVirtranState* state) {
    BufferId id = 0;
    u8* data = nullptr;
    u32 capacity = 0;
    if (!vm.Dword(3, &id) || !WritableBuffer(state, id, &data, &capacity) || capacity <= 2) return false;
    data[0] = m_set.BestPercent();
    StoreLE16(data + 1, m_set.BestRecord());
    return state->buffers.SetBufferLength(id, 3);
}

// Writes the anchor, the number of values and three bytes for each value: the value and its 16-bit
// count. With the full 64 values that makes 194 bytes.
bool CFingerprint::WriteNeighbours(CVirtranInterpreter& vm, CVirtranState* state) {
    u8 anchor = 0;
    BufferId id = 0;
    u8* data = nullptr;
    u32 capacity = 0;
    if (!vm.Byte(3, &anchor) || !vm.Dword(4, &id) || !m_set.HasFileData() ||
        !WritableBuffer(state, id, &data, &capacity))
        return false;
    u8 values[FP_METRIC_ENTRIES];
    u16 counts[FP_METRIC_ENTRIES];
    u32 h = CTopMetric::NeighbourCounts(anchor, m_set.FileData(), m_set.FileLength(), values, counts);
    u32 length = 3 * h + 2;
    // Tested before the first write, so a buffer that is too small keeps its contents.
    if (capacity < length) return false;
    data[0] = anchor;
    data[1] = static_cast<u8>(h);
    for (u32 i = 0; i < h; ++i) {
        data[2 + 3 * i] = values[i];
        StoreLE16(data + 3 + 3 * i, counts[i]);
    }
    return state->buffers.SetBufferLength(id, length);
}
