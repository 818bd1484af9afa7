// TSQLRestServer dispatch: target decoding, the decision order of URI(), execution under the
// command's mode, answers and error bodies, inputs, statistics, shutdown and thread hooks.
#include "orm/rest_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/core.h"
#include "orm/auth_session.h"
#include "orm/interface_services.h"
#include "orm/server_services.h"

namespace tarkun {

namespace {

// Indexed by TSQLURIMethod, with index 0 (mNone) left empty. StringToMethod compares only entries
// mGET..mCONNECT.
constexpr const char* kMethodNames[] = {
    "",      "GET",    "POST",   "PUT",    "DELETE",  "HEAD",       "BEGIN",      "END",
    "ABORT", "LOCK",   "UNLOCK", "STATE",  "OPTIONS", "PROPFIND",   "PROPPATCH",  "TRACE",
    "COPY",  "MKCOL",  "MOVE",   "PURGE",  "REPORT",  "MKACTIVITY", "MKCALENDAR", "CHECKOUT",
    "MERGE", "NOTIFY", "PATCH",  "SEARCH", "CONNECT",
};
// Keeps the table in step with the enum: a verb added without its name breaks the build.
static_assert(sizeof(kMethodNames) / sizeof(kMethodNames[0]) == mCONNECT + 1);

// Most input pairs one request may carry: a bound on the work a crafted query can cause.
constexpr size_t kMaxInputPairs = 48;
// Longest wait for running requests at shutdown, and its polling step.
constexpr int kShutdownWaitMs = 30000;

// The innermost context running on each thread. Every context saves the previous one and restores
// it when destroyed, so nested URI calls unwind in order.
thread_local TSQLRestServerURIContext* tCurrentContext = nullptr;

// Steady-clock milliseconds, used for the shutdown wait and lock time-outs so that wall-clock
// changes cannot shorten or stretch them.
uint64_t TickCount64() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Returns -1 for any character that is not a hex digit, and each caller treats that as invalid
// input.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

RawUTF8 ClassNameText(const std::type_info& type) { return ClassNameOf(type); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Vocabulary

TSQLURIMethod StringToMethod(std::string_view text) {
  // No name in the table is longer than 10 characters ("MKACTIVITY", "MKCALENDAR"), so longer text
  // is refused before it is upper-cased.
  if (text.empty() || text.size() > 10) return mNone;
  const RawUTF8 upper = UpperCaseU(text);
  // The verb is upper-cased first, so "get" and "Get" both give mGET.
  for (int m = mGET; m <= mCONNECT; m++)
    if (upper == kMethodNames[m]) return static_cast<TSQLURIMethod>(m);
  return mNone;
}

std::string_view CommandText(TSQLRestServerURIContextCommand command) {
  switch (command) {
    case execSOAByMethod:
      return "SOA-Method ";
    case execSOAByInterface:
      return "SOA-Interface ";
    case execORMGet:
      return "ORM-Get ";
    case execORMWrite:
      return "ORM-Write ";
    default:
      return "";
  }
}

// The reasons by their names, as the log shows them.
constexpr const char* kAuthenticationFailedNames[] = {
    "afInvalidSignature",
    "afRemoteServiceExecutionNotAllowed",
    "afUnknownUser",
    "afInvalidPassword",
    "afSessionAlreadyStartedForThisUser",
    "afSessionCreationAborted",
    "afSecureConnectionRequired",
    "afJWTRequired",
};

RawUTF8 AuthenticationFailedReasonText(TNotifyAuthenticationFailedReason reason) {
  // A reason past the last named one gives empty text instead of reading beyond the table.
  if (reason > afJWTRequired) return "";
  // substr(2) drops the "af" prefix: "afInvalidPassword" becomes "InvalidPassword". The capital P
  // follows a lower-case letter and comes before one, so the result is "Invalid password".
  const std::string_view name = std::string_view(kAuthenticationFailedNames[reason]).substr(2);
  // A capital after the first character opens a word; in a run of capitals only the last one,
  // when a lower-case letter follows, opens the next word ("JWTRequired" -> "JWT required").
  RawUTF8 words;
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (i > 0 && isUpper(c)) {
      const bool prevUpper = isUpper(name[i - 1]);
      const bool nextLower = i + 1 < name.size() && isLower(name[i + 1]);
      if (!prevUpper || nextLower) words += ' ';
      // Adding 32 turns an ASCII capital into lower case. Capitals inside a run stay, so "JWT" is
      // kept.
      if (nextLower) c = static_cast<char>(c + 32);
    }
    words += c;
  }
  return words;
}

// Codes not listed fall back to "Invalid Request". Error uses this text when it is given no
// message.
std::string_view StatusCodeToErrorMsg(uint32_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Invalid Request";
  }
}

// Form-style decoding: '+' becomes a space and "%hh" becomes that byte. A '%' without two hex
// digits after it is copied as is, so "a%2Bb+c" gives "a+b c" and "50%" stays "50%".
RawUTF8 UrlDecode(std::string_view text) {
  RawUTF8 result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '+') {
      result += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      result += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      result += c;
    }
  }
  return result;
}

RawUTF8 LogSafeText(std::string_view text) {
  // A text naming the hash column may carry a hash (a field-form update, a batch of users):
  // the log keeps its shape, not its values.
  static constexpr std::string_view kHashColumn = "PASSWORDHASHHEXA";
  bool names = false;
  // Looks for the column name at every offset, so the name is found anywhere in the text.
  for (size_t i = 0; !names && i + kHashColumn.size() <= text.size(); i++)
    names = IdemPChar(text.substr(i), kHashColumn);
  if (!names) return RawUTF8(text);
  const size_t q = text.find('?');
  // With a query, the path is kept and the query is withheld. Without one, only the length is
  // logged.
  if (q != std::string_view::npos) return RawUTF8(text.substr(0, q)) + "?<withheld>";
  return FormatUTF8("<% bytes withheld>", text.size());
}

