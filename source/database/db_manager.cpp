// The database manager's operations. Until set loading is in place each
// operation records ERR_NOT_AVAILABLE and answers failure.
#include "database/db_manager.h"

namespace {
template <class R>
R NotAvailable(ErrorRecord& record, R failure) {
    record.SetError(ERR_NOT_AVAILABLE);
    return failure;
}
}  // namespace

bool CDBManager::SetDatabaseMode(u32) { return NotAvailable(m_error, false); }
bool CDBManager::RegisterDatabaseSet(u16, DatSetDescriptor*) { return NotAvailable(m_error, false); }
bool CDBManager::LoadDatabaseSets(void*, bool) { return NotAvailable(m_error, false); }
bool CDBManager::GetNewestDatabase(IDatabase**) { return NotAvailable(m_error, false); }
bool CDBManager::GetNewestSet(IDatabase**, u32*) { return NotAvailable(m_error, false); }
bool CDBManager::GetRegistrationNumber(u16, u32*) { return NotAvailable(m_error, false); }
u16 CDBManager::GetDatabaseCount() { return NotAvailable<u16>(m_error, 0); }
bool CDBManager::GetDatabase(u16, IDatabase**, u32*) { return NotAvailable(m_error, false); }
bool CDBManager::GetMD5Database(IDatabase**) { return NotAvailable(m_error, false); }
DatSetStatus* CDBManager::FindRegisteredSet(u32) {
    return NotAvailable<DatSetStatus*>(m_error, nullptr);
}
