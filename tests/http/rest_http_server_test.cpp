// The REST-over-HTTP bridge over real loopback HTTP: engine fallback, root matching, CORS and
// pre-flights, content types and Server-InternalState, compressed answers, and a browser-like
// client that logs on, signs its URLs and logs out.
#include "http/rest_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "http/http.h"
#include "orm/orm.h"
#include "storage/rest_server_db.h"

namespace tarkun {
namespace {

class TSQLRecordPeople : public TSQLRecord {
 public:
  RawUTF8 Name;
  // clang-format off
  TSQL_RECORD(TSQLRecordPeople, TSQLRecord,
              TSQL_FIELD(Name, sftUTF8Text))
  // clang-format on
};

struct THttpAnswer {
  int Status = 0;
  RawUTF8 Head;  // header lines, each ended by CR LF
  RawUTF8 Body;
  // The value of a header (name matched case-insensitively), "" when absent.
  RawUTF8 Header(const RawUTF8& name) const {
    size_t pos = 0;
    while (pos < Head.size()) {
      const size_t end = Head.find("\r\n", pos);
      const RawUTF8 line = Head.substr(pos, end - pos);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          IdemPropNameU(line.substr(0, name.size()), name)) {
        size_t v = name.size() + 1;
        while (v < line.size() && line[v] == ' ') v++;
        return line.substr(v);
      }
      if (end == RawUTF8::npos) break;
      pos = end + 2;
    }
    return "";
  }
  bool HasHeader(const RawUTF8& name) const {
    return Head.find("\r\n" + name + ":") != RawUTF8::npos || Head.rfind(name + ":", 0) == 0;
  }
};

// One request on its own connection (HTTP/1.0: the server closes after the answer).
THttpAnswer Send(uint16_t port, const RawUTF8& method, const RawUTF8& url,
                 const RawUTF8& headers = "", const RawUTF8& body = "") {
  THttpAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return answer;
  }
  const RawUTF8 request = method + " " + url + " HTTP/1.0\r\nHost: localhost\r\n" + headers +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  RawUTF8 raw;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == RawUTF8::npos) return answer;
  const size_t lineEnd = raw.find("\r\n");
  answer.Status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  answer.Head = raw.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
  answer.Body = raw.substr(headEnd + 4);
  return answer;
}

RawUTF8 Hex8(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

RawUTF8 JsonStringMember(const RawUTF8& json, const RawUTF8& name) {
  const size_t p = json.find("\"" + name + "\":\"");
  if (p == RawUTF8::npos) return "";
  const size_t start = p + name.size() + 4;
  return json.substr(start, json.find('"', start) - start);
}

// A client as a browser page runs it: nonce, proof, then every URL signed with the session key
// and the page's millisecond clock.
class TBrowserClient {
 public:
  TBrowserClient(uint16_t port, RawUTF8 user, const RawUTF8& password)
      : fPort(port), fUser(std::move(user)), fHash(TSQLAuthUser::ComputeHashedPassword(password)) {}

  THttpAnswer LogOn(const RawUTF8& extraHeaders = "") {
    const THttpAnswer n = Send(fPort, "GET", "/root/auth?UserName=" + fUser);
    const RawUTF8 nonce = JsonStringMember(n.Body, "result");
    const RawUTF8 clientNonce = BinToHexLower(TAESPRNG::Main().FillRandom(32));
    const RawUTF8 proof = SHA256("root" + nonce + clientNonce + fUser + fHash);
    THttpAnswer a = Send(fPort, "GET",
                         "/root/auth?UserName=" + fUser + "&Password=" + proof +
                             "&ClientNonce=" + clientNonce,
                         extraHeaders);
    const RawUTF8 salt = JsonStringMember(a.Body, "result");
    fID = static_cast<uint32_t>(std::strtoul(salt.c_str(), nullptr, 10));
    fKey = crc32zlib(0, salt + fHash);
    return a;
  }
  RawUTF8 Sign(const RawUTF8& url) const {
    const uint64_t tick = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
    const RawUTF8 ts = Hex8(static_cast<uint32_t>(tick >> 8));
    return url + (url.find('?') == RawUTF8::npos ? "?" : "&") + "session_signature=" + Hex8(fID) +
           ts + Hex8(crc32zlib(crc32zlib(fKey, ts), url));
  }
  THttpAnswer Request(const RawUTF8& method, const RawUTF8& url, const RawUTF8& headers = "",
                      const RawUTF8& body = "") {
    return Send(fPort, method, "/" + Sign(url), headers, body);
  }
  uint32_t ID() const { return fID; }

 private:
  uint16_t fPort;
  RawUTF8 fUser;
  RawUTF8 fHash;
  uint32_t fID = 0;
  uint32_t fKey = 0;
};

class RestHttpServerTest : public ::testing::Test {
 protected:
  RestHttpServerTest()
      : model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TSQLRecordPeople::Class()}),
        server(model, true) {
    server.CreateMissingTables();
    TSQLAccessRights rights;
    for (int t = 0; t < 3; t++) rights.Edit(t, true, true, true, true);
    rights.AllowRemoteExecute.Include(reSQL);
    TSQLAuthGroup g;
    g.Ident = "Testers";
    g.SessionTimeout = 10;
    g.SetSQLAccessRights(rights);
    const TID group = server.Add(g);
    TSQLAuthUser u;
    u.LogonName = "tester";
    u.PasswordHashHexa = TSQLAuthUser::ComputeHashedPassword("tester-pw");
    u.GroupRights = group;
    server.Add(u);
    for (int i = 0; i < 60; i++) {
      TSQLRecordPeople p;
      p.Name = "person number " + std::to_string(i) + " with a name long enough to compress";
      server.Add(p);
    }
    http = std::make_unique<TSQLHttpServer>("0", std::vector<TSQLRestServer*>{&server}, "+",
                                            useHttpApiRegisteringURI, 4);
    http->SetAccessControlAllowOrigin("*");
    port = dynamic_cast<THttpServer&>(*http->HttpServer()).BoundPort();
  }
  ~RestHttpServerTest() override { http.reset(); }

  TSQLModel model;
  TSQLRestServerDB server;
  std::unique_ptr<TSQLHttpServer> http;
  uint16_t port = 0;
};

