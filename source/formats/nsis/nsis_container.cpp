/*
 * Opens an NSIS installer as a container and hands out its data blocks as entries. Open looks
 * behind the last section of the PE file for the installer's first header, then tries to decode
 * what follows to learn whether the data is one solid stream or a chain of separately packed
 * blocks. NextEntry then walks the blocks by their length prefixes, one per call, and needs a
 * successful Open. The walk reads through m_source and m_sourceCache, which stand for the parent
 * file in a chain and for the decoded stream in a solid installer. An entry limit taken from the
 * header, or from the length of the first block, bounds the walk.
 */
#include "formats/nsis/nsis_container.h"

#include <cstdio>
#include <cstring>

#include "codecs/decoder.h"
#include "formats/containers/archive_gfs.h"
#include "formats/identify/format_handler_interfaces.h"
#include "formats/nsis/nsis_decoder.h"
#include "formats/identify/type_identify.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/parameter_handler.h"
#include "runtime/host/scan_monitor.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/cache_setup.h"
#include "scanaccess/containers/compressed_read.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object.h"
#include "scanaccess/objects/window_stream.h"

namespace {

// The signature and the name suffix are kept masked, so that their plain
// text does not stand in the library.
constexpr u8 kTextMask[4] = {0x5C, 0xA7, 0x31, 0xE8};

// N includes the literal's terminating zero, which is masked too. For ".bin" the first byte is
// stored as 2E xor 5C = 72, and the zero at index 4 as 5C.
template <size_t N>
struct MaskedText {
    u8 bytes[N];
    constexpr explicit MaskedText(const char (&text)[N]) : bytes() {
        for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<u8>(static_cast<u8>(text[i]) ^ kTextMask[i % 4]);
    }
};

// The first header's signature words as the installer writer stores them.
constexpr MaskedText<9> kSignature("\xEF\xBE\xAD\xDE\x4E\x75\x6C\x6C");
// Four characters and the zero; the array size has to follow the text when it changes.
constexpr MaskedText<5> kNameSuffix(".bin");

// Unmasks up to the terminating zero; answers the length.
template <size_t N>
size_t Unmask(const MaskedText<N>& masked, char* out) {
    // Read through volatile, so that the unmasking takes place at run time and the plain text
    // stays out of the library.
    const volatile u8* bytes = masked.bytes;
    size_t i = 0;
    for (; i < N; ++i) {
        out[i] = static_cast<char>(bytes[i] ^ kTextMask[i % 4]);
        // Tested after unmasking, because a masked byte says nothing about the end. out needs room
        // for N bytes, as the zero is written as well.
        if (!out[i]) break;
    }
    return i;
}

// The top byte is widened first; as an int, a value of 0x80 or more would be shifted into the sign
// bit.
u32 Le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

}  // namespace

// The entry limit starts at 1, so that the first block can be handed out before any length is
// known.
NSISGFS::NSISGFS(IHostServices* host)
    : StreamEntryFamily(host), m_context(nullptr), m_types(nullptr), m_monitor(nullptr), m_parent(nullptr),
      m_parentCache(nullptr), m_solidStream(nullptr), m_solidCache(nullptr), m_source(nullptr),
      m_sourceCache(nullptr), m_dataLength(0), m_firstBlockOffset(0), m_current(0), m_kind(NSIS_KIND_UNDETERMINED),
      m_solid(0), m_ordinal(1), m_allBlocks(1), m_headerLength(0), m_firstHeaderOffset(0), m_entryLimit(1),
      m_firstBlockLength(0), m_dataOffset(0), m_firstCounting(0), m_firstCounted(0), m_firstBlockData(0),
      m_firstBlockSpan(0), m_firstDecoded(0), m_firstDecoder(nullptr), m_firstInput(nullptr) {}

NSISGFS::~NSISGFS() {
    // The counting decoder was opened on m_source, so it goes before the solid stream that
    // m_source may point to.
    DropFirstBlockCount();
    if (m_solidStream) m_solidStream->Release();
    m_solidStream = nullptr;
}

// Stops a running count but keeps m_firstDecoded, which CountFirstBlock still reads afterwards.
// m_firstCounted is left to the caller, as only it knows whether the count is final.
void NSISGFS::DropFirstBlockCount() {
    delete m_firstDecoder;
    delete m_firstInput;
    m_firstDecoder = nullptr;
    m_firstInput = nullptr;
    m_firstCounting = 0;
}

