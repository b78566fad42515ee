// The pull interface of every stream decoder: the caller offers output
// windows one after the other and the decoder fills each from where the
// previous one stopped. Also the progress event the decoders raise and the
// options of the inflate adaptor.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class OutputBuffer;
struct EngineContext;

class IDecoder : public MemoryBase {
public:
    ~IDecoder() override {}  // slots 0, 1
    // Back to the start of the compressed data: the next Decode delivers the
    // stream from its first byte.
    virtual bool Reset() = 0;  // slot 2
    // Fills the window from the decoder's output position on; returns once
    // the window is full or the stream has ended (a window left partly
    // filled). False only when the decoder could not be built.
    virtual bool Decode(OutputBuffer* window) = 0;  // slot 3
};

enum IDecoderSlot : unsigned {
    DECODER_SLOT_RESET = 2,
    DECODER_SLOT_DECODE = 3,
};

// Options of CZIPDecode_inflate::SetOption.
enum InflateOption : u32 {
    INFLATE_STORED_LENGTH_TOLERANCE = 0,  // a stored block whose LEN/NLEN check fails is decoded anyway
    INFLATE_DEFLATE64 = 1,                // 64 KB window, 32 distance codes, length code 285 with 16 extra bits
    INFLATE_EXCHANGE_BLOCK_TYPES = 2,     // block types 1 and 2 read as each other
    INFLATE_MULTI_STREAM = 3,             // after a final block, a new stream follows while input remains
};

// Values of the progress event (event 14), one per decoder and flush kind.
enum DecoderTickValue : u32 {
    TICK_IMPLODE_LITERAL_8K = 44,
    TICK_IMPLODE_LITERAL_4K = 45,
    TICK_IMPLODE_PLAIN_8K = 46,
    TICK_IMPLODE_PLAIN_4K = 47,
    TICK_INFLATE_HUFFMAN_FLUSH = 48,
    TICK_INFLATE_STORED_FLUSH = 49,
    TICK_REDUCE_FLUSH = 51,
    TICK_SHRINK_FLUSH = 52,
    TICK_BZIP2_OUTPUT = 75,
};

// Raises event 14 with the value straight on the context's callback (not
// through the general event route): nothing when the callback drops event 14;
// the filtered form gets (context, 14, 0, value), the direct form
// (context, 14, 0, &value, 0). The flags are read once per call.
void DecoderTick(EngineContext* context, u32 value);
// True when DecoderTick would reach a host function: a decoder that ticks
// per byte asks once and runs a loop without ticks otherwise.
bool DecoderTickReachesHost(const EngineContext* context);
