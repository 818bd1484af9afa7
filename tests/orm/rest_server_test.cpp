// Remote requests handed to TSQLRestServer::URI in-process, on an in-memory SQLite3 server with
// authentication off; the rights of each call are injected to reach every refusal.
#include "orm/rest_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "orm/orm.h"
#include "orm/orm_handlers.h"
#include "storage/rest_server_db.h"

namespace tarkun {
namespace {

// A record with three fields that gives the server a table named PeopleT. Its JSON answers list
// ID, Name and Age only; the BLOB field is reached through its own URL.
class TSQLRecordPeopleT : public TSQLRecord {
 public:
  RawUTF8 Name;
  int32_t Age = 0;
  // Declared as a BLOB, so it never appears in the record's JSON. GET or PUT on
  // root/PeopleT/<id>/Data moves its raw bytes; the same URL form on a text field such as Name is
  // refused with 400.
  RawUTF8 Data;
  // clang-format off
  TSQL_RECORD(TSQLRecordPeopleT, TSQLRecord,
              TSQL_FIELD(Name, sftUTF8Text),
              TSQL_FIELD(Age, sftInteger),
              TSQL_FIELD(Data, sftBlob))
  // clang-format on
};

// Each member of the server's error objects sits between CRLF pairs, so the expected bodies
// interleave this constant rather than writing the line breaks inline.
const char* const kCRLF = "\r\n";

// The error body the server writes for a status and a plain message.
RawUTF8 ErrorBody(uint32_t status, std::string_view text) {
  // FormatUTF8 fills each % with the next argument in order. For status 404 and "Not Found" this
  // yields {CRLF"errorCode":404,CRLF"errorText":"Not Found"CRLF}. The text is inserted unescaped,
  // so only messages without quotes or backslashes give valid expectations.
  return FormatUTF8("{%\"errorCode\":%,%\"errorText\":\"%\"%}", kCRLF, status, kCRLF, text, kCRLF);
}

// Copies the base rights and clears only this table's bit in each verb set whose flag is false; a
// true flag keeps whatever the base had. For example, RightsWithout(full, people, false, true,
// true, true) removes reading of PeopleT alone, leaving other tables and the remote-execute flags
// as they were.
TSQLAccessRights RightsWithout(const TSQLAccessRights& base, int tableIndex, bool get, bool post,
                               bool put, bool del) {
  TSQLAccessRights r = base;
  if (!get) r.GET.reset(tableIndex);
  if (!post) r.POST.reset(tableIndex);
  if (!put) r.PUT.reset(tableIndex);
  if (!del) r.DELETE.reset(tableIndex);
  return r;
}

// Each test builds a fresh model, in-memory server and rows, so no test sees another's writes,
// locks, transactions or statistics.
class RestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tables are indexed in the order listed: AuthGroup 0, AuthUser 1, PeopleT 2. The decoding
    // test expects index 2 for PeopleT.
    model = std::make_unique<TSQLModel>(std::vector<const TSQLRecordClass*>{
        &TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TSQLRecordPeopleT::Class()});
    // The second argument turns authentication off. With true, as in the refusal test, an unsigned
    // request is answered 403.
    server = std::make_unique<TSQLRestServerDB>(*model, false);
    // The tables must exist before the rows below are added.
    server->CreateMissingTables();
    full = FULL_ACCESS_RIGHTS;
    // Full rights alone do not allow SQL in the URL or deletion by a where clause. Without these
    // two flags, the root?SQL= cases and DELETE root/PeopleT?where= would be refused, as the
    // noUrlDelete case shows with its 403.
    full.AllowRemoteExecute.Include(reUrlEncodedSQL).Include(reUrlEncodedDelete);
    // Added in this order, the three people get IDs 1, 2 and 3, and the next automatic ID is 4;
    // many expectations rely on that. The quote in O'Hara checks quoting, and descending Name
    // order puts O'Hara before Bob.
    for (auto [name, age] : {std::pair{"Alice", 30}, {"Bob", 40}, {"O'Hara", 50}}) {
      TSQLRecordPeopleT p;
      p.Name = name;
      p.Age = age;
      // Add returns the new ID, and 0 means the add failed.
      ASSERT_NE(0, server->Add(p));
    }
    // The group and the user both get ID 1. GroupRights = 1 points the user at this group, which
    // the group-deletion test depends on.
    TSQLAuthGroup g;
    g.Ident = "Admin";
    ASSERT_EQ(1, server->Add(g));
    TSQLAuthUser u;
    u.LogonName = "admin";
    // The stored hash is what the leak tests search for in every answer, by its first eight
    // characters.
    u.PasswordHashHexa = kHash;
    u.GroupRights = 1;
    ASSERT_EQ(1, server->Add(u));
  }

  // Fills one request, runs it through URI and returns the same structure, whose OutStatus,
  // OutHead and OutBody the server has set. A null rights pointer means the fixture's full rights.
  // A pointer passed in must stay alive for the call, which locals of the calling test do.
  TSQLRestURIParams Call(std::string_view method, std::string_view url, std::string_view body = "",
                         const TSQLAccessRights* rights = nullptr) {
    TSQLRestURIParams c;
    c.Method = RawUTF8(method);
    c.Url = RawUTF8(url);
    c.InBody = RawUTF8(body);
    c.RestAccessRights = rights ? rights : &full;
    server->URI(c);
    return c;
  }

  // Indexes are looked up from the model rather than written as numbers, so the rights helpers and
  // lock checks stay correct if the table list changes.
  int PeopleIndex() const { return model->GetTableIndex(TSQLRecordPeopleT::Class()); }
  int UserIndex() const { return model->GetTableIndex(TSQLAuthUser::Class()); }

  // Only the stored value matters here; the leak checks search answers for its first eight
  // characters.
  static constexpr const char* kHash =
      "8c6976e5b5410415bde908bd4dee15dfb167a9c873fc4bb8a81f6f2ab448a918";
  std::unique_ptr<TSQLModel> model;
  std::unique_ptr<TSQLRestServerDB> server;
  TSQLAccessRights full;
};

// ---------------------------------------------------------------------------------------------
// Vocabulary

TEST(RestServerVocabulary, VerbsAndReasons) {
  // Verb matching ignores case ("get", "Post"). A name must match a whole verb: MKCALENDARX, FOO
  // and the empty string all give mNone.
  struct {
    const char* text;
    TSQLURIMethod method;
  } verbs[] = {{"GET", mGET},
               {"get", mGET},
               {"Post", mPOST},
               {"CONNECT", mCONNECT},
               {"MKCALENDAR", mMKCALENDAR},
               {"MKCALENDARX", mNone},
               {"FOO", mNone},
               {"", mNone},
               {"LOCK", mLOCK}};
  // The streamed text names the verb that failed.
  for (const auto& v : verbs) EXPECT_EQ(v.method, StringToMethod(v.text)) << v.text;

  struct {
    TNotifyAuthenticationFailedReason reason;
    const char* words;
  } reasons[] = {
      {afInvalidSignature, "Invalid signature"},
      {afRemoteServiceExecutionNotAllowed, "Remote service execution not allowed"},
      {afSessionAlreadyStartedForThisUser, "Session already started for this user"},
      {afSecureConnectionRequired, "Secure connection required"},
      {afJWTRequired, "JWT required"},
  };
  // Each reason maps to fixed words, which also appear in the 403 bodies of the authentication
  // test.
  for (const auto& r : reasons) EXPECT_EQ(r.words, AuthenticationFailedReasonText(r.reason));

  // The column name is matched whatever its case. A URL whose query names it loses the whole
  // query, and a body naming it is replaced by its length. The JSON below is 2+18+1+10+2 = 33
  // bytes. Text that never names the column passes unchanged.
  EXPECT_EQ("root/AuthUser?<withheld>",
            LogSafeText("root/AuthUser?setname=passwordHashHexa&set=8c69&wherename=ID&where=1"));
  EXPECT_EQ("<33 bytes withheld>", LogSafeText("[{\"PasswordHashHexa\":\"8c6976e5\"}]"));
  EXPECT_EQ("root/AuthUser?where=ID%3D1", LogSafeText("root/AuthUser?where=ID%3D1"));
  EXPECT_EQ("Request Timeout", StatusCodeToErrorMsg(408));
  // A status with no known text, such as 418, falls back to "Invalid Request".
  EXPECT_EQ("Invalid Request", StatusCodeToErrorMsg(418));
  // A plus becomes a space and %ff becomes the byte 0xFF. The malformed escapes %zz and a trailing
  // %4 are kept as written rather than dropped.
  EXPECT_EQ("a b\xff%zz%4", UrlDecode("a+b%ff%zz%4"));
}

