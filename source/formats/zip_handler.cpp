// The ZIP structure handler's operations. Until the entry walk is in place
// each operation records ERR_NOT_AVAILABLE and answers failure.
#include "formats/zip_handler.h"

bool CZIPHandler::SetOption(u32, const void*) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
bool CZIPHandler::OpenAt(IScanObject*, u64) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
bool CZIPHandler::Open(IScanObject*) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
bool CZIPHandler::Rewind() { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
IZIPEntry* CZIPHandler::NextEntry() { return FailWith<IZIPEntry*>(m_error, ERR_NOT_AVAILABLE, nullptr); }
