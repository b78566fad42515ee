#include "host/decoders/decoder_runs.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstdlib>

#include "codecs/bzip2/bzip2_unpack.h"
#include "codecs/zip_decode.h"
#include "host/objects/memory_input.h"
#include "host/services/kept_blocks.h"
#include "host/services/test_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace testhost {

namespace {

typedef std::vector<uint8_t> Bytes;

// The decoder targets' allocator: the large blocks a run gives back (the
// bzip2 block buffers of several megabytes, inflate and packer windows) are
// kept for the next run instead of being mapped, poisoned, faulted in and
// unmapped afresh by the sanitizer's allocator (KeptBlocks).
TestAllocator* FuzzAllocator() {
    static TestAllocator* allocator = [] {
        TestAllocator* made = new TestAllocator();
        made->KeepBlocksIn(&FuzzKeptBlocks());
        return made;
    }();
    return allocator;
}

// libbz2's blocks come from the same allocator.
void* PeerAllocate(void*, int count, int size) {
    const uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(size);
    if (count <= 0 || size <= 0 || bytes > 0x7FFFFFFFu) return nullptr;
    return FuzzAllocator()->Allocate(static_cast<u32>(bytes));
}
void PeerFree(void*, void* block) {
    if (block) FuzzAllocator()->Free(block);
}

}  // namespace

void InstallFuzzAllocator() {
    static bool installed = [] {
        SetHostAllocator(FuzzAllocator());
        return true;
    }();
    (void)installed;
}

// The stream through the inflate adaptor, through the windows of `plan`.
void InflateThroughWindows(const uint8_t* data, size_t size, bool deflate64, WindowPlan plan, DriveResult* result) {
    MemoryInput source(Bytes(data, data + size));
    InputBuffer input(&source, 0, size);
    CZIPDecode_inflate decoder;
    if (deflate64) decoder.SetOption(INFLATE_DEFLATE64);
    if (!decoder.Open(nullptr, &input, nullptr)) {
        *result = DriveResult();
        return;
    }
    plan.reserve = plan.maxOutput + 65535;
    DriveDecoder(&decoder, plan, result);
}

// zlib's inflate (windowBits -15 raw, 15 zlib); true when the stream ended
// properly within `maxOutput`. It writes straight into *out, 64 KB at a time.
bool ZlibInflateAll(const uint8_t* data, size_t size, int windowBits, Bytes* out, size_t maxOutput) {
    out->clear();
    z_stream z = {};
    if (inflateInit2(&z, windowBits) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    const uInt kChunk = 65536;
    int rc = Z_OK;
    while (rc == Z_OK && out->size() <= maxOutput) {
        const size_t at = out->size();
        out->resize(at + kChunk);
        z.next_out = out->data() + at;
        z.avail_out = kChunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out->resize(at + kChunk - z.avail_out);
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END && out->size() <= maxOutput;
}


// Reads the stream with BZIP2Unpack in pieces of `piece` bytes (0: random
// from `seed`).
Bzip2ReadResult Bzip2ReadAll(const uint8_t* data, size_t size, uint32_t mode, uint32_t small, int32_t piece,
                             uint32_t seed, size_t maxOutput) {
    Bzip2ReadResult result;
    MemoryInput input(Bytes(data, data + size));
    BZIP2Unpack unpack(nullptr, mode);
    int32_t status = 0;
    BZIP2ReadHandle* handle = unpack.Open(&status, &input, 0, small, nullptr, 0);
    if (!handle) {
        result.status = status;
        return result;
    }
    // One buffer for the reads of every run, grown to the largest read asked
    // for (a fixed piece may exceed the random ones' 64 KiB) and kept: a
    // fresh one of that size would be mapped, cleared and unmapped each run.
    static Bytes buffer;
    const size_t largest = piece > 65536 ? static_cast<size_t>(piece) : 65536;
    if (buffer.size() < largest) buffer.resize(largest);
    result.output.reserve(maxOutput + 1);
    uint32_t state = seed * 2654435761u + 1;
    while (result.output.size() <= maxOutput) {
        int32_t length = piece;
        if (!length) {
            state = state * 1103515245u + 12345u;
            length = static_cast<int32_t>((state >> 8) % 65536) + 1;
        }
        int32_t got = unpack.Read(&status, handle, buffer.data(), length);
        if (got < 0 || got > length) std::abort();  // a read gives at most what it was asked for
        AppendBytes(&result.output, buffer.data(), static_cast<size_t>(got));
        if (status != BZIP2_OK) break;
    }
    result.status = status;
    unpack.Close(&status, handle);
    return result;
}

bool Bzip2PeerAll(const uint8_t* data, size_t size, Bytes* out, size_t maxOutput) {
    bz_stream z = {};
    z.bzalloc = PeerAllocate;
    z.bzfree = PeerFree;
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return false;
    z.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    z.avail_in = static_cast<unsigned int>(size);
    // 16 KB chunks: past the cap by at most that much.
    Bytes chunk(16384);
    out->reserve(maxOutput + chunk.size());
    int rc = BZ_OK;
    while (rc == BZ_OK && out->size() <= maxOutput) {
        z.next_out = reinterpret_cast<char*>(chunk.data());
        z.avail_out = static_cast<unsigned int>(chunk.size());
        rc = BZ2_bzDecompress(&z);
        AppendBytes(out, chunk.data(), chunk.size() - z.avail_out);
        if (rc == BZ_OK && z.avail_in == 0 && z.avail_out != 0) break;
    }
    BZ2_bzDecompressEnd(&z);
    return rc == BZ_STREAM_END && out->size() <= maxOutput;
}

}  // namespace testhost
