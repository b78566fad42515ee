// The container component over a format class T: the component answers
// IContainer, holds the parent and the error record, and turns each entry
// record that T yields into a counted read-only scanned object with its own
// page cache.
//
// Besides the family members CScanObjectRead<T> needs, T supplies:
//   explicit T(IHostServices*);
//   ErrorRecord* Error();
//   bool Open(ContainerOpenParams*);
//   bool Rewind();
//   bool NextEntry(Entry&);                       the record comes zeroed
//   bool FindEntry(const char*, u8, Entry&);
//   bool HasProperties();                         for the container
//   CScanObject* CreateEntryObject(const Entry&, IContainer* producer);
//   bool SetupEntryCache(Entry&, CFileCache*);
//   static const u32 kTypeCode;
#pragma once

#include "formats/identify/type_identify.h"
#include "runtime/component/component.h"
#include "scanaccess/containers/container_entry.h"
#include "scanaccess/containers/container_object.h"
#include "scanaccess/objects/scan_object.h"

// Members of a read-only container never change: every write operation is
// refused.
template <class T>
class CScanObjectNoWrite : public CScanObjectRead<T> {
    typedef CScanObjectRead<T> Base;

public:
    typedef typename T::Entry Entry;

    CScanObjectNoWrite(ErrorRecord* error, const Entry& entry, IContainer* producer, T* family)
        : Base(error, entry, producer, family), m_deleted(0) {}

    bool OpenWrite() override { return false; }
    bool CloseWrite() override { return true; }
    bool Write(u64, const void*, u64, u64* done) override {
        if (done) *done = 0;
        return false;
    }
    bool SetSize(u64) override { return false; }
    bool Rename(const char*) override { return false; }
    bool Delete() override { return false; }
    bool Commit() override { return true; }

protected:
    bool Readable() override { return !m_deleted && Base::Readable(); }

    u8 m_deleted;  // nothing sets it: read-only members cannot be deleted
};

// The counted read-only member object with its own error record.
template <class T>
class CScanObjectSelectorRO : public CScanObjectSelector<CScanObjectNoWrite<T>> {
public:
    using CScanObjectSelector<CScanObjectNoWrite<T>>::CScanObjectSelector;
};

// The container part over the format object: the parent (one reference), the
// format object and the members' cache size flag.
template <class T>
class CContainer : public CContainerCommon {
public:
    CContainer(ErrorRecord* error, T* format) : CContainerCommon(error), m_parent(nullptr), m_format(format), m_smallCache(0) {}
    ~CContainer() override {}

protected:
    IScanObject* m_parent;
    T* m_format;
    u8 m_smallCache;
};

// The two variants differ only in name: neither writes.
template <class T>
class CContainerNoWrite : public CContainer<T> {
public:
    CContainerNoWrite(ErrorRecord* error, T* format) : CContainer<T>(error, format) {}
};

template <class T>
class CContainerWritable : public CContainer<T> {
public:
    CContainerWritable(ErrorRecord* error, T* format) : CContainer<T>(error, format) {}
};

template <class V, class T, u32 ClassNumber>
class ArchiveGFS : public V, public CZULCmdTarget {
public:
    typedef typename T::Entry Entry;

    static void* operator new(size_t size) noexcept { return EngineAlloc(static_cast<u32>(size)); }
    static void operator delete(void* block) noexcept { EngineFree(block); }

    explicit ArchiveGFS(IHostServices* host)
        : V(&m_record, &m_format), CZULCmdTarget(host), m_types(nullptr), m_format(host) {}
    ~ArchiveGFS() override {
        if (this->m_parent) this->m_parent->Release();
        if (m_types) m_types->Release();
    }

    // Outer slots 2 to 14.
    u32 QueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_CONTAINER)
            return HandOut(this->ContainerInterface(), out);
        return Refuse(out);
    }
    u32 GetClassId() override { return ClassNumber; }
    u32 Release() override { return ComponentRelease(); }
    u32 AddRef() override { return ComponentAddRef(); }

    bool Rewind() override {
        m_format.Rewind();
        return true;
    }

    bool NextEntry(IScanObject** out) override {
        if (!out) return FailWith(m_record, ERR_PARAMETER, false);
        *out = nullptr;
        Entry entry = Entry();
        if (!m_format.NextEntry(entry)) {
            m_record.CopyFrom(*m_format.Error());
            return false;
        }
        return MakeEntry(entry, out);
    }

    bool OpenEntry(const char* name, u8 flag, IScanObject** out) override {
        if (!out) return FailWith(m_record, ERR_PARAMETER, false);
        *out = nullptr;
        Entry entry = Entry();
        if (!m_format.FindEntry(name, flag, entry)) {
            m_record.CopyFrom(*m_format.Error());
            return false;
        }
        return MakeEntry(entry, out);
    }

    bool HasProperties(u32) override { return m_format.HasProperties(); }
    bool Close() override { return true; }
    bool OpenDirectory(DirectoryOpenParams*) override { return FailWith(m_record, ERR_OPERATION_FAILED, false); }

    bool OpenContainer(ContainerOpenParams* params) override {
        if (!params || !params->parent) return FailWith(m_record, ERR_PARAMETER, false);
        // One parent per component: a second open would leave the format
        // object half over the old file and half over the new one.
        if (this->m_parent) return FailWith(m_record, ERR_OPERATION_FAILED, false);
        if (!this->SetNameFromObject(params->parent)) return false;
        this->m_smallCache = params->smallCache;
        if (!m_format.Open(params)) {
            m_record.CopyFrom(*m_format.Error());
            return false;
        }
        this->m_parent = params->parent;
        this->m_parent->AddRef();
        m_types = params->types;
        if (m_types) m_types->AddRef();
        return true;
    }

    u32 GetTypeCode() override { return T::kTypeCode; }

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override { return QueryInterface(interfaceNumber, out); }
    u32 ComponentClassId() override { return ClassNumber; }
    ErrorRecord* ComponentError() override { return &m_record; }

    T* Format() { return &m_format; }

private:
    bool MakeEntry(Entry& entry, IScanObject** out) {
        // Members keep the producing container without a reference.
        void* self = nullptr;
        m_record.SetFromStatus(QueryInterface(IID_CONTAINER, &self));
        if (m_record.IsSet()) {
            m_format.ReleaseEntry(&entry);
            return false;
        }
        IContainer* producer = static_cast<IContainer*>(self);
        producer->Release();
        CScanObject* member = m_format.CreateEntryObject(entry, producer);
        if (!member) {
            m_format.ReleaseEntry(&entry);
            return FailWith(m_record, ERR_OUT_OF_MEMORY, false);
        }
        member->SetParentObject(this->m_parent);
        member->SetSmallCache(this->m_smallCache);
        void* face = nullptr;
        m_record.SetFromStatus(member->QueryInterface(IID_SCAN_OBJECT, &face));
        if (m_record.IsSet()) {
            delete member;
            return false;
        }
        // The member's copy of the record owns the content objects now; the
        // local copy still points at them. A member without its page cache
        // would read as empty: it is not handed out.
        CFileCache* cache = member->ObtainFileCache(true);
        if (!cache || !m_format.SetupEntryCache(entry, cache)) {
            static_cast<IScanObject*>(face)->Release();
            return FailWith(m_record, ERR_OUT_OF_MEMORY, false);
        }
        *out = static_cast<IScanObject*>(face);
        return true;
    }

    ITypeIdentify* m_types;
    T m_format;
    ErrorRecord m_record;
};
