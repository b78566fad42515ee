// Decoder adaptors of the oldest ZIP methods: 1 (shrink), 2-5 (reduce) and
// 6 (implode). Each builds its decoder over the caller's input at Open, keeps
// the decoder's resume state and the count of bytes delivered between calls,
// and rewinds to the start of the compressed data on Reset. The input stays
// the caller's: it must outlive the adaptor.
#pragma once

#include "codecs/decoder.h"
#include "runtime/types.h"

class InputBuffer;
class ZIPExplode;
class ZIPReduce;
class ZIPShrunk;
struct EngineContext;

// What the three adaptors share: the kept state, the output position and the
// rewind of the input.
template <class Decoder>
class CZIPDecodeLegacy : public IDecoder {
public:
    ~CZIPDecodeLegacy() override;
    bool Reset() override;
    bool Decode(OutputBuffer* window) override;

    bool HasDecoder() const { return m_decoder != nullptr; }
    u32 Position() const { return m_position; }

protected:
    CZIPDecodeLegacy() : m_state(0), m_position(0), m_decoder(nullptr), m_input(nullptr) {}

    u16 m_state;
    u32 m_position;
    Decoder* m_decoder;    // owned
    InputBuffer* m_input;  // not owned
};

class CZIPDecode_explode : public CZIPDecodeLegacy<ZIPExplode> {
public:
    // flags: the member's general-purpose flags (2: 8 KB distances, 4: a
    // literal tree). False only when the decoder cannot be allocated.
    bool Open(EngineContext* context, InputBuffer* input, u32 flags);
};

class CZIPDecode_reduce : public CZIPDecodeLegacy<ZIPReduce> {
public:
    // method: the ZIP method, 2 to 5.
    bool Open(EngineContext* context, InputBuffer* input, u32 method);
};

class CZIPDecode_shrink : public CZIPDecodeLegacy<ZIPShrunk> {
public:
    bool Open(EngineContext* context, InputBuffer* input);
};
