// The server's own services through URI(): TimeStamp and its information object, CacheFlush in
// its three forms and its POST names, Batch in both forms, Stat with its sections, the session
// visibility and the XML and indented forms; and the text helpers behind them.
#include "orm/server_services.h"

#include <gtest/gtest.h>

#include <string>

#include "orm/orm.h"
#include "storage/rest_server_db.h"
#include "tests/support/signed_uri.h"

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

// Position of People in the model list built below (AuthGroup 0, AuthUser 1, People 2). The cache
// calls take this table index, so it must follow that order.
constexpr int kPeopleTable = 2;

using TClient = test::TClientSession;

// Builds one in-memory server shared by every test. It has a read-only "reader" and an all-rights
// "boss", and eight People rows p1..p8. Those eight rows are why the first batch add in BatchForms
// answers [9].
class ServerServicesTest : public ::testing::Test {
 protected:
  // model is declared before server, so it is built first; the server is constructed over it, and
  // swapping the two fields would hand the server an unbuilt model.
  ServerServicesTest()
      : model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TSQLRecordPeople::Class()}),
        server(model, true) {
    // Tables must exist before the group, user and People rows below are added.
    server.CreateMissingTables();
    // Only table indexes 0 and 1 are edited, so this group has no rights on People (index 2). That
    // is why CacheFlushAnswers expects 403 for the reader on People URLs but 200 on AuthGroup.
    TSQLAccessRights readers;  // GET on the user tables only: not on People
    readers.Edit(0, true, false, false, false);
    readers.Edit(1, true, false, false, false);
    readers.AllowRemoteExecute.Include(reService);
    TSQLAccessRights admins;
    // Every flag on all three tables, plus reSQL, which the reader group lacks.
    for (int t = 0; t < 3; t++) admins.Edit(t, true, true, true, true);
    admins.AllowRemoteExecute.Include(reSQL);
    // AddGroup returns the new group's ID, which becomes the user's GroupRights.
    AddUser("reader", AddGroup("Readers", readers));
    AddUser("boss", AddGroup("Admins", admins));
    // Names are "p" plus the loop counter, so rows read p1 to p8 in insertion order.
    for (int i = 1; i <= 8; i++) {
      TSQLRecordPeople p;
      p.Name = "p" + std::to_string(i);
      server.Add(p);
    }
  }

  TID AddGroup(const RawUTF8& name, const TSQLAccessRights& rights) {
    TSQLAuthGroup g;
    g.Ident = name;
    g.SessionTimeout = 10;
    g.SetSQLAccessRights(rights);
    return server.Add(g);
  }
  // The password is always the logon name plus "-pw"; LogOn recomputes the same hash, so the two
  // must change together.
  void AddUser(const RawUTF8& logon, TID group) {
    TSQLAuthUser u;
    u.LogonName = logon;
    u.PasswordHashHexa = TSQLAuthUser::ComputeHashedPassword(logon + "-pw");
    u.GroupRights = group;
    server.Add(u);
  }

  // An unsigned call, so the server sees it as coming from no session.
  TSQLRestURIParams Call(const RawUTF8& method, const RawUTF8& url, const RawUTF8& body = "") {
    return test::CallURI(server, method, url, body);
  }

  TClient LogOn(const RawUTF8& user) {
    const TClient c =
        test::LogOnURI(server, user, TSQLAuthUser::ComputeHashedPassword(user + "-pw"));
    return c;
  }

  // Signs the URL with the session's ID and key. The third value grows with every call: the first
  // is 1001 << 8 = 256256, the next 1002 << 8.
  TSQLRestURIParams Signed(const TClient& c, const RawUTF8& method, const RawUTF8& url,
                           const RawUTF8& body = "") {
    return Call(method, test::SignURL(url, c.ID, c.Key, uint64_t{++fTick} << 8), body);
  }

  TSQLModel model;
  TSQLRestServerDB server;
  // Starting value of the counter used by Signed; it is pre-incremented, so 1000 itself is never
  // sent.
  uint32_t fTick = 1000;
};

// ---------------------------------------------------------------------------------------------
// TimeStamp

