#include "codecs/packers/stub_signatures.h"

#include "codecs/packers/aplib_codec.h"
#include "codecs/unpack/base_unp.h"
#include "codecs/packers/brieflz_codec.h"
#include "codecs/unpack/crc32_codec.h"
#include "codecs/packers/ffce_codec.h"
#include "codecs/packers/jcalg1_codec.h"
#include "codecs/unpack/unpacker_codecs.h"

namespace {

// Values are the little-endian reading of the stub bytes quoted above each list.
// BRIEFLZ stub 1: 8B 1E 83 C6; 83 C1 02 C1
const StubSignature kBRIEFLZStub1[] = {
    {4, 12, 0xC6831E8B},
    {4, 117, 0xC102C183},
    {0, 0, 0},
};
// BRIEFLZ stub 2: 8D 1C 38 A4; C1 E0 08 AC
const StubSignature kBRIEFLZStub2[] = {
    {4, 17, 0xA4381C8D},
    {4, 47, 0xAC08E0C1},
    {0, 0, 0},
};
// BRIEFLZ stub 3: 41 C1 E0 08; 66 03 D2 42
const StubSignature kBRIEFLZStub3[] = {
    {4, 50, 0x08E0C141},
    {4, 75, 0x42D20366},
    {0, 0, 0},
};

// JCALG1 stub 1: 81 3E 4A 43
const StubSignature kJCALG1Stub1[] = {
    {4, 43, 0x434A3E81},
    {0, 0, 0},
};
// JCALG1 stub 2: 81 3E 4A 43
const StubSignature kJCALG1Stub2[] = {
    {4, 41, 0x434A3E81},
    {0, 0, 0},
};

// CRC32 stub 1: 8B 0E 83 C6; E3 72 E8 40
const StubSignature kCRC32Stub1[] = {
    {4, 12, 0xC6830E8B},
    {4, 20, 0x40E872E3},
    {0, 0, 0},
};
// CRC32 stub 2: E3 1E 48 2B; B2 08 D1 E8
const StubSignature kCRC32Stub2[] = {
    {4, 16, 0x2B481EE3},
    {4, 29, 0xE8D108B2},
    {0, 0, 0},
};

// FFCE stub 1: 8B 1E 83 C6; 13 C0
const StubSignature kFFCEStub1[] = {
    {4, 13, 0xC6831E8B},
    {2, 187, 0xC013},
    {0, 0, 0},
};
// FFCE stub 2: B9 03 00 00; 8A 16
const StubSignature kFFCEStub2[] = {
    {4, 41, 0x000003B9},
    {2, 50, 0x168A},
    {0, 0, 0},
};
// FFCE stub 3: B1 03; 3B FB
const StubSignature kFFCEStub3[] = {
    {2, 23, 0x03B1},
    {2, 32, 0xFB3B},
    {0, 0, 0},
};
// FFCE stub 4: 8B 1E 83 C6; 8A 06
const StubSignature kFFCEStub4[] = {
    {4, 13, 0xC6831E8B},
    {2, 179, 0x068A},
    {0, 0, 0},
};
// FFCE stub 5: B1 03; 3B FB
const StubSignature kFFCEStub5[] = {
    {2, 27, 0x03B1},
    {2, 36, 0xFB3B},
    {0, 0, 0},
};

// APLIB4 stub 1: A4 B3 02
const StubSignature kAPLIB4Stub1[] = {
    {3, 14, 0x02B3A4},
    {0, 0, 0},
};
// APLIB4 stub 2: B2 80 39 18; A4 B3 02 E8
const StubSignature kAPLIB4Stub2[] = {
    {4, 16, 0x183980B2},
    {4, 22, 0xE802B3A4},
    {0, 0, 0},
};
// APLIB4 stub 3: 03 D2; 8B 16
const StubSignature kAPLIB4Stub3[] = {
    {2, 33, 0xD203},
    {2, 37, 0x168B},
    {0, 0, 0},
};
}  // namespace

const StubSignatureRecord kBRIEFLZStubs[] = {
    {kBRIEFLZStub1, CODEC_BRIEFLZ, 0},
    {kBRIEFLZStub2, CODEC_BRIEFLZ, 0},
    {kBRIEFLZStub3, CODEC_BRIEFLZ, 1},
    {nullptr, 0, 0},
};

