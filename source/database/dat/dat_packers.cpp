/*
 * Moves the DAT payload between scan objects, either byte for byte or through bzip2. The plain
 * packer is a thin layer over CopyRange in both directions. The bzip2 packer feeds the source to
 * libbz2 in large chunks, drains the output through a small window and drops the three signature
 * bytes; its unpacker puts them back in front when the source lacks them. Output is written as it
 * is produced, so a failure can leave a partly written destination.
 */
#include "database/dat/dat_packers.h"

#include <bzlib.h>
#include <string.h>

#include "codecs/bzip2/bzip2_unpack.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/input_handler.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

const u32 kCopyStep = 1024;

// Copies `length` bytes from source offset `from` to destination offset `to`.
bool CopyRange(IScanObject* destination, IScanObject* source, u64 from, u64 to, u64 length) {
    u8 buffer[kCopyStep];
    while (length != 0) {
        const u32 ask = length < kCopyStep ? static_cast<u32>(length) : kCopyStep;
        u64 got = 0;
        // A short read counts as failure, so the requested range must lie inside the source.
        if (!source->Read(from, buffer, ask, &got) || got != ask) return false;
        u64 written = 0;
        if (!destination->Write(to, buffer, ask, &written) || written != ask) return false;
        from += ask;
        to += ask;
        length -= ask;
    }
    return true;
}

void* BzAlloc(void*, int items, int size) {
    if (items < 0 || size < 0) return nullptr;
    // The product is formed in 64 bits: 65536 items of 65536 bytes would wrap to 0 in 32 bits, but
    // here exceed the limit and are refused.
    const u64 bytes = static_cast<u64>(items) * static_cast<u64>(size);
    if (bytes == 0 || bytes > 0xFFFFFFFFull) return nullptr;
    return EngineAlloc(static_cast<u32>(bytes));
}

void BzFree(void*, void* block) { EngineFree(block); }

// The compressor state and input buffer, released on every way out.
struct CompressState {
    bz_stream stream;
    // Set after BZ2_bzCompressInit succeeds, so the destructor does not end a stream that was
    // never started.
    bool initialised = false;
    u8* input = nullptr;

    ~CompressState() { ReleaseCompressState(); }
    void ReleaseCompressState() {
        if (initialised) BZ2_bzCompressEnd(&stream);
        // Clearing the flag and the pointer keeps a second call from ending the stream or freeing
        // the input twice.
        initialised = false;
        EngineFree(input);
        input = nullptr;
    }
};

}  // namespace

bool CDAT5NoCompression::Pack(IScanObject* destination, IScanObject* source, u64 start) {
    if (destination == nullptr || source == nullptr) return false;
    u64 size = 0;
    if (!source->GetSize(&size)) return false;
    // A start at or beyond the end gives 0 bytes, and the copy then succeeds without writing
    // anything.
    const u64 remaining = size > start ? size - start : 0;
    return CopyRange(destination, source, start, 0, remaining);
}

bool CDAT5NoCompression::Unpack(IScanObject* destination, IScanObject* source, u64 destinationOffset, u64 length) {
    if (destination == nullptr || source == nullptr) return false;
    // Refuses a range whose end would wrap past the 64-bit limit.
    if (destinationOffset > ~0ull - length) return false;
    return CopyRange(destination, source, 0, destinationOffset, length);
}

