/*
 * Implements the bounded string and the matching routines for plain character arrays. Assigning,
 * appending and inserting first ask Grow for room when the string may grow; assigning and
 * appending then store what fits, while inserting is all or nothing. Capacity counts the
 * terminator, so a buffer holds at most capacity - 1 bytes of text, and the methods that change
 * the text keep the stored length and the final zero in step. The array routines at the end also
 * cut to the room, but report only the byte count.
 */
#include "runtime/text/tstring.h"

#include "runtime/memory/copy_bytes.h"

#include <cstdint>
#include <cstring>
#include <strings.h>

namespace {
// Takes 64-bit values so a wide sum or length is compared before narrowing; the result is exact
// when either argument fits 32 bits.
inline u32 Min32(u64 a, u64 b) { return static_cast<u32>(a < b ? a : b); }

}  // namespace

// Flags 0x0101 give owns = 1 and may grow = 1. A buffer passed in is not written here, so whoever
// supplies it must put the terminator in, as TStackString does after this constructor returns.
TString::TString(char* buffer, u32 capacity, u16 flags, u32 maximum, u32 reserve, u32 step)
    : m_owns(static_cast<u8>(flags & 0xFF)),
      m_mayGrow(static_cast<u8>(flags >> 8)),
      m_maximum(maximum),
      m_reserve(reserve),
      m_step(step),
      m_status(STRING_OK),
      m_data(buffer),
      m_capacity(capacity),
      m_length(0) {
    // With no reserve the first block is one step: 256 bytes for THeapString. If that allocation
    // fails the data pointer stays null and the status records it.
    if (!buffer && capacity == 0 && m_owns) Grow(reserve ? reserve : step);
}

TString::~TString() {
    // Inline bytes are not owned, so they are not freed; once Grow has moved the text to the heap
    // the flag is set and the block is released here.
    if (m_owns && m_data) EngineFree(m_data);
    m_data = nullptr;
}

bool TString::Grow(u32 extra) {
    // From 256 bytes with step 256, an extra of 10 gives 512 and an extra of 300 gives 556, unless
    // the maximum is lower.
    u64 add = extra > m_step ? extra : m_step;
    u64 target = static_cast<u64>(m_capacity) + add;
    if (target > m_maximum) target = m_maximum;
    // A fixed string has maximum 0, so its target drops to 0 and it stops here without allocating.
    if (target <= m_capacity) return false;
    char* block = static_cast<char*>(EngineAlloc(static_cast<u32>(target)));
    if (!block) {
        m_status = STRING_NO_MEMORY;
        return false;
    }
    if (m_data) {
        // The extra byte carries the terminator over. The old block is released only after the
        // copy, and a failed allocation above leaves the old text intact.
        memcpy(block, m_data, m_length + 1);
        if (m_owns) EngineFree(m_data);
    } else {
        block[0] = 0;
        m_length = 0;
    }
    m_data = block;
    m_capacity = static_cast<u32>(target);
    m_owns = 1;
    return true;
}

bool TString::Aliases(const void* text) const {
    const char* p = static_cast<const char*>(text);
    // The range covers the whole capacity, not just the text in use.
    return m_data && p >= m_data && p < m_data + m_capacity;
}

bool TString::AssignN(const void* text, u32 length, bool exact) {
    if (!text) {
        SetStatus(STRING_BAD_ARGUMENT);
        return false;
    }
    if (!m_data || m_capacity == 0) return false;
    const char* source = static_cast<const char*>(text);
    // With exact set, zero bytes inside the text are kept; otherwise the copy stops at the first
    // one.
    if (!exact) length = static_cast<u32>(strnlen(source, length));
    // Text inside our own buffer is shorter than the capacity, so it never
    // triggers growth and never dangles.
    if (length >= m_capacity && m_mayGrow) Grow(length - m_length + 1);
    // A fixed 128-byte buffer given 200 bytes keeps 127, ends them with a zero, sets STRING_CUT
    // and returns false. A failed Grow also ends in this cut, but its no-memory status stays.
    u32 count = Min32(length, m_capacity - 1);
    CopyBytes(m_data, source, count);
    m_length = count;
    m_data[count] = 0;
    if (count < length) {
        SetStatus(STRING_CUT);
        return false;
    }
    return true;
}

