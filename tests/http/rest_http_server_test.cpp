// The REST-over-HTTP bridge over real loopback HTTP: engine fallback, root matching, CORS and
// pre-flights, content types and Server-InternalState, compressed answers, and a browser-like
// client that logs on, signs its URLs and logs out.
#include "http/rest_http_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/http.h"
#include "orm/orm.h"
#include "storage/rest_server_db.h"
#include "tests/support/http_test_client.h"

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

using test::Send;
using test::TBrowserClient;
using test::THttpAnswer;

class RestHttpServerTest : public ::testing::Test {
 protected:
  // The model lists the group, user and People tables in this order, so the rights loop below,
  // which edits table indexes 0 to 2, covers exactly these three tables.
  RestHttpServerTest()
      : model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TSQLRecordPeople::Class()}),
        server(model, true) {
    // Tables must exist before the Add calls below insert rows.
    server.CreateMissingTables();
    TSQLAccessRights rights;
    for (int t = 0; t < 3; t++) rights.Edit(t, true, true, true, true);
    rights.AllowRemoteExecute.Include(reSQL);
    TSQLAuthGroup g;
    g.Ident = "Testers";
    g.SessionTimeout = 10;
    g.SetSQLAccessRights(rights);
    // The returned group ID becomes the user's GroupRights, so the group has to be added before
    // the user.
    const TID group = server.Add(g);
    TSQLAuthUser u;
    u.LogonName = "tester";
    // Only the hash is stored; TBrowserClient logs on with the clear "tester-pw", so both literals
    // must stay the same.
    u.PasswordHashHexa = TSQLAuthUser::ComputeHashedPassword("tester-pw");
    u.GroupRights = group;
    server.Add(u);
    // Sixty long, repetitive names make the select=* answer larger than 1024 bytes, which
    // CompressedAnswers asserts, and easy to compress.
    for (int i = 0; i < 60; i++) {
      TSQLRecordPeople p;
      p.Name = "person number " + std::to_string(i) + " with a name long enough to compress";
      server.Add(p);
    }
    // The kernel-mode kind is asked for on purpose: FallsBackToTheSocketEngine checks that a
    // THttpServer is used instead.
    http = std::make_unique<TSQLHttpServer>("0", std::vector<TSQLRestServer*>{&server}, "+",
                                            useHttpApiRegisteringURI, 4);
    // kCorsBlock expects "Access-Control-Allow-Origin: *", which comes from this setting.
    http->SetAccessControlAllowOrigin("*");
    // A reference dynamic_cast throws std::bad_cast if the engine is not the socket one, so the
    // fixture fails before any test runs.
    port = dynamic_cast<THttpServer&>(*http->HttpServer()).BoundPort();
  }
  // Resetting here stops the HTTP front-end while the REST server and model it refers to are still
  // alive; the reverse member order would destroy it first anyway, so this only makes the order
  // explicit.
  ~RestHttpServerTest() override { http.reset(); }

  // The model is declared before the server so that it is built first: the server's initializer
  // uses it.
  TSQLModel model;
  TSQLRestServerDB server;
  std::unique_ptr<TSQLHttpServer> http;
  uint16_t port = 0;
};

// The header lines must appear in exactly this order and spelling, because the tests search for
// the whole block as one substring.
const char* kCorsBlock =
    "Access-Control-Allow-Methods: POST, PUT, GET, DELETE, LOCK, UNLOCK, OPTIONS\r\n"
    "Access-Control-Max-Age: 1728000\r\n"
    "Access-Control-Expose-Headers: content-length,location,server-internalstate\r\n"
    "Access-Control-Allow-Origin: *";

// On this platform the kernel-mode engine's constructor throws, yet its static URL helpers still
// work.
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
  // Each root is listed with a leading space.
  EXPECT_EQ(http->DBServerNames(), " root");
  EXPECT_EQ(http->HttpServerKind(), useHttpApiRegisteringURI);
}

// Roots that differ only in letter case count as duplicates, and a null server is refused too.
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
  // The body is checked only for the cases flagged emptyBody; the status is checked for all of
  // them.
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
  // strtoll reads the body's leading digits; a positive number shows a real timestamp was
  // returned.
  EXPECT_GT(std::strtoll(ts.Body.c_str(), nullptr, 10), 0);
  const THttpAnswer denied = Send(port, "GET", "/root/People");
  EXPECT_EQ(denied.Header("Content-Type"), "application/json; charset=UTF-8");
  // An unsigned request gets a JSON error body rather than an empty one.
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
  // 5000 bytes are cut down to exactly kMaxCorsRequestHeaders.
  EXPECT_EQ(big.Header("Access-Control-Allow-Headers").size(), kMaxCorsRequestHeaders);
  // Without Origin no CORS lines; with it the block follows Server-InternalState.
  const THttpAnswer plain = Send(port, "GET", "/root/TimeStamp");
  EXPECT_EQ(plain.Header("Access-Control-Allow-Origin"), "");
  const THttpAnswer cors = Send(port, "GET", "/root/TimeStamp", "Origin: https://app.test\r\n");
  EXPECT_NE(cors.Head.find("Server-InternalState: "), RawUTF8::npos);
  EXPECT_NE(cors.Head.find(kCorsBlock), RawUTF8::npos) << cors.Head;
  // Credentials are off by default, so the header is absent even when an Origin is sent.
  EXPECT_EQ(cors.Header("Access-Control-Allow-Credentials"), "");
}