// Undoes a partly finished Open. With m_source null NextEntry answers false, and m_error is kept
// so that the reason for the failure can still be read. The parent and its cache are merely
// forgotten, not released.
void NSISGFS::Forget() {
    DropFirstBlockCount();
    if (m_solidStream) m_solidStream->Release();
    m_solidStream = nullptr;
    m_solidCache = nullptr;
    m_parent = nullptr;
    m_parentCache = nullptr;
    m_source = nullptr;
    m_sourceCache = nullptr;
    m_types = nullptr;
    m_solid = 0;
    m_kind = NSIS_KIND_UNDETERMINED;
}

// The overlay starts where the furthest raw section ends. Sections at 0x400 with 0x6000 bytes and
// at 0x6400 with 0x200 give 0x6600. The maximum is taken because the table need not be in file
// order.
u64 NSISGFS::FindOverlay(ITypeIdentify* types, u64 fileSize) {
    IPEHandler* pe = types->GetPEHandler();
    if (!pe) return 0;
    const u32 count = pe->GetSectionCount();
    u64 end = 0;
    for (u32 i = 0; i < count; ++i) {
        const i32 index = static_cast<i32>(i);
        // Both fields come from the file: their sum may pass 4 GB.
        const u64 sectionEnd = static_cast<u64>(pe->GetSectionRawOffset(index)) + pe->GetSectionRawSize(index);
        if (sectionEnd > end) end = sectionEnd;
    }
    // Zero stands for no overlay: there are no sections, or the file is cut off inside one. An end
    // equal to the file size passes and fails later, when no header can be read there.
    return end <= fileSize ? end : 0;
}

// Checks the signature and takes the lengths from the header. False with m_error unset means this
// is no installer; a read that failed sets the error. The members change only once the signature
// has matched.
bool NSISGFS::ReadFirstHeader(u64 offset) {
    u8 header[kFirstHeaderBytes];
    u64 got = 0;
    if (!ReadFromCacheOrObject(m_parentCache, m_parent, offset, header, kFirstHeaderBytes, &got))
        return FailWith(m_error, ERR_READ_FAILED, false);
    if (got < kFirstHeaderBytes) return false;
    char expected[sizeof(kSignature.bytes)];
    const size_t expectedLength = Unmask(kSignature, expected);
    size_t length = 0;
    while (length < kSignatureBytes && header[kSignatureOffset + length]) ++length;
    // The length is compared first, so a zero inside the signature field counts as a mismatch.
    if (length != expectedLength || memcmp(header + kSignatureOffset, expected, length) != 0) return false;
    m_headerLength = Le32(header + kHeaderLengthOffset);
    m_dataLength = Le32(header + kDataLengthOffset);
    m_firstHeaderOffset = offset;
    m_dataOffset = offset + kFirstHeaderBytes;
    const u64 limit = m_headerLength / kBytesPerEntry;
    // Only ever raises the limit. A header length too small for one whole entry gives 0 here and
    // leaves the limit at 1.
    if (limit > m_entryLimit) m_entryLimit = limit;
    return true;
}

// Everything up to the cache test leaves the members alone, so those failures need no clean-up.
// Once the members are assigned, each failure has to go through Forget.
bool NSISGFS::Open(ContainerOpenParams* params) {
    m_error.Reset();
    if (!params || !params->parent) return false;
    // Without the identifier's mask and section table, or without a page
    // cache to decode from, this is no installer of ours.
    if (!params->types) return false;
    if (!(params->types->GetFileTypeMask() & kPEMaskBit)) return false;
    IScanObject* parent = params->parent;
    u64 fileSize = 0;
    if (!parent->GetSize(&fileSize)) return false;
    const u64 overlay = FindOverlay(params->types, fileSize);
    if (overlay == 0) return false;
    CFileCache* cache = parent->GetFileCache();
    if (!cache) return false;

    m_types = params->types;
    m_context = params->context;
    m_monitor = params->monitor;
    m_parent = parent;
    m_parentCache = cache;
    m_source = parent;
    m_sourceCache = cache;
    if (!ReadFirstHeader(overlay)) {
        Forget();
        return false;
    }
    // Without a parameter handler the walk stops after the first block.
    m_allBlocks = 0;
    if (m_context && m_context->parameters)
        m_allBlocks = m_context->parameters->GetParameter(kAllBlocksParameter, nullptr, nullptr) ? 1 : 0;
    if (!ProbeCompression(m_dataOffset)) {
        Forget();
        return false;
    }
    // Offsets count in m_source: a chain starts in the file right behind the first header. For a
    // solid stream ProbeCompression has already set the start to 0.
    if (!m_solid) m_firstBlockOffset = m_dataOffset;
    return Rewind();
}