bool TString::Assign(const char* text) {
    if (!text) {
        SetStatus(STRING_BAD_ARGUMENT);
        return false;
    }
    return AssignN(text, static_cast<u32>(strlen(text)), true);
}

bool TString::AssignString(const TString& other) {
    if (&other == this) return true;
    if (!other.m_data) {
        SetStatus(STRING_BAD_ARGUMENT);
        return false;
    }
    return AssignN(other.m_data, other.m_length, true);
}

bool TString::Append(const char* text, u32 length, bool exact) {
    if (!text) {
        SetStatus(STRING_BAD_ARGUMENT);
        return false;
    }
    if (!m_data || m_capacity == 0) return false;
    if (!exact) length = static_cast<u32>(strnlen(text, length));
    // Equality counts as full because the terminator needs a byte: 5 + 123 does not fit in 128.
    if (static_cast<u64>(length) + m_length >= m_capacity && m_mayGrow) {
        // Appending a piece of ourselves: follow it into the new buffer.
        bool alias = Aliases(text);
        // Grow may free the block that the text points into, so its place is kept as an offset,
        // which stays valid after the move.
        u32 offset = alias ? static_cast<u32>(text - m_data) : 0;
        // The largest length is passed unchanged, since adding 1 would wrap it to 0.
        Grow(length == 0xFFFFFFFFu ? length : length + 1);
        if (alias) text = m_data + offset;
    }
    // Length is at most capacity - 1, so the remaining room cannot go below zero.
    u32 count = Min32(length, m_capacity - 1 - m_length);
    CopyBytes(m_data + m_length, text, count);
    m_length += count;
    m_data[m_length] = 0;
    if (count < length) {
        SetStatus(STRING_CUT);
        return false;
    }
    return true;
}

bool TString::AppendText(const char* text) {
    if (!text) {
        SetStatus(STRING_BAD_ARGUMENT);
        return false;
    }
    return Append(text, static_cast<u32>(strlen(text)), true);
}

// Can only shorten the text; a position equal to the length changes nothing and succeeds.
bool TString::Truncate(u32 position) {
    if (!m_data || position > m_length) return false;
    m_length = position;
    m_data[position] = 0;
    return true;
}

bool TString::Erase(u32 position, u32 count) {
    if (!m_data || static_cast<u64>(position) + count > m_length) return false;
    // Moves the tail with its terminator: erasing 2 bytes at 1 in "abcdef" moves "def" and the
    // zero, 4 bytes, and leaves "adef".
    memmove(m_data + position, m_data + position + count, m_length - position - count + 1);
    m_length -= count;
    return true;
}

bool TString::Insert(u32 position, const char* text) {
    // The position must lie on an existing character, so inserting at the end or into an empty
    // string is refused; appending serves those cases.
    if (!text || !m_data || position >= m_length) {
        SetStatus(STRING_BAD_ARGUMENT);
        return false;
    }
    u32 count = static_cast<u32>(strlen(text));
    // A piece of ourselves moves while the tail is shifted: work from a copy.
    char* copy = nullptr;
    if (Aliases(text)) {
        copy = static_cast<char*>(EngineAlloc(count + 1));
        if (!copy) {
            m_status = STRING_NO_MEMORY;
            return false;
        }
        memcpy(copy, text, count + 1);
        text = copy;
    }
    // Growing by the inserted count is enough, because the current text and its terminator already
    // fit; only the maximum or lack of memory can leave too little room.
    if (static_cast<u64>(m_length) + count + 1 > m_capacity && m_mayGrow) Grow(count);
    bool done = false;
    if (static_cast<u64>(m_length) + count + 1 > m_capacity) {
        SetStatus(STRING_CUT);
    } else {
        // The tail moves before the new bytes go in, or they would overwrite it. Inserting "bc" at
        // 1 in "ad" shifts "d" and the zero to 3, giving "abcd".
        memmove(m_data + position + count, m_data + position, m_length - position + 1);
        memcpy(m_data + position, text, count);
        m_length += count;
        done = true;
    }
    EngineFree(copy);
    return done;
}