const StubSignatureRecord kJCALG1Stubs[] = {
    {kJCALG1Stub1, CODEC_JCALG1, 0},
    {kJCALG1Stub2, CODEC_JCALG1, 0},
    {nullptr, 0, 0},
};

const StubSignatureRecord kCRC32Stubs[] = {
    {kCRC32Stub1, CODEC_CRC32, 0},
    {kCRC32Stub2, CODEC_CRC32, 0},
    {nullptr, 0, 0},
};

const StubSignatureRecord kFFCEStubs[] = {
    {kFFCEStub1, CODEC_FFCE, 0},
    {kFFCEStub2, CODEC_FFCE, 1},
    {kFFCEStub3, CODEC_FFCE, 0},
    {kFFCEStub4, CODEC_FFCE, 2},
    {kFFCEStub5, CODEC_FFCE, 1},
    {nullptr, 0, 0},
};

const StubSignatureRecord kAPLIB4Stubs[] = {
    {kAPLIB4Stub1, CODEC_APLIB4, 0},
    {kAPLIB4Stub2, CODEC_APLIB4, 1},
    {kAPLIB4Stub3, CODEC_APLIB4, 0},
    {nullptr, 0, 0},
};
namespace {

bool MatchEntry(const StubSignature& entry, BaseUnp* stream, u32 base) {
    if (entry.length > 4) return false;
    i64 at = static_cast<i64>(base) + entry.offset;
    if (at < 0 || at > 0xFFFFFFFFll) return false;
    u8 bytes[4];
    if (!stream->Seek(static_cast<u32>(at)) || !stream->Read(bytes, 4)) return false;
    u32 value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<u32>(bytes[3]) << 24);
    u32 mask = 0xFFFFFFFFu >> (32 - 8 * entry.length);
    return (value & mask) == entry.value;
}

template <class Codec>
PEUnpacker* MakeWithVariant(u8 variant) {
    Codec* codec = new Codec;
    if (codec) codec->SetVariant(variant);
    return codec;
}

PEUnpacker* Detect(const StubSignatureRecord* table, BaseUnp* stream, u32 base) {
    int index = FindStubSignature(table, stream, base);
    if (index < 0) return nullptr;
    const StubSignatureRecord& record = table[index];
    switch (record.type) {
    case CODEC_BRIEFLZ:
        return MakeWithVariant<BRIEFLZCodec>(record.variant);
    case CODEC_JCALG1:
        return MakeWithVariant<JCALG1Codec>(record.variant);
    case CODEC_CRC32:
        return MakeWithVariant<CRC32Codec>(record.variant);
    case CODEC_FFCE:
        return MakeWithVariant<FFCECodec>(record.variant);
    case CODEC_APLIB4:
        return MakeWithVariant<APLIB4Codec>(record.variant);
    default:
        return nullptr;
    }
}

}  // namespace

bool MatchStubSignature(const StubSignature* list, BaseUnp* stream, u32 base) {
    if (!list) return false;
    if (list[0].length == 0) return true;
    if (!stream) return false;
    for (const StubSignature* entry = list; entry->length != 0; ++entry) {
        // A short entry compares fewer bytes but still needs all 4 readable.
        if (!MatchEntry(*entry, stream, base)) return false;
    }
    return true;
}

int FindStubSignature(const StubSignatureRecord* table, BaseUnp* stream, u32 base) {
    if (!table) return -1;
    for (int i = 0; table[i].list; ++i) {
        if (MatchStubSignature(table[i].list, stream, base)) return i;
    }
    return -1;
}

PEUnpacker* DetectBRIEFLZCodec(BaseUnp* stream, u32 base) { return Detect(kBRIEFLZStubs, stream, base); }

PEUnpacker* DetectJCALG1Codec(BaseUnp* stream, u32 base) { return Detect(kJCALG1Stubs, stream, base); }

PEUnpacker* DetectCRC32Codec(BaseUnp* stream, u32 base) { return Detect(kCRC32Stubs, stream, base); }

PEUnpacker* DetectFFCECodec(BaseUnp* stream, u32 base) { return Detect(kFFCEStubs, stream, base); }

PEUnpacker* DetectAPLIB4Codec(BaseUnp* stream, u32 base) { return Detect(kAPLIB4Stubs, stream, base); }
