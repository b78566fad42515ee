/*
 * Opens a DAT stream, proves its body and extended header, and offers the content as a scan
 * object. CDATHeaderHandler checks the magic and recovers the key, the size block and the extended
 * header bytes; CDAT5Translator::OpenDat uses them to hash the deciphered body and check
 * signatures. BuildContentView then stacks the views: decryption, decompression unless the body is
 * stored, and the cache that GetContentView returns. Body and extended header share one hash
 * provider, so the body digest has to be finished before the header is parsed. LoadDefinitions
 * relies on the header that OpenDat leaves behind.
 */
#include "database/dat/dat_reader.h"

#include <string.h>

#include "database/dat/dat_decompress.h"
#include "database/dat/dat_ext_header.h"
#include "database/dat/dat_format.h"
#include "database/dat/dat_views.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"

// ------------------------------------------------------- CDATHeaderHandler

CDATHeaderHandler::CDATHeaderHandler(IScanObject* stream)
    : m_valid(0), m_stream(stream), m_extLoaded(0), m_extHeader(nullptr), m_stored(0), m_contentSize(0),
      m_extLength(0) {
    memset(m_header, 0, sizeof(m_header));
    memset(m_sizeBlock, 0, sizeof(m_sizeBlock));
    // The constructor does all the reading and cannot return a result, so callers must ask
    // IsValid() before using any other value.
    m_valid = ReadDatHeader() ? 1 : 0;
}

CDATHeaderHandler::~CDATHeaderHandler() {
    if (m_extHeader != nullptr) EngineFree(m_extHeader);
    // The masked digest in the header yields the body key through DeriveDatKey, so the header is
    // wiped together with the plain size block.
    explicit_bzero(m_header, sizeof(m_header));
    explicit_bzero(m_sizeBlock, sizeof(m_sizeBlock));
}

bool CDATHeaderHandler::ReadDatHeader() {
    if (m_stream == nullptr) return false;
    u64 done = 0;
    if (!m_stream->Read(0, m_header, kDatHeaderSize, &done) || done != kDatHeaderSize) return false;
    const bool magic = DatMagicMatches(m_header);
    m_stored = m_header[31] == kDatStorageStored ? 1 : 0;
    if (!magic) return false;

    u8 key[kDatDigestSize];
    // The field at offset 33 is the content digest under a fixed mask. Unmasked, it serves both as
    // the cipher key here and as the expected digest in OpenDat.
    DeriveDatKey(m_header + 33, key);
    const bool keyed = DatKeyCipher(&m_cipher, key);
    explicit_bzero(key, sizeof(key));
    if (!keyed) return false;
    // Deciphering a copy leaves m_header as read; the plain form is kept because OpenDat hashes
    // it.
    memcpy(m_sizeBlock, m_header + 53, kDatSizeBlockSize);
    if (!DatDecipherPiece(&m_cipher, m_sizeBlock, kDatSizeBlockSize)) return false;
    const DatSizeBlock block = LoadDatSizeBlock(m_sizeBlock);
    m_contentSize = block.contentSize;
    m_extLength = block.extHeaderLength;

    u64 size = 0;
    // The size is tested against 61 before the subtraction, which would otherwise wrap. With a
    // 100-byte stream an extended header of 39 bytes passes and one of 40 does not.
    if (!m_stream->GetSize(&size) || size < kDatHeaderSize || size - kDatHeaderSize < m_extLength) return false;
    return true;
}

void CDATHeaderHandler::GetKey(u8 out[20]) const { DeriveDatKey(m_header + 33, out); }

// Reads the extended header on first use and keeps ownership of the buffer, so the returned
// pointer ends with the handler. False has two meanings: with IsValid() still true there is no
// extended header, while a failed load clears m_valid.
bool CDATHeaderHandler::GetExtHeader(const u8** data, u32* length) {
    if (!m_valid || m_extLength == 0) return false;
    if (!m_extLoaded) {
        // Set before the attempt, so a failed load is not tried again.
        m_extLoaded = 1;
        m_extHeader = static_cast<u8*>(EngineAlloc(m_extLength));
        if (m_extHeader == nullptr) {
            m_valid = 0;
            return false;
        }
        u64 done = 0;
        if (!m_stream->Read(kDatHeaderSize, m_extHeader, m_extLength, &done) || done != m_extLength) {
            EngineFree(m_extHeader);
            m_extHeader = nullptr;
            m_valid = 0;
            return false;
        }
    }
    if (m_extHeader == nullptr) return false;
    if (data != nullptr) *data = m_extHeader;
    if (length != nullptr) *length = m_extLength;
    return true;
}

