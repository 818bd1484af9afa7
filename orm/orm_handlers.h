// The ORM face of the REST server: what GET, POST, PUT, DELETE, LOCK, UNLOCK, STATE, BEGIN, END
// and ABORT do on the root and on root/Table[/ID[/Field]], the write-rights rule, the checks of
// remote paging text, password-hash blanking in answers and the batch engine. The handlers are
// members of TSQLRestServerURIContext (declared with it) and run on the request's thread; writes
// run under the server's write lock, taken by dispatch before they are called.
//
// Remote text rules (what a client may send in the list parameters):
//   | select | "*", or a comma list of the table's columns, ID, RowID or count(*)   |
//   | sort   | a comma list of the table's columns (or ID/RowID)                    |
//   | dir    | ASC or DESC (any case)                                               |
//   | where  | text the server's SQL parser reads as the WHERE part of a one-table  |
//   |        | SELECT on this table                                                 |
//   | any    | never names the password-hash column                                 |
#pragma once

#include <string_view>

#include "core/base.h"
#include "orm/access_rights.h"
#include "orm/rest_server.h"

namespace tarkun {

// The column no remote text may name and no answer may carry.
constexpr std::string_view kPasswordHashColumn = "PasswordHashHexa";

// The content type recognised from the first bytes of a BLOB; "application/octet-stream" when
// none matches.
RawUTF8 GetMimeContentTypeFromBuffer(std::string_view content);

// Whether the request may run a write verb on the table. With only the own-password right, a PUT
// of the session's own user record is allowed; ownPasswordOnly then tells the caller that the
// body may change nothing but the password hash.
bool CanExecuteORMWrite(const TSQLAccessRights& rights, TSQLURIMethod method,
                        const TSQLRecordClass* table, int tableIndex, TID tableID,
                        const TSQLRestServerURIContext& ctxt, bool* ownPasswordOnly = nullptr);

// Replaces every value of the member (or list column) `name` by "" in a JSON object or in either
// list form; other bytes are kept. A text that does not name `name` is answered unchanged; one
// that does but cannot be scanned answers "" (nothing that might carry the value goes out).
RawUTF8 JSONBlankMember(const RawUTF8& json, std::string_view name);

// Whether `word` occurs in `text`, ASCII case-insensitively.
bool ContainsNoCase(std::string_view text, std::string_view word);

// Whether `text` names the password-hash column anywhere (case-insensitive, quoted or not).
bool NamesPasswordHash(std::string_view text);

// A comma list of plain column names of the table (ID and RowID allowed); false for anything
// else, the empty list included.
bool IsColumnList(const TSQLRecordProperties& props, std::string_view csv, bool allowCountStar);

// Parses a decimal number of digits only, without sign, below max; false otherwise.
bool ParseUnsignedDecimal(std::string_view text, uint64_t max, uint64_t& value);

}  // namespace tarkun