bool CDAT5BZIP2::Pack(IScanObject* destination, IScanObject* source, u64 start) {
    if (destination == nullptr || source == nullptr) return false;
    u64 size = 0;
    if (!source->GetSize(&size)) return false;
    CompressState state;
    memset(&state.stream, 0, sizeof(state.stream));
    state.stream.bzalloc = BzAlloc;
    state.stream.bzfree = BzFree;
    if (BZ2_bzCompressInit(&state.stream, 9, 0, 30) != BZ_OK) return false;
    state.initialised = true;
    state.input = static_cast<u8*>(EngineAlloc(kChunkSize));
    if (state.input == nullptr) return false;

    char window[kWindowSize];
    u64 readPosition = start;
    u64 outputOffset = 0;
    u64 skipSignature = 3;
    bool ended = false;
    while (!ended) {
        const u64 left = size > readPosition ? size - readPosition : 0;
        const u32 ask = left < kChunkSize ? static_cast<u32>(left) : static_cast<u32>(kChunkSize);
        u64 got = 0;
        if (ask != 0 && (!source->Read(readPosition, state.input, ask, &got) || got != ask)) return false;
        readPosition += ask;
        // A chunk below full size marks the end. When 1800000 bytes remain, the rounds ask for
        // 900000, 900000 and 0, and the empty one finishes the stream. An empty source likewise
        // still gives a complete bzip2 stream.
        const bool last = ask < kChunkSize;
        state.stream.next_in = reinterpret_cast<char*>(state.input);
        state.stream.avail_in = ask;
        for (;;) {
            state.stream.next_out = window;
            state.stream.avail_out = kWindowSize;
            const int result = BZ2_bzCompress(&state.stream, last ? BZ_FINISH : BZ_RUN);
            // While finishing, BZ_FINISH_OK means that more output is waiting, so the loop goes on
            // with a fresh window until BZ_STREAM_END.
            if (last ? (result != BZ_FINISH_OK && result != BZ_STREAM_END) : result != BZ_RUN_OK) return false;
            u32 produced = kWindowSize - state.stream.avail_out;
            const char* out = window;
            // The stream signature "BZh" is not stored.
            const u32 drop = skipSignature < produced ? static_cast<u32>(skipSignature) : produced;
            // The count carries over between windows: if the first held 2 bytes, both would be
            // dropped and 1 more from the next. outputOffset counts stored bytes, so the
            // destination starts with the byte after the signature.
            skipSignature -= drop;
            out += drop;
            produced -= drop;
            if (produced != 0) {
                u64 written = 0;
                if (!destination->Write(outputOffset, out, produced, &written) || written != produced) return false;
                outputOffset += produced;
            }
            if (last && result == BZ_STREAM_END) {
                ended = true;
                break;
            }
            // All input must be consumed before leaving, because the next round reads into the
            // same buffer that next_in points to.
            if (!last && state.stream.avail_in == 0) break;
        }
    }
    return true;
}

bool CDAT5BZIP2::Unpack(IScanObject* destination, IScanObject* source, u64 destinationOffset, u64 length) {
    if (destination == nullptr || source == nullptr) return false;
    CScanObjectInput input(source);
    // Caps the input at the payload length when the source object is longer.
    if (input.size > length) input.size = length;
    // The stored form lacks the stream signature; it is fed in front.
    static const u8 kSignature[3] = {'B', 'Z', 'h'};
    u8 head[3] = {0, 0, 0};
    u64 got = 0;
    // A failed or short probe is not an error here; it selects the form without a signature and
    // leaves the verdict to the decoder. Pack's own output starts with the block size digit 9, so
    // it cannot be taken for a whole stream.
    const bool whole = source->Read(0, head, 3, &got) && got == 3 && memcmp(head, kSignature, 3) == 0;
    BZIP2Unpack unpacker(nullptr, BZIP2_MODE_STANDARD);
    i32 status = 0;
    BZIP2ReadHandle* handle = unpacker.Open(&status, &input, 0, 0, whole ? nullptr : kSignature, whole ? 0 : 3);
    if (handle == nullptr) return false;
    u8 window[kWindowSize];
    u64 offset = destinationOffset;
    bool ok = false;
    for (;;) {
        const i32 count = unpacker.Read(&status, handle, window, static_cast<i32>(kWindowSize));
        if (status < 0 || count < 0) break;
        if (count > 0) {
            u64 written = 0;
            // The wrap test comes before the write, so offset cannot run round to the start of the
            // destination.
            if (offset > ~0ull - static_cast<u64>(count) ||
                !destination->Write(offset, window, static_cast<u64>(count), &written) ||
                written != static_cast<u64>(count))
                break;
            offset += static_cast<u64>(count);
        }
        // Reaching the stream end is the sole way to success; the count is written first because
        // the last read may carry data as well.
        if (status == BZIP2_STREAM_END) {
            ok = true;
            break;
        }
        if (count == 0) break;  // no progress and no end: a stream that stops
    }
    // Every exit from the loop comes through here. Close may change status, which is why the
    // outcome is kept in ok.
    unpacker.Close(&status, handle);
    return ok;
}
