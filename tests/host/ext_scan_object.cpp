/*
 * The extension forwards its identity, reference and error calls to the scan object that contains
 * it, so both interfaces share one reference count and one error record.
 */
#include "host/ext_scan_object.h"

namespace testhost {

u32 FakeScanObjectExt::QueryInterface(u32 interfaceNumber, void** out) {
    return m_outer->QueryInterface(interfaceNumber, out);
}
u32 FakeScanObjectExt::Release() { return m_outer->Release(); }
u32 FakeScanObjectExt::AddRef() { return m_outer->AddRef(); }
ErrorRecord* FakeScanObjectExt::GetError() { return m_outer->GetError(); }
ErrorRecord* FakeScanObjectExt::ClearError() { return m_outer->ClearError(); }

u32 ExtMemoryScanObject::QueryInterface(u32 interfaceNumber, void** out) {
    if (interfaceNumber == INTERFACE_SCAN_OBJECT_EXT && out) {
        ++m_queries;
        *out = &m_ext;
        // Counted on the object; a Release through the extension pointer gives it back.
        AddRef();
        return RESULT_OK;
    }
    return MemoryScanObject::QueryInterface(interfaceNumber, out);
}

}  // namespace testhost
