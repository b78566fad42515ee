// The narrow content interface on which byte layers are stacked, the
// templates every layer derives from, and the read-range strategies through
// which a layer's block logic reaches the layer beneath.
//
// Offsets, counts and sizes are 64-bit; the layers treat them as signed, so
// an offset or count with the top bit set is no valid range. `done` receives
// the bytes moved. ReadConst changes nothing in the layer it runs on (no
// cache fill, no shared scratch); Read may. Layers hold plain pointers to the
// layer beneath and never own it.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/decorators/decorator_ptr_holder.h"
#include "scanaccess/layers/offset_range.h"

class ItfFileContent {
public:
    virtual bool Read(u64 offset, void* buffer, u64 count, u64* done) = 0;               // slot 0
    virtual bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const = 0;    // slot 1
    virtual bool Write(u64 offset, const void* buffer, u64 count, u64* done) = 0;        // slot 2
    virtual bool Commit() = 0;                                                           // slot 3
    virtual bool GetSize(u64* out) = 0;                                                  // slot 4
    virtual bool SetSize(u64 size) = 0;                                                  // slot 5

protected:
    ~ItfFileContent() {}
};

template <class Itf>
class CDecoratorInterfacePtrHolderImplT : public Itf, public CDecoratorPtrHolderImplT<Itf> {
public:
    explicit CDecoratorInterfacePtrHolderImplT(Itf* inner) : CDecoratorPtrHolderImplT<Itf>(inner) {}
};

// Every slot forwards to the layer beneath; false without one.
template <class Itf>
class CFileContentDecoratorT : public CDecoratorInterfacePtrHolderImplT<Itf> {
public:
    explicit CFileContentDecoratorT(Itf* inner) : CDecoratorInterfacePtrHolderImplT<Itf>(inner) {}
    virtual ~CFileContentDecoratorT() {}

    bool Read(u64 offset, void* buffer, u64 count, u64* done) override {
        return this->m_inner && this->m_inner->Read(offset, buffer, count, done);
    }
    bool ReadConst(u64 offset, void* buffer, u64 count, u64* done) const override {
        return this->m_inner && this->m_inner->ReadConst(offset, buffer, count, done);
    }
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override {
        return this->m_inner && this->m_inner->Write(offset, buffer, count, done);
    }
    bool Commit() override { return this->m_inner && this->m_inner->Commit(); }
    bool GetSize(u64* out) override { return this->m_inner && this->m_inner->GetSize(out); }
    bool SetSize(u64 size) override { return this->m_inner && this->m_inner->SetSize(size); }
};

// How a layer's block logic reads one range from beneath.
class ItfFileContentDecoratorImpl {
public:
    virtual bool ReadRangeConst(const COffsetRange* range, void* buffer, u64* done) const = 0;  // slot 0
    virtual bool ReadRange(const COffsetRange* range, void* buffer, u64* done) = 0;             // slot 1

protected:
    ~ItfFileContentDecoratorImpl() {}
};

template <class Itf>
class CFileContentDecoratorImplT : public CFileContentDecoratorT<Itf>, protected ItfFileContentDecoratorImpl {
public:
    explicit CFileContentDecoratorImplT(Itf* inner) : CFileContentDecoratorT<Itf>(inner) {}

    bool ReadRangeConst(const COffsetRange* range, void* buffer, u64* done) const override {
        if (!this->m_inner || !range || !range->IsValid()) return false;
        return this->m_inner->ReadConst(static_cast<u64>(range->GetStart()), buffer,
                                        static_cast<u64>(range->GetLength()), done);
    }
    bool ReadRange(const COffsetRange* range, void* buffer, u64* done) override {
        if (!this->m_inner || !range || !range->IsValid()) return false;
        return this->m_inner->Read(static_cast<u64>(range->GetStart()), buffer,
                                   static_cast<u64>(range->GetLength()), done);
    }

protected:
    ItfFileContentDecoratorImpl* Impl() { return this; }
    const ItfFileContentDecoratorImpl* Impl() const { return this; }
};

class ItfFileContent_Read_ImplRanges_strategy {
public:
    virtual bool ReadRanges(const COffsetRange* range, void* buffer, u64* done) = 0;
    virtual ~ItfFileContent_Read_ImplRanges_strategy() {}
};

// The const read path: ends in the layer's ReadRangeConst.
class CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_Const final
    : public ItfFileContent_Read_ImplRanges_strategy, public MemoryBase {
public:
    explicit CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_Const(const ItfFileContentDecoratorImpl* impl)
        : m_impl(impl) {}
    bool ReadRanges(const COffsetRange* range, void* buffer, u64* done) override {
        return m_impl && m_impl->ReadRangeConst(range, buffer, done);
    }

private:
    const ItfFileContentDecoratorImpl* m_impl;
};

// The non-const read path: ends in the layer's ReadRange.
class CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_NonConst final
    : public ItfFileContent_Read_ImplRanges_strategy, public MemoryBase {
public:
    explicit CFileContentDecorator_ReadRangesImplStrategy_CallDecImpl_NonConst(ItfFileContentDecoratorImpl* impl)
        : m_impl(impl) {}
    bool ReadRanges(const COffsetRange* range, void* buffer, u64* done) override {
        return m_impl && m_impl->ReadRange(range, buffer, done);
    }

private:
    ItfFileContentDecoratorImpl* m_impl;
};

// Reads one range through a strategy and answers whether it delivered all of it.
template <class Strategy>
bool ReadWholeRange(Strategy& strategy, const COffsetRange& range, void* buffer) {
    u64 got = 0;
    return strategy.ReadRanges(&range, buffer, &got) && got == static_cast<u64>(range.GetLength());
}

// The [offset, offset + count) range of an operation; invalid when either
// has the top bit set or the end does not fit.
inline COffsetRange RequestRange(u64 offset, u64 count) {
    return COffsetRange(static_cast<i64>(offset), static_cast<i64>(count));
}
