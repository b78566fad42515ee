// Fixed-width integer names used across the library.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

// The product is the 32-bit x86 library; the development build for the
// machine's own architecture compiles the same sources with wider addresses.
#if defined(__i386__)
#define SCANCORE_HOST_LAYOUT 1
static_assert(sizeof(void*) == 4, "the product is built for 32-bit x86");
#endif

// A check of a layout the host sees (record sizes and offsets, 4-byte
// pointers): it holds in the product, whose layouts are fixed, and is not
// compiled in the development build.
#if defined(SCANCORE_HOST_LAYOUT)
#define HOST_LAYOUT_ASSERT(...) static_assert(__VA_ARGS__)
#else
#define HOST_LAYOUT_ASSERT(...) static_assert(true, "")
#endif

// addr_word: a word that carries an address (query values and table words of
// the database, records handed to the host, the machine's registers and queues
// that hold pointers). Exactly u32 in the product, so every layout and slot
// signature stays as it is; wide enough for an address in the development
// build. Every conversion between an address and an integer goes through
// AddressWord and WordAddress, never through a cast of its own.
#if defined(SCANCORE_HOST_LAYOUT)
typedef u32 addr_word;
#else
typedef uintptr_t addr_word;
#endif
inline addr_word AddressWord(const void* address) {
    return static_cast<addr_word>(reinterpret_cast<uintptr_t>(address));
}
template <class R, class... A>
inline addr_word AddressWord(R (*function)(A...)) {
    return static_cast<addr_word>(reinterpret_cast<uintptr_t>(function));
}
template <class T = void>
inline T* WordAddress(addr_word word) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(word));
}
#if !defined(SCANCORE_HOST_LAYOUT)
// In the development build no address passes through a 32-bit word: a u32
// handed to WordAddress is a truncated address and does not compile.
template <class T = void>
T* WordAddress(u32 word) = delete;
#endif

// Split and join the two 32-bit words of a 64-bit offset or size (low word first).
inline u64 JoinWords(u32 low, u32 high) { return (static_cast<u64>(high) << 32) | low; }
inline u32 LowWord(u64 value) { return static_cast<u32>(value); }
inline u32 HighWord(u64 value) { return static_cast<u32>(value >> 32); }
