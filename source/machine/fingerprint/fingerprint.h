// Code fingerprints: a piece of machine code that may have been changed here
// and there is recognised by a group of 64-byte sample blocks of it plus a
// metric, the neighbourhood statistics of two anchor byte values. A file
// matches a group when its metric is close enough to the group's and enough
// of the blocks' 8-byte windows are found again in the file, in runs that
// are long enough.
//
// Groups come from chains of opcode-157 instructions in a program, or from
// fingerprint records exchanged with the host's fingerprint service (event
// 153 on the engine context's scan monitor), which can also ask for a
// record built from the file's own bytes. The file bytes always come from
// a machine buffer the program filled before; the working set keeps its own
// copy of them, so a buffer that moves or changes later cannot be read
// through a stale pointer.
//
// Layout of a fingerprint record (little-endian): u32 total length, then
// tag-length-value items; the tag's two high bits give the form: 0x00-0x3F
// one value byte, 0x40-0x7F a length byte, 0x80-0xBF a u16 length,
// 0xC0-0xFF a u32 length. In record order: tag 0 = 1; 130 the two metric
// entries; 65 the u16 pattern count p; p items 67 of 64 pattern bytes; 68
// minimum average run, nibble threshold and match threshold.
//
// A metric entry: threshold (percent), anchor, count n (at most 64), n byte
// values, n u16 counts.
#pragma once

#include <cstddef>

#include "machine/interpreter/vm_buffer_manager.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CVirtranInterpreter;
class CVirtranState;
class ILogSink;
class IScanMonitor;
struct EngineContext;

const u32 FP_OPCODE = 157;
const u32 FP_BLOCK_BYTES = 64;
const u32 FP_WINDOW_BYTES = 8;
// Window starts of a block: 64 - 8 + 1.
const u32 FP_WINDOW_STARTS = 57;
const u32 FP_POSITION_INDEX_BYTES = 114;
const u32 FP_MAX_PATTERNS = 128;
const u32 FP_METRIC_ENTRIES = 64;
const u8 FP_DEFAULT_ANCHOR_1 = 0xA9;
const u8 FP_DEFAULT_ANCHOR_2 = 0x71;
const u32 FP_SERVICE_EVENT = 153;
// The file data the host hands over with command 1.
const BufferId FP_HOST_DATA_ID = 0x1FFFFFF;
// Trace mask bit of the host log sink.
const u32 FP_TRACE_BIT = 0x2000000;
// Option-store code that lets sub-operation 4 serve the host.
const u32 FP_SERVICE_CODE = static_cast<u32>('X') << 24 | static_cast<u32>('S') << 16 | 'I' << 8 | 'G';

// Record item tags.
enum FingerprintTag : u8 {
    FP_TAG_VERSION = 0,
    FP_TAG_PATTERN_COUNT = 65,
    FP_TAG_PATTERN = 67,
    FP_TAG_LIMITS = 68,
    FP_TAG_METRIC = 130,
};

// Byte 3 of a chain instruction.
enum FingerprintChainKind : u8 {
    FP_CHAIN_METRIC = 64,
    FP_CHAIN_PATTERN_COUNT = 65,
    FP_CHAIN_LIMITS = 67,
    FP_CHAIN_FILE_DATA = 68,
};

// Byte 2 of opcode 157.
enum FingerprintSubOperation : u8 {
    FP_SUB_SCANNER = 1,
    FP_SUB_CHAIN = 2,
    FP_SUB_CHAIN_STOP = 3,  // a match of such a chain stops the run
    FP_SUB_SERVE = 4,
    FP_SUB_BEST = 6,
    FP_SUB_NEIGHBOURS = 7,
};

enum ServiceCommand : u32 {
    FP_COMMAND_PARSE = 0,
    FP_COMMAND_FILE_DATA = 1,
    FP_COMMAND_MATCH = 2,
    FP_COMMAND_BUILD = 3,
    FP_COMMAND_GET_DATA = 4,
    FP_COMMAND_CLEAR = 5,
    FP_COMMAND_ANCHORS = 6,
    FP_COMMAND_END = 255,
};