bool TString::Overwrite(u32 position, const char* text) {
    if (!text || !m_data) {
        SetStatus(STRING_BAD_ARGUMENT);
        return false;
    }
    // The replaced range must lie inside the present text, so the length and terminator never
    // change here.
    u64 end = static_cast<u64>(position) + strlen(text);
    if (end > m_length) {
        SetStatus(STRING_BAD_ARGUMENT);
        return false;
    }
    if (end >= m_capacity) {
        SetStatus(STRING_CUT);
        return false;
    }
    memmove(m_data + position, text, static_cast<size_t>(end - position));
    return true;
}

bool TString::Equals(const char* text) const {
    if (!text) {
        SetStatus(STRING_BAD_ARGUMENT);
        return false;
    }
    const char* data = CStr();
    // The length is compared first, so a string holding an embedded zero byte never equals a C
    // text. A string without a buffer equals "".
    return strlen(text) == m_length && memcmp(data, text, m_length) == 0;
}

bool TString::EqualsString(const TString& other) const {
    return m_length == other.m_length && memcmp(CStr(), other.CStr(), m_length) == 0;
}

bool TString::MatchesAt(u32 position, const char* text) const {
    if (!text || !m_data) return false;
    u64 count = strlen(text);
    // An empty text matches at any position up to and including the length.
    if (position + count > m_length) return false;
    return memcmp(m_data + position, text, static_cast<size_t>(count)) == 0;
}

// A null text sorts before every string, a string without a buffer before
// every text; neither ever compares equal.
int TString::Compare(const char* text) const {
    if (!text || !m_data) {
        SetStatus(STRING_BAD_ARGUMENT);
        return text ? -1 : 1;
    }
    // Stops at the first zero byte, so text after an embedded zero is ignored here, though
    // EqualsString counts it.
    return strcmp(m_data, text);
}

int TString::CompareNoCase(const char* text) const {
    if (!text || !m_data) {
        SetStatus(STRING_BAD_ARGUMENT);
        return text ? -1 : 1;
    }
    return strcasecmp(m_data, text);
}

// False for a null text or a missing buffer too, so a false result does not prove the opposite
// order.
bool TString::LessThan(const char* text) const {
    if (!text || !m_data) {
        SetStatus(STRING_BAD_ARGUMENT);
        return false;
    }
    return strcmp(m_data, text) < 0;
}

// The position is both the lower bound of the search, in either direction, and the result; it is
// left unchanged when nothing matches.
const char* TString::FindAnyOf(const char* set, u32* position, bool last) const {
    if (!set || !position || !m_data || *position >= m_length) return nullptr;
    if (!last) {
        for (u32 i = *position; i < m_length; ++i) {
            // Zero bytes are skipped first because strchr would match them against the terminator
            // of the set.
            if (m_data[i] && strchr(set, m_data[i])) {
                *position = i;
                return m_data + i;
            }
        }
        return nullptr;
    }
    // The test comes before the decrement takes effect in the body: with length 5 and position 2
    // it visits 4, 3 and 2, then stops.
    for (u32 i = m_length; i-- > *position;) {
        if (m_data[i] && strchr(set, m_data[i])) {
            *position = i;
            return m_data + i;
        }
    }
    return nullptr;
}

