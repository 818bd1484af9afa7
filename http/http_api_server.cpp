// The kernel-mode HTTP engine on a platform without the service: creation fails as the loader
// would, before anything is allocated or loaded.
#include "http/http_api_server.h"

#include <cstring>

namespace tarkun {

namespace {

// Trims blanks on both sides.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

// For example, an api "X" with error 2 reads "X failed: <system text for 2> (2)".
EHttpApiServer::EHttpApiServer(std::string_view api, int error)
    : EQorException(FormatUTF8("% failed: % (%)", api, std::strerror(error), error)),
      Api(api),
      LastError(error) {}

THttpApiServer::THttpApiServer(bool createSuspended, const RawUTF8& queueName,
                               TNotifyThreadEvent onStart, TNotifyThreadEvent onStop,
                               const RawUTF8& processName)
    : THttpServerGeneric(std::move(onStart), std::move(onStop), processName) {
  // The base is fully constructed before this throw, so its destructor runs. TSQLHttpServer
  // catches the exception and falls back to the socket engine.
  throw EHttpApiServer(FormatUTF8("Unable to find %", HTTPAPI_DLL));
}

RawUTF8 THttpApiServer::RegisterURL(std::string_view root, std::string_view port, bool https,
                                    std::string_view domainName) {
  if (port.empty()) port = "80";
  root = Trim(root);
  domainName = Trim(domainName);
  if (domainName.empty()) return RawUTF8();
  RawUTF8 prefix = https ? "https://" : "http://";
  prefix.append(domainName).append(":").append(port).append("/");
  if (!root.empty()) {
    if (root.front() == '/') root.remove_prefix(1);
    prefix.append(root);
    if (prefix.back() != '/') prefix += '/';
  }
  return prefix;
}

RawUTF8 THttpApiServer::AddUrlAuthorize(std::string_view root, std::string_view port, bool https,
                                        std::string_view domainName, bool onlyDelete) {
  // RegisterURL only validates the parameters here. Any valid prefix still gets the
  // missing-library message.
  if (RegisterURL(root, port, https, domainName).empty()) return "Invalid parameters";
  return FormatUTF8("Unable to find %", HTTPAPI_DLL);
}

}  // namespace tarkun