enum ServiceStatus : u32 {
    FP_STATUS_OK = 0,
    FP_STATUS_NO_MATCH = 1,
    FP_STATUS_TOO_MANY_PATTERNS = 2,
    FP_STATUS_BAD_ITEM = 3,
    FP_STATUS_NO_FILE_DATA = 4,
    FP_STATUS_SHORT_FILE_DATA = 5,
    FP_STATUS_OUT_OF_ORDER = 6,
    FP_STATUS_SHORT_COMMAND = 7,
};

enum ServiceResultKind : u32 {
    FP_RESULT_NONE = 0,
    FP_RESULT_BYTES = 1,
    FP_RESULT_LIST = 2,
};

// Passed by address with event 153; the host replaces the command and its
// data and reads the status and result of the last one.
struct ServiceCommandRecord {
    u32 size;           // 32
    u32 command;        // 255 before every call
    u32 dataLength;
    addr_word dataAddress;
    u32 status;         // of the last command
    u32 resultKind;
    u32 resultLength;   // bytes, or entries of the result list
    addr_word resultAddress;
};

HOST_LAYOUT_ASSERT(sizeof(ServiceCommandRecord) == 32, "ServiceCommandRecord layout");
static_assert(offsetof(ServiceCommandRecord, command) == 4, "ServiceCommandRecord layout");
static_assert(offsetof(ServiceCommandRecord, dataLength) == 8, "ServiceCommandRecord layout");
HOST_LAYOUT_ASSERT(offsetof(ServiceCommandRecord, dataAddress) == 12, "ServiceCommandRecord layout");
HOST_LAYOUT_ASSERT(offsetof(ServiceCommandRecord, status) == 16, "ServiceCommandRecord layout");
HOST_LAYOUT_ASSERT(offsetof(ServiceCommandRecord, resultKind) == 20, "ServiceCommandRecord layout");
HOST_LAYOUT_ASSERT(offsetof(ServiceCommandRecord, resultLength) == 24, "ServiceCommandRecord layout");
HOST_LAYOUT_ASSERT(offsetof(ServiceCommandRecord, resultAddress) == 28, "ServiceCommandRecord layout");

// The fixed head of a fingerprint record: the total length, the version
// item and the head of the metric item.
struct FingerprintRecord {
    u8 totalLength[4];
    u8 versionTag;     // 0
    u8 version;        // 1
    u8 metricTag;      // 130
    u8 metricLength[2];
    u8 metric[1];      // the two metric entries, then the other items
};

static_assert(offsetof(FingerprintRecord, versionTag) == 4, "FingerprintRecord layout");
static_assert(offsetof(FingerprintRecord, version) == 5, "FingerprintRecord layout");
static_assert(offsetof(FingerprintRecord, metricTag) == 6, "FingerprintRecord layout");
static_assert(offsetof(FingerprintRecord, metricLength) == 7, "FingerprintRecord layout");
static_assert(offsetof(FingerprintRecord, metric) == 9, "FingerprintRecord layout");

// Bytes of a record built for n blocks and metric lists of a and b entries.
inline u64 FingerprintRecordLength(u64 a, u64 b, u64 n) { return 24 + 3 * a + 3 * b + 66 * n; }

class CFingerprint : public MemoryBase {
public:
    // A bit set of N bytes; patterns use 8 inline bytes, the file one bit
    // per byte from the engine allocator.
    class CFoundMask : public MemoryBase {
    public:
        CFoundMask() : m_bits(m_inline), m_inline(), m_bytes(sizeof m_inline) {}
        ~CFoundMask() override { Release(); }
        CFoundMask(const CFoundMask&) = delete;
        CFoundMask& operator=(const CFoundMask&) = delete;

