// The cipher codecs: each takes the rest of its input stream (current
// position up to the limit) and writes it enciphered or deciphered. Blob 0 is
// the key, blob 1 the AES initialisation vector; parameter 0 nonzero
// encrypts, parameter 1 is the TEA delta or the Blowfish S-box mask. The
// block ciphers leave a final partial block unread and unwritten.
#pragma once

#include "codecs/unpack/pe_unpacker.h"

class CryptAES;

// AES over a CryptAES made with the codec; keeps its key and vector between
// runs. When the CryptAES could not be made every blob and run call fails.
class AESCodecBase : public PEUnpacker {
public:
    AESCodecBase();
    ~AESCodecBase() override;

    // Blob 0: the key (16, 24 or 32 bytes), which rebuilds both schedules;
    // blob 1: the 16-byte initialisation vector.
    bool LoadBlob(u32 which, u32 length, BaseUnp* source) override;
    bool SetBlob(u32 which, u32 length, const void* data) override;

    bool HasCipher() const { return m_aes != nullptr; }

protected:
    CryptAES* m_aes;
    u8 m_key[32];
    u32 m_keyBytes;  // 0 until a key was set
    u8 m_iv[16];
    u32 m_ivBytes;  // 0 or 16
};

// Electronic codebook; parameter 0 nonzero encrypts. Needs the vector set,
// though it does not use it.
class AESCodec : public AESCodecBase {
public:
    bool DecodeBody() override;
};

// 8-bit cipher-feedback decryption of everything the input still gives.
class SVKPCodec : public AESCodecBase {
public:
    bool DecodeBody() override;
};

// Blowfish; parameter 1 is the S-box mask, 0 standing for none.
class BlowfishCodec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

// IDEA with the first 16 key bytes.
class IDEACodec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

// TEA with 16 cycles, the first 16 key bytes and delta = parameter 1.
class TEACodec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

// The Twofish variant; at most the first 256 key bytes are taken.
class TwofishCodec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

class RC4Codec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

