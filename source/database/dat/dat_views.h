// Read-only views over a DAT file. They answer the scanned-object interface
// without reference counting (their creator owns them): the decipher view
// over the body and the content view that holds its first mebibyte.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/types.h"
#include "scanaccess/objects/scan_object_interface.h"

class CDATBlowfish;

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

    // Answers later reads of the body's first `length` bytes from `plain`:
    // those bytes as this view delivered them, deciphered. The view takes the
    // block (from EngineAlloc) and wipes and frees it.
    void HoldBody(u8* plain, u64 length);
    bool HoldsBody() const { return m_held != nullptr; }

private:
    u64 m_sourceSize;
    u64 m_bodyOffset;
    u8* m_held;
    u64 m_heldLength;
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
