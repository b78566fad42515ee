#include "formats/gzip/gzip_file.h"

#include <cstring>

#include "codecs/deflate/zip_inflate.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/text/multibyte.h"
#include "scanaccess/cache/cached_decode_read.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/cache/gen_cache.h"

namespace {

const u8 kFlagHeaderCrc = 0x02;
const u8 kFlagExtra = 0x04;
const u8 kFlagName = 0x08;
const u8 kFlagComment = 0x10;
const u8 kFlagsReserved = 0xE0;
const u32 kFixedHeader = 10;
const u32 kTrailer = 8;
const u32 kNameKept = 4095;
// Output windows are 16-bit long: larger reads go in pieces.
const u32 kReadPiece = 32768;
// The most content the members of a range give (sizes are 32-bit): what
// measuring decodes at most.
const u32 kContentCeiling = 0xFFFFFFFF;
// The header scan reads the range in pieces of this size.
const u32 kScanPiece = 65536;

// A zlib stream header some writers put in front of the deflate data.
bool IsZlibHeader(u8 b0, u8 b1) {
    return ((b0 * 256u + b1) % 31 == 0) && (b0 & 0x0F) == 8 && b0 < 0x80 && (b1 & 0x20) == 0;
}

// Moves the input to `offset`: by its index alone where the offset lies
// among the bytes it holds (a member read after the one before it), else by
// a seek that reads them anew.
bool MoveInput(InputBuffer* input, u64 offset) {
    if (input->source && input->fill && input->source->position >= input->fill) {
        const u64 held = input->source->position - input->fill;
        if (offset >= held && offset < input->source->position) {
            input->index = static_cast<u32>(offset - held);
            input->exhausted = 0;
            return true;
        }
    }
    return input->Seek(offset);
}

}  // namespace

struct GZIPFile::Measurer {
    InputBuffer* input;
    ZIPInflate* inflate;
    u8* window;
};

GZIPFile::GZIPFile(FileBuffer* buffer, EngineContext* context, u32 rangeStart, u32 rangeEnd)
    : CompressedFile(buffer), m_context(context), m_buffer(buffer), m_status(GZIP_STATUS_NOT_A_MEMBER),
      m_cacheFailed(0), m_inflate(nullptr), m_compressedLength(0), m_rangeStart(rangeStart), m_rangeEnd(rangeEnd),
      m_input(nullptr), m_cache(nullptr), m_position(0), m_outputPosition(0), m_inputPosition(rangeStart),
      m_state(0), m_kind(GZIP_KIND_UNUSABLE), m_restarts(0), m_members(nullptr), m_memberCount(0),
      m_memberCapacity(0), m_currentMember(0) {
    SetTypeCode(TYPE_CODE_GZIP);
    size = 0;
    Parse(rangeStart, rangeEnd);
}

GZIPFile::~GZIPFile() {
    delete m_inflate;
    delete m_input;
    delete m_cache;
    EngineFree(m_members);
}

bool GZIPFile::ReadU8(u32 offset, u8* out) {
    if (offset >= m_rangeEnd || !m_buffer) return false;
    return m_buffer->Read(offset, out, 1) == 1;
}

bool GZIPFile::ReadU16(u32 offset, u16* out) {
    u8 bytes[2];
    if (offset >= m_rangeEnd || m_rangeEnd - offset < 2 || !m_buffer) return false;
    if (m_buffer->Read(offset, bytes, 2) != 2) return false;
    *out = static_cast<u16>(bytes[0] | (bytes[1] << 8));
    return true;
}

bool GZIPFile::ReadU32(u32 offset, u32* out) {
    u8 bytes[4];
    if (offset >= m_rangeEnd || m_rangeEnd - offset < 4 || !m_buffer) return false;
    if (m_buffer->Read(offset, bytes, 4) != 4) return false;
    *out = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<u32>(bytes[3]) << 24);
    return true;
}

void GZIPFile::NameMember(const char* storedName) {
    char name[kNameKept + 1];
    name[0] = 0;
    if (storedName && *storedName) {
        const char* slash = FindLastCharMB(storedName, '/');
        const char* part = slash ? slash + 1 : storedName;
        strncpy(name, part, kNameKept);
        name[kNameKept] = 0;
    }
    if (!name[0] && m_buffer && m_buffer->namePart) {
        // The object's own name without its last extension.
        strncpy(name, m_buffer->namePart, kNameKept);
        name[kNameKept] = 0;
        char* dot = FindLastCharMB(name, '.');
        if (dot) *dot = 0;
    }
    SetName(name, false);
}