TEST_F(ServerServicesTest, TimeStampIsPlainTextWithoutSession) {
  const TSQLRestURIParams a = Call("GET", "root/TimeStamp");
  EXPECT_EQ(a.OutStatus, 200u);
  EXPECT_EQ(a.OutHead, "Content-Type: text/plain; charset=UTF-8");
  // find_first_not_of answering npos means the whole body is decimal digits.
  EXPECT_EQ(a.OutBody.find_first_not_of("0123456789"), RawUTF8::npos);
  // The plain body is the server's own timestamp, as GetServerTimestamp reports it.
  EXPECT_EQ(std::strtoll(a.OutBody.c_str(), nullptr, 10), server.GetServerTimestamp());
  // Host, memory and counters are not for anonymous callers.
  for (const char* url : {"root/TimeStamp/info", "root/TimeStamp/INFO"}) {
    const TSQLRestURIParams info = Call("GET", url);
    EXPECT_EQ(info.OutStatus, 200u) << url;
    EXPECT_EQ(info.OutBody.find("host"), RawUTF8::npos) << url;
  }
}

TEST_F(ServerServicesTest, TimeStampInfoForSessions) {
  const TClient admin = LogOn("boss");
  const TSQLRestURIParams info = Signed(admin, "GET", "root/TimeStamp/info");
  ASSERT_EQ(info.OutStatus, 200u);
  EXPECT_EQ(info.OutHead, "Content-Type: application/json; charset=UTF-8");
  // The info object comes back in JSONReformat's layout: CRLF and two-space indentation.
  EXPECT_EQ(info.OutBody.substr(0, 3), "{\r\n");  // indented for reading
  const char* members[] = {"nowutc", "timestamp", "exe", "version", "started", "clients",
                           "methods", "interfaces", "total", "time", "host", "cpu", "mem",
                           "memused", "memfree", "exception", "db"};
  // Each member must be found past the previous one, so the list fixes their order as well as
  // their presence.
  size_t last = 0;
  for (const char* m : members) {
    const size_t p = info.OutBody.find("\"" + RawUTF8(m) + "\": ");
    ASSERT_NE(p, RawUTF8::npos) << m << " in " << info.OutBody;
    EXPECT_GT(p, last) << m;
    last = p;
  }
  // Only the admin session was opened in this test, hence one client.
  EXPECT_NE(info.OutBody.find("\"clients\": 1"), RawUTF8::npos);
  // The SQLite3 server names its file and its size.
  EXPECT_NE(info.OutBody.find("\"db\": \":memory:"), RawUTF8::npos) << info.OutBody;
  // With this option even a session's info request falls back to the plain timestamp text.
  server.Options.Include(rsoTimestampInfoURIDisable);
  const TSQLRestURIParams plain = Signed(admin, "GET", "root/TimeStamp/info");
  EXPECT_EQ(plain.OutHead, "Content-Type: text/plain; charset=UTF-8");
}

TEST_F(ServerServicesTest, ServerTimeOffset) {
  const TTimeLog now = server.GetServerTimestamp();
  // TDateTime counts in days, so adding 1.0 asks for a clock one day ahead.
  const TDateTime tomorrow = TimeLogToDateTime(now) + 1.0;
  server.SetServerTimestamp(TimeLogFromDateTime(tomorrow));
  const double shift = TimeLogToDateTime(server.GetServerTimestamp()) - TimeLogToDateTime(now);
  // The tolerance is 10/86400 of a day, that is 10 seconds.
  EXPECT_NEAR(shift, 1.0, 10.0 / 86400);
  const TSQLRestURIParams a = Call("GET", "root/TimeStamp");
  // The URI answer follows the shifted clock, not the machine's.
  EXPECT_EQ(std::strtoll(a.OutBody.c_str(), nullptr, 10), server.GetServerTimestamp());
}

// ---------------------------------------------------------------------------------------------
// CacheFlush