// --------------------------------------------------------- CDAT5Translator

CDAT5Translator::CDAT5Translator(IHostCryptoProvider* crypto, IClassRegistry* registry)
    : m_contentSize(0), m_decompress(nullptr), m_decrypt(nullptr), m_cipher(nullptr), m_cache(nullptr),
      m_extHeader(nullptr), m_signed(0), m_crypto(crypto), m_registry(registry), m_stored(0) {}

CDAT5Translator::~CDAT5Translator() {
    // Views go before what they read from: the cache, then the decompressor, then the decryptor,
    // and the cipher it uses after that.
    delete m_cache;
    delete m_decompress;
    delete m_decrypt;
    delete m_cipher;
    delete m_extHeader;
}

// Runs the checks first and builds the view after them. Once OpenDat has created the cipher, a
// failed attempt also blocks another Open, because the members remain until the destructor.
bool CDAT5Translator::Open(IScanObject* stream) {
    if (m_error.IsSet()) return false;
    // A translator opens one file.
    if (m_decrypt != nullptr || m_cipher != nullptr) return false;
    if (!OpenDat(stream)) return false;
    return BuildContentView();
}

IScanObject* CDAT5Translator::GetContentView() { return m_cache; }

bool CDAT5Translator::OpenDat(IScanObject* stream) {
    if (m_crypto == nullptr || stream == nullptr) return false;
    CDATHeaderHandler* handler = new CDATHeaderHandler(stream);
    if (handler == nullptr) return false;
    u8 key[kDatDigestSize];
    memset(key, 0, sizeof(key));
    bool ok = false;
    CDATHeldBody held;
    do {
        if (!handler->IsValid()) break;
        m_crypto->HashReset();
        m_cipher = new CDATBlowfish;
        if (m_cipher == nullptr) break;
        handler->GetKey(key);
        if (!DatKeyCipher(m_cipher, key)) break;
        // The plain size block is hashed ahead of the body, so a change to the content size or the
        // extended header length also breaks the digest. The order matters: body first would give
        // another digest.
        m_crypto->HashUpdate(handler->GetSizeBlock(), kDatSizeBlockSize);
        m_decrypt = new CDATDecrypt(stream, m_cipher, handler->GetBodyOffset());
        if (m_decrypt == nullptr || m_decrypt->GetError()->IsSet()) break;

        u64 size = 0;
        if (!m_decrypt->GetSize(&size)) break;
        u8* piece = static_cast<u8*>(EngineAlloc(kDatPieceSize));
        if (piece == nullptr) break;
        // The deciphered body is kept, when it is small enough and its pieces
        // can be had, so that the content view need not decipher it again;
        // the view gets it only once every check below has passed.
        if (size != 0 && size <= CDAT5Translator::kHeldBodyLimit) held.Allocate(size);
        u64 position = 0;
        bool bodyOk = true;
        while (position < size) {
            u64 done = 0;
            u64 room = 0;
            u8* into = piece;
            // The read below asks for a full piece even at the end of the body, so it may go
            // straight into the held body just where At reports that much room. Otherwise the
            // bytes land in piece and are copied over.
            if (held.Holds()) {
                u8* at = held.At(position, &room);
                if (room >= kDatPieceSize) into = at;
            }
            // A read of 0 bytes counts as failure, since position would stop advancing and the
            // loop would not end.
            if (!m_decrypt->Read(position, into, kDatPieceSize, &done) || done == 0) {
                bodyOk = false;
                break;
            }
            m_crypto->HashUpdate(into, static_cast<u32>(done));
            if (held.Holds() && into == piece) {
                if (done <= size - position) {
                    held.Write(position, piece, done);
                } else {
                    // More than the body size: the stream grew. Nothing is kept.
                    held.Release();
                }
            }
            position += done;
        }
        // The buffer has held plain body bytes, so it is wiped before the result is looked at; a
        // failed read passes through here too.
        WipeAndFree(piece, kDatPieceSize);
        if (!bodyOk) break;
        const u8* digest = m_crypto->HashFinal();
        // A wrong key and an altered body both show up as a mismatch. The comparison must come
        // before ParseExtHeader, which restarts the provider's hash.
        if (digest == nullptr || memcmp(digest, key, kDatDigestSize) != 0) break;

        const u8* ext = nullptr;
        u32 extLength = 0;
        if (!handler->GetExtHeader(&ext, &extLength)) {
            // No extended header is acceptable and leaves m_signed at 0; a header that could not
            // be loaded has made the handler invalid and fails the open.
            ok = handler->IsValid();
        } else {
            m_extHeader = new CDATExtHdr(ext, extLength, m_crypto);
            if (m_extHeader == nullptr || m_extHeader->HasError()) break;
            if (!m_extHeader->ParseExtHeader()) break;
            // The result comes back through m_error. A file without a content signature record
            // sets no error, so it opens with m_signed still 0.
            VerifyDatSignature(key);
            ok = !m_error.IsSet();
        }
        if (ok) {
            m_stored = handler->IsStored() ? 1 : 0;
            m_contentSize = handler->GetContentSize();
            if (held.Holds()) m_decrypt->HoldBody(held);
        }
    } while (false);
    // Every break ends up here, so the key is wiped and the handler freed on failure as well. The
    // cipher and decryptor are members and stay until the destructor.
    held.Release();
    explicit_bzero(key, sizeof(key));
    delete handler;
    return ok;
}