// The first trial that names a compression kind settles it for the whole installer, and later
// calls open that kind without trying others. On success the caller owns decoder and input, even
// if the kind stayed undetermined.
bool NSISGFS::FindDecoder(u64 offset, u64 limit, u64 expected, IDecoder** decoder, InputBuffer** input) {
    *decoder = nullptr;
    *input = nullptr;
    CNSISDecoder probe(m_context, m_source, m_sourceCache, offset, limit);
    bool found = false;
    if (m_kind != NSIS_KIND_UNDETERMINED) {
        found = probe.OpenKind(m_kind, decoder, input);
    } else {
        u32 kind = NSIS_KIND_UNDETERMINED;
        found = probe.Sniff(expected, decoder, input, &kind);
        if (found && kind != NSIS_KIND_UNDETERMINED) m_kind = kind;
    }
    // The copied error lets callers tell a trial that could not run from data that is simply not
    // packed.
    if (!found && probe.Error()->IsSet()) m_error.CopyFrom(*probe.Error());
    return found;
}

// Tries to decode from the start of the data. Success with a known kind means a solid installer;
// data that does not decode means a chain, which is a good answer as well. False is left for
// failures.
bool NSISGFS::ProbeCompression(u64 start) {
    u64 size = 0;
    if (!m_source->GetSize(&size) || start > size) return false;
    const u64 remaining = size - start;
    u64 limit = remaining;
    // The declared length includes the first header. The first comparison keeps the subtraction
    // from wrapping, and the second ignores a declaration larger than the file. With 60000 bytes
    // remaining and 50000 declared behind the header, the limit is 50000.
    if (m_dataLength > kFirstHeaderBytes && m_dataLength - kFirstHeaderBytes < remaining)
        limit = m_dataLength - kFirstHeaderBytes;
    IDecoder* decoder = nullptr;
    InputBuffer* input = nullptr;
    if (!FindDecoder(start, remaining, limit, &decoder, &input)) {
        // A probe that could not run is not an answer: a solid installer
        // would pass for a chain of blocks.
        if (m_error.IsSet()) return false;
        m_solid = 0;
        return true;
    }
    if (m_kind == NSIS_KIND_UNDETERMINED) {
        // Only part of the trial decoded: a block chain after all.
        delete decoder;
        delete input;
        m_solid = 0;
        return true;
    }
    m_solid = 1;
    // From here on offsets count in the decoded stream, whose first block prefix stands at its
    // very start.
    m_firstBlockOffset = 0;
    return OpenSolidStream(decoder, input);
}