TEST_F(ServerServicesTest, CacheFlushForms) {
  const TClient admin = LogOn("boss");
  // Record form: caching switched on for record 7 only.
  ASSERT_EQ(Signed(admin, "GET", "root/People/7/CacheFlush").OutStatus, 200u);
  TSQLRecordPeople p;
  ASSERT_TRUE(server.Retrieve(7, p));
  // After the record-form flush, only record 7 is kept in the cache on retrieval; record 6 leaves
  // no cached copy.
  EXPECT_NE(server.Cache().Retrieve(7, kPeopleTable), "");
  ASSERT_TRUE(server.Retrieve(6, p));
  EXPECT_EQ(server.Cache().Retrieve(6, kPeopleTable), "");
  // Table form: "root/People/CacheFlush" names no record and empties the table's copies.
  ASSERT_EQ(Signed(admin, "GET", "root/People/CacheFlush").OutStatus, 200u);
  EXPECT_EQ(server.Cache().Retrieve(7, kPeopleTable), "");
  // CachedMemory covers the whole cache, so zero here means no table holds any copy.
  EXPECT_EQ(server.Cache().CachedMemory(), 0u);
  // Root form: everything.
  ASSERT_TRUE(server.Retrieve(7, p));
  EXPECT_GT(server.Cache().CachedMemory(), 0u);
  ASSERT_EQ(Signed(admin, "GET", "root/CacheFlush").OutStatus, 200u);
  EXPECT_EQ(server.Cache().CachedMemory(), 0u);
}

TEST_F(ServerServicesTest, CacheFlushAnswers) {
  const TClient admin = LogOn("boss");
  const TClient reader = LogOn("reader");
  struct Case {
    const TClient* who;
    const char* method;
    const char* url;
    uint32_t status;
    const char* body;
  } cases[] = {
      {&admin, "POST", "root/CacheFlush/_ping_", 200, "{\"count\":0}"},
      {&reader, "POST", "root/CacheFlush/_ping_", 200, "{\"count\":0}"},
      {&admin, "POST", "root/CacheFlush/_callback_", 200, ""},
      {&admin, "POST", "root/CacheFlush/_PING_", 400, nullptr},  // exact case only
      {&admin, "POST", "root/CacheFlush", 400, nullptr},
      {&admin, "PUT", "root/CacheFlush", 400, nullptr},
      {&admin, "DELETE", "root/CacheFlush", 400, nullptr},
      // The table and record forms are reads of the table.
      {&reader, "GET", "root/People/CacheFlush", 403, nullptr},
      {&reader, "GET", "root/People/3/CacheFlush", 403, nullptr},
      {&reader, "GET", "root/AuthGroup/1/CacheFlush", 200, ""},
      {&reader, "GET", "root/CacheFlush", 200, ""},
  };
  // A null body in the table means only the status is checked.
  for (const Case& c : cases) {
    const TSQLRestURIParams r = Signed(*c.who, c.method, c.url);
    EXPECT_EQ(r.OutStatus, c.status) << c.method << " " << c.url << " " << r.OutBody;
    if (c.body) {
      EXPECT_EQ(r.OutBody, c.body) << c.method << " " << c.url;
    }
  }
  EXPECT_FALSE(server.Cache().SetCache(TSQLRecordPeople::Class(), 0));
}

// ---------------------------------------------------------------------------------------------
// Batch

TEST_F(ServerServicesTest, BatchForms) {
  const TClient admin = LogOn("boss");
  const TSQLRestURIParams root =
      Signed(admin, "PUT", "root/Batch", "[\"POST@People\",{\"Name\":\"a\"}]");
  ASSERT_EQ(root.OutStatus, 200u) << root.OutBody;
  // The new row follows the eight added by the fixture, so its ID is 9.
  EXPECT_EQ(root.OutBody, "[9]");
  const TSQLRestURIParams table =
      Signed(admin, "POST", "root/People/Batch", "{\"People\":[\"POST\",{\"Name\":\"b\"},\"DELETE\",3]}");
  ASSERT_EQ(table.OutStatus, 200u) << table.OutBody;
  // One answer per operation: ID 10 for the add, and status 200 for the delete of record 3.
  EXPECT_EQ(table.OutBody, "[10,200]");
  const TSQLRestURIParams updates =
      Signed(admin, "PUT", "root/Batch", "[\"PUT@People\",{\"ID\":2,\"Name\":\"d\"}]");
  EXPECT_EQ(updates.OutBody, "[\"OK\"]");
  const TSQLRestURIParams get = Signed(admin, "GET", "root/Batch");
  EXPECT_EQ(get.OutStatus, 400u);
  EXPECT_NE(get.OutBody.find("PUT/POST only"), RawUTF8::npos);
  // The unknown table makes the whole batch fail with 500, and the message names the table the URL
  // addressed.
  const TSQLRestURIParams broken = Signed(admin, "PUT", "root/People/Batch", "[\"POST@Nope\",{}]");
  EXPECT_EQ(broken.OutStatus, 500u);
  EXPECT_NE(broken.OutBody.find("did break People BATCH process"), RawUTF8::npos) << broken.OutBody;
}

