// Bounded strings: a buffer of known capacity that lives inside the object,
// comes from the host allocator, or starts inside and moves to the heap when
// it grows, always up to a maximum. An operation that would overflow cuts the
// text and records it in a sticky status instead of failing hard.
#pragma once

#include <cstddef>

#include "runtime/memory/host_allocator.h"
#include "runtime/types.h"

// Storage-policy root: class-level allocation and release go to the host
// allocator.
class TStringMemoryInterface {
public:
    virtual ~TStringMemoryInterface() {}

    static void* operator new(size_t size) noexcept { return EngineAlloc(static_cast<u32>(size)); }
    static void operator delete(void* block) noexcept { EngineFree(block); }
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
    static void* operator new[](size_t) = delete;
    static void operator delete[](void*) = delete;
};

enum TStringStatus : u32 {
    STRING_OK = 0,
    STRING_CUT = 1,           // text cut to the capacity
    STRING_BAD_ARGUMENT = 2,  // null argument or position out of range
    STRING_NO_MEMORY = 3,     // sticky: never replaced by 1 or 2
};

// Construction flags: low byte "owns buffer", high byte "may grow".
enum : u16 {
    STRING_OWNS = 0x0001,
    STRING_MAY_GROW = 0x0100,
};

class TString : public TStringMemoryInterface {
public:
    TString(char* buffer, u32 capacity, u16 flags, u32 maximum, u32 reserve, u32 step);
    ~TString() override;

    TString(const TString&) = delete;
    TString& operator=(const TString&) = delete;

    // Enlarges the buffer by the larger of the step and `extra`, up to the
    // maximum; false when nothing was gained (status 3 when memory ran out).
    bool Grow(u32 extra);

    bool AssignN(const void* text, u32 length, bool exact);
    bool Assign(const char* text);
    TString& operator=(const char* text) {
        Assign(text);
        return *this;
    }
    bool AssignString(const TString& other);

    bool Append(const char* text, u32 length, bool exact);
    bool AppendChar(char c) { return Append(&c, 1, true); }
    bool AppendText(const char* text);

    bool Truncate(u32 position);
    bool Erase(u32 position, u32 count);
    bool Insert(u32 position, const char* text);
    bool Overwrite(u32 position, const char* text);

    bool Equals(const char* text) const;
    bool EqualsString(const TString& other) const;
    bool MatchesAt(u32 position, const char* text) const;
    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;
    bool LessThan(const char* text) const;
    bool LessThan(const TString& other) const { return LessThan(other.m_data); }

    const char* FindAnyOf(const char* set, u32* position, bool last) const;
    const char* FindChar(char c, u32* position) const;
    const char* FindLastChar(char c, u32* position) const;
    char LastChar() const;

    // The text; "" when there is no buffer.
    const char* CStr() const { return m_data ? m_data : ""; }
    char* Data() { return m_data; }
    const char* Data() const { return m_data; }
    u32 Length() const { return m_length; }
    u32 Capacity() const { return m_capacity; }
    u32 Status() const { return m_status; }
    bool OwnsBuffer() const { return m_owns != 0; }
    bool MayGrow() const { return m_mayGrow != 0; }
    u32 Maximum() const { return m_maximum; }

protected:
    void SetStatus(u32 status) const {
        if (m_status != STRING_NO_MEMORY) m_status = status;
    }
    // True when `text` points into the current buffer.
    bool Aliases(const void* text) const;

private:
    u8 m_owns;
    u8 m_mayGrow;
    u32 m_maximum;
    u32 m_reserve;
    u32 m_step;
    mutable u32 m_status;
    char* m_data;
    u32 m_capacity;
    u32 m_length;
};

bool operator==(const TString& a, const char* b);
bool operator==(const char* a, const TString& b);
bool operator==(const TString& a, const TString& b);
inline bool operator!=(const TString& a, const char* b) { return !(a == b); }
inline bool operator!=(const char* a, const TString& b) { return !(a == b); }
inline bool operator!=(const TString& a, const TString& b) { return !(a == b); }

class TStringEx : public TString {
public:
    TStringEx(char* buffer, u32 capacity, u16 flags, u32 maximum, u32 reserve, u32 step)
        : TString(buffer, capacity, flags, maximum, reserve, step) {}
    using TString::operator=;
};

// A string whose buffer comes from the host allocator: 256 bytes at once,
// growing up to 0xFFFF bytes.
class THeapString : public TStringEx {
public:
    THeapString() : TStringEx(nullptr, 0, STRING_OWNS | STRING_MAY_GROW, 0xFFFF, 0, 256) {}
    using TString::operator=;
};

// A string over N inline bytes; fixed unless built to grow.
template <u32 N>
class TStackString : public TStringEx {
    static_assert(N >= 1, "a stack string needs room for its terminator");

public:
    TStackString() : TStringEx(m_inline, N, 0, 0, 0, 256) { m_inline[0] = 0; }
    explicit TStackString(const char* text) : TStackString() { Assign(text); }
    // Starts in the inline bytes and moves to the heap up to `maximum` bytes.
    TStackString(bool mayGrow, u32 maximum)
        : TStringEx(m_inline, N, mayGrow ? STRING_MAY_GROW : 0, maximum, 0, 256) {
        m_inline[0] = 0;
    }
    using TString::operator=;

private:
    char m_inline[N];
};

template <u32 N, u32 M>
class TGrowableString : public TStackString<N> {
public:
    TGrowableString() : TStackString<N>(true, M) {}
    explicit TGrowableString(const char* text) : TStackString<N>(true, M) { this->Assign(text); }
    using TString::operator=;
};

// Bounded routines on plain character arrays. Each returns the number of bytes
// copied and terminates the destination; a null destination, a zero size or a
// null source gives 0.
u32 CopyBounded(char* out, u32 outSize, const char* text, u32 length);
u32 CopyBoundedN(char* out, u32 outSize, const char* text, u32 count, u32 length);
// A position of 0 means the current end of the buffer's text.
u32 AppendBounded(char* buffer, u32 bufferSize, const char* text, u32 position, u32 count);
u32 AppendBoundedN(char* buffer, u32 bufferSize, const char* text, u32 count, u32 position,
                   u32 limit);
