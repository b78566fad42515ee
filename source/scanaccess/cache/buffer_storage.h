// An owned byte buffer from the host allocator with a fill mark. The owner
// appends n bytes at Data() + Used() only while Used() + n <= Capacity(), then
// advances the mark with SetUsed.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CBufferStorage : public MemoryBase {
public:
    // No buffer: null data, nothing used, capacity 0.
    CBufferStorage() : m_data(nullptr), m_used(0), m_capacity(0) {}
    // A buffer of `size` bytes; test Data() for success.
    explicit CBufferStorage(u32 size);
    ~CBufferStorage() override { Free(); }
    CBufferStorage(const CBufferStorage&) = delete;
    CBufferStorage& operator=(const CBufferStorage&) = delete;

    // Frees the old buffer and takes a new one of `size` bytes; the mark goes
    // to 0 in every case. False (and capacity 0) when the allocator refuses.
    bool Allocate(u32 size);
    // Gives the buffer back; the capacity becomes 0, the mark stays.
    void Free();

    u8* Data() const { return m_data; }
    u32 Used() const { return m_used; }
    void SetUsed(u32 used) { m_used = used; }
    u32 Capacity() const { return m_capacity; }

private:
    u8* m_data;
    u32 m_used;
    u32 m_capacity;
};