// Scans InHead line by line, where lines end in "\n" with an optional "\r". upperName carries the
// ": " suffix (as in "USER-AGENT: "). The text after it on the first line IdemPChar matches is
// returned. An absent header and an empty one both give empty text.
RawUTF8 TSQLRestURIParams::InHeader(std::string_view upperName) const {
  size_t pos = 0;
  while (pos < InHead.size()) {
    size_t end = InHead.find('\n', pos);
    if (end == RawUTF8::npos) end = InHead.size();
    std::string_view line(InHead.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (IdemPChar(line, upperName)) return RawUTF8(line.substr(upperName.size()));
    pos = end + 1;
  }
  return RawUTF8();
}

// ---------------------------------------------------------------------------------------------
// TSQLRestServerURIContext: life and answers

TSQLRestServerURIContext::TSQLRestServerURIContext(TSQLRestServer& server, TSQLRestURIParams& call)
    : Server(server), Call(&call) {
  // An unknown verb gives mNone, which URI answers with 400 before decoding anything else.
  Method = StringToMethod(call.Method);
  fPreviousContext = tCurrentContext;
  // Pushes this context onto the thread's chain. Contexts on one thread must be destroyed in the
  // reverse order of their creation.
  tCurrentContext = this;
}

TSQLRestServerURIContext::~TSQLRestServerURIContext() { tCurrentContext = fPreviousContext; }

TSQLRestServerURIContext* TSQLRestServerURIContext::CurrentServiceContext() {
  return tCurrentContext;
}

void TSQLRestServerURIContext::Returns(const RawUTF8& result, uint32_t status,
                                       const RawUTF8& customHeader, bool handle304NotModified,
                                       bool handleErrorAsRegularResult) {
  // Statuses outside 200..399 become error bodies through Error, unless handleErrorAsRegularResult
  // sends the result as it is.
  if ((status < 200 || status > 399) && !handleErrorAsRegularResult) {
    Error(result, status);
    return;
  }
  Call->OutStatus = status;
  Call->OutBody = result;
  // A custom header replaces the whole header. Otherwise a header set earlier is kept, and an
  // empty one gets the JSON content type.
  if (!customHeader.empty())
    Call->OutHead = customHeader;
  else if (Call->OutHead.empty())
    Call->OutHead = "Content-Type: application/json; charset=UTF-8";
  // Only 200 answers longer than 64 bytes get an ETag: the crc32c of the body as 8 hex digits in
  // quotes. That is 10 characters, plus the NUL, which fits tag[11].
  if (handle304NotModified && status == 200 && result.size() > 64) {
    char tag[11];
    snprintf(tag, sizeof(tag), "\"%08x\"", crc32c(0, result));
    // The If-None-Match value must equal the tag exactly. When it does, the body is dropped and
    // 304 is sent; a list of tags never matches.
    if (Call->InHeader("IF-NONE-MATCH: ") == tag) {
      Call->OutBody.clear();
      Call->OutStatus = 304;
    } else {
      Call->OutHead += "\r\nETag: ";
      Call->OutHead += tag;
    }
  }
}

void TSQLRestServerURIContext::Returns(std::initializer_list<TFormatArg> nameValuePairs,
                                       uint32_t status, const RawUTF8& customHeader,
                                       bool handle304NotModified) {
  // The pairs are JSON-encoded into one object. An error status still goes through Error because
  // handleErrorAsRegularResult keeps its default.
  Returns(JSONEncode(nameValuePairs), status, customHeader, handle304NotModified);
}

void TSQLRestServerURIContext::Results(std::initializer_list<TFormatArg> values, uint32_t status,
                                       bool handle304NotModified) {
  RawUTF8 body;
  // No value gives null, one value is written bare, and several form an array. A number and the
  // text "a" give {"result":[1,"a"]}.
  if (values.size() == 0) {
    body = "{\"result\":null}";
  } else {
    TTextWriter w;
    w.AddShort("{\"result\":");
    if (values.size() > 1) w.Add('[');
    for (const TFormatArg& v : values) {
      switch (v.kind) {
        case TFormatArg::kText:
        case TFormatArg::kClassName:
          w.AddJSONString(v.text);
          break;
        case TFormatArg::kChar:
          w.AddJSONString(std::string_view(&v.c, 1));
          break;
        case TFormatArg::kBool:
          w.Add(v.b);
          break;
        case TFormatArg::kPointer:
          w.AddNull();  // an address is nothing a client should see
          break;
        default:
          w.Add("%", {v}, twNone);
          break;
      }
      // A comma follows each value, and CancelLastComma removes the last one.
      w.Add(',');
    }
    w.CancelLastComma();
    if (values.size() > 1) w.Add(']');
    w.Add('}');
    body = w.Text();
  }
  // The empty custom header keeps any header already set, or else the JSON default.
  Returns(body, status, "", handle304NotModified);
}

void TSQLRestServerURIContext::Success(uint32_t status) {
  // A status outside 200..399 becomes an error body built from StatusCodeToErrorMsg.
  if (status >= 200 && status <= 399)
    Call->OutStatus = status;
  else
    Error("", status);
}

void TSQLRestServerURIContext::Redirect(const RawUTF8& newLocation, bool permanentChange) {
  // 301 marks a permanent move and 307 a temporary one. The Location header replaces any header
  // set before.
  Call->OutStatus = permanentChange ? 301 : 307;
  Call->OutHead = "Location: " + newLocation;
}

void TSQLRestServerURIContext::Error(const RawUTF8& errorMessage, uint32_t status) {
  Call->OutStatus = status;
  // With a success status, the message goes out as the body, unchanged.
  if (status >= 200 && status <= 399) {
    Call->OutBody = errorMessage;
    return;
  }
  const std::string_view message =
      errorMessage.empty() ? StatusCodeToErrorMsg(status) : std::string_view(errorMessage);
  TTextWriter w;
  w.AddShort("{\r\n\"errorCode\":");
  w.AddU(status);
  // A message with braces at both ends is embedded raw under "error"; any other text is escaped
  // under "errorText". A 404 with no message gives {"errorCode":404,"errorText":"Not Found"}.
  if (message.size() >= 2 && message.front() == '{' && message.back() == '}') {
    w.AddShort(",\r\n\"error\":\r\n");
    w.AddString(message);
    w.AddShort("\r\n}");
  } else {
    w.AddShort(",\r\n\"errorText\":\"");
    w.AddJSONEscapeString(message);
    w.AddShort("\"\r\n}");
  }
  Call->OutBody = w.Text();
  TSQLLog::Add()->Log(sllDebug, "%.Error: %", TFormatArg::ClassName(ClassNameText(typeid(*this))),
                      Call->OutBody);
}

void TSQLRestServerURIContext::Error(const std::exception& e, const RawUTF8& message,
                                     uint32_t status) {
  // The debug object names the class and carries the message; the object's address would tell
  // a client about the server's memory layout, so it is never written here.
  TTextWriter x;
  // Serializes the exception with its class name stored.
  x.WriteObject(e, {woStoreClassName});
  const RawUTF8 className = ClassNameText(typeid(e));
  TTextWriter w;
  // With no message the body is {"Class":{...}}, and with one it is {"msg":"...","Class":{...}}.
  // Both are objects, so Error embeds them raw under "error".
  if (message.empty()) {
    w.Add('{');
    w.AddJSONString(className);
    w.Add(':');
    w.AddString(x.Text());
    w.Add('}');
  } else {
    w.AddShort("{\"msg\":");
    w.AddJSONString(message);
    w.Add(',');
    w.AddJSONString(className);
    w.Add(':');
    w.AddString(x.Text());
    w.Add('}');
  }
  Error(w.Text(), status);
}

void TSQLRestServerURIContext::AuthenticationFailed(TNotifyAuthenticationFailedReason reason) {
  // The log line shows the reason's enum name and the URL as UrlForServerLog screens it.
  TSQLLog::Add()->Log(sllUserAuth, "AuthenticationFailed(%) for % (session=%)",
                      kAuthenticationFailedNames[reason], Server.UrlForServerLog(URIWithoutSignature),
                      Session);
  Call->OutStatus = 403;  // no WWW-Authenticate challenge is offered, so never 401
  // URI turns CustomErrorMsg into the body when the status is an error and no body was set.
  // afUnknownUser gives "Authentication Failed: Unknown user (2)".
  CustomErrorMsg = FormatUTF8("Authentication Failed: % (%)",
                              AuthenticationFailedReasonText(reason), static_cast<int>(reason));
  // The hook runs after the status and message are set, so it can still change either.
  if (Server.OnAuthenticationFailed) Server.OnAuthenticationFailed(*this, reason);
}

// ---------------------------------------------------------------------------------------------
// Inputs

void TSQLRestServerURIContext::FillInput() {
  // Decodes once per context, and later calls reuse fInput. Parameters must be final before the
  // first call; URIDecodeREST trims it to the signed part.
  if (fInputDecoded) return;
  fInputDecoded = true;
  std::string_view p = Parameters;
  while (!p.empty()) {
    size_t amp = p.find('&');
    std::string_view pair = p.substr(0, amp);
    p = amp == std::string_view::npos ? std::string_view() : p.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped and not counted.
    if (pair.empty()) continue;
    // The 49th non-empty pair throws. Inside a command, URI's catch answers this with 500 unless
    // OnErrorURI returns false.
    if (fInput.size() >= kMaxInputPairs)
      throw EParsingException("Security Policy: Accept up to 48 parameters for %.FillInput",
                              TFormatArg::ClassName(ClassNameText(typeid(*this))));
    const size_t eq = pair.find('=');
    // A name without '=' gets an empty value, so a bare flag is still found by name.
    if (eq == std::string_view::npos)
      fInput.emplace_back(UrlDecode(pair), RawUTF8());
    else
      fInput.emplace_back(UrlDecode(pair.substr(0, eq)), UrlDecode(pair.substr(eq + 1)));
  }
}

const std::vector<std::pair<RawUTF8, RawUTF8>>& TSQLRestServerURIContext::Inputs() {
  FillInput();
  return fInput;
}

int TSQLRestServerURIContext::GetInputNameIndex(std::string_view name) {
  FillInput();
  // The names are compared by IdemPropNameU, and the first match wins, so a later duplicate name
  // is never returned.
  for (size_t i = 0; i < fInput.size(); i++)
    if (IdemPropNameU(fInput[i].first, name)) return static_cast<int>(i);
  return -1;
}

RawUTF8 TSQLRestServerURIContext::GetInputUTF8(std::string_view name) {
  const int i = GetInputNameIndex(name);
  // A missing name throws here, where the OrVoid variants return empty text or 0.
  if (i < 0)
    throw EParsingException("%: missing '%' parameter",
                            TFormatArg::ClassName(ClassNameText(typeid(*this))), name);
  return fInput[i].second;
}

RawUTF8 TSQLRestServerURIContext::GetInputUTF8OrVoid(std::string_view name) {
  const int i = GetInputNameIndex(name);
  return i < 0 ? RawUTF8() : fInput[i].second;
}

int64_t TSQLRestServerURIContext::GetInputIntOrVoid(std::string_view name) {
  const int i = GetInputNameIndex(name);
  if (i < 0) return 0;
  // strtoll gives 0 when there are no digits and ignores trailing text, so "12abc" gives 12.
  return std::strtoll(fInput[i].second.c_str(), nullptr, 10);
}

uint32_t TSQLRestServerURIContext::GetInputHexaOrVoid(std::string_view name) {
  const int i = GetInputNameIndex(name);
  if (i < 0) return 0;
  const RawUTF8& v = fInput[i].second;
  // Only exactly eight hex digits are accepted: "0000001F" gives 31. So 0 means absent, malformed
  // or a real zero.
  if (v.size() != 8) return 0;
  uint32_t r = 0;
  for (char c : v) {
    const int h = HexValue(c);
    if (h < 0) return 0;
    r = r * 16 + static_cast<uint32_t>(h);
  }
  return r;
}

const RawUTF8& TSQLRestServerURIContext::GetUserAgent() {
  // The header is read once and cached for the rest of the request.
  if (!fUserAgentRetrieved) {
    fUserAgent = Call->InHeader("USER-AGENT: ");
    fUserAgentRetrieved = true;
  }
  return fUserAgent;
}

TSQLRestServerURIContextClientKind TSQLRestServerURIContext::ClientKind() {
  if (fClientKind == ckUnknown) {
    // A request with no headers at all counts as an AJAX client.
    if (Call->InHead.empty()) {
      fClientKind = ckAJAX;
    } else {
      const RawUTF8& agent = GetUserAgent();
      // An empty agent, or one that carries the framework's own marker, counts as a framework
      // client. URI uses this kind to decide whether a forbidden service call is redirected.
      fClientKind = agent.empty() || agent.find("Tarkun") != RawUTF8::npos ? ckFramework : ckAJAX;
    }
  }
  return fClientKind;
}

// ---------------------------------------------------------------------------------------------
// Target decoding

bool TSQLRestServerURIContext::URIDecodeREST() {
  // The URL has the form "/root/Table/12/Field?x=1": the root, an optional table or method, an
  // optional ID and sub-name, then the query.
  std::string_view url = Call->Url;
  if (!url.empty() && url.front() == '/') url.remove_prefix(1);
  const RawUTF8& root = Server.Model().Root();
  // The root is compared case-insensitively and must be followed by the end, '/' or '?', so
  // "rootx/..." is refused.
  if (url.size() < root.size() || !IdemPropNameU(url.substr(0, root.size()), root)) return false;
  if (url.size() > root.size() && url[root.size()] != '/' && url[root.size()] != '?') return false;
  // Where the root starts in Url: 1 when Url starts with '/', else 0.
  const size_t offset = static_cast<size_t>(url.data() - Call->Url.data());
  // The query starts at the first '?' of the whole URL, and ParametersPos is the index just after
  // that '?'.
  const size_t q = Call->Url.find('?');
  if (q != RawUTF8::npos) {
    ParametersPos = static_cast<int>(q) + 1;
    Parameters = std::string_view(Call->Url).substr(q + 1);
  }
  if (Method == mPOST) {
    fInputPostContentType = Call->InHeader("CONTENT-TYPE: ");
    // A url-encoded POST body serves as Parameters only when the URL has no query. Parameters then
    // views InBody, which must outlive the context.
    if (q == RawUTF8::npos && IdemPChar(fInputPostContentType, "APPLICATION/X-WWW-FORM-URLENCODED"))
      Parameters = Call->InBody;
  }
  // The path after the root and its "/", up to the query.
  std::string_view path;
  size_t pathStart = offset + root.size();
  if (pathStart < Call->Url.size() && Call->Url[pathStart] == '/') pathStart++;
  const size_t pathEnd = q == RawUTF8::npos ? Call->Url.size() : q;
  if (pathStart < pathEnd)
    path = std::string_view(Call->Url).substr(pathStart, pathEnd - pathStart);
  const size_t slash = path.find('/');
  // Without a slash the whole path is URI. TableIndex is -1 when it names no table, as for a
  // method name.
  if (slash == std::string_view::npos) {
    URI = RawUTF8(path);
    TableIndex = Server.Model().GetTableIndex(URI);
  } else {
    URI = RawUTF8(path.substr(0, slash));
    TableIndex = Server.Model().GetTableIndex(URI);
    std::string_view rest = path.substr(slash + 1);
    // A segment after the first slash is read as an ID only for a known table and only when it
    // starts with a digit.
    if (TableIndex >= 0 && !rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits only, within the ID range: a number that would wrap becomes an invalid ID
      // rather than another row's.
      size_t n = 0;
      uint64_t id = 0;
      bool overflow = false;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
        // Sets overflow before id * 10 + 9 could pass INT64_MAX, so a 20-digit number gives
        // TableID -1 and discards the rest.
        if (id > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) overflow = true;
        id = id * 10 + static_cast<uint64_t>(rest[n] - '0');
        n++;
      }
      if (n < rest.size() && rest[n] != '/') overflow = true;  // "12abc" is not an ID
      TableID = overflow ? -1 : static_cast<TID>(id);
      rest.remove_prefix(n);
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (overflow) rest = std::string_view();
    } else {
      // A segment that is not numeric gives TableID -1 and is kept whole as URIBlobFieldName, as
      // "Method" in "Table/Method".
      TableID = -1;
    }
    URIBlobFieldName = RawUTF8(rest);
    if (TableIndex >= 0) {
      const size_t s2 = URIBlobFieldName.find('/');
      if (s2 != RawUTF8::npos) {
        std::string_view digits = std::string_view(URIBlobFieldName).substr(s2 + 1);
        uint64_t id = 0;
        size_t n = 0;
        while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9' && id <= 0xFFFFFFFFull) {
          id = id * 10 + static_cast<uint64_t>(digits[n] - '0');
          n++;
        }
        // When the sub-name holds a slash, the part after it becomes TableID if it is all digits
        // up to 4294967295; anything else gives 4294967295. The sub-name is cut at the slash, so
        // "Table/Field/12" gives "Field" and ID 12.
        TableID = (n == 0 || n != digits.size() || id > 0xFFFFFFFFull) ? 4294967295 : id;
        URIBlobFieldName.resize(s2);
      }
    }
  }
  if (TableIndex >= 0) {
    Table = Server.Model().Tables()[TableIndex];
    TableRecordProps = &Server.Model().TableProps(TableIndex);
    // A table with its own storage gets that engine; any other table is served by the server
    // itself.
    Static = Server.GetStaticTableIndex(TableIndex, &StaticKind);
  }
  TableEngine = Static ? Static : &Server;
  // Signature position: first parameter (any case) or "&session_signature=" later on.
  URISessionSignaturePos = 0;
  // URISessionSignaturePos is the index in Url of the first letter of "session_signature", just
  // after the '?' or the '&' before it.
  if (ParametersPos > 0) {
    if (IdemPChar(Parameters, "SESSION_SIGNATURE="))
      URISessionSignaturePos = ParametersPos;
    else {
      const size_t p = Call->Url.find("&session_signature=", static_cast<size_t>(ParametersPos));
      if (p != RawUTF8::npos) URISessionSignaturePos = static_cast<int>(p) + 1;
    }
  }
  // The separator before the signature is cut too: "/root/m?a=1&session_signature=X" gives
  // "/root/m?a=1", and "/root/m?session_signature=X" gives "/root/m".
  URIWithoutSignature = URISessionSignaturePos > 0
                            ? Call->Url.substr(0, static_cast<size_t>(URISessionSignaturePos - 1))
                            : Call->Url;
  // Inputs come from the signed part only: nothing at or after the signature is read.
  if (URISessionSignaturePos > 0) {
    // Counts the characters between '?' and the separator. In "/r/m?a=1&session_signature=X" that
    // is 9 - 1 - 5 = 3, so "a=1" is kept. A signature in first place gives -1, so nothing is kept.
    const int signedLength = URISessionSignaturePos - 1 - ParametersPos;
    Parameters = Parameters.substr(0, signedLength > 0 ? static_cast<size_t>(signedLength) : 0);
  }
  return true;
}

