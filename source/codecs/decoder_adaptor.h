// What the adaptors over the resumable stream decoders (inflate, shrink,
// reduce, implode) share: the decoder built at Open and owned, its resume
// state and the count of bytes delivered kept between calls, a Decode that
// continues the stream where the previous window stopped, and a Reset that
// rewinds the input to the start of the compressed data. The input stays the
// caller's: it must outlive the adaptor.
#pragma once

#include "codecs/decoder.h"
#include "runtime/types.h"

class InputBuffer;

// Decoder: a class with u32 Decode(u16* state, OutputBuffer*, Offset*).
// The members are instantiated in decoder_adaptor.cpp for each decoder.
template <class Decoder, class Offset>
class DecoderAdaptor : public IDecoder {
public:
    ~DecoderAdaptor() override;
    DecoderAdaptor(const DecoderAdaptor&) = delete;
    DecoderAdaptor& operator=(const DecoderAdaptor&) = delete;

    // The state and the output position back to 0, the input to its start.
    bool Reset() override;
    // False when no decoder was built.
    bool Decode(OutputBuffer* window) override;

    bool HasDecoder() const { return m_decoder != nullptr; }
    Offset Position() const { return m_position; }

protected:
    DecoderAdaptor() : m_state(0), m_position(0), m_decoder(nullptr), m_input(nullptr) {}

    u16 m_state;
    Offset m_position;
    Decoder* m_decoder;    // owned
    InputBuffer* m_input;  // not owned
};
