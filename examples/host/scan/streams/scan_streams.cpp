// The Scanner's walk over bzip2 and xz files and LZMA-compressed movies,
// decoded with libbz2 and liblzma as bzip2 -dc and xz -dc read them.

#include "scan/scanner.h"

#include <bzlib.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kit/host_kit.h"
#include "scan/work_count.h"

namespace example::scan {

namespace {

// The most memory the LZMA decoders may hold at once (their dictionaries
// above all): an amount the 32-bit build can always have, beside the
// presets' 65 MiB at most. A dictionary is held besides to the bytes that
// may be decoded (no match reaches further back), so only raised limits ask
// for more.
const u64 kDecoderMemory = 512ull * 1024 * 1024;
// What the open decoders hold of it.
u64 g_decoderMemory = 0;

// A share of kDecoderMemory for one decoder, given back when it ends.
class MemoryShare {
public:
    ~MemoryShare() { Release(); }
    // False (nothing taken) when `bytes` are more than is left.
    bool Take(u64 bytes) {
        Release();
        if (bytes > kDecoderMemory - g_decoderMemory) return false;
        g_decoderMemory += bytes;
        m_bytes = bytes;
        return true;
    }
    void Release() {
        g_decoderMemory -= m_bytes;
        m_bytes = 0;
    }

private:
    u64 m_bytes = 0;
};

// The note of a decoder refused its memory.
std::string MemoryNote(const char* unit, u64 needed) {
    return std::string(unit) + " not decoded: it needs " + std::to_string((needed + 0xFFFFF) >> 20) +
           " MiB of memory, more than the " + std::to_string(kDecoderMemory >> 20) + " MiB allowed";
}

// An LZMA dictionary of `stated` bytes held to the `limit` bytes that may
// be decoded: one more than those reaches as far back as any match can.
u32 HeldDictionary(u64 stated, u64 limit) {
    const u64 reach = std::min<u64>(limit, 0xFFFFFFFEull) + 1;
    return static_cast<u32>(std::max<u64>(LZMA_DICT_SIZE_MIN, std::min(stated, reach)));
}

// An LZMA-compressed movie's header: "ZWS", a version byte, the movie's
// length (header included), the LZMA data's length and 5 property bytes.
const u64 kMovieHeader = 17;
// The header of the movie it holds ("FWS", version, length).
const u64 kPlainMovieHeader = 8;
// An lzma-alone file's header: 5 property bytes and the decoded size (all
// ones when unknown, the data then ended by its end marker).
const u64 kAloneHeader = 13;

// A movie's note for LZMA data that does not decode.
const char kBadMovieData[] = "damaged member: its LZMA data is damaged";

// How a decoder's step ended.
enum StepEnd { STEP_ON, STEP_STREAM_END, STEP_FAILED };

// One format's decoder, as DecodeStreams drives it.
class StreamCodec {
public:
    virtual ~StreamCodec() = default;
    // Starts a stream, again after one ended; false with the note.
    virtual bool Begin(std::string* why) = 0;
    // Decodes from `in` into `out`, moving both on; STEP_FAILED with the note.
    virtual StepEnd Step(const u8** in, size_t* inLeft, u8** out, size_t* outLeft, std::string* why) = 0;
    // Whether another stream starts with `head` (up to 10 bytes, fewer at
    // the end of the file); a movie holds one.
    virtual bool StartsStream(const u8* head, size_t count) const = 0;
    // The first byte of every stream's header, looked for after a stream
    // that fails; -1 for a format of one stream.
    virtual int Lead() const { return -1; }
    // Whether zero bytes in groups of four may stand between and after
    // streams (xz's padding).
    virtual bool Padded() const { return false; }
    // "bzip2 stream": the notes' word for a stream; none for a movie, whose
    // bytes after the stream's end are not told.
    virtual const char* Unit() const = 0;
    // The note of the failure DecodeStreams saw at `consumed`, the file
    // offset of the first byte the decoder did not take.
    virtual std::string FailureAt(ScanTarget&, u64, const std::string& why) { return why; }
};

// Where the bzip2 magic number of 48 bits `magic` starts in the 8 bit
// offsets of `bytes` from `first` on, counted from its first bit (bits are
// read from each byte's top); -1 when at none.
int MagicAt(const u8* bytes, size_t count, u64 magic, int first) {
    for (int bit = std::max(first, 0); bit < first + 8 && static_cast<size_t>(bit + 47) / 8 < count; ++bit) {
        const size_t at = static_cast<size_t>(bit) / 8;
        u64 word = 0;
        for (size_t i = 0; i < 8; ++i) word = word << 8 | (at + i < count ? bytes[at + i] : 0);
        if (((word >> (16 - bit % 8)) & 0xFFFFFFFFFFFFull) == magic) return bit;
    }
    return -1;
}

class Bzip2Codec : public StreamCodec {
public:
    ~Bzip2Codec() override { End(); }
    bool Begin(std::string* why) override {
        End();
        m_stream = bz_stream();
        if (BZ2_bzDecompressInit(&m_stream, 0, 0) != BZ_OK) {
            *why = "not decoded: no memory for the bzip2 decoder";
            return false;
        }
        m_open = true;
        return true;
    }
    StepEnd Step(const u8** in, size_t* inLeft, u8** out, size_t* outLeft, std::string* why) override {
        // Pieces are at most kReadPiece bytes: they fit libbz2's counts.
        m_stream.next_in = reinterpret_cast<char*>(const_cast<u8*>(*in));
        m_stream.avail_in = static_cast<unsigned>(*inLeft);
        m_stream.next_out = reinterpret_cast<char*>(*out);
        m_stream.avail_out = static_cast<unsigned>(*outLeft);
        const int status = BZ2_bzDecompress(&m_stream);
        *in += *inLeft - m_stream.avail_in;
        *inLeft = m_stream.avail_in;
        *out += *outLeft - m_stream.avail_out;
        *outLeft = m_stream.avail_out;
        if (status == BZ_OK) return STEP_ON;
        if (status == BZ_STREAM_END) return STEP_STREAM_END;
        if (status == BZ_MEM_ERROR)
            *why = "not decoded: no memory for the bzip2 decoder";
        else if (status == BZ_DATA_ERROR || status == BZ_DATA_ERROR_MAGIC)
            *why = kBadData;
        else
            *why = "damaged bzip2 stream: libbz2 error " + std::to_string(status);
        return STEP_FAILED;
    }
    // "BZh", the block size's digit, then a block's or the stream end's
    // magic number.
    bool StartsStream(const u8* head, size_t count) const override {
        static const u8 kBlock[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
        static const u8 kEnd[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
        return count >= 10 && memcmp(head, "BZh", 3) == 0 && head[3] >= '1' && head[3] <= '9' &&
               (memcmp(head + 4, kBlock, sizeof kBlock) == 0 || memcmp(head + 4, kEnd, sizeof kEnd) == 0);
    }
    int Lead() const override { return 'B'; }
    const char* Unit() const override { return "bzip2 stream"; }
    // libbz2 tells a CRC that does not match as bad data. A block's CRC is
    // checked once the block is decoded whole, before the next block's magic
    // number is read: that number starts within the last byte taken. The
    // stream's CRC is checked after it is read: the stream end's magic
    // number and the CRC's 32 bits end within that byte.
    std::string FailureAt(ScanTarget& target, u64 consumed, const std::string& why) override {
        if (why != kBadData || consumed < 11) return why;
        u8 bytes[18] = {};
        const size_t got = target.ReadAt(consumed - 11, bytes, sizeof bytes);
        // The bit at `consumed` is bit 88 of `bytes`.
        if (MagicAt(bytes, got, 0x314159265359ull, 81) >= 0 || MagicAt(bytes, got, 0x177245385090ull, 81) >= 0)
            return "damaged bzip2 stream: a block's CRC does not match";
        if (MagicAt(bytes, got, 0x177245385090ull, 1) >= 0) return "damaged bzip2 stream: its CRC does not match";
        return why;
    }

private:
    static constexpr const char* kBadData = "damaged bzip2 stream: bad data";
    void End() {
        if (m_open) BZ2_bzDecompressEnd(&m_stream);
        m_open = false;
    }
    bz_stream m_stream = bz_stream();
    bool m_open = false;
};

// liblzma's decoders: an xz stream's blocks, or a movie's or an
// lzma-alone file's raw LZMA data.
class LzmaCodec : public StreamCodec {
public:
    ~LzmaCodec() override { lzma_end(&m_stream); }

protected:
    // Runs the decoder set up in m_stream.
    StepEnd Run(const u8** in, size_t* inLeft, u8** out, size_t* outLeft, lzma_ret* status) {
        m_stream.next_in = *in;
        m_stream.avail_in = *inLeft;
        m_stream.next_out = *out;
        m_stream.avail_out = *outLeft;
        *status = lzma_code(&m_stream, LZMA_RUN);
        *in = m_stream.next_in;
        *inLeft = m_stream.avail_in;
        *out = m_stream.next_out;
        *outLeft = m_stream.avail_out;
        return *status == LZMA_OK ? STEP_ON : *status == LZMA_STREAM_END ? STEP_STREAM_END : STEP_FAILED;
    }
    // Sets up the raw decoder of `filters` within the memory allowed.
    lzma_ret RawDecoder(const lzma_filter* filters, u64* needed) {
        *needed = lzma_raw_decoder_memusage(filters);
        if (*needed == UINT64_MAX) return LZMA_OPTIONS_ERROR;
        if (!m_share.Take(*needed)) return LZMA_MEMLIMIT_ERROR;
        return lzma_raw_decoder(&m_stream, filters);
    }
    lzma_stream m_stream = LZMA_STREAM_INIT;
    MemoryShare m_share;
};

// An xz stream read block by block, each block's dictionary held to the
// bytes that may be decoded: liblzma's stream decoder would take the
// dictionary its header states, or refuse the stream.
class XzCodec : public LzmaCodec {
public:
    explicit XzCodec(u64 limit) : m_limit(limit) {}
    ~XzCodec() override {
        lzma_filters_free(m_filters, nullptr);
        lzma_index_hash_end(m_hash, nullptr);
    }
    bool Begin(std::string*) override {
        lzma_filters_free(m_filters, nullptr);
        m_share.Release();
        m_part = PART_HEADER;
        m_held = 0;
        m_blocks = 0;
        return true;
    }
    StepEnd Step(const u8** in, size_t* inLeft, u8** out, size_t* outLeft, std::string* why) override {
        while (*inLeft > 0 || m_part == PART_BLOCK) {
            switch (m_part) {
                case PART_HEADER:
                case PART_BLOCK_HEADER:
                case PART_EMPTY_INDEX:
                case PART_FOOTER: {
                    if (!Gather(in, inLeft)) return STEP_ON;
                    const StepEnd end = Parsed(why);
                    if (end != STEP_ON) return end;
                    break;
                }
                case PART_BLOCK_SIZE:
                    if (**in == 0) {
                        m_part = m_blocks ? PART_INDEX : PART_EMPTY_INDEX;
                        m_want = sizeof kEmptyIndex;
                        break;
                    }
                    m_want = (static_cast<size_t>(**in) + 1) * 4;
                    m_part = PART_BLOCK_HEADER;
                    break;
                case PART_BLOCK: {
                    lzma_ret status;
                    const StepEnd end = Run(in, inLeft, out, outLeft, &status);
                    if (end == STEP_FAILED) return Failed(status, why);
                    if (end == STEP_ON) return STEP_ON;
                    lzma_filters_free(m_filters, nullptr);
                    m_share.Release();
                    if (m_blocks++ == 0 && !(m_hash = lzma_index_hash_init(m_hash, nullptr)))
                        return Failed(LZMA_MEM_ERROR, why);
                    if (lzma_index_hash_append(m_hash, lzma_block_unpadded_size(&m_block),
                                               m_block.uncompressed_size) != LZMA_OK)
                        return Failed(LZMA_DATA_ERROR, why);
                    m_part = PART_BLOCK_SIZE;
                    break;
                }
                case PART_INDEX: {
                    size_t used = 0;
                    const lzma_ret status = lzma_index_hash_decode(m_hash, *in, &used, *inLeft);
                    *in += used;
                    *inLeft -= used;
                    if (status == LZMA_STREAM_END) {
                        m_part = PART_FOOTER;
                        m_want = LZMA_STREAM_HEADER_SIZE;
                    } else if (status != LZMA_OK) {
                        return Failed(status, why);
                    }
                    break;
                }
            }
        }
        return STEP_ON;
    }
    bool StartsStream(const u8* head, size_t count) const override {
        static const u8 kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
        return count >= sizeof kMagic && memcmp(head, kMagic, sizeof kMagic) == 0;
    }
    int Lead() const override { return 0xFD; }
    bool Padded() const override { return true; }
    const char* Unit() const override { return "xz stream"; }

private:
    enum Part {
        PART_HEADER,
        PART_BLOCK_SIZE,
        PART_BLOCK_HEADER,
        PART_BLOCK,
        PART_INDEX,
        PART_EMPTY_INDEX,
        PART_FOOTER
    };
    // The index of a stream of no blocks: its indicator, no records, its
    // padding and its CRC-32. Read here: the index hash's set-up and
    // checks would cost more than the stream's whole read.
    static constexpr u8 kEmptyIndex[8] = {0, 0, 0, 0, 0x1C, 0xDF, 0x44, 0x21};

    // Gathers the m_want bytes of a header; true once they are held.
    bool Gather(const u8** in, size_t* inLeft) {
        if (m_part == PART_HEADER) m_want = LZMA_STREAM_HEADER_SIZE;
        const size_t take = std::min(*inLeft, m_want - m_held);
        memcpy(m_header + m_held, *in, take);
        m_held += take;
        *in += take;
        *inLeft -= take;
        if (m_held < m_want) return false;
        m_held = 0;
        return true;
    }

    // The header gathered, read: the stream's, a block's or the footer.
    StepEnd Parsed(std::string* why) {
        if (m_part == PART_HEADER) {
            const lzma_ret status = lzma_stream_header_decode(&m_flags, m_header);
            if (status != LZMA_OK) return Failed(status, why);
            m_part = PART_BLOCK_SIZE;
            return STEP_ON;
        }
        if (m_part == PART_EMPTY_INDEX) {
            if (memcmp(m_header, kEmptyIndex, sizeof kEmptyIndex) != 0) return Failed(LZMA_DATA_ERROR, why);
            m_part = PART_FOOTER;
            m_want = LZMA_STREAM_HEADER_SIZE;
            return STEP_ON;
        }
        if (m_part == PART_FOOTER) {
            lzma_stream_flags footer;
            lzma_ret status = lzma_stream_footer_decode(&footer, m_header);
            if (status == LZMA_OK) status = lzma_stream_flags_compare(&m_flags, &footer);
            const lzma_vli index = m_blocks ? lzma_index_hash_size(m_hash) : sizeof kEmptyIndex;
            if (status == LZMA_OK && footer.backward_size != index) status = LZMA_DATA_ERROR;
            return status == LZMA_OK ? STEP_STREAM_END : Failed(status, why);
        }
        m_block = lzma_block();
        m_block.version = 1;
        m_block.check = m_flags.check;
        m_block.header_size = static_cast<u32>(m_want);
        m_block.filters = m_filters;
        lzma_ret status = lzma_block_header_decode(&m_block, nullptr, m_header);
        if (status != LZMA_OK) return Failed(status, why);
        for (lzma_filter* filter = m_filters; filter->id != LZMA_VLI_UNKNOWN; ++filter)
            if (filter->id == LZMA_FILTER_LZMA2 || filter->id == LZMA_FILTER_LZMA1) {
                lzma_options_lzma* options = static_cast<lzma_options_lzma*>(filter->options);
                options->dict_size = HeldDictionary(options->dict_size, m_limit);
            }
        const u64 needed = lzma_raw_decoder_memusage(m_filters);
        if (needed == UINT64_MAX) return Failed(LZMA_OPTIONS_ERROR, why);
        if (!m_share.Take(needed)) {
            *why = MemoryNote("xz stream", needed);
            return STEP_FAILED;
        }
        status = lzma_block_decoder(&m_stream, &m_block);
        if (status != LZMA_OK && status != LZMA_UNSUPPORTED_CHECK) return Failed(status, why);
        m_part = PART_BLOCK;
        return STEP_ON;
    }

    StepEnd Failed(lzma_ret status, std::string* why) {
        switch (status) {
            case LZMA_MEM_ERROR:
                *why = "not decoded: no memory for the xz decoder";
                break;
            case LZMA_OPTIONS_ERROR:
                *why = "damaged xz stream: options not supported";
                break;
            case LZMA_FORMAT_ERROR:
            case LZMA_DATA_ERROR:
            case LZMA_BUF_ERROR:
                *why = "damaged xz stream: bad data";
                break;
            default:
                *why = "damaged xz stream: liblzma error " + std::to_string(static_cast<int>(status));
        }
        return STEP_FAILED;
    }
    const u64 m_limit;
    Part m_part = PART_HEADER;
    u8 m_header[1024];  // a block header has at most 1024 bytes
    size_t m_want = 0, m_held = 0;
    lzma_stream_flags m_flags = {};
    lzma_block m_block = {};
    lzma_filter m_filters[LZMA_FILTERS_MAX + 1] = {{LZMA_VLI_UNKNOWN, nullptr}};
    lzma_index_hash* m_hash = nullptr;
    u64 m_blocks = 0;  // the stream's blocks decoded so far
};

// LZMA data with its 5 property bytes, read raw: a movie's (no size, ended
// by its end marker or by the input) or an lzma-alone file's. The
// dictionary is held to the bytes that may be decoded, so that the header
// cannot ask for more.
class RawLzmaCodec : public LzmaCodec {
public:
    // `size`: the decoded size stated, all ones for none.
    RawLzmaCodec(const u8* properties, u64 limit, const char* unit, u64 size = UINT64_MAX) : m_unit(unit) {
        u32 bits = properties[0];
        m_options.lc = bits % 9;
        bits /= 9;
        m_options.lp = bits % 5;
        m_options.pb = bits / 5;
        const u64 dictionary = static_cast<u64>(properties[1]) | static_cast<u64>(properties[2]) << 8 |
                               static_cast<u64>(properties[3]) << 16 | static_cast<u64>(properties[4]) << 24;
        m_options.dict_size = HeldDictionary(dictionary, limit);
        m_options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        m_options.ext_size_low = static_cast<u32>(size);
        m_options.ext_size_high = static_cast<u32>(size >> 32);
        m_sized = size != UINT64_MAX;
    }
    bool Begin(std::string* why) override {
        const lzma_filter filters[2] = {{m_sized ? LZMA_FILTER_LZMA1EXT : LZMA_FILTER_LZMA1, &m_options},
                                        {LZMA_VLI_UNKNOWN, nullptr}};
        u64 needed = 0;
        // liblzma takes lc + lp up to 4 (the usual movie has 3 and 0).
        const lzma_ret status =
            m_options.lc + m_options.lp > LZMA_LCLP_MAX ? LZMA_OPTIONS_ERROR : RawDecoder(filters, &needed);
        if (status == LZMA_OK) return true;
        m_notDecoded = status != LZMA_OPTIONS_ERROR;
        const std::string unit = m_unit ? m_unit : "member";
        *why = status == LZMA_MEMLIMIT_ERROR ? MemoryNote("LZMA data", needed)
               : status == LZMA_MEM_ERROR    ? "not decoded: no memory for the LZMA decoder"
                                             : "damaged " + unit + ": its LZMA properties are not supported";
        return false;
    }
    StepEnd Step(const u8** in, size_t* inLeft, u8** out, size_t* outLeft, std::string* why) override {
        lzma_ret status;
        const StepEnd end = Run(in, inLeft, out, outLeft, &status);
        if (end == STEP_FAILED)
            *why = status == LZMA_MEM_ERROR ? "not decoded: no memory for the LZMA decoder"
                   : m_unit                 ? "damaged " + std::string(m_unit) + ": bad data"
                                            : kBadMovieData;
        return end;
    }
    bool StartsStream(const u8*, size_t) const override { return false; }
    const char* Unit() const override { return m_unit; }
    // The decoder could not be set up for want of memory.
    bool NotDecoded() const { return m_notDecoded; }

private:
    const char* const m_unit;
    lzma_options_lzma m_options = {};
    bool m_sized = false;
    bool m_notDecoded = false;
};

// What a decoder made of a file.
struct Decoded {
    u64 produced = 0;  // bytes decoded, counted up to one past the limit
    std::vector<std::string> notes;
    bool damaged = false;  // a stream is cut short or does not decode
    bool failed = false;   // the decoder stopped on an error (told in the notes)
    bool ranOut = false;   // the file ended inside a stream
    bool kept = true;      // false when the bytes could not all be kept
    bool spent = false;    // the file's work bound stopped the decoding
    bool ended = false;    // the last stream read ended at its end
};

void AddNote(Decoded* result, const std::string& damage) {
    if (std::find(result->notes.begin(), result->notes.end(), damage) == result->notes.end())
        result->notes.push_back(damage);
    result->damaged = true;
}

// Where the first byte that is not zero is at or after `at`: the size when
// none is.
u64 PastZeros(ScanTarget& target, u64 at) {
    std::vector<u8> piece(kReadPiece);
    while (at < target.size) {
        const size_t got = target.ReadAt(at, piece.data(), piece.size());
        if (got == 0) return target.size;
        CountChecked(got);
        const u8* const first =
            std::find_if(piece.data(), piece.data() + got, [](u8 byte) { return byte != 0; });
        if (first != piece.data() + got) return at + static_cast<u64>(first - piece.data());
        at += got;
    }
    return target.size;
}

// The note for the bytes from `at` to the end of the file, after its last
// stream: zeros or other bytes.
std::string TrailingNote(ScanTarget& target, u64 at, const char* unit) {
    const u64 count = target.size - at;
    const bool zeros = PastZeros(target, at) >= target.size;
    return std::to_string(count) + (zeros ? " zero" : "") + (count == 1 ? " byte" : " bytes") + " after the last " +
           unit + " ignored";
}

// The file's bytes from a start on, read in pieces once each: the bytes not
// yet taken stay at the front of the piece, so that a header is looked at
// where it lies whatever the piece it starts in.
class StreamInput {
public:
    StreamInput(ScanTarget& target, u64 start) : m_target(target), m_piece(kReadPiece), m_end(start) {}
    // At least `count` bytes held (fewer at the file's end): how many.
    size_t Hold(size_t count) {
        if (m_left < count && m_end < m_target.size) {
            memmove(m_piece.data(), m_piece.data() + m_at, m_left);
            m_at = 0;
            while (m_left < count && m_end < m_target.size) {
                const size_t got = m_target.ReadAt(m_end, m_piece.data() + m_left, m_piece.size() - m_left);
                if (got == 0) break;
                CountRead(got);
                m_end += got;
                m_left += got;
            }
        }
        return m_left;
    }
    const u8* Next() const { return m_piece.data() + m_at; }
    size_t Left() const { return m_left; }
    void Take(size_t count) {
        m_at += count;
        m_left -= count;
    }
    // The file offset of Next().
    u64 Offset() const { return m_end - m_left; }
    // Takes the zero bytes that follow: how many.
    u64 TakeZeros() {
        u64 zeros = 0;
        while (Hold(1) > 0) {
            const u8* const first = std::find_if(Next(), Next() + m_left, [](u8 byte) { return byte != 0; });
            const size_t run = static_cast<size_t>(first - Next());
            CountChecked(run);
            Take(run);
            zeros += run;
            if (m_left > 0 || WorkSpent()) break;
        }
        return zeros;
    }
    // Takes the bytes before the next place where `codec` finds a stream
    // starting: false (all taken) when there is none.
    bool TakeToStream(const StreamCodec& codec) {
        const int lead = codec.Lead();
        if (lead < 0) return false;
        while (Hold(10) > 0 && !WorkSpent()) {
            const u8* const found = static_cast<const u8*>(memchr(Next(), lead, m_left));
            const size_t skip = found ? static_cast<size_t>(found - Next()) : m_left;
            CountChecked(skip);
            Take(skip);
            if (!found) continue;
            if (codec.StartsStream(Next(), Hold(10))) return true;
            Take(1);
        }
        return false;
    }

private:
    ScanTarget& m_target;
    std::vector<u8> m_piece;
    size_t m_at = 0, m_left = 0;
    u64 m_end;  // the file offset after the bytes read
};

// Decodes the file from `start` as its format's tool does, up to one byte
// past `limit` in all (counting what `result` holds already), keeping the
// first `limit` bytes in `out`: every stream in turn, a stream that fails
// or is cut short as far as it decodes. Bytes after the last stream that
// start none are ignored and told. After a stream that fails, the next
// stream found after the bytes its decoder took is read on: one stream
// that cannot be decoded does not hide those after it.
void DecodeStreams(ScanTarget& target, u64 start, StreamCodec& codec, u64 limit, MemberBytes* out,
                   Decoded* result) {
    std::string why;
    if (!codec.Begin(&why)) {
        AddNote(result, why);
        result->failed = true;
        return;
    }
    StreamInput in(target, start);
    std::vector<u8> output(kReadPiece);
    bool inStream = true;
    while (result->produced <= limit) {
        if (WorkSpent()) {
            result->spent = true;
            break;
        }
        if (!inStream) {
            // The file's work past its bound: no more streams are walked.
            if (WorkSpent()) break;
            // Another stream follows only where its header does; xz's
            // padding, in groups of four zero bytes, may come first.
            const u64 at = in.Offset();
            const u64 zeros = codec.Padded() ? in.TakeZeros() : 0;
            const size_t have = in.Hold(10);
            if (have == 0 && zeros % 4 == 0) break;
            if (zeros % 4 != 0 || !codec.StartsStream(in.Next(), have)) {
                if (codec.Unit()) result->notes.push_back(TrailingNote(target, at, codec.Unit()));
                break;
            }
            if (!codec.Begin(&why)) {
                AddNote(result, why);
                result->failed = true;
                break;
            }
            inStream = true;
            continue;
        }
        if (in.Hold(1) == 0) {
            result->ranOut = true;
            break;
        }
        const size_t room = static_cast<size_t>(std::min<u64>(output.size(), limit + 1 - result->produced));
        u8* to = output.data();
        size_t space = room;
        const u8* next = in.Next();
        size_t left = in.Left();
        const StepEnd end = codec.Step(&next, &left, &to, &space, &why);
        const size_t used = in.Left() - left;
        in.Take(used);
        const size_t made = room - space;
        CountDecoded(made);
        // Bytes past the limit are counted, not kept.
        const size_t keep = static_cast<size_t>(std::min<u64>(made, limit - std::min(limit, result->produced)));
        if (keep && out && !out->Append(output.data(), keep)) {
            result->kept = false;
            break;
        }
        result->produced += made;
        if (end == STEP_FAILED) {
            AddNote(result, codec.FailureAt(target, in.Offset(), why));
            result->failed = true;
            if (!in.TakeToStream(codec) || !codec.Begin(&why)) break;
            continue;
        }
        result->ended = end == STEP_STREAM_END;
        if (end == STEP_STREAM_END) {
            inStream = false;
            continue;
        }
        if (made == 0 && used == 0) {
            // A decoder that neither reads nor writes would never end.
            AddNote(result, std::string("damaged ") + (codec.Unit() ? codec.Unit() : "member") + ": the decoder stalled");
            result->failed = true;
            break;
        }
    }
}

// The object's own name, its last part.
std::string OwnName(ScanTarget& target) {
    const char* own = nullptr;
    std::string name = target.itf->GetName(&own) && own ? own : "";
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    return name;
}

// A compressed file's member: the object's own name without its last
// extension, as a gzip file's member without a stored name is called, a
// compressed tarball's short name (.tbz2, .tbz, .txz, .tlz) ending in .tar;
// "?" when that leaves nothing.
std::string MemberName(ScanTarget& target) {
    std::string name = OwnName(target);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        const std::string extension = name.substr(dot);
        name.erase(dot);
        for (const char* tarball : {".tbz2", ".tbz", ".txz", ".tlz"})
            if (extension == tarball) name += ".tar";
    }
    return name.empty() ? "?" : name;
}

u64 Little(const u8* bytes, int count) {
    u64 value = 0;
    for (int at = count - 1; at >= 0; --at) value = value << 8 | bytes[at];
    return value;
}

// Whether `head` (kAloneHeader + 1 bytes) starts an lzma-alone file as xz
// and the LZMA SDK write it: properties liblzma takes, a dictionary of 2^n
// or 2^n + 2^(n-1) bytes from 4 KiB on (or all ones), a decoded size that
// is unknown or from 1 byte to 256 GiB, and the range coder's first byte,
// always 0. Text and most other files fail this; what passes is taken only
// where its data decode too.
bool AloneHeader(const u8* head, size_t got) {
    if (got < kAloneHeader + 1 || head[0] >= 9 * 5 * 5 || head[0] % 9 + head[0] / 9 % 5 > LZMA_LCLP_MAX ||
        head[kAloneHeader] != 0)
        return false;
    const u32 dictionary = static_cast<u32>(Little(head + 1, 4));
    u32 rounded = dictionary - 1;
    rounded |= rounded >> 2;
    rounded |= rounded >> 3;
    rounded |= rounded >> 4;
    rounded |= rounded >> 8;
    rounded |= rounded >> 16;
    if (dictionary != UINT32_MAX && (dictionary < LZMA_DICT_SIZE_MIN || rounded + 1 != dictionary)) return false;
    const u64 size = Little(head + 5, 8);
    return size == UINT64_MAX || (size > 0 && size <= (1ull << 38));
}

}  // namespace

// A bzip2, xz or lzma-alone file, read as bzip2 -dc and xz -dc read it, or
// an LZMA-compressed movie, whose one member is the plain movie it holds.
bool Scanner::WalkCompressed(ScanTarget& target, const std::string& path, u64 depth, FileBudget* budget,
                             Verdict* verdict, bool atLimit, double* started) {
    // A movie's header, and the first byte of its LZMA data: always 0.
    u8 head[kMovieHeader + 1] = {};
    const size_t got = target.ReadAt(0, head, sizeof head);
    const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
    std::unique_ptr<StreamCodec> codec;
    u64 start = 0;
    if (Bzip2Codec().StartsStream(head, got)) {
        codec.reset(new Bzip2Codec);
    } else if (XzCodec(0).StartsStream(head, got)) {
        codec.reset(new XzCodec(limit));
    } else if (AloneHeader(head, got)) {
        // Taken where its first 64 KiB decode (or all it holds, when less).
        RawLzmaCodec probe(head, kReadPiece, "lzma stream", Little(head + 5, 8));
        Decoded tried;
        DecodeStreams(target, kAloneHeader, probe, kReadPiece - 1, nullptr, &tried);
        if (tried.produced == 0 || tried.failed) return false;
        codec.reset(new RawLzmaCodec(head, limit, "lzma stream", Little(head + 5, 8)));
        start = kAloneHeader;
    } else if (!(got == sizeof head && memcmp(head, "ZWS", 3) == 0 && head[12] < 9 * 5 * 5 &&
                 head[kMovieHeader] == 0)) {
        return false;
    }
    if (atLimit) {
        NoteDepthLimit(verdict);
        return true;
    }
    MemberBytes bytes;
    Decoded result;
    if (codec) {
        DecodeStreams(target, start, *codec, limit, &bytes, &result);
        const std::string unit = codec->Unit();
        codec.reset();
        const std::string name = MemberName(target);
        if (!result.kept) {
            MemberNotStored(path + "/" + name, bytes.Failure(), verdict);
            return true;
        }
        m_totals->containers += Now() - *started;
        if (result.spent) {
            result.notes.push_back(WorkLimitNote());
            budget->spent = true;
        }
        if (result.produced > limit) {
            ScanMemberBytes(&bytes, READ_OVER_LIMIT, bytes.Size(), name, path, depth, budget, verdict);
        } else {
            if (result.ranOut) AddNote(&result, std::string("damaged ") + unit + ": cut short");
            std::string notes;
            for (const std::string& note : result.notes) notes += (notes.empty() ? "" : "; ") + note;
            if (bytes.Size() == 0 && result.damaged) notes += ", nothing decoded";
            ScanMemberBytes(&bytes, result.damaged ? READ_DAMAGED : READ_WHOLE, bytes.Size(), name, path, depth,
                            budget, verdict, notes);
        }
        *started = Now();
        return true;
    }
    // The movie: its header as the plain movie's, then what the LZMA data
    // decodes. The stated length is a claim the movie is held to, never a
    // bound on what is decoded (as for a zlib-compressed movie).
    const u64 stated = Little(head + 4, 4);
    u8 plain[kPlainMovieHeader];
    memcpy(plain, head, sizeof plain);
    plain[0] = 'F';
    const u64 kept = std::min<u64>(sizeof plain, limit);
    bytes.Expect(std::min(stated, limit));
    if (kept && !bytes.Append(plain, static_cast<size_t>(kept))) result.kept = false;
    result.produced = sizeof plain;
    bool notDecoded = false;
    if (result.kept && result.produced <= limit) {
        RawLzmaCodec movie(head + 12, limit, nullptr);
        DecodeStreams(target, kMovieHeader, movie, limit, &bytes, &result);
        notDecoded = movie.NotDecoded();
    }
    // The member is the movie itself, under the object's name.
    std::string name = OwnName(target);
    if (name.empty()) name = "?";
    if (!result.kept) {
        MemberNotStored(path + "/" + name, bytes.Failure(), verdict);
        return true;
    }
    m_totals->containers += Now() - *started;
    *started = Now();
    if (notDecoded) {
        // Its header alone is no member to scan.
        SkipMember(path + "/" + name, result.notes.front(), verdict);
        return true;
    }
    ReadOutcome outcome = READ_WHOLE;
    std::string damage;
    const u64 total = result.produced;
    const std::string failure = result.failed ? result.notes.front() : std::string();
    if (total > limit) {
        outcome = READ_OVER_LIMIT;
        if (stated <= limit)
            damage = HoldsMoreNote(stated, limit);
    } else if (result.failed && failure != kBadMovieData) {
        outcome = READ_DAMAGED;
        damage = failure;
    } else if (total < stated && !result.ended) {
        // Cut short or stopped by bad data: told as a zlib-compressed
        // movie's are, by the bytes decoded of those stated.
        outcome = READ_SHORT;
    } else if (result.failed) {
        outcome = READ_DAMAGED;
        damage = failure + " after " + example::Counted(total, "byte");
    } else if (total != stated) {
        // Whole at its end marker: longer or shorter than stated.
        outcome = READ_LONGER;
    }
    if (result.spent) {
        damage += (damage.empty() ? "" : "; ") + WorkLimitNote();
        budget->spent = true;
    }
    ScanMemberBytes(&bytes, outcome, stated, name, path, depth, budget, verdict, damage);
    return true;
}

}  // namespace example::scan