void TSQLRestServerURIContext::URIDecodeSOAByMethod() {
  // Without a table, URI names the method. With a table, the sub-name does. ServiceMethodRegister
  // refuses method names equal to a table name, so the two cannot collide.
  if (Table == nullptr)
    MethodIndex = Server.PublishedMethodIndex(URI);
  else if (!URIBlobFieldName.empty())
    MethodIndex = Server.PublishedMethodIndex(URIBlobFieldName);
  else
    MethodIndex = -1;
}

bool TSQLRestServerURIContext::Authenticate() {
  // Without authentication, every request passes and carries CONST_AUTHENTICATION_NOT_USED.
  if (!Server.HandleAuthentication()) {
    Session = CONST_AUTHENTICATION_NOT_USED;
    return true;
  }
  Session = CONST_AUTHENTICATION_SESSION_NOT_STARTED;
  if (TAuthSessions* sessions = Server.Sessions()) {
    TAuthSessionAccess access;
    // On success, the session's rights replace the call's rights. They are stored in the context,
    // so the pointer stays valid while the context lives.
    if (sessions->Authenticate(*this, access)) {
      TSQLLog::Add()->Log(sllUserAuth, "%/% %", access.UserName, access.ID, access.RemoteIP);
      fSessionAccessRights = access.AccessRights;
      Call->RestAccessRights = &fSessionAccessRights;
      Session = access.ID;
      SessionUser = access.UserID;
      SessionGroup = access.GroupID;
      SessionUserName = std::move(access.UserName);
      SessionRemoteIP = std::move(access.RemoteIP);
      return true;
    }
  }
  // No session: only calls that allow anonymous use pass.
  if (MethodIndex >= 0 && Server.fPublishedMethods[MethodIndex].ByPassAuthentication) return true;
  if (Service != nullptr && Service->ByPassAuthentication()) return true;
  return false;
}