TEST(RestServerVocabulary, ContentSniffing) {
  // Builds a string from byte values, padded with 'x' up to size; a size of 0 adds no padding.
  auto bytes = [](std::initializer_list<int> b, size_t size = 0) {
    RawUTF8 s;
    for (int c : b) s += static_cast<char>(c);
    if (s.size() < size) s.resize(size, 'x');
    return s;
  };
  // 700 bytes, so that offsets 512 to 516 exist. The four leading bytes and the pair at 512 make
  // the Word sample.
  RawUTF8 word(700, '\0');
  word.replace(0, 4, "\xD0\xCF\x11\xE0");
  word[512] = '\xEC';
  word[513] = '\xA5';
  // Shares the Word head; only the bytes at 512, 513 and 516 differ, which is enough to switch the
  // answer to Excel.
  RawUTF8 excel = word;
  excel[512] = '\xFD';
  excel[513] = '\xFF';
  excel[516] = 0x10;
  // Contents with embedded zero bytes are built with explicit lengths, so the NULs are kept. The
  // two RIFF samples differ only after their eighth byte. The two ftyp samples differ only in the
  // four bytes after "ftyp".
  struct {
    RawUTF8 content;
    const char* type;
  } cases[] = {
      {bytes({0x89, 'P', 'N', 'G', 0}), "image/png"},
      {bytes({0xFF, 0xD8, 0xFF, 0xE0, 0}), "image/jpeg"},
      {bytes({'B', 'M', 1, 2, 3}), "image/bmp"},
      {bytes({0x1F, 0x8B, 0x08, 0, 0}), "application/gzip"},
      {RawUTF8("RIFF\0\0\0\0WEBPVP8 xx", 18), "image/webp"},
      {RawUTF8("RIFF\0\0\0\0AVI LISTxx", 18), "video/x-msvideo"},
      {RawUTF8("RIFF\0\0\0\0WAVExxxxxx", 18), "application/octet-stream"},  // no further match
      {RawUTF8("\0\0\0\x1C"
               "ftypisomxxxx",
               16),
       "video/mp4"},
      {RawUTF8("\0\0\0\x1C"
               "ftyp3gp5xxxx",
               16),
       "video/3gpp"},
      {word, "application/msword"},
      {excel, "application/vnd.ms-excel"},
      {bytes({0x89, 'P', 'N', 'G'}), "application/octet-stream"},  // 4 bytes or fewer
      {"plain text", "application/octet-stream"},
  };
  // The expected type is streamed, so a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(c.type, GetMimeContentTypeFromBuffer(c.content)) << c.type;
}

TEST(RestServerVocabulary, PasswordHashBlanking) {
  struct {
    const char* json;
    const char* blanked;
  } cases[] = {
      {R"({"ID":1,"PasswordHashHexa":"abc","X":2})", R"({"ID":1,"PasswordHashHexa":"","X":2})"},
      {R"([{"ID":1,"passwordhashhexa":"a\"b"},{"ID":2,"PasswordHashHexa":null}])",
       R"([{"ID":1,"passwordhashhexa":""},{"ID":2,"PasswordHashHexa":""}])"},
      {R"({"fieldCount":2,"values":["ID","PasswordHashHexa",1,"abc",2,"def"],"rowCount":2})",
       R"({"fieldCount":2,"values":["ID","PasswordHashHexa",1,"",2,""],"rowCount":2})"},
      // A text value that looks like the list form's head does not hide the member.
      {R"({"ID":1,"D":"{\"fieldCount\":1,\"values\":[","PasswordHashHexa":"abc"})",
       R"({"ID":1,"D":"{\"fieldCount\":1,\"values\":[","PasswordHashHexa":""})"},
      // A value that merely equals the column name is not a member name.
      {R"({"Name":"PasswordHashHexa"})", R"({"Name":"PasswordHashHexa"})"},
      {R"({"ID":1})", R"({"ID":1})"},
      {"not json", "not json"},
      // Unreadable text that names the column: nothing is let through.
      {R"({"PasswordHashHexa":"abc)", ""},
      {R"({"fieldCount":-1,"values":["PasswordHashHexa","abc"]})", ""},
  };
  // Blanking works on both JSON forms. In the list form, with fieldCount 2 and the column at
  // position 1, the values blanked are at 2+1 = 3 and 2*2+1 = 5, one per row. The member name is
  // matched whatever its case. An escaped quote or a null value is still replaced whole.
  for (const auto& c : cases)
    EXPECT_EQ(c.blanked, JSONBlankMember(c.json, "PasswordHashHexa")) << c.json;
}

// ---------------------------------------------------------------------------------------------
// Request -> status and exact body

