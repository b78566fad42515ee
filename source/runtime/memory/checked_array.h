// A growable array of plain values in engine-allocated memory. Every growth
// is checked: a size whose byte count does not fit 31 bits, or a failed
// allocation, answers false and leaves the array as it was.
#pragma once

#include <cstring>
#include <type_traits>

#include "runtime/memory/host_allocator.h"
#include "runtime/types.h"

template <class T>
class TCheckedArray {
    static_assert(std::is_trivially_copyable<T>::value, "TCheckedArray holds plain values");

public:
    // Largest byte count the array asks the allocator for.
    static const u32 kMaxBytes = 0x7FFFFFFF;

    TCheckedArray() : m_data(nullptr), m_count(0), m_capacity(0) {}
    ~TCheckedArray() { Free(); }
    TCheckedArray(const TCheckedArray&) = delete;
    TCheckedArray& operator=(const TCheckedArray&) = delete;

    u32 Count() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    T& operator[](u32 index) { return m_data[index]; }
    const T& operator[](u32 index) const { return m_data[index]; }

    // Room for at least `count` elements.
    bool Reserve(u64 count) {
        if (count <= m_capacity) return true;
        const u64 limit = kMaxBytes / sizeof(T);
        if (count > limit) return false;
        u64 grown = static_cast<u64>(m_capacity) * 2;
        if (grown < 8) grown = 8;
        if (grown < count) grown = count;
        if (grown > limit) grown = count;
        void* block = EngineRealloc(m_data, static_cast<u32>(grown * sizeof(T)),
                                    static_cast<u32>(m_count * sizeof(T)));
        if (!block) return false;
        m_data = static_cast<T*>(block);
        m_capacity = static_cast<u32>(grown);
        return true;
    }

    bool Append(const T& value) { return Insert(m_count, &value, 1); }

    bool AppendRange(const T* values, u64 count) { return Insert(m_count, values, count); }

    // Inserts `count` values before `index` (index <= Count()).
    bool Insert(u32 index, const T* values, u64 count) {
        if (index > m_count) return false;
        if (count == 0) return true;
        if (!values) return false;
        u64 total = static_cast<u64>(m_count) + count;
        if (!Reserve(total)) return false;
        memmove(m_data + index + count, m_data + index, (m_count - index) * sizeof(T));
        memcpy(m_data + index, values, static_cast<size_t>(count) * sizeof(T));
        m_count = static_cast<u32>(total);
        return true;
    }

    // Grows with zero-filled values or shrinks to `count`.
    bool Resize(u64 count) {
        if (count <= m_count) {
            m_count = static_cast<u32>(count);
            return true;
        }
        if (!Reserve(count)) return false;
        memset(m_data + m_count, 0, static_cast<size_t>(count - m_count) * sizeof(T));
        m_count = static_cast<u32>(count);
        return true;
    }

    // Removes `count` values from `index`; a range past the end removes up to it.
    void Remove(u32 index, u32 count) {
        if (index >= m_count) return;
        if (count > m_count - index) count = m_count - index;
        memmove(m_data + index, m_data + index + count, (m_count - index - count) * sizeof(T));
        m_count -= count;
    }

    void Clear() { m_count = 0; }

    void Swap(TCheckedArray& other) {
        T* data = m_data;
        u32 count = m_count;
        u32 capacity = m_capacity;
        m_data = other.m_data;
        m_count = other.m_count;
        m_capacity = other.m_capacity;
        other.m_data = data;
        other.m_count = count;
        other.m_capacity = capacity;
    }

    void Free() {
        EngineFree(m_data);
        m_data = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

private:
    T* m_data;
    u32 m_count;
    u32 m_capacity;
};