bool GZIPFile::Parse(u32 start, u32 end) {
    if (end <= start || end - start <= 9) return false;
    m_cache = new GenCache(GetMemoryLimit(m_context));
    if (!m_cache) m_cacheFailed = 1;
    if (!m_buffer) return false;
    m_buffer->Rewind();

    const u32 dataStart = ParseHeader(start, end, true);
    if (!dataStart) return false;
    u32 isize = 0;
    if (!ReadU32(end - 4, &isize)) return false;
    m_rangeStart = dataStart;
    m_inputPosition = dataStart;
    m_compressedLength = end - dataStart - kTrailer;
    size = isize;
    // Where no second member header can stand, the range holds one member,
    // read as it always was: nothing is decoded before the first read.
    const u32 lastCandidate = LastHeaderCandidate(dataStart, end);
    if (lastCandidate) FindMembers(end, lastCandidate);
    m_rangeEnd = end - kTrailer;

    // Several members: the input runs over all of them.
    const u32 inputLength = m_members ? end - dataStart : m_compressedLength;
    m_input = new InputBuffer(m_buffer, dataStart, inputLength);
    if (!m_input) {
        size = 0;
        m_status = GZIP_STATUS_NO_MEMORY;
        return false;
    }
    m_status = GZIP_STATUS_OK;
    m_kind = GZIP_KIND_READABLE;
    return true;
}

u32 GZIPFile::ParseHeader(u32 start, u32 end, bool name) {
    u8 id1 = 0, id2 = 0, method = 0, flags = 0;
    if (!ReadU8(start, &id1) || !ReadU8(start + 1, &id2) || !ReadU8(start + 2, &method) ||
        !ReadU8(start + 3, &flags))
        return 0;
    if (id1 != 0x1F || id2 != 0x8B || method != 8 || (flags & kFlagsReserved)) return 0;

    // Offsets run in 64 bits: a field length may point past the 32-bit space.
    u64 offset = static_cast<u64>(start) + kFixedHeader;
    if (flags & kFlagExtra) {
        u16 extraLength = 0;
        if (offset >= end || !ReadU16(static_cast<u32>(offset), &extraLength)) return 0;
        offset += 2u + extraLength;
    }

    char stored[kNameKept + 1];
    stored[0] = 0;
    if (flags & kFlagName) {
        u32 kept = 0;
        for (;;) {
            u8 byte = 0;
            if (offset >= end || !ReadU8(static_cast<u32>(offset), &byte)) return 0;
            ++offset;
            if (byte == 0) break;
            if (kept < kNameKept) stored[kept++] = static_cast<char>(byte);
        }
        stored[kept] = 0;
    }
    if (name) NameMember(stored);

    if (flags & kFlagComment) {
        for (;;) {
            u8 byte = 0;
            if (offset >= end || !ReadU8(static_cast<u32>(offset), &byte)) return 0;
            ++offset;
            if (byte == 0) break;
        }
    }
    if (flags & kFlagHeaderCrc) offset += 2;

    u8 b0 = 0, b1 = 0;
    if (offset + 1 < end && ReadU8(static_cast<u32>(offset), &b0) && ReadU8(static_cast<u32>(offset + 1), &b1) &&
        IsZlibHeader(b0, b1))
        offset += 2;

    if (offset >= end || offset >= static_cast<u64>(end) - kTrailer) return 0;
    return static_cast<u32>(offset);
}

u32 GZIPFile::LastHeaderCandidate(u32 from, u32 end) {
    // A header at c needs more than 9 bytes up to the end (as the walk
    // asks); its first four bytes are the ID, the method and the flags.
    if (!m_buffer || end <= from || end - from <= 9) return 0;
    const u32 limit = end - 9;
    u8* chunk = static_cast<u8*>(EngineAlloc(kScanPiece + 3));
    // Without the scan a header may stand anywhere.
    if (!chunk) return end;
    u32 last = 0;
    for (u32 lo = from; lo < limit;) {
        const u32 want = limit - lo < kScanPiece ? limit - lo : kScanPiece;
        // Each place scanned needs the 3 bytes after it.
        u32 got = 0;
        u32 asked = want + 3;
        const u8* bytes = m_buffer->Peek(lo, asked, chunk, &got);
        if (bytes != chunk && got <= 3) {
            // The last bytes of a page: a few copied across into the next.
            asked = (want < 16 ? want : 16) + 3;
            bytes = chunk;
            got = m_buffer->Read(lo, chunk, asked);
        }
        // A short copy leaves part of the range unseen.
        if (bytes == chunk && got != asked) {
            last = end;
            break;
        }
        const u32 count = got - 3 < want ? got - 3 : want;
        for (u32 i = 0; i < count;) {
            const void* hit = memchr(bytes + i, 0x1F, count - i);
            if (!hit) break;
            i = static_cast<u32>(static_cast<const u8*>(hit) - bytes);
            if (bytes[i + 1] == 0x8B && bytes[i + 2] == 8 && !(bytes[i + 3] & kFlagsReserved)) last = lo + i;
            ++i;
        }
        lo += count;
    }
    EngineFree(chunk);
    return last;
}

