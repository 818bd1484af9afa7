// The REST server behind the HTTP bridge for bench/rest_http_bench.sh: an in-memory SQLite3
// server with authentication, one user that logs on in-process, and the bridge on a loopback
// port. Prints "port <n>" and "url <signed GET root/TimeStamp>" once listening and serves until
// standard input closes. Logging is off (nothing is logged while measuring).
// Usage: rest_http_bench [address:port] [workers]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "http/http.h"
#include "orm/orm.h"
#include "storage/rest_server_db.h"
#include "tests/support/signed_uri.h"

namespace {

using namespace tarkun;

TSQLRestURIParams Get(TSQLRestServer& server, const RawUTF8& url) {
  TSQLRestURIParams call;
  call.Method = "GET";
  call.Url = url;
  call.RestAccessRights = HTTP_DEFAULT_ACCESS_RIGHTS();
  server.URI(call);
  return call;
}

}  // namespace

int main(int argc, char** argv) {
  const RawUTF8 port = argc > 1 ? argv[1] : "127.0.0.1:0";
  const int workers = argc > 2 ? std::atoi(argv[2]) : 32;
  TSQLLog::Family().SetLevel(TQorLogInfos());
  try {
    TSQLModel model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class()});
    TSQLRestServerDB server(model, true);
    server.CreateMissingTables();
    TSQLAuthGroup group;
    group.Ident = "Bench";
    group.SessionTimeout = 60;
    group.SetSQLAccessRights(SUPERVISOR_ACCESS_RIGHTS);
    const TID groupID = server.Add(group);
    TSQLAuthUser user;
    user.LogonName = "bench";
    user.PasswordHashHexa = TSQLAuthUser::ComputeHashedPassword("bench-pw");
    user.GroupRights = groupID;
    server.Add(user);
    // Log on as a client would, and sign one URL.
    const test::TClientSession session = test::LogOnThrough(
        [&](const RawUTF8& url) { return Get(server, url); }, "bench", user.PasswordHashHexa);
    if (session.Salt.empty()) {
      std::fprintf(stderr, "logon failed\n");
      return 1;
    }
    const RawUTF8 signedUrl =
        "/" + test::SignURL("root/TimeStamp", session.ID, session.Key, server.Sessions()->Now());
    TSQLHttpServer http(port, {&server}, "+", useHttpSocket, workers);
    const auto& engine = dynamic_cast<THttpServer&>(*http.HttpServer());
    std::printf("port %u\nurl %s\n", unsigned(engine.BoundPort()), signedUrl.c_str());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
