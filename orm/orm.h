// orm/orm.h: what app/, storage/ and http/ use from the REST and ORM core.
#pragma once
#include "core/core.h"          // the foundations these headers name
#include "orm/access_rights.h"  // TSQLAccessRights, TSQLAuthGroup, TSQLAuthUser, default rows
#include "orm/model.h"          // TSQLModel, external-table mapping
#include "orm/record.h"         // TSQLFieldType, TSQLRecord, TSQLRecordProperties