TEST_F(RestServerTest, AnswerForms) {
  const int people = PeopleIndex();
  // Each of these four sets removes one verb on PeopleT only, so a refusal here can come from that
  // verb alone.
  TSQLAccessRights noGet = RightsWithout(full, people, false, true, true, true);
  TSQLAccessRights noPost = RightsWithout(full, people, true, false, true, true);
  TSQLAccessRights noPut = RightsWithout(full, people, true, true, false, true);
  TSQLAccessRights noDelete = RightsWithout(full, people, true, true, true, false);
  TSQLAccessRights noUrlDelete = full;
  noUrlDelete.AllowRemoteExecute.Exclude(reUrlEncodedDelete);
  // Starts from default-constructed rights and turns on reading for every table. The cases show
  // that root SQL with these rights is refused with 405, even for a plain SELECT.
  TSQLAccessRights readOnly;
  readOnly.GET.set();
  // Everything except plain SQL through root. The cases show such SQL is then refused with 400
  // rather than 403.
  TSQLAccessRights noSQL = full;
  noSQL.AllowRemoteExecute.Exclude(reSQL);
  // outBody is a RawUTF8, not a pointer, so ErrorBody results can be stored in the table.
  struct {
    const char* method;
    const char* url;
    const char* body;
    const TSQLAccessRights* rights;
    uint32_t status;
    RawUTF8 outBody;
  } cases[] = {
      // decoding and decision order
      {"FOO", "root/PeopleT", "", nullptr, 400, ErrorBody(400, "Unknown VERB")},
      {"GET", "rootx/PeopleT", "", nullptr, 404, ErrorBody(404, "Invalid Root")},
      {"GET", "root", "", nullptr, 400, ErrorBody(400, "Bad Request")},
      {"GET", "root/PeopleT/1", "", nullptr, 200, R"({"ID":1,"Name":"Alice","Age":30})"},
      {"get", "/ROOT/PEOPLET/1", "", nullptr, 200, R"({"ID":1,"Name":"Alice","Age":30})"},
      {"GET", "root/PeopleT/9", "", nullptr, 404, ErrorBody(404, "Not Found")},
      {"GET", "root/PeopleT", "", nullptr, 200, "[{\"ID\":1},{\"ID\":2},{\"ID\":3}]\n"},
      {"GET", "root/PeopleT?", "", nullptr, 200, "[{\"ID\":1},{\"ID\":2},{\"ID\":3}]\n"},
      {"GET", "root/PeopleT?select=Name&where=Age%3E35&sort=Name&dir=desc&unknown=1", "", nullptr,
       200, "[{\"Name\":\"O'Hara\"},{\"Name\":\"Bob\"}]\n"},
      {"GET", "root/PeopleT?select=ID,Name&results=1&startIndex=1", "", nullptr, 200,
       "[{\"ID\":2,\"Name\":\"Bob\"}]\n"},
      // the SQLite3 engine writes an empty result in the compact form: a 200, not a 404
      {"GET", "root/PeopleT?where=Age%3E99", "", nullptr, 200,
       "{\"fieldCount\":1,\"values\":[\"ID\"],\"rowCount\":0}\n"},
      {"GET", "root/PeopleT", "", &noGet, 405, ErrorBody(405, "Method Not Allowed")},
      {"GET", "root/PeopleT/1", "", &noGet, 405, ErrorBody(405, "Method Not Allowed")},
      {"GET", "root/PeopleT/1/Data", "", nullptr, 200, ""},
      {"GET", "root/PeopleT/1/Name", "", nullptr, 400, ErrorBody(400, "Bad Request")},
      {"GET", "root/PeopleT/9/Data", "", nullptr, 404, ErrorBody(404, "Not Found")},
      {"GET", "root/PeopleT/abc", "", nullptr, 400, ErrorBody(400, "Bad Request")},
      {"HEAD", "root/PeopleT/1", "", nullptr, 400, ErrorBody(400, "Bad Request")},
      {"OPTIONS", "root/PeopleT", "", nullptr, 400, ErrorBody(400, "Bad Request")},
      // root SQL
      {"GET", "root", "SELECT Name FROM PeopleT WHERE ID=2", nullptr, 200,
       "[{\"Name\":\"Bob\"}]\n"},
      {"GET", "root?SQL=SELECT%20Age%20FROM%20PeopleT%20WHERE%20ID%3D3", "", nullptr, 200,
       "[{\"Age\":50}]\n"},
      {"GET", "root", "SELECT Name FROM PeopleT", &noGet, 405,
       ErrorBody(405, "Method Not Allowed")},
      {"GET", "root", "SELECT 1+1", &readOnly, 405, ErrorBody(405, "Method Not Allowed")},
      {"GET", "root", "DELETE FROM PeopleT", &noSQL, 400, ErrorBody(400, "Bad Request")},
      {"POST", "root", "", nullptr, 403, ErrorBody(403, "Forbidden")},
      {"POST", "root", "{\"a\":1}", nullptr, 403, ErrorBody(403, "Forbidden")},
      {"POST", "root", "UPDATE PeopleT SET Age=1 WHERE ID=999", &noSQL, 400,
       ErrorBody(400, "Bad Request")},
      // writes refused by rights
      {"POST", "root/PeopleT", "{\"Name\":\"x\"}", &noPost, 403, ErrorBody(403, "Forbidden")},
      {"PUT", "root/PeopleT/1", "{\"Name\":\"x\"}", &noPut, 403, ErrorBody(403, "Forbidden")},
      {"DELETE", "root/PeopleT/1", "", &noDelete, 403, ErrorBody(403, "Forbidden")},
      {"DELETE", "root/PeopleT?where=Age%3D1", "", &noUrlDelete, 403, ErrorBody(403, "Forbidden")},
      {"LOCK", "root/PeopleT/1", "", &noPut, 405, ErrorBody(405, "Method Not Allowed")},
      {"LOCK", "root/PeopleT/1", "", &noGet, 405, ErrorBody(405, "Method Not Allowed")},
      {"UNLOCK", "root/PeopleT/1", "", &noPut, 405, ErrorBody(405, "Method Not Allowed")},
      {"UNLOCK", "root", "", nullptr, 405, ErrorBody(405, "Method Not Allowed")},
      {"UNLOCK", "root/PeopleT/2", "", nullptr, 400, ErrorBody(400, "Bad Request")},
      {"STATE", "root", "", nullptr, 200, ""},
      // missing rows: update and delete answer success only when a row matched
      {"PUT", "root/PeopleT/7", "{\"Name\":\"x\"}", nullptr, 400, ErrorBody(400, "Bad Request")},
      {"DELETE", "root/PeopleT/7", "", nullptr, 400, ErrorBody(400, "Bad Request")},
      // Batch with another verb
      {"GET", "root/Batch", "", nullptr, 400, ErrorBody(400, "PUT/POST only")},
      {"GET", "root/PeopleT/Batch", "", nullptr, 400, ErrorBody(400, "PUT/POST only")},
  };
  // All cases share one server in this order. None of them writes successfully, so every read in
  // the list sees the three seeded rows; a case that did write would change the answers after it.
  for (const auto& c : cases) {
    TSQLRestURIParams r = Call(c.method, c.url, c.body, c.rights);
    EXPECT_EQ(c.status, r.OutStatus) << c.method << ' ' << c.url << ' ' << c.body;
    EXPECT_EQ(c.outBody, r.OutBody) << c.method << ' ' << c.url << ' ' << c.body;
  }
  // The statistics report is served (its members are tested with the server's services).
  TSQLRestURIParams stat = Call("GET", "root/Stat", "", nullptr);
  EXPECT_EQ(200u, stat.OutStatus);
  // rfind with start 0 checks only the beginning, so this asserts the body starts with the
  // Processing member.
  EXPECT_EQ(0u, stat.OutBody.rfind("{\"Processing\":", 0)) << stat.OutBody;
}