const char* TString::FindChar(char c, u32* position) const {
    if (!position || !m_data || *position >= m_length) return nullptr;
    // Searching for a zero byte finds one embedded in the text, not the terminator.
    const void* hit = memchr(m_data + *position, c, m_length - *position);
    if (!hit) return nullptr;
    *position = static_cast<u32>(static_cast<const char*>(hit) - m_data);
    return static_cast<const char*>(hit);
}

const char* TString::FindLastChar(char c, u32* position) const {
    // Unlike FindChar, a position equal to the length is accepted, so a search for zero can return
    // the terminator even in an empty string.
    if (!position || !m_data || *position > m_length) return nullptr;
    if (c == 0) {
        *position = m_length;
        return m_data + m_length;
    }
    for (u32 i = m_length; i-- > *position;) {
        if (m_data[i] == c) {
            *position = i;
            return m_data + i;
        }
    }
    return nullptr;
}

char TString::LastChar() const { return (m_data && m_length) ? m_data[m_length - 1] : 0; }

bool operator==(const TString& a, const char* b) { return a.Equals(b); }
bool operator==(const char* a, const TString& b) { return b.Equals(a); }
bool operator==(const TString& a, const TString& b) { return a.EqualsString(b); }

u32 CopyBounded(char* out, u32 outSize, const char* text, u32 length) {
    if (!out || outSize == 0) return 0;
    if (!text) {
        out[0] = 0;
        return 0;
    }
    // A length of 0 means the whole terminated text, not an empty copy.
    if (length == 0) length = static_cast<u32>(strlen(text));
    u32 count = Min32(length, outSize - 1);
    memmove(out, text, count);
    out[count] = 0;
    return count;
}

u32 CopyBoundedN(char* out, u32 outSize, const char* text, u32 count, u32 length) {
    if (!out || outSize == 0) return 0;
    if (!text) {
        out[0] = 0;
        return 0;
    }
    if (length == 0) length = static_cast<u32>(strlen(text));
    // The smallest limit wins: count 10, length 20 and an 8-byte destination copy 7 bytes. A count
    // of 0 yields an empty string.
    u32 n = Min32(Min32(count, length), outSize - 1);
    memmove(out, text, n);
    out[n] = 0;
    return n;
}

namespace {
// Appends exactly `count` bytes (cut to the room) at `position`, 0 meaning the
// end of the buffer's text.
u32 AppendAt(char* buffer, u32 bufferSize, const char* text, u32 position, u32 count) {
    u32 end = static_cast<u32>(strnlen(buffer, bufferSize));
    if (end == bufferSize) {
        // No terminator inside the buffer: end it at its last byte.
        buffer[bufferSize - 1] = 0;
        end = bufferSize - 1;
    }
    if (position == 0) position = end;
    if (position >= bufferSize) return 0;
    // With "abcde" in 8 bytes and 5 more to add at the end, only 8 - 1 - 5 = 2 are copied. A
    // position inside the text overwrites from there, and the new terminator drops what followed.
    u32 n = Min32(count, bufferSize - 1 - position);
    memmove(buffer + position, text, n);
    buffer[position + n] = 0;
    return n;
}
}  // namespace

u32 AppendBounded(char* buffer, u32 bufferSize, const char* text, u32 position, u32 count) {
    if (!buffer || bufferSize == 0 || !text) return 0;
    if (count == 0) count = static_cast<u32>(strlen(text));
    return AppendAt(buffer, bufferSize, text, position, count);
}

u32 AppendBoundedN(char* buffer, u32 bufferSize, const char* text, u32 count, u32 position,
                   u32 limit) {
    if (!buffer || bufferSize == 0 || !text) return 0;
    // Here 0 in the limit stands for the text's length, while a count of 0 copies nothing; in
    // AppendBounded a count of 0 means the whole text.
    if (limit == 0) limit = static_cast<u32>(strlen(text));
    return AppendAt(buffer, bufferSize, text, position, Min32(count, limit));
}
