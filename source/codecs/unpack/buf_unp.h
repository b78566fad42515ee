// A codec byte stream over a caller's memory buffer.
#pragma once

#include "codecs/unpack/base_unp.h"

class BufUnp : public BaseUnp {
public:
    BufUnp(u8* buffer, u32 size);

    bool Seek(u32 newPosition) override;
    bool Read(void* out, u32 length) override;
    bool Write(const void* data, u32 length) override;

private:
    u8* m_buffer;
};
