/*
 * Decodes an LZMA block in two ways whose outputs can be compared. LzmaThroughWindows opens a
 * CLZMADecode on a scan object and lets DriveDecoder read it by the window plan; it needs
 * InstallLzmaHost to have run first, for the page cache. LzmaOneRun parses the header itself and
 * runs the bare codec from memory into a TeeOutput.
 */
#include "host/decoders/lzma_runs.h"

#include <cstring>
#include <utility>

#include "codecs/unpack/input_buffer_unp.h"
#include "codecs/lzma/lzma_codec.h"
#include "codecs/lzma/lzma_decode.h"
#include "codecs/unpack/output_buffer_unp.h"
#include "host/cache_host.h"
#include "host/objects/memory_input.h"
#include "host/objects/memory_scan_object.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace testhost {

namespace {

// The output ring of the decoder, also keeping a flat copy of what it took.
class TeeOutput : public OutputBufferUnp {
public:
    explicit TeeOutput(uint32_t history) : OutputBufferUnp(history, false) {}
    bool Write(const void* data, u32 length) override {
        // The copy grows only after the ring has taken the bytes, so it never holds a refused
        // write.
        if (!OutputBufferUnp::Write(data, length)) return false;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        AppendBytes(&copy, bytes, length);
        return true;
    }
    std::vector<uint8_t> copy;
};

}  // namespace

CacheHost* InstallLzmaHost() {
    // Never deleted, so the host outlasts other static objects at exit.
    static CacheHost* host = new CacheHost();
    return host;
}

LzmaBlockRun LzmaThroughWindows(const uint8_t* block, size_t size, uint32_t chunk, const WindowPlan& plan,
                                size_t prefix) {
    LzmaBlockRun run;
    // The filler puts the block at offset `prefix`, which Open receives; a read from the wrong
    // offset would meet 0xEE bytes instead of the header.
    std::vector<u8> content(prefix, 0xEE);
    content.insert(content.end(), block, block + size);
    MemoryScanObject* object = new MemoryScanObject(std::move(content), "block");
    CLZMADecode* decoder = new CLZMADecode();
    if (decoder) {
        run.opened = decoder->Open(nullptr, object->Itf()->GetFileCache(), prefix, size, chunk);
        if (run.opened) {
            run.historySize = decoder->Output()->HistorySize();
            run.result = DriveDecoder(decoder, plan);
        }
        // The decoder goes before the object is released, because it was opened on that object's
        // file cache.
        delete decoder;
    }
    object->Release();
    return run;
}

// True means that the codec could be set up and was run; it does not tell how the stream ended. On
// false *out is empty.
bool LzmaOneRun(const uint8_t* block, size_t size, uint32_t chunk, size_t limit, std::vector<uint8_t>* out) {
    out->clear();
    if (size < CLZMADecode::kHeaderSize) return false;
    u32 p = block[0];
    // Little-endian: the bytes 00 00 80 00 give 0x800000, 8 MB. The cast keeps the top byte's
    // shift out of signed arithmetic.
    u32 dictionary = block[1] | (block[2] << 8) | (block[3] << 16) | (static_cast<u32>(block[4]) << 24);
    u32 history = dictionary;
    if (history < chunk) history = chunk;
    if (history < CLZMADecode::kMinHistory) history = CLZMADecode::kMinHistory;
    // The upper bound is applied last, so it also wins over a large chunk.
    if (history > CLZMADecode::kMaxHistory) history = CLZMADecode::kMaxHistory;
    MemoryInput source(std::vector<u8>(block + 5, block + size));
    InputBuffer* input = new InputBuffer(&source, 0, size - 5);
    InputBufferUnp* inputStream = input ? new InputBufferUnp(input) : nullptr;
    TeeOutput* output = new TeeOutput(history);
    // The room *out holds is the copy's (a caller running many blocks passes
    // the same vector each time).
    if (output) output->copy.swap(*out);
    // A modest limit's room up front: the copy is not moved as it grows.
    if (output && limit && limit <= (4u << 20)) output->copy.reserve(limit + chunk);
    CLzmaCodec* codec = CreateLzmaCodec(p % 45 % 9, p % 45 / 9, p / 45, limit ? static_cast<u32>(limit) : 1);
    // The null checks come first because the later terms call through these pointers.
    bool ok = codec && inputStream && output && output->IsValid() && codec->GetFlags() == 0 &&
              codec->SetParameter(2, chunk);
    if (ok) {
        codec->SetHistorySize(history);
        codec->Run(inputStream, output);
        *out = std::move(output->copy);
    }
    // Users are deleted before what they use: the codec before both streams, the input stream
    // before the buffer it wraps.
    delete codec;
    delete output;
    delete inputStream;
    delete input;
    return ok;
}

}  // namespace testhost
