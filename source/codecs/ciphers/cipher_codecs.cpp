/*
 * Runs each cipher over what is left of a codec's input and sends the result to its output. The
 * key, and for AES the vector, must be set before DecodeBody, which otherwise fails without
 * reading any input. The block ciphers share the RunBlocks loop and work in place in the window,
 * while SVKP and RC4 go byte by byte and have loops of their own. The AES object lives as long as
 * its codec; the other ciphers are built on the stack and keyed afresh for each run.
 */
#include "codecs/ciphers/cipher_codecs.h"

#include <string.h>

#include "codecs/unpack/base_unp.h"
#include "codecs/unpack/codec_input.h"
#include "codecs/ciphers/crypt_aes.h"
#include "codecs/ciphers/crypt_blowfish.h"
#include "codecs/ciphers/crypt_idea.h"
#include "codecs/ciphers/crypt_rc4.h"
#include "codecs/ciphers/crypt_tea.h"
#include "codecs/ciphers/crypt_twofish.h"

namespace {

// Writes through a volatile pointer, so the compiler cannot drop the zeroing of memory that is
// about to go away.
void Wipe(void* data, u32 length) {
    volatile u8* p = static_cast<volatile u8*>(data);
    for (u32 i = 0; i < length; ++i) p[i] = 0;
}

// The block-cipher loop: whole blocks of the rest of the input, a window-size
// piece at a time, transformed in place and written (by the transform itself
// when there is no output here); a final partial block is left alone.
template <typename Transform>
bool RunBlocks(BaseUnp* input, BaseUnp* output, u8* window, u32 windowSize, u32 blockSize, Transform transform) {
    u32 remaining = RemainingInput(input);
    // Largest multiple of the block size that fits: a 100-byte window with 16-byte blocks gives
    // 96, and 250 bytes of input go as 96, 96 and 48, leaving 10 unread.
    u32 most = windowSize - windowSize % blockSize;
    // With a window smaller than one block each piece would be 0 and the loop would never end.
    // Input shorter than a block still succeeds.
    if (remaining >= blockSize && most == 0) return false;
    while (remaining >= blockSize) {
        u32 piece = remaining < most ? remaining : most;
        piece -= piece % blockSize;
        if (!input->Read(window, piece)) return false;
        for (u32 at = 0; at < piece; at += blockSize) {
            if (!transform(window + at)) return false;
        }
        if (output && !output->Write(window, piece)) return false;
        remaining -= piece;
    }
    return true;
}

// A block cipher over the rest of the input, one way or the other.
template <typename Cipher>
bool RunCipher(BaseUnp* input, BaseUnp* output, u8* window, u32 windowSize, u32 blockSize, Cipher& cipher,
               bool encrypt) {
    return RunBlocks(input, output, window, windowSize, blockSize, [&](u8* block) {
        if (encrypt)
            cipher.EncryptBlock(block);
        else
            cipher.DecryptBlock(block);
        return true;
    });
}

}  // namespace

AESCodecBase::AESCodecBase() : m_aes(new CryptAES()), m_key(), m_keyBytes(0), m_iv(), m_ivBytes(0) {}

AESCodecBase::~AESCodecBase() {
    delete m_aes;
    Wipe(m_key, sizeof(m_key));
}

// Reads the blob into a stack buffer and hands it to SetBlob, so both ways of setting a blob obey
// the same checks.
bool AESCodecBase::LoadBlob(u32 which, u32 length, BaseUnp* source) {
    if (!m_aes || length == 0 || !source) return false;
    // Nothing longer than a key given in bits (256) can be taken.
    if (which > 1 || length > 256) return false;
    u8 buffer[256] = {};
    bool ok = source->Read(buffer, length) && SetBlob(which, length, buffer);
    Wipe(buffer, sizeof(buffer));
    return ok;
}

bool AESCodecBase::SetBlob(u32 which, u32 length, const void* data) {
    if (!m_aes || length == 0 || !data) return false;
    if (which == 0) {
        // Cleared first, so a rejected key leaves the codec without one and DecodeBody refuses to
        // run instead of going on with the previous key.
        m_keyBytes = 0;
        if (!m_aes->SetKey(length, static_cast<const u8*>(data))) return false;
        // The schedule took it, so it is 16, 24 or 32 bytes (or that many bits).
        u32 bytes = length > 32 ? length / 8 : length;
        memcpy(m_key, data, bytes);
        m_keyBytes = bytes;
        return true;
    }
    if (which == 1) {
        // A wrong length leaves an earlier vector in place, unlike a rejected key.
        if (length != 16) return false;
        memcpy(m_iv, data, 16);
        m_ivBytes = 16;
        return true;
    }
    return false;
}