// ---------------------------------------------------------------------------------------------
// Stat

TEST_F(ServerServicesTest, StatMonitorAndSections) {
  const TClient admin = LogOn("boss");
  // This one anonymous call is what makes TimeStamp show a count of 1 in the methods section
  // below.
  Call("GET", "root/TimeStamp");
  const TSQLRestURIParams plain = Signed(admin, "GET", "root/Stat");
  ASSERT_EQ(plain.OutStatus, 200u);
  const char* counters[] = {
      "Processing", "TaskCount", "TotalTime", "LastTime", "MinimalTime", "AverageTime",
      "MaximalTime", "PerSec", "Errors", "LastError", "Input", "Output", "InputThroughput",
      "OutputThroughput", "ClientsCurrent", "ClientsMax", "CurrentRequestCount", "StartDate",
      "Success", "ServiceMethod", "ServiceInterface", "OutcomingFiles", "CurrentThreadCount",
      "Created", "Read", "Updated", "Deleted"};
  size_t last = 0;
  for (const char* c : counters) {
    const size_t p = plain.OutBody.find("\"" + RawUTF8(c) + "\":");
    ASSERT_NE(p, RawUTF8::npos) << c;
    EXPECT_GT(p, last) << c;
    last = p;
  }
  // Sections only appear when asked for through the query.
  EXPECT_EQ(plain.OutBody.find("\"tables\""), RawUTF8::npos);
  EXPECT_EQ(plain.OutBody.back(), '}');

  // Tables never read or written list no kinds; People was read once and written once.
  const TSQLRestURIParams tables0 = Signed(admin, "GET", "root/Stat?withtables=1");
  EXPECT_NE(tables0.OutBody.find(
                ",\"tables\":[{\"AuthGroup\":[]},{\"AuthUser\":[]},{\"People\":[]}]"),
            RawUTF8::npos)
      << tables0.OutBody;
  // One read and one write of People. The write body {"Name":"q"} is 12 bytes, the figure checked
  // in the write entry.
  ASSERT_EQ(Signed(admin, "GET", "root/People/1").OutStatus, 200u);
  ASSERT_EQ(Signed(admin, "PUT", "root/People/1", "{\"Name\":\"q\"}").OutStatus, 200u);
  const TSQLRestURIParams tables = Signed(admin, "GET", "root/Stat?withtables=1");
  EXPECT_NE(tables.OutBody.find("{\"AuthGroup\":[]},{\"AuthUser\":[]},{\"People\":[{\"read\":"
                                "{\"count\":1,\"bytes\":"),
            RawUTF8::npos)
      << tables.OutBody;
  EXPECT_NE(tables.OutBody.find("}},{\"write\":{\"count\":1,\"bytes\":12,"), RawUTF8::npos)
      << tables.OutBody;
  const TSQLRestURIParams methods = Signed(admin, "GET", "root/Stat?withmethods");
  EXPECT_NE(methods.OutBody.find("{\"TimeStamp\":{\"count\":1}}"), RawUTF8::npos)
      << methods.OutBody;
  EXPECT_EQ(methods.OutBody.find("{\"Batch\""), RawUTF8::npos);  // never called
  // An empty value still switches on every section, sqlite3 included.
  const TSQLRestURIParams all = Signed(admin, "GET", "root/Stat?withall=");
  for (const char* section : {"\"tables\":[", "\"methods\":[", "\"interfaces\":[]",
                              "\"sessions\":[", "\"sqlite3\":[{\""})
    EXPECT_NE(all.OutBody.find(section), RawUTF8::npos) << section << " in " << all.OutBody;
  const TSQLRestURIParams bare = Signed(admin, "GET", "root/Stat");
  EXPECT_EQ(bare.OutBody.find("\"sqlite3\""), RawUTF8::npos);  // only when asked for
  const TSQLRestURIParams services = Signed(admin, "GET", "root/Stat?findservice=*");
  // No interfaces are registered here (the withall answer shows "interfaces":[]), so the search
  // finds nothing.
  EXPECT_EQ(services.OutBody, "[]");
}