        // A zeroed set of `bytes` bytes; false without memory (then empty).
        bool Allocate(u32 bytes);
        void Clear();
        bool Test(u32 bit) const { return bit / 8 < m_bytes && (m_bits[bit / 8] >> (bit % 8) & 1) != 0; }
        void Set(u32 bit) {
            if (bit / 8 < m_bytes) m_bits[bit / 8] = static_cast<u8>(m_bits[bit / 8] | 1u << (bit % 8));
        }
        u32 Bytes() const { return m_bytes; }

    private:
        void Release();

        u8* m_bits;
        u8 m_inline[8];
        u32 m_bytes;
    };

    struct FingerprintGroup {
        u32 recordNumber;
        u16 patternCount;
        u8 firstIndex;
        u32 covered;         // pattern positions covered by file bytes
        u32 matched;         // windows that matched
        u32 ended;           // runs of windows that ended
        u8 nibbleThreshold;
        u8 matchThreshold;   // percent
        u8 minimumRun;       // minimum average run
        const u8* extra;     // groups with extra data are not evaluated
    };

    // The neighbourhood statistics of two anchor values: for each anchor
    // the byte values seen near it (4 before, 3 after) with their counts.
    class CTopMetric : public MemoryBase {
    public:
        enum List { LIST_1 = 0, LIST_2 = 1, ALTERNATE_1 = 2, ALTERNATE_2 = 3, LIST_COUNT = 4 };

        CTopMetric();
        void Attach(EngineContext* context, ILogSink* sink) {
            m_context = context;
            m_sink = sink;
        }
        // Everything forgotten but the context and the sink.
        void Clear();
        // The file metric over `data` with the default anchors.
        void Compute(const u8* data, u32 length);
        void SetAnchor(u8 anchor);
        void SetAnchors(u8 anchor1, u8 anchor2);
        // The values near anchor A in ascending order (at most 64) and their
        // counts; both outputs are 64 entries, zero-padded. Answers how many.
        static u32 NeighbourCounts(u8 anchor, const u8* data, u32 length, u8* values, u16* counts);
        // Percent agreement of the file list X with the group list Y.
        static u32 Similarity(const u8* xValues, const u16* xCounts, const u8* yValues, const u16* yCounts);
        // This group metric against the file metric (whose alternate lists
        // may be recomputed for this metric's anchors).
        bool Matches(CTopMetric& file) const;
        // Entry k (0 or 1) from a metric entry of `available` bytes;
        // answers the bytes used, 0 when it is malformed.
        u32 ParseEntry(u32 k, const u8* entry, u32 available);
        // The chain's metric instructions at the interpreter's current
        // instruction, which is advanced past them; none -> accept every
        // file. False for a malformed instruction.
        bool ParseInstructions(CVirtranInterpreter& vm);

        bool Valid() const { return m_valid != 0; }
        bool AcceptsEverything() const { return m_acceptAll != 0; }
        u8 Anchor(u32 k) const { return m_anchor[k]; }
        u32 Threshold(u32 k) const { return m_threshold[k]; }
        u32 Length(List list) const { return m_length[list]; }
        const u8* Values(List list) const { return m_values[list]; }
        const u16* Counts(List list) const { return m_counts[list]; }

    private:
        void Trace(const char* label, List list) const;

        u8 m_valid;
        u8 m_alternateValid;
        u8 m_anchor[2];
        u8 m_alternateAnchor[2];
        u8 m_values[LIST_COUNT][FP_METRIC_ENTRIES];
        u16 m_counts[LIST_COUNT][FP_METRIC_ENTRIES];
        u8 m_length[LIST_COUNT];
        u32 m_threshold[2];
        const u8* m_data;
        u32 m_dataLength;
        EngineContext* m_context;
        ILogSink* m_sink;
        u8 m_acceptAll;
    };

