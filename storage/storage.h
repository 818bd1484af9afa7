// storage/storage.h: what app/ uses from the storage subsystem.
#pragma once
#include "core/core.h"              // the foundations these headers name
#include "storage/external_storage.h"  // VirtualTableExternalRegister, TSQLRestStorageExternal
#include "storage/rest_server_db.h"  // TSQLRestServerDB: the SQLite3-backed REST server
#include "storage/select_parser.h"   // TQorTableStatement
#include "storage/sql_db.h"          // TSQLDBConnectionProperties, TSQLDBConnection, SQL builders
#include "storage/sql_statement.h"   // TSQLDBStatement, TSQLVar, result JSON
#include "storage/sqlite3_db.h"      // TSQLDataBase, TSQLRequest, ESQLite3Exception
#include "storage/zeos_provider.h"   // TSQLDBZEOSConnectionProperties (MariaDB/MySQL)
