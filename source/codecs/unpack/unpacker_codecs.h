// The unpacker codec family, made by type number.
#pragma once

#include "runtime/types.h"

class PEUnpacker;

enum UnpackerCodecType : u8 {
    CODEC_NONE = 0,
    CODEC_RESERVED_1 = 1,
    CODEC_FFCE = 2,
    CODEC_APLIB4 = 3,
    CODEC_JCALG1 = 4,
    CODEC_BRIEFLZ = 5,
    CODEC_CRC32 = 6,  // the length-prefixed copy
    CODEC_RESERVED_7 = 7,
    CODEC_LZUNKNOWN = 8,
    CODEC_PETITE32 = 9,
    CODEC_SVKP = 10,
    CODEC_ZIP_INFLATE = 11,
    CODEC_MD4 = 12,
    CODEC_MD5 = 13,
    CODEC_RC4 = 14,
    CODEC_IDEA = 15,
    CODEC_AES = 16,
    CODEC_CRC32_HASH = 17,
    CODEC_ADLER32 = 18,
    CODEC_RSA = 19,
    CODEC_SHA1 = 20,
    CODEC_TIGER = 21,
    CODEC_TEA = 22,
    CODEC_BLOWFISH = 23,
    CODEC_TWOFISH = 24,
    CODEC_SHA256 = 25,
    CODEC_SHA512 = 26,
};

// A new codec of the type's class; null for a type without one or when
// memory runs out. The creator sets engine context, file buffer and given
// size where the codec needs them.
PEUnpacker* CreateUnpackerCodec(u32 type);
PEUnpacker* CreatePetite32Codec();
PEUnpacker* CreateLZUnknownCodec();
PEUnpacker* CreateSVKPCodec();
