// Scripted stand-ins for a stream decoder and a stream encoder.
//
// ScriptedDecoder delivers a known byte string through OutputBuffer::Put in
// runs of uneven lengths (a cycle of run lengths), counts its Resets, Decode
// calls and the largest window offered, and can end its stream early or fail
// at a chosen output position.
//
// RecordingEncoder "encodes" by copying the source into the target with every
// byte inverted, so a test sees that the encoder ran; it can refuse.
#pragma once

#include <vector>

#include "codecs/decoder.h"
#include "scanaccess/containers/encoder_interface.h"

class OutputBuffer;

namespace testhost {

class ScriptedDecoder : public IDecoder {
public:
    static void* operator new(size_t size);
    static void operator delete(void* block);

    explicit ScriptedDecoder(std::vector<u8> output, std::vector<u32> runs = {4096});

    bool Reset() override;
    bool Decode(OutputBuffer* window) override;

    // The stream ends (Decode answers true with a partial window) here.
    void EndAt(u64 position) { m_endAt = position; }
    // Decode answers false once the output reaches this position.
    void FailAt(u64 position) { m_failAt = position; }

    u32 Resets() const { return m_resets; }
    u32 Decodes() const { return m_decodes; }
    u64 Produced() const { return m_position; }
    u64 TotalDelivered() const { return m_delivered; }
    u32 LargestWindow() const { return m_largestWindow; }
    const std::vector<u8>& Output() const { return m_output; }

private:
    std::vector<u8> m_output;
    std::vector<u32> m_runs;
    size_t m_nextRun = 0;
    u64 m_position = 0;
    u64 m_endAt = ~0ull;
    u64 m_failAt = ~0ull;
    u32 m_resets = 0;
    u32 m_decodes = 0;
    u64 m_delivered = 0;
    u32 m_largestWindow = 0;
};

class RecordingEncoder : public IEncoder {
public:
    static void* operator new(size_t size);
    static void operator delete(void* block);

    bool Encode(IScanObject* source, IScanObject* target) override;

    bool answer = true;
    u32 calls = 0;
    IScanObject* lastSource = nullptr;
    IScanObject* lastTarget = nullptr;
};

}  // namespace testhost
