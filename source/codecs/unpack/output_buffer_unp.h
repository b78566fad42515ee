// The output stream of a windowed decoder: written bytes go to the caller's
// output window and into a history ring that keeps the last `historySize`
// bytes for back-references behind the codec's own window. The ring is a
// block-sparse object, so it costs memory only as it fills. A decoder that
// keeps its own history makes the stream without the ring: then nothing can
// be read back.
#pragma once

#include "codecs/unpack/base_unp.h"

class CSparseFile;
class OutputBuffer;

class OutputBufferUnp : public BaseUnp {
public:
    // Invalid when the ring cannot be made.
    explicit OutputBufferUnp(u32 historySize, bool keepRing = true);
    ~OutputBufferUnp() override;

    bool Seek(u32 newPosition) override;
    // Bytes still held by the ring, from the position on; the position stays.
    bool Read(void* out, u32 length) override;
    // To the attached window (what does not fit is dropped) and the ring; the
    // position advances by the length even when the ring write fails.
    bool Write(const void* data, u32 length) override;
    // The attached window's full flag.
    bool IsOutputFull() override;

    void Attach(OutputBuffer* window) { m_window = window; }
    void ResetHistory();

    u32 HistorySize() const { return m_historySize; }
    u64 WrittenTotal() const { return m_written; }
    u32 RingFill() const { return m_ringFill; }

private:
    bool RingWrite(const u8* data, u32 length);

    OutputBuffer* m_window;
    CSparseFile* m_ring;
    u32 m_historySize;
    u32 m_writeIndex;
    u32 m_ringFill;
    u64 m_written;
    bool m_keepRing;
};
