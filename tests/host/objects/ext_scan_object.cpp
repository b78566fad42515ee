/*
 * Lets a memory scanned object hand out an embedded extension face and logs the name operations
 * made through it. The face keeps no count or error of its own: it forwards both to the outer
 * object. Each name operation is logged there before the answer set for its slot is looked up, so
 * refused calls are logged too.
 */
#include "host/objects/ext_scan_object.h"

namespace testhost {

u32 FakeScanObjectExt::QueryInterface(u32 interfaceNumber, void** out) {
    return m_outer->QueryInterface(interfaceNumber, out);
}
u32 FakeScanObjectExt::Release() { return m_outer->Release(); }
u32 FakeScanObjectExt::AddRef() { return m_outer->AddRef(); }
ErrorRecord* FakeScanObjectExt::GetError() { return m_outer->GetError(); }
ErrorRecord* FakeScanObjectExt::ClearError() { return m_outer->ClearError(); }

namespace {

// A null name must not reach std::string's constructor; the marker also keeps it distinct from an
// empty name.
std::string Text(const char* name) { return name ? name : "(null)"; }

}  // namespace

bool FakeScanObjectExt::ScheduleNameChange(u32 kind, const char* name) {
    m_outer->nameCalls.push_back({9, kind, Text(name), ""});
    return m_outer->Answer(9);
}
bool FakeScanObjectExt::RenameObject(const char* name) {
    m_outer->nameCalls.push_back({13, 0, Text(name), ""});
    return m_outer->Answer(13);
}
bool FakeScanObjectExt::RestoreFrom(const char* name) {
    m_outer->nameCalls.push_back({14, 0, Text(name), ""});
    // A refused restore leaves the content as it was.
    if (!m_outer->Answer(14)) return false;
    m_outer->Content() = m_outer->restoredContent;
    return true;
}
bool FakeScanObjectExt::SetNameTarget(const char* name) {
    m_outer->nameCalls.push_back({15, 0, Text(name), ""});
    return m_outer->Answer(15);
}
bool FakeScanObjectExt::RenameFile(const char* from, const char* to) {
    m_outer->nameCalls.push_back({16, 0, Text(from), Text(to)});
    return m_outer->Answer(16);
}

u32 ExtMemoryScanObject::QueryInterface(u32 interfaceNumber, void** out) {
    if (interfaceNumber == INTERFACE_SCAN_OBJECT_EXT && out) {
        ++m_queries;
        *out = &m_ext;
        // The reference is taken on the whole object, which is where the face's Release gives it
        // back.
        AddRef();
        return RESULT_OK;
    }
    return MemoryScanObject::QueryInterface(interfaceNumber, out);
}

}  // namespace testhost