const char* kCorsBlock =
    "Access-Control-Allow-Methods: POST, PUT, GET, DELETE, LOCK, UNLOCK, OPTIONS\r\n"
    "Access-Control-Max-Age: 1728000\r\n"
    "Access-Control-Expose-Headers: content-length,location,server-internalstate\r\n"
    "Access-Control-Allow-Origin: *";

TEST(KernelModeEngineTest, CreationFailsWithoutLoadingAnything) {
  try {
    THttpApiServer engine(false, "", nullptr, nullptr, " root");
    FAIL() << "the kernel-mode engine cannot exist here";
  } catch (const EHttpApiServer& e) {
    EXPECT_STREQ(e.what(), "Unable to find httpapi.dll");
  }
  EXPECT_EQ(THttpApiServer::RegisterURL("root", "81", false, "+"), "http://+:81/root/");
  EXPECT_EQ(THttpApiServer::RegisterURL("", "", true, "host"), "https://host:80/");
  EXPECT_EQ(THttpApiServer::AddUrlAuthorize("root", "81", false, ""), "Invalid parameters");
}

TEST_F(RestHttpServerTest, FallsBackToTheSocketEngine) {
  EXPECT_EQ(http->HttpServer()->ClassName(), "THttpServer");
  EXPECT_EQ(http->DBServerNames(), " root");
  EXPECT_EQ(http->HttpServerKind(), useHttpApiRegisteringURI);
}

TEST_F(RestHttpServerTest, BadServersAreRefused) {
  TSQLModel other({&TSQLRecordPeople::Class()}, "ROOT");
  TSQLRestServerDB second(other, false);
  try {
    TSQLHttpServer dup("0", {&server, &second}, "+", useHttpSocket, 1);
    FAIL();
  } catch (const EHttpServerException& e) {
    EXPECT_STREQ(e.what(), "TSQLHttpServer.Create( root ROOT ): Duplicated Root URI: root and ROOT");
  }
  EXPECT_THROW(TSQLHttpServer("0", {nullptr}, "+", useHttpSocket, 1), EHttpServerException);
}

