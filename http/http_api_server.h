// The kernel-mode HTTP engine. The operating-system HTTP service it drives exists on Windows
// only; on this platform creating the engine always fails with the loader's own message, without
// loading any library, so that the bridge (http/rest_http_server.h) falls back to the socket
// engine exactly as it does where the service refuses a registration.
#pragma once

#include <string_view>

#include "core/base.h"
#include "http/socket_server.h"

namespace tarkun {

// Errors of the kernel-mode engine: "%s failed: %s (%d)" for a failing service call, or the
// loader's "Unable to find %s".
class EHttpApiServer : public EQorException {
 public:
  explicit EHttpApiServer(const std::string& message) : EQorException(message) {}
  // "<api> failed: <text> (<error>)".
  EHttpApiServer(std::string_view api, int error);
  RawUTF8 Api;
  int LastError = 0;
};

// The library the kernel-mode service lives in.
inline constexpr char HTTPAPI_DLL[] = "httpapi.dll";

class THttpApiServer : public THttpServerGeneric {
 public:
  // Raises EHttpApiServer "Unable to find httpapi.dll": the service is not part of this
  // platform.
  THttpApiServer(bool createSuspended, const RawUTF8& queueName, TNotifyThreadEvent onStart,
                 TNotifyThreadEvent onStop, const RawUTF8& processName);
  RawUTF8 GetAPIVersion() const override { return "HTTP API 0.0"; }
  RawUTF8 ClassName() const override { return "THttpApiServer"; }

  // The URL prefix of a registration: "http[s]://<domain>:<port>/<root>/" (port "80" when
  // empty, root and domain trimmed, an empty root as "/"); empty for an empty domain.
  static RawUTF8 RegisterURL(std::string_view root, std::string_view port, bool https,
                             std::string_view domainName);
  // Reservation of a prefix: "Invalid parameters" for an empty one, else the error of the
  // missing service.
  static RawUTF8 AddUrlAuthorize(std::string_view root, std::string_view port, bool https,
                                 std::string_view domainName, bool onlyDelete = false);
};

}  // namespace tarkun
