/*
 * Lets engine code that works on a File read, write and rename an object known only through
 * IScanObject. The adapter keeps its own position, passes it to the object with every Read and
 * Write and advances it by the bytes reported done. The inherited size field is a copy, taken
 * again after operations that can change the object. OpenWrite or Create starts a writing session
 * and CloseWrite ends it; all three put the position back to 0.
 */
#include "scanaccess/objects/iscan_to_file.h"

#include <cstring>

#include "runtime/text/tstring.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/objects/scan_object_ext.h"

namespace {

// A missing object and a failed size query both come out as 0, the same as an empty object.
u32 FileSize(IScanObject* object) {
    u64 size = 0;
    if (!object || !object->GetSize(&size)) return 0;
    // A File cannot address 4 GiB: larger objects show their first part.
    return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(size);
}

}  // namespace

CIScanToFile::CIScanToFile(IScanObject* object) : m_object(object), m_writing(0), m_position(0) {
    size = FileSize(object);
}

void CIScanToFile::RefreshSize() { size = FileSize(m_object); }

void CIScanToFile::GetName(char* out, u32 outSize) {
    if (!out || outSize == 0) return;
    out[0] = 0;
    const char* name = nullptr;
    if (!m_object || !m_object->GetName(&name) || !name) return;
    // With outSize 8 and a 12-character name the start moves 12 - 7 = 5 characters on, so the last
    // 7 and the terminator fit.
    u32 length = static_cast<u32>(strlen(name));
    // A name longer than the buffer keeps its last characters.
    if (length >= outSize) name += length - (outSize - 1);
    CopyBounded(out, outSize, name, 0);
}

void CIScanToFile::GetPath(char* out, u32 outSize) {
    if (!out || outSize == 0) return;
    out[0] = 0;
    if (!m_object) return;
    // A member "b.txt" of container "a.zip" gives "a.zip/b.txt"; without a container name the
    // result is the bare object name.
    const char* containerName = nullptr;
    IContainer* container = nullptr;
    if (m_object->GetContainer(&container) && container && container->GetName(&containerName) && containerName &&
        *containerName) {
        CopyBounded(out, outSize, containerName, 0);
        AppendBounded(out, outSize, "/", 0, 1);
    }
    const char* name = nullptr;
    if (m_object->GetName(&name) && name) AppendBounded(out, outSize, name, 0, static_cast<u32>(strlen(name)));
}

void CIScanToFile::GetDisplayName(char* out, u32 outSize) {
    if (out && outSize) out[0] = 0;
}

void CIScanToFile::Reserved10(u16* a, u16* b, u16* c) {
    if (a) *a = 0;
    if (b) *b = 0;
    if (c) *c = 0;
}

void CIScanToFile::Reserved24(u16* a, u16* b, u16* c) { Reserved10(a, b, c); }

bool CIScanToFile::Rewind() {
    m_position = 0;
    return true;
}

// The position is not compared with the size; a later Read or Write hands it to the object, which
// decides.
bool CIScanToFile::Seek(u32 position) {
    if (!m_object) return false;
    m_position = position;
    return true;
}

bool CIScanToFile::OpenWrite() {
    if (!m_object || !m_object->OpenWrite()) return false;
    m_writing = 1;
    m_position = 0;
    return true;
}

bool CIScanToFile::Create() {
    if (!m_object || !m_object->OpenWrite()) return false;
    // The object is already open for writing here, so a failed truncation must close it again:
    // m_writing is still 0 and CloseWrite would do nothing.
    if (!m_object->SetSize(0)) {
        m_object->CloseWrite();
        return false;
    }
    m_writing = 1;
    m_position = 0;
    size = 0;
    return true;
}

void CIScanToFile::CloseWrite() {
    if (!m_writing) return;
    if (m_object) m_object->CloseWrite();
    m_writing = 0;
    m_position = 0;
}

u32 CIScanToFile::Read(void* buffer, u32 count) {
    if (!m_object || !buffer) return 0;
    u64 done = 0;
    if (!m_object->Read(m_position, buffer, count, &done)) return 0;
    // Caps the reported count so that the position and the result never exceed what was asked for.
    if (done > count) done = count;
    m_position += done;
    RefreshSize();
    return static_cast<u32>(done);
}

u32 CIScanToFile::Write(const void* buffer, u32 count) {
    if (!m_object || !buffer) return 0;
    u64 done = 0;
    if (!m_object->Write(m_position, buffer, count, &done)) return 0;
    if (done > count) done = count;
    m_position += done;
    RefreshSize();
    return static_cast<u32>(done);
}

bool CIScanToFile::SetSize(u32 newSize) {
    if (!m_object) return false;
    // The position returns to 0 even when the object refuses the new size.
    m_position = 0;
    bool done = m_object->SetSize(newSize);
    RefreshSize();
    return done;
}

bool CIScanToFile::Delete() {
    if (!m_object) return false;
    bool done = m_object->Delete();
    RefreshSize();
    return done;
}

bool CIScanToFile::Rename(const char* name) { return m_object && m_object->Rename(name); }

bool CIScanToFile::Commit() { return m_object && m_object->Commit(); }

void CIScanToFile::GetExtension(char* out) {
    if (out) out[0] = 0;
}

bool CIScanToFile::Extension43(const char* name) {
    if (!m_object) return false;
    void* extension = nullptr;
    // The query only tests that the extension exists; its reference is given back at once and the
    // name change goes through the object's own Rename.
    if (m_object->QueryInterface(INTERFACE_SCAN_OBJECT_EXT, &extension) != RESULT_OK || !extension) return false;
    static_cast<IScanObjectExt*>(extension)->Release();
    return Rename(name);
}