TEST_F(RestHttpServerTest, RootMatching) {
  struct Case {
    const char* method;
    const char* url;
    int status;
    bool emptyBody;
  } cases[] = {
      {"GET", "/", 400, true},
      {"GET", "/other/x", 404, true},
      {"GET", "/rootx", 404, true},
      {"GET", "/root/TimeStamp", 200, false},
      {"GET", "/ROOT/TimeStamp", 200, false},  // a different letter case is served the same
      {"GET", "/root?x=1", 403, false},        // the root itself needs a session
      {"GET", "/root/People", 403, false},
  };
  for (const Case& c : cases) {
    const THttpAnswer a = Send(port, c.method, c.url);
    EXPECT_EQ(a.Status, c.status) << c.url;
    if (c.emptyBody) {
      EXPECT_EQ(a.Body, "") << c.url;
    }
  }
  const THttpAnswer ts = Send(port, "GET", "/root/TimeStamp");
  EXPECT_EQ(ts.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_NE(ts.Header("Server-InternalState"), "");
  EXPECT_GT(std::strtoll(ts.Body.c_str(), nullptr, 10), 0);
  const THttpAnswer denied = Send(port, "GET", "/root/People");
  EXPECT_EQ(denied.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_NE(denied.Body.find("Authentication Failed: Invalid signature (0)"), RawUTF8::npos);
}

TEST_F(RestHttpServerTest, PreflightAndCorsHeaders) {
  const THttpAnswer pre = Send(port, "OPTIONS", "/root/People",
                               "Access-Control-Request-Headers: content-type\r\n");
  EXPECT_EQ(pre.Status, 200);
  EXPECT_EQ(pre.Body, "");
  EXPECT_NE(pre.Head.find("Access-Control-Allow-Headers: content-type\r\n" + RawUTF8(kCorsBlock)),
            RawUTF8::npos)
      << pre.Head;
  // A client's value is echoed without control bytes and cut to a bounded length.
  const THttpAnswer odd = Send(port, "OPTIONS", "/root/People",
                               "Access-Control-Request-Headers: x-a\x01\x7f" "b\tc\r\n");
  EXPECT_EQ(odd.Header("Access-Control-Allow-Headers"), "x-abc");
  const THttpAnswer big = Send(port, "OPTIONS", "/root/People",
                               "Access-Control-Request-Headers: " + RawUTF8(5000, 'h') + "\r\n");
  EXPECT_EQ(big.Header("Access-Control-Allow-Headers").size(), kMaxCorsRequestHeaders);
  // Without Origin no CORS lines; with it the block follows Server-InternalState.
  const THttpAnswer plain = Send(port, "GET", "/root/TimeStamp");
  EXPECT_EQ(plain.Header("Access-Control-Allow-Origin"), "");
  const THttpAnswer cors = Send(port, "GET", "/root/TimeStamp", "Origin: https://app.test\r\n");
  EXPECT_NE(cors.Head.find("Server-InternalState: "), RawUTF8::npos);
  EXPECT_NE(cors.Head.find(kCorsBlock), RawUTF8::npos) << cors.Head;
  EXPECT_EQ(cors.Header("Access-Control-Allow-Credentials"), "");
}

// A browser refuses to send a cross-origin request whose verb the pre-flight answer does not
// list: every verb a page uses on a table must be there.
TEST_F(RestHttpServerTest, PreflightAllowsEveryVerbOfTheORM) {
  const THttpAnswer pre = Send(port, "OPTIONS", "/root/People/1",
                               "Origin: https://app.test\r\nAccess-Control-Request-Method: UNLOCK\r\n");
  EXPECT_EQ(pre.Status, 200);
  RawUTF8 allowed = ", " + pre.Header("Access-Control-Allow-Methods") + ",";
  for (const char* verb : {"GET", "POST", "PUT", "DELETE", "LOCK", "UNLOCK"})
    EXPECT_NE(allowed.find(RawUTF8(", ") + verb + ","), RawUTF8::npos) << verb << " in " << allowed;
}

TEST_F(RestHttpServerTest, CredentialsAreNeverAllowedWithAnyOrigin) {
  http->SetAccessControlAllowCredentials(true);
  EXPECT_EQ(Send(port, "GET", "/root/TimeStamp", "Origin: https://evil.test\r\n")
                .Header("Access-Control-Allow-Credentials"),
            "");
  http->SetAccessControlAllowOrigin("https://app.test");
  const THttpAnswer a = Send(port, "GET", "/root/TimeStamp", "Origin: https://app.test\r\n");
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "https://app.test");
  EXPECT_EQ(a.Header("Access-Control-Allow-Credentials"), "true");
}

TEST_F(RestHttpServerTest, BrowserSessionOverHttp) {
  TBrowserClient browser(port, "tester", "tester-pw");
  // The client's own RemoteIP line is not believed: the session records the peer address.
  const THttpAnswer logon = browser.LogOn("RemoteIP: 6.6.6.6\r\n");
  ASSERT_EQ(logon.Status, 200) << logon.Body;
  EXPECT_EQ(logon.Header("Content-Type"), "application/json; charset=UTF-8");
  const THttpAnswer list = browser.Request("GET", "root/People?select=ID,Name&where=ID<3");
  EXPECT_EQ(list.Status, 200);
  EXPECT_NE(list.Body.find("person number 1 "), RawUTF8::npos) << list.Body;
  const THttpAnswer stat = browser.Request("GET", "root/Stat?withsessions=1");
  ASSERT_EQ(stat.Status, 200);
  EXPECT_NE(stat.Body.find("\"RemoteIP\":\"127.0.0.1\""), RawUTF8::npos) << stat.Body;
  EXPECT_EQ(stat.Body.find("6.6.6.6"), RawUTF8::npos);
  const THttpAnswer added = browser.Request("POST", "root/People", "", "{\"Name\":\"new one\"}");
  EXPECT_EQ(added.Status, 201);
  EXPECT_NE(added.Header("Location"), "");
  const THttpAnswer info = browser.Request("GET", "root/TimeStamp/info");
  EXPECT_EQ(info.Status, 200);
  EXPECT_NE(info.Body.find("\"host\""), RawUTF8::npos);
  // Logout, then the same client is refused.
  const THttpAnswer out = browser.Request(
      "GET", "root/auth?UserName=tester&Session=" + std::to_string(browser.ID()));
  EXPECT_EQ(out.Status, 200);
  EXPECT_EQ(browser.Request("GET", "root/People").Status, 403);
  EXPECT_EQ(server.Sessions()->Count(), 0u);
}

TEST_F(RestHttpServerTest, CompressedAnswers) {
  TBrowserClient browser(port, "tester", "tester-pw");
  ASSERT_EQ(browser.LogOn().Status, 200);
  const THttpAnswer plain = browser.Request("GET", "root/People?select=*");
  ASSERT_EQ(plain.Status, 200);
  ASSERT_GT(plain.Body.size(), 1024u);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  struct Case {
    const char* accept;
    const char* encoding;
    RawUTF8 (*decode)(RawUTF8&, bool, size_t, bool*);
  } cases[] = {
      {"gzip", "gzip", CompressGZip},
      {"qorlz", "qorlz", CompressQorLZ},
      {"gzip, qorlz", "qorlz", CompressQorLZ},  // registered first, chosen first
  };
  for (const Case& c : cases) {
    const THttpAnswer a =
        browser.Request("GET", "root/People?select=*", "Accept-Encoding: " + RawUTF8(c.accept) + "\r\n");
    ASSERT_EQ(a.Status, 200) << c.accept;
    EXPECT_EQ(a.Header("Content-Encoding"), c.encoding) << c.accept;
    RawUTF8 body = a.Body;
    EXPECT_LT(body.size(), plain.Body.size()) << c.accept;
    EXPECT_EQ(c.decode(body, false, SIZE_MAX, nullptr), c.encoding) << c.accept;
    EXPECT_EQ(body, plain.Body) << c.accept;
  }
  // Small answers stay plain.
  const THttpAnswer small = Send(port, "GET", "/root/TimeStamp", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(small.Header("Content-Encoding"), "");
}

TEST_F(RestHttpServerTest, OnlyJSONRequestsAndRootRedirect) {
  http->fOnlyJSONRequests = true;
  EXPECT_EQ(Send(port, "GET", "/root/TimeStamp").Status, 400);
  EXPECT_EQ(Send(port, "GET", "/root/TimeStamp", "Content-Type: application/json\r\n").Status, 200);
  http->fOnlyJSONRequests = false;
  http->fRootRedirectToURI[0] = "/root/TimeStamp";
  const THttpAnswer r = Send(port, "GET", "/");
  EXPECT_EQ(r.Status, 307);
  EXPECT_EQ(r.Header("Location"), "/root/TimeStamp");
  http->fRedirectServerRootUriForExactCase = true;
  const THttpAnswer c = Send(port, "GET", "/ROOT/TimeStamp?x=1");
  EXPECT_EQ(c.Status, 307);
  EXPECT_EQ(c.Header("Location"), "/root/TimeStamp?x=1");
}

}  // namespace
}  // namespace tarkun
