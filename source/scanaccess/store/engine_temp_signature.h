// The signature at offset 0 of every temporary file of the protected store:
// a fixed 30-character text and a NUL, 31 bytes. The text is kept masked
// with a 4-byte repeating XOR mask and unmasked only to write or compare it.
// The writer and the check both take it from here.
#pragma once

#include "runtime/types.h"

class IScanObject;

const u32 EngineTempFileSignatureLength = 31;

namespace engine_temp_signature {

constexpr u8 kMask[4] = {0x5A, 0xC3, 0x96, 0x3E};

constexpr u8 MaskAt(const char* text, u32 i) {
    return static_cast<u8>(static_cast<u8>(text[i]) ^ kMask[i % 4]);
}

// The masked text, 30 bytes; the NUL is not stored.
struct MaskedText {
    u8 bytes[EngineTempFileSignatureLength - 1];
};

constexpr MaskedText MaskText(const char* text) {
    MaskedText masked{};
    for (u32 i = 0; i < EngineTempFileSignatureLength - 1; ++i) masked.bytes[i] = MaskAt(text, i);
    return masked;
}

constexpr u32 TextLength(const char* text) {
    u32 n = 0;
    while (text[n]) ++n;
    return n;
}

// The text, evaluated at compile time so that only its masked form is in
// the library.
constexpr MaskedText kMaskedText = MaskText("SCANCORE-PROTECTED-TEMP-STORE!");
static_assert(TextLength("SCANCORE-PROTECTED-TEMP-STORE!") == EngineTempFileSignatureLength - 1,
              "the signature text has 30 characters");

}  // namespace engine_temp_signature

// Writes the 31 signature bytes (text and NUL) to `out`.
void BuildEngineTempFileSignature(u8* out);

// True when the object's first 31 bytes are the signature: a read of 31
// bytes at offset 0 delivers all 31, bytes 0 to 29 are the text and byte 30
// is 0. Null gives false.
bool HasEngineTempFileSignature(IScanObject* object);
