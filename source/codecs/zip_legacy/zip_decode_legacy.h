// Decoder adaptors of the oldest ZIP methods: 1 (shrink), 2-5 (reduce) and
// 6 (implode). Each builds its decoder over the caller's input at Open; the
// resume state, the output position and the rewind on Reset are the shared
// DecoderAdaptor's.
#pragma once

#include "codecs/decoder_adaptor.h"
#include "runtime/types.h"

class InputBuffer;
class ZIPExplode;
class ZIPReduce;
class ZIPShrunk;
struct EngineContext;

class CZIPDecode_explode : public DecoderAdaptor<ZIPExplode, u32> {
public:
    // flags: the member's general-purpose flags (2: 8 KB distances, 4: a
    // literal tree). False only when the decoder cannot be allocated.
    bool Open(EngineContext* context, InputBuffer* input, u32 flags);
};

class CZIPDecode_reduce : public DecoderAdaptor<ZIPReduce, u32> {
public:
    // method: the ZIP method, 2 to 5.
    bool Open(EngineContext* context, InputBuffer* input, u32 method);
};

class CZIPDecode_shrink : public DecoderAdaptor<ZIPShrunk, u32> {
public:
    bool Open(EngineContext* context, InputBuffer* input);
};
