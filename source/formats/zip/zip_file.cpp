/*
 * Presents one archive member as a scan object whose bytes come from a window on the archive or
 * from a decoder over it. Open records where the data lies, attaches the page cache, then builds a
 * reader with a writer on top, and Read goes through that writer. When these streams cannot be
 * built, a no-content pair takes their place, so Open can still succeed. Changed content stays
 * with the writer until Commit, which packs it and asks the entry to replace the member. Commit
 * relies on the archive pointer that Open sets.
 */
#include "formats/zip/zip_file.h"

#include <cstring>

#include "codecs/zip_decode.h"
#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_pack.h"
#include "codecs/zip_legacy/zip_decode_legacy.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/cache/cache_setup.h"
#include "scanaccess/containers/compressed_read.h"
#include "scanaccess/containers/content_stream.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/objects/tmp_file_write.h"
#include "scanaccess/objects/virtual_file.h"
#include "scanaccess/objects/window_stream.h"

CZIPFile::CZIPFile(EngineContext* context, CZIPEntry* entry)
    : m_context(context), m_archive(nullptr), m_dataOffset(0), m_entry(entry), m_reader(nullptr),
      m_writer(nullptr), m_tmpWriter(nullptr), m_stored(nullptr), m_decoder(nullptr), m_inflate(nullptr), m_bzip2(nullptr),
      m_input(nullptr),
      m_properties(0), m_refCount(1), m_noTrailer(1), m_deleted(0), m_removed(0) {
    memset(&m_info, 0, sizeof(m_info));
}

CZIPFile::~CZIPFile() { DestroyStreams(); }

// Users go before what they use: the writer sits on the reader, the reader on the decoder, the
// decoder on the input. m_tmpWriter, m_stored, m_inflate and m_bzip2 are second pointers to
// objects deleted here, so they are just cleared. Clearing everything lets BuildStreams build
// again afterwards.
void CZIPFile::DestroyStreams() {
    delete m_writer;
    m_writer = nullptr;
    m_tmpWriter = nullptr;
    delete m_reader;
    m_reader = nullptr;
    m_stored = nullptr;
    delete m_decoder;
    m_decoder = nullptr;
    m_inflate = nullptr;
    m_bzip2 = nullptr;
    delete m_input;
    m_input = nullptr;
}

u32 CZIPFile::QueryInterface(u32, void** out) {
    if (out) *out = nullptr;
    return 3;
}

u32 CZIPFile::Release() {
    if (m_refCount > 1) return --m_refCount;
    m_refCount = 0;
    // The entry forgets the member and destroys it.
    if (m_entry)
        m_entry->DropMember(this);
    else
        delete this;
    // The object may already be destroyed here, so the result is a constant and not a read of
    // m_refCount.
    return 0;
}

ErrorRecord* CZIPFile::ClearError() {
    m_error.Clear();
    return &m_error;
}

bool CZIPFile::GetName(const char** out) {
    if (!out) return false;
    *out = m_info.name ? m_info.name : "";
    return true;
}

bool CZIPFile::GetSize(u64* out) {
    if (!out) return false;
    *out = m_writer ? m_writer->GetSize() : (m_reader ? m_reader->GetSize() : 0);
    return true;
}

// The result is true even when nothing was read. Callers learn of a short read from done and of a
// decoding fault from the error record.
bool CZIPFile::Read(u64 offset, void* buffer, u64 count, u64* done) {
    u64 got = 0;
    if (buffer && m_writer) got = m_writer->Read(offset, buffer, count);
    NoteStreamFault();
    if (done) *done = got;
    return true;
}

void CZIPFile::NoteStreamFault() {
    const bool failed = (m_inflate && m_inflate->StreamFailed()) || (m_bzip2 && m_bzip2->StreamFailed());
    // An error already on record is kept, so the first cause is not overwritten by a later read.
    if (failed && !m_error.IsSet()) m_error.SetError(ERR_OPERATION_FAILED);
}

