// A codec byte stream over a window [offset, offset + size) of a file buffer.
#pragma once

#include "codecs/unpack/base_unp.h"

class FileBuffer;

class FileUnp : public BaseUnp {
public:
    // Invalid without a file buffer or when offset + size passes 32 bits.
    FileUnp(FileBuffer* file, u32 offset, u32 size);

    bool Seek(u32 newPosition) override;
    bool Read(void* out, u32 length) override;
    bool Write(const void* data, u32 length) override;

private:
    FileBuffer* m_file;
};
