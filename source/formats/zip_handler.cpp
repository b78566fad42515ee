// The ZIP structure handler's operations. Until the entry walk is in place
// each operation records ERR_NOT_AVAILABLE and answers failure.
#include "formats/zip_handler.h"

namespace {
template <class R>
R NotAvailable(ErrorRecord& record, R failure) {
    record.SetError(ERR_NOT_AVAILABLE);
    return failure;
}
}  // namespace

bool CZIPHandler::SetOption(u32, const void*) { return NotAvailable(m_error, false); }
bool CZIPHandler::OpenAt(IScanObject*, u64) { return NotAvailable(m_error, false); }
bool CZIPHandler::Open(IScanObject*) { return NotAvailable(m_error, false); }
bool CZIPHandler::Rewind() { return NotAvailable(m_error, false); }
IZIPEntry* CZIPHandler::NextEntry() { return NotAvailable<IZIPEntry*>(m_error, nullptr); }
