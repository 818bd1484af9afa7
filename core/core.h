// core/core.h: what orm/, storage/, http/ and app/ use from the foundations.
#pragma once
#include "core/base.h"         // RawUTF8, TID, TFormatArg, FormatUTF8, EQorException and family
#include "core/hashes.h"       // SHA256, HMAC_SHA256, PBKDF2_HMAC_SHA256, crc32c, Hash32, TAESPRNG
#include "core/json_reader.h"  // GetJSONField, GetJSONPropName, JSONDecode, Base64 and date readers
#include "core/json_writer.h"  // TTextWriter, TJSONWriter, TJSONSerializer, JSON constants
#include "core/log.h"          // TQorLog, TSQLLog, log kinds, traced scopes
#include "core/log_file.h"     // log file naming, headers and rotation
#include "core/qorlz.h"        // QorLZ block compression
