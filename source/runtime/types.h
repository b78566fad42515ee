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

static_assert(sizeof(void*) == 4, "scancore is built for 32-bit x86");

// Split and join the two 32-bit words of a 64-bit offset or size (low word first).
inline u64 JoinWords(u32 low, u32 high) { return (static_cast<u64>(high) << 32) | low; }
inline u32 LowWord(u64 value) { return static_cast<u32>(value); }
inline u32 HighWord(u64 value) { return static_cast<u32>(value >> 32); }