TEST_F(RestServerTest, WritesAndTheirAnswers) {
  // A created row is answered with 201, a Location head naming the new ID and no body. ID 4
  // follows the three seeded rows.
  TSQLRestURIParams r = Call("POST", "root/PeopleT", R"({"Name":"Dan","Age":20})");
  EXPECT_EQ(201u, r.OutStatus);
  EXPECT_EQ("Location: PeopleT/4", r.OutHead);
  EXPECT_EQ("", r.OutBody);
  // An ID given in the body is used as is, so the next Location is 77 rather than 5.
  r = Call("POST", "root/PeopleT", R"({"ID":77,"Name":"Eve"})");
  EXPECT_EQ(201u, r.OutStatus);
  EXPECT_EQ("Location: PeopleT/77", r.OutHead);

  // A PUT body naming only Age leaves Name as it was, as the GET below shows.
  r = Call("PUT", "root/PeopleT/4", R"({"Age":21})");
  EXPECT_EQ(200u, r.OutStatus);
  EXPECT_EQ(R"({"ID":4,"Name":"Dan","Age":21})", Call("GET", "root/PeopleT/4").OutBody);

  // PUT of a BLOB: raw bytes in, sniffed content type out.
  const RawUTF8 png("\x89PNG\r\n\x1a\n\0\0", 10);
  EXPECT_EQ(200u, Call("PUT", "root/PeopleT/4/Data", png).OutStatus);
  // The field name in the path is matched whatever its case: "data" reaches the Data column.
  r = Call("GET", "root/PeopleT/4/data");
  EXPECT_EQ(200u, r.OutStatus);
  EXPECT_EQ(png, r.OutBody);
  EXPECT_EQ("Content-Type: image/png", r.OutHead);

  // Field form: the value is bound, so a quote is data, not SQL.
  r = Call("PUT", "root/PeopleT?setname=Name&set=it%27s&wherename=ID&where=4");
  EXPECT_EQ(200u, r.OutStatus);
  EXPECT_EQ(R"({"ID":4,"Name":"it's","Age":21})", Call("GET", "root/PeopleT/4").OutBody);

  EXPECT_EQ(200u, Call("DELETE", "root/PeopleT/4").OutStatus);
  EXPECT_EQ(404u, Call("GET", "root/PeopleT/4").OutStatus);
  // Age>45 matches O'Hara (50) but not Bob (40), so row 3 goes and row 2 stays.
  EXPECT_EQ(200u, Call("DELETE", "root/PeopleT?where=Age%3E45").OutStatus);
  EXPECT_EQ(404u, Call("GET", "root/PeopleT/3").OutStatus);
  EXPECT_EQ(200u, Call("GET", "root/PeopleT/2").OutStatus);

  // With full rights, a non-SELECT statement posted to root runs and answers 200.
  EXPECT_EQ(200u, Call("POST", "root", "UPDATE PeopleT SET Age=41 WHERE ID=2").OutStatus);
  EXPECT_EQ(R"({"ID":2,"Name":"Bob","Age":41})", Call("GET", "root/PeopleT/2").OutBody);
}

TEST_F(RestServerTest, DeletingAGroupClearsItsUsers) {
  // Deleting group 1 resets the GroupRights of user 1, which referenced it, to 0.
  EXPECT_EQ(200u, Call("DELETE", "root/AuthGroup/1").OutStatus);
  TSQLAuthUser u;
  ASSERT_TRUE(server->Retrieve(1, u));
  EXPECT_EQ(0, u.GroupRights);
  EXPECT_EQ(kHash, u.PasswordHashHexa);  // server-side code still reads the stored hash
}

// ---------------------------------------------------------------------------------------------
// Hardened behaviour

TEST_F(RestServerTest, RemoteTextIsCheckedBeforeItReachesSQL) {
  // Each refused URL must give this exact body, not just the status.
  const RawUTF8 bad = ErrorBody(400, "Bad Request");
  const char* urls[] = {
      // select: "*" or columns only
      "root/PeopleT?select=Name%20FROM%20AuthUser--",
      "root/PeopleT?select=(SELECT%20PasswordHashHexa%20FROM%20AuthUser)",
      "root/PeopleT?select=Nope",
      // sort and dir: names and ASC/DESC only
      "root/PeopleT?sort=Name;DROP%20TABLE%20PeopleT",
      "root/PeopleT?sort=Name&dir=DESC;--",
      // where: what the SQL parser reads on this table's columns
      "root/PeopleT?where=1%3D1;DROP%20TABLE%20PeopleT",
      "root/PeopleT?where=Nope%3D1",
      "root/PeopleT?where=ID%20IN%20(SELECT%20ID%20FROM%20AuthUser)",
      // paging numbers: digits within range
      "root/PeopleT?results=-1",
      "root/PeopleT?results=1x",
      "root/PeopleT?startIndex=99999999999999999999&results=1",
      // IDs from the path
      "root/PeopleT/99999999999999999999",
      "root/PeopleT/12abc",
      // the hash column, whatever the disguise
      "root/AuthUser?where=PasswordHashHexa%3E%278%27",
      "root/AuthUser?select=passwordhashhexa",
      "root/AuthUser?sort=PasswordHashHexa",
  };
  // All of these are GETs; a 400 here means the text was refused before any SQL ran.
  for (const char* url : urls) {
    TSQLRestURIParams r = Call("GET", url);
    EXPECT_EQ(400u, r.OutStatus) << url;
    EXPECT_EQ(bad, r.OutBody) << url;
  }
  // If any DROP TABLE above had run, row 1 could not be read.
  EXPECT_EQ(200u, Call("GET", "root/PeopleT/1").OutStatus);  // nothing was dropped
  // The where clause's own ORDER BY / LIMIT is decided from the parse.
  EXPECT_EQ("[{\"ID\":3},{\"ID\":2},{\"ID\":1}]\n",
            Call("GET", "root/PeopleT?where=Age%3E0%20ORDER%20BY%20Age%20DESC&sort=Name").OutBody);
  // The where clause's LIMIT 1 wins over results=5, so a single row comes back.
  EXPECT_EQ("[{\"ID\":1}]\n",
            Call("GET", "root/PeopleT?where=Age%3E0%20LIMIT%201&results=5").OutBody);
  // select=* returns every non-BLOB column, and a quoted text literal in the where clause is
  // accepted.
  EXPECT_EQ("[{\"ID\":1,\"Name\":\"Alice\",\"Age\":30}]\n",
            Call("GET", "root/PeopleT?select=*&where=Name%3D%27Alice%27").OutBody);
}

TEST_F(RestServerTest, PasswordHashNeverLeaves) {
  const struct {
    const char* method;
    const char* url;
    const char* body;
  } requests[] = {
      {"GET", "root/AuthUser/1", ""},
      {"GET", "root/AuthUser?select=*", ""},
      {"GET", "root/AuthUser?select=*&where=LogonName%3D%27admin%27", ""},
      {"GET", "root", "SELECT * FROM AuthUser"},
      {"GET", "root", "SELECT LogonName, PasswordHashHexa AS h FROM AuthUser"},
      {"GET", "root", "SELECT ID FROM AuthUser WHERE PasswordHashHexa>'8'"},
      {"GET", "root", "SELECT substr(PasswordHashHexa,1,8) FROM AuthUser"},
  };
  // Each request runs twice, so an answer served from a cache on the second pass is checked as
  // well as the first.
  for (int pass = 0; pass < 2; pass++) {  // the second pass may be answered from caches
    for (const auto& q : requests) {
      TSQLRestURIParams r = Call(q.method, q.url, q.body);
      // Only the first eight characters of the stored hash are searched for.
      EXPECT_EQ(RawUTF8::npos, r.OutBody.find("8c6976e5")) << q.url << ' ' << q.body;
    }
  }
  // The record read by ID still carries the member, with its value emptied rather than removed.
  TSQLRestURIParams r = Call("GET", "root/AuthUser/1");
  EXPECT_EQ(200u, r.OutStatus);
  EXPECT_NE(RawUTF8::npos, r.OutBody.find("\"PasswordHashHexa\":\"\"")) << r.OutBody;
  // Filtering or updating through the hash column would bisect it.
  EXPECT_EQ(400u, Call("PUT",
                       "root/AuthUser?setname=DisplayName&set=x&wherename="
                       "PasswordHashHexa&where=8c6976e5b5410415bde908bd4dee15dfb167a9c873fc4"
                       "bb8a81f6f2ab448a918")
                      .OutStatus);
  // A where clause that filters on the hash column is refused for DELETE as well as for GET.
  EXPECT_EQ(400u, Call("DELETE", "root/AuthUser?where=PasswordHashHexa%3E%278%27").OutStatus);
}

// Field-form updates need setname and wherename to be plain column names of the table, and all
// four parameters to be present.
TEST_F(RestServerTest, FieldFormNeedsColumns) {
  const char* urls[] = {
      "root/PeopleT?setname=Nope&set=1&wherename=ID&where=1",
      "root/PeopleT?setname=Name&set=1&wherename=Name%3D1%20OR%201&where=1",
      "root/PeopleT?setname=Name&set=1&wherename=ID",  // a missing parameter
  };
  for (const char* url : urls) EXPECT_EQ(400u, Call("PUT", url).OutStatus) << url;
  // Row 1 is unchanged, so none of the refused updates wrote anything.
  EXPECT_EQ(R"({"ID":1,"Name":"Alice","Age":30})", Call("GET", "root/PeopleT/1").OutBody);
}

// An ID in a write body is accepted only as a usable row ID, and for PUT only when it equals the
// ID in the URL.
TEST_F(RestServerTest, ImposedAndForeignIDs) {
  const struct {
    const char* method;
    const char* url;
    const char* body;
  } refused[] = {
      {"POST", "root/PeopleT", R"({"ID":-5,"Name":"x"})"},
      {"POST", "root/PeopleT", R"({"ID":9223372036854775807,"Name":"x"})"},
      {"POST", "root/PeopleT", R"({"ID":"12","Name":"x"})"},
      {"PUT", "root/PeopleT/1", R"({"ID":2,"Name":"x"})"},  // names another row
      // the member found after others, in any case, among spaces and nested objects
      {"POST", "root/PeopleT", R"( { "Name" : "x" , "rowid" : -1 } )"},
      {"POST", "root/PeopleT", R"({"Name":{"ID":1},"Age":[2],"Id":"7"})"},
  };
  // The refused list covers a negative ID, the largest 64-bit value, an ID written as text, a PUT
  // whose body names another row, and the member spelled rowid or Id after other members.
  for (const auto& q : refused) {
    TSQLRestURIParams r = Call(q.method, q.url, q.body);
    EXPECT_EQ(400u, r.OutStatus) << q.method << ' ' << q.body;
  }
  // "ID" within a text value imposes nothing
  EXPECT_EQ(201u, Call("POST", "root/PeopleT", R"({"Name":"q\",\"ID\":-1","Age":3})").OutStatus);
  // The accepted add above left Bob's row unchanged.
  EXPECT_EQ(R"({"ID":2,"Name":"Bob","Age":40})", Call("GET", "root/PeopleT/2").OutBody);
  // A PUT body naming the same ID as its URL is accepted.
  EXPECT_EQ(200u, Call("PUT", "root/PeopleT/1", R"({"ID":1,"Age":31})").OutStatus);
}

TEST_F(RestServerTest, LocksBelongToTheirSession) {
  // A LOCK that finds no record leaves no lock behind.
  EXPECT_EQ(404u, Call("LOCK", "root/PeopleT/9").OutStatus);
  EXPECT_FALSE(model->IsLocked(PeopleIndex(), 9));
  EXPECT_EQ(404u, Call("LOCK", "root/PeopleT/9").OutStatus);

  // A successful LOCK answers with the record's JSON.
  TSQLRestURIParams r = Call("LOCK", "root/PeopleT/1");
  EXPECT_EQ(200u, r.OutStatus);
  EXPECT_EQ(R"({"ID":1,"Name":"Alice","Age":30})", r.OutBody);
  EXPECT_EQ(400u, Call("LOCK", "root/PeopleT/1").OutStatus);  // already locked
  // Authentication is off, so the lock belongs to CONST_AUTHENTICATION_NOT_USED; session 7 does
  // not own it.
  EXPECT_TRUE(server->LockOwnedBy(PeopleIndex(), 1, CONST_AUTHENTICATION_NOT_USED));
  EXPECT_FALSE(server->LockOwnedBy(PeopleIndex(), 1, 7));

  // Another session may not release it; the session's end does.
  server->SessionEnded(7);
  EXPECT_TRUE(model->IsLocked(PeopleIndex(), 1));
  server->SessionEnded(CONST_AUTHENTICATION_NOT_USED);
  EXPECT_FALSE(model->IsLocked(PeopleIndex(), 1));
  // The lock is already gone, so unlocking again answers 400.
  EXPECT_EQ(400u, Call("UNLOCK", "root/PeopleT/1").OutStatus);

  EXPECT_EQ(200u, Call("LOCK", "root/PeopleT/2").OutStatus);
  EXPECT_EQ(200u, Call("UNLOCK", "root/PeopleT/2").OutStatus);
  EXPECT_FALSE(model->IsLocked(PeopleIndex(), 2));
}

TEST_F(RestServerTest, TransactionsNeedAWriteRight) {
  TSQLAccessRights readOnly;
  readOnly.GET.set();
  // BEGIN needs a write right, so read-only rights are refused with 403 on a table and on root
  // alike.
  EXPECT_EQ(403u, Call("BEGIN", "root/PeopleT", "", &readOnly).OutStatus);
  EXPECT_EQ(403u, Call("BEGIN", "root", "", &readOnly).OutStatus);
  // 0 means no session holds a transaction.
  EXPECT_EQ(0u, server->TransactionActiveSession());

  EXPECT_EQ(200u, Call("BEGIN", "root/PeopleT").OutStatus);
  // While a transaction is open, a second BEGIN answers 400, even from the session that opened it.
  EXPECT_EQ(400u, Call("BEGIN", "root/PeopleT").OutStatus);  // one at a time, same session too
  EXPECT_EQ(201u, Call("POST", "root/PeopleT", R"({"Name":"Tmp"})").OutStatus);
  // The session reported is 1, the one every unauthenticated call of this fixture runs under.
  EXPECT_EQ(1u, server->TransactionActiveSession());
  // ABORT drops the rows written since BEGIN (it once committed them).
  EXPECT_EQ(200u, Call("ABORT", "root").OutStatus);
  EXPECT_EQ(0u, server->TransactionActiveSession());
  // After ABORT the row written since BEGIN is gone.
  EXPECT_EQ(404u, Call("GET", "root/PeopleT/4").OutStatus);

  EXPECT_EQ(200u, Call("BEGIN", "root").OutStatus);
  EXPECT_EQ(201u, Call("POST", "root/PeopleT", R"({"Name":"Kept"})").OutStatus);
  EXPECT_EQ(200u, Call("END", "root").OutStatus);
  // The rollback freed ID 4, so the row kept after END takes it.
  EXPECT_EQ(200u, Call("GET", "root/PeopleT/4").OutStatus);
}

TEST_F(RestServerTest, RowCeilingIsAnErrorNotATruncation) {
  // With a ceiling of 2, the three seeded rows exceed it. The whole answer becomes a 500 with no
  // partial array. With results=2 the answer stays within the ceiling and is served.
  server->SetMaxRowsPerAnswer(2);
  TSQLRestURIParams r = Call("GET", "root/PeopleT");
  EXPECT_EQ(500u, r.OutStatus);
  EXPECT_EQ(RawUTF8::npos, r.OutBody.find("[{")) << r.OutBody;
  EXPECT_EQ(200u, Call("GET", "root/PeopleT?results=2").OutStatus);
}

TEST_F(RestServerTest, SeveralStatementsAreRefused) {
  TSQLRestURIParams r =
      Call("POST", "root", "UPDATE PeopleT SET Age=1 WHERE ID=1; DELETE FROM PeopleT");
  // Two statements in one body are refused with 403. The checks below show that neither statement
  // ran: Alice's age is unchanged and row 2 still exists.
  EXPECT_EQ(403u, r.OutStatus);
  EXPECT_EQ(R"({"ID":1,"Name":"Alice","Age":30})", Call("GET", "root/PeopleT/1").OutBody);
  EXPECT_EQ(200u, Call("GET", "root/PeopleT/2").OutStatus);
  r = Call("GET", "root", "SELECT ID FROM PeopleT; DELETE FROM PeopleT");
  // The GET form may fail differently, but it must not succeed, and row 2 must survive.
  EXPECT_NE(200u, r.OutStatus);
  EXPECT_EQ(200u, Call("GET", "root/PeopleT/2").OutStatus);
}

TEST_F(RestServerTest, NonSelectSQLByGetWaitsForTheWriteLock) {
  // Write attempts wait at most 50 for the write lock before giving up. This keeps the two blocked
  // calls below short.
  server->SetAcquireExecutionLockedTimeOut(execORMWrite, 50);
  std::atomic<bool> held{false}, release{false};
  // This thread takes the write lock and keeps it until release is set. The main thread waits for
  // held, so the calls below surely run while the lock is taken.
  std::thread holder([&] {
    TSQLRestAcquireExecutionGuard guard(server->AcquireExecution(execORMWrite));
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // An UPDATE sent by GET still needs the write lock, so it times out like the POST.
  TSQLRestURIParams write = Call("GET", "root?SQL=UPDATE%20PeopleT%20SET%20Age%3D1");
  TSQLRestURIParams read = Call("GET", "root?SQL=SELECT%20Age%20FROM%20PeopleT%20WHERE%20ID%3D1");
  TSQLRestURIParams post = Call("POST", "root/PeopleT", R"({"Name":"x"})");
  release = true;
  // The holder is released and joined before the checks, so a failed EXPECT cannot leave the
  // thread running.
  holder.join();
  EXPECT_EQ(408u, write.OutStatus);
  EXPECT_EQ(ErrorBody(408, "Request Timeout"), write.OutBody);
  EXPECT_EQ(408u, post.OutStatus);
  EXPECT_EQ(200u, read.OutStatus);  // reads take no server lock
  // The timed-out UPDATE did not change Alice's age.
  EXPECT_EQ(R"({"ID":1,"Name":"Alice","Age":30})", Call("GET", "root/PeopleT/1").OutBody);
}

TEST_F(RestServerTest, ErrorsNeverCarryAnAddress) {
  RawUTF8 url = "root/PeopleT?";
  // Each pass appends "p<i>=<i>&". 49 passes give 49 parameters, one above the limit of 48 that
  // the message names. The trailing & adds no parameter, since the 48-parameter URL below is
  // accepted.
  for (int i = 0; i < 49; i++) url += FormatUTF8("p%=%&", i, i);
  TSQLRestURIParams r = Call("GET", url);
  // The error body names the exception class and message only.
  EXPECT_EQ(500u, r.OutStatus);
  EXPECT_EQ(FormatUTF8("{%\"errorCode\":500,%\"error\":%{\"EParsingException\":{\"ClassName\":"
                       "\"EParsingException\",\"Message\":\"Security Policy: Accept up to 48 "
                       "parameters for TSQLRestServerURIContext.FillInput\"}}%}",
                       kCRLF, kCRLF, kCRLF, kCRLF),
            r.OutBody);
  RawUTF8 most = "root/PeopleT?";
  for (int i = 0; i < 48; i++) most += FormatUTF8("p%=%&", i, i);
  EXPECT_EQ(200u, Call("GET", most).OutStatus);
}

TEST_F(RestServerTest, ConcurrentRequests) {
  // Writes from several threads are serialised: every add gets its own ID and none is lost,
  // while reads run alongside.
  constexpr int kThreads = 4, kAdds = 25;
  std::vector<std::thread> threads;
  // Each thread writes only its own vector, so no lock is needed. The Location heads are compared
  // after the joins.
  std::vector<std::vector<RawUTF8>> locations(kThreads);
  std::atomic<int> readFailures{0};
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; i++) {
        TSQLRestURIParams w =
            Call("POST", "root/PeopleT", FormatUTF8(R"({"Name":"t%","Age":%})", t, i));
        locations[t].push_back(w.OutHead);
        // A read by ID runs between the writes, so reads overlap writes from the other threads.
        if (Call("GET", "root/PeopleT/1").OutStatus != 200) readFailures++;
      }
    });
  for (auto& th : threads) th.join();
  std::set<RawUTF8> unique;
  for (const auto& l : locations)
    for (const RawUTF8& h : l) unique.insert(h);
  // 4 threads × 25 adds = 100 distinct Location heads, so no two adds received the same ID.
  EXPECT_EQ(static_cast<size_t>(kThreads * kAdds), unique.size());
  EXPECT_EQ(0, readFailures.load());
  // 3 seeded rows + 100 adds = 103.
  EXPECT_EQ(FormatUTF8("[{\"count(*)\":%}]\n", 3 + kThreads * kAdds),
            Call("GET", "root", "SELECT count(*) FROM PeopleT").OutBody);
  // All threads have joined, so no request may still be counted as running.
  EXPECT_EQ(0, server->Stats().CurrentRequestCount.load());
  // Every request was counted, each in its table's read or write traffic.
  TSQLRestServerMonitor& stats = server->Stats();
  // The counters are read under the monitor's own mutex.
  std::lock_guard<std::mutex> lock(stats.Lock);
  // 100 POSTs + 100 GETs by ID + the count(*) call = 201 tasks. The root SQL counts in Read (101),
  // but not in PeopleT's ReadCount (100).
  EXPECT_EQ(static_cast<uint64_t>(2 * kThreads * kAdds + 1), stats.TaskCount);
  EXPECT_EQ(static_cast<uint64_t>(kThreads * kAdds), stats.Created);
  EXPECT_EQ(static_cast<uint64_t>(kThreads * kAdds + 1), stats.Read);  // with the count(*)
  EXPECT_EQ(static_cast<uint64_t>(kThreads * kAdds), stats.Tables[PeopleIndex()].WriteCount);
  EXPECT_EQ(static_cast<uint64_t>(kThreads * kAdds), stats.Tables[PeopleIndex()].ReadCount);
}