GZIPFile::MeasureEnd GZIPFile::MeasureStream(Measurer* with, u32 dataStart, u32 end, u32 bound, u32 ceiling,
                                             u32 lastCandidate, u32* length, u32* after) {
    *length = 0;
    *after = end;
    InputBuffer* input = with->input;
    ZIPInflate* inflate = with->inflate;
    if (!MoveInput(input, dataStart)) return MEASURE_STOPPED;
    // State 0 starts a new stream on the decoder where the input stands.
    MeasureEnd how = MEASURE_STOPPED;
    u16 state = 0;
    u32 produced = 0;
    for (;;) {
        const u32 room = ceiling - produced;
        const u32 piece = room < kReadPiece ? room : kReadPiece;
        if (piece == 0) break;  // the ceiling
        OutputBuffer output(with->window, produced, produced, static_cast<u16>(piece), ceiling);
        inflate->Decode32(&state, &output, &produced);
        if (output.filled < piece) {
            // The end of the stream, sound only when it closed its last
            // block (a failure or a stop request leaves another state).
            if (state == INFLATE_STATE_ENDED) how = MEASURE_ENDED;
            break;
        }
        // A member header after this stream starts 8 bytes past its end
        // at the earliest: once the input is beyond the last place one
        // could stand, this is the last member.
        if (produced >= bound && input->NextOffset() - inflate->UnusedInputBytes() > lastCandidate) {
            how = MEASURE_LAST;
            break;
        }
    }
    *length = produced;
    const u64 next = input->NextOffset() - inflate->UnusedInputBytes();
    *after = next < end ? static_cast<u32>(next) : end;
    return how;
}

bool GZIPFile::AddMember(u32 dataStart, u32 outputStart, u32 length) {
    if (m_memberCount == m_memberCapacity) {
        const u32 capacity = m_memberCapacity ? m_memberCapacity * 2 : 8;
        Member* grown = static_cast<Member*>(EngineAlloc(capacity * sizeof(Member)));
        if (!grown) return false;
        if (m_members) memcpy(grown, m_members, m_memberCount * sizeof(Member));
        EngineFree(m_members);
        m_members = grown;
        m_memberCapacity = capacity;
    }
    m_members[m_memberCount].dataStart = dataStart;
    m_members[m_memberCount].outputStart = outputStart;
    m_members[m_memberCount].length = length;
    ++m_memberCount;
    return true;
}

void GZIPFile::FindMembers(u32 end, u32 lastCandidate) {
    // Each member is decoded once to find where it ends; none of its output
    // is kept. The bound is the last member's declared size or the engine's
    // output budget, whichever is larger. A member longer than that is
    // decoded on only while another member could still follow it, up to the
    // content ceiling (stop requests are heard on the way): no member
    // behind a long one is lost. One that is certainly the last ends the
    // content at the bound, a first one is read as a single member: a bomb
    // there costs no more than the bound.
    const u32 budget = GetMemoryLimit(m_context);
    const u32 bound = size > budget ? size : budget;
    // One input, one decoder and one window measure every member in turn:
    // a member costs what its own bytes do.
    IScanMonitor* monitor = m_buffer ? m_buffer->reporter : nullptr;
    Measurer with = {new InputBuffer(m_buffer, m_rangeStart, end - m_rangeStart), nullptr,
                     static_cast<u8*>(EngineAlloc(kReadPiece))};
    if (with.input) with.inflate = new ZIPInflate(m_context, nullptr, with.input, nullptr, monitor, 0, 0, nullptr);
    if (with.inflate && with.inflate->IsValid() && with.window) MeasureMembers(&with, end, bound, lastCandidate);
    EngineFree(with.window);
    delete with.inflate;
    delete with.input;
}

void GZIPFile::MeasureMembers(Measurer* with, u32 end, u32 bound, u32 lastCandidate) {
    u32 length = 0, after = 0;
    MeasureEnd how = MeasureStream(with, m_rangeStart, end, bound, kContentCeiling, lastCandidate, &length, &after);
    if (how == MEASURE_STOPPED && length == kContentCeiling) {
        // A first member that reaches the ceiling is delivered up to it; the
        // size tells the host how far that is.
        if (AddMember(m_rangeStart, 0, length)) size = length;
        return;
    }
    if (how != MEASURE_ENDED || end - after < kTrailer) return;
    u32 next = after + kTrailer;
    u32 data = end - next > 9 ? ParseHeader(next, end, false) : 0;
    // One member (trailing bytes after it or not): read as it always was.
    if (!data) return;
    if (!AddMember(m_rangeStart, 0, length)) return;
    u32 total = length;
    for (;;) {
        how = MeasureStream(with, data, end, bound, kContentCeiling - total, lastCandidate, &length, &after);
        if (!AddMember(data, total, length)) break;
        total += length;
        // A member measured only up to where it is known to be the last, an
        // unfinished one, one without its trailer, or bytes after the
        // trailer that are no member end the content.
        if (how != MEASURE_ENDED || end - after < kTrailer) break;
        next = after + kTrailer;
        data = end - next > 9 ? ParseHeader(next, end, false) : 0;
        if (!data) break;
    }
    size = total;
}

