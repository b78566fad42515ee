// The host's fingerprint service: a command loop over event 153 of the
// engine context's scan monitor, and the records built from the file's own
// blocks.
#include <cstdint>
#include <cstring>

#include "machine/fingerprint/fingerprint.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/little_endian.h"
#include "runtime/host/scan_monitor.h"

namespace {


// Command data: minimum average run, nibble threshold, match threshold,
// metric thresholds 1 and 2.
const u32 kBuildDataBytes = 5;
const u32 kMaxRecordBlocks = 0xFFFF;

// Tags from 0x80 up carry a 16-bit length, lower ones a single byte: tag 0x85 with length 300
// becomes 85 2C 01. The length is cut to that width, so the caller must pick a tag that can hold
// it.
u8* PutItemHead(u8* out, u8 tag, u32 length) {
    *out++ = tag;
    if (tag >= 0x80) {
        StoreLE16(out, static_cast<u16>(length));
        return out + 2;
    }
    *out++ = static_cast<u8>(length);
    return out;
}

// Writes the layout that CTopMetric::ParseEntry reads, 3 + 3 * n bytes, and returns the position
// behind it.
u8* PutEntry(u8* out, u8 threshold, u8 anchor, u32 n, const u8* values, const u16* counts) {
    *out++ = threshold;
    *out++ = anchor;
    *out++ = static_cast<u8>(n);
    memcpy(out, values, n);
    out += n;
    for (u32 i = 0; i < n; ++i, out += 2) StoreLE16(out, counts[i]);
    return out;
}

}  // namespace

CFingerprint::CExternalScanner::CExternalScanner(CWorkingSet& set)
    : m_record(), m_set(&set), m_monitor(nullptr), m_context(nullptr), m_built(nullptr), m_builtLength(0) {}

CFingerprint::CExternalScanner::~CExternalScanner() { EngineFree(m_built); }

// A null address forces the length to 0, whatever length the record states.
const u8* CFingerprint::CExternalScanner::CommandData(u32* length) const {
    const u8* data = WordAddress<const u8>(m_record.dataAddress);
    *length = data ? m_record.dataLength : 0;
    return data;
}

// One event works in both directions: it delivers the result of the previous command and brings
// back the next one. The command is preset to END, so an event that nobody answers finishes the
// loop in Serve. Result kind and status are reset only afterwards, once the host has had its
// chance to read them.
bool CFingerprint::CExternalScanner::Call() {
    if (!m_monitor) return false;
    m_record.command = FP_COMMAND_END;
    m_monitor->ReportEvent(FP_SERVICE_EVENT, 0, &m_record);
    m_record.resultKind = FP_RESULT_NONE;
    m_record.status = FP_STATUS_OK;
    return true;
}

// Bad input sets a status and returns false. A failed allocation also returns false but leaves the
// status at OK, which is how Serve tells the two apart.
bool CFingerprint::CExternalScanner::BuildRecord(const u8* data, u32 length, const CTopMetric* metric) {
    u32 commandLength = 0;
    const u8* command = CommandData(&commandLength);
    if (!command || commandLength < kBuildDataBytes || !metric) {
        m_record.status = FP_STATUS_SHORT_COMMAND;
        return false;
    }
    if (!data || length < FP_BLOCK_BYTES) {
        m_record.status = FP_STATUS_SHORT_FILE_DATA;
        return false;
    }
    // A trailing partial block is left out of the record.
    u32 n = length / FP_BLOCK_BYTES;
    // The pattern count item holds 16 bits.
    if (n > kMaxRecordBlocks) {
        m_record.status = FP_STATUS_TOO_MANY_PATTERNS;
        return false;
    }
    u32 a = metric->Length(CTopMetric::LIST_1), b = metric->Length(CTopMetric::LIST_2);
    // The writes below have no bounds checks, so FingerprintRecordLength must agree with them byte
    // for byte. An item added here has to be counted there too.
    u32 total = static_cast<u32>(FingerprintRecordLength(a, b, n));
    u8* record = static_cast<u8*>(EngineAlloc(total));
    if (!record) return false;
    // The old record is released only once the new one has its memory. An address handed out for
    // an earlier build is invalid from here on.
    EngineFree(m_built);
    m_built = record;
    m_builtLength = total;

    u8* out = record;
    StoreLE32(out, total);
    out += 4;
    *out++ = FP_TAG_VERSION;
    *out++ = 1;
    // Each entry has 3 head bytes and 3 per value, so lists of 2 and 1 values give 15.
    out = PutItemHead(out, FP_TAG_METRIC, 6 + 3 * a + 3 * b);
    out = PutEntry(out, command[3], metric->Anchor(0), a, metric->Values(CTopMetric::LIST_1),
                   metric->Counts(CTopMetric::LIST_1));
    out = PutEntry(out, command[4], metric->Anchor(1), b, metric->Values(CTopMetric::LIST_2),
                   metric->Counts(CTopMetric::LIST_2));
    out = PutItemHead(out, FP_TAG_PATTERN_COUNT, 2);
    StoreLE16(out, static_cast<u16>(n));
    out += 2;
    for (u32 i = 0; i < n; ++i) {
        out = PutItemHead(out, FP_TAG_PATTERN, FP_BLOCK_BYTES);
        memcpy(out, data + i * FP_BLOCK_BYTES, FP_BLOCK_BYTES);
        out += FP_BLOCK_BYTES;
    }
    out = PutItemHead(out, FP_TAG_LIMITS, 3);
    // The first three command bytes go in unchanged; bytes 3 and 4 were used above as the metric
    // thresholds.
    memcpy(out, command, 3);
    return true;
}

