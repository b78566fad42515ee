/*
 * Reads the decompressed content of a bzip2 stream whose three signature bytes are missing from
 * its source. The constructor does all the setup: it creates the container component, opens it on
 * m_file and keeps the first entry as m_member. Compressed bytes asked of m_file come from
 * CBZIP2File::Read, which joins the signature and the source into one range of offsets. When setup
 * stops early, m_error holds the reason, m_member stays null, and GetSize and Read answer false.
 */
#include "database/dat/dat_decompress.h"

#include <string.h>

#include "runtime/component/create_component.h"

namespace {
const char kNoName[] = "noname";
const u8 kSignature[3] = {'B', 'Z', 'h'};
const u32 kBzip2ContainerClass = 10;
}  // namespace

ErrorRecord* CDATDecompress::CBZIP2File::CDummyContainer::ClearError() {
    m_error.Clear();
    return &m_error;
}

bool CDATDecompress::CBZIP2File::CDummyContainer::GetName(const char** out) {
    if (out != nullptr) *out = m_name;
    return true;
}

CDATDecompress::CBZIP2File::CBZIP2File(IScanObject* source) : m_source(source), m_container(kNoName) {}

bool CDATDecompress::CBZIP2File::GetName(const char** out) {
    if (out != nullptr) *out = kNoName;
    return true;
}

bool CDATDecompress::CBZIP2File::GetSize(u64* out) {
    u64 size = 0;
    // The last test keeps size + 3 from wrapping past 64 bits.
    if (out == nullptr || m_source == nullptr || !m_source->GetSize(&size) || size > ~0ull - 3) return false;
    *out = size + 3;
    return true;
}

bool CDATDecompress::CBZIP2File::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (done == nullptr) return false;
    *done = 0;
    if (count == 0) return true;
    if (buffer == nullptr || m_source == nullptr) return false;
    u8* out = static_cast<u8*>(buffer);
    u64 head = 0;
    // A read may straddle the signature: offset 1 with count 10 copies "Zh" (head 2), then asks
    // the source for 8 bytes from its offset 0.
    if (offset < 3) {
        head = 3 - offset < count ? 3 - offset : count;
        memcpy(out, kSignature + offset, static_cast<size_t>(head));
        *done = head;
        if (head == count) return true;
    }
    // The rest continues at the first byte not yet delivered.
    const u64 from = offset + head - 3;
    u64 got = 0;
    // On failure *done still counts the signature bytes already copied.
    if (!m_source->Read(from, out + head, count - head, &got)) return false;
    if (got > count - head) got = count - head;
    *done += got;
    return true;
}

bool CDATDecompress::CBZIP2File::GetContainer(IContainer** out) {
    if (out != nullptr) *out = &m_container;
    return true;
}

CDATDecompress::CDATDecompress(IClassRegistry* registry, IScanObject* source, bool stored)
    : m_file(source), m_container(nullptr), m_member(nullptr) {
    if (stored) {
        m_error.SetError(ERR_NOT_AVAILABLE);
        return;
    }
    void* object = nullptr;
    const u32 result = CreateComponent(&object, kBzip2ContainerClass, IID_CONTAINER, nullptr, registry);
    if (result != RESULT_OK || object == nullptr) {
        if (object != nullptr) static_cast<IContainer*>(object)->Release();
        m_error.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    m_container = static_cast<IContainer*>(object);
    ContainerOpenParams params;
    memset(&params, 0, sizeof(params));
    params.parent = &m_file;
    IScanObject* member = nullptr;
    if (!m_container->OpenContainer(&params) || !m_container->Rewind() || !m_container->NextEntry(&member) ||
        member == nullptr) {
        if (member != nullptr) member->Release();
        ErrorRecord* record = m_container->GetError();
        if (record != nullptr) m_error.CopyFrom(*record);
        // A step can fail without leaving an error in the container, yet a failed setup must
        // always leave one here.
        if (!m_error.IsSet()) m_error.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    m_member = member;
}

CDATDecompress::~CDATDecompress() {
    // The member goes before the container it came from. m_file, which the container was opened
    // on, is destroyed only after this body.
    if (m_member != nullptr) m_member->Release();
    if (m_container != nullptr) m_container->Release();
}

bool CDATDecompress::GetSize(u64* out) { return m_member != nullptr && m_member->GetSize(out); }

bool CDATDecompress::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (m_member == nullptr) {
        if (done != nullptr) *done = 0;
        return false;
    }
    return m_member->Read(offset, buffer, count, done);
}
