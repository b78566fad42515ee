// The updater's operation. Until updating is in place it records
// ERR_NOT_AVAILABLE and answers the matching result.
#include "database/db_update.h"

u16 CDBUpdate::Update(UpdateRequest*, CParameterHandler*, IHostCryptoProvider*, IClassRegistry*) {
    m_error.SetError(ERR_NOT_AVAILABLE);
    return UPDATE_NOT_AVAILABLE;
}