// Runs until the host sends END, which returns true. A missing monitor, a refused record or file
// data, or lack of memory returns false at once: no further event is sent, so the host does not
// receive the status of that last command, and the set keeps its contents.
bool CFingerprint::CExternalScanner::Serve() {
    // The first event has no earlier result to deliver, so it must go out zeroed.
    memset(&m_record, 0, sizeof m_record);
    m_record.size = sizeof m_record;
    for (;;) {
        if (!Call()) return false;
        u32 length = 0;
        const u8* data = CommandData(&length);
        switch (m_record.command) {
        case FP_COMMAND_PARSE:
            if (!m_set->ParseRecord(data, length, m_record.status)) return false;
            break;
        case FP_COMMAND_FILE_DATA:
            if (!m_set->SetFileData(FP_HOST_DATA_ID, data, length)) return false;
            break;
        case FP_COMMAND_MATCH: {
            u8 value = 0;
            m_set->Match(value);
            // The result count decides here, not what Match returns. An empty list is still
            // announced as a list, with length 0.
            if (!m_set->ResultCount()) m_record.status = FP_STATUS_NO_MATCH;
            m_record.resultKind = FP_RESULT_LIST;
            m_record.resultAddress = AddressWord(m_set->Results());
            // This length counts results, while the byte results below give a size in bytes.
            m_record.resultLength = m_set->ResultCount();
            break;
        }
        case FP_COMMAND_BUILD:
            if (!m_set->HasFileData()) {
                m_record.status = FP_STATUS_NO_FILE_DATA;
                break;
            }
            if (!BuildRecord(m_set->FileData(), m_set->FileLength(), &m_set->FileMetric())) {
                // Without memory for the record the exchange ends.
                if (m_record.status == FP_STATUS_OK) return false;
                break;
            }
            m_record.resultKind = FP_RESULT_BYTES;
            m_record.resultAddress = AddressWord(m_built);
            m_record.resultLength = m_builtLength;
            break;
        case FP_COMMAND_GET_DATA:
            if (!m_set->HasFileData()) {
                m_record.status = FP_STATUS_NO_FILE_DATA;
                break;
            }
            m_record.resultKind = FP_RESULT_BYTES;
            m_record.resultAddress = AddressWord(m_set->FileData());
            m_record.resultLength = m_set->FileLength();
            break;
        case FP_COMMAND_CLEAR:
            // Patterns and results are dropped in any case. The best match goes only when command
            // data is present, and the file data only when its first byte is 1.
            m_set->ClearPatterns();
            if (data && length) {
                m_set->ClearBest();
                if (data[0] == 1) m_set->ClearFileData();
            } else {
                m_record.status = FP_STATUS_SHORT_COMMAND;
            }
            m_set->ClearResults();
            break;
        // Counts the file again around the two given anchors; a later BUILD writes these lists
        // into its record.
        case FP_COMMAND_ANCHORS:
            // Anchors without file data are refused rather than ignored.
            if (!m_set->HasFileData())
                m_record.status = FP_STATUS_NO_FILE_DATA;
            else if (!data || length < 2)
                m_record.status = FP_STATUS_SHORT_COMMAND;
            else
                m_set->FileMetric().SetAnchors(data[0], data[1]);
            break;
        case FP_COMMAND_END:
            m_set->ClearPatterns();
            m_set->ClearBest();
            m_set->ClearFileData();
            m_set->ClearResults();
            return true;
        // An unknown command is answered with status OK and no result.
        default:
            break;
        }
    }
}
