// The installer data appended to a PE program, as a container: finds the
// first header behind the last section, tells a solid installer (one
// compressed stream) from a chain of length-prefixed blocks, and yields each
// block as an entry holding its stored or decoded bytes. A compressed block
// is decoded when its entry is read, never to learn its size beforehand:
// opening and walking cost little whatever the blocks claim.
#pragma once

#include "formats/containers/stream_entry_family.h"
#include "scanaccess/objects/scan_object_interface.h"

class CFileCache;
class CScanObject;
class CompressedRead;
class IContainer;
class IDecoder;
class IHostServices;
class IScanMonitor;
class ITypeIdentify;
class InputBuffer;
class ReaderBase;
struct EngineContext;

// The content objects of one entry; the entry object owns them through its
// copy.
struct GFSEntryReader {
    ReaderBase* stream;          // BasicRead, CompressedRead or an empty NoRead
    CompressedRead* compressed;  // the same stream when it decodes, else null
    IDecoder* decoder;
    InputBuffer* input;
    u32 properties;
};

class NSISGFS : public StreamEntryFamily<NSISGFS, GFSEntryReader> {
public:
    static const u32 kTypeCode = 0x4E534953;  // 'NSIS'
    static const u32 kEntryProperties = PROP_FILE;
    static const u32 kFirstHeaderBytes = 28;
    static const u32 kSignatureOffset = 4;
    static const u32 kSignatureBytes = 8;
    static const u32 kHeaderLengthOffset = 20;
    static const u32 kDataLengthOffset = 24;
    // Entries are bounded by the header's size over this.
    static const u32 kBytesPerEntry = 24;
    static const u32 kBlockLengthMask = 0x7FFFFFFF;
    static const u32 kBlockCompressed = 0x80000000;
    // Size given to decoding streams until their end is met.
    static const u64 kOpenEndedSize = 0x7FFFFFFF;
    // Output window of the first block's length count (a whole LZMA chunk).
    static const u32 kCountWindow = 0x8000;
    // Longest entry name.
    static const u32 kNameChars = 90;
    // The scan parameter that opens every block, not only the header.
    static const u32 kAllBlocksParameter = 403;
    // The type bit of PE programs in the identifier's mask.
    static const u32 kPEMaskBit = 0x40;

    explicit NSISGFS(IHostServices* host);
    ~NSISGFS() override;
    NSISGFS(const NSISGFS&) = delete;
    NSISGFS& operator=(const NSISGFS&) = delete;

    bool Open(ContainerOpenParams* params);
    bool Rewind();
    bool NextEntry(Entry& out);
    bool IsRealFile() { return true; }
    bool SetupEntryCache(Entry& entry, CFileCache* cache);

    // The bytes of zero words from `from` on, plus a last prefix cut short.
    u64 SkipZeroWords(u64 from, u64 size);

    bool Solid() const { return m_solid != 0; }
    u32 Kind() const { return m_kind; }
    u64 EntryLimit() const { return m_entryLimit; }
    u64 FirstHeaderOffset() const { return m_firstHeaderOffset; }

private:
    // The end of the furthest section's raw data; 0 for none or one beyond
    // the file.
    u64 FindOverlay(ITypeIdentify* types, u64 fileSize);
    bool ReadFirstHeader(u64 offset);
    bool ProbeCompression(u64 start);
    bool OpenSolidStream(IDecoder* decoder, InputBuffer* input);
    // A decoder for [offset, offset + limit) of the block source.
    bool FindDecoder(u64 offset, u64 limit, u64 expected, IDecoder** decoder, InputBuffer** input);
    // 0: read failed (record set), 1: short, 2: the word.
    int ReadWord(u64 offset, u32* word);
    void RaiseEntryLimit();
    // A compressed first block raises the entry limit by its decoded length:
    // it is decoded, on from where the last call stopped, only until it is
    // long enough for `ordinal` entries or ends, with stop polls between
    // windows.
    void CountFirstBlock(u64 ordinal);
    void DropFirstBlockCount();
    void Forget();

    EngineContext* m_context;
    ITypeIdentify* m_types;
    IScanMonitor* m_monitor;
    IScanObject* m_parent;  // held by the container
    CFileCache* m_parentCache;
    IScanObject* m_solidStream;  // one reference; null unless solid
    CFileCache* m_solidCache;
    IScanObject* m_source;
    CFileCache* m_sourceCache;
    u32 m_dataLength;
    u64 m_firstBlockOffset;
    u64 m_current;
    u32 m_kind;
    u8 m_solid;
    u32 m_ordinal;
    u8 m_allBlocks;
    u32 m_headerLength;
    u64 m_firstHeaderOffset;
    u64 m_entryLimit;
    u64 m_firstBlockLength;
    u64 m_dataOffset;
    // The compressed first block whose length is being counted, and whether
    // its count has ended.
    u8 m_firstCounting;
    u8 m_firstCounted;
    u64 m_firstBlockData;
    u64 m_firstBlockSpan;
    u64 m_firstDecoded;
    IDecoder* m_firstDecoder;
    InputBuffer* m_firstInput;
};
