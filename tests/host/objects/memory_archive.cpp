/*
 * Serves archive members from an in-memory spec, counting the calls made on them, and supplies a
 * container that drives a wrapper over a parent object. A directory puts one file object at a time
 * on a member, and that file reads and changes the spec's data in place. Spec and counters are
 * held by pointer and must outlive the objects using them; even a file's destructor counts.
 * OpenContainer comes before NextEntry, since it opens the wrapper and sets the parent each member
 * is given.
 */
#include "host/objects/memory_archive.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "scanaccess/objects/scan_object.h"

namespace testhost {

namespace {

void CopyText(const std::string& text, char* out, u32 outSize) {
    if (!out || outSize == 0) return;
    // One byte is kept for the terminator: with outSize 4, "abcdef" becomes "abc".
    size_t n = std::min<size_t>(text.size(), outSize - 1);
    memcpy(out, text.data(), n);
    out[n] = 0;
}

}  // namespace

// The file object owns only its position and size. Data and name stay in the spec, so a write or
// rename is still there when the directory later makes a new object for the same member.
MemoryArchiveFile::MemoryArchiveFile(ArchiveMemberSpec* spec, ArchiveCounters* counters)
    : m_spec(spec), m_counters(counters) {
    size = static_cast<u32>(spec->data.size());
    if (!spec->nameBytes.empty()) SetNameBlock(spec->nameBytes.data(), static_cast<u32>(spec->nameBytes.size()));
    if (spec->imageInMemory && !spec->data.empty()) SetMemoryImage(spec->data.data(), size);
    ++m_counters->filesMade;
}

MemoryArchiveFile::~MemoryArchiveFile() { ++m_counters->filesDestroyed; }

bool MemoryArchiveFile::IsA(u32 kind) {
    return std::find(m_spec->kinds.begin(), m_spec->kinds.end(), kind) != m_spec->kinds.end();
}

void MemoryArchiveFile::GetName(char* out, u32 outSize) {
    std::string name = m_spec->name;
    // Only the part after the last slash is the name: "a/b.txt" gives "b.txt", while GetPath keeps
    // the whole.
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    CopyText(name, out, outSize);
}

void MemoryArchiveFile::GetPath(char* out, u32 outSize) { CopyText("archive.bin/" + m_spec->name, out, outSize); }

bool MemoryArchiveFile::Rewind() {
    ++m_counters->rewinds;
    // The position goes back to 0 even when the spec makes the answer false.
    m_position = 0;
    return !m_spec->refuseRewind;
}

u32 MemoryArchiveFile::Read(void* buffer, u32 count) {
    // Counted before the end check, so reads that return 0 show up too, with the size asked for
    // rather than the size delivered.
    ++m_counters->reads;
    m_counters->largestRead = std::max(m_counters->largestRead, count);
    m_counters->readSizes.push_back(count);
    if (m_position >= m_spec->data.size()) return 0;
    u32 n = static_cast<u32>(std::min<size_t>(count, m_spec->data.size() - m_position));
    memcpy(buffer, m_spec->data.data() + m_position, n);
    m_position += n;
    return n;
}

u32 MemoryArchiveFile::Write(const void* buffer, u32 count) {
    ++m_counters->writes;
    if (!m_spec->writable) return 0;
    size_t end = static_cast<size_t>(m_position) + count;
    // A write that would end past 64 MiB is refused whole, before anything is resized or copied.
    if (end > (1u << 26)) return 0;
    // Seek accepts positions past the end, so a write may leave a gap, which resize fills with
    // zeros: 10 bytes of data, a seek to 20 and a write of 4 give 24 bytes, with 10 to 19 zero.
    if (m_spec->data.size() < end) m_spec->data.resize(end);
    memcpy(m_spec->data.data() + m_position, buffer, count);
    m_position += count;
    size = static_cast<u32>(m_spec->data.size());
    return count;
}

bool MemoryArchiveFile::SetSize(u32 newSize) {
    ++m_counters->setSizes;
    if (!m_spec->writable || newSize > (1u << 26)) return false;
    m_spec->data.resize(newSize);
    size = newSize;
    return true;
}

bool MemoryArchiveFile::Delete() {
    ++m_counters->deletes;
    return !m_spec->refuseDelete;
}

bool MemoryArchiveFile::Rename(const char* name) {
    ++m_counters->renames;
    if (!name) return false;
    m_spec->name = name;
    return true;
}

bool MemoryArchiveFile::Seek(u32 position) {
    ++m_counters->seeks;
    if (m_spec->refuseSeek) {
        ++m_counters->refusedSeeks;
        return false;
    }
    m_position = position;
    return true;
}

bool MemoryArchiveFile::Commit() {
    ++m_counters->commits;
    return true;
}

// ---------------------------------------------------------------------------

MemoryDirectory::MemoryDirectory(ArchiveSpec* spec, ArchiveCounters* counters) : m_spec(spec), m_counters(counters) {
    SetTypeCode(spec->typeCode);
}

MemoryDirectory::~MemoryDirectory() { delete m_file; }

bool MemoryDirectory::IsA(u32 kind) {
    return std::find(m_spec->kinds.begin(), m_spec->kinds.end(), kind) != m_spec->kinds.end();
}

void MemoryDirectory::GetName(char* out, u32 outSize) { CopyText("archive.bin", out, outSize); }

// Deletes the current file before making the next, so a pointer to the earlier file is dead after
// any move. Past the last member there is no file and m_file stays null.
void MemoryDirectory::MoveTo(size_t index) {
    delete m_file;
    m_file = nullptr;
    m_index = index;
    if (m_index < m_spec->members.size()) m_file = new MemoryArchiveFile(&m_spec->members[m_index], m_counters);
}

void MemoryDirectory::First() {
    ++m_counters->firsts;
    MoveTo(0);
}

bool MemoryDirectory::AtEnd() { return m_index >= m_spec->members.size(); }

bool MemoryDirectory::Next() {
    ++m_counters->nexts;
    // An index of size_t(-1) stands before the first member, and adding 1 wraps it to 0. With two
    // members, Next from index 1 moves to 2 and answers false; further calls answer false without
    // moving.
    if (m_index != static_cast<size_t>(-1) && m_index >= m_spec->members.size()) return false;
    MoveTo(m_index + 1);
    return !AtEnd();
}

Directory* MemoryWrapArchive::CreateDirectoryObject(FileBuffer*, const char* pattern, EngineContext*) {
    // The pattern is recorded before the chosen failure, so it is kept even when no directory is
    // made.
    m_pattern = pattern ? pattern : "";
    if (m_failCreate) return nullptr;
    return new MemoryDirectory(m_spec, m_counters);
}

// ---------------------------------------------------------------------------

void* WrapperTestContainer::operator new(size_t size) { return malloc(size); }
void WrapperTestContainer::operator delete(void* block) { free(block); }

WrapperTestContainer::WrapperTestContainer(WrapperBase* wrapper) : CContainerCommon(&m_record), m_wrapper(wrapper) {}

WrapperTestContainer::~WrapperTestContainer() {
    if (m_parent) m_parent->Release();
}

u32 WrapperTestContainer::QueryInterface(u32 interfaceNumber, void** out) {
    if (!out) return RESULT_NO_INTERFACE;
    if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_CONTAINER) {
        *out = ContainerInterface();
        AddRef();
        return RESULT_OK;
    }
    *out = nullptr;
    return RESULT_NO_INTERFACE;
}

