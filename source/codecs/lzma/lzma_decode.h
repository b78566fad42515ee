// The decoder of LZMA blocks as installers store them: a properties byte and
// a 32-bit dictionary size, then the range coded data, with no size field.
// Output comes in chunks of the size given at Open; every caller window but
// the last must be a whole number of chunks.
#pragma once

#include "codecs/decoder.h"
#include "runtime/types.h"

class CFileCache;
class CLzmaCodec;
class InputBuffer;
class InputBufferUnp;
class OutputBufferUnp;
struct EngineContext;

class CLZMADecode : public IDecoder {
public:
    enum : u32 {
        kHeaderSize = 5,
        kMaxHistory = 0x4000000,  // 64 MB, whatever the header asks
        kMinHistory = 4096,
        // A chunk takes at least the longest match, so that one symbol never
        // completes more than one chunk.
        kMinChunk = 273,
    };

    CLZMADecode();
    ~CLZMADecode() override;

    // The block is [start, start + size) of the cache's object. False when the
    // header cannot be read, the chunk is below kMinChunk or a part of the
    // decoder cannot be made.
    bool Open(EngineContext* context, CFileCache* cache, u64 start, u64 size, u32 chunkSize);
    bool Reset() override;
    bool Decode(OutputBuffer* window) override;

    bool ReadProperties(u32* lc, u32* lp, u32* pb, u32* dictionary);
    CLzmaCodec* Codec() { return m_codec; }
    OutputBufferUnp* Output() { return m_output; }

private:
    u64 m_start;
    CFileCache* m_cache;
    CLzmaCodec* m_codec;
    InputBuffer* m_inputBuffer;
    InputBufferUnp* m_input;
    OutputBufferUnp* m_output;
};