void TSQLRestServerURIContext::ExecuteSOAByMethod() {
  TSQLRestServerMethod& method = Server.fPublishedMethods[MethodIndex];
  // The parameters are screened and logged only when that level is enabled, so nothing is built
  // otherwise.
  TSQLLog::Add()->Log(sllServiceCall, "% %", method.Name,
                      TSQLLog::Family().IsLogged(sllServiceCall)
                          ? LogSafeText(UrlForLog(Parameters))
                          : RawUTF8());
  // The counters are updated only after the callback returns, so a call that throws is not
  // counted.
  method.CallBack(*this);
  std::lock_guard<std::mutex> lock(Server.fStats.Lock);
  method.Calls++;
  Server.fStats.ServiceMethod++;
}

void TSQLRestServerURIContext::URIDecodeSOAByInterface() {
  TServiceContainerServer* services = Server.ServiceContainer();
  // Tried only when no table and no published method matched.
  if (services == nullptr || Table != nullptr || MethodIndex >= 0 || URI.empty()) return;
  TServiceFactoryServer* factory = nullptr;
  int index = -1;
  if (services->FindInterfaceMethod(URI, factory, index)) {
    Service = factory;
    ServiceMethodIndex = index;
    // URI itself names the interface method. The sub-name, if any, is read as the instance ID, and
    // text without digits gives 0.
    ServiceInstanceID = static_cast<uint32_t>(std::strtoul(URIBlobFieldName.c_str(), nullptr, 10));
  } else if (!URIBlobFieldName.empty()) {
    factory = services->GetService(URI);
    if (factory == nullptr) return;
    const size_t slash = URIBlobFieldName.find('/');
    const std::string_view name = std::string_view(URIBlobFieldName).substr(0, slash);
    const int method = factory->Interface().FindMethodIndex(name);
    if (method < 0) return;
    Service = factory;
    // ServiceMethodIndex counts interface methods from 3, so 3 is the first. Lower values name no
    // interface method and get no ServiceExecution.
    ServiceMethodIndex = method + 3;
    if (slash != RawUTF8::npos)
      ServiceInstanceID = static_cast<uint32_t>(
          std::strtoul(URIBlobFieldName.c_str() + slash + 1, nullptr, 10));
  }
  if (Service != nullptr && ServiceMethodIndex >= 3)
    ServiceExecution = &Service->Execution(ServiceMethodIndex - 3);
}

void TSQLRestServerURIContext::ExecuteSOAByInterface() {
  if (Service == nullptr)
    throw EServiceException("%.ExecuteSOAByInterface invalid call",
                            TFormatArg::ClassName(ClassNameText(typeid(*this))));
  // A body wins over the query.
  if (!Call->InBody.empty()) {
    ServiceParameters = Call->InBody;
  } else if (!Parameters.empty()) {
    std::string_view query = Parameters;
    while (!query.empty() && query.front() == '+') query.remove_prefix(1);
    // After any leading '+', a query that starts with '[' (raw or as "%5B") is taken as the JSON
    // array itself, decoded whole.
    if ((!query.empty() && query.front() == '[') || IdemPChar(query, "%5B")) {
      ServiceParameters = UrlDecode(query);
    } else if (!Inputs().empty() && ServiceMethodIndex >= 3) {
      // The named inputs become the positional array, in argument order; an argument the
      // query does not name gets its kind's default.
      const TServiceMethod& method = Service->Interface().Methods()[ServiceMethodIndex - 3];
      TTextWriter w;
      w.Add('[');
      size_t next = 0;
      // Input arguments are gathered by name in declaration order. For (a int, b text) with query
      // "b=x&a=5", the result is [5,"x"].
      for (int a = method.ArgsInFirst; a >= 0 && a <= method.ArgsInLast; a++) {
        const TServiceMethodArgument& arg = method.Args[a];
        if (!arg.IsInput()) continue;
        int found = -1;
        for (size_t n = 0; n < fInput.size() && found < 0; n++) {
          // The search starts after the previous match and wraps around, so inputs given in
          // argument order match at the first step.
          const size_t i = (next + n) % fInput.size();
          if (IdemPropNameU(fInput[i].first, arg.ParamName)) found = static_cast<int>(i);
        }
        if (found < 0) {
          // An argument the query does not name gets the default value of its kind.
          w.AddString(arg.DefaultJSON());
        } else {
          const RawUTF8& value = fInput[static_cast<size_t>(found)].second;
          next = static_cast<size_t>(found) + 1;
          // A value that is not one plain JSON value goes as a string, so that it can never
          // add elements to the array (the kind then refuses it).
          if (ServiceValueIsText(arg.ValueType) || !ServiceValueIsSingleJSON(value))
            w.AddJSONString(value);
          else
            w.AddString(value);
        }
        w.Add(',');
      }
      w.CancelLastComma();
      w.Add(']');
      ServiceParameters = w.Text();
    }
  }
  // ServiceParameters stays as it was when there is neither a body nor a query.
  Service->ExecuteMethod(*this);
}