u32 WrapperTestContainer::Release() {
    // Guards the unsigned count from wrapping below 0. The new count is kept in a local because
    // the object may be gone by the return.
    if (m_refCount == 0) return 0;
    u32 count = --m_refCount;
    if (count == 0) delete this;
    return count;
}

bool WrapperTestContainer::OpenContainer(ContainerOpenParams* params) {
    if (!params || !params->parent) return FailWith(m_record, ERR_PARAMETER, false);
    if (!SetNameFromObject(params->parent)) return false;
    m_smallCache = params->smallCache;
    if (!m_wrapper->Open(params)) {
        m_record.CopyFrom(*m_wrapper->Error());
        return false;
    }
    // The parent is kept and referenced only once the wrapper has opened, so a failed open leaves
    // no reference for the destructor to drop.
    m_parent = params->parent;
    m_parent->AddRef();
    return true;
}

bool WrapperTestContainer::Rewind() {
    m_wrapper->Rewind();
    return true;
}

bool WrapperTestContainer::NextEntry(IScanObject** out) {
    if (!out) return FailWith(m_record, ERR_PARAMETER, false);
    *out = nullptr;
    WrapperBase::FileInfo info;
    if (!m_wrapper->NextEntry(&info)) {
        m_record.CopyFrom(*m_wrapper->Error());
        return false;
    }
    void* self = nullptr;
    m_record.SetFromStatus(QueryInterface(IID_CONTAINER, &self));
    if (m_record.IsSet()) {
        m_wrapper->ReleaseEntry(&info);
        return false;
    }
    IContainer* producer = static_cast<IContainer*>(self);
    // Drops the reference QueryInterface just took, so `producer` is a borrowed pointer from here
    // on. It stays valid only because the caller holds its own reference to this container.
    producer->Release();
    CScanObject* member = m_wrapper->CreateEntryObject(&info, producer);
    if (!member) {
        m_wrapper->ReleaseEntry(&info);
        return FailWith(m_record, ERR_OUT_OF_MEMORY, false);
    }
    member->SetParentObject(m_parent);
    member->SetSmallCache(m_smallCache);
    void* face = nullptr;
    m_record.SetFromStatus(member->QueryInterface(IID_SCAN_OBJECT, &face));
    if (m_record.IsSet()) {
        // No reference was handed out, so the member is deleted directly. ReleaseEntry is called
        // only on the failures before the member exists.
        delete member;
        return false;
    }
    // Done last, once nothing more can fail, so the wrapper is not given the cache of a member
    // that the path above deletes.
    m_wrapper->SetEntryCache(&info, member->ObtainFileCache(true));
    *out = static_cast<IScanObject*>(face);
    return true;
}

bool WrapperTestContainer::OpenEntry(const char* name, u8 flag, IScanObject** out) {
    if (!out) return FailWith(m_record, ERR_PARAMETER, false);
    *out = nullptr;
    WrapperBase::FileInfo info;
    if (!m_wrapper->FindEntry(name, &info, flag)) {
        m_record.CopyFrom(*m_wrapper->Error());
        return false;
    }
    m_wrapper->ReleaseEntry(&info);
    return false;
}

}  // namespace testhost
