// A codec byte stream over its own paged memory of pageSize × pageCount bytes.
#pragma once

#include "codecs/unpack/base_unp.h"

class PageMemStorage;

class PageMemUnp : public BaseUnp {
public:
    // Invalid when the storage cannot be made or the capacity passes 32 bits.
    PageMemUnp(u32 pageSize, u32 pageCount);
    ~PageMemUnp() override;

    // Only up to the written extent.
    bool Seek(u32 newPosition) override;
    bool Read(void* out, u32 length) override;
    // Bounded by the storage's capacity, not by the limit.
    bool Write(const void* data, u32 length) override;

    PageMemStorage* Storage() { return m_storage; }

private:
    PageMemStorage* m_storage;
};
