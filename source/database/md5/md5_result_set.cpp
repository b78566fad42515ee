#include "database/md5/md5_result_set.h"

bool CVMD5ResultSet::Select(u32, const addr_word* key, IResultSet** out) {
    if (!key || !out) return false;
    bool found = false;
    for (u32 i = 0; i < m_values.Count() && !found; ++i) found = m_values[i] == *key;
    if (!found) {
        *out = nullptr;
        return true;
    }
    CVMD5ResultSet* answer = new CVMD5ResultSet();
    if (!answer) return false;
    *out = answer->Face();
    return true;
}
