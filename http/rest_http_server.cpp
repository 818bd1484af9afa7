// The REST-over-HTTP bridge: engine creation with the kernel-mode fallback, root matching,
// CORS, the call record and the answer.
#include "http/rest_http_server.h"

#include <unistd.h>

#include <thread>

#include "core/core.h"
#include "http/compression.h"
#include "http/http_api_server.h"

namespace tarkun {

namespace {

std::string_view TrimView(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// The value of the first header line named `upperName` (given in upper case, with its colon and
// space), or "" when absent; `found` tells an empty value from a missing line.
std::string_view HeaderValue(std::string_view headers, std::string_view upperName,
                             bool* found = nullptr) {
  // Lines are split at '\n' and lose a trailing '\r' before the case-insensitive prefix test. Only
  // the first matching line counts. "Access-Control-Request-Headers: content-type\r\n" gives
  // "content-type". The name includes ": ", so a line with no blank after the colon does not
  // match.
  if (found) *found = false;
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find('\n', pos);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (IdemPChar(line, upperName)) {
      if (found) *found = true;
      return line.substr(upperName.size());
    }
    pos = end + 1;
  }
  return {};
}

// Whether a header line starts with `upperName` (e.g. "ORIGIN:").
bool HasHeaderLine(std::string_view headers, std::string_view upperName) {
  size_t pos = 0;
  while (pos < headers.size()) {
    // Only the start of each line is compared, so the '\r' before '\n' does not matter.
    if (IdemPChar(headers.substr(pos), upperName)) return true;
    const size_t end = headers.find('\n', pos);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

// A client's value as it may be echoed in our own header: no control byte can end the line or
// start another header, and the length is bounded.
RawUTF8 SanitizeHeaderValue(std::string_view value, size_t maxLength) {
  RawUTF8 result;
  result.reserve(value.size() < maxLength ? value.size() : maxLength);
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes and DEL are dropped before the length test, so up to maxLength printable bytes
    // are kept. "a\r\nb" becomes "ab". The result is then trimmed.
    if (b < 32 || b == 127) continue;
    if (result.size() >= maxLength) break;
    result += c;
  }
  return RawUTF8(TrimView(result));
}

}  // namespace

std::string_view HttpServerOptionsName(TSQLHttpServerOptions kind) {
  switch (kind) {
    case useHttpApi: return "useHttpApi";
    case useHttpApiRegisteringURI: return "useHttpApiRegisteringURI";
    case useHttpSocket: return "useHttpSocket";
    case useBidirSocket: return "useBidirSocket";
  }
  // A value outside the enumeration gives "".
  return "";
}

std::string_view HttpServerSecurityName(TSQLHttpServerSecurity security) {
  switch (security) {
    case secNone: return "secNone";
    case secSSL: return "secSSL";
    case secQorShaAes: return "secQorShaAes";
  }
  return "";
}

const TSQLAccessRights* HTTP_DEFAULT_ACCESS_RIGHTS() { return &SUPERVISOR_ACCESS_RIGHTS; }

TSQLHttpServer::TSQLHttpServer(const RawUTF8& port, const std::vector<TSQLRestServer*>& servers,
                               const RawUTF8& domainName, TSQLHttpServerOptions httpServerKind,
                               int serverThreadPoolCount, TSQLHttpServerSecurity security,
                               const RawUTF8& additionalURL, const RawUTF8& queueName,
                               const THttpServerOptions& engineOptions)
    : fPort(port), fDomainName(domainName), fHttpServerKind(httpServerKind) {
  auto log = TSQLLog::Enter("Create % (%) on port %", HttpServerOptionsName(httpServerKind),
                            HttpServerSecurityName(security), port);
  // "host:8080" gives the public address "host" and the port "8080". A plain "8080" keeps the port
  // and takes the machine's host name.
  const size_t colon = port.find(':');
  if (colon == RawUTF8::npos) {
    fPublicPort = port;
    // The zeroed buffer and the size-1 limit keep the name zero-terminated.
    char host[256] = {0};
    if (gethostname(host, sizeof(host) - 1) == 0) fPublicAddress = host;
  } else {
    fPublicAddress = port.substr(0, colon);
    fPublicPort = port.substr(colon + 1);
  }
  // The servers: every one present with a model, no two roots matching each other.
  RawUTF8 error;
  for (size_t i = 0; i < servers.size() && error.empty(); i++) {
    if (servers[i] == nullptr) {
      error = "Invalid TSQLRestServer";
      break;
    }
    // Roots are compared ignoring ASCII case, so "root" and "Root" clash. The outer loop stops at
    // the first error.
    for (size_t j = 0; j < i; j++)
      if (IdemPropNameU(servers[j]->Model().Root(), servers[i]->Model().Root())) {
        error = FormatUTF8("Duplicated Root URI: % and %", servers[j]->Model().Root(),
                           servers[i]->Model().Root());
        break;
      }
  }
  if (!error.empty()) {
    RawUTF8 roots;
    for (TSQLRestServer* s : servers)
      if (s) roots += " " + s->Model().Root();
    throw EHttpServerException("%.Create(% ): %", TFormatArg::ClassName("TSQLHttpServer"), roots,
                               error);
  }
  // Every entry gets the default rights and the single security level given.
  for (TSQLRestServer* s : servers) fDBServers.push_back({s, HTTP_DEFAULT_ACCESS_RIGHTS(), security});
  const RawUTF8 roots = DBServerNames();
  auto onStart = [this](TQorThread* thread) { HttpThreadStart(thread); };
  auto onStop = [this](TQorThread* thread) { HttpThreadTerminate(thread); };
  // Both kernel-mode kinds try THttpApiServer. Here its constructor always throws, so the error is
  // logged and the socket engine below is created.
  if (httpServerKind == useHttpApi || httpServerKind == useHttpApiRegisteringURI) {
    try {
      fHttpServer = std::make_unique<THttpApiServer>(false, queueName, onStart, onStop, roots);
      // Unreachable on this platform: the engine cannot be created, so no prefix is registered.
    } catch (const std::exception& e) {
      TSQLLog::Add()->Log(sllError, "% for % at%  -> fallback to socket-based server",
                          ExceptionErrorText(e), "THttpApiServer", roots);
      fHttpServer.reset();
    }
  }
  if (!fHttpServer) {
    // The socket engine gets the whole fPort string, including any host part.
    fHttpServer = std::make_unique<THttpServer>(fPort, onStart, onStop, roots,
                                                serverThreadPoolCount, engineOptions);
  }
  fHttpServer->SetOnRequest([this](THttpServerRequest& ctxt) { return Request(ctxt); });
  // qorlz is registered before gzip, so it is chosen when a client accepts both. Each one applies
  // only to compressible answers of at least 1024 bytes.
  fHttpServer->RegisterCompress(CompressQorLZ, 1024);
  fHttpServer->RegisterCompress(CompressGZip, 1024);
  TSQLLog::Add()->Log(sllHTTP, "% initialized for%", fHttpServer->ClassName(), roots);
}

TSQLHttpServer::~TSQLHttpServer() {
  auto log = TSQLLog::Enter("Destroy");
  TSQLLog::Add()->Log(sllHTTP, "% finalized for % server%",
                      fHttpServer ? fHttpServer->ClassName() : RawUTF8("nil"), fDBServers.size(),
                      fDBServers.size() > 1 ? "s" : "");
  // The engine stops accepting and joins its threads before the entries it calls go away.
  fHttpServer.reset();
}

RawUTF8 TSQLHttpServer::DBServerNames() const {
  RawUTF8 result;
  // Every root is preceded by a blank, as in " root1 root2". The log formats "for%" and "at%" rely
  // on that leading blank.
  for (const auto& entry : fDBServers) result += " " + entry.Server->Model().Root();
  return result;
}

void TSQLHttpServer::SetAccessControlAllowOrigin(const RawUTF8& value) {
  fAccessControlAllowOrigin = value;
  UpdateAccessControlHeader();
}

void TSQLHttpServer::SetAccessControlAllowCredentials(bool value) {
  fAccessControlAllowCredentials = value;
  UpdateAccessControlHeader();
}

void TSQLHttpServer::UpdateAccessControlHeader() {
  if (fAccessControlAllowOrigin.empty()) {
    // The header text starts with CRLF so it can be appended after other header lines. Without an
    // origin, the appended line carries an empty value.
    fAccessControlAllowOriginHeader = "\r\nAccess-Control-Allow-Origin: ";
    return;
  }
  // A browser sends a cross-origin request only with a verb listed here: UNLOCK must be there as
  // well as LOCK, or a page could lock a record and never release it.
  fAccessControlAllowOriginHeader =
      "\r\nAccess-Control-Allow-Methods: POST, PUT, GET, DELETE, LOCK, UNLOCK, OPTIONS"
      "\r\nAccess-Control-Max-Age: 1728000"
      "\r\nAccess-Control-Expose-Headers: content-length,location,server-internalstate"
      "\r\nAccess-Control-Allow-Origin: " +
      fAccessControlAllowOrigin;
  if (fAccessControlAllowCredentials) {
    // Any site could then read answers made with the visitor's credentials.
    if (fAccessControlAllowOrigin == "*")
      TSQLLog::Add()->Log(sllWarning,
                          "Access-Control-Allow-Credentials is not sent with the origin *");
    else
      fAccessControlAllowOriginHeader += "\r\nAccess-Control-Allow-Credentials: true";
  }
}

uint32_t TSQLHttpServer::Request(THttpServerRequest& ctxt) {
  const RawUTF8& url = ctxt.URL();
  const RawUTF8& method = ctxt.Method();
  // GET on the root answers 307 to the redirect for SSL connections (index 1) or plain ones (index
  // 0), or 400 when no redirect is set. Other verbs on the root fall through to root matching.
  if ((url.empty() || url == "/") && method == "GET") {
    const RawUTF8& redirect = fRootRedirectToURI[ctxt.UseSSL() ? 1 : 0];
    if (!redirect.empty()) {
      ctxt.OutCustomHeaders() = "Location: " + redirect;
      return 307;
    }
    return 400;
  }
  if (method.empty() ||
      (fOnlyJSONRequests && !IdemPChar(ctxt.InContentType(), "APPLICATION/JSON")))
    return 400;
  // A preflight is answered here for any URL, without reaching a server. It echoes the requested
  // headers after cleaning and bounding them by kMaxCorsRequestHeaders.
  if (method == "OPTIONS") {
    ctxt.OutCustomHeaders() =
        "Access-Control-Allow-Headers: " +
        SanitizeHeaderValue(HeaderValue(ctxt.InHeaders(), "ACCESS-CONTROL-REQUEST-HEADERS: "),
                            kMaxCorsRequestHeaders) +
        fAccessControlAllowOriginHeader;
    return 200;
  }
  TSQLRestURIParams call;
  call.LowLevelConnectionID = ctxt.ConnectionID();
  if (ctxt.UseSSL()) {
    call.LowLevelFlags.Include(llfHttps);
    call.LowLevelFlags.Include(llfSecured);
  }
  // The leading slash is removed: "/root/x" becomes "root/x".
  call.Url = !url.empty() && url.front() == '/' ? url.substr(1) : url;
  for (const THttpRestServerEntry& entry : fDBServers) {
    // Entries are tried in registration order, and the first match wins. A secSSL entry only
    // serves SSL connections, and every other entry only serves plain ones.
    if ((entry.Security == secSSL) != ctxt.UseSSL()) continue;
    const RawUTF8& root = entry.Server->Model().Root();
    const std::string_view u = call.Url;
    // With the root "root", the URLs "root", "root/x" and "root?a" match; "rootx" is skipped by
    // the next test because of the byte after the root.
    if (u.size() < root.size() || !IdemPropNameU(u.substr(0, root.size()), root)) continue;
    if (u.size() > root.size() && u[root.size()] != '/' && u[root.size()] != '?') continue;
    const bool exact = u.compare(0, root.size(), root) == 0;
    // A match that differs in case, such as "ROOT/x", is answered with 307 to "/root/x" when that
    // redirection is enabled.
    if (!exact && fRedirectServerRootUriForExactCase) {
      ctxt.OutCustomHeaders() = "Location: /" + root + RawUTF8(u.substr(root.size()));
      return 307;
    }
    call.Method = method;
    call.InHead = ctxt.InHeaders();
    call.InBody = ctxt.InContent();
    call.RestAccessRights = entry.RestAccessRights;
    entry.Server->URI(call);
    std::string_view head = call.OutHead;
    if (IdemPChar(head, "CONTENT-TYPE: ")) {
      size_t end = head.find('\n');
      // 14 is the length of "CONTENT-TYPE: ". The rest of the head keeps its other lines.
      std::string_view first = head.substr(14, end == std::string_view::npos ? head.npos : end - 14);
      if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
      ctxt.OutContentType() = RawUTF8(first);
      head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    } else {
      ctxt.OutContentType() = RawUTF8(JSON_CONTENT_TYPE);
    }
    ctxt.OutContent() = std::move(call.OutBody);
    RawUTF8 headers(TrimView(head));
    headers += "\r\nServer-InternalState: ";
    headers += UInt32ToUtf8(call.OutInternalState);
    if (HasHeaderLine(ctxt.InHeaders(), "ORIGIN:")) headers += fAccessControlAllowOriginHeader;
    // The final trim removes the leading CRLF when the server's head was empty, giving
    // "Server-InternalState: 0". The CORS lines are added only when the request carries an Origin
    // line.
    ctxt.OutCustomHeaders() = RawUTF8(TrimView(headers));
    return call.OutStatus;
  }
  // Reached when no entry's root matches.
  return 404;
}

void TSQLHttpServer::HttpThreadStart(TQorThread* thread) {
  // Thread names are limited to 15 bytes by the system: the port and the first root fit.
  RawUTF8 name = "Http " + fPort + DBServerNames();
  // "Http 8080 root" is 14 bytes and fits within the 15-byte limit. Longer names are cut.
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
  const std::thread::id id = std::this_thread::get_id();
  // Every server is told about the engine thread before it handles requests.
  for (const auto& entry : fDBServers) entry.Server->BeginCurrentThread(&id);
}

void TSQLHttpServer::HttpThreadTerminate(TQorThread* thread) {
  const std::thread::id id = std::this_thread::get_id();
  // Every server is told the thread is ending, matching HttpThreadStart.
  for (const auto& entry : fDBServers) entry.Server->EndCurrentThread(&id);
}

}  // namespace tarkun
