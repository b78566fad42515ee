/*
 * Keeps options as a value with a byte width and logs the reads, sets and clears made through the
 * store interface. Tests prepare and inspect the same table through Set, Remove, Value and Width,
 * which leave those logs alone.
 */
#include "host/services/test_option_store.h"

#include <gtest/gtest.h>

#include <cstring>

namespace testhost {

// The first character ends up in the top byte: "ABCD" gives 0x41424344. Exactly four characters
// are read.
u32 FourCC(const char* code) {
    u32 value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<u8>(code[i]);
    return value;
}

void TestOptionStore::Unused0() { ADD_FAILURE() << "option store slot 0 is not called by the library"; }
void TestOptionStore::Unused5() { ADD_FAILURE() << "option store slot 5 is not called by the library"; }
void TestOptionStore::Unused7() { ADD_FAILURE() << "option store slot 7 is not called by the library"; }

// Misses are logged as well, and null storage only asks whether the option exists. Storage must
// hold the full width: 0x12345678 with width 2 writes the bytes 78 56.
bool TestOptionStore::Read(u32 option, void* storage) {
    m_reads.push_back(option);
    auto found = m_options.find(option);
    if (found == m_options.end()) return false;
    // Little-endian: the low bytes of the value in the option's width.
    if (storage) memcpy(storage, &found->second.value, found->second.width);
    return true;
}

bool TestOptionStore::GetOption(u32 option, void* storage) { return Read(option, storage); }

bool TestOptionStore::GetByteOption(u32 option, void* storage) { return Read(option, storage); }

void TestOptionStore::SetOption(u32 option, u32 value) {
    m_sets.emplace_back(option, value);
    auto found = m_options.find(option);
    // An existing option keeps its width, so later reads write no more bytes than before; a new
    // one gets 4.
    u32 width = found == m_options.end() ? 4 : found->second.width;
    m_options[option] = Option{value, width};
}

void TestOptionStore::ClearOption(u32 option) {
    m_clears.push_back(option);
    m_options.erase(option);
}

bool TestOptionStore::GetInteger(u32 option, i32* out) {
    m_reads.push_back(option);
    auto found = m_options.find(option);
    if (found == m_options.end()) return false;
    // Ignores the width and takes the low 32 bits, so 0xFFFFFFFF reads as -1.
    if (out) *out = static_cast<i32>(found->second.value);
    return true;
}

TestOptionStore& TestOptionStore::Set(u32 option, u64 value, u32 width) {
    EXPECT_TRUE(width == 1 || width == 2 || width == 4 || width == 8) << "option width " << width;
    // A bad width fails the test but is stored as 4, so Read never copies past the 8-byte value.
    if (width != 1 && width != 2 && width != 8) width = 4;
    m_options[option] = Option{value, width};
    return *this;
}

TestOptionStore& TestOptionStore::SetPointer(u32 option, const void* pointer) {
    return Set(option, reinterpret_cast<uintptr_t>(pointer), sizeof(void*));
}

TestOptionStore& TestOptionStore::Remove(u32 option) {
    m_options.erase(option);
    return *this;
}

TestOptionStore& TestOptionStore::AddCode(u32 code) {
    m_codes.insert(code);
    return *this;
}

TestOptionStore& TestOptionStore::RemoveCode(u32 code) {
    m_codes.erase(code);
    return *this;
}

// A missing option gives 0, just like a stored zero; Width tells them apart, being 0 only when the
// option is missing.
u64 TestOptionStore::Value(u32 option) const {
    auto found = m_options.find(option);
    return found == m_options.end() ? 0 : found->second.value;
}

u32 TestOptionStore::Width(u32 option) const {
    auto found = m_options.find(option);
    return found == m_options.end() ? 0 : found->second.width;
}

}  // namespace testhost
