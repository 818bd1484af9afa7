// The ORM verbs of the REST server, the write-rights rule, remote text checks, password-hash
// blanking and the batch engine.
#include "orm/orm_handlers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/core.h"
#include "orm/rest_cache.h"

namespace tarkun {

namespace {

// Largest number a client may give for results/startIndex: far above any real page, far below
// what SQLite or a 64-bit sum could wrap.
constexpr uint64_t kMaxPagingNumber = 2147483647;
// The highest ID a client may impose: one below the largest 64-bit value, which SQLite keeps for
// its own "no more IDs" case.
constexpr uint64_t kMaxImposedID = 9223372036854775806ull;

// Every byte at or below the space character counts as blank, so tabs, line breaks and control
// bytes are skipped too; the unsigned cast keeps bytes with the high bit set, as in UTF-8
// sequences, from counting as blank.
bool IsSpace(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Returns a narrower view into the same text without copying; a text made only of blanks trims to
// an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts only ASCII letters, digits and underscore, so any byte outside ASCII ends an identifier
// in the SELECT tokenizer.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Case-insensitive match for the two names of the row key; column lists, the own-password body
// check and the batch PUT split all rely on it.
bool IsIDName(std::string_view name) {
  return IdemPropNameU(name, "ID") || IdemPropNameU(name, "RowID");
}

// Position after the JSON value starting at i (string, number, literal, object or array);
// npos when the text ends inside it.
size_t SkipJSONValue(std::string_view s, size_t i) {
  // A start at or past the end gives npos, so callers can chain calls and test once for npos
  // instead of checking bounds first.
  if (i >= s.size()) return std::string_view::npos;
  // Strings: a backslash skips the byte after it, so an escaped quote never ends the token; the
  // result points one past the closing quote.
  if (s[i] == '"') {
    for (i++; i < s.size(); i++) {
      if (s[i] == '\\')
        i++;
      else if (s[i] == '"')
        return i + 1;
    }
    return std::string_view::npos;
  }
  // Objects and arrays: one depth counter serves both bracket kinds, and nested strings are
  // skipped whole so brackets inside text are ignored; for [1,"]",2] the result is the position
  // after the final ].
  if (s[i] == '{' || s[i] == '[') {
    // The opening bracket raises depth to 1 on the first pass, so a matching close brings it back
    // to 0 and returns.
    int depth = 0;
    for (; i < s.size(); i++) {
      const char c = s[i];
      if (c == '"') {
        i = SkipJSONValue(s, i);
        if (i == std::string_view::npos) return i;
        // Steps back one byte because the loop's own increment would otherwise jump over the byte
        // right after the string.
        i--;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) i++;
  // Numbers, true, false, null and any other bare token end at a comma, a closing bracket or a
  // blank; the token is not checked, and an empty token returns i unchanged.
  return i;
}

// The unescaped-enough text of a JSON string token at i (escapes kept; names are plain ASCII).
std::string_view JSONStringAt(std::string_view s, size_t i, size_t end) {
  // Drops the two quotes: for "abc" starting at i, end is i+5 and the result is abc; escapes stay
  // raw, so callers reject or tolerate backslashes themselves.
  return s.substr(i + 1, end - i - 2);
}

// True when `s` is one JSON object whose member names are plain quoted names, none of them
// "ID" or "RowID" (any case): the usual body, answered without decoding a copy of it. False
// leaves the body to the full decoding.
bool PlainObjectWithoutRowID(std::string_view s) {
  constexpr size_t npos = std::string_view::npos;
  size_t i = 0;
  const auto skipSpaces = [&] {
    while (i < s.size() && IsSpace(s[i])) i++;
  };
  skipSpaces();
  // Leading blanks are skipped; a body that is not an object returns false and goes to the full
  // decoder, which makes the final decision.
  if (i >= s.size() || s[i] != '{') return false;
  i++;
  skipSpaces();
  // An empty object has no ID member, so it counts as plain.
  if (i < s.size() && s[i] == '}') return true;
  for (;;) {
    skipSpaces();
    if (i >= s.size() || s[i] != '"') return false;
    const size_t end = SkipJSONValue(s, i);
    if (end == npos) return false;
    const std::string_view name = JSONStringAt(s, i, end);
    // A name holding an escape could spell ID in a form this byte compare would miss, so any
    // backslash sends the body to the full decoding.
    if (name.find('\\') != npos || IdemPropNameU(name, "ID") || IdemPropNameU(name, "RowID"))
      return false;
    i = end;
    skipSpaces();
    if (i >= s.size() || s[i] != ':') return false;
    i++;
    skipSpaces();
    // Member values are skipped without being checked; only names matter for this test.
    i = SkipJSONValue(s, i);
    if (i == npos) return false;
    skipSpaces();
    // Text that ends right after a value, with no closing brace, is not plain.
    if (i >= s.size()) return false;
    // Returns at the first top-level closing brace, whatever follows it.
    if (s[i] == '}') return true;
    if (s[i] != ',') return false;
    // After a comma the loop expects another quoted name, so a trailing comma fails the quote test
    // and returns false.
    i++;
  }
}

// Reads the "ID"/"RowID" member of a JSON object body, if any. Answers false for a body whose ID
// member is present but not an integer within 1 .. kMaxImposedID.
bool BodyImposedID(const RawUTF8& body, bool& present, TID& id) {
  present = false;
  id = 0;
  // On the fast path present stays false and id stays 0, which callers read as no imposed ID.
  if (PlainObjectWithoutRowID(body)) return true;
  // The decoder is given a copy, never the caller's body.
  RawUTF8 copy = body;
  std::vector<PUTF8Char> values;
  size_t i = 0;
  while (i < copy.size() && IsSpace(copy[i])) i++;
  if (i >= copy.size() || copy[i] != '{') return true;  // not an object: the engine decides
  // A body the decoder rejects is still answered true and left to the engine's own parse;
  // values[0] holds ID and values[1] RowID, in the order the names are listed.
  if (!JSONDecode(copy, {"ID", "RowID"}, values, true)) return true;
  // When both members are given, ID takes precedence over RowID.
  const char* v = values[0] ? values[0] : values[1];
  if (v == nullptr) return true;
  uint64_t n = 0;
  // A sign, a fraction or a number above kMaxImposedID makes the ID invalid, so bodies with
  // "ID":-3 or "ID":1.5 are answered false.
  if (!ParseUnsignedDecimal(v, kMaxImposedID, n)) return false;
  present = n != 0;  // 0 asks for a new ID, like no ID member at all
  id = static_cast<TID>(n);
  return true;
}

// The member names of a JSON object body; false when it is not an object.
bool BodyMemberNames(const RawUTF8& body, std::vector<RawUTF8>& names) {
  RawUTF8 copy = body;
  TNameValuePUTF8CharDynArray pairs;
  size_t i = 0;
  while (i < copy.size() && IsSpace(copy[i])) i++;
  // Blanks before the brace are skipped; any other first character means the body is not an
  // object.
  if (i >= copy.size() || copy[i] != '{') return false;
  // A body that is not one well-formed object is no password change.
  if (JSONDecode(copy.data() + i, pairs, true) == nullptr) return false;
  // Each name is copied out by its length; a repeated name is listed as often as it occurs, and
  // the caller checks every copy.
  for (const auto& p : pairs) names.emplace_back(p.Name, static_cast<size_t>(p.NameLen));
  return true;
}

// The table names after FROM (and JOIN) in a SELECT text, as written.
std::vector<RawUTF8> SelectTableNames(std::string_view sql) {
  std::vector<RawUTF8> names;
  // The upper-case copy is indexed at the same positions as sql, so keywords are matched in it
  // while names are taken from sql as written.
  const RawUTF8 upper = UpperCaseU(sql);
  size_t pos = 0;
  // FROM or JOIN sets inList, and the next name taken clears it, so only the first name after each
  // keyword is collected.
  bool inList = false;
  // A small tokenizer: identifiers, quoted texts skipped, punctuation.
  while (pos < sql.size()) {
    const char c = sql[pos];
    // Single-quoted texts are literals and are only skipped; double quotes, backticks and brackets
    // quote identifiers and yield a table name when one is expected.
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      size_t end = sql.find(close, pos + 1);
      // An unclosed quote runs to the end of the text, which ends the scan.
      if (end == std::string_view::npos) end = sql.size() - 1;
      if (inList && c != '\'') {
        names.emplace_back(sql.substr(pos + 1, end - pos - 1));
        inList = false;
      }
      pos = end + 1;
      continue;
    }
    if (IsIdentChar(c)) {
      size_t end = pos;
      while (end < sql.size() && IsIdentChar(sql[end])) end++;
      const std::string_view word(upper.data() + pos, end - pos);
      // For "select a from T1 join T2 on x" the result is T1 then T2; a word after T1 is not taken
      // because inList was already cleared.
      if (word == "FROM" || word == "JOIN") {
        inList = true;
      } else if (inList) {
        names.emplace_back(sql.substr(pos, end - pos));
        inList = false;
      }
      pos = end;
      continue;
    }
    // A comma continues the list only when the text just before it, blanks skipped, ends with the
    // last collected name, so "FROM a, b" yields a and b.
    if (c == ',' && !names.empty()) {
      // "FROM a, b": a comma right after a table name continues the list.
      size_t back = pos;
      while (back > 0 && IsSpace(sql[back - 1])) back--;
      const RawUTF8& last = names.back();
      if (back >= last.size() && IdemPropNameU(sql.substr(back - last.size(), last.size()), last))
        inList = true;
    }
    pos++;
  }
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

bool ParseUnsignedDecimal(std::string_view text, uint64_t max, uint64_t& value) {
  // A 64-bit value has at most 20 digits, so longer text fails early, and so does empty text.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    // Signs, blanks and decimal points are rejected; leading zeros are accepted.
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks for overflow before multiplying: v*10+digit fits under max only if v <=
    // (max-digit)/10; with max 255, v=25 and digit 5 pass to 255, while digit 6 gives 249/10=24 <
    // 25 and fails.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // value is written only on success; on failure the caller's variable keeps whatever it held.
  value = v;
  return true;
}

// An empty word always matches; otherwise every start position is tried, and the first-character
// compare filters candidates before the full case-insensitive compare.
bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  if (text.size() < word.size()) return false;
  const char first = UpperChar(word[0]);
  for (size_t i = 0; i + word.size() <= text.size(); i++)
    if (UpperChar(text[i]) == first && IdemPropNameU(text.substr(i, word.size()), word))
      return true;
  return false;
}

// The column name found anywhere, even inside a longer word or a quoted literal, counts as naming
// it, and callers then refuse the request instead of parsing it.
bool NamesPasswordHash(std::string_view text) { return ContainsNoCase(text, kPasswordHashColumn); }

// Each comma-separated item, trimmed, must be ID/RowID, a field of the table, or count(*) when
// allowed; "a DESC" fails because the whole item must be a name.
bool IsColumnList(const TSQLRecordProperties& props, std::string_view csv, bool allowCountStar) {
  csv = Trim(csv);
  if (csv.empty()) return false;
  for (;;) {
    const size_t comma = csv.find(',');
    const std::string_view name = Trim(csv.substr(0, comma));
    const bool ok = IsIDName(name) || props.Fields.IndexByName(name) >= 0 ||
                    (allowCountStar && IdemPropNameU(name, "count(*)"));
    // Empty items, as in "a,,b" or a trailing comma, make the whole list invalid.
    if (!ok || name.empty()) return false;
    if (comma == std::string_view::npos) return true;
    csv.remove_prefix(comma + 1);
  }
}

RawUTF8 JSONBlankMember(const RawUTF8& json, std::string_view name) {
  const std::string_view s = json;
  // Text that never mentions the name is returned unchanged, with no copy built.
  if (!ContainsNoCase(s, name)) return json;
  RawUTF8 out;
  out.reserve(json.size());
  size_t copied = 0;
  // blank copies the input up to from, writes "" in place of the value, and resumes after to, so
  // the output is the input with each chosen value emptied.
  auto blank = [&](size_t from, size_t to) {
    out.append(json, copied, from - copied);
    out += "\"\"";
    copied = to;
  };
  // Non-expanded list: {"fieldCount":N,"values":[names...,values...],...}.
  // Only the form's own head counts: a text value holding the same bytes must not switch the
  // scan to the list form and let the real member through.
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) i++;
  // 14 is the length of the {"fieldCount": head, matched only at the start of the answer after
  // blanks.
  if (s.substr(i, 14) == "{\"fieldCount\":") {
    // fc is the quote after the brace, so fc+13 lands just past the colon, where the count's
    // digits begin.
    const size_t fc = i + 1;
    // The "values":[ marker is 10 bytes long, and values begin right after it.
    const size_t vals = s.find("\"values\":[");
    if (vals != std::string_view::npos) {
      // strtoll reads digits and stops at the first non-digit, such as the comma after the count.
      const long long fieldCount = std::strtoll(json.c_str() + fc + 13, nullptr, 10);
      // An empty result tells the caller the text could not be scanned; a count outside 1 to 65536
      // is treated as unreadable.
      if (fieldCount <= 0 || fieldCount > 65536) return RawUTF8();
      size_t p = vals + 10;
      // column stays -1 when the name is not among the header items, and then no value is blanked.
      int column = -1;
      // The first fieldCount items are column names, and each later item k belongs to column k %
      // fieldCount; with fieldCount 3 and column 2, items 5, 8, 11 and so on are blanked.
      for (int k = 0;; k++) {
        while (p < s.size() && IsSpace(s[p])) p++;
        // The scan stops at the closing bracket or at the end of the text.
        if (p >= s.size() || s[p] == ']') break;
        const size_t end = SkipJSONValue(s, p);
        if (end == std::string_view::npos) return RawUTF8();
        if (k < fieldCount) {
          if (s[p] == '"' && IdemPropNameU(JSONStringAt(s, p, end), name)) column = k;
        } else if (column >= 0 && k % fieldCount == column) {
          blank(p, end);
        }
        p = end;
        while (p < s.size() && IsSpace(s[p])) p++;
        if (p < s.size() && s[p] == ',') p++;
      }
      // Copies everything after the last blanked value, including the rest of the envelope.
      out.append(json, copied, std::string::npos);
      return out;
    }
  }
  // Objects (one record or the expanded list): a string followed by ':' is a member name.
  for (size_t p = 0; p < s.size();) {
    if (s[p] != '"') {
      p++;
      continue;
    }
    const size_t end = SkipJSONValue(s, p);
    // An unterminated string makes the whole answer unreadable, and the caller withholds it.
    if (end == std::string_view::npos) return RawUTF8();
    size_t q = end;
    while (q < s.size() && IsSpace(s[q])) q++;
    // A string equal to the name but not followed by a colon is a value, not a member name, and is
    // passed over.
    if (q < s.size() && s[q] == ':' && IdemPropNameU(JSONStringAt(s, p, end), name)) {
      q++;
      while (q < s.size() && IsSpace(s[q])) q++;
      const size_t valueEnd = SkipJSONValue(s, q);
      if (valueEnd == std::string_view::npos) return RawUTF8();
      // The value is replaced whole by "", whether it is a string, a number, an object or an
      // array.
      blank(q, valueEnd);
      p = valueEnd;
    } else {
      p = end;
    }
  }
  out.append(json, copied, std::string::npos);
  return out;
}

// Decides from leading bytes only; any buffer of four bytes or fewer, or any unrecognized head,
// gives application/octet-stream.
RawUTF8 GetMimeContentTypeFromBuffer(std::string_view c) {
  const size_t len = c.size();
  auto b = [&](size_t i) { return static_cast<uint8_t>(c[i]); };
  auto at = [&](size_t i, std::string_view text) { return c.substr(i, text.size()) == text; };
  if (len > 4) {
    // head packs the first four bytes big-endian, so each case constant lists those bytes in file
    // order.
    const uint32_t head =
        (uint32_t(b(0)) << 24) | (uint32_t(b(1)) << 16) | (uint32_t(b(2)) << 8) | uint32_t(b(3));
    switch (head) {
      case 0x504B0304:
        return "application/zip";
      case 0x25504446:
        return "application/pdf";
      case 0x52617221:
        return "application/x-rar-compressed";
      case 0x377ABCAF:
        return "application/x-7z-compressed";
      case 0x3026B275:
        return "audio/x-ms-wma";
      case 0xD7CDC69A:
        return "video/x-ms-wmv";
      case 0x89504E47:
        return "image/png";
      case 0x47494638:
        return "image/gif";
      case 0x774F4646:
        return "application/font-woff";
      case 0x49492A00:
      case 0x4D4D002A:
      case 0x4D4D002B:
        return "image/tiff";
      case 0x52494646:
        // The length test keeps the reads at offsets 8 to 15 inside the buffer.
        if (len > 16 && at(8, "WEBP")) return "image/webp";
        if (len > 16 && at(8, "AVI ") && at(12, "LIST")) return "video/x-msvideo";
        return "application/octet-stream";
      case 0xD0CF11E0:
        // The length test keeps the reads at offsets 512 to 516 inside the buffer.
        if (len > 600) {
          if (b(512) == 0xEC && b(513) == 0xA5) return "application/msword";
          if (b(512) == 0xFD && b(513) == 0xFF) {
            switch (b(516)) {
              case 0x0E:
              case 0x1C:
              case 0x43:
                return "application/vnd.ms-powerpoint";
              case 0x10:
              case 0x1F:
              case 0x20:
              case 0x22:
              case 0x23:
              case 0x28:
              case 0x29:
                return "application/vnd.ms-excel";
            }
          }
        }
        return "application/octet-stream";
      case 0x4F676753:
        // The length test covers every byte read up to offset 13.
        if (len >= 15 && b(4) == 0 && b(5) == 2 && b(6) == 0 && b(7) == 0 &&
            c.substr(8, 6) == std::string_view("\0\0\0\0\0\0", 6))
          return "video/ogg";
        return "application/octet-stream";
      case 0x0000001C:
        // The length test covers the reads up to offset 11.
        if (len >= 13 && at(4, "ftyp")) {
          if (at(8, "mp42") || at(8, "isom")) return "video/mp4";
          if (at(8, "3gp5")) return "video/3gpp";
        }
        return "application/octet-stream";
      default:
        break;
    }
    // The three-byte heads are tried only when no four-byte case has returned.
    const uint32_t head3 = head >> 8;
    switch (head3) {
      case 0x1F8B08:
        return "application/gzip";
      case 0x492049:
        return "image/tiff";
      case 0x425A68:
        return "application/bzip2";
      case 0xFFD8FF:
        return "image/jpeg";
      default:
        break;
    }
    // The two-byte head is the last test before the fallback.
    if ((head >> 16) == 0x424D) return "image/bmp";
  }
  return "application/octet-stream";
}

bool CanExecuteORMWrite(const TSQLAccessRights& rights, TSQLURIMethod method,
                        const TSQLRecordClass* table, int tableIndex, TID tableID,
                        const TSQLRestServerURIContext& ctxt, bool* ownPasswordOnly) {
  // Cleared first so a caller never sees a stale true from an earlier call.
  if (ownPasswordOnly) *ownPasswordOnly = false;
  switch (method) {
    case mPOST:
      // POST without a table is root SQL; it passes here and ORMPostSQL checks reSQL afterwards.
      return table == nullptr || rights.POST.test(static_cast<size_t>(tableIndex));
    case mPUT:
      if (table == nullptr) return false;
      if (rights.PUT.test(static_cast<size_t>(tableIndex))) return true;
      // The own-password exception needs an authenticated session, a user table, the URI ID equal
      // to the session's user and the reUserCanChangeOwnPassword right; the caller then limits the
      // body to the hash column.
      if (tableID > 0 && ctxt.Session > CONST_AUTHENTICATION_NOT_USED &&
          table->InheritsFrom(TSQLAuthUser::Class()) && tableID == ctxt.SessionUser &&
          rights.AllowRemoteExecute.Has(reUserCanChangeOwnPassword)) {
        if (ownPasswordOnly) *ownPasswordOnly = true;
        return true;
      }
      return false;
    case mDELETE:
      // A DELETE without an ID, which deletes by WHERE, also needs reUrlEncodedDelete.
      return table != nullptr && rights.DELETE.test(static_cast<size_t>(tableIndex)) &&
             (tableID > 0 || rights.AllowRemoteExecute.Has(reUrlEncodedDelete));
    default:
      // Every other verb passes this test; ExecuteORMWrite then does nothing for it.
      return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Reads

void TSQLRestServerURIContext::ExecuteORMGet() {
  switch (Method) {
    case mGET:
    case mLOCK:
      if (Table == nullptr) {
        // LOCK without a table does nothing and leaves the status untouched.
        if (Method == mGET) ORMGetSQL();
        break;
      }
      // Rights are one bit per table index; a table the session may not read answers 405.
      if (!Rights().GET.test(static_cast<size_t>(TableIndex))) {
        Call->OutStatus = 405;
        return;
      }
      // LOCK passes the GET check first, and ORMLock then checks PUT, so locking needs both
      // rights.
      if (Method == mLOCK) {
        ORMLock();
        return;
      }
      if (TableID > 0) {
        if (URIBlobFieldName.empty())
          ORMGetRecord();
        else
          ORMGetBlob();
      } else if (TableID == 0) {
        ORMGetList();
      }
      // A negative ID (not a number, or out of range) addresses nothing: 400.
      break;
    // UNLOCK checks the table and the PUT right inside ORMUnlock, not here.
    case mUNLOCK:
      ORMUnlock();
      break;
    case mSTATE:
      Call->OutStatus = 200;
      break;
    default:
      break;
  }
  // Only successful reads are counted, all under GET, including LOCK, UNLOCK and STATE.
  if (Call->OutStatus == 200) Server.Stats().NotifyORM(mGET);
}

void TSQLRestServerURIContext::ReturnsWithoutHashes(const RawUTF8& json) {
  // Most answers never name the column: sent as they are, without a blanked copy.
  if (!ContainsNoCase(json, kPasswordHashColumn)) {
    Returns(json);
    return;
  }
  // The blank-out returns an empty text when the answer cannot be scanned.
  RawUTF8 safe = JSONBlankMember(json, kPasswordHashColumn);
  if (safe.empty()) {
    // An answer that cannot be scanned is not sent: it might carry a hash.
    TSQLLog::Add()->Log(sllError, "%: unreadable answer withheld (% bytes)",
                        TFormatArg::ClassName("TSQLRestServerURIContext"), json.size());
    Call->OutStatus = 500;
    return;
  }
  Returns(safe);
}

void TSQLRestServerURIContext::ORMGetRecord() {
  const RawUTF8 tableName = Table->SQLTableName();
  RawUTF8 json;
  // A cached answer skips the engine read, but it is still blanked before sending.
  if (TSQLRestCache* cache = Server.CacheOrNil()) json = cache->Retrieve(TableID, TableIndex);
  if (json.empty()) {
    // taken before the read: a write landing meanwhile keeps this answer out of the cache
    TSQLRestCache* const cache = Server.CacheOrNil();
    // The generation is read before EngineRetrieve so that Notify can recognize a write that
    // happened during the read.
    const uint64_t generation = cache ? cache->Generation(TableIndex) : 0;
    json = TableEngine->EngineRetrieve(TableIndex, TableID);
    if (cache) {
      // An empty read drops any cached copy of this row.
      if (json.empty())
        cache->NotifyDeletion(TableIndex, TableID);
      else
        cache->Notify(TableIndex, TableID, json, soSelect, generation);
    }
  }
  if (json.empty()) {
    Call->OutStatus = 404;
    return;
  }
  // Cached and fresh answers alike go through the hash blanking.
  ReturnsWithoutHashes(json);
}

void TSQLRestServerURIContext::ORMGetBlob() {
  // Only GET reads a BLOB; any other method leaves the status untouched.
  if (Method != mGET) return;
  const TSQLPropInfo* field = TableRecordProps->Props.BlobFieldPropFromRawUTF8(URIBlobFieldName);
  if (field == nullptr) return;  // not a BLOB field of this table: 400
  RawUTF8 blob;
  if (!TableEngine->EngineRetrieveBlob(TableIndex, TableID, *field, blob)) {
    Call->OutStatus = 404;
    return;
  }
  Call->OutStatus = 200;
  // The Content-Type is guessed from the BLOB's first bytes.
  Call->OutHead = "Content-Type: " + GetMimeContentTypeFromBuffer(blob);
  // The BLOB is sent raw and moved, not copied, so it does not pass through the hash blanking.
  Call->OutBody = std::move(blob);
}

void TSQLRestServerURIContext::ORMGetList() {
  // select defaults to RowID, so a request without SELECT lists only row IDs.
  RawUTF8 select = "RowID", where, sort, dir, startIndexText, resultsText;
  // Input names match in any case; when a name repeats, its last value wins.
  for (const auto& [name, value] : Inputs()) {
    if (IdemPropNameU(name, "SORT"))
      sort = value;
    else if (IdemPropNameU(name, "DIR"))
      dir = value;
    else if (IdemPropNameU(name, "STARTINDEX"))
      startIndexText = value;
    else if (IdemPropNameU(name, "RESULTS"))
      resultsText = value;
    else if (IdemPropNameU(name, "SELECT"))
      select = value;
    else if (IdemPropNameU(name, "WHERE"))
      where = value;
  }
  // Every piece is checked before it goes into SQL: anything else answers 400.
  uint64_t startIndex = 0, results = 0;
  // A paging number that is not a plain decimal, or one above kMaxPagingNumber, ends the request
  // with the status untouched.
  if ((!startIndexText.empty() &&
       !ParseUnsignedDecimal(startIndexText, kMaxPagingNumber, startIndex)) ||
      (!resultsText.empty() && !ParseUnsignedDecimal(resultsText, kMaxPagingNumber, results)))
    return;
  const TSQLRecordProperties& props = TableRecordProps->Props;
  // Tested on the raw texts, before trimming and before any SQL is built.
  if (NamesPasswordHash(select) || NamesPasswordHash(where) || NamesPasswordHash(sort)) return;
  select = RawUTF8(Trim(select));
  // "*" is allowed because the hash column is blanked on the way out by ReturnsWithoutHashes.
  if (select != "*" && !IsColumnList(props, select, true)) return;
  if (!sort.empty() && !IsColumnList(props, sort, false)) return;
  dir = RawUTF8(Trim(dir));
  // DIR accepts only ASC or DESC, in any case, or nothing.
  if (!dir.empty() && !IdemPropNameU(dir, "ASC") && !IdemPropNameU(dir, "DESC")) return;
  where = RawUTF8(Trim(where));
  TSQLRestWhereCheck check;
  if (!where.empty()) {
    // The server's WHERE check decides whether the clause is accepted, and its flags tell whether
    // the clause already orders or limits.
    check = Server.CheckRemoteSQLWhere(TableIndex, where);
    if (!check.Accepted) return;
  }
  // SORT and DIR are ignored when the WHERE already has ORDER BY; DIR without SORT is ignored too.
  if (!sort.empty() && !check.HasOrderBy) {
    if (IdemPropNameU(dir, "DESC")) sort += " DESC";
    where += " ORDER BY ";
    where += sort;
  }
  where = RawUTF8(Trim(where));
  // LIMIT is added only when RESULTS is nonzero, so STARTINDEX alone has no effect; RESULTS=20
  // with STARTINDEX=40 adds "LIMIT 20 OFFSET 40".
  if (results != 0 && !check.HasLimit)
    where = FormatUTF8("% LIMIT % OFFSET %", where, results, startIndex);
  where = RawUTF8(Trim(where));
  RawUTF8 sql = TableRecordProps->SQLFromSelectWhere(select, where);
  // InternalAdaptSQL may rewrite sql for a table kept in another storage and return that engine;
  // null means the main server runs it.
  TSQLRest* engine = Server.InternalAdaptSQL(TableIndex, sql);
  if (engine == nullptr) engine = &Server;
  RawUTF8 body = engine->EngineList(sql, false, nullptr, &Rights());
  // An empty answer, in any of the three forms, gives 404.
  if (body.empty() || body == "[]\n" || body == "[]") {
    Call->OutStatus = 404;
    return;
  }
  ReturnsWithoutHashes(body);
}

void TSQLRestServerURIContext::ORMGetSQL() {
  const RawUTF8 sql = RootSQL();
  const std::string_view text = Trim(sql);
  if (text.empty()) return;
  // Only text that begins with SELECT counts as a read; every other statement needs reSQL.
  const bool isSelect = IdemPChar(text, "SELECT");
  if (!isSelect && !Rights().AllowRemoteExecute.Has(reSQL)) return;
  // A statement that names the hash column is refused with the status untouched.
  if (NamesPasswordHash(text)) return;
  TSQLRest* engine = &Server;
  if (isSelect) {
    // Every table of the model named after FROM or JOIN needs the GET right; names unknown to the
    // model are skipped.
    const std::vector<RawUTF8> names = SelectTableNames(text);
    int firstIndex = -1;
    for (const RawUTF8& name : names) {
      const int index = Server.Model().GetTableIndex(name);
      if (index < 0) continue;
      if (!Rights().GET.test(static_cast<size_t>(index))) {
        Call->OutStatus = 405;
        return;
      }
      if (firstIndex < 0) firstIndex = index;
    }
    // A SELECT naming no table of the model needs reSQLSelectWithoutTable.
    if (firstIndex < 0 && !Rights().AllowRemoteExecute.Has(reSQLSelectWithoutTable)) {
      Call->OutStatus = 405;
      return;
    }
    RawUTF8 adapted(text);
    // Routing follows the first model table only; when its storage takes the statement, the answer
    // comes from that storage and no statistics are counted.
    if (firstIndex >= 0)
      if (TSQLRest* storage = Server.InternalAdaptSQL(firstIndex, adapted)) {
        engine = storage;
        RawUTF8 body = engine->EngineList(adapted, false, nullptr, &Rights());
        if (!body.empty()) ReturnsWithoutHashes(body);
        return;
      }
  }
  // Non-SELECT statements and SELECTs that no storage took run on the main server.
  RawUTF8 body = engine->EngineList(RawUTF8(text), false, nullptr, &Rights());
  if (body.empty()) return;
  ReturnsWithoutHashes(body);
  // Write statements are counted by their leading keyword, and only when they return a body.
  if (!isSelect) {
    if (IdemPChar(text, "INSERT"))
      Server.Stats().NotifyORM(mPOST);
    else if (IdemPChar(text, "UPDATE"))
      Server.Stats().NotifyORM(mPUT);
    else if (IdemPChar(text, "DELETE"))
      Server.Stats().NotifyORM(mDELETE);
  }
}

void TSQLRestServerURIContext::ORMLock() {
  if (!Rights().PUT.test(static_cast<size_t>(TableIndex))) {
    Call->OutStatus = 405;
    return;
  }
  // Only a whole row with a positive ID can be locked; a BLOB field in the URI ends the request.
  if (TableID <= 0 || !URIBlobFieldName.empty()) return;
  // The model lock comes first, and its owner is recorded under fLockOwnersLock only after the
  // lock is taken.
  if (!Server.Model().Lock(TableIndex, TableID)) return;  // already locked: 400
  {
    std::lock_guard<std::mutex> lock(Server.fLockOwnersLock);
    Server.fLockOwners[{TableIndex, TableID}] = Session;
  }
  // Switched to GET so that the locked row is read and returned as the answer.
  Method = mGET;
  ORMGetRecord();
  if (Call->OutStatus != 200) {
    // Nothing was read: the lock must not outlive the failed request.
    {
      std::lock_guard<std::mutex> lock(Server.fLockOwnersLock);
      Server.fLockOwners.erase({TableIndex, TableID});
    }
    Server.Model().UnLock(TableIndex, TableID);
  }
}

void TSQLRestServerURIContext::ORMUnlock() {
  if (Table == nullptr || !Rights().PUT.test(static_cast<size_t>(TableIndex))) {
    Call->OutStatus = 405;
    return;
  }
  // A missing or negative ID leaves the status untouched.
  if (TableID <= 0) return;
  {
    // Only the session that took the lock may release it.
    std::lock_guard<std::mutex> lock(Server.fLockOwnersLock);
    auto it = Server.fLockOwners.find({TableIndex, TableID});
    // An unknown lock or another session's lock leaves the status untouched and keeps the lock in
    // place.
    if (it == Server.fLockOwners.end() || it->second != Session) return;
    Server.fLockOwners.erase(it);
  }
  // 200 only when the model actually releases the lock.
  if (Server.Model().UnLock(TableIndex, TableID)) Call->OutStatus = 200;
}

// ---------------------------------------------------------------------------------------------
// Writes (the write lock is held, or for single rows on a storage writing them in parallel,
// the unlocked road: see TSQLRestServer::MayWriteUnlocked)

void TSQLRestServerURIContext::ExecuteORMWrite() {
  switch (Method) {
    case mBEGIN:
    case mEND:
    case mABORT:
      ORMTransaction();
      return;
    case mGET:
      // Root SQL that is not a SELECT reaches this path too.
      ORMGetSQL();  // root SQL that is not a SELECT, run under the write lock
      return;
    default:
      break;
  }
  bool ownPasswordOnly = false;
  // Refused writes answer 403, where refused reads answer 405.
  if (!CanExecuteORMWrite(Rights(), Method, Table, TableIndex, TableID, *this, &ownPasswordOnly)) {
    Call->OutStatus = 403;
    return;
  }
  switch (Method) {
    case mPOST:
      if (Table == nullptr)
        ORMPostSQL();
      else
        ORMPostAdd();
      break;
    case mPUT:
      if (ownPasswordOnly) {
        // Only the password hash may change (an ID member equal to the URI's is tolerated).
        std::vector<RawUTF8> names;
        // A body that is not an object, an empty object, or a BLOB field in the URI are all
        // refused.
        if (!BodyMemberNames(Call->InBody, names) || names.empty() || !URIBlobFieldName.empty()) {
          Call->OutStatus = 403;
          return;
        }
        // Every member must be the hash column or an ID name; one other field gives 403, and
        // ORMPut later checks that any ID equals the URI's.
        for (const RawUTF8& n : names)
          if (!IdemPropNameU(n, kPasswordHashColumn) && !IsIDName(n)) {
            Call->OutStatus = 403;
            return;
          }
      }
      ORMPut();
      break;
    case mDELETE:
      ORMDelete();
      break;
    default:
      break;  // HEAD, OPTIONS and the other verbs do nothing: 400
  }
  // Any 2xx or 3xx status counts as a successful write.
  if (Call->OutStatus >= 200 && Call->OutStatus <= 399) Server.Stats().NotifyORM(Method);
}

void TSQLRestServerURIContext::ORMPostAdd() {
  bool imposed = false;
  TID imposedID = 0;
  // An invalid imposed ID leaves the status untouched.
  if (!BodyImposedID(Call->InBody, imposed, imposedID)) return;  // invalid imposed ID: 400
  RawUTF8 error;
  // Checked with ID 0 when the body imposes none.
  if (!Server.RecordCanBeUpdated(*Table, imposedID, seAdd, &error)) {
    CustomErrorMsg = error;
    Call->OutStatus = 403;
    return;
  }
  const TID id = TableEngine->EngineAdd(TableIndex, Call->InBody);
  // An ID of 0 from EngineAdd means the add failed, and the status stays untouched.
  if (id == 0) return;
  // TableID takes the new ID so the rest of this request sees the added row.
  TableID = id;
  Call->OutStatus = 201;
  // Location is the request's URI, a slash and the new ID.
  Call->OutHead = "Location: " + URI + '/' + std::to_string(id);
  // Drops any stale cached copy under the new ID, such as one left by an earlier deleted row.
  if (TSQLRestCache* cache = Server.CacheOrNil()) cache->NotifyDeletion(TableIndex, id);
}

void TSQLRestServerURIContext::ORMPostSQL() {
  if (!Rights().AllowRemoteExecute.Has(reSQL)) return;
  const std::string_view body = Trim(Call->InBody);
  // A body that starts with [ or { is JSON, not a statement, and is refused.
  if (body.empty() || body.front() == '[' || body.front() == '{') {
    Call->OutStatus = 403;
    return;
  }
  // Whatever EngineExecute refuses also answers 403.
  Call->OutStatus = Server.EngineExecute(RawUTF8(body), &Rights()) ? 200 : 403;
}

void TSQLRestServerURIContext::ORMPut() {
  // Positive ID: one row, either a BLOB field or the record's fields.
  if (TableID > 0) {
    RawUTF8 error;
    if (!Server.RecordCanBeUpdated(*Table, TableID,
                                   URIBlobFieldName.empty() ? seUpdate : seUpdateBlob, &error)) {
      CustomErrorMsg = error;
      Call->OutStatus = 403;
      return;
    }
    bool ok;
    if (!URIBlobFieldName.empty()) {
      const TSQLPropInfo* field =
          TableRecordProps->Props.BlobFieldPropFromRawUTF8(URIBlobFieldName);
      // A name that is not a BLOB field of this table ends the request.
      if (field == nullptr) return;
      ok = TableEngine->EngineUpdateBlob(TableIndex, TableID, *field, Call->InBody);
    } else {
      // The body may repeat the URI's ID but never name another row.
      bool present = false;
      TID bodyID = 0;
      // PUT on row 5 with {"ID":6,...} ends here; "ID":5, "ID":0 or no ID member all pass.
      if (!BodyImposedID(Call->InBody, present, bodyID) || (present && bodyID != TableID)) return;
      ok = TableEngine->EngineUpdate(TableIndex, TableID, Call->InBody);
    }
    if (ok) {
      // The cache entry is dropped rather than refreshed, so the next GET reloads the row.
      if (TSQLRestCache* cache = Server.CacheOrNil()) cache->NotifyDeletion(TableIndex, TableID);
      Call->OutStatus = 200;
    }
    return;
  }
  // Negative IDs end here, leaving the status untouched.
  if (TableID != 0) return;
  // root/Table?setname=..&set=..&wherename=..&where=..
  RawUTF8 setName, setValue, whereName, whereValue;
  for (const auto& [name, value] : Inputs()) {
    if (IdemPropNameU(name, "SETNAME"))
      setName = value;
    else if (IdemPropNameU(name, "SET"))
      setValue = value;
    else if (IdemPropNameU(name, "WHERENAME"))
      whereName = value;
    else if (IdemPropNameU(name, "WHERE"))
      whereValue = value;
  }
  // All four inputs are required and must be non-empty.
  if (setName.empty() || setValue.empty() || whereName.empty() || whereValue.empty()) return;
  const TSQLRecordProperties& props = TableRecordProps->Props;
  // Both names must be plain columns; the values travel as bound parameters. The hash column
  // is no filter: matching rows would tell a client its value.
  if (props.Fields.IndexByName(setName) < 0 ||
      (!IsIDName(whereName) && props.Fields.IndexByName(whereName) < 0) ||
      IdemPropNameU(whereName, kPasswordHashColumn))
    return;
  // Sets one column on every row where the filter column equals the value, so the whole table's
  // cache is flushed.
  if (TableEngine->EngineUpdateField(TableIndex, setName, setValue, whereName, whereValue)) {
    if (TSQLRestCache* cache = Server.CacheOrNil()) cache->Flush(*Table);
    Call->OutStatus = 200;
  }
}

void TSQLRestServerURIContext::ORMDelete() {
  if (TableID > 0) {
    RawUTF8 error;
    if (!Server.RecordCanBeUpdated(*Table, TableID, seDelete, &error)) {
      CustomErrorMsg = error;
      Call->OutStatus = 403;
      return;
    }
    // The row counts as deleted once the reference pass returns; that pass always returns true and
    // only logs what it could not fix.
    if (TableEngine->EngineDelete(TableIndex, TableID) &&
        Server.AfterDeleteForceCoherency(TableIndex, TableID)) {
      if (TSQLRestCache* cache = Server.CacheOrNil()) cache->NotifyDeletion(TableIndex, TableID);
      Call->OutStatus = 200;
    }
    return;
  }
  if (TableID != 0) return;
  RawUTF8 where;
  // The first WHERE input wins here, while the list read keeps the last one.
  for (const auto& [name, value] : Inputs())
    if (IdemPropNameU(name, "WHERE")) {
      where = value;
      break;
    }
  where = RawUTF8(Trim(where));
  // An empty WHERE never deletes the whole table; it ends with the status untouched.
  if (where.empty() || NamesPasswordHash(where)) return;
  const TSQLRestWhereCheck check = Server.CheckRemoteSQLWhere(TableIndex, where);
  if (!check.Accepted) return;
  // The server's Delete runs with the checked clause.
  if (Server.Delete(*Table, where)) Call->OutStatus = 200;
}

void TSQLRestServerURIContext::ORMTransaction() {
  // The storage that takes part: the table's own, or the one of the open transaction.
  auto storageOf = [this](const TSQLRecordClass* table) -> TSQLRest* {
    if (table == nullptr) return nullptr;
    // Returns null when no table is given.
    return Server.GetStaticTableIndex(Server.Model().GetTableIndex(table));
  };
  switch (Method) {
    case mBEGIN: {
      // Opening a transaction stalls every other session's writes: it needs a write right.
      const TSQLAccessRights& r = Rights();
      // With a table, any write right on that table is enough; without one, any write right on any
      // table.
      const bool canWrite = Table != nullptr ? (r.POST.test(static_cast<size_t>(TableIndex)) ||
                                                r.PUT.test(static_cast<size_t>(TableIndex)) ||
                                                r.DELETE.test(static_cast<size_t>(TableIndex)))
                                             : (r.POST.any() || r.PUT.any() || r.DELETE.any());
      if (!canWrite) {
        Call->OutStatus = 403;
        return;
      }
      // The main server's transaction opens first, and the storage joins only after that succeeds;
      // a failure leaves the status untouched.
      if (!Server.TransactionBegin(Table, Session)) return;
      if (TSQLRest* storage = storageOf(Table)) storage->TransactionBegin(Table, Session);
      Call->OutStatus = 200;
      break;
    }
    case mEND: {
      // Only the session that opened the transaction can end it.
      if (Server.TransactionActiveSession() != Session) return;
      // The storage is found from the table recorded at BEGIN and is committed before the main
      // server.
      if (TSQLRest* storage = storageOf(Server.TransactionTable())) storage->Commit(Session, false);
      Server.Commit(Session, false);
      Call->OutStatus = 200;
      break;
    }
    case mABORT: {
      if (Server.TransactionActiveSession() != Session) return;
      // Rollback follows the same order: the storage first, then the main server.
      if (TSQLRest* storage = storageOf(Server.TransactionTable())) storage->RollBack(Session);
      Server.RollBack(Session);
      Call->OutStatus = 200;
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Reference coherency

bool TSQLRestServer::AfterDeleteForceCoherency(int tableIndex, TID id) {
  // Walks every reference field in the model that may point at the deleted row.
  const auto& refs = Model().RecordReferences();
  for (const TSQLModelRecordReference& ref : refs) {
    int64_t value = 0;
    const TSQLFieldType kind = ref.FieldType->SQLFieldType;
    // ID and TID fields point into one table, so they apply only when it is the deleted row's
    // table, and their value is the plain ID.
    if (kind == sftID || kind == sftTID) {
      if (ref.FieldTableIndex != tableIndex) continue;
      value = id;
    } else if (kind == sftRecord) {
      // Record fields hold a combined reference that the model computes from table and ID, so they
      // apply whatever table the row is in.
      value = Model().RecordReference(Model().Tables()[tableIndex], id);
    } else {
      continue;
    }
    // A zero value matches no reference, so there is nothing to clear.
    if (value == 0) continue;
    const RawUTF8& column = ref.FieldType->Name;
    const TSQLRecordClass& referring = *Model().Tables()[ref.TableIndex];
    bool ok;
    try {
      // Cascade deletes the referring rows; otherwise the field is set to "0" wherever it holds
      // the value.
      if (ref.CascadeDelete)
        ok = Delete(referring, FormatUTF8("%=:(%):", column, value));
      else
        ok = EngineForTable(ref.TableIndex)
                 ->EngineUpdateField(ref.TableIndex, column, "0", column, FormatUTF8("%", value));
    } catch (const std::exception& e) {
      // Catching here keeps one failing reference from stopping the others.
      ok = false;
    }
    if (!ok)
      TSQLLog::Add()->Log(sllWarning, "%.AfterDeleteForceCoherency() failed to handle field %.%",
                          TFormatArg::ClassName(ClassName()), referring.SQLTableName(), column);
  }
  // Returns true whatever happened; failures show only as warnings in the log.
  return true;
}

// ---------------------------------------------------------------------------------------------
// Batch

namespace {

// One parsed batch command; every command is fully checked before any is run.
struct TBatchCommand {
  TSQLURIMethod Method = mNone;  // mPOST for POST and SIMPLE
  // Simple marks the SIMPLE form, whose JSON is built from a value array.
  bool Simple = false;
  int TableIndex = -1;
  TID ID = 0;    // PUT and DELETE
  RawUTF8 JSON;  // POST/SIMPLE: the object to add; PUT: the object without its ID member
};

// Strips one pair of quotes only when both ends are quotes; escapes inside stay raw.
RawUTF8 Unquote(const RawUTF8& item) {
  if (item.size() >= 2 && item.front() == '"' && item.back() == '"')
    return item.substr(1, item.size() - 2);
  return item;
}

bool IsJSONString(const RawUTF8& item) { return !item.empty() && item.front() == '"'; }

// Reads the next array item; end receives its separator (',' or ']'), 0 at the end of text.
bool NextItem(const char*& p, RawUTF8& item, char& end) {
  while (p && *p && IsSpace(*p)) p++;
  // Returns false at the end of text or at ], leaving p on the ] so the caller can close the list.
  if (p == nullptr || *p == 0 || *p == ']') return false;
  end = 0;
  const char* start = p;
  // p advances past the item, and end receives the separator that followed it.
  if (!GetJSONItemAsRawJSON(p, item, &end)) return false;
  if (p == nullptr) {
    // The text ended inside or right after the item.
    p = start + strlen(start);
  }
  // The item is trimmed, so later checks on its first byte see content, not blanks.
  item = RawUTF8(Trim(item));
  return true;
}

// {"ID":5,"a":1} -> ID 5 and {"a":1}; false when the first member is not a positive ID.
bool SplitLeadingID(const RawUTF8& object, TID& id, RawUTF8& rest) {
  const std::string_view s = object;
  // Starts at 1, after the brace; callers check that the object begins with {.
  size_t p = 1;
  while (p < s.size() && IsSpace(s[p])) p++;
  if (p >= s.size() || s[p] != '"') return false;
  const size_t nameEnd = SkipJSONValue(s, p);
  // Only the first member is looked at; an ID anywhere else makes the split fail.
  if (nameEnd == std::string_view::npos || !IsIDName(JSONStringAt(s, p, nameEnd))) return false;
  size_t q = nameEnd;
  while (q < s.size() && IsSpace(s[q])) q++;
  if (q >= s.size() || s[q] != ':') return false;
  q++;
  while (q < s.size() && IsSpace(s[q])) q++;
  const size_t valueEnd = SkipJSONValue(s, q);
  if (valueEnd == std::string_view::npos) return false;
  uint64_t n = 0;
  // For {"ID":5,"a":1}, n is 5, r skips the comma, and rest becomes {"a":1}; {"ID":5} alone leaves
  // rest as {}.
  if (!ParseUnsignedDecimal(s.substr(q, valueEnd - q), kMaxImposedID, n) || n == 0) return false;
  id = static_cast<TID>(n);
  size_t r = valueEnd;
  while (r < s.size() && IsSpace(s[r])) r++;
  if (r < s.size() && s[r] == ',') r++;
  rest = "{" + RawUTF8(s.substr(r));
  return true;
}

}  // namespace

// Parses and checks the whole batch first, then runs it under the write lock and returns one
// result per command.
std::vector<int64_t> TSQLRestServer::EngineBatchSend(const TSQLRecordClass* table,
                                                     const RawUTF8& data,
                                                     TSQLRestServerURIContext* ctxt) {
  const TFormatArg self = TFormatArg::ClassName(ClassName());
  const RawUTF8 tableName = table ? table->SQLTableName() : RawUTF8();
  TSQLLog::Add()->Log(sllDebug, "EngineBatchSend % inlen=%", tableName, data.size());
  // An empty body always throws.
  if (data.empty()) throw EORMException("%.EngineBatchSend(%,\"\")", self, tableName);
  // With no envelope table, every command must name its table as VERB@Table.
  const int envelopeTable = table ? Model().GetTableIndexExisting(table) : -1;

  // 1. The whole envelope and every command are checked before anything is written.
  const char* p = data.c_str();
  while (*p && IsSpace(*p)) p++;
  // With a table, the body must be {"Table":[...]} whose one property names that table, in any
  // case.
  if (table) {
    if (*p != '{') throw EORMException("%.EngineBatchSend: Missing {", self);
    p++;
    const RawUTF8 name = GetJSONPropNameCopy(p);
    if (!IdemPropNameU(name, tableName))
      throw EORMException("%.EngineBatchSend(%): Wrong \"Table\":\"%\"", self, tableName, name);
    while (*p && IsSpace(*p)) p++;
  }
  if (*p != '[') throw EORMException("%.EngineBatchSend: Missing [", self);
  p++;
  int automaticTransactionPerRow = 0;
  TSQLRestBatchOptions options;
  std::vector<TBatchCommand> commands;
  RawUTF8 item;
  char end = 0;
  bool closed = false;
  // headStep: 0 before any head, 1 after automaticTransactionPerRow, 2 once commands begin;
  // options may follow that head but never precede it.
  int headStep = 0;
  while (true) {
    // At the end of the items the closing ] is consumed if present; without it closed stays false
    // and the check after the loop throws.
    if (!NextItem(p, item, end)) {
      while (p && *p && IsSpace(*p)) p++;
      if (p && *p == ']') {
        p++;
        closed = true;
      }
      break;
    }
    // Every command starts with a quoted verb.
    if (!IsJSONString(item)) throw EORMException("%.EngineBatchSend: Missing CMD", self);
    RawUTF8 verb = Unquote(item);
    if (headStep < 2) {
      // Optional heads, in this order.
      RawUTF8 value;
      if (headStep == 0 && IdemPropNameU(verb, "automaticTransactionPerRow")) {
        if (!NextItem(p, value, end)) throw EORMException("%.EngineBatchSend: Missing CMD", self);
        uint64_t n = 0;
        if (!ParseUnsignedDecimal(value, 2147483647, n))
          throw EORMException("%.EngineBatchSend: Missing CMD", self);
        automaticTransactionPerRow = static_cast<int>(n);
        headStep = 1;
        continue;
      }
      if (IdemPropNameU(verb, "options")) {
        if (!NextItem(p, value, end)) throw EORMException("%.EngineBatchSend: Missing CMD", self);
        uint64_t n = 0;
        if (!ParseUnsignedDecimal(value, 255, n))
          throw EORMException("%.EngineBatchSend: Missing CMD", self);
        // Only the low four bits become options, so 17 sets the same options as 1.
        options = TSQLRestBatchOptions::FromBits(static_cast<uint8_t>(n & 15));
        headStep = 2;
        continue;
      }
      // The first verb that is not a head ends the heads and is parsed as a command.
      headStep = 2;
    }
    TBatchCommand cmd;
    // VERB@Table names the command's table, which overrides the envelope's.
    const size_t at = verb.find('@');
    if (at != RawUTF8::npos) {
      const RawUTF8 name = verb.substr(at + 1);
      verb.resize(at);
      cmd.TableIndex = Model().GetTableIndex(name);
      if (cmd.TableIndex < 0) throw EORMException("%.EngineBatchSend: Unknown %", self, name);
    } else {
      if (envelopeTable < 0) throw EORMException("%.EngineBatchSend: \"..@Table\" expected", self);
      cmd.TableIndex = envelopeTable;
    }
    const RawUTF8 verbUpper = UpperCaseU(verb);
    // The verb is compared in upper case, so post and Post are accepted.
    if (verbUpper == "POST")
      cmd.Method = mPOST;
    else if (verbUpper == "PUT")
      cmd.Method = mPUT;
    else if (verbUpper == "DELETE")
      cmd.Method = mDELETE;
    else if (verbUpper == "SIMPLE") {
      cmd.Method = mPOST;
      cmd.Simple = true;
    } else
      throw EORMException("%.EngineBatchSend: Unknown \"%\" method", self, verb);
    const TSQLRecordClass& cmdTable = *Model().Tables()[cmd.TableIndex];
    const RawUTF8& cmdTableName = cmdTable.SQLTableName();
    // The argument's separator, left in end, decides whether the list goes on.
    const bool hasArg = NextItem(p, item, end);
    // Rights are checked only when a request context is given; calls without one skip the checks.
    const TSQLAccessRights* rights = ctxt ? &ctxt->Rights() : nullptr;
    const size_t ti = static_cast<size_t>(cmd.TableIndex);
    // SIMPLE turns an array of values into an object by field order: with simple fields A and B,
    // [1,"x"] becomes {"A":1,"B":"x"}.
    if (cmd.Simple) {
      const TSQLRecordProperties& props = cmdTable.RecordProps();
      if (!hasArg || item.empty() || item.front() != '[')
        throw EORMException("%.EngineBatchSend: Wrong SIMPLE", self);
      if (rights && !rights->POST.test(ti))
        throw EORMException("%.EngineBatchSend: SIMPLE/Add not allowed on %", self, cmdTableName);
      // The values of the simple fields, in their declaration order.
      RawUTF8 copy = item;
      const char* v = copy.c_str() + 1;
      RawUTF8 json = "{";
      for (size_t f = 0; f < props.SimpleFields.size(); f++) {
        RawUTF8 value;
        char sep = 0;
        if (!GetJSONItemAsRawJSON(v, value, &sep))
          throw EORMException("%.EngineBatchSend: Wrong SIMPLE", self);
        // Each value but the last must be followed by a comma and the last must not, so the value
        // count must match the field count exactly.
        if ((f + 1 < props.SimpleFields.size()) != (sep == ','))
          throw EORMException("%.EngineBatchSend: Wrong SIMPLE", self);
        json += '"';
        json += props.SimpleFields[f]->Name;
        json += "\":";
        json += Trim(value);
        json += ',';
      }
      // Removes the trailing comma; with no simple fields the result stays {}.
      if (json.size() > 1) json.pop_back();
      json += '}';
      cmd.JSON = std::move(json);
    } else if (cmd.Method == mPOST) {
      bool present = false;
      TID id = 0;
      // A POST object may carry an ID member, but BodyImposedID must accept it.
      if (!hasArg || item.empty() || item.front() != '{' || !BodyImposedID(item, present, id))
        throw EORMException("%.EngineBatchSend: Wrong POST", self);
      if (rights && !rights->POST.test(ti))
        throw EORMException("%.EngineBatchSend: POST/Add not allowed on %", self, cmdTableName);
      cmd.JSON = item;
    } else if (cmd.Method == mPUT) {
      // PUT needs the positive ID as its first member; the rest of the object becomes the update.
      if (!hasArg || item.empty() || item.front() != '{' || !SplitLeadingID(item, cmd.ID, cmd.JSON))
        throw EORMException("%.EngineBatchSend: Wrong PUT", self);
      if (rights && !rights->PUT.test(ti))
        throw EORMException("%.EngineBatchSend: PUT/Update not allowed on %", self, cmdTableName);
    } else {
      uint64_t n = 0;
      // A DELETE argument must be a bare positive integer.
      if (!hasArg || !ParseUnsignedDecimal(item, kMaxImposedID, n) || n == 0)
        throw EORMException("%.EngineBatchSend: Wrong DELETE", self);
      if (rights && !rights->DELETE.test(ti))
        throw EORMException("%.EngineBatchSend: DELETE not allowed on %", self, cmdTableName);
      cmd.ID = static_cast<TID>(n);
    }
    commands.push_back(std::move(cmd));
    // A ] after the argument closes the list; any separator other than a comma also ends the loop,
    // with closed still false.
    if (end == ']') {
      closed = true;
      break;
    }
    if (end != ',') break;
  }
  if (!closed) throw EORMException("%.EngineBatchSend: Missing [", self);
  // With a table the closing brace must follow the list; text after the brace is not checked.
  if (table) {
    while (p && *p && IsSpace(*p)) p++;
    if (p == nullptr || *p == 0)
      throw EORMException("%.EngineBatchSend: % Truncated", self, tableName);
    if (*p != '}') throw EORMException("%.EngineBatchSend(%): Missing }", self, tableName);
  }

  // 2. Run the commands under the write lock.
  TSQLRestAcquireExecutionGuard writeLock(AcquireExecution(execORMWrite));
  // Failing to enter throws before any row is written.
  if (!writeLock.Entered()) throw EORMException("%.EngineBatchSend: write lock time-out", self);
  // A batch holds a storage's lock and its automatic transactions for many rows: single-row
  // writes wait for it on the locked road instead of running beside it.
  if (!ExclusiveWritesBegin()) throw EORMException("%.EngineBatchSend: write lock time-out", self);
  // Its destructor calls ExclusiveWritesEnd on every exit from here on, including exceptions.
  struct TExclusiveEnd {
    TSQLRest& rest;
    ~TExclusiveEnd() { rest.ExclusiveWritesEnd(); }
  } exclusiveEnd{*this};
  std::vector<int64_t> results;
  results.reserve(commands.size());
  // A batch of one command runs without bulk statements or automatic transactions.
  const bool single = commands.size() == 1;
  // Automatic transactions apply only when there are several commands and the count is positive.
  const bool autoTrans = !single && automaticTransactionPerRow > 0;
  std::vector<TSQLRest*> inTransaction;  // engines with an open automatic transaction
  TSQLRest* bulkEngine = nullptr;        // engine collecting a bulk statement
  int bulkTable = -1;
  TSQLURIMethod bulkMethod = mNone;
  int chunkCount = 0;
  uint64_t adds = 0, updates = 0, deletes = 0;
  // State is cleared before InternalBatchStop so that, if it throws, the catch block does not stop
  // the same engine again.
  auto stopBulk = [&]() {
    if (bulkEngine) {
      TSQLRest* e = bulkEngine;
      bulkEngine = nullptr;
      bulkTable = -1;
      e->InternalBatchStop();  // raises when the collected rows could not all be written
    }
  };
  // The bulk is flushed before committing so that the collected rows fall inside the committed
  // transaction.
  auto commitAll = [&]() {
    stopBulk();
    for (TSQLRest* e : inTransaction) e->Commit(CONST_AUTHENTICATION_NOT_USED, true);
    inTransaction.clear();
    chunkCount = 0;
  };
  try {
    for (const TBatchCommand& cmd : commands) {
      const TSQLRecordClass& cmdTable = *Model().Tables()[cmd.TableIndex];
      TSQLRest* engine = EngineForTable(cmd.TableIndex);
      // 304 marks a command that did nothing; success replaces it with the new ID or 200.
      results.push_back(304);
      // Each engine joins the current chunk's transaction once; it retries every millisecond for
      // up to 2000 ms while another transaction holds it.
      if (autoTrans &&
          std::find(inTransaction.begin(), inTransaction.end(), engine) == inTransaction.end()) {
        const auto started = std::chrono::steady_clock::now();
        while (!engine->TransactionBegin(&cmdTable, CONST_AUTHENTICATION_NOT_USED)) {
          if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(2000))
            throw EORMException("%.TransactionBegin timeout", self);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        inTransaction.push_back(engine);
      }
      // A new bulk starts whenever the table or method changes, so POST a, POST a, PUT a uses two
      // bulks; an engine that refuses one writes rows one by one.
      if (!single && (bulkTable != cmd.TableIndex || bulkMethod != cmd.Method)) {
        stopBulk();
        if (engine->InternalBatchStart(cmd.Method, options)) {
          bulkEngine = engine;
          bulkTable = cmd.TableIndex;
          bulkMethod = cmd.Method;
        }
      }
      RawUTF8 error;
      TSQLRestCache* cache = CacheOrNil();
      switch (cmd.Method) {
        case mPOST: {
          // Checked per row with ID 0; a refusal throws and stops the remaining commands.
          if (!RecordCanBeUpdated(cmdTable, 0, seAdd, &error))
            throw EORMException(cmd.Simple ? "%.EngineBatchSend: SIMPLE/Add impossible: %"
                                           : "%.EngineBatchSend: POST impossible: %",
                                self, error);
          const TID id = engine->EngineAdd(cmd.TableIndex, cmd.JSON);
          // The new ID goes into the results, so a failed add reads 0.
          results.back() = id;
          if (id != 0) {
            adds++;
            if (cache) cache->NotifyDeletion(cmd.TableIndex, id);
          }
          break;
        }
        case mPUT:
          // 200 on success; otherwise the result stays 304.
          if (engine->EngineUpdate(cmd.TableIndex, cmd.ID, cmd.JSON)) {
            results.back() = 200;
            updates++;
            if (cache) cache->NotifyDeletion(cmd.TableIndex, cmd.ID);
          }
          break;
        case mDELETE:
          if (!RecordCanBeUpdated(cmdTable, cmd.ID, seDelete, &error))
            throw EORMException("%.EngineBatchSend: DELETE impossible: \"%\"", self, error);
          // While a bulk is collecting, the reference pass is skipped and the delete counts as
          // done.
          if (engine->EngineDelete(cmd.TableIndex, cmd.ID) &&
              (bulkEngine != nullptr || AfterDeleteForceCoherency(cmd.TableIndex, cmd.ID))) {
            results.back() = 200;
            deletes++;
            if (cache) cache->NotifyDeletion(cmd.TableIndex, cmd.ID);
          }
          break;
        default:
          break;
      }
      chunkCount++;
      // After automaticTransactionPerRow rows every open engine commits; with 1000 per transaction
      // and 2500 commands, commits come after rows 1000 and 2000, and the last 500 commit after
      // the loop.
      if (autoTrans && chunkCount >= automaticTransactionPerRow) commitAll();
    }
    // The final partial chunk is flushed and committed here.
    stopBulk();
    for (TSQLRest* e : inTransaction) e->Commit(CONST_AUTHENTICATION_NOT_USED, true);
    inTransaction.clear();
  } catch (const std::exception& e) {
    // Release what the batch holds (the storage's bulk lock first), then undo the current
    // chunk; earlier committed chunks stay.
    if (bulkEngine) {
      try {
        // Stopping the bulk may throw again; that is swallowed so the original exception is
        // rethrown.
        bulkEngine->InternalBatchStop();
      } catch (...) {
        // the first error is the one reported
      }
      bulkEngine = nullptr;
    }
    // Only the open chunk is rolled back; chunks committed earlier keep their rows.
    if (autoTrans && !inTransaction.empty()) {
      for (TSQLRest* engine : inTransaction) engine->RollBack(CONST_AUTHENTICATION_NOT_USED);
      // Logs at most the first 65536 bytes of the request, with zero bytes shown as ~.
      RawUTF8 shown = LogSafeText(std::string_view(data).substr(0, 65536));
      std::replace(shown.begin(), shown.end(), '\0', '~');
      TSQLLog::Add()->Log(sllError,
                          "% -> PARTIAL rollback of latest auto-committed transaction "
                          "data=%",
                          e, shown);
    }
    // Rethrows the original exception, so no results are returned.
    throw;
  }
  TSQLLog::Add()->Log(sllDebug, "EngineBatchSend json=% add=% update=% delete=% %%", data.size(),
                      adds, updates, deletes, tableName, "");
  // One result per command, in order: an ID for adds, 200 for done updates and deletes, 304
  // otherwise.
  return results;
}

}  // namespace tarkun
