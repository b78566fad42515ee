// The compressed SWF movie as a container with one entry: the movie as an
// uncompressed SWF, its signature's 'C' turned into 'F', the body inflated
// on demand into the entry's page cache. The stored length is the entry's
// size; a stream that ends before it shrinks the entry.
#pragma once

#include "codecs/zip_decode.h"
#include "formats/containers/stream_entry_family.h"
#include "scanaccess/containers/compressed_read.h"
#include "scanaccess/objects/scan_object_interface.h"

class CFileCache;
class CScanObject;
class IContainer;
class IHostServices;
class IScanMonitor;
class ITypeIdentify;
class InputBuffer;
struct EngineContext;

// The content objects of the one entry; the entry object owns them through
// its copy.
struct CWSEntryReader {
    CompressedRead* stream;
    IDecoder* decoder;
    InputBuffer* input;
    u32 properties;
};

class CWSGFS : public StreamEntryFamily<CWSGFS, CWSEntryReader> {
public:
    static const u32 kTypeCode = 0x00435753;  // 'CWS'
    static const u32 kEntryProperties = PROP_FILE | PROP_DELETABLE;
    static const u32 kHeaderBytes = 8;
    static const u32 kDataOffset = 10;
    // Largest piece CopyObjectTail moves at once.
    static const u32 kCopyPiece = 32768;

    // Emits the 8 header bytes, 'F' first, in front of the inflated body.
    class CSWFDecoder : public CZIPDecode_inflate {
    public:
        explicit CSWFDecoder(const u8* header);

        bool Reset() override;
        bool Decode(OutputBuffer* window) override;

    private:
        u8 m_header[kHeaderBytes];
    };

    explicit CWSGFS(IHostServices* host);
    ~CWSGFS() override {}
    CWSGFS(const CWSGFS&) = delete;
    CWSGFS& operator=(const CWSGFS&) = delete;

    // True for a CWS header: "CWS", a version above 5, a zlib header for
    // deflate with a window of at most 32 KB and no preset dictionary.
    static bool IsZlibHeader(const u8* bytes);
    static bool IsCWSHeader(const u8* bytes);

    bool Open(ContainerOpenParams* params);
    bool Rewind();
    bool NextEntry(Entry& out);
    bool IsRealFile() { return false; }
    bool SetupEntryCache(Entry& entry, CFileCache* cache);

    // Replaces what follows `destinationOffset` in the destination with the
    // source's bytes from `sourceOffset` to its end.
    static bool CopyObjectTail(IScanObject* source, u64 sourceOffset, IScanObject* destination, u64 destinationOffset);

    u64 StoredLength() const { return m_fileLength; }

private:
    // Exactly `count` bytes at `offset` of the parent.
    bool ReadExact(u64 offset, u8* buffer, u32 count);

    EngineContext* m_context;
    IScanObject* m_parent;  // held by the container
    CFileCache* m_parentCache;
    ITypeIdentify* m_types;
    IScanMonitor* m_monitor;
    u8 m_header[kHeaderBytes];
    u64 m_fileLength;
    u8 m_entryAvailable;
    u64 m_dataOffset;
};
