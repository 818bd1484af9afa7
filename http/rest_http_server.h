// TSQLHttpServer: publishes REST servers over HTTP. It creates the engine (the kernel-mode one
// when asked and possible, else the socket engine), turns each HTTP request into a REST call for
// the server whose model root matches the URL, turns the call's result back into the HTTP answer
// and adds the cross-origin (CORS) headers. Answers are compressed by the engine with "qorlz"
// then "gzip" (from 1024 bytes).
//
// CORS: the allowed origin is set once at start-up; a pre-flight's Access-Control-Request-Headers
// is echoed with control characters removed and cut to kMaxCorsRequestHeaders bytes; credentials
// are never allowed together with the origin "*".
//
// Thread safety: Request runs concurrently in every engine thread and only reads the bridge's
// fields, which are set before clients connect. The REST servers are borrowed and must outlive
// the bridge.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "http/socket_server.h"
#include "orm/orm.h"

namespace tarkun {

enum TSQLHttpServerOptions : uint8_t {
  useHttpApi,
  useHttpApiRegisteringURI,
  useHttpSocket,
  useBidirSocket,
};

enum TSQLHttpServerSecurity : uint8_t { secNone, secSSL, secQorShaAes };

// "useHttpApi", ... and "secNone", ... as logged.
std::string_view HttpServerOptionsName(TSQLHttpServerOptions kind);
std::string_view HttpServerSecurityName(TSQLHttpServerSecurity security);

// The rights of calls arriving over HTTP when nothing else is said (supervisor rights).
const TSQLAccessRights* HTTP_DEFAULT_ACCESS_RIGHTS();

// Longest Access-Control-Request-Headers value echoed to a pre-flight.
constexpr size_t kMaxCorsRequestHeaders = 1024;

class EHttpServerException : public EQorException {
 public:
  using EQorException::EQorException;
};

// One published REST server.
struct THttpRestServerEntry {
  TSQLRestServer* Server = nullptr;  // not owned
  const TSQLAccessRights* RestAccessRights = nullptr;  // not owned
  TSQLHttpServerSecurity Security = secNone;
};

class TSQLHttpServer {
 public:
  // Raises EHttpServerException "%.Create(% ): %" for a null server or duplicated roots, and
  // what the socket engine raises when it cannot bind the port. With useHttpApi or
  // useHttpApiRegisteringURI the kernel-mode engine is tried first; its failure is logged and the
  // socket engine takes over.
  TSQLHttpServer(const RawUTF8& port, const std::vector<TSQLRestServer*>& servers,
                 const RawUTF8& domainName = "+",
                 TSQLHttpServerOptions httpServerKind = useHttpApiRegisteringURI,
                 int serverThreadPoolCount = 32, TSQLHttpServerSecurity security = secNone,
                 const RawUTF8& additionalURL = "", const RawUTF8& queueName = "",
                 const THttpServerOptions& engineOptions = THttpServerOptions());
  virtual ~TSQLHttpServer();
  TSQLHttpServer(const TSQLHttpServer&) = delete;
  TSQLHttpServer& operator=(const TSQLHttpServer&) = delete;

  // The engine callback.
  virtual uint32_t Request(THttpServerRequest& ctxt);
  // Engine thread hooks: every published server's per-thread begin and end.
  virtual void HttpThreadStart(TQorThread* thread);
  virtual void HttpThreadTerminate(TQorThread* thread);

  // Set both before clients connect.
  void SetAccessControlAllowOrigin(const RawUTF8& value);
  const RawUTF8& AccessControlAllowOrigin() const { return fAccessControlAllowOrigin; }
  void SetAccessControlAllowCredentials(bool value);
  bool AccessControlAllowCredentials() const { return fAccessControlAllowCredentials; }

  // The model roots, each preceded by one space (" root").
  RawUTF8 DBServerNames() const;
  THttpServerGeneric* HttpServer() const { return fHttpServer.get(); }
  const RawUTF8& Port() const { return fPort; }
  const RawUTF8& DomainName() const { return fDomainName; }
  const RawUTF8& PublicAddress() const { return fPublicAddress; }
  const RawUTF8& PublicPort() const { return fPublicPort; }
  // The kind of engine asked at creation.
  TSQLHttpServerOptions HttpServerKind() const { return fHttpServerKind; }

  bool fOnlyJSONRequests = false;
  bool fRedirectServerRootUriForExactCase = false;
  RawUTF8 fRootRedirectToURI[2];  // for plain and for TLS requests

 private:
  void UpdateAccessControlHeader();

  std::unique_ptr<THttpServerGeneric> fHttpServer;
  RawUTF8 fPort;
  RawUTF8 fDomainName;
  RawUTF8 fPublicAddress;
  RawUTF8 fPublicPort;
  std::vector<THttpRestServerEntry> fDBServers;
  RawUTF8 fAccessControlAllowOrigin;
  RawUTF8 fAccessControlAllowOriginHeader;
  bool fAccessControlAllowCredentials = false;
  TSQLHttpServerOptions fHttpServerKind;
};

}  // namespace tarkun
