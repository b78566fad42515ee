/*
 * The base starts with table id 0, borrows the names table and derives no values itself.
 */
#include "database/db_table_driver.h"

CDBTableDriver::CDBTableDriver(DBIndexMode mode, IHostServices* host, DBTableContext* context, CDBNames* names)
    : CDBTable(mode, host, context), m_tableId(0), m_names(names) {}

CDBTableDriver::~CDBTableDriver() {}

bool CDBTableDriver::DeriveDriverValue(u32, u32, u32*) { return false; }
