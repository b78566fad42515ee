// Read-only views over a DAT file. They answer the scanned-object interface
// without reference counting (their creator owns them): the decipher view
// over the body and the content view that holds its first mebibyte.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/types.h"
#include "scanaccess/objects/scan_object_interface.h"

class CDATBlowfish;

// A deciphered body kept in pieces of kPieceSize bytes from EngineAlloc, each
// below the heaps' threshold for mapping a block afresh, so that a heap that
// keeps freed blocks serves the next body from them. Wiped when released.
class CDATHeldBody {
public:
    static constexpr u32 kPieceSize = 65536;

    CDATHeldBody() : m_pieces(nullptr), m_count(0), m_length(0) {}
    ~CDATHeldBody() { Release(); }
    CDATHeldBody(const CDATHeldBody&) = delete;
    CDATHeldBody& operator=(const CDATHeldBody&) = delete;

    // Gets the pieces for `length` bytes (0 < length <= 4 GiB); false, with
    // nothing kept, when a block is refused.
    bool Allocate(u64 length);
    // Takes `other`'s pieces, releasing its own first.
    void Take(CDATHeldBody& other);
    void Release();

    bool Holds() const { return m_pieces != nullptr; }
    u64 Length() const { return m_length; }
    // The bytes from `offset` (below Length()) to the end of its piece.
    u8* At(u64 offset, u64* contiguous) const;
    // Copies `count` bytes in or out at `offset`, across pieces; the range
    // lies within Length().
    void Write(u64 offset, const u8* from, u64 count);
    void ReadOut(u64 offset, u8* to, u64 count) const;

private:
    u8** m_pieces;
    u32 m_count;
    u64 m_length;
};

// The common answers of every view: no interface (12), class -1, nothing
// counted, read-only, no name, container or related objects.
class CDATCacheBase : public IScanObject {
public:
    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return 0xFFFFFFFFu; }
    u32 Release() override { return 0; }
    u32 AddRef() override { return 0; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override;

    CFileCache* GetFileCache() override { return nullptr; }
    bool HasProperties(u32) override { return false; }
    bool GetName(const char**) override { return false; }
    bool OpenWrite() override { return false; }
    bool CloseWrite() override { return true; }
    bool Write(u64, const void*, u64, u64*) override { return false; }
    bool SetSize(u64) override { return false; }
    bool Rename(const char*) override { return false; }
    bool Delete() override { return false; }
    bool Commit() override { return false; }
    bool GetContainer(IContainer**) override { return false; }
    bool GetRootObject(IScanObject**) override { return false; }
    bool GetFileObject(IScanObject**) override { return false; }
    bool GetParent(IScanObject**) override { return false; }
    bool GetMemoryImage(const void**, u32*) override { return false; }
    virtual void Reserved25() {}  // slot 25

protected:
    ErrorRecord m_error;
};

// Deciphers the body (from `bodyOffset` of the DAT stream) in 4096-byte
// pieces, each with the chain reset, keeping the last piece; or answers from
// the whole deciphered body once it is held.
class CDATDecrypt : public CDATCacheBase {
public:
    CDATDecrypt(IScanObject* stream, CDATBlowfish* cipher, u64 bodyOffset);
    ~CDATDecrypt() override;

    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;

    // Answers later reads of the body's first `plain.Length()` bytes from
    // `plain`: those bytes as this view delivered them, deciphered. The view
    // takes the pieces and wipes and frees them.
    void HoldBody(CDATHeldBody& plain);
    bool HoldsBody() const { return m_held.Holds(); }

private:
    u64 m_sourceSize;
    u64 m_bodyOffset;
    CDATHeldBody m_held;
    u8 m_piece[4096];
    u64 m_pieceCount;
    u64 m_piecePosition;
    IScanObject* m_stream;
    CDATBlowfish* m_cipher;
};

// The content view: 48 bytes of 0xFF, then the unpacked content cut to the
// content size; the first mebibyte of content is held in memory, unless the
// source already holds all of it (`sourceHolds`: a held plain body), which
// then answers every read past the 48 bytes.
class CDAT5Cache : public CDATCacheBase {
public:
    enum : u32 { kHeldContent = 1048576, kBufferSize = 1048576 + 48 };

    CDAT5Cache(IScanObject* source, u32 contentSize, bool sourceHolds = false);
    ~CDAT5Cache() override;

    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;

private:
    IScanObject* m_source;
    // What the view answers from memory: its own buffer, or the prefix alone.
    const u8* m_front;
    u8* m_buffer;
    u64 m_valid;
    u64 m_viewSize;
    // What the buffer may hold of the content, wiped when the view goes:
    // all of it until the first read has said how much it wrote.
    u64 m_written;
};
