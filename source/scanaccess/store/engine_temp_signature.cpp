/*
 * Rebuilds the 31 signature bytes from their masked form, and checks an object's head by comparing
 * it with such a rebuilt copy.
 */
#include "scanaccess/store/engine_temp_signature.h"

#include <cstring>

#include "scanaccess/objects/scan_object_interface.h"

void BuildEngineTempFileSignature(u8* out) {
    if (!out) return;
    for (u32 i = 0; i < EngineTempFileSignatureLength - 1; ++i) {
        // XOR with the same mask byte undoes MaskAt: i = 5 uses kMask[1], 0xC3, both times.
        out[i] = engine_temp_signature::kMaskedText.bytes[i] ^ engine_temp_signature::kMask[i % 4];
    }
    out[EngineTempFileSignatureLength - 1] = 0;
}

bool HasEngineTempFileSignature(IScanObject* object) {
    if (!object) return false;
    u8 found[EngineTempFileSignatureLength];
    u64 done = 0;
    // A failed or short read ends here, so the comparison never sees unset bytes of found.
    if (!object->Read(0, found, EngineTempFileSignatureLength, &done) || done != EngineTempFileSignatureLength) {
        return false;
    }
    u8 expected[EngineTempFileSignatureLength];
    BuildEngineTempFileSignature(expected);
    // The text holds no 0 byte, so a NUL in the file before it ends fails
    // the comparison.
    return memcmp(found, expected, EngineTempFileSignatureLength) == 0;
}