// m_tmpWriter is null when BuildEmpty supplied the streams, so encrypted and undecodable members
// refuse writing here.
bool CZIPFile::OpenWrite() {
    // Without an engine context there is no temporary copy to write into.
    if (!m_tmpWriter || !m_context || !m_entry || !m_entry->CanReplace()) return false;
    return m_writer->OpenWrite();
}

bool CZIPFile::CloseWrite() {
    if (m_writer) m_writer->CloseWrite();
    return true;
}

bool CZIPFile::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    u64 written = m_writer ? m_writer->Write(offset, buffer, count) : 0;
    // Pages cached before the write would still show the old content.
    if (written) m_cache.Invalidate();
    if (done) *done = written;
    return true;
}

bool CZIPFile::SetSize(u64 size) {
    if (!m_writer || !m_writer->SetSize(size)) return false;
    m_cache.Invalidate();
    m_cache.SetObjectSize(size);
    return true;
}

// This just marks the member; the archive is not touched until Commit.
bool CZIPFile::Delete() {
    m_deleted = 1;
    m_cache.Invalidate();
    return true;
}

// A deletion wins over written content. m_removed is set after the entry has accepted the removal,
// so a failed attempt can be repeated while a finished one is not done twice.
bool CZIPFile::Commit() {
    if (m_deleted && !m_removed) {
        if (!m_entry || !m_entry->ReplaceMember(nullptr, nullptr)) return false;
        m_removed = 1;
    } else if (!m_deleted && m_tmpWriter) {
        if (!CommitContent()) return false;
    }
    return m_archive->Commit();
}

// Packs the writer's content into a virtual file, then hands that file and a changed copy of the
// header fields to the entry. m_info takes the new values after the entry has accepted them, so a
// failure leaves it describing the old member.
bool CZIPFile::CommitContent() {
    CZIPHandler* handler = m_entry ? m_entry->Handler() : nullptr;
    if (!handler) return false;
    ZIPPack* pack = new ZIPPack();
    VirtualFile* packed = VirtualFile::CreateSized(m_context, m_info.compressedSize, 0);
    bool ok = pack && packed && !packed->GetError()->IsSet() && packed->SetSize(0);
    ok = ok && pack->SetParams(-1, 1, handler->NoTrailer() ? 1 : 0) && m_tmpWriter->SetCommitTarget(packed, pack) &&
         m_tmpWriter->Commit();
    ZIPEntryInfo info = m_info;
    if (ok) {
        // ZIP keeps the checksum of the unpacked content, so the packer's value also serves when
        // the content ends up stored.
        info.crc = pack->Crc();
        // An input of 100 bytes that packs to 105 is committed a second time without the packer
        // and becomes method 0 with both sizes 100. At 100 to 100 the deflated form is kept.
        if (pack->InputSize() < pack->CompressedSize()) {
            // Deflate made it larger: the content goes in as it is.
            m_tmpWriter->SetCommitTarget(packed, nullptr);
            u64 size = 0;
            ok = m_tmpWriter->Commit() && packed->GetSize(&size);
            info.method = 0;
            info.compressedSize = info.uncompressedSize = size;
        } else {
            info.method = 8;
            info.compressedSize = pack->CompressedSize();
            info.uncompressedSize = pack->InputSize();
        }
    }
    // The writer must let go of both objects before they are deleted below.
    m_tmpWriter->SetCommitTarget(nullptr, nullptr);
    if (ok) {
        // Bits 1 and 2 describe the old compressor's settings in ZIP. Flags of 0x080E become
        // 0x0808.
        info.flags = static_cast<u16>(info.flags & ~6u);
        info.name = m_entry->GetInfo()->name;
        info.nameLength = m_entry->GetInfo()->nameLength;
        ok = m_entry->ReplaceMember(packed, &info);
        if (ok) {
            m_info = info;
            m_info.name = m_entry->GetInfo()->name;
        }
    }
    delete packed;
    delete pack;
    return ok;
}

