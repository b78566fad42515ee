// The Scanner's walk over bzip2 and xz files and LZMA-compressed movies,
// decoded with libbz2 and liblzma as bzip2 -dc and xz -dc read them.

#include "scan/scanner.h"

#include <bzlib.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kit/host_kit.h"

namespace example::scan {

namespace {

// The most memory an xz stream's decoder may take (its dictionary above
// all): the presets ask for at most 65 MiB.
const u64 kXzMemory = 1024ull * 1024 * 1024;

// An LZMA-compressed movie's header: "ZWS", a version byte, the movie's
// length (header included), the LZMA data's length and 5 property bytes.
const u64 kMovieHeader = 17;
// The header of the movie it holds ("FWS", version, length).
const u64 kPlainMovieHeader = 8;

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
    // Whether zero bytes in groups of four may stand between and after
    // streams (xz's padding).
    virtual bool Padded() const { return false; }
    // "bzip2 stream": the notes' word for a stream; none for a movie, whose
    // bytes after the stream's end are not told.
    virtual const char* Unit() const = 0;
};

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
            *why = "damaged bzip2 stream: bad data";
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
    const char* Unit() const override { return "bzip2 stream"; }

private:
    void End() {
        if (m_open) BZ2_bzDecompressEnd(&m_stream);
        m_open = false;
    }
    bz_stream m_stream = bz_stream();
    bool m_open = false;
};

// liblzma's decoders: an xz stream's, or a movie's raw LZMA data.
class LzmaCodec : public StreamCodec {
public:
    ~LzmaCodec() override { lzma_end(&m_stream); }
    StepEnd Step(const u8** in, size_t* inLeft, u8** out, size_t* outLeft, std::string* why) override {
        m_stream.next_in = *in;
        m_stream.avail_in = *inLeft;
        m_stream.next_out = *out;
        m_stream.avail_out = *outLeft;
        const lzma_ret status = lzma_code(&m_stream, LZMA_RUN);
        *in = m_stream.next_in;
        *inLeft = m_stream.avail_in;
        *out = m_stream.next_out;
        *outLeft = m_stream.avail_out;
        if (status == LZMA_OK) return STEP_ON;
        if (status == LZMA_STREAM_END) return STEP_STREAM_END;
        *why = Failure(status);
        return STEP_FAILED;
    }

protected:
    virtual std::string Failure(lzma_ret status) = 0;
    lzma_stream m_stream = LZMA_STREAM_INIT;
};

class XzCodec : public LzmaCodec {
public:
    bool Begin(std::string* why) override {
        // A new stream reuses the decoder's memory.
        const lzma_ret status = lzma_stream_decoder(&m_stream, kXzMemory, 0);
        if (status == LZMA_OK) return true;
        *why = "not decoded: no memory for the xz decoder";
        return false;
    }
    bool StartsStream(const u8* head, size_t count) const override {
        static const u8 kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
        return count >= sizeof kMagic && memcmp(head, kMagic, sizeof kMagic) == 0;
    }
    bool Padded() const override { return true; }
    const char* Unit() const override { return "xz stream"; }

private:
    std::string Failure(lzma_ret status) override {
        switch (status) {
            case LZMA_MEMLIMIT_ERROR:
                return "xz stream not decoded: it needs " + std::to_string((lzma_memusage(&m_stream) + 0xFFFFF) >> 20) +
                       " MiB of memory, more than the " + std::to_string(kXzMemory >> 20) + " MiB allowed";
            case LZMA_MEM_ERROR:
                return "not decoded: no memory for the xz decoder";
            case LZMA_OPTIONS_ERROR:
                return "damaged xz stream: options not supported";
            case LZMA_FORMAT_ERROR:
            case LZMA_DATA_ERROR:
                return "damaged xz stream: bad data";
            default:
                return "damaged xz stream: liblzma error " + std::to_string(static_cast<int>(status));
        }
    }
};