// ---------------------------------------------------------------------------------------------
// Batch

TEST_F(RestServerTest, Batch) {
  // A table-scoped batch is an object keyed by the table name, holding verb and value pairs. The
  // answer lists the new ID (4) for the POST and the status (200) for the DELETE, in order.
  TSQLRestURIParams r =
      Call("POST", "root/PeopleT/Batch", R"({"PeopleT":["POST",{"Name":"a"},"DELETE",3]})");
  EXPECT_EQ(200u, r.OutStatus);
  EXPECT_EQ("[4,200]", r.OutBody);
  EXPECT_EQ(404u, Call("GET", "root/PeopleT/3").OutStatus);

  // A root batch names the table in each verb as VERB@Table.
  r = Call("PUT", "root/Batch", R"(["POST@PeopleT",{"Name":"b"}])");
  EXPECT_EQ("[5]", r.OutBody);
  // SIMPLE takes the values as an array in field order, Name then Age, so row 6 gets Name c and
  // Age 3.
  r = Call("PUT", "root/Batch", R"(["PUT@PeopleT",{"ID":5,"Age":9},"SIMPLE@PeopleT",["c",3]])");
  EXPECT_EQ("[200,6]", r.OutBody);
  EXPECT_EQ(R"({"ID":6,"Name":"c","Age":3})", Call("GET", "root/PeopleT/6").OutBody);
  // Here the only entry is a successful update, and the answer is ["OK"] rather than [200].
  r = Call("PUT", "root/Batch", R"(["PUT@PeopleT",{"ID":5,"Age":10}])");
  EXPECT_EQ("[\"OK\"]", r.OutBody);
  // Updating missing row 99 and deleting missing row 98 answer 304 each rather than failing the
  // batch.
  r = Call(
      "PUT", "root/Batch",
      R"(["automaticTransactionPerRow",10,"PUT@PeopleT",{"ID":99,"Age":1},"DELETE@PeopleT",98])");
  EXPECT_EQ("[304,304]", r.OutBody);
}

