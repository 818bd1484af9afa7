// orm/orm.h: what app/, storage/ and http/ use from the REST and ORM core.
#pragma once
#include "core/core.h"          // the foundations these headers name
#include "orm/access_rights.h"        // TSQLAccessRights, TSQLAuthGroup, TSQLAuthUser, default rows
#include "orm/auth_session.h"         // TAuthSessions, TAuthSession, authentication schemes
#include "orm/interface_services.h"   // TSQL_INTERFACE, ServiceDefine, TServiceFactoryServer
#include "orm/json_object_decoder.h"  // TJSONObjectDecoder
#include "orm/model.h"                // TSQLModel, external-table mapping
#include "orm/record.h"               // TSQLFieldType, TSQLRecord, TSQLRecordProperties
#include "orm/rest.h"                 // TSQLRest: engine operations, in-process ORM
#include "orm/rest_cache.h"           // TSQLRestCache
#include "orm/rest_server.h"          // TSQLRestServer, TSQLRestURIParams, request context
#include "orm/server_services.h"      // server time, Stat text helpers
#include "orm/table_json.h"           // TSQLTableJSON, record fill