void TSQLRestServerURIContext::ExecuteCommand() {
  switch (Command) {
    case execSOAByMethod:
      // Each command runs under the execution mode set for it. Batch is a published method but
      // carries execORMWrite, so it runs under the write rules.
      Server.ExecuteCommandLocked(*this, [this] { ExecuteSOAByMethod(); });
      break;
    case execSOAByInterface:
      Server.ExecuteCommandLocked(*this, [this] { ExecuteSOAByInterface(); });
      break;
    case execORMGet:
      Server.ExecuteCommandLocked(*this, [this] { ExecuteORMGet(); });
      break;
    case execORMWrite:
      Server.ExecuteCommandLocked(*this, [this] {
        if (MethodIndex >= 0)
          ExecuteSOAByMethod();
        else
          ExecuteORMWrite();
      });
      break;
    default:
      // URI sets Command to one of the four values before calling here, so this branch is reached
      // only on other paths.
      throw EORMException("Unexpected Command=% in %.Execute", static_cast<int>(Command),
                          TFormatArg::ClassName(ClassNameText(typeid(*this))));
  }
}

bool TSQLRestServerURIContext::IsReadCommand() {
  switch (Method) {
    case mGET: {
      // SQL that is not a SELECT changes data, so it waits for the write lock like any write.
      if (Table != nullptr || MethodIndex >= 0) return true;
      const RawUTF8 sql = RootSQL();
      size_t i = 0;
      while (i < sql.size() && static_cast<unsigned char>(sql[i]) <= ' ') i++;
      return sql.empty() || IdemPChar(std::string_view(sql).substr(i), "SELECT");
    }
    case mLOCK:
    case mUNLOCK:
    case mSTATE:
      return true;
    default:
      return false;
  }
}

RawUTF8 TSQLRestServerURIContext::RootSQL() {
  // SQL comes from the query only when the body is empty, a query exists and the rights allow
  // reUrlEncodedSQL; otherwise the body is the SQL. Parameters is already trimmed to the signed
  // part.
  if (Call->InBody.empty() && ParametersPos > 0 &&
      Rights().AllowRemoteExecute.Has(reUrlEncodedSQL)) {
    // The first "SQL=" pair of the raw query, decoded.
    std::string_view p = Parameters;
    while (!p.empty()) {
      const size_t amp = p.find('&');
      const std::string_view pair = p.substr(0, amp);
      // Only the first "SQL=" pair is used; later ones are ignored.
      if (IdemPChar(pair, "SQL=")) return UrlDecode(pair.substr(4));
      if (amp == std::string_view::npos) break;
      p.remove_prefix(amp + 1);
    }
    return RawUTF8();
  }
  return Call->InBody;
}

// ---------------------------------------------------------------------------------------------
// Statistics

void TSQLRestServerMonitor::AddRequest(bool success, uint64_t microSec, uint64_t inBytes,
                                       uint64_t outBytes, bool outcomingFile,
                                       const RawUTF8& error, int tableIndex, bool tableWrite,
                                       uint64_t tableBytes) {
  std::lock_guard<std::mutex> lock(Lock);
  // The table counters and the request counters change under one lock, so a reader never sees them
  // out of step.
  if (tableIndex >= 0) AddTableLocked(tableIndex, tableWrite, tableBytes, microSec);
  TaskCount++;
  if (success) {
    Success++;
    if (outcomingFile) OutcomingFiles++;
  } else {
    Errors++;
    LastError = error;
  }
  Input += inBytes;
  Output += outBytes;
  TotalMicroSec += microSec;
  LastMicroSec = microSec;
  // MinimalMicroSec at 0 means none recorded yet, so after a 0 µs request the next request
  // replaces the minimum.
  if (MinimalMicroSec == 0 || microSec < MinimalMicroSec) MinimalMicroSec = microSec;
  if (microSec > MaximalMicroSec) MaximalMicroSec = microSec;
}

void TSQLRestServerMonitor::AddTableLocked(int tableIndex, bool write, uint64_t bytes,
                                           uint64_t microSec) {
  // An index outside the table list is ignored instead of growing it.
  if (tableIndex < 0 || tableIndex >= static_cast<int>(Tables.size())) return;
  TTableStats& t = Tables[static_cast<size_t>(tableIndex)];
  if (write) {
    t.WriteCount++;
    t.WriteBytes += bytes;
    t.WriteMicroSec += microSec;
  } else {
    t.ReadCount++;
    t.ReadBytes += bytes;
    t.ReadMicroSec += microSec;
  }
}

void TSQLRestServerMonitor::NotifyORM(TSQLURIMethod method) {
  std::lock_guard<std::mutex> lock(Lock);
  // Counts only the four ORM verbs; other verbs change nothing.
  switch (method) {
    case mGET:
      Read++;
      break;
    case mPOST:
      Created++;
      break;
    case mPUT:
      Updated++;
      break;
    case mDELETE:
      Deleted++;
      break;
    default:
      break;
  }
}

}  // namespace tarkun

// ---------------------------------------------------------------------------------------------
// TSQLRestServer