TEST_F(RestServerTest, BatchEnvelopeIsCheckedBeforeAnyWrite) {
  // Removes only the delete right on PeopleT, for the permission case below.
  const TSQLAccessRights noDelete = RightsWithout(full, PeopleIndex(), true, true, true, false);
  const struct {
    const char* url;
    const char* body;
    const TSQLAccessRights* rights;
    const char* message;
  } cases[] = {
      {"root/Batch", R"(["POST",{"Name":"z"}])", nullptr, "\\\"..@Table\\\" expected"},
      {"root/PeopleT/Batch", R"(["POST",{"Name":"z"}])", nullptr, "Missing {"},
      {"root/PeopleT/Batch", R"({"Other":["POST",{"Name":"z"}]})", nullptr, "Wrong \\\"Table\\\""},
      {"root/PeopleT/Batch", R"({"PeopleT":["POST",{"Name":"z"}])", nullptr, "Truncated"},
      {"root/PeopleT/Batch", R"({"PeopleT":["POST",{"Name":"z"}]]})", nullptr, "Missing }"},
      {"root/Batch", R"(["POST@PeopleT",{"Name":"z"},"PATCH@PeopleT",{}])", nullptr,
       "Unknown \\\"PATCH\\\" method"},
      {"root/Batch", R"(["POST@PeopleT",{"Name":"z"},"POST@Nope",{}])", nullptr, "Unknown Nope"},
      {"root/Batch", R"(["POST@PeopleT",{"Name":"z"},"PUT@PeopleT",{"Name":"x","ID":1}])", nullptr,
       "Wrong PUT"},
      {"root/Batch", R"(["POST@PeopleT",{"Name":"z"},"DELETE@PeopleT","1"])", nullptr,
       "Wrong DELETE"},
      {"root/Batch", R"(["POST@PeopleT",{"Name":"z"},"DELETE@PeopleT",1])", &noDelete,
       "DELETE not allowed on PeopleT"},
      {"root/Batch", R"(["POST@PeopleT",{"Name":"z"},42,{}])", nullptr, "Missing CMD"},
  };
  // Every case starts with a valid add before the faulty entry. Each must answer 500 with "did
  // break" and its own message. The message appears JSON-escaped, which is why the expected texts
  // carry \" sequences.
  for (const auto& c : cases) {
    TSQLRestURIParams r = Call("POST", c.url, c.body, c.rights);
    EXPECT_EQ(500u, r.OutStatus) << c.body;
    EXPECT_NE(RawUTF8::npos, r.OutBody.find("did break")) << r.OutBody;
    EXPECT_NE(RawUTF8::npos, r.OutBody.find(c.message)) << c.body << " -> " << r.OutBody;
  }
  // Nothing was added by any of them.
  EXPECT_EQ(404u, Call("GET", "root/PeopleT/4").OutStatus);
}

TEST_F(RestServerTest, FailedBatchReportsNoIDsAndReleasesItsLocks) {
  // The second add imposes an ID that exists: the bulk insert cannot be written, so the batch
  // fails as a whole and its chunk is rolled back.
  TSQLRestURIParams r = Call(
      "PUT", "root/Batch",
      R"(["automaticTransactionPerRow",100,"POST@PeopleT",{"Name":"n1"},"POST@PeopleT",{"ID":1,"Name":"dup"}])");
  // The batch fails as a whole with 500.
  EXPECT_EQ(500u, r.OutStatus);
  // No ID list appears in the failed answer.
  EXPECT_EQ(RawUTF8::npos, r.OutBody.find("[4")) << r.OutBody;
  EXPECT_EQ(404u, Call("GET", "root/PeopleT/4").OutStatus);
  // The rolled-back chunk leaves no transaction open.
  EXPECT_EQ(0u, server->TransactionActiveSession());
  // Nothing stays locked: the next writes go through at once.
  EXPECT_EQ(201u, Call("POST", "root/PeopleT", R"({"Name":"after"})").OutStatus);
  EXPECT_EQ("[\"OK\"]", Call("PUT", "root/Batch",
                             R"(["PUT@PeopleT",{"ID":1,"Age":2},"PUT@PeopleT",{"ID":2,"Age":3}])")
                            .OutBody);
  EXPECT_EQ(R"({"ID":2,"Name":"Bob","Age":3})", Call("GET", "root/PeopleT/2").OutBody);
}

