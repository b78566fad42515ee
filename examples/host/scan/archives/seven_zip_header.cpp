// A 7z archive's header read for its coders: the start header, the next
// header (decoded first when it is itself LZMA-compressed) and the blocks'
// coders and properties in its streams.

#include "scan/archives/seven_zip_header.h"

#include <lzma.h>

#include <algorithm>
#include <vector>

#include "scan/scan_objects.h"
#include "scan/work_count.h"

namespace example::scan {

namespace {

// Works out from a 7z header how much memory each block's coders would take, and turns an excess
// into a sentence for the archive's line. SevenZipHeaderNote loads the header, ReadStreamsInfo
// parses it through a HeaderReader into a StreamsInfo, and MemoryNote holds each coder to the
// allowance. A compressed header goes through this twice: its own coder is checked before
// DecodeHeader runs it, then the decoded bytes are parsed in its place. A header that does not
// parse gives an empty string, so the archive still goes to libarchive.
const u64 kStartHeader = 32;
// The most bytes a header (compressed, or decoded) is read into: past it
// libarchive reads the header alone.
const u64 kMostHeader = 64ull * 1024 * 1024;

// The property ids of the header.
enum : u8 {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kEncodedHeader = 0x17
};

const u64 kLzma = 0x030101, kLzma2 = 0x21, kPpmd = 0x030401, kAes = 0x06F10701;

// Bytes of the header read in order; a read past the end sets `ok` false
// and gives zeros.
struct HeaderReader {
    // Borrowed, not owned: the buffer must outlive the reader and keep its place.
    const u8* data;
    size_t size;
    size_t at = 0;
    bool ok = true;

