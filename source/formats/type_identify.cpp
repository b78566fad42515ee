// The file-type identifier's operations. Until identification is in place each
// operation records ERR_NOT_AVAILABLE and answers failure; out values are left
// untouched.
#include "formats/type_identify.h"

namespace {
template <class R>
R NotAvailable(ErrorRecord& record, R failure) {
    record.SetError(ERR_NOT_AVAILABLE);
    return failure;
}
}  // namespace

bool CTypeIdentify::Identify(IScanObject*, u32, EngineContext*) { return NotAvailable(m_error, false); }
bool CTypeIdentify::Reidentify() { return NotAvailable(m_error, false); }
ErrorRecord CTypeIdentify::CopyError() {
    m_error.SetError(ERR_NOT_AVAILABLE);
    return m_error;
}
u32 CTypeIdentify::GetFileTypeMask() { return NotAvailable<u32>(m_error, 0); }
void CTypeIdentify::GetKnownFileTypes(const u32**, u32*) { m_error.SetError(ERR_NOT_AVAILABLE); }
IDocumentStorage* CTypeIdentify::GetStorage() { return NotAvailable<IDocumentStorage*>(m_error, nullptr); }
IPEHandler* CTypeIdentify::GetPEHandler() { return NotAvailable<IPEHandler*>(m_error, nullptr); }
IELFHandler* CTypeIdentify::GetELFHandler() { return NotAvailable<IELFHandler*>(m_error, nullptr); }
TextHandler* CTypeIdentify::GetTextHandler() { return NotAvailable<TextHandler*>(m_error, nullptr); }
bool CTypeIdentify::GetHandler(u32, void**) { return NotAvailable(m_error, false); }
