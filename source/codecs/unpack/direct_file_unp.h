// A codec byte stream over a window [base, base + size) of an engine file.
#pragma once

#include "codecs/unpack/base_unp.h"

class File;

class DirectFileUnp : public BaseUnp {
public:
    // Stays valid without a file; every operation then fails.
    DirectFileUnp(File* file, u32 base, u32 size);

    bool Seek(u32 newPosition) override;
    // Both succeed only when the file moved the whole length.
    bool Read(void* out, u32 length) override;
    bool Write(const void* data, u32 length) override;

private:
    bool SeekFile();

    u32 m_base;
    u32 m_size;
    File* m_file;
};