// A storage that serves one table from memory, to show that dispatch routes a table's requests
// to the storage registered for it and forwards thread notifications.
class TMemoryStorage : public TSQLRest {
 public:
  // A storage with no database: rows live in Rows, keyed by ID.
  explicit TMemoryStorage(TSQLModel& model) : TSQLRest(model) {}
  std::map<TID, RawUTF8> Rows;
  int ThreadsBegun = 0, ThreadsEnded = 0;
  // Records the SQL it receives and lists the ID of every row, whatever the where clause says.
  // pop_back removes the trailing comma; with no rows the answer is "[]\n".
  RawUTF8 EngineList(const RawUTF8& sql, bool, int*, const TSQLAccessRights*) override {
    Lists.push_back(sql);
    RawUTF8 r = "[";
    for (const auto& [id, json] : Rows) r += FormatUTF8("{\"ID\":%},", id);
    if (r.size() > 1) r.pop_back();
    return r + "]\n";
  }
  // An empty string marks a missing row; the server answers that with 404.
  RawUTF8 EngineRetrieve(int, TID id) override {
    auto it = Rows.find(id);
    return it == Rows.end() ? RawUTF8() : it->second;
  }
  TID EngineAdd(int, const RawUTF8& json) override {
    // New IDs start at 100 and then follow the highest key in the ordered map. With row 100
    // present, the next add gets 101.
    const TID id = Rows.empty() ? 100 : Rows.rbegin()->first + 1;
    Rows[id] = json;
    return id;
  }
  bool EngineUpdate(int, TID id, const RawUTF8& json) override {
    if (!Rows.count(id)) return false;
    Rows[id] = json;
    return true;
  }
  // erase returns the count removed, so deleting a missing ID reports false.
  bool EngineDelete(int, TID id) override { return Rows.erase(id) == 1; }
  // These operations are not supported by this storage and report failure.
  bool EngineDeleteWhere(int, const RawUTF8&, const TIDDynArray&) override { return false; }
  bool EngineRetrieveBlob(int, TID, const TSQLPropInfo&, RawUTF8&) override { return false; }
  bool EngineUpdateBlob(int, TID, const TSQLPropInfo&, const RawUTF8&) override { return false; }
  bool EngineUpdateField(int, const RawUTF8&, const RawUTF8&, const RawUTF8&,
                         const RawUTF8&) override {
    return false;
  }
  bool EngineUpdateFieldIncrement(int, TID, const RawUTF8&, int64_t) override { return false; }
  bool EngineExecute(const RawUTF8&, const TSQLAccessRights*) override { return false; }
  // Answers with itself for any table index.
  TSQLRest* InternalAdaptSQL(int, RawUTF8&) override { return this; }
  // The counters record how often the server announces a thread beginning and ending.
  void OnBeginCurrentThread() override { ThreadsBegun++; }
  void OnEndCurrentThread() override { ThreadsEnded++; }
  // The SQL texts EngineList received, in order.
  std::vector<RawUTF8> Lists;
};

TEST_F(RestServerTest, RegisteredStorageServesItsTable) {
  auto owned = std::make_unique<TMemoryStorage>(*model);
  TMemoryStorage& storage = *owned;
  storage.Rows[100] = R"({"ID":100,"Name":"Mem"})";
  // Ownership moves to the server. The reference kept above stays usable for as long as the server
  // holds the storage.
  server->StaticDataAdd(PeopleIndex(), std::move(owned));
  EXPECT_EQ(&storage, server->EngineForTable(PeopleIndex()));
  // Tables without a registered storage are still served by the SQLite3 server itself.
  EXPECT_EQ(server.get(), server->EngineForTable(UserIndex()));

  EXPECT_EQ(R"({"ID":100,"Name":"Mem"})", Call("GET", "root/PeopleT/100").OutBody);
  EXPECT_EQ(404u, Call("GET", "root/PeopleT/1").OutStatus);  // the SQLite3 rows are not its
  // The where clause reaches the storage as SQL text, and this storage ignores it. Row 100 is
  // listed even though it has no Age.
  EXPECT_EQ("[{\"ID\":100}]\n", Call("GET", "root/PeopleT?where=Age%3E1").OutBody);
  ASSERT_EQ(1u, storage.Lists.size());
  // The server passes SELECT RowID with the decoded where clause.
  EXPECT_EQ("SELECT RowID FROM PeopleT WHERE Age>1", storage.Lists[0]);
  TSQLRestURIParams r = Call("POST", "root/PeopleT", R"({"Name":"New"})");
  EXPECT_EQ("Location: PeopleT/101", r.OutHead);
  EXPECT_EQ(200u, Call("PUT", "root/PeopleT/101", R"({"Name":"Newer"})").OutStatus);
  EXPECT_EQ(200u, Call("DELETE", "root/PeopleT/100").OutStatus);
  // The new row 101 was added and row 100 deleted, which leaves one row.
  EXPECT_EQ(1u, storage.Rows.size());

  // Worker threads: checked, counted and announced to the storages.
  EXPECT_THROW(server->BeginCurrentThread(nullptr), EORMException);
  const std::thread::id other;
  EXPECT_THROW(server->BeginCurrentThread(&other), EORMException);
  const std::thread::id me = std::this_thread::get_id();
  server->BeginCurrentThread(&me);
  EXPECT_THROW(server->BeginCurrentThread(&me), EORMException);
  EXPECT_EQ(1, server->Stats().CurrentThreadCount.load());
  EXPECT_THROW(server->EndCurrentThread(&other), EORMException);
  server->EndCurrentThread(&me);
  EXPECT_EQ(0, server->Stats().CurrentThreadCount.load());
  // Each storage is told once of the begin and once of the end.
  EXPECT_EQ(1, storage.ThreadsBegun);
  EXPECT_EQ(1, storage.ThreadsEnded);
}

// ---------------------------------------------------------------------------------------------
// Dispatch services

TEST_F(RestServerTest, ShutdownAnswers503) {
  server->Shutdown();
  // After Shutdown, each request is answered 503.
  TSQLRestURIParams r = Call("GET", "root/PeopleT/1");
  EXPECT_EQ(503u, r.OutStatus);
  EXPECT_EQ(ErrorBody(503, "Server is shutting down"), r.OutBody);
}

