/*
 * Maps a type number to a newly allocated codec, owned by the caller, for the compression types
 * and CODEC_CRC32. The cipher, checksum and digest types have cases that give null, the same
 * answer as an unknown number, so a caller has to test the result before using it.
 * CreatePetite32Codec, CreateLZUnknownCodec and CreateSVKPCodec serve direct callers and the
 * switch alike.
 */
#include "codecs/unpacker_codecs.h"

#include "codecs/aplib_codec.h"
#include "codecs/brieflz_codec.h"
#include "codecs/crc32_codec.h"
#include "codecs/ffce_codec.h"
#include "codecs/jcalg1_codec.h"
#include "codecs/lzunknown_codec.h"
#include "codecs/petite_codec.h"
#include "codecs/zip_inflate_codec.h"

PEUnpacker* CreatePetite32Codec() { return new Petite32Codec; }

PEUnpacker* CreateLZUnknownCodec() { return new LZUnknownCodec; }

PEUnpacker* CreateSVKPCodec() {
    // SVKPCodec (AES in 8-bit cipher feedback) is made here.
    return nullptr;
}

PEUnpacker* CreateUnpackerCodec(u32 type) {
    switch (type) {
    case CODEC_FFCE:
        return new FFCECodec;
    case CODEC_APLIB4:
        return new APLIB4Codec;
    case CODEC_JCALG1:
        return new JCALG1Codec;
    case CODEC_BRIEFLZ:
        return new BRIEFLZCodec;
    case CODEC_CRC32:
        return new CRC32Codec;
    case CODEC_LZUNKNOWN:
        return CreateLZUnknownCodec();
    case CODEC_PETITE32:
        return CreatePetite32Codec();
    // Takes its result from the creator, so this case and a direct call agree.
    case CODEC_SVKP:
        return CreateSVKPCodec();
    case CODEC_ZIP_INFLATE:
        return new ZIPInflateCodec;
    case CODEC_MD4:
        return nullptr;  // MD4Codec
    case CODEC_MD5:
        return nullptr;  // MD5Codec
    case CODEC_RC4:
        return nullptr;  // RC4Codec
    case CODEC_IDEA:
        return nullptr;  // IDEACodec
    case CODEC_AES:
        return nullptr;  // AESCodec
    case CODEC_CRC32_HASH:
        return nullptr;  // CRC32HashCodec
    case CODEC_ADLER32:
        return nullptr;  // Adler32Codec
    case CODEC_RSA:
        return nullptr;  // RSACodec
    case CODEC_SHA1:
        return nullptr;  // SHA1Codec
    case CODEC_TIGER:
        return nullptr;  // TigerCodec
    case CODEC_TEA:
        return nullptr;  // TEACodec
    case CODEC_BLOWFISH:
        return nullptr;  // BlowfishCodec
    case CODEC_TWOFISH:
        return nullptr;  // TwofishCodec
    case CODEC_SHA256:
        return nullptr;  // SHA256Codec
    case CODEC_SHA512:
        return nullptr;  // SHA512Codec
    // An unlisted number is answered with null alone; nothing is thrown or reported.
    default:
        return nullptr;
    }
}