bool AESCodec::DecodeBody() {
    if (!m_aes || m_keyBytes == 0 || m_ivBytes != 16) return false;
    bool encrypt = m_parameters[0] != 0;
    const CryptAES* aes = m_aes;
    BaseUnp* output = m_output;
    // Each block goes out by itself once transformed, so a failed write
    // leaves the blocks before it written.
    return RunBlocks(m_input, nullptr, m_window, m_windowSize, 16, [&](u8* block) {
        return (encrypt ? aes->EncryptBlock(block, block) : aes->DecryptBlock(block, block)) &&
               output->Write(block, 16);
    });
}

// Encrypting the shift register gives one keystream byte per input byte, so deciphering here uses
// the encryption schedule.
bool SVKPCodec::DecodeBody() {
    if (!m_aes || m_keyBytes == 0 || m_ivBytes != 16) return false;
    u8 shift[16];
    u8 stream[16];
    // A copy, so m_iv stays as set and the next run starts from the same vector.
    memcpy(shift, m_iv, 16);
    // Every byte the input still gives, whatever its limit says.
    u8 c;
    while (m_input->Read(&c, 1)) {
        if (!m_aes->EncryptBlock(shift, stream)) return false;
        // The register drops its oldest byte and takes in the ciphertext byte, not the plain one,
        // so a damaged input byte spoils its own output byte and the next 16, no more.
        memmove(shift, shift + 1, 15);
        shift[15] = c;
        if (!PutByte(static_cast<u8>(c ^ stream[0]))) return false;
    }
    Wipe(stream, sizeof(stream));
    return Flush();
}

bool BlowfishCodec::DecodeBody() {
    if (!m_keyBlob || m_keyLength == 0) return false;
    // Written back to the parameter, so later runs see kNoMask as well.
    if (m_parameters[1] == 0) m_parameters[1] = CryptBlowfish::kNoMask;
    CryptBlowfish cipher;
    if (!cipher.SetKey(m_keyBlob, m_keyLength, m_parameters[1])) return false;
    return RunCipher(m_input, m_output, m_window, m_windowSize, 8, cipher, m_parameters[0] != 0);
}

bool IDEACodec::DecodeBody() {
    // SetKey reads 16 bytes from a bare pointer and cannot check the length itself, so a shorter
    // key must be refused here.
    if (!m_keyBlob || m_keyLength < CryptIDEA::kKeySize) return false;
    CryptIDEA cipher;
    cipher.SetKey(m_keyBlob);
    return RunCipher(m_input, m_output, m_window, m_windowSize, 8, cipher, m_parameters[0] != 0);
}

bool TEACodec::DecodeBody() {
    if (!m_keyBlob || m_keyLength < CryptTEA::kKeySize) return false;
    CryptTEA cipher;
    cipher.SetKey(m_keyBlob, m_parameters[1]);
    return RunCipher(m_input, m_output, m_window, m_windowSize, 8, cipher, m_parameters[0] != 0);
}

bool TwofishCodec::DecodeBody() {
    if (!m_keyBlob || m_keyLength == 0) return false;
    u8 key[256] = {};
    u32 length = m_keyLength < sizeof(key) ? m_keyLength : static_cast<u32>(sizeof(key));
    memcpy(key, m_keyBlob, length);
    CryptTwofish cipher;
    bool keyed = cipher.SetKey(key, length);
    // Wiped before the result is tested, so the failure path clears the copy too.
    Wipe(key, sizeof(key));
    if (!keyed) return false;
    return RunCipher(m_input, m_output, m_window, m_windowSize, 16, cipher, m_parameters[0] != 0);
}

// XOR with the keystream is its own inverse, so one loop serves both directions and parameter 0 is
// not looked at.
bool RC4Codec::DecodeBody() {
    if (!m_keyBlob || m_keyLength == 0) return false;
    CryptRC4 cipher;
    if (!cipher.SetKey(m_keyBlob, m_keyLength)) return false;
    u32 remaining = RemainingInput(m_input);
    while (remaining > 0) {
        u32 piece = remaining < m_windowSize ? remaining : m_windowSize;
        if (!m_input->Read(m_window, piece)) return false;
        cipher.Process(m_window, piece);
        if (!m_output->Write(m_window, piece)) return false;
        remaining -= piece;
    }
    return true;
}