// The order matters: the properties need m_archive and m_info, and BuildDecoded attaches the cache
// that SetupCache prepares. The info is copied with its name pointer, so the name's bytes must
// stay valid as long as this object uses them.
bool CZIPFile::Open(IScanObject* archive, u64 dataOffset, const ZIPEntryInfo* info, bool noTrailer) {
    if (!archive || !info) return false;
    m_archive = archive;
    m_dataOffset = dataOffset;
    m_info = *info;
    m_noTrailer = noTrailer ? 1 : 0;
    ComputeProperties();
    if (!SetupCache()) return false;
    return BuildStreams();
}

void CZIPFile::ComputeProperties() {
    m_properties = PROP_FILE;
    if (m_archive->HasProperties(PROP_INHERITED)) m_properties |= PROP_INHERITED;
    if (m_info.flags & ZIP_FLAG_ENCRYPTED) m_properties |= ZIP_MEMBER_ENCRYPTED;
}

bool CZIPFile::SetupCache() {
    bool ok;
    if (IsCompressed()) {
        ok = AttachDecodedOutputCache(&m_cache, this, m_context);
    } else {
        // Stored data gets one of two fixed layouts. The fourth argument is the base-two logarithm
        // of the third (32768 is 2^15, 262144 is 2^18), so the two change together.
        bool small = SmallCachesRequested(m_context);
        ok = m_cache.Attach(this, CACHE_STRATEGY_SCAN, small ? 32768 : 262144, small ? 15 : 18, small ? 9 : 13,
                            small ? 4096 : 65536);
    }
    if (!ok) {
        // The cache's own error is preferred; lack of memory is reported when it gave none.
        if (m_cache.Error()->IsSet())
            m_error.CopyFrom(*m_cache.Error());
        else
            m_error.SetError(ERR_OUT_OF_MEMORY);
    }
    return ok;
}

bool CZIPFile::BuildStreams() {
    if (!(m_info.flags & ZIP_FLAG_ENCRYPTED)) {
        bool built = m_info.method == 0 ? BuildStored() : BuildDecoded();
        if (built && BuildWriter()) return true;
    }
    // A failed build can leave some streams behind, and BuildEmpty would overwrite their pointers.
    DestroyStreams();
    return BuildEmpty();
}

bool CZIPFile::BuildStored() {
    BasicRead* reader = new BasicRead();
    if (!reader) return false;
    // The reader is filed before it is attached, so that DestroyStreams frees it if attaching
    // fails. m_stored is set after success.
    m_reader = reader;
    if (!reader->AttachWindow(m_archive, m_dataOffset, m_info.compressedSize, m_info.name)) return false;
    m_stored = reader;
    return true;
}

bool CZIPFile::BuildDecoded() {
    m_decoder = MakeDecoder();
    if (!m_decoder) return false;
    CompressedRead* reader = new CompressedRead();
    if (!reader) return false;
    m_reader = reader;
    // A stated size below the packed size, such as 0 against 500, is taken as unstated and the
    // ceiling stands in for it. Equal sizes count as stated.
    bool openEnded = m_info.uncompressedSize < m_info.compressedSize;
    u64 size = openEnded ? ZIP_UNSTATED_SIZE_CEILING : m_info.uncompressedSize;
    // The host's stop request ends the stream's decoding, the decoding that
    // learns an unstated size included: not every method's decoder asks it
    // on its own, and a few hundred bytes of shrink are gigabytes.
    IScanMonitor* stop = m_context ? m_context->scanMonitor : nullptr;
    if (!reader->AttachDecoder(m_decoder, size, m_info.name, stop)) return false;
    if (!reader->AttachCache(&m_cache)) return false;
    if (openEnded) {
        // The size is learned by decoding to the stream's end, as far as the
        // handler's bound allows; past it the size stays unstated and reads
        // learn it.
        CZIPHandler* handler = m_entry ? m_entry->Handler() : nullptr;
        const u64 bound = handler ? handler->SizeDecodeLimit() : ~0ull;
        if (bound >= size) {
            reader->ResolveSize();
        } else {
            // Asking for one byte at the bound drives the decoding that far. With a bound of 1000,
            // a stream of 600 bytes reaches its end on the way and one of 5000 does not.
            u8 probe = 0;
            reader->Read(bound, &probe, 1);
            m_cache.SetObjectSize(reader->GetSize());
        }
        // The decoding above may already have met a fault, which is recorded before anyone reads.
        NoteStreamFault();
    }
    return true;
}

