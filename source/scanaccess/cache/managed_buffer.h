// A run of bytes that is either a view on bytes held elsewhere or a copy in
// storage of its own, optionally presented in ASCII upper case.
#pragma once

#include "runtime/types.h"

struct EngineContext;

// Maps 'a'..'z' to 'A'..'Z' and every other byte to itself.
extern const u8 g_upperCaseTable[256];

class CCaseConvert {
public:
    virtual ~CCaseConvert() {}
};

class CManagedBuffer : public CCaseConvert {
public:
    CManagedBuffer();
    ~CManagedBuffer() override;
    CManagedBuffer(const CManagedBuffer&) = delete;
    CManagedBuffer& operator=(const CManagedBuffer&) = delete;

    // Presents foreign bytes; the own storage is left alone.
    void SetView(const u8* data, u32 length);
    // Lends the buffer a view and its capacities.
    void Assign(u8* data, u32 ownCapacity, u32 wantedCapacity);
    // Makes the own storage the view with `length` bytes (at most the own
    // capacity) for the caller to fill; answers the own storage.
    u8* PrepareFill(u32 length);
    void SetLength(u32 length);
    void ZeroFrom(u32 from);
    void CopyViewToOwn();
    void UseOwnData();
    void UseOwnDataAgain();
    void SetUpperCase(bool on);
    void UpperCase();
    bool Allocate();
    bool Reserve(u32 bytes);
    void Free(bool zeroFirst);

    void SetContext(EngineContext* context) { m_context = context; }
    EngineContext* Context() const { return m_context; }
    const u8* View() const { return m_view; }
    u8* Own() const { return m_own; }
    u32 Length() const { return m_length; }
    u32 OwnCapacity() const { return m_ownCapacity; }
    u32 WantedCapacity() const { return m_wantedCapacity; }
    u32 ZeroMark() const { return m_zeroMark; }
    bool IsUpperCase() const { return m_upper != 0; }
    bool ViewIsOwn() const { return m_own && m_view == m_own; }
    // The word the host's layout keeps between the wanted capacity and the
    // upper-case flag.
    u32 ReservedWord() const { return m_reserved; }

private:
    void ReleaseOwn();

    EngineContext* m_context;
    const u8* m_view;
    u8* m_own;
    u32 m_zeroMark;
    u32 m_length;
    u32 m_ownCapacity;
    u32 m_wantedCapacity;
    u32 m_reserved;  // keeps the host's layout; always 0
    u8 m_upper;
};

HOST_LAYOUT_ASSERT(sizeof(CManagedBuffer) == 40, "CManagedBuffer layout");
