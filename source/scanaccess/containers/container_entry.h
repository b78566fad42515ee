// The scanned objects a container hands out for its members, built in three
// levels over a container family T: reading (CScanObjectRead), writing and
// deletion (CScanObjectWritable) and the counted component with its own error
// record (CScanObjectSelector, over either of the first two levels:
// CScanObjectSelectorRW here, the read-only members of the format containers).
//
// The family T supplies:
//   typedef ... Entry;                                  the member's record
//   static ReaderBase* EntryStream(const Entry&);       its content stream
//   static WriterBase* EntryWriter(const Entry&);       the same, for writing
//   static bool EntryHasProperties(const Entry&, u32);  the property test
//   static const bool kAnswerMissingName;               GetName without a name:
//                                                       true answers "" and true
//   bool ReleaseEntry(Entry*);                          takes the record back
//   bool IsRealFile();                                  members are files of their own
//   bool EntryCurrent(const Entry&);                    the record's engine file lives
#pragma once

#include "runtime/component/component.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/containers/content_stream.h"
#include "scanaccess/objects/scan_object.h"

class File;

// Engine-file operations a writable family's record offers; the wrapper
// family answers them through the record's File.
namespace entryfile {
bool Rename(File* file, const char* name);
bool Delete(File* file);
bool Commit(File* file);
}  // namespace entryfile

template <class T>
class CScanObjectRead : public CScanObject {
public:
    typedef T Family;
    typedef typename T::Entry Entry;

    CScanObjectRead(ErrorRecord* error, const Entry& entry, IContainer* producer, T* family)
        : CScanObject(error), m_entry(entry), m_producer(producer), m_family(family), m_readFailed(0) {}
    ~CScanObjectRead() override { m_family->ReleaseEntry(&m_entry); }

    u32 GetOwnerClassId() override {
        IContainer* container = nullptr;
        if (!GetContainer(&container) || !container) return 0;
        return container->GetClassId();
    }

    bool HasProperties(u32 mask) override { return T::EntryHasProperties(m_entry, mask); }

    bool GetName(const char** out) override {
        ReaderBase* stream = T::EntryStream(m_entry);
        const char* name = stream ? stream->GetName() : nullptr;
        if (name && *name) {
            if (out) *out = name;
            return true;
        }
        if (!T::kAnswerMissingName) return false;
        if (out) *out = "";
        return true;
    }

    bool GetSize(u64* out) override {
        ReaderBase* stream = T::EntryStream(m_entry);
        if (out) *out = stream ? stream->GetSize() : 0;
        return true;
    }

    // A read the content stream could not serve (it reported the failure in
    // its record during a read) answers false with the stream's error in the
    // member's record and in the producing container's: the host must not
    // take the bytes it got for the whole member. Reads that come short
    // after that keep failing.
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override {
        u64 got = 0;
        bool failed = false;
        ReaderBase* stream = T::EntryStream(m_entry);
        if (stream && Readable() && buffer) {
            const bool clean = !stream->Error()->IsSet();
            got = stream->Read(offset, buffer, count);
            if (clean && stream->Error()->IsSet()) {
                m_readFailed = 1;
                if (this->m_error) this->m_error->CopyFrom(*stream->Error());
                ErrorRecord* container = m_producer ? m_producer->GetError() : nullptr;
                if (container) container->CopyFrom(*stream->Error());
            }
            const u64 size = stream->GetSize();
            const u64 wanted = offset >= size ? 0 : (count < size - offset ? count : size - offset);
            failed = m_readFailed && got < wanted;
        }
        if (done) *done = got;
        return !failed;
    }

    bool GetContainer(IContainer** out) override {
        if (out) *out = m_producer;
        return true;
    }

    bool GetRootObject(IScanObject** out) override {
        if (m_parent) return m_parent->GetRootObject(out);
        if (out) *out = ScanObjectInterface();
        return true;
    }

    bool GetFileObject(IScanObject** out) override {
        if (m_family->IsRealFile()) {
            if (out) *out = ScanObjectInterface();
            return true;
        }
        if (!m_parent) {
            if (out) *out = nullptr;
            return false;
        }
        return m_parent->GetFileObject(out);
    }

    bool GetParent(IScanObject** out) override {
        if (out) *out = m_parent;
        return m_parent != nullptr;
    }

    bool GetMemoryImage(const void** data, u32* size) override {
        ReaderBase* stream = T::EntryStream(m_entry);
        if (!stream || !Readable()) return false;
        const void* image = nullptr;
        u32 length = 0;
        if (!stream->GetMemoryImage(&image, &length)) return false;
        if (data) *data = image;
        if (size) *size = length;
        return true;
    }

    const Entry& EntryRecord() const { return m_entry; }

protected:
    // False once the member was deleted or its engine file was destroyed by
    // a later move of the family's walk.
    virtual bool Readable() { return m_family->EntryCurrent(m_entry); }

    Entry m_entry;
    IContainer* m_producer;
    T* m_family;
    u8 m_readFailed;  // a read of the content stream failed
};