// A browser refuses to send a cross-origin request whose verb the pre-flight answer does not
// list: every verb a page uses on a table must be there.
TEST_F(RestHttpServerTest, PreflightAllowsEveryVerbOfTheORM) {
  const THttpAnswer pre = Send(port, "OPTIONS", "/root/People/1",
                               "Origin: https://app.test\r\nAccess-Control-Request-Method: UNLOCK\r\n");
  EXPECT_EQ(pre.Status, 200);
  // Wrapping the list as ", ... ," lets each verb be matched as a whole item: for example, ",
  // LOCK," cannot match inside "UNLOCK".
  RawUTF8 allowed = ", " + pre.Header("Access-Control-Allow-Methods") + ",";
  for (const char* verb : {"GET", "POST", "PUT", "DELETE", "LOCK", "UNLOCK"})
    EXPECT_NE(allowed.find(RawUTF8(", ") + verb + ","), RawUTF8::npos) << verb << " in " << allowed;
}

TEST_F(RestHttpServerTest, CredentialsAreNeverAllowedWithAnyOrigin) {
  // With the origin still "*", enabling credentials sends nothing; only the specific origin set
  // below makes "true" appear, together with that origin echoed back.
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
  // where=ID<3 returns IDs 1 and 2, named "person number 0 ..." and "person number 1 ...". The
  // trailing space keeps "person number 1" from matching 10 to 19.
  const THttpAnswer list = browser.Request("GET", "root/People?select=ID,Name&where=ID<3");
  EXPECT_EQ(list.Status, 200);
  EXPECT_NE(list.Body.find("person number 1 "), RawUTF8::npos) << list.Body;
  const THttpAnswer stat = browser.Request("GET", "root/Stat?withsessions=1");
  ASSERT_EQ(stat.Status, 200);
  // The session records the loopback peer address, not the RemoteIP header the client sent.
  EXPECT_NE(stat.Body.find("\"RemoteIP\":\"127.0.0.1\""), RawUTF8::npos) << stat.Body;
  EXPECT_EQ(stat.Body.find("6.6.6.6"), RawUTF8::npos);
  const THttpAnswer added = browser.Request("POST", "root/People", "{\"Name\":\"new one\"}");
  // A successful POST answers 201 with the new resource's Location.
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
  // Logging out removes the only session, so none are left.
  EXPECT_EQ(server.Sessions()->Count(), 0u);
}

TEST_F(RestHttpServerTest, CompressedAnswers) {
  TBrowserClient browser(port, "tester", "tester-pw");
  ASSERT_EQ(browser.LogOn().Status, 200);
  // This plain answer is the baseline: without Accept-Encoding nothing is compressed, and each
  // decoded answer below must equal it.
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
    const RawUTF8 accept = "Accept-Encoding: " + RawUTF8(c.accept) + "\r\n";
    const THttpAnswer a = browser.RequestWithHeaders("GET", "root/People?select=*", accept);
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
  // In this mode, a request without a JSON Content-Type is refused with 400.
  http->fOnlyJSONRequests = true;
  EXPECT_EQ(Send(port, "GET", "/root/TimeStamp").Status, 400);
  EXPECT_EQ(Send(port, "GET", "/root/TimeStamp", "Content-Type: application/json\r\n").Status, 200);
  http->fOnlyJSONRequests = false;
  // Slot 0 is used for the single registered server; a GET on "/" then answers 307 to this URI.
  http->fRootRedirectToURI[0] = "/root/TimeStamp";
  const THttpAnswer r = Send(port, "GET", "/");
  EXPECT_EQ(r.Status, 307);
  EXPECT_EQ(r.Header("Location"), "/root/TimeStamp");
  // The wrongly cased root is redirected to the registered case; the rest of the path and the
  // query are kept.
  http->fRedirectServerRootUriForExactCase = true;
  const THttpAnswer c = Send(port, "GET", "/ROOT/TimeStamp?x=1");
  EXPECT_EQ(c.Status, 307);
  EXPECT_EQ(c.Header("Location"), "/root/TimeStamp?x=1");
}

}  // namespace
}  // namespace tarkun