    // One 64-byte sample block and what matching found of it.
    class CFPPattern : public MemoryBase {
    public:
        CFPPattern();
        void Init(const u8* bytes, u32 groupIndex, u8 value, ILogSink* sink);
        void BuildIndex();
        // The block's low-nibble counters against this pattern's.
        bool NibbleScore(const u8* blockCounters, u8 threshold) const;
        // Windows of this pattern found from file position P.
        void MatchAt(u32 position, const u8* file, u32 length, CFoundMask& fileMask, FingerprintGroup& group);
        // The pattern positions 0-56 holding `value`: count and first slot.
        u32 Positions(u8 value, const u8** slots) const;

        u32 GroupIndex() const { return m_groupIndex; }
        u8 Value() const { return m_value; }
        u32 Covered() const { return m_covered; }
        u32 Matched() const { return m_matched; }
        u32 Ended() const { return m_ended; }

    private:
        u32 Agreement(u32 k, const u8* file, u32 j) const;

        i32 m_highest;
        u32 m_covered;
        u32 m_matched;
        u32 m_ended;
        u32 m_groupIndex;
        const u8* m_bytes;  // not owned: in the instruction or record
        CFoundMask m_mask;
        u8 m_nibbles[16];
        u8 m_positions[FP_POSITION_INDEX_BYTES];
        u8 m_first[256];
        u8 m_value;
        ILogSink* m_sink;
    };

    // The patterns and groups being matched, the results and the file.
    class CWorkingSet : public MemoryBase {
    public:
        CWorkingSet();
        ~CWorkingSet() override;
        CWorkingSet(const CWorkingSet&) = delete;
        CWorkingSet& operator=(const CWorkingSet&) = delete;

        void Attach(EngineContext* context, ILogSink* sink);
        // A new program: record counter, patterns, groups, best values, file
        // data and metric, results.
        void ResetForProgram();
        // False only without memory. Data below 64 bytes leaves no file data.
        bool SetFileData(BufferId id, const u8* data, u32 length);
        bool HasFileData() const { return m_data != nullptr; }
        // status: set for refused records. False for a refused record.
        bool ParseRecord(const u8* record, u32 length, u32& status);
        // The chain at the interpreter's current instruction; value: the
        // chain's value byte. overflow: it does not fit (nothing loaded).
        bool AddFromInstructions(CVirtranInterpreter& vm, u8 value, bool& overflow);
        // Steps the interpreter past the chain at its current instruction.
        bool SkipChain(CVirtranInterpreter& vm);
        bool Match(u8& value);
        bool OpenGroup(u32 patterns);
        bool AddPattern(const u8* bytes, u8 value);
        void SetGroupLimits(u8 minimumRun, u8 nibbleThreshold, u8 matchThreshold);
        bool CloseRecord();
        static void BlockNibbles(const u8* block, u8* counters);

        void ClearPatterns() {
            m_patternCount = 0;
            m_groupCount = 0;
        }
        void ClearBest() {
            m_bestPercent = 0;
            m_bestRecord = 0;
        }
        // File data and its metric forgotten.
        void ClearFileData();
        void ClearResults() { m_resultCount = 0; }

        u32 PatternCount() const { return m_patternCount; }
        u32 GroupCount() const { return m_groupCount; }
        u32 RecordCounter() const { return m_recordCounter; }
        u8 BestPercent() const { return m_bestPercent; }
        u16 BestRecord() const { return m_bestRecord; }
        const u32* Results() const { return m_results; }
        u32 ResultCount() const { return m_resultCount; }
        const u8* FileData() const { return m_data; }
        u32 FileLength() const { return m_length; }
        BufferId FileId() const { return m_fileId; }
        CTopMetric& FileMetric() { return m_metric; }
        const FingerprintGroup& Group(u32 index) const { return m_groups[index]; }
        const CFPPattern& Pattern(u32 index) const { return m_patterns[index]; }

    private:
        bool ParseItems(const u8* record, u32 length, u32& status, bool& complete);
        bool ConsumeChain(CVirtranInterpreter& vm, u8 value, bool& overflow, bool load);

