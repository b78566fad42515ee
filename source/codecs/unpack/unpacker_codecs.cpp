/*
 * Maps a type number to a newly allocated codec, handed over as its PEUnpacker base and owned by
 * the caller. Three codecs also have creators of their own, which the switch calls, so each of
 * those is constructed in one place. A codec is only constructed here: streams, keys and
 * parameters reach it later through the base's methods.
 */
#include "codecs/unpack/unpacker_codecs.h"

#include "codecs/packers/aplib_codec.h"
#include "codecs/packers/brieflz_codec.h"
#include "codecs/ciphers/cipher_codecs.h"
#include "codecs/unpack/crc32_codec.h"
#include "codecs/digests/digest_codecs.h"
#include "codecs/packers/ffce_codec.h"
#include "codecs/packers/jcalg1_codec.h"
#include "codecs/packers/lzunknown_codec.h"
#include "codecs/packers/petite_codec.h"
#include "codecs/ciphers/rsa_codec.h"
#include "codecs/deflate/zip_inflate_codec.h"

PEUnpacker* CreatePetite32Codec() { return new Petite32Codec; }

PEUnpacker* CreateLZUnknownCodec() { return new LZUnknownCodec; }

PEUnpacker* CreateSVKPCodec() { return new SVKPCodec; }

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
    // The name is close to CODEC_CRC32_HASH, but the two numbers, 6 and 17, give different
    // classes.
    case CODEC_CRC32:
        return new CRC32Codec;
    case CODEC_LZUNKNOWN:
        return CreateLZUnknownCodec();
    case CODEC_PETITE32:
        return CreatePetite32Codec();
    case CODEC_SVKP:
        return CreateSVKPCodec();
    case CODEC_ZIP_INFLATE:
        return new ZIPInflateCodec;
    case CODEC_MD4:
        return new MD4Codec;
    case CODEC_MD5:
        return new MD5Codec;
    case CODEC_RC4:
        return new RC4Codec;
    case CODEC_IDEA:
        return new IDEACodec;
    case CODEC_AES:
        return new AESCodec;
    case CODEC_CRC32_HASH:
        return new CRC32HashCodec;
    case CODEC_ADLER32:
        return new Adler32Codec;
    case CODEC_RSA:
        return new RSACodec;
    case CODEC_SHA1:
        return new SHA1Codec;
    case CODEC_TIGER:
        return new TigerCodec;
    case CODEC_TEA:
        return new TEACodec;
    case CODEC_BLOWFISH:
        return new BlowfishCodec;
    case CODEC_TWOFISH:
        return new TwofishCodec;
    case CODEC_SHA256:
        return new SHA256Codec;
    case CODEC_SHA512:
        return new SHA512Codec;
    // Reached by 0, 1, 7 and everything above 26. The full 32-bit value is compared, so 258 is not
    // taken for type 2.
    default:
        return nullptr;
    }
}