TEST_F(ServerServicesTest, StatSessionsVisibleToAdministratorsOnly) {
  const TClient admin = LogOn("boss");
  const TClient reader = LogOn("reader");
  // The administrator's list holds every session, each ending with its remote address and empty
  // methods and interfaces.
  const TSQLRestURIParams a = Signed(admin, "GET", "root/Stat?withsessions");
  EXPECT_NE(a.OutBody.find("\"UserName\":\"boss\""), RawUTF8::npos);
  EXPECT_NE(a.OutBody.find("\"UserName\":\"reader\""), RawUTF8::npos);
  EXPECT_NE(a.OutBody.find("\"RemoteIP\":\"127.0.0.1\",\"methods\":[],\"interfaces\":[]}"),
            RawUTF8::npos)
      << a.OutBody;
  // The reader sees its own session only; its ID is written as a JSON string.
  const TSQLRestURIParams r = Signed(reader, "GET", "root/Stat?withsessions");
  EXPECT_EQ(r.OutBody.find("\"UserName\":\"boss\""), RawUTF8::npos) << r.OutBody;
  EXPECT_NE(r.OutBody.find("\"UserName\":\"reader\""), RawUTF8::npos);
  EXPECT_NE(r.OutBody.find("\"ID\":\"" + std::to_string(reader.ID) + "\""), RawUTF8::npos);
}

TEST_F(ServerServicesTest, StatForms) {
  const TClient admin = LogOn("boss");
  const TSQLRestURIParams xml = Signed(admin, "GET", "root/Stat/XML");
  EXPECT_EQ(xml.OutHead, "Content-Type: text/xml; charset=UTF-8");
  EXPECT_EQ(xml.OutBody.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Stats><Processing>", 0),
            0u)
      << xml.OutBody;
  // The last eight characters are exactly "</Stats>", so nothing such as a final CRLF follows the
  // root element.
  EXPECT_EQ(xml.OutBody.substr(xml.OutBody.size() - 8), "</Stats>");
  // The path suffix and format=1 both select the indented JSON form.
  for (const char* url : {"root/Stat/json", "root/Stat?format=1"}) {
    const TSQLRestURIParams j = Signed(admin, "GET", url);
    EXPECT_EQ(j.OutBody.rfind("{\r\n  \"Processing\": ", 0), 0u) << url << j.OutBody;
  }
}

// ---------------------------------------------------------------------------------------------
// Text helpers

TEST(ServerServicesTextTest, JSONReformat) {
  // Empty containers stay on one line, while non-empty ones put each item on its own line. Names
  // are followed by ": ", and string contents, escapes included, are left untouched even when they
  // hold structural characters.
  struct Case {
    const char* json;
    const char* indented;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"{\"a\":1}", "{\r\n  \"a\": 1\r\n}"},
      {"{\"a\":[1,2],\"b\":{}}", "{\r\n  \"a\": [\r\n    1,\r\n    2\r\n  ],\r\n  \"b\": {}\r\n}"},
      {"[\"x,{y}:\\\"\"]", "[\r\n  \"x,{y}:\\\"\"\r\n]"},  // strings copied as they are
  };
  for (const Case& c : cases) EXPECT_EQ(JSONReformat(c.json), c.indented) << c.json;
}

TEST(ServerServicesTextTest, JSONToXML) {
  const RawUTF8 head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  struct Case {
    const char* json;
    const char* xml;
  } cases[] = {
      {"{\"a\":1,\"b\":\"x<y&\\\"z\\\"\"}", "<r><a>1</a><b>x&lt;y&amp;&quot;z&quot;</b></r>"},
      {"{\"t\":[{\"p\":[]},{\"q\":true}]}", "<r><t><p></p><q>true</q></t></r>"},
      {"[]", "<r></r>"},
      {"{\"u\":\"\\u00e9\\n\"}", "<r><u>\xc3\xa9\n</u></r>"},
  };
  for (const Case& c : cases) EXPECT_EQ(JSONToXML(c.json, "r"), head + c.xml) << c.json;
}

// Below 1024 the exact byte count is printed. 1536 is 1.5 × 1024, giving "1.50 KB", and 3 ×
// 1048576 gives "3.00 MB", always with two decimals.
TEST(ServerServicesTextTest, SizeText) {
  EXPECT_EQ(SizeToText(0), "0 B");
  EXPECT_EQ(SizeToText(1023), "1023 B");
  EXPECT_EQ(SizeToText(1536), "1.50 KB");
  EXPECT_EQ(SizeToText(3 * 1048576), "3.00 MB");
}

}  // namespace
}  // namespace tarkun