u32 GZIPFile::MemberAt(u32 position) const {
    // The last member starting at or before the position.
    u32 low = 0, high = m_memberCount;
    while (high - low > 1) {
        const u32 middle = low + (high - low) / 2;
        if (m_members[middle].outputStart <= position)
            low = middle;
        else
            high = middle;
    }
    return low;
}


File* GZIPFile::GetBackingFile() { return nullptr; }

bool GZIPFile::Rewind() {
    m_position = 0;
    m_outputPosition = 0;
    m_state = 0;
    m_inputPosition = m_rangeStart;
    return !m_cacheFailed;
}

bool GZIPFile::Seek(u32 position) {
    if (position >= size) return false;
    m_position = position;
    return true;
}

bool GZIPFile::Delete() { return m_buffer && m_buffer->Delete(); }

bool GZIPFile::Rename(const char* name) { return m_buffer && m_buffer->Rename(name); }

void GZIPFile::Restart() {
    // State 0 begins a new stream on the inflater, on a window cleared of
    // what an earlier run left there.
    if (m_inflate) ++m_restarts;
    m_state = 0;
    m_outputPosition = 0;
    m_inputPosition = m_rangeStart;
}

u32 GZIPFile::RunInflate(OutputBuffer* window) {
    if (!m_inflate) {
        IScanMonitor* monitor = m_buffer ? m_buffer->reporter : nullptr;
        m_inflate = new ZIPInflate(m_context, nullptr, m_input, m_cache, monitor, 0, 0, nullptr);
        if (!m_inflate) return 0;
    }
    if (!m_inflate->IsValid()) return 0;
    return m_inflate->Decode32(&m_state, window, &m_outputPosition);
}

u32 GZIPFile::DecodeAt(u32 position, u32 count, u8* destination) {
    if (!m_input || count == 0) return 0;
    if (m_members) {
        // Member by member: a read that reaches the next member, or goes
        // back behind the decoded part, starts the inflater at its member.
        u32 total = 0;
        while (total < count) {
            const u32 at = position + total;
            const u32 k = MemberAt(at);
            const Member& member = m_members[k];
            const u32 memberEnd = member.outputStart + member.length;
            if (at >= memberEnd) break;
            if (k != m_currentMember || at < m_outputPosition || m_state == 0 || !m_inflate) {
                Restart();
                m_currentMember = k;
                m_outputPosition = member.outputStart;
                m_inputPosition = member.dataStart;
            }
            const u32 left = memberEnd - at;
            const u32 want = count - total < left ? count - total : left;
            OutputBuffer window(destination + total, m_outputPosition, at, static_cast<u16>(want), memberEnd);
            if (m_input->NextOffset() != m_inputPosition && !MoveInput(m_input, m_inputPosition)) break;
            RunInflate(&window);
            m_inputPosition = static_cast<u32>(m_input->NextOffset());
            const u32 got = window.filled > want ? want : window.filled;
            total += got;
            if (got < want) break;
        }
        return total;
    }
    if (position < m_outputPosition || m_state == 0) Restart();
    OutputBuffer window(destination, m_outputPosition, position, static_cast<u16>(count), size);
    // The input stands where the last run left it unless a restart moved
    // the position back; a run that took the last deflate byte leaves it at
    // the window's end, where a seek would be refused.
    if (m_input->NextOffset() != m_inputPosition && !MoveInput(m_input, m_inputPosition)) return 0;
    RunInflate(&window);
    m_inputPosition = static_cast<u32>(m_input->NextOffset());
    return window.filled > count ? count : window.filled;
}

u32 GZIPFile::Read(void* buffer, u32 count) {
    if (m_status != GZIP_STATUS_OK || !buffer || count == 0 || m_position >= size) return 0;
    if (count > size - m_position) count = size - m_position;
    bool cutShort = false;
    const u32 total = ReadCachedPieces(
        m_cache, &m_position, static_cast<u8*>(buffer), count, kReadPiece,
        [this](u32 at, u32 length, u8* destination) { return DecodeAt(at, length, destination); }, &cutShort);
    // The stream ended before its announced size.
    if (cutShort) size = m_position;
    return total;
}
