// The database manager's operations. Until set loading is in place each
// operation records ERR_NOT_AVAILABLE and answers failure.
#include "database/db_manager.h"

bool CDBManager::SetDatabaseMode(u32) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
bool CDBManager::RegisterDatabaseSet(u16, DatSetDescriptor*) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
bool CDBManager::LoadDatabaseSets(void*, bool) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
// The out pointers never reach FailWith and stay unwritten, so a caller must not read them after a
// false answer.
bool CDBManager::GetNewestDatabase(IDatabase**) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
bool CDBManager::GetNewestSet(IDatabase**, u32*) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
bool CDBManager::GetRegistrationNumber(u16, u32*) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
// Zero is also a plausible count, so only the error record tells this failure from a manager
// without databases.
u16 CDBManager::GetDatabaseCount() { return FailWith<u16>(m_error, ERR_NOT_AVAILABLE, 0); }
bool CDBManager::GetDatabase(u16, IDatabase**, u32*) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
bool CDBManager::GetMD5Database(IDatabase**) { return FailWith(m_error, ERR_NOT_AVAILABLE, false); }
// The null answer stands for the failure here; the reason is in m_error.
DatSetStatus* CDBManager::FindRegisteredSet(u32) {
    return FailWith<DatSetStatus*>(m_error, ERR_NOT_AVAILABLE, nullptr);
}