// A movie's LZMA data: no size field, ended by its end marker or by the
// input. The dictionary is held to the bytes that may be decoded (none
// further back can be referred to), so that the header cannot ask for more.
class MovieCodec : public LzmaCodec {
public:
    MovieCodec(const u8* properties, u64 limit) {
        u32 bits = properties[0];
        m_options.lc = bits % 9;
        bits /= 9;
        m_options.lp = bits % 5;
        m_options.pb = bits / 5;
        const u64 dictionary = static_cast<u64>(properties[1]) | static_cast<u64>(properties[2]) << 8 |
                               static_cast<u64>(properties[3]) << 16 | static_cast<u64>(properties[4]) << 24;
        m_options.dict_size =
            static_cast<u32>(std::max<u64>(LZMA_DICT_SIZE_MIN, limit < dictionary ? limit + 1 : dictionary));
    }
    bool Begin(std::string* why) override {
        const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &m_options}, {LZMA_VLI_UNKNOWN, nullptr}};
        // liblzma takes lc + lp up to 4 (the usual movie has 3 and 0).
        const lzma_ret status = m_options.lc + m_options.lp > LZMA_LCLP_MAX ? LZMA_OPTIONS_ERROR
                                                                            : lzma_raw_decoder(&m_stream, filters);
        if (status == LZMA_OK) return true;
        *why = status == LZMA_MEM_ERROR ? "not decoded: no memory for the LZMA decoder"
                                        : "damaged member: its LZMA properties are not supported";
        return false;
    }
    bool StartsStream(const u8*, size_t) const override { return false; }
    const char* Unit() const override { return nullptr; }

private:
    std::string Failure(lzma_ret status) override {
        return status == LZMA_MEM_ERROR ? "not decoded: no memory for the LZMA decoder" : kBadMovieData;
    }
    lzma_options_lzma m_options = {};
};

