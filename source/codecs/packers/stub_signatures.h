// Recognising a packer's decompression stub by a few fixed bytes at known
// offsets, and making the matching codec.
#pragma once

#include "runtime/types.h"

class BaseUnp;
class PEUnpacker;

// One entry: the low `length` bytes (1 to 4) of the little-endian u32 at
// base + offset must equal value. A list ends with an entry of length 0.
struct StubSignature {
    u8 length;
    i32 offset;
    u32 value;
};

// A table of these ends with a null list.
struct StubSignatureRecord {
    const StubSignature* list;
    u8 type;  // UnpackerCodecType
    u8 variant;
};

// The stream's position is left where the last read ended.
bool MatchStubSignature(const StubSignature* list, BaseUnp* stream, u32 base);
// Index of the first matching record, -1 when none matches.
int FindStubSignature(const StubSignatureRecord* table, BaseUnp* stream, u32 base);

extern const StubSignatureRecord kBRIEFLZStubs[];
extern const StubSignatureRecord kJCALG1Stubs[];
extern const StubSignatureRecord kCRC32Stubs[];
extern const StubSignatureRecord kFFCEStubs[];
extern const StubSignatureRecord kAPLIB4Stubs[];

// The codec of the first matching record, its variant set; null when no
// record matches or memory runs out.
PEUnpacker* DetectBRIEFLZCodec(BaseUnp* stream, u32 base);
PEUnpacker* DetectJCALG1Codec(BaseUnp* stream, u32 base);
PEUnpacker* DetectCRC32Codec(BaseUnp* stream, u32 base);
PEUnpacker* DetectFFCECodec(BaseUnp* stream, u32 base);
PEUnpacker* DetectAPLIB4Codec(BaseUnp* stream, u32 base);
