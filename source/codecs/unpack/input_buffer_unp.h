// A read-only codec byte stream over a decoder input buffer: position 0 is
// the start of the buffer's window.
#pragma once

#include "codecs/unpack/base_unp.h"

class InputBuffer;

class InputBufferUnp : public BaseUnp {
public:
    // The limit is the window size, held at 0xFFFFFFFF for larger windows.
    explicit InputBufferUnp(InputBuffer* input);

    bool Seek(u32 newPosition) override;
    // Fails, and marks the input buffer exhausted, when its window runs out.
    bool Read(void* out, u32 length) override;
    bool Write(const void* data, u32 length) override;

    // One byte, the range decoders' path: the buffered byte when there is one.
    bool ReadByte(u8* out);

private:
    bool Take(u8* out, u32 length);

    InputBuffer* m_input;
};