// What a decoder made of a file.
struct Decoded {
    u64 produced = 0;  // bytes decoded, counted up to one past the limit
    std::vector<std::string> notes;
    bool damaged = false;  // a stream is cut short or does not decode
    bool failed = false;   // the decoder stopped on an error (told in the notes)
    bool ranOut = false;   // the file ended inside a stream
    bool kept = true;      // false when the bytes could not all be kept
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

// Decodes the file from `start` as its format's tool does, up to one byte
// past `limit` in all (counting what `result` holds already), keeping the
// first `limit` bytes in `out`: every stream in turn, a stream that fails
// or is cut short as far as it decodes. Bytes after the last stream that
// start none are ignored and told.
void DecodeStreams(ScanTarget& target, u64 start, StreamCodec& codec, u64 limit, MemberBytes* out,
                   Decoded* result) {
    std::string why;
    if (!codec.Begin(&why)) {
        AddNote(result, why);
        result->failed = true;
        return;
    }
    std::vector<u8> input(kReadPiece), output(kReadPiece);
    u64 offset = start;  // where the next read starts
    const u8* next = input.data();
    size_t left = 0;
    bool inStream = true;
    while (result->produced <= limit) {
        if (left == 0) {
            const size_t got = offset < target.size ? target.ReadAt(offset, input.data(), input.size()) : 0;
            if (got == 0) {
                result->ranOut = inStream;
                break;
            }
            offset += got;
            next = input.data();
            left = got;
        }
        if (!inStream) {
            // The file's work past its bound: no more streams are walked.
            if (WorkSpent()) break;
            // Another stream follows only where its header does; xz's
            // padding may come first.
            const u64 at = offset - left;
            u8 head[10];
            size_t have = target.ReadAt(at, head, sizeof head);
            u64 from = at;
            if (!codec.StartsStream(head, have) && codec.Padded()) {
                from = PastZeros(target, at);
                if ((from - at) % 4 != 0) from = at;
                if (from >= target.size) break;
                have = target.ReadAt(from, head, sizeof head);
            }
            if (!codec.StartsStream(head, have)) {
                if (codec.Unit()) result->notes.push_back(TrailingNote(target, at, codec.Unit()));
                break;
            }
            if (from != at) {
                offset = from;
                left = 0;
            }
            if (!codec.Begin(&why)) {
                AddNote(result, why);
                result->failed = true;
                break;
            }
            inStream = true;
            continue;
        }
        const size_t room = static_cast<size_t>(std::min<u64>(output.size(), limit + 1 - result->produced));
        u8* to = output.data();
        size_t space = room;
        const size_t before = left;
        const StepEnd end = codec.Step(&next, &left, &to, &space, &why);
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
            AddNote(result, why);
            result->failed = true;
            break;
        }
        if (end == STEP_STREAM_END) {
            inStream = false;
            continue;
        }
        if (made == 0 && left == before) {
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
// extension, as a gzip file's member without a stored name is called; "?"
// when that leaves nothing.
std::string MemberName(ScanTarget& target) {
    std::string name = OwnName(target);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name.empty() ? "?" : name;
}

}  // namespace

// A bzip2 or xz file, read as bzip2 -dc and xz -dc read it, or an
// LZMA-compressed movie, whose one member is the plain movie it holds.
bool Scanner::WalkCompressed(ScanTarget& target, const std::string& path, u64 depth, FileBudget* budget,
                             Verdict* verdict, bool atLimit, double* started) {
    // A movie's header, and the first byte of its LZMA data: always 0.
    u8 head[kMovieHeader + 1] = {};
    const size_t got = target.ReadAt(0, head, sizeof head);
    std::unique_ptr<StreamCodec> codec;
    if (Bzip2Codec().StartsStream(head, got))
        codec.reset(new Bzip2Codec);
    else if (XzCodec().StartsStream(head, got))
        codec.reset(new XzCodec);
    else if (!(got == sizeof head && memcmp(head, "ZWS", 3) == 0 && head[12] < 9 * 5 * 5 && head[kMovieHeader] == 0))
        return false;
    if (atLimit) {
        NoteDepthLimit(verdict);
        return true;
    }
    const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
    MemberBytes bytes;
    Decoded result;
    if (codec) {
        DecodeStreams(target, 0, *codec, limit, &bytes, &result);
        const std::string unit = codec->Unit();
        codec.reset();
        const std::string name = MemberName(target);
        if (!result.kept) {
            MemberNotStored(path + "/" + name, bytes.Failure(), verdict);
            return true;
        }
        m_totals->containers += Now() - *started;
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
    const u64 stated = static_cast<u64>(head[4]) | static_cast<u64>(head[5]) << 8 |
                       static_cast<u64>(head[6]) << 16 | static_cast<u64>(head[7]) << 24;
    u8 plain[kPlainMovieHeader];
    memcpy(plain, head, sizeof plain);
    plain[0] = 'F';
    const u64 kept = std::min<u64>(sizeof plain, limit);
    bytes.Expect(std::min(stated, limit));
    if (kept && !bytes.Append(plain, static_cast<size_t>(kept))) result.kept = false;
    result.produced = sizeof plain;
    if (result.kept && result.produced <= limit) {
        MovieCodec movie(head + 12, limit);
        DecodeStreams(target, kMovieHeader, movie, limit, &bytes, &result);
    }
    // The member is the movie itself, under the object's name.
    std::string name = OwnName(target);
    if (name.empty()) name = "?";
    if (!result.kept) {
        MemberNotStored(path + "/" + name, bytes.Failure(), verdict);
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
    } else if (total < stated) {
        // Cut short or stopped by bad data: told as a zlib-compressed
        // movie's are, by the bytes decoded of those stated.
        outcome = READ_SHORT;
    } else if (result.failed) {
        outcome = READ_DAMAGED;
        damage = failure + " after " + std::to_string(total) + " bytes";
    } else if (total > stated) {
        outcome = READ_LONGER;
    }
    m_totals->containers += Now() - *started;
    ScanMemberBytes(&bytes, outcome, stated, name, path, depth, budget, verdict, damage);
    *started = Now();
    return true;
}

}  // namespace example::scan
