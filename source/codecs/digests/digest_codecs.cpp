/*
 * Runs each hash or checksum over the rest of the codec's input and writes the result to its
 * output. DigestInput holds the shared read loop, and every DecodeBody gives it a lambda that
 * updates a local hash object or running checksum. The result is taken and written only after that
 * loop succeeds, so a failed read leaves no digest in the output.
 */
#include "codecs/digests/digest_codecs.h"

#include <zlib.h>

#include "codecs/unpack/base_unp.h"
#include "codecs/unpack/codec_input.h"
#include "codecs/digests/md4.h"
#include "codecs/digests/md5.h"
#include "codecs/digests/sha1.h"
#include "codecs/digests/sha256.h"
#include "codecs/digests/sha512.h"
#include "codecs/digests/tiger.h"

namespace {

// Shared body: checks the room for the digest, feeds the input to `update`
// piece by piece through the codec window, then writes what `finish` gives.
// `blockCut` nonzero cuts every piece longer than one block to whole blocks.
template <typename Update>
bool DigestInput(BaseUnp* input, BaseUnp* output, u8* window, u32 windowSize, u32 digestSize, u32 blockCut,
                 Update update) {
    // Tested before any input is consumed, so an output that is too small fails without moving the
    // input stream.
    if (output->GetLimit() < digestSize) return false;
    u32 remaining = RemainingInput(input);
    // Empty input skips the loop and still succeeds, so the caller writes the digest of an empty
    // message.
    while (remaining > 0) {
        u32 piece = remaining < windowSize ? remaining : windowSize;
        // A piece shorter than one block passes uncut, otherwise the tail could never be consumed.
        // With a 100-byte window and a cut of 64, 150 bytes go out as 64, 64 and 22.
        if (blockCut && piece >= blockCut) piece -= piece % blockCut;
        if (!input->Read(window, piece)) return false;
        update(window, piece);
        remaining -= piece;
    }
    return true;
}

}  // namespace

bool MD5Codec::DecodeBody() {
    CMD5 md5;
    if (!DigestInput(m_input, m_output, m_window, m_windowSize, 16, 0,
                     [&](const u8* data, u32 length) { md5.Update(data, length); }))
        return false;
    return m_output->Write(md5.GetDigest(), 16);
}

bool MD4Codec::DecodeBody() {
    MD4 md4;
    if (!DigestInput(m_input, m_output, m_window, m_windowSize, 16, 0,
                     [&](const u8* data, u32 length) { md4.Update(data, length); }))
        return false;
    u8 digest[16];
    md4.Final(digest);
    return m_output->Write(digest, sizeof(digest));
}

bool SHA1Codec::DecodeBody() {
    SHA1 sha1;
    if (!DigestInput(m_input, m_output, m_window, m_windowSize, 20, 0,
                     [&](const u8* data, u32 length) { sha1.Update(data, length); }))
        return false;
    u8 digest[20];
    sha1.Final(digest);
    return m_output->Write(digest, sizeof(digest));
}

bool SHA256Codec::DecodeBody() {
    SHA256 sha256;
    if (!DigestInput(m_input, m_output, m_window, m_windowSize, 32, 0,
                     [&](const u8* data, u32 length) { sha256.Update(data, length); }))
        return false;
    return m_output->Write(sha256.GetDigest(), 32);
}

bool SHA512Codec::DecodeBody() {
    SHA512 sha512;
    if (!DigestInput(m_input, m_output, m_window, m_windowSize, 64, 0,
                     [&](const u8* data, u32 length) { sha512.Update(data, length); }))
        return false;
    return m_output->Write(sha512.GetDigest(), 64);
}

bool TigerCodec::DecodeBody() {
    // Whole blocks in every update but the last.
    Tiger tiger;
    if (!DigestInput(m_input, m_output, m_window, m_windowSize, 24, 64,
                     [&](const u8* data, u32 length) { tiger.Update(data, length); }))
        return false;
    u8 digest[24];
    tiger.Final(digest);
    return m_output->Write(digest, sizeof(digest));
}

bool CRC32HashCodec::DecodeBody() {
    // With a null buffer zlib returns the checksum's starting value, 0 for CRC-32. The lambda
    // captures crc by reference, so each piece continues from the previous one.
    uLong crc = crc32(0L, Z_NULL, 0);
    if (!DigestInput(m_input, m_output, m_window, m_windowSize, 4, 0,
                     [&](const u8* data, u32 length) { crc = crc32(crc, data, length); }))
        return false;
    // uLong can be 64 bits wide, but the checksum occupies only the low 32, so the cast loses
    // nothing.
    return m_output->WriteU32(static_cast<u32>(crc));
}

bool Adler32Codec::DecodeBody() {
    // Adler-32 starts at 1, not 0, so empty input writes 1.
    uLong adler = adler32(0L, Z_NULL, 0);
    if (!DigestInput(m_input, m_output, m_window, m_windowSize, 4, 0,
                     [&](const u8* data, u32 length) { adler = adler32(adler, data, length); }))
        return false;
    return m_output->WriteU32(static_cast<u32>(adler));
}