template <class T>
class CScanObjectWritable : public CScanObjectRead<T> {
    typedef CScanObjectRead<T> Base;

public:
    typedef typename T::Entry Entry;

    CScanObjectWritable(ErrorRecord* error, const Entry& entry, IContainer* producer, T* family)
        : Base(error, entry, producer, family), m_deleted(0), m_writer(family) {}

    bool OpenWrite() override {
        if (m_deleted || !Current()) return false;
        if (this->m_entry.open) return true;
        WriterBase* stream = T::EntryWriter(this->m_entry);
        if (!stream) return false;
        if (!stream->OpenWrite()) {
            if (this->m_error) this->m_error->CopyFrom(*stream->Error());
            return false;
        }
        this->m_entry.open = 1;
        return true;
    }

    bool CloseWrite() override {
        if (this->m_entry.open) {
            WriterBase* stream = T::EntryWriter(this->m_entry);
            if (stream && Current()) stream->CloseWrite();
            this->m_entry.open = 0;
        }
        return true;
    }

    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override {
        if (done) *done = 0;
        if (m_deleted || !this->m_entry.open || !Current() || !buffer) return false;
        WriterBase* stream = T::EntryWriter(this->m_entry);
        if (!stream) return false;
        u64 written = stream->Write(offset, buffer, count);
        if (done) *done = written;
        if (written > 0) {
            CFileCache* cache = this->GetFileCache();
            if (cache) cache->Invalidate();
            this->m_entry.modified = 1;
        }
        return true;
    }

    bool SetSize(u64 size) override {
        if (m_deleted || !this->m_entry.open || !this->m_entry.file || !Current()) return false;
        // Engine files have 32-bit sizes: a larger size cannot be held.
        if (size > 0xFFFFFFFFull) return false;
        WriterBase* stream = T::EntryWriter(this->m_entry);
        if (!stream || !stream->SetSize(size)) return false;
        CFileCache* cache = this->GetFileCache();
        if (cache) cache->SetObjectSize(size);
        return true;
    }

    bool Rename(const char* name) override {
        if (m_deleted || this->m_entry.open || !this->m_entry.file || !Current()) return false;
        return entryfile::Rename(this->m_entry.file, name);
    }

    bool Delete() override {
        if (m_deleted || this->m_entry.open) return false;
        if (this->m_entry.properties & PROP_DELETABLE) {
            MarkDeleted();
            return true;
        }
        if (this->m_entry.properties & PROP_DELETES_THROUGH_FILE) {
            if (!this->m_entry.file || !Current() || !entryfile::Delete(this->m_entry.file)) return false;
            MarkDeleted();
            return true;
        }
        // A member that can be neither marked nor deleted through its file
        // stays as it is; the caller must not take that for a deletion.
        if (this->m_error) this->m_error->SetError(ERR_OPERATION_FAILED);
        return false;
    }

    bool Commit() override {
        if (!this->m_entry.file || !Current()) return false;
        return entryfile::Commit(this->m_entry.file);
    }

    bool IsDeleted() const { return m_deleted != 0; }

protected:
    bool Readable() override { return !m_deleted && Current(); }
    bool Current() { return m_writer->EntryCurrent(this->m_entry); }

    void MarkDeleted() {
        m_deleted = 1;
        CFileCache* cache = this->GetFileCache();
        if (cache) cache->Invalidate();
    }

    u8 m_deleted;
    T* m_writer;
};

// The counted member object over a member level L (a CScanObjectRead<T> or
// one derived from it), with its own error record.
template <class L>
class CScanObjectSelector : public L, public CZULCmdTarget {
public:
    typedef typename L::Family Family;
    typedef typename L::Entry Entry;

    static void* operator new(size_t size) noexcept { return EngineAlloc(static_cast<u32>(size)); }
    static void operator delete(void* block) noexcept { EngineFree(block); }

    // Count 0; the record unset with ERR_NOT_INITIALISED, or a copy of the
    // content stream's record when that one is set.
    CScanObjectSelector(const Entry& entry, IContainer* producer, Family* family, IHostServices* host)
        : L(&m_record, entry, producer, family), CZULCmdTarget(host) {
        ReaderBase* stream = Family::EntryStream(entry);
        if (stream && stream->Error()->IsSet()) m_record.CopyFrom(*stream->Error());
    }
    ~CScanObjectSelector() override {}

    u32 QueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_SCAN_OBJECT)
            return HandOut(this->ScanObjectInterface(), out);
        return Refuse(out);
    }
    u32 AddRef() override { return ComponentAddRef(); }
    u32 Release() override { return ComponentRelease(); }

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override { return QueryInterface(interfaceNumber, out); }
    u32 ComponentClassId() override { return this->GetClassId(); }
    ErrorRecord* ComponentError() override { return &m_record; }

private:
    ErrorRecord m_record;
};

// The counted writable member object.
template <class T>
class CScanObjectSelectorRW : public CScanObjectSelector<CScanObjectWritable<T>> {
public:
    using CScanObjectSelector<CScanObjectWritable<T>>::CScanObjectSelector;
};
