// core/core.h: what orm/, storage/, http/ and app/ use from the foundations.
//
// Source files of other folders include this header. Their headers may instead include the
// vocabulary headers marked [leaf] directly, so that a header naming only a date type or a
// stream does not pull in the writer, the reader and the log; no other core header is included
// from outside core/.
#pragma once
#include "core/base.h"         // [leaf] RawUTF8, TID, TFormatArg, FormatUTF8, EQorException
#include "core/date_time.h"    // [leaf] TDateTime, TTimeLog, TUnixTime, ISO-8601 texts
#include "core/hashes.h"       // SHA256, HMAC_SHA256, PBKDF2_HMAC_SHA256, crc32c, Hash32, TAESPRNG
#include "core/json_reader.h"  // GetJSONField, GetJSONPropName, JSONDecode, Base64 and date readers
#include "core/json_types.h"   // [leaf] TFlagSet, JSON constants, writer options, TJSONSerializable
#include "core/json_writer.h"  // TTextWriter, TJSONWriter, TJSONSerializer
#include "core/log.h"          // TQorLog, TSQLLog, log kinds, traced scopes
#include "core/log_file.h"     // log file naming, headers and rotation
#include "core/number_text.h"  // [leaf] integer, float and currency texts
#include "core/platform.h"     // [leaf] GetTickCount64, ExecutableFileName, DemangledName
#include "core/qorlz.h"        // QorLZ block compression
#include "core/streams.h"      // [leaf] TStream, TRawByteStringStream, TFileStream
#include "core/text.h"         // [leaf] ASCII case helpers: IdemPChar, SameTextAscii, TrimAscii