// Wraps the decoder in a hidden scan object, so that the walk can read decoded data through a page
// cache as it would read a file. It takes over decoder and input and frees them on failure too.
bool NSISGFS::OpenSolidStream(IDecoder* decoder, InputBuffer* input) {
    Entry record = Entry();
    // Put into the record at once, so that ReleaseEntry frees them on every early exit.
    record.decoder = decoder;
    record.input = input;
    CompressedRead* stream = new CompressedRead();
    record.stream = stream;
    record.compressed = stream;
    record.properties = kEntryProperties;
    if (!stream || !stream->AttachDecoder(decoder, kOpenEndedSize, "", m_monitor)) {
        ReleaseEntry(&record);
        return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    CScanObject* entry = CreateEntryObject(record, nullptr);
    if (!entry) {
        ReleaseEntry(&record);
        return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    // From here on the entry owns the record's objects.
    void* face = nullptr;
    if (entry->QueryInterface(IID_SCAN_OBJECT, &face) != 0 || !face) {
        // No reference was obtained, so the entry is deleted directly. After this point Release
        // does it.
        delete entry;
        return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    IScanObject* hidden = static_cast<IScanObject*>(face);
    CFileCache* cache = entry->ObtainFileCache(true);
    // The local record still points at the objects the entry owns.
    if (!cache || !SetupEntryCache(record, cache)) {
        hidden->Release();
        return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    CFileCache* sourceCache = hidden->GetFileCache();
    if (!sourceCache) {
        hidden->Release();
        return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    // Assigned only when everything has worked, so a failure above leaves m_source on the parent.
    // ReadWord and the entry windows now read decoded bytes.
    m_solidStream = hidden;
    m_solidCache = sourceCache;
    m_source = hidden;
    m_sourceCache = sourceCache;
    return true;
}

// Keeps the entry limit and the result of a finished first-block count, so a second walk does not
// decode the block again for its length.
bool NSISGFS::Rewind() {
    m_ordinal = 1;
    m_current = m_firstBlockOffset;
    m_error.Clear();
    return true;
}

// Answers 2 with the word stored, 1 when fewer than four bytes are left, and 0 with m_error set
// when the read failed. The word is written only for 2.
int NSISGFS::ReadWord(u64 offset, u32* word) {
    u8 bytes[4];
    u64 got = 0;
    if (!ReadFromCacheOrObject(m_sourceCache, m_source, offset, bytes, 4, &got)) {
        m_error.SetError(ERR_READ_FAILED);
        return 0;
    }
    if (got < 4) return 1;
    *word = Le32(bytes);
    return 2;
}

void NSISGFS::RaiseEntryLimit() {
    // An equal length was already turned into a limit by ReadFirstHeader, so dividing it again
    // would give nothing new.
    if (m_firstBlockLength == m_headerLength) return;
    const u64 n = m_firstBlockLength / kBytesPerEntry;
    if (n > m_entryLimit) m_entryLimit = n;
}

// Decodes the first block just far enough to show whether it has room for the given ordinal, and
// keeps the decoder for the next call. For ordinal 3 it stops once 3 * kBytesPerEntry bytes are
// out.
void NSISGFS::CountFirstBlock(u64 ordinal) {
    if (!m_firstCounting) return;
    if (!m_firstDecoder) {
        IDecoder* decoder = nullptr;
        InputBuffer* input = nullptr;
        if (!FindDecoder(m_firstBlockData, m_firstBlockSpan, m_firstBlockSpan, &decoder, &input)) {
            DropFirstBlockCount();
            // Marked as counted although nothing was decoded, so that the walk does not try the
            // same block again.
            m_firstCounted = 1;
            return;
        }
        m_firstDecoder = decoder;
        m_firstInput = input;
        m_firstDecoded = 0;
    }
    u8* window = static_cast<u8*>(EngineAlloc(kCountWindow));
    if (!window) {
        m_error.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    // A partial count never raises the limit beyond what the whole length
    // would: the length is at least what was decoded.
    const u64 wanted = ordinal * kBytesPerEntry;
    while (m_firstCounting && m_firstDecoded < wanted) {
        // A stop leaves decoder and position in place, so a later call continues from
        // m_firstDecoded.
        if (m_monitor && m_monitor->QuickStop()) break;
        // Every round reuses the same window, because only the number of bytes matters and the
        // data is thrown away. The window size has to fit in 16 bits.
        OutputBuffer output(window, m_firstDecoded, m_firstDecoded, static_cast<u16>(kCountWindow), kOpenEndedSize);
        u64 got = 0;
        // A failed decode counts as 0 bytes, which the test for a short window below takes as the
        // end of the block.
        if (m_firstDecoder->Decode(&output)) got = output.filled < kCountWindow ? output.filled : kCountWindow;
        m_firstDecoded += got;
        if (m_firstDecoded >= kOpenEndedSize) {
            m_firstDecoded = kOpenEndedSize;
            // Forces the short-window case, so that the count ends at its upper bound.
            got = 0;
        }
        if (got < kCountWindow) {
            DropFirstBlockCount();
            m_firstCounted = 1;
        }
    }
    EngineFree(window);
    m_firstBlockLength = m_firstDecoded;
    RaiseEntryLimit();
}

// Answers how many bytes to step over behind an empty block. With from at 100, zero words at 100
// and 104 and a prefix at 108, it gives 8 and the walk goes on at 108.
u64 NSISGFS::SkipZeroWords(u64 from, u64 size) {
    if (from >= size) return 0;
    u64 count = 0;
    u64 at = from;
    for (;;) {
        u32 word = 0;
        if (at >= size || ReadWord(at, &word) != 2) break;
        if (word) {
            // A last prefix that promises more than is left is skipped too.
            const u64 left = at + 4 <= size ? size - at - 4 : 0;
            // With size 114 and a prefix at 108 only 2 bytes are left. If it promises more, the
            // answer is 12 instead of 8, and the walk ends.
            if (left < 4 && left < (word & kBlockLengthMask)) count += 1;
            break;
        }
        ++count;
        at += 4;
    }
    return 4 * count;
}

// Builds the entry for the block at m_current and steps to the next. Each false return comes
// before the position and the ordinal move, so another call tries the same block again.
bool NSISGFS::NextEntry(Entry& out) {
    // Null pointers let ReleaseEntry run on an entry that is only half built.
    memset(&out, 0, sizeof(out));
    // Each call tells its own outcome: a plain end leaves the record unset.
    m_error.Reset();
    if (!m_source) return false;
    u64 size = 0;
    if (!m_source->GetSize(&size)) return false;
    if (m_solid) {
        if (m_current >= size) return false;
    } else {
        // Fewer than four bytes left: not even a prefix (or only the check word).
        if (m_current + 4 >= size) return false;
    }
    if (!m_allBlocks && m_ordinal > 1) return false;
    // Decoding the first block is costly, so it is put off until the known limit is used up. The
    // second test then sees the raised limit.
    if (m_ordinal > m_entryLimit) CountFirstBlock(m_ordinal);
    if (m_ordinal > m_entryLimit) return false;

    char name[kNameChars + 1];
    int written = snprintf(name, sizeof(name), "%u", static_cast<unsigned>(m_ordinal));
    if (written < 0) return false;
    char suffix[sizeof(kNameSuffix.bytes)];
    const size_t suffixLength = Unmask(kNameSuffix, suffix);
    // Ordinal 7 becomes "7.bin". The copy includes the zero, and a name without room for the
    // suffix stays the bare number.
    if (static_cast<size_t>(written) + suffixLength <= kNameChars) memcpy(name + written, suffix, suffixLength + 1);

    u32 prefix = 0;
    if (ReadWord(m_current, &prefix) != 2) return false;
    const u64 data = m_current + 4;
    u64 length = prefix & kBlockLengthMask;
    const u64 available = data <= size ? size - data : 0;
    // A cut-off file still yields its last block: with size 1000, data at 604 and 500 bytes
    // promised, the entry gets 396.
    if (length > available) length = available;

    // The compression bit is ignored in a solid installer, because its blocks were already
    // unpacked along with the stream.
    if (m_solid || !(prefix & kBlockCompressed)) {
        BasicRead* window = new BasicRead();
        out.stream = window;
        if (!window || !window->AttachWindow(m_source, data, length, name)) {
            ReleaseEntry(&out);
            return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
        }
        if (m_ordinal == 1) {
            // A stored block's length is known at once, so it needs no counting.
            m_firstBlockLength = length;
            RaiseEntryLimit();
        }
    } else {
        IDecoder* decoder = nullptr;
        InputBuffer* input = nullptr;
        if (FindDecoder(data, length, length, &decoder, &input)) {
            out.decoder = decoder;
            out.input = input;
            CompressedRead* stream = new CompressedRead();
            out.stream = stream;
            out.compressed = stream;
            if (!stream || !stream->AttachDecoder(decoder, kOpenEndedSize, name, m_monitor)) {
                ReleaseEntry(&out);
                return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
            }
            // Both flags are tested because Rewind keeps them: a second walk must not restart a
            // count that is running or done.
            if (m_ordinal == 1 && !m_firstCounting && !m_firstCounted) {
                // Its length is counted only when the walk needs it.
                m_firstCounting = 1;
                m_firstBlockData = data;
                m_firstBlockSpan = length;
                m_firstDecoded = 0;
            }
        } else if (m_error.IsSet()) {
            // The trial could not run, so the walk ends with the error set instead of passing the
            // block off as empty.
            return false;
        } else if (m_dataLength >= 4 && m_current < m_firstHeaderOffset + m_dataLength - 4) {
            // Inside the declared data: an entry that reads as empty.
            NoRead* empty = new NoRead();
            out.stream = empty;
            if (!empty || !empty->SetNameAndSize(name, length)) {
                ReleaseEntry(&out);
                return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
            }
        } else {
            // Undecodable bytes behind the declared data do not belong to the installer, so this
            // is a plain end without an error.
            return false;
        }
    }
    out.properties = kEntryProperties;
    m_current = data + length;
    // An empty block would otherwise be followed by one more empty entry for each zero word of
    // padding.
    if (length == 0) m_current = data + SkipZeroWords(data, size);
    ++m_ordinal;
    return true;
}

bool NSISGFS::SetupEntryCache(Entry& entry, CFileCache* cache) {
    // Windows and empty entries have no decoder whose output would need a cache, so for them even
    // a null cache is fine.
    if (!entry.compressed) return true;
    if (!cache) return false;
    // The cache is prepared for decoded output before the stream is attached to it; if that fails,
    // the stream is left untouched.
    if (!AttachDecodedOutputCache(cache, cache->Object(), m_context)) return false;
    // A block's size is known once it is decoded to its end, which happens
    // when it is read.
    return entry.compressed->AttachCache(cache);
}
