// The file-type identifier's operations. Until identification is in place each
// operation records ERR_NOT_AVAILABLE and answers failure; out values are left
// untouched.
#include "formats/type_identify.h"

// Answers the component's calls by handing m_error to FailWith or SetError, without looking at an
// argument. The error thus lands in the record that ComponentError points to, where a caller can
// read it after a plain false, 0 or null.
bool CTypeIdentify::Identify(IScanObject*, u32, EngineContext*) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
bool CTypeIdentify::Reidentify() { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
ErrorRecord CTypeIdentify::CopyError() {
    // Replaces an error set earlier, so the copy holds this call's own.
    m_error.SetError(ERR_NOT_AVAILABLE);
    return m_error;
}
u32 CTypeIdentify::GetFileTypeMask() { return FailWith<u32>(m_error, ERR_NOT_AVAILABLE, 0); }
void CTypeIdentify::GetKnownFileTypes(const u32**, u32*) { m_error.SetError(ERR_NOT_AVAILABLE); }
// The type is spelled out because a bare nullptr has type nullptr_t.
IDocumentStorage* CTypeIdentify::GetStorage() { return FailWith<IDocumentStorage*>(m_error, ERR_NOT_AVAILABLE, nullptr); }
IPEHandler* CTypeIdentify::GetPEHandler() { return FailWith<IPEHandler*>(m_error, ERR_NOT_AVAILABLE, nullptr); }
IELFHandler* CTypeIdentify::GetELFHandler() { return FailWith<IELFHandler*>(m_error, ERR_NOT_AVAILABLE, nullptr); }
TextHandler* CTypeIdentify::GetTextHandler() { return FailWith<TextHandler*>(m_error, ERR_NOT_AVAILABLE, nullptr); }
bool CTypeIdentify::GetHandler(u32, void**) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