// Returns a decoder that opened, or null. The input stays in m_input either way and is freed by
// DestroyStreams. m_inflate and m_bzip2 are set after a successful open, so they cannot point at a
// decoder deleted below.
IDecoder* CZIPFile::MakeDecoder() {
    CFileCache* archiveCache = m_archive->GetFileCache();
    if (!archiveCache) return nullptr;
    m_input = new InputBuffer(archiveCache, m_dataOffset, m_info.compressedSize);
    if (!m_input) return nullptr;
    IScanMonitor* poll = m_context ? m_context->scanMonitor : nullptr;
    IDecoder* decoder = nullptr;
    bool opened = false;
    switch (m_info.method) {
        case 1: {
            CZIPDecode_shrink* shrink = new CZIPDecode_shrink;
            if (shrink) opened = shrink->Open(m_context, m_input);
            decoder = shrink;
            break;
        }
        case 2:
        case 3:
        case 4:
        // The four reduce methods share one decoder, which is told the method number.
        case 5: {
            CZIPDecode_reduce* reduce = new CZIPDecode_reduce;
            if (reduce) opened = reduce->Open(m_context, m_input, m_info.method);
            decoder = reduce;
            break;
        }
        case 6: {
            CZIPDecode_explode* explode = new CZIPDecode_explode;
            if (explode) opened = explode->Open(m_context, m_input, m_info.flags);
            decoder = explode;
            break;
        }
        case 8:
        case 9: {
            CZIPDecode_inflate* inflate = new CZIPDecode_inflate;
            // Method 9 needs the Deflate64 option set before the decoder opens.
            if (inflate) opened = (m_info.method == 8 || inflate->SetOption(INFLATE_DEFLATE64)) && inflate->Open(m_context, m_input, poll);
            decoder = inflate;
            if (opened) m_inflate = inflate;
            break;
        }
        case 12: {
            CZIPDecode_bzip2* bzip2 = new CZIPDecode_bzip2;
            if (bzip2) opened = bzip2->Open(m_context, archiveCache, m_dataOffset, poll);
            decoder = bzip2;
            if (opened) {
                // The streams that start within the member's bytes.
                const u64 end = m_dataOffset + m_info.compressedSize;
                // This decoder reads the archive's cache directly and not through m_input, so it
                // has to be told where the member ends. A sum that wraps around becomes the
                // largest offset.
                bzip2->ReadStreamsBefore(end < m_dataOffset ? ~0ull : end);
                m_bzip2 = bzip2;
            }
            break;
        }
        default:
            break;
    }
    if (!opened) {
        delete decoder;
        return nullptr;
    }
    return decoder;
}

bool CZIPFile::BuildWriter() {
    CTmpFileWrite* writer = new CTmpFileWrite();
    if (!writer) return false;
    m_writer = writer;
    if (!writer->AttachSource(m_context, m_reader, m_archive)) return false;
    // Set after success: a non-null m_tmpWriter is what OpenWrite and Commit take as a sign that
    // the member can be written.
    m_tmpWriter = writer;
    return true;
}

bool CZIPFile::BuildEmpty() {
    NoRead* reader = new NoRead();
    if (!reader) return false;
    m_reader = reader;
    if (!reader->SetNameAndSize(m_info.name, m_info.compressedSize)) return false;
    NoWrite* writer = new NoWrite();
    if (!writer) return false;
    m_writer = writer;
    return writer->AttachReader(reader);
}

// A move towards the start arrives as a wrapped value: for -20, an offset of 500 plus 2^64 - 20
// gives 480. Stored members shift their window, otherwise the decoder's input is rebased.
void CZIPFile::Relocate(u64 delta) {
    m_dataOffset += delta;
    if (m_stored)
        m_stored->SetWindowOffset(m_stored->GetWindowOffset() + delta);
    else if (m_input)
        m_input->Rebase(m_input->GetStart() + delta);
}
