// Class factories of the database module: classes 7 and 79.
#include "database/manager/db_manager.h"
#include "database/update/db_update.h"
#include "runtime/component/class_factory.h"

namespace {
// One factory per class serves all requests.
TFactory<CDBManager> g_dbManagerFactory;
TFactory<CDBUpdate> g_dbUpdateFactory;
}  // namespace

// The numbers must match each component's ComponentClassId. For an unknown class *out is left
// untouched.
u32 GetClassObjectDatabase(u32 classNumber, u32 interfaceNumber, void** out) {
    if (classNumber == 7) return HandOutFactory(&g_dbManagerFactory, interfaceNumber, out);
    if (classNumber == 79) return HandOutFactory(&g_dbUpdateFactory, interfaceNumber, out);
    return RESULT_NO_CLASS;
}
