// A byte range on signed 64-bit offsets with validity tracking, and the set
// operations the content layers need. A range is valid only with a
// non-negative start and length whose end still fits 63 bits; every
// validating operation that fails clears the range (invalid, start 0,
// length 0).
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class COffsetRange : public MemoryBase {
public:
    COffsetRange() : m_valid(0), m_start(0), m_length(0) {}
    COffsetRange(i64 start, i64 length) : m_valid(0), m_start(0), m_length(0) { Assign(start, length); }
    COffsetRange(const COffsetRange& other) : MemoryBase(), m_valid(other.m_valid), m_start(other.m_start), m_length(other.m_length) {}
    COffsetRange& operator=(const COffsetRange& other) {
        CopyFrom(other);
        return *this;
    }

    void Clear();
    bool SetValid(bool valid);
    bool CopyFrom(const COffsetRange& other);
    bool Assign(i64 start, i64 length);
    bool AssignStartEnd(i64 start, i64 end);
    bool SetEnd(i64 end);
    bool SetLength(i64 length);

    i64 GetStart() const { return m_valid ? m_start : 0; }
    i64 GetEnd() const { return m_valid ? m_start + m_length : 0; }
    i64 GetLength() const { return m_valid ? m_length : 0; }
    // The last byte's offset; 0 for an invalid or empty range.
    i64 GetLast() const { return IsNonEmpty() ? m_start + m_length - 1 : 0; }

    bool IsValid() const { return m_valid != 0; }
    bool IsEmpty() const { return m_valid && m_length == 0; }
    bool IsNonEmpty() const { return m_valid && m_length > 0; }

    bool StartsNotAfter(const COffsetRange& other) const;
    bool Equals(const COffsetRange& other) const;
    bool NotEquals(const COffsetRange& other) const { return !Equals(other); }
    bool Distance(const COffsetRange& later, i64* out) const;
    bool Contains(const COffsetRange& inner) const;
    bool ContainsOffset(i64 offset) const;
    bool ContainsPosition(i64 position) const;
    bool TrimFront(i64 delta);

    static bool OrderByStart(const COffsetRange** a, const COffsetRange** b);
    static bool Touches(const COffsetRange& a, const COffsetRange& b);
    static bool Overlaps(const COffsetRange& a, const COffsetRange& b);

    bool Merge(const COffsetRange& other);
    bool Intersect(const COffsetRange& other);
    bool Subtract(const COffsetRange& other);

private:
    u8 m_valid;
    i64 m_start;
    i64 m_length;
};