    // Cannot wrap: Byte and Skip never move `at` past `size`.
    u64 Left() const { return size - at; }
    u8 Byte() {
        if (at >= size) {
            ok = false;
            return 0;
        }
        return data[at++];
    }
    // Compares with what is left instead of adding first, so a huge count cannot wrap `at`. A
    // failed skip moves to the end, so the reads after it fail too.
    void Skip(u64 count) {
        if (count > Left()) {
            ok = false;
            at = size;
        } else {
            at += static_cast<size_t>(count);
        }
    }
    // 7z's number: the first byte's leading one bits say how many bytes follow.
    u64 Number() {
        // The bits of the first byte below its first zero bit are the value's highest. 0x81 0x02:
        // the first mask bit is set, so 0x02 becomes the low byte; the next is clear, so 0x81 &
        // 0x3F = 1 goes in at bit 8, giving 0x102 = 258. 0xFF takes all eight following bytes.
        const u8 first = Byte();
        u64 value = 0;
        u8 mask = 0x80;
        for (int i = 0; i < 8; ++i, mask >>= 1) {
            if ((first & mask) == 0) return value | static_cast<u64>(first & (mask - 1)) << (8 * i);
            value |= static_cast<u64>(Byte()) << (8 * i);
        }
        return value;
    }
    // A count of things of at least one byte each that follow.
    u64 Count() {
        const u64 count = Number();
        // A count larger than the bytes left cannot be true. Giving 0 for it keeps a made-up count
        // from driving the callers' loops and copies.
        if (count > Left()) ok = false;
        return ok ? count : 0;
    }
};

struct Coder {
    u64 id = 0;
    std::vector<u8> properties;
};

struct StreamsInfo {
    u64 packPosition = 0;
    std::vector<u64> packSizes;
    // A folder is one block's chain of coders; `unpackSizes` has one entry for each folder, in the
    // same order.
    std::vector<std::vector<Coder>> folders;
    std::vector<u64> unpackSizes;  // each folder's last output stream's
};

u32 Little32(const u8* bytes) {
    return static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 | static_cast<u32>(bytes[2]) << 16 |
           static_cast<u32>(bytes[3]) << 24;
}

// A nonzero first byte says every item has a CRC; otherwise one bit per item follows, highest bit
// first. For 10 items, 0x00 0xA0 0x40 marks items 0, 2 and 9, so 3 * 4 = 12 bytes are skipped.
void SkipDigests(HeaderReader& reader, u64 count) {
    u64 defined = count;
    if (reader.Byte() == 0) {
        defined = 0;
        for (u64 i = 0; i < count && reader.ok; i += 8) {
            const u8 bits = reader.Byte();
            for (u64 bit = 0; bit < 8 && i + bit < count; ++bit) defined += bits >> (7 - bit) & 1;
        }
    }
    reader.Skip(defined * 4);
}

// Skips properties up to kEnd, `id` the first one's.
void SkipToEnd(HeaderReader& reader, u8 id) {
    while (reader.ok && id != kEnd) {
        reader.Skip(reader.Number());
        id = reader.Byte();
    }
}

// PackInfo and UnpackInfo; SubStreamsInfo is left unread. False when the
// header does not read as one.
bool ReadStreamsInfo(HeaderReader& reader, StreamsInfo* info) {
    u8 id = reader.Byte();
    if (id == kPackInfo) {
        info->packPosition = reader.Number();
        const u64 streams = reader.Count();
        id = reader.Byte();
        if (id == kSize) {
            for (u64 i = 0; i < streams && reader.ok; ++i) info->packSizes.push_back(reader.Number());
            id = reader.Byte();
        }
        if (id == kCrc) {
            SkipDigests(reader, streams);
            id = reader.Byte();
        }
        SkipToEnd(reader, id);
        id = reader.Byte();
    }
    // Streams without UnpackInfo are valid and leave `folders` empty, so there is no coder to
    // judge.
    if (id != kUnpackInfo) return reader.ok;
    if (reader.Byte() != kFolder) return false;
    const u64 folders = reader.Count();
    if (reader.Byte() != 0) return false;  // folders stored elsewhere
    std::vector<u64> outputs;
    for (u64 f = 0; f < folders && reader.ok; ++f) {
        const u64 coders = reader.Count();
        // With the bound of 64 streams per coder below, a folder has at most 64 * 64 = 4096 inputs
        // or outputs. That bounds the loops over them, which do not test `reader.ok`.
        if (coders == 0 || coders > 64) return false;
        std::vector<Coder> folder;
        u64 inputs = 0, outs = 0;
        for (u64 c = 0; c < coders && reader.ok; ++c) {
            // The low four bits give the id's length, 0x10 says stream counts follow, 0x20 says
            // properties follow. 0x23 0x03 0x01 0x01 0x05 is LZMA's id, then five property bytes.
            const u8 flags = reader.Byte();
            if (flags & 0xC0) return false;
            Coder coder;
            for (u8 i = 0; i < (flags & 0x0F); ++i) coder.id = coder.id << 8 | reader.Byte();
            u64 in = 1, out = 1;
            if (flags & 0x10) {
                in = reader.Number();
                out = reader.Number();
                if (in > 64 || out > 64) return false;
            }
            inputs += in;
            outs += out;
            if (flags & 0x20) {
                const u64 length = reader.Count();
                // Count gives no more than the bytes left, so the copied range ends inside the
                // buffer.
                coder.properties.assign(reader.data + reader.at, reader.data + reader.at + length);
                reader.Skip(length);
            }
            folder.push_back(coder);
        }
        // The outputs are joined to inputs by outs - 1 pairs, and the inputs left over are read
        // from packed streams. Without this test either subtraction could wrap. 7 inputs and 4
        // outputs make 3 pairs and 4 packed streams.
        if (outs == 0 || inputs + 1 < outs) return false;
        for (u64 pair = 0; pair + 1 < outs; ++pair) {
            reader.Number();
            reader.Number();
        }
        const u64 packed = inputs - (outs - 1);
        // A single packed stream has no index written for it.
        if (packed > 1)
            for (u64 i = 0; i < packed; ++i) reader.Number();
        info->folders.push_back(folder);
        outputs.push_back(outs);
    }
    if (reader.Byte() != kCodersUnpackSize) return false;
    // The sizes come after all the folders, one per output stream, so the output counts had to be
    // kept to tell where each folder's sizes end.
    for (u64 outs : outputs) {
        u64 size = 0;
        for (u64 i = 0; i < outs; ++i) size = reader.Number();
        info->unpackSizes.push_back(size);
    }
    return reader.ok;
}

// The memory a coder's decoder takes for its dictionary or model, with its
// name; 0 for the coders that take little.
u64 CoderMemory(const Coder& coder, const char** name) {
    const std::vector<u8>& p = coder.properties;
    if (coder.id == kLzma && p.size() >= 5) {
        *name = "an LZMA dictionary";
        return Little32(p.data() + 1);
    }
    if (coder.id == kLzma2 && !p.empty() && p[0] <= 40) {
        *name = "an LZMA2 dictionary";
        // Even values give 2 and odd ones 3, shifted: 24 is 2 << 23, 16 MiB, and 25 is 3 << 23, 24
        // MiB. 40 stands for 4 GiB less one byte, outside the formula.
        return p[0] == 40 ? 0xFFFFFFFFull : static_cast<u64>(2 | (p[0] & 1)) << (p[0] / 2 + 11);
    }
    if (coder.id == kPpmd && p.size() >= 5) {
        *name = "a PPMd model";
        return Little32(p.data() + 1);
    }
    return 0;
}

// Each coder is judged alone, not summed with its block's others, and one that needs exactly
// `allowed` passes. The need is rounded up to whole MiB, so one byte over 1024 MiB reads as 1025,
// not as the limit itself.
std::string MemoryNote(const StreamsInfo& info, u64 allowed) {
    for (const std::vector<Coder>& folder : info.folders)
        for (const Coder& coder : folder) {
            const char* name = "";
            const u64 memory = CoderMemory(coder, &name);
            if (memory > allowed)
                return std::string("7z block needs ") + std::to_string((memory + 0xFFFFF) >> 20) + " MiB for " +
                       name + ", more than the " + std::to_string(allowed >> 20) + " MiB allowed";
        }
    return std::string();
}

// The header an LZMA-compressed header holds: false when it is not one
// block of LZMA alone or does not decode.
bool DecodeHeader(ScanTarget& target, const StreamsInfo& info, std::vector<u8>* out) {
    if (info.folders.size() != 1 || info.folders[0].size() != 1 || info.packSizes.size() != 1) return false;
    const Coder& coder = info.folders[0][0];
    // ReadStreamsInfo succeeded with one folder, so it stored one unpacked size. The bounds below
    // are tested in an order that keeps each subtraction from wrapping.
    const u64 packed = info.packSizes[0], size = info.unpackSizes[0];
    if (coder.id != kLzma || coder.properties.size() < 5 || coder.properties[0] >= 9 * 5 * 5 || size == 0 ||
        size > kMostHeader || packed > kMostHeader || info.packPosition > target.size ||
        packed > target.size - info.packPosition || kStartHeader > target.size - info.packPosition - packed)
        return false;
    std::vector<u8> input(static_cast<size_t>(packed));
    if (target.ReadAt(kStartHeader + info.packPosition, input.data(), input.size()) != input.size()) return false;
    CountRead(packed);
    lzma_options_lzma options = {};
    // The byte packs (pb * 5 + lp) * 9 + lc: 93 gives lc 3, lp 0 and pb 2.
    u32 bits = coder.properties[0];
    options.lc = bits % 9;
    bits /= 9;
    options.lp = bits % 5;
    options.pb = bits / 5;
    if (options.lc + options.lp > LZMA_LCLP_MAX) return false;
    // No byte further back than the header's own can be referred to.
    const u64 dictionary = std::min<u64>(size, Little32(coder.properties.data() + 1));
    // A 300-byte header that states a 64 MiB dictionary is decoded with liblzma's minimum instead.
    options.dict_size = static_cast<u32>(std::max<u64>(LZMA_DICT_SIZE_MIN, dictionary));
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    // 7z keeps the LZMA properties in its own header, so the packed data is a bare stream and
    // needs the raw decoder.
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return false;
    out->resize(static_cast<size_t>(size));
    stream.next_in = input.data();
    stream.avail_in = input.size();
    stream.next_out = out->data();
    stream.avail_out = out->size();
    lzma_ret status = LZMA_OK;
    while (status == LZMA_OK && stream.avail_out > 0 && stream.avail_in > 0) status = lzma_code(&stream, LZMA_RUN);
    // Such a stream may have no end marker, so a full output counts as success even without
    // LZMA_STREAM_END.
    const bool whole = stream.avail_out == 0 && (status == LZMA_OK || status == LZMA_STREAM_END);
    lzma_end(&stream);
    // What was decoded counts as work even when the decoding failed.
    CountDecoded(size - stream.avail_out);
    return whole;
}

}  // namespace

std::string SevenZipHeaderNote(ScanTarget& target, u64 allowed) {
    u8 start[kStartHeader];
    if (target.ReadAt(0, start, sizeof start) != sizeof start) return std::string();
    u64 offset = 0, size = 0;
    // Both are eight-byte little-endian numbers, read from the highest byte down. The offset
    // counts from the end of the start header.
    for (int i = 7; i >= 0; --i) {
        offset = offset << 8 | start[12 + i];
        size = size << 8 | start[20 + i];
    }
    if (size == 0 || size > kMostHeader || offset > target.size || size > target.size - offset ||
        kStartHeader > target.size - offset - size)
        return std::string();
    std::vector<u8> header(static_cast<size_t>(size));
    if (target.ReadAt(kStartHeader + offset, header.data(), header.size()) != header.size()) return std::string();
    CountRead(size);
    HeaderReader reader{header.data(), header.size()};
    if (reader.Byte() == kEncodedHeader) {
        StreamsInfo packed;
        if (!ReadStreamsInfo(reader, &packed) || packed.folders.empty()) return std::string();
        // Looked for before decoding: DecodeHeader would only refuse such a header, and the reason
        // would be lost.
        for (const Coder& coder : packed.folders[0])
            if (coder.id == kAes) return "7z archive with encrypted headers";
        const std::string note = MemoryNote(packed, allowed);
        if (!note.empty()) return note;
        std::vector<u8> decoded;
        if (!DecodeHeader(target, packed, &decoded)) return std::string();
        header.swap(decoded);
        // The old reader points into the buffer just swapped out, which is freed at the end of
        // this block.
        reader = HeaderReader{header.data(), header.size()};
        if (reader.Byte() != kHeader) return std::string();
    } else if (header[0] != kHeader) {
        return std::string();
    }
    u8 id = reader.Byte();
    if (id == kArchiveProperties) {
        // Each property is a type, a size and that many bytes; a type of kEnd closes the list.
        for (u8 type = reader.Byte(); reader.ok && type != kEnd; type = reader.Byte()) reader.Skip(reader.Number());
        id = reader.Byte();
    }
    for (; reader.ok && (id == kAdditionalStreamsInfo || id == kMainStreamsInfo); id = reader.Byte()) {
        StreamsInfo info;
        if (!ReadStreamsInfo(reader, &info)) return std::string();
        const std::string note = MemoryNote(info, allowed);
        if (!note.empty()) return note;
        if (id == kMainStreamsInfo) break;
        // What follows UnpackInfo up to the streams' end is not read.
        return std::string();
    }
    return std::string();
}

}  // namespace example::scan