        u32 m_patternCount;
        u32 m_groupCount;
        u32 m_recordCounter;
        u8 m_block[16];
        CFPPattern m_patterns[FP_MAX_PATTERNS];
        FingerprintGroup m_groups[FP_MAX_PATTERNS];
        u32 m_results[FP_MAX_PATTERNS];
        u32 m_resultCount;
        u8 m_bestPercent;
        u16 m_bestRecord;
        CTopMetric m_metric;
        CFoundMask m_fileMask;
        BufferId m_fileId;
        u8* m_data;  // owned copy
        u32 m_length;
        ILogSink* m_sink;
        EngineContext* m_context;
    };

    // The command loop of the host's fingerprint service.
    class CExternalScanner : public MemoryBase {
    public:
        explicit CExternalScanner(CWorkingSet& set);
        ~CExternalScanner() override;
        CExternalScanner(const CExternalScanner&) = delete;
        CExternalScanner& operator=(const CExternalScanner&) = delete;

        void Attach(EngineContext* context, IScanMonitor* monitor) {
            m_context = context;
            m_monitor = monitor;
        }
        // One event 153; false without a scan monitor.
        bool Call();
        // Commands until the host ends the exchange (true) or a record or
        // the file data cannot be taken (false).
        bool Serve();
        // A record of the file's blocks with the thresholds of the command
        // data; kept until the next one.
        bool BuildRecord(const u8* data, u32 length, const CTopMetric* metric);
        const u8* BuiltRecord() const { return m_built; }
        u32 BuiltLength() const { return m_builtLength; }
        const ServiceCommandRecord& Record() const { return m_record; }

    private:
        const u8* CommandData(u32* length) const;

        ServiceCommandRecord m_record;
        CWorkingSet* m_set;
        IScanMonitor* m_monitor;
        EngineContext* m_context;
        u8* m_built;
        u32 m_builtLength;
    };

    CFingerprint();
    ~CFingerprint() override {}
    CFingerprint(const CFingerprint&) = delete;
    CFingerprint& operator=(const CFingerprint&) = delete;

    // Keeps the context, its log sink and its scan monitor; a null context
    // changes nothing.
    bool Attach(EngineContext* context);
    void ResetForProgram();
    // Opcode 157 at the interpreter's current instruction. True only when a
    // chain matched; failed is set when a buffer, its capacity, the file
    // data or memory was missing.
    bool RunSubOperation(CVirtranInterpreter& vm, CVirtranState* state, u8& failed);
    bool SetFileData(BufferId id, const u8* data, u32 length);
    // Chains from the current instruction, in batches; value: the best
    // group's value byte.
    bool MatchInstructions(CVirtranInterpreter& vm, u8& value);
    // The service loop, only when the option store has the service code.
    bool ServeIfEnabled();
    // The value byte of the last match (1: the matching chain asks the run
    // to stop).
    u8 MatchedValue() const { return m_matchedValue; }
    bool HasFileData() const { return m_set.HasFileData(); }

    CWorkingSet& WorkingSet() { return m_set; }
    CExternalScanner& Service() { return m_scanner; }

    // The size of the instruction at p when it lies whole inside the
    // interpreter's code (before its terminating byte 0), else 0.
    static u32 InstructionIn(CVirtranInterpreter& vm, const u8* p);
    // An opcode-157 instruction of `size` bytes whose byte 3 is `kind`.
    static bool IsChainInstruction(const u8* p, u32 size, u8 kind) {
        return size >= 4 && p[0] == FP_OPCODE && p[3] == kind;
    }

private:
    bool ScannerFingerprint(CVirtranInterpreter& vm, CVirtranState* state, u8& failed);
    bool WriteBest(CVirtranInterpreter& vm, CVirtranState* state);
    bool WriteNeighbours(CVirtranInterpreter& vm, CVirtranState* state);

    const u8* m_chainStart;
    CWorkingSet m_set;
    CExternalScanner m_scanner;
    EngineContext* m_context;
    ILogSink* m_sink;
    u8 m_matchedValue;
};