namespace tarkun {

namespace {

const TSQLAccessRights& NoAccessRights() {
  // Default-constructed rights with static lifetime, so the pointer a call gets here stays valid.
  static const TSQLAccessRights none;  // immutable: a request without rights gets nothing
  return none;
}

}  // namespace

TSQLRestServer::TSQLRestServer(TSQLModel& model, bool handleUserAuthentication)
    : TSQLRest(model),
      fHandleAuthentication(handleUserAuthentication),
      fServices(std::make_unique<TSQLRestServerServices>()) {
  // Sessions exist only when authentication is handled, and Authenticate checks for their absence.
  if (handleUserAuthentication) fSessions = std::make_unique<TAuthSessions>(*this);
  // The per-table arrays are sized to the model and indexed by table index.
  fStaticData.resize(model.Tables().size());
  fStats.Tables.resize(model.Tables().size());
  // The server's own services, in their fixed order.
  ServiceMethodRegister("Stat", [this](TSQLRestServerURIContext& c) { Stat(c); });
  ServiceMethodRegister("Auth", [this](TSQLRestServerURIContext& c) { Auth(c); });
  ServiceMethodRegister("TimeStamp", [this](TSQLRestServerURIContext& c) { TimeStamp(c); });
  ServiceMethodRegister("CacheFlush", [this](TSQLRestServerURIContext& c) { CacheFlush(c); });
  ServiceMethodRegister("Batch", [this](TSQLRestServerURIContext& c) { Batch(c); });
  fPublishedMethodTimeStampIndex = PublishedMethodIndex("TimeStamp");
  fPublishedMethodBatchIndex = PublishedMethodIndex("Batch");
  // These two indexes are cached for URI's comparisons, and the constructor refuses to finish
  // without them.
  if (fPublishedMethodTimeStampIndex < 0 || fPublishedMethodBatchIndex < 0)
    throw EORMException("%.Create: missing method!", TFormatArg::ClassName(ClassName()));
  // Auth and TimeStamp stay reachable without a session; every other method needs one unless
  // opened later.
  ServiceMethodByPassAuthentication("Auth");
  ServiceMethodByPassAuthentication("TimeStamp");
}

// Destruction waits, as Shutdown does, for up to 30000 ms for running requests.
TSQLRestServer::~TSQLRestServer() { Shutdown(); }

void TSQLRestServer::ServiceMethodRegister(std::string_view methodName,
                                           TSQLRestServerCallBack callBack,
                                           bool byPassAuthentication) {
  // Trims bytes up to the space at both ends; a name left empty throws.
  while (!methodName.empty() && static_cast<unsigned char>(methodName.front()) <= ' ')
    methodName.remove_prefix(1);
  while (!methodName.empty() && static_cast<unsigned char>(methodName.back()) <= ' ')
    methodName.remove_suffix(1);
  if (methodName.empty())
    throw EORMException("%.ServiceMethodRegister('')", TFormatArg::ClassName(ClassName()));
  // URI decoding tries tables first, so a method named like a table could never be reached.
  if (Model().GetTableIndex(methodName) >= 0)
    throw EORMException("Published method name %.% conflicts with a Table in the Model!",
                        TFormatArg::ClassName(ClassName()), methodName);
  // Keys are upper-cased, so lookups ignore case and "stat" counts as a duplicate of "Stat".
  const RawUTF8 key = UpperCaseU(methodName);
  if (fPublishedMethodIndex.count(key) != 0)
    throw EORMException("Duplicated published method name %.%", TFormatArg::ClassName(ClassName()),
                        methodName);
  // The index is the method's position in fPublishedMethods, which only grows, so indexes stay
  // valid.
  fPublishedMethodIndex[key] = static_cast<int>(fPublishedMethods.size());
  TSQLRestServerMethod m;
  m.Name = RawUTF8(methodName);
  m.CallBack = std::move(callBack);
  m.ByPassAuthentication = byPassAuthentication;
  fPublishedMethods.push_back(std::move(m));
}

int TSQLRestServer::ServiceMethodByPassAuthentication(std::string_view methodName) {
  // An empty name opens every method registered so far and returns -1.
  if (methodName.empty()) {
    for (auto& m : fPublishedMethods) m.ByPassAuthentication = true;
    return -1;
  }
  const int i = PublishedMethodIndex(methodName);
  if (i >= 0) fPublishedMethods[i].ByPassAuthentication = true;
  return i;
}

int TSQLRestServer::PublishedMethodIndex(std::string_view name) const {
  if (name.empty()) return -1;
  auto it = fPublishedMethodIndex.find(UpperCaseU(name));
  return it == fPublishedMethodIndex.end() ? -1 : it->second;
}

void TSQLRestServer::Shutdown(const RawUTF8& stateFileName) {
  {
    std::lock_guard<std::mutex> lock(fShutdownLock);
    // Only the first call proceeds; later ones, including the destructor's, return at once.
    if (fShutdownRequested.load()) return;
    TSQLLog::Add()->Log(sllDebug, "Shutdown CurrentRequestCount=% File=%",
                        fStats.CurrentRequestCount.load(), stateFileName);
    // From here on, URI answers every new request with 503, while running requests go on.
    fShutdownRequested.store(true);
  }
  const uint64_t start = TickCount64();
  // Polls every 5 ms for at most 30000 ms and then returns, even if requests are still running.
  while (fStats.CurrentRequestCount.load() > 0 && TickCount64() - start < kShutdownWaitMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TSQLRestServer::SetAcquireExecutionMode(TSQLRestServerURIContextCommand command,
                                             TSQLRestServerAcquireMode mode) {
  AcquireExecution(command).Mode = mode;
}

TSQLRestServerAcquireMode TSQLRestServer::AcquireExecutionMode(
    TSQLRestServerURIContextCommand command) const {
  // The const_cast is needed because AcquireExecution has no const form; only Mode is read.
  return const_cast<TSQLRestServer*>(this)->AcquireExecution(command).Mode;
}

void TSQLRestServer::SetAcquireExecutionLockedTimeOut(TSQLRestServerURIContextCommand command,
                                                      uint32_t milliseconds) {
  AcquireExecution(command).LockedTimeOut = milliseconds;
}

uint32_t TSQLRestServer::AcquireExecutionLockedTimeOut(
    TSQLRestServerURIContextCommand command) const {
  return const_cast<TSQLRestServer*>(this)->AcquireExecution(command).LockedTimeOut;
}

void TSQLRestServer::StaticDataAdd(int tableIndex, std::unique_ptr<TSQLRest> storage,
                                   TSQLRestServerKind kind) {
  if (tableIndex < 0 || tableIndex >= static_cast<int>(fStaticData.size()))
    throw EORMException("%.StaticDataAdd(%): unknown table", TFormatArg::ClassName(ClassName()),
                        tableIndex);
  fStaticData[tableIndex].Engine = std::move(storage);
  // Passing null storage resets the kind to sNone, so the server serves the table again.
  fStaticData[tableIndex].Kind = fStaticData[tableIndex].Engine ? kind : sNone;
}

TSQLRest* TSQLRestServer::GetStaticTableIndex(int tableIndex, TSQLRestServerKind* kind) const {
  // An index out of range gives null and sNone.
  if (tableIndex < 0 || tableIndex >= static_cast<int>(fStaticData.size())) {
    if (kind) *kind = sNone;
    return nullptr;
  }
  if (kind) *kind = fStaticData[tableIndex].Kind;
  return fStaticData[tableIndex].Engine.get();
}

TSQLRest* TSQLRestServer::EngineForTable(int tableModelIndex) {
  TSQLRest* engine = GetStaticTableIndex(tableModelIndex);
  return engine ? engine : this;
}

TSQLRest* TSQLRestServer::InternalAdaptSQL(int tableModelIndex, RawUTF8& sql) {
  TSQLRest* storage = GetStaticTableIndex(tableModelIndex);
  // Returns null when the table has no static storage; otherwise that storage adapts the SQL and
  // gives the result.
  return storage ? storage->InternalAdaptSQL(tableModelIndex, sql) : nullptr;
}

void TSQLRestServer::BeginCurrentThread(const std::thread::id* thread) {
  if (thread == nullptr)
    throw EORMException("%.BeginCurrentThread(nil)", TFormatArg::ClassName(ClassName()));
  const std::thread::id current = std::this_thread::get_id();
  // Must be called from the thread itself, which is checked by comparing thread IDs.
  if (*thread != current)
    throw EORMException("%.BeginCurrentThread(Thread.ID=%) and CurrentThreadID=% should match",
                        TFormatArg::ClassName(ClassName()),
                        static_cast<uint64_t>(std::hash<std::thread::id>()(*thread)),
                        static_cast<uint64_t>(std::hash<std::thread::id>()(current)));
  int count;
  {
    std::lock_guard<std::mutex> lock(fThreadsLock);
    // Registering a thread twice throws; EndCurrentThread removes the entry.
    if (std::find(fThreads.begin(), fThreads.end(), current) != fThreads.end())
      throw EORMException("%.BeginCurrentThread() twice", TFormatArg::ClassName(ClassName()));
    fThreads.push_back(current);
    count = ++fStats.CurrentThreadCount;
  }
  TSQLLog::Add()->Log(sllInfo, "BeginCurrentThread(%) root=% ThreadID=% ThreadCount=%", "TThread",
                      Model().Root(), static_cast<uint64_t>(std::hash<std::thread::id>()(current)),
                      count);
  // The server's hook runs first, then that of each static engine, in table order.
  OnBeginCurrentThread();
  for (auto& s : fStaticData)
    if (s.Engine) s.Engine->OnBeginCurrentThread();
}

void TSQLRestServer::EndCurrentThread(const std::thread::id* thread) {
  if (thread == nullptr)
    throw EORMException("%.EndCurrentThread(nil)", TFormatArg::ClassName(ClassName()));
  const std::thread::id current = std::this_thread::get_id();
  if (*thread != current)
    throw EORMException("%.EndCurrentThread(%.ID=%) should match CurrentThreadID=%",
                        TFormatArg::ClassName(ClassName()), "TThread",
                        static_cast<uint64_t>(std::hash<std::thread::id>()(*thread)),
                        static_cast<uint64_t>(std::hash<std::thread::id>()(current)));
  int count;
  {
    std::lock_guard<std::mutex> lock(fThreadsLock);
    auto it = std::find(fThreads.begin(), fThreads.end(), current);
    if (it != fThreads.end()) fThreads.erase(it);
    count = --fStats.CurrentThreadCount;
  }
  TSQLLog::Add()->Log(sllInfo, "EndCurrentThread(%) ThreadID=% ThreadCount=%", "TThread",
                      static_cast<uint64_t>(std::hash<std::thread::id>()(current)), count);
  // The hooks run in the same order as in BeginCurrentThread.
  OnEndCurrentThread();
  for (auto& s : fStaticData)
    if (s.Engine) s.Engine->OnEndCurrentThread();
}

RawUTF8 TSQLRestServer::UrlForServerLog(std::string_view url) const {
  const size_t q = url.find('?');
  // The whole query is withheld for calls under the root whose path the service container marks as
  // input-not-logged. Other URLs go through LogSafeText.
  if (fServiceContainer && q != std::string_view::npos) {
    std::string_view path = url.substr(0, q);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const RawUTF8& root = Model().Root();
    if (path.size() > root.size() && path[root.size()] == '/' &&
        IdemPropNameU(path.substr(0, root.size()), root) &&
        fServiceContainer->InputNotLogged(path.substr(root.size() + 1)))
      return RawUTF8(url.substr(0, q)) + "?<withheld>";
  }
  return LogSafeText(UrlForLog(url));
}

void TSQLRestServer::SessionEnded(uint32_t session) {
  // The service container is told first. The session's row locks are then collected under
  // fLockOwnersLock and released after it, so Model().UnLock never runs while it is held.
  if (fServiceContainer) fServiceContainer->OnCloseSession(session);
  std::vector<std::pair<int, TID>> released;
  {
    std::lock_guard<std::mutex> lock(fLockOwnersLock);
    for (auto it = fLockOwners.begin(); it != fLockOwners.end();) {
      if (it->second == session) {
        released.push_back(it->first);
        it = fLockOwners.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& r : released) Model().UnLock(r.first, r.second);
  // A transaction the session left open would block every other session's writes for ever.
  if (TransactionActiveSession() == session && session != CONST_AUTHENTICATION_NOT_USED) {
    // The write lock keeps other writes out during the rollback. The owner is checked again
    // because the transaction may end while this waits; if the lock is not entered in time, the
    // transaction stays open.
    TSQLRestAcquireExecutionGuard write(AcquireExecution(execORMWrite));
    if (write.Entered() && TransactionActiveSession() == session) {
      // The static storage of the transaction's table rolls back first, then the server.
      if (TSQLRest* storage = GetStaticTableIndex(Model().GetTableIndex(TransactionTable())))
        storage->RollBack(session);
      RollBack(session);
      TSQLLog::Add()->Log(sllWarning, "SessionEnded(%): its transaction was rolled back", session);
    }
  }
}

bool TSQLRestServer::LockOwnedBy(int tableIndex, TID id, uint32_t session) const {
  std::lock_guard<std::mutex> lock(fLockOwnersLock);
  auto it = fLockOwners.find({tableIndex, id});
  return it != fLockOwners.end() && it->second == session;
}

bool TSQLRestServer::MayWriteUnlocked(const TSQLRestServerURIContext& ctxt) const {
  // Only a plain ORM row write may skip the global write lock: parallel writes enabled, a static
  // engine that says it writes rows in parallel, and no sub-name.
  if (!ParallelRowWrites || ctxt.Command != execORMWrite || ctxt.MethodIndex >= 0 ||
      ctxt.Service != nullptr || ctxt.Table == nullptr || ctxt.TableEngine == nullptr ||
      ctxt.TableEngine == this || !ctxt.URIBlobFieldName.empty() ||
      !ctxt.TableEngine->EngineWritesRowsInParallel())
    return false;
  switch (ctxt.Method) {
    case mPOST:
      return true;
    case mPUT:
      // PUT qualifies only for one given row, never for an update without an ID.
      return ctxt.TableID > 0;
    case mDELETE: {
      if (ctxt.TableID <= 0) return false;
      // Clearing or cascading references writes other tables under the write lock.
      for (const TSQLModelRecordReference& ref : Model().RecordReferences()) {
        const TSQLFieldType kind = ref.FieldType->SQLFieldType;
        // Any sftRecord reference can point at any table, so one disqualifies. ID or TID
        // references disqualify only when they point at this table.
        if (kind == sftRecord || ((kind == sftID || kind == sftTID) &&
                                  ref.FieldTableIndex == ctxt.TableIndex))
          return false;
      }
      return true;
    }
    default:
      return false;
  }
}

void TSQLRestServer::ExecuteCommandLocked(TSQLRestServerURIContext& ctxt,
                                          const std::function<void()>& handler) {
  TSQLRestAcquireExecution& e = AcquireExecution(ctxt.Command);
  // amUnlocked runs the handler with no lock at all.
  if (e.Mode == amUnlocked) {
    handler();
    return;
  }
  // Reads and services make one guarded attempt, and on time-out the answer is 408.
  if (ctxt.Command != execORMWrite) {
    // Only writes wait for another session's transaction.
    TSQLRestAcquireExecutionGuard guard(e);
    if (guard.Entered()) {
      handler();
      return;
    }
    TSQLLog::Add()->Log(sllServer, "TimeOut %.Execute(%) after % ms",
                        TFormatArg::ClassName(ClassName()), CommandText(ctxt.Command),
                        e.LockedTimeOut);
    ctxt.Call->OutStatus = 408;
    return;
  }
  // A parallel row write runs without the global lock. Leave's destructor calls UnlockedWriteLeave
  // even if the handler throws.
  if (MayWriteUnlocked(ctxt) && UnlockedWriteEnter()) {
    struct Leave {
      TSQLRest& rest;
      ~Leave() { rest.UnlockedWriteLeave(); }
    } leave{*this};
    handler();
    return;
  }
  // The lock is waited for without spinning; only while another session's transaction is open
  // is it polled, as that transaction keeps the section free between its commands and this
  // request must still wait for it to end. A free lock is taken without reading the clock: the
  // time-out counts from the first miss.
  uint64_t start = 0;
  bool first = true;  // the first attempt waits (at most the time-out), later ones poll
  for (;;) {
    // A free lock is taken by TryEnter, without reading the clock.
    bool entered = e.TryEnter();
    if (!entered && first) {
      start = TickCount64();
      entered = e.Enter();
    }
    first = false;
    if (entered) {
      const uint32_t owner = TransactionActiveSession();
      // Owner 0 means no transaction is open, and a session's own transaction lets its writes
      // through.
      if (owner == 0 || owner == ctxt.Session) {
        struct Leave {
          TSQLRestAcquireExecution& e;
          ~Leave() { e.Leave(); }
        } leave{e};
        handler();
        return;
      }
      // Another session's transaction is open, so the lock is released and this loop polls every 1
      // ms.
      e.Leave();
    }
    if (start == 0) start = TickCount64();
    // A LockedTimeOut of 0 waits for ever. With 2000 ms and a first miss at tick 100, the answer
    // is 408 after tick 2100.
    if (e.LockedTimeOut != 0 && TickCount64() > start + e.LockedTimeOut) {
      TSQLLog::Add()->Log(sllServer, "TimeOut %.Execute(%) after % ms",
                          TFormatArg::ClassName(ClassName()), CommandText(ctxt.Command),
                          e.LockedTimeOut);
      ctxt.Call->OutStatus = 408;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TSQLRestServer::URI(TSQLRestURIParams& call) {
  // Proofs, signatures and hashes never reach the log; the scope's name screens the whole URL,
  // so it is built only when enter lines are written.
  auto log = TSQLLog::Family().IsLogged(sllEnter)
                 ? TSQLLog::Enter("URI(% % inlen=%)", call.Method,
                                  UrlForServerLog(call.Url), call.InBody.size())
                 : TSQLLog::Enter();
  const auto started = std::chrono::steady_clock::now();
  // Shutdown reads this count. It is decremented near the end of the block, before OnAfterURI
  // runs.
  fStats.CurrentRequestCount++;
  call.OutInternalState = InternalState();
  // The status stays 400 unless a command or check sets another.
  call.OutStatus = 400;
  // A call without rights gets the empty set, never a null pointer.
  if (call.RestAccessRights == nullptr) call.RestAccessRights = &NoAccessRights();
  {
    // The context is registered as this thread's current one for the block and restored when it
    // ends.
    TSQLRestServerURIContext ctxt(*this, call);
    // The checks run in order: shutdown, verb, root, then method and service decoding, secure
    // connection, authentication and service rights. The first one that fails sets the answer.
    if (fShutdownRequested.load()) {
      ctxt.Error("Server is shutting down", 503);
    } else if (ctxt.Method == mNone) {
      ctxt.Error("Unknown VERB", 400);
    } else if (!ctxt.URIDecodeREST()) {
      ctxt.Error("Invalid Root", 404);
    } else {
      ctxt.URIDecodeSOAByMethod();
      if (ctxt.MethodIndex < 0) ctxt.URIDecodeSOAByInterface();
      // The TimeStamp method stays reachable over connections not flagged as secured.
      if (Options.Has(rsoSecureConnectionRequired) &&
          ctxt.MethodIndex != fPublishedMethodTimeStampIndex &&
          !call.LowLevelFlags.Has(llfSecured)) {
        ctxt.AuthenticationFailed(afSecureConnectionRequired);
      } else if (!ctxt.Authenticate()) {
        ctxt.AuthenticationFailed(afInvalidSignature);
      } else if (ctxt.Service != nullptr &&
                 !ctxt.Rights().AllowRemoteExecute.Has(reService)) {
        // With rsoRedirectForbiddenToAuth set, an AJAX client refused a service gets a 307
        // redirect to "<root>/auth"; any other client gets 403.
        if (Options.Has(rsoRedirectForbiddenToAuth) && ctxt.ClientKind() == ckAJAX)
          ctxt.Redirect(Model().Root() + "/auth");
        else
          ctxt.AuthenticationFailed(afRemoteServiceExecutionNotAllowed);
      } else {
        // Batch runs as an ORM write and other published methods as method calls. Interface calls
        // come next, then ORM reads or writes as IsReadCommand decides.
        if (ctxt.MethodIndex >= 0)
          ctxt.Command =
              ctxt.MethodIndex == fPublishedMethodBatchIndex ? execORMWrite : execSOAByMethod;
        else if (ctxt.Service != nullptr)
          ctxt.Command = execSOAByInterface;
        else if (ctxt.IsReadCommand())
          ctxt.Command = execORMGet;
        else
          ctxt.Command = execORMWrite;
        // When OnBeforeURI returns false, the command is skipped, and the status is whatever the
        // hook set, 400 by default.
        if (!OnBeforeURI || OnBeforeURI(ctxt)) {
          try {
            ctxt.ExecuteCommand();
          } catch (const std::exception& e) {
            // When OnErrorURI returns false, the answer stays as the hook left it.
            if (!OnErrorURI || OnErrorURI(ctxt, e)) ctxt.Error(e, "", 500);
          }
        }
      }
    }
    // Post-processing of the status.
    bool outcomingFile = false;
    const bool success = call.OutStatus >= 200 && call.OutStatus <= 399;
    if (success) {
      if (!call.OutBody.empty()) {
        // "Content-Type: " is 14 characters, so index 14 holds the first character of the type.
        // Testing '!' there is a cheap filter before IdemPChar.
        outcomingFile = call.OutHead.size() > 24 && call.OutHead[14] == '!' &&
                        IdemPChar(call.OutHead, "CONTENT-TYPE: !STATICFILE");
      } else if (call.OutStatus == 200 && Options.Has(rsoHttp200WithNoBodyReturns204)) {
        call.OutStatus = 204;
      }
    } else if (call.OutBody.empty()) {
      // An error status without a body gets the standard error body, using CustomErrorMsg or the
      // status text.
      ctxt.Error(ctxt.CustomErrorMsg, call.OutStatus);
    }
    // The internal state is read again, since the command may have changed it.
    call.OutInternalState = InternalState();
    ctxt.MicroSecondsElapsed =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count());
    // The table's traffic of an ORM command is counted with the request, under one lock.
    const bool ormRead = ctxt.Command == execORMGet, ormWrite = ctxt.Command == execORMWrite;
    const bool tableCounted =
        StatLevels.Has(mlTables) && ctxt.TableIndex >= 0 && (ormRead || ormWrite);
    // The byte totals add fixed amounts to the URL, header and body sizes. The table's bytes are
    // the request body for writes and the answer body for reads.
    fStats.AddRequest(
        success, ctxt.MicroSecondsElapsed,
        call.Url.size() + call.Method.size() + call.InHead.size() + call.InBody.size() + 12,
        call.OutHead.size() + call.OutBody.size() + 16, outcomingFile,
        success ? RawUTF8() : call.OutBody, tableCounted ? ctxt.TableIndex : -1, ormWrite,
        ormWrite ? call.InBody.size() : call.OutBody.size());
    TSQLLog::Add()->Log(sllServer, "% % % %/% %-> % with outlen=% in % us", ctxt.SessionUserName,
                        ctxt.SessionRemoteIP, call.Method, Model().Root(), ctxt.URI,
                        CommandText(ctxt.Command), call.OutStatus, call.OutBody.size(),
                        ctxt.MicroSecondsElapsed);
    // A service's JSON answer is logged, up to 2048 bytes, unless its method sets optNoLogOutput.
    if (ctxt.Command == execSOAByInterface && !call.OutBody.empty() &&
        TSQLLog::Family().IsLogged(sllServiceReturn) &&
        !(ctxt.ServiceExecution != nullptr && ctxt.ServiceExecution->Options.Has(optNoLogOutput)) &&
        IdemPChar(call.OutHead, "CONTENT-TYPE: APPLICATION/JSON"))
      TSQLLog::Add()->Log(sllServiceReturn, std::string_view(call.OutBody).substr(0, 2048));
    // The count drops before OnAfterURI, so Shutdown never waits for the hook.
    fStats.CurrentRequestCount--;
    if (OnAfterURI) {
      try {
        OnAfterURI(ctxt);
      } catch (...) {
        // a hook never breaks the answer already built
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Batch (the other services of the server are in server_services.cpp)

void TSQLRestServer::Batch(TSQLRestServerURIContext& ctxt) {
  // Only PUT and POST are accepted.
  if (ctxt.Method != mPUT && ctxt.Method != mPOST) {
    ctxt.Error("PUT/POST only", 400);
    return;
  }
  std::vector<int64_t> results;
  try {
    // An exception during the batch becomes a 500 answer that names the table when one is set.
    results = EngineBatchSend(ctxt.Table, ctxt.Call->InBody, &ctxt);
  } catch (const std::exception& e) {
    ctxt.Error(e,
               FormatUTF8("did break % BATCH process",
                          ctxt.Table ? ctxt.Table->SQLTableName() : RawUTF8()),
               500);
    return;
  }
  bool allOK = true;
  // When every result is 200 the answer is just ["OK"]. Otherwise every code is listed, as in
  // [200,404,200].
  for (int64_t r : results)
    if (r != 200) allOK = false;
  if (allOK) {
    ctxt.Returns("[\"OK\"]");
    return;
  }
  RawUTF8 body = "[";
  for (size_t i = 0; i < results.size(); i++) {
    if (i) body += ',';
    body += std::to_string(results[i]);
  }
  body += ']';
  ctxt.Returns(body);
}

}  // namespace tarkun
