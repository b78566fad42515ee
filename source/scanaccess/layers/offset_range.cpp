#include "scanaccess/layers/offset_range.h"

#include <cstdint>

void COffsetRange::Clear() {
    m_valid = 0;
    m_start = 0;
    m_length = 0;
}

bool COffsetRange::SetValid(bool valid) {
    // The end must stay representable, so start + length never wraps.
    if (valid && m_start >= 0 && m_length >= 0 && m_length <= INT64_MAX - m_start) {
        m_valid = 1;
        return true;
    }
    Clear();
    return false;
}

bool COffsetRange::CopyFrom(const COffsetRange& other) {
    m_valid = other.m_valid;
    m_start = other.m_start;
    m_length = other.m_length;
    return IsValid();
}

bool COffsetRange::Assign(i64 start, i64 length) {
    m_start = start;
    m_length = length;
    return SetValid(true);
}

bool COffsetRange::AssignStartEnd(i64 start, i64 end) {
    if (!Assign(start, 0)) return false;
    return SetEnd(end);
}

bool COffsetRange::SetEnd(i64 end) {
    if (!m_valid || end < m_start) {
        Clear();
        return false;
    }
    m_length = end - m_start;
    return SetValid(true);
}

bool COffsetRange::SetLength(i64 length) {
    if (!m_valid) {
        Clear();
        return false;
    }
    m_length = length;
    return SetValid(true);
}

bool COffsetRange::StartsNotAfter(const COffsetRange& other) const {
    return m_valid && m_start <= other.m_start;
}

bool COffsetRange::Equals(const COffsetRange& other) const {
    if (!m_valid || !other.m_valid) return !m_valid && !other.m_valid;
    return m_start == other.m_start && m_length == other.m_length;
}

bool COffsetRange::Distance(const COffsetRange& later, i64* out) const {
    if (!out || !m_valid || !later.m_valid || !StartsNotAfter(later)) return false;
    *out = later.m_start - m_start;
    return true;
}

bool COffsetRange::Contains(const COffsetRange& inner) const {
    return IsNonEmpty() && inner.IsNonEmpty() && m_start <= inner.m_start && inner.GetEnd() <= GetEnd();
}

bool COffsetRange::ContainsOffset(i64 offset) const {
    return IsNonEmpty() && m_start <= offset && offset < GetEnd();
}

bool COffsetRange::ContainsPosition(i64 position) const {
    return m_valid && m_start <= position && position <= GetEnd();
}

bool COffsetRange::TrimFront(i64 delta) {
    if (!m_valid || delta < 0) {
        Clear();
        return false;
    }
    if (delta == 0) return true;
    if (delta > m_length) {
        Clear();
        return false;
    }
    m_start += delta;
    m_length -= delta;
    return SetValid(true);
}

bool COffsetRange::OrderByStart(const COffsetRange** a, const COffsetRange** b) {
    if (!a || !b || !*a || !*b || !(*a)->IsValid() || !(*b)->IsValid()) return false;
    if (!(*a)->StartsNotAfter(**b)) {
        const COffsetRange* t = *a;
        *a = *b;
        *b = t;
    }
    return true;
}

bool COffsetRange::Touches(const COffsetRange& a, const COffsetRange& b) {
    if (!a.IsValid() || !b.IsValid()) return false;
    if (a.IsEmpty() || b.IsEmpty()) return true;
    const COffsetRange* first = &a;
    const COffsetRange* second = &b;
    OrderByStart(&first, &second);
    return second->GetStart() <= first->GetEnd();
}

bool COffsetRange::Overlaps(const COffsetRange& a, const COffsetRange& b) {
    if (!a.IsNonEmpty() || !b.IsNonEmpty()) return false;
    const COffsetRange* first = &a;
    const COffsetRange* second = &b;
    OrderByStart(&first, &second);
    return second->GetStart() < first->GetEnd();
}

bool COffsetRange::Merge(const COffsetRange& other) {
    if (!Touches(*this, other)) return false;
    if (other.IsEmpty()) return true;
    if (IsEmpty()) return CopyFrom(other);
    i64 start = m_start < other.m_start ? m_start : other.m_start;
    i64 end = GetEnd() > other.GetEnd() ? GetEnd() : other.GetEnd();
    return AssignStartEnd(start, end);
}

bool COffsetRange::Intersect(const COffsetRange& other) {
    if (!m_valid || !other.m_valid) {
        Clear();
        return false;
    }
    const COffsetRange* first = this;
    const COffsetRange* second = &other;
    OrderByStart(&first, &second);
    i64 start = second->GetStart();
    i64 end = first->GetEnd() < second->GetEnd() ? first->GetEnd() : second->GetEnd();
    if (end < start) end = start;
    AssignStartEnd(start, end);
    return SetValid(true);
}

bool COffsetRange::Subtract(const COffsetRange& other) {
    if (!m_valid || !other.m_valid) {
        Clear();
        return false;
    }
    if (!Overlaps(*this, other)) return true;
    if (other.Contains(*this)) return SetLength(0);
    COffsetRange common(other);
    common.Intersect(*this);
    bool ok;
    if (common.GetStart() > m_start) {
        // A tail can go; a piece strictly inside would leave two ranges.
        ok = common.GetEnd() == GetEnd() && SetLength(common.GetStart() - m_start);
    } else {
        ok = common.GetEnd() < GetEnd() && TrimFront(common.GetLength());
    }
    if (!ok) {
        Clear();
        return false;
    }
    return SetValid(true);
}