bool CDAT5Translator::BuildContentView() {
    IScanObject* source = m_decrypt;
    // A compressed body is read through the decompressor, a stored one straight from the
    // decryptor; m_contentSize comes from the size block in both cases.
    if (!m_stored) {
        m_decompress = new CDATDecompress(m_registry, m_decrypt, false);
        if (m_decompress == nullptr || m_decompress->GetError()->IsSet()) return false;
        source = m_decompress;
    }
    // A held stored body is the content: the view need not copy its start.
    m_cache = new CDAT5Cache(source, m_contentSize, m_stored && m_decrypt->HoldsBody());
    return m_cache != nullptr && !m_cache->GetError()->IsSet();
}

void CDAT5Translator::VerifyDatSignature(const u8 digest[20]) {
    if (m_extHeader == nullptr) return;
    if (m_extHeader->HasError()) {
        m_error.SetError(ERR_DAT_CORRUPTED);
        return;
    }
    const u8* data = nullptr;
    u32 length = 0;
    if (!m_extHeader->FindExtRecord(DAT_EXT_CONTENT_SIGNATURE, &data, &length)) return;
    // The error is set in advance and cleared on success, so each early return below reports
    // corruption without further code.
    m_error.SetError(ERR_DAT_CORRUPTED);
    // Record data lies behind a 4-byte head and an 8-byte record head, so its length has to be
    // smaller than the whole header.
    if (length >= m_extHeader->Length()) return;
    if (CDATExtHdr::CheckSignature(m_crypto, data, length, digest)) {
        m_signed = 1;
        m_error.Clear();
    }
}

// The caller owns the returned copy and must delete it. Null with m_error untouched means there is
// no header or no definitions record; a record that cannot be copied leaves ERR_DAT_CORRUPTED set,
// even when memory ran out.
CDATExtHdrDef* CDAT5Translator::LoadDefinitions() {
    if (m_extHeader == nullptr) return nullptr;
    if (m_extHeader->HasError()) {
        m_error.SetError(ERR_DAT_CORRUPTED);
        return nullptr;
    }
    const u8* data = nullptr;
    u32 length = 0;
    if (!m_extHeader->FindExtRecord(DAT_EXT_DEFINITIONS, &data, &length)) return nullptr;
    m_error.SetError(ERR_DAT_CORRUPTED);
    if (length >= m_extHeader->Length()) return nullptr;
    CDATExtHdrDef* copy = new CDATExtHdrDef(data, length);
    if (copy == nullptr) return nullptr;
    if (copy->HasError()) {
        delete copy;
        return nullptr;
    }
    m_error.Clear();
    return copy;
}