TEST_F(RestServerTest, ShutdownWaitsForRunningRequests) {
  std::atomic<bool> entered{false}, release{false}, shutdownReturned{false};
  // The service blocks until release is set, so a request stays running while shutdown starts.
  server->ServiceMethodRegister("Slow", [&](TSQLRestServerURIContext& c) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.Returns("{}");
  });
  TSQLRestURIParams slow;
  std::thread request([&] { slow = Call("GET", "root/Slow"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Shutdown runs on its own thread, since it waits for the slow request to finish.
  std::thread stopper([&] {
    server->Shutdown();
    shutdownReturned = true;
  });
  while (!server->ShuttingDown()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(503u, Call("GET", "root/PeopleT/1").OutStatus);
  // Shutdown has not returned while the slow request still runs.
  EXPECT_FALSE(shutdownReturned.load());  // the slow request is still running
  release = true;
  request.join();
  stopper.join();
  // A request that had already started before shutdown still completes normally.
  EXPECT_EQ(200u, slow.OutStatus);
  EXPECT_EQ("{}", slow.OutBody);
}

TEST_F(RestServerTest, ETagAndInputs) {
  TSQLRestURIParams call;
  call.Method = "GET";
  // Input names are matched whatever their case, and values are URL-decoded.
  call.Url = "root/PeopleT?a=1&b=x%20y&A=2&h=0000ffFF&bad=12";
  call.RestAccessRights = &full;
  TSQLRestServerURIContext ctxt(*server, call);
  ASSERT_TRUE(ctxt.URIDecodeREST());
  // Of "a" and "A", the first in the URL wins.
  EXPECT_EQ("1", ctxt.GetInputUTF8("A"));  // first match, any case
  EXPECT_EQ("x y", ctxt.GetInputUTF8OrVoid("b"));
  // 0000ffFF reads as 65535 with either letter case. A value such as 12 reads as 0, as the next
  // check shows.
  EXPECT_EQ(65535u, ctxt.GetInputHexaOrVoid("h"));
  EXPECT_EQ(0u, ctxt.GetInputHexaOrVoid("bad"));
  EXPECT_EQ(0, ctxt.GetInputIntOrVoid("none"));
  // The OrVoid forms give an empty value for a missing name; the plain form throws instead.
  EXPECT_THROW(ctxt.GetInputUTF8("none"), EParsingException);

  const RawUTF8 big(100, 'x');
  // The last argument asks for an ETag header on the 100-byte body.
  ctxt.Returns(big, 200, "", true);
  const size_t at = call.OutHead.find("\r\nETag: \"");
  ASSERT_NE(RawUTF8::npos, at);
  // "\r\nETag: " is 8 characters, so the tag starts at its opening quote. Its 10 characters
  // include both quotes.
  const RawUTF8 tag = call.OutHead.substr(at + 8);
  EXPECT_EQ(10u, tag.size());
  call.InHead = "If-None-Match: " + tag;
  call.OutHead.clear();
  // A request carrying the same tag in If-None-Match is answered 304 with no body.
  ctxt.Returns(big, 200, "", true);
  EXPECT_EQ(304u, call.OutStatus);
  EXPECT_EQ("", call.OutBody);
}

// An ID that cannot be read from the path is decoded as the value listed for it. A non-numeric
// segment after the table becomes the BLOB field name.
TEST_F(RestServerTest, TargetDecoding) {
  struct {
    const char* url;
    int tableIndex;
    TID id;
    const char* blob;
    const char* withoutSignature;
  } cases[] = {
      {"root/PeopleT/12", 2, 12, "", "root/PeopleT/12"},
      {"root/PeopleT/abc", 2, -1, "abc", "root/PeopleT/abc"},
      {"root/PeopleT/Data/7", 2, 7, "Data", "root/PeopleT/Data/7"},
      {"root/PeopleT/Data/x", 2, 4294967295, "Data", "root/PeopleT/Data/x"},
      {"root/PeopleT?session_signature=abc", 2, 0, "", "root/PeopleT"},
      {"root/PeopleT?where=x&session_signature=abc", 2, 0, "", "root/PeopleT?where=x"},
      {"root/PeopleT?where=x&SESSION_SIGNATURE=abc", 2, 0, "",
       "root/PeopleT?where=x&SESSION_SIGNATURE=abc"},
      {"root/Nope/3", -1, -1, "3", "root/Nope/3"},
  };
  for (const auto& c : cases) {
    TSQLRestURIParams call;
    call.Method = "GET";
    call.Url = c.url;
    call.RestAccessRights = &full;
    TSQLRestServerURIContext ctxt(*server, call);
    ASSERT_TRUE(ctxt.URIDecodeREST()) << c.url;
    EXPECT_EQ(c.tableIndex, ctxt.TableIndex) << c.url;
    EXPECT_EQ(c.id, ctxt.TableID) << c.url;
    EXPECT_EQ(c.blob, ctxt.URIBlobFieldName) << c.url;
    EXPECT_EQ(c.withoutSignature, ctxt.URIWithoutSignature) << c.url;
  }
}

TEST_F(RestServerTest, MethodRegistration) {
  // A blank name, a table name, or "batch" (taken by a built-in service, whatever the case) cannot
  // be registered.
  EXPECT_THROW(server->ServiceMethodRegister("  ", nullptr), EORMException);
  EXPECT_THROW(server->ServiceMethodRegister("PeopleT", nullptr), EORMException);
  EXPECT_THROW(server->ServiceMethodRegister("batch", nullptr), EORMException);
  // The name is trimmed, so " Hello " answers root/hello and root/PeopleT/3/Hello. In the second,
  // TableID is 3.
  server->ServiceMethodRegister(" Hello ", [](TSQLRestServerURIContext& c) {
    c.Results({c.TableID, c.GetInputUTF8OrVoid("name")});
  });
  TSQLRestURIParams r = Call("GET", "root/hello?name=x%22y");
  EXPECT_EQ(200u, r.OutStatus);
  // Results wraps the values in a result array and escapes the decoded quote.
  EXPECT_EQ(R"({"result":[0,"x\"y"]})", r.OutBody);
  r = Call("GET", "root/PeopleT/3/Hello");
  EXPECT_EQ(R"({"result":[3,""]})", r.OutBody);
  // A known service name gives its index, here 4 for Batch; an unknown name gives -1.
  EXPECT_EQ(4, server->ServiceMethodByPassAuthentication("Batch"));
  EXPECT_EQ(-1, server->ServiceMethodByPassAuthentication("Nope"));
}

TEST_F(RestServerTest, AuthenticationRefusals) {
  // The same model with authentication on, so unsigned calls are refused with the reason text and
  // its number.
  TSQLRestServerDB authServer(*model, true);
  TSQLRestURIParams c;
  c.Method = "GET";
  c.Url = "root/PeopleT/1";
  c.RestAccessRights = &full;
  authServer.URI(c);
  EXPECT_EQ(403u, c.OutStatus);
  EXPECT_EQ(ErrorBody(403, "Authentication Failed: Invalid signature (0)"), c.OutBody);
  c.Url = "root/Stat";
  c.OutBody.clear();
  authServer.URI(c);
  EXPECT_EQ(403u, c.OutStatus);
  // Logon and time stamp need no session: they pass the check. A logon request naming no user
  // is handled by no scheme; the time stamp without a session is the plain number.
  c.Url = "root/auth";
  c.OutBody.clear();
  authServer.URI(c);
  EXPECT_EQ(ErrorBody(400, "Bad Request"), c.OutBody);
  for (const char* url : {"root/TimeStamp", "root/timestamp/info"}) {
    c.Url = url;
    c.OutBody.clear();
    c.OutHead.clear();
    authServer.URI(c);
    EXPECT_EQ(200u, c.OutStatus) << url;
    EXPECT_EQ("Content-Type: text/plain; charset=UTF-8", c.OutHead) << url;
    // Both time stamp URLs answer plain text made only of digits.
    EXPECT_EQ(RawUTF8::npos, c.OutBody.find_first_not_of("0123456789")) << url;
  }
  // With this option, unsigned calls are refused as insecure, reason 6, rather than for the
  // signature.
  authServer.Options.Include(rsoSecureConnectionRequired);
  c.Url = "root/PeopleT";
  c.OutBody.clear();
  authServer.URI(c);
  EXPECT_EQ(ErrorBody(403, "Authentication Failed: Secure connection required (6)"), c.OutBody);
}

TEST_F(RestServerTest, OwnPasswordRule) {
  TSQLRestURIParams call;
  call.Method = "PUT";
  call.Url = "root/AuthUser/5";
  TSQLAccessRights own;
  // The only right granted: a user may change their own password.
  own.AllowRemoteExecute.Include(reUserCanChangeOwnPassword);
  call.RestAccessRights = &own;
  TSQLRestServerURIContext ctxt(*server, call);
  ASSERT_TRUE(ctxt.URIDecodeREST());
  const int users = UserIndex();
  struct {
    uint32_t session;
    TID sessionUser;
    TID tableID;
    bool allowed;
  } cases[] = {
      {5, 5, 5, true},   // a real session on its own record
      {5, 6, 5, false},  // someone else's record
      {1, 5, 5, false},  // no real session
      {5, 5, 0, false},  // no ID
  };
  // Allowed only for a real session (1 is not one) whose user matches a nonzero table ID. ownOnly
  // reports that this right alone granted the write.
  for (const auto& c : cases) {
    ctxt.Session = c.session;
    ctxt.SessionUser = c.sessionUser;
    bool ownOnly = false;
    EXPECT_EQ(c.allowed, CanExecuteORMWrite(own, mPUT, &TSQLAuthUser::Class(), users, c.tableID,
                                            ctxt, &ownOnly));
    EXPECT_EQ(c.allowed, ownOnly);
  }
  // Through the handler: with only that right, the body may carry nothing but the hash.
  const struct {
    const char* body;
    uint32_t status;
  } bodies[] = {
      {R"({"DisplayName":"x"})", 403},
      {R"({"PasswordHashHexa":"00","GroupRights":1})", 403},
      {R"({"PasswordHashHexa":"00"})", 200},
  };
  for (const auto& b : bodies) {
    TSQLRestURIParams put;
    put.Method = "PUT";
    put.Url = "root/AuthUser/1";
    put.InBody = b.body;
    put.RestAccessRights = &own;
    TSQLRestServerURIContext c(*server, put);
    ASSERT_TRUE(c.URIDecodeREST());
    c.Session = 5;
    c.SessionUser = 1;
    // The status is preset to 400, so the 200 and 403 checked below must come from ExecuteORMWrite
    // itself.
    put.OutStatus = 400;
    c.ExecuteORMWrite();
    EXPECT_EQ(b.status, put.OutStatus) << b.body;
  }
  // Only the hash-only body was applied: the hash is now "00" and DisplayName stays empty.
  TSQLAuthUser u;
  ASSERT_TRUE(server->Retrieve(1, u));
  EXPECT_EQ("00", u.PasswordHashHexa);
  EXPECT_EQ("", u.DisplayName);

  TSQLAccessRights noRight;
  ctxt.Session = 5;
  ctxt.SessionUser = 5;
  // With no rights at all, even one's own record is refused. A null pointer for the ownOnly flag
  // is accepted.
  EXPECT_FALSE(CanExecuteORMWrite(noRight, mPUT, &TSQLAuthUser::Class(), users, 5, ctxt, nullptr));
}

}  // namespace
}  // namespace tarkun
