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

namespace {

using namespace tarkun;

RawUTF8 Member(const RawUTF8& json, const RawUTF8& name) {
  const size_t p = json.find("\"" + name + "\":\"");
  if (p == RawUTF8::npos) return "";
  const size_t start = p + name.size() + 4;
  return json.substr(start, json.find('"', start) - start);
}

RawUTF8 Hex8(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

RawUTF8 Get(TSQLRestServer& server, const RawUTF8& url) {
  TSQLRestURIParams call;
  call.Method = "GET";
  call.Url = url;
  call.RestAccessRights = HTTP_DEFAULT_ACCESS_RIGHTS();
  server.URI(call);
  return call.OutBody;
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
    const RawUTF8 nonce = Member(Get(server, "root/auth?UserName=bench"), "result");
    const RawUTF8 clientNonce = BinToHexLower(TAESPRNG::Main().FillRandom(32));
    const RawUTF8 proof = TSQLRestServerAuthenticationDefault::ComputeProof(
        "root", nonce, clientNonce, "bench", user.PasswordHashHexa);
    const RawUTF8 salt = Member(Get(server, "root/auth?UserName=bench&Password=" + proof +
                                                "&ClientNonce=" + clientNonce),
                                "result");
    if (salt.empty()) {
      std::fprintf(stderr, "logon failed\n");
      return 1;
    }
    const uint32_t id = static_cast<uint32_t>(std::strtoul(salt.c_str(), nullptr, 10));
    const uint32_t key = crc32zlib(0, salt + user.PasswordHashHexa);
    const RawUTF8 ts = Hex8(static_cast<uint32_t>(server.Sessions()->Now() >> 8));
    const RawUTF8 url = "root/TimeStamp";
    const RawUTF8 signedUrl = "/" + url + "?session_signature=" + Hex8(id) + ts +
                              Hex8(crc32zlib(crc32zlib(key, ts), url));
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
