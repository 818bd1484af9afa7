// Sessions through the REST server's URI(): the handshake formulas, logon answers and failures,
// nonce periods, signed URLs, expiry, logout, rights, ID allocation, caps, replay refusal and the
// clean-up of ended sessions. The clocks and the nonce key are injected.
#include "orm/auth_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "orm/orm.h"
#include "storage/rest_server_db.h"
#include "storage/storage.h"
#include "tests/support/signed_uri.h"

namespace tarkun {
namespace {

// Third table of the fixture's model; the tests reach its rows as root/People, and its single text
// field is what the rights and transaction cases read and write.
class TSQLRecordPeople : public TSQLRecord {
 public:
  RawUTF8 Name;
  // clang-format off
  TSQL_RECORD(TSQLRecordPeople, TSQLRecord,
              TSQL_FIELD(Name, sftUTF8Text))
  // clang-format on
};

// Zero-based table indexes, in the order the fixture's model lists its classes; Edit and
// LockOwnedBy take these indexes, so reordering the model means renumbering them.
constexpr int kGroupTable = 0;
constexpr int kUserTable = 1;
constexpr int kPeopleTable = 2;

using test::Hex8;
using test::JsonStringMember;
using test::LogonURL;
using test::SignURL;
using test::TClientSession;

// Each test gets a fresh server with the tables created, clocks read from the tick and unixTime
// fields, a fixed nonce key, two groups (Readers, Writers), one user in each and one People row
// named "first".
class AuthSessionTest : public ::testing::Test {
 protected:
  // The model lists the group, user and People classes in that order, which is what kGroupTable,
  // kUserTable and kPeopleTable assume.
  AuthSessionTest()
      : model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TSQLRecordPeople::Class()}),
        server(model, true) {
    // Tables must exist before the constructor's Add calls below.
    server.CreateMissingTables();
    TAuthSessionSettings settings;
    // The lambdas capture this, so a test moves time just by assigning tick or unixTime; those
    // fields are declared before server and so are destroyed after it, keeping the captures valid
    // for the server's whole life.
    settings.TickCount64 = [this] { return tick; };
    settings.UnixTime = [this] { return unixTime; };
    server.Sessions()->SetSettings(settings);
    // Key bytes 0 to 15, the same key the worked example uses, so nonces here are reproducible.
    THash128 key;
    for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(i);
    server.Sessions()->SetNonceKey(key);
    // Readers: GET on every table, 10 minutes. Writers: every verb on People, SQL right.
    TSQLAccessRights readers;
    // The four flags are GET, POST, PUT and DELETE, so Readers get GET on all three tables and
    // nothing else.
    for (int t = 0; t < 3; t++) readers.Edit(t, true, false, false, false);
    readersGroup = AddGroup("Readers", 10, readers);
    // Writers start as a copy of Readers, then add every verb on People and the reSQL execution
    // flag.
    TSQLAccessRights writers = readers;
    writers.Edit(kPeopleTable, true, true, true, true);
    writers.AllowRemoteExecute.Include(reSQL);
    writersGroup = AddGroup("Writers", 10, writers);
    // Unsalted hashes with the default rounds; LogOn sends these same values, so a logon succeeds
    // only when the stored and sent hash match.
    aliceHash = TSQLAuthUser::ComputeHashedPassword("alice-pw");
    bobHash = TSQLAuthUser::ComputeHashedPassword("bob-pw");
    aliceID = AddUser("alice", aliceHash, readersGroup);
    bobID = AddUser("bob", bobHash, writersGroup);
    TSQLRecordPeople p;
    p.Name = "first";
    // The People row whose ID the rights and lock cases address; its Name "first" is what a
    // rolled-back PUT must leave behind.
    personID = server.Add(p);
  }

  // Stores the rights as their text form through SetSQLAccessRights and returns the ID the server
  // assigned; the timeout is in minutes, as the logon answer's "timeout":10 shows.
  TID AddGroup(const RawUTF8& name, int timeout, const TSQLAccessRights& rights) {
    TSQLAuthGroup g;
    g.Ident = name;
    g.SessionTimeout = timeout;
    g.SetSQLAccessRights(rights);
    return server.Add(g);
  }
  // Display name is the logon name plus " display", which the logon answer is checked against.
  TID AddUser(const RawUTF8& logon, const RawUTF8& hash, TID group) {
    TSQLAuthUser u;
    u.LogonName = logon;
    u.DisplayName = logon + " display";
    u.PasswordHashHexa = hash;
    u.GroupRights = group;
    return server.Add(u);
  }

  // Runs one request through server.URI and returns the call with OutStatus and OutBody filled;
  // RestAccessRights defaults to SUPERVISOR_ACCESS_RIGHTS, and callers pass other rights to test
  // connection-level flags such as reOneSessionPerUser.
  TSQLRestURIParams Call(const RawUTF8& method, const RawUTF8& url, const RawUTF8& body = "",
                         const TSQLAccessRights* rights = &SUPERVISOR_ACCESS_RIGHTS) {
    TSQLRestURIParams call;
    call.Method = method;
    call.Url = url;
    call.InBody = body;
    call.InHead = "User-Agent: test\r\nRemoteIP: 127.0.0.1\r\n";
    call.RestAccessRights = rights;
    server.URI(call);
    return call;
  }

  // First handshake step: an unsigned GET on root/auth with only UserName answers
  // {"result":"<server nonce>"}.
  RawUTF8 Nonce(const RawUTF8& user) {
    return JsonStringMember(Call("GET", "root/auth?UserName=" + user).OutBody, "result");
  }

  // Full handshake: fetch the server nonce, send the proof built from it, then derive the
  // client-side session (ID and key) from the answer and the password hash.
  TClientSession LogOn(const RawUTF8& user, const RawUTF8& hash, RawUTF8 clientNonce = "",
                       const TSQLAccessRights* rights = &SUPERVISOR_ACCESS_RIGHTS) {
    // An empty client nonce asks for a fresh random one, so repeated LogOn calls never reuse a
    // captured logon URL.
    if (clientNonce.empty()) clientNonce = test::NewClientNonce();
    const TSQLRestURIParams call =
        Call("GET", LogonURL(user, hash, clientNonce, Nonce(user)), "", rights);
    return test::SessionFromLogon(call.OutStatus, call.OutBody, hash);
  }

  // Signs with the fixture's current tick, so moving tick before the call moves the request's time
  // stamp too.
  TSQLRestURIParams Signed(const TClientSession& s, const RawUTF8& method, const RawUTF8& url,
                           const RawUTF8& body = "") {
    return Call(method, SignURL(url, s.ID, s.Key, tick), body);
  }

  // Milliseconds for the tick clock; one signature time-stamp unit is 256 of them.
  uint64_t tick = 10000000;
  int64_t unixTime = 1700000000;
  // model is declared before server because server is built from it and members are initialised in
  // declaration order.
  TSQLModel model;
  TSQLRestServerDB server;
  TID readersGroup = 0, writersGroup = 0, aliceID = 0, bobID = 0, personID = 0;
  RawUTF8 aliceHash, bobHash;
};

// Every refused signature gets exactly this body, CR-LF line breaks included.
const char* kFailedSignature =
    "{\r\n\"errorCode\":403,\r\n\"errorText\":\"Authentication Failed: Invalid signature (0)\"\r\n}";

// ---------------------------------------------------------------------------------------------
// Formulas

TEST(AuthFormulaTest, WorkedExampleOfTheHandshakeAndSignature) {
  // Password hash: SHA-256 over the prefix "quib" followed by the password, written as 64
  // lowercase hex digits.
  const RawUTF8 hash = SHA256("quib" + RawUTF8("plimtoq"));
  EXPECT_EQ(hash, "e952ea5009f8038271fce30846dc1cb73bedfbf8ed1e2ec1d1181e575d4d6ba7");
  THash128 key;
  for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(i);
  // Nonce for the period holding that Unix time, current period (false), under the key 0 to 15.
  const RawUTF8 nonce = TServerNonce(key).Nonce(1700000000, false);
  EXPECT_EQ(nonce, "0d7dc47122c7c9e3b6981b6e3e2444d37988735da3ef5cd786bf2440eb55fce8");
  RawUTF8 bytes;
  // Client nonce: 32 bytes 0 to 31, written as 64 hex digits, the length the server requires.
  for (int i = 0; i < 32; i++) bytes += static_cast<char>(i);
  const RawUTF8 clientNonce = BinToHexLower(bytes);
  // Proof arguments in order: root, server nonce, client nonce, logon name, password hash.
  EXPECT_EQ(TSQLRestServerAuthenticationDefault::ComputeProof("root", nonce, clientNonce, "User",
                                                              hash),
            "597b496b3aa9df037a5c9c85044df715acfca5cb0bb2a03a8ab5325efd19d832");
  // Same shape as a logon answer's result: session ID, '+', then 64 hex digits.
  RawUTF8 salt = "4242+";
  for (int i = 0; i < 32; i++) salt += "ab";
  // Key is the CRC of salt plus hash. The 24 digits are three 8-digit fields: ID 4242 is 0x1092,
  // giving 00001092; tick 123456789 divided by 256 is 482253, 0x75bcd, giving 00075bcd; the last 8
  // are the CRC.
  EXPECT_EQ(SignURL("root/People?select=*", 4242, crc32zlib(0, salt + hash), 123456789),
            "root/People?select=*&session_signature=0000109200075bcda5d70c59");
}

// Nonces change every 300 seconds: 1700000000 % 300 is 200, so 1700000099 is the last second of
// the same period and 1700000100 starts the next.
TEST(AuthFormulaTest, NoncePeriodsAndPreviousPeriod) {
  THash128 key{};
  const TServerNonce n(key);
  EXPECT_EQ(n.Nonce(1700000000, false), n.Nonce(1700000000 + 299 - 1700000000 % 300, false));
  EXPECT_NE(n.Nonce(1700000000, false), n.Nonce(1700000000 + 300, false));
  // Asking for the previous period (true) 300 seconds later gives back the first period's nonce.
  EXPECT_EQ(n.Nonce(1700000000, false), n.Nonce(1700000000 + 300, true));
  const RawUTF8 text = n.Nonce(1700000000, false);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), RawUTF8::npos);
}

// IDs are the counter XOR 77 after an increment; counters giving ID 0 (77) or 1 (76) are skipped,
// and a counter at or above 2147483647 wraps to 10. From 75: 76 gives 1 and 77 gives 0, both
// skipped, so 78 gives 3; from 2147483647 the wrap gives 10, ID 71.
TEST(AuthFormulaTest, SessionIDSequence) {
  struct Case {
    uint32_t counter;
    uint32_t nextCounter;
    uint32_t id;
  } cases[] = {
      {2147483647u, 10, 10 ^ 77},  // wraps to 10: ID 71
      {4000000000u, 10, 71},
      {75, 78, 3},  // never 76 or 77 from an increment
      {74, 75, 75 ^ 77},
      {100, 101, 101 ^ 77},
  };
  for (const Case& c : cases) {
    TSessionIDAllocator a(c.counter);
    EXPECT_EQ(a.Next(), c.id) << c.counter;
    EXPECT_EQ(a.Counter(), c.nextCounter) << c.counter;
  }
  // Seeds stay below 2^31, under the wrap point of the sequence.
  for (int i = 0; i < 200; i++) EXPECT_LT(TSessionIDAllocator::RandomSeed(), 2147483648u);
}

// Password values of any letter case become ***, and the last 8 signature digits (the CRC) become
// asterisks; a "Password" inside another parameter's encoded value is left alone.
TEST(AuthFormulaTest, UrlForLogMasksProofsAndSignatures) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"root/auth?UserName=a&Password=abcdef&ClientNonce=00", "root/auth?UserName=a&Password=***&ClientNonce=00"},
      {"root/auth?password=x", "root/auth?password=***"},
      {"root/People?session_signature=0000109200075bcda5d70c59",
       "root/People?session_signature=0000109200075bcd********"},
      {"root/People?a=1&session_signature=0000109200075bcda5d70c59",
       "root/People?a=1&session_signature=0000109200075bcd********"},
      {"root/People/1", "root/People/1"},
      {"UserName=a&PASSWORD=secret", "UserName=a&PASSWORD=***"},
      {"root/People?where=Password%3D1", "root/People?where=Password%3D1"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlForLog(c.url), c.logged) << c.url;
}

// Expired only when more than TimeOutMs has passed since LastAccess64: 1010 is exactly 10 ms and
// still live, 1011 has expired, and a now behind the stored tick counts as live.
TEST(AuthFormulaTest, ExpiryBoundaries) {
  TAuthSession s;
  s.LastAccess64 = 1000;
  s.TimeOutMs = 10;
  struct Case {
    uint64_t now;
    bool expired;
  } cases[] = {
      {999, false},  // a tick stored by another thread slightly ahead of this one's clock
      {1000, false},
      {1010, false},
      {1011, true},
  };
  for (const Case& c : cases) EXPECT_EQ(s.Expired(c.now), c.expired) << c.now;
}

// Texts of different lengths are unequal; two empty texts are equal.
TEST(AuthFormulaTest, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

// ---------------------------------------------------------------------------------------------
// Handshake

TEST_F(AuthSessionTest, NonceAnswerAndShortClientNonce) {
  // The nonce answer is exactly the one-member object, with no other members.
  const TSQLRestURIParams a = Call("GET", "root/auth?UserName=alice");
  EXPECT_EQ(a.OutStatus, 200u);
  const RawUTF8 nonce = JsonStringMember(a.OutBody, "result");
  EXPECT_EQ(a.OutBody, "{\"result\":\"" + nonce + "\"}");
  // The nonce handed out is the server's current-period nonce, and stays the same within a period.
  EXPECT_EQ(nonce, server.Sessions()->ServerNonce(false));
  EXPECT_EQ(Nonce("alice"), nonce);  // same period, same nonce
  // 32 characters are not a client nonce: the server answers a nonce again.
  const TSQLRestURIParams b = Call("POST", "root/Auth?UserName=alice&Password=x&ClientNonce=" +
                                               RawUTF8(32, 'a'));
  EXPECT_EQ(b.OutStatus, 200u);
  EXPECT_EQ(JsonStringMember(b.OutBody, "result"), nonce);
  EXPECT_EQ(server.Sessions()->Count(), 0u);
}

TEST_F(AuthSessionTest, LogonAnswerMembersInOrder) {
  // Salt is the session ID, '+', then 64 hex digits, as in the worked example.
  const TClientSession s = LogOn("alice", aliceHash);
  ASSERT_EQ(s.Status, 200u) << s.Body;
  EXPECT_EQ(s.Salt.size(), s.Salt.find('+') + 1 + 64);
  EXPECT_EQ(s.Salt.substr(0, s.Salt.find('+')), std::to_string(s.ID));
  // Members must appear in this order in the logon answer.
  const char* members[] = {"\"result\":", "\"logonid\":", "\"logonname\":\"alice\"",
                           "\"logondisplay\":\"alice display\"", "\"logongroup\":",
                           "\"timeout\":10", "\"server\":", "\"version\":"};
  size_t last = 0;
  for (const char* m : members) {
    const size_t p = s.Body.find(m);
    ASSERT_NE(p, RawUTF8::npos) << m << " in " << s.Body;
    EXPECT_GE(p, last) << m;
    last = p;
  }
  // The trailing comma makes the match exact, so ID 1 cannot match inside 12.
  EXPECT_NE(s.Body.find("\"logonid\":" + std::to_string(aliceID) + ","), RawUTF8::npos);
  EXPECT_NE(s.Body.find("\"logongroup\":" + std::to_string(readersGroup) + ","), RawUTF8::npos);
  EXPECT_EQ(server.Sessions()->Count(), 1u);
  EXPECT_EQ(server.Stats().ClientsCurrent, 1u);
}

// LogOn signs its proof with the name it is given, here the digits, while the server resolves the
// digits to alice and checks the proof against "alice", so the pair fails.
TEST_F(AuthSessionTest, UserNameAsIDOrLogonName) {
  // "3" is first read as a user ID; a logon name "3" is used only when no user has that ID.
  const TClientSession byID = LogOn(std::to_string(aliceID), aliceHash);
  EXPECT_EQ(byID.Status, 403u);  // the proof covers "alice", not the digits
  // Proof built over "alice" while the URL names the ID: the server accepts it.
  const RawUTF8 cn = BinToHexLower(TAESPRNG::Main().FillRandom(32));
  const RawUTF8 url = "root/auth?UserName=" + std::to_string(aliceID) + "&Password=" +
                      TSQLRestServerAuthenticationDefault::ComputeProof(
                          "root", Nonce("alice"), cn, "alice", aliceHash) +
                      "&ClientNonce=" + cn;
  EXPECT_EQ(Call("GET", url).OutStatus, 200u);
  // No user has ID 777, so "777" falls back to being a logon name.
  AddUser("777", aliceHash, readersGroup);
  EXPECT_EQ(LogOn("777", aliceHash).Status, 200u);
}

TEST_F(AuthSessionTest, LogonFailures) {
  // Users with an empty hash, a 4-character hash, and a group ID that no row has.
  AddUser("nohash", "", readersGroup);
  AddUser("shorthash", "abcd", readersGroup);
  AddUser("nongroup", aliceHash, 9999);
  struct Case {
    const char* user;
    RawUTF8 hash;
    uint32_t status;
    const char* text;
  } cases[] = {
      {"nobody", aliceHash, 403, "Authentication Failed: Unknown user (2)"},
      {"alice", bobHash, 403, "Authentication Failed: Invalid password (3)"},
      // A stored hash that is not 64 hexadecimal digits never proves anything.
      {"nohash", "", 403, "Authentication Failed: Invalid password (3)"},
      {"shorthash", "abcd", 403, "Authentication Failed: Invalid password (3)"},
      {"nongroup", aliceHash, 500, "Invalid TAuthSession.Create(nongroup,9999)"},
  };
  // Credential failures answer 403 with a numbered reason; a missing group answers 500. No case
  // leaves a session behind.
  for (const Case& c : cases) {
    const TClientSession s = LogOn(c.user, c.hash);
    EXPECT_EQ(s.Status, c.status) << c.user;
    EXPECT_NE(s.Body.find(c.text), RawUTF8::npos) << c.user << ": " << s.Body;
  }
  EXPECT_EQ(server.Sessions()->Count(), 0u);
  // Without a user name no scheme handles the request.
  const TSQLRestURIParams none = Call("GET", "root/auth");
  EXPECT_EQ(none.OutStatus, 400u);
  EXPECT_NE(none.OutBody.find("Bad Request"), RawUTF8::npos);
}

// 1700000100 is the first second of a period. A nonce used 300 s later is accepted as the previous
// period's; 600 s later it is two periods old and refused.
TEST_F(AuthSessionTest, PreviousPeriodNonceAcceptedOlderRefused) {
  struct Case {
    int64_t later;
    uint32_t status;
  } cases[] = {{0, 200}, {300, 200}, {600, 403}};
  for (const Case& c : cases) {
    unixTime = 1700000100;
    const RawUTF8 nonce = Nonce("alice");
    unixTime += c.later;
    const RawUTF8 cn = BinToHexLower(TAESPRNG::Main().FillRandom(32));
    const TSQLRestURIParams r = Call("GET", LogonURL("alice", aliceHash, cn, nonce));
    EXPECT_EQ(r.OutStatus, c.status) << c.later << " " << r.OutBody;
  }
}

// A logon URL that has opened a session is refused if sent again, with the same reason as a wrong
// password, even in the next period while its nonce is still accepted.
TEST_F(AuthSessionTest, CapturedLogonURLOpensNoSecondSession) {
  const RawUTF8 cn = BinToHexLower(TAESPRNG::Main().FillRandom(32));
  const RawUTF8 url = LogonURL("alice", aliceHash, cn, Nonce("alice"));
  EXPECT_EQ(Call("GET", url).OutStatus, 200u);
  const TSQLRestURIParams replay = Call("GET", url);
  EXPECT_EQ(replay.OutStatus, 403u);
  EXPECT_NE(replay.OutBody.find("Invalid password (3)"), RawUTF8::npos);
  // Still refused in the next period, while the nonce is accepted as the previous one.
  unixTime += 300;
  EXPECT_EQ(Call("GET", url).OutStatus, 403u);
  EXPECT_EQ(server.Sessions()->Count(), 1u);
  // A fresh client nonce logs on.
  EXPECT_EQ(LogOn("alice", aliceHash).Status, 200u);
}

// reOneSessionPerUser comes from the connection rights passed to LogOn; it refuses a second
// session for alice with reason 4 but not a first one for bob.
TEST_F(AuthSessionTest, OneSessionPerUserRight) {
  TSQLAccessRights rights = SUPERVISOR_ACCESS_RIGHTS;
  rights.AllowRemoteExecute.Include(reOneSessionPerUser);
  EXPECT_EQ(LogOn("alice", aliceHash, "", &rights).Status, 200u);
  const TClientSession second = LogOn("alice", aliceHash, "", &rights);
  EXPECT_EQ(second.Status, 403u);
  EXPECT_NE(second.Body.find("Session already started for this user (4)"), RawUTF8::npos);
  EXPECT_EQ(LogOn("bob", bobHash, "", &rights).Status, 200u);
}

// ---------------------------------------------------------------------------------------------
// Signed requests

TEST_F(AuthSessionTest, SignedRequestsAndTampering) {
  const TClientSession s = LogOn("alice", aliceHash);
  ASSERT_EQ(s.Status, 200u);
  const RawUTF8 good = SignURL("root/People?select=*&where=ID>0", s.ID, s.Key, tick);
  EXPECT_EQ(Call("GET", good).OutStatus, 200u);
  RawUTF8 flipped = good;
  // Changes the last hex digit, so the CRC no longer matches.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // A session ID that no one holds, signed with alice's key.
  RawUTF8 otherSession = SignURL("root/People", s.ID + 1, s.Key, tick);
  struct Case {
    const char* what;
    RawUTF8 url;
  } refused[] = {
      {"unsigned", "root/People"},
      {"bad digit", flipped},
      {"query reordered",
       "root/People?where=ID>0&select=*" + good.substr(good.find("&session_signature"))},
      // Text after the 24 digits would be read as an input without being signed.
      {"text after the digits", good + "&where=1=1"},
      {"short signature", good.substr(0, good.size() - 1)},
      {"not hexadecimal", good.substr(0, good.size() - 1) + "z"},
      {"unknown session", otherSession},
      {"signature in upper case and not first",
       "root/People?select=*&SESSION_SIGNATURE=" + good.substr(good.size() - 24)},
  };
  // Each refused form gets 403 and the same body: an unsigned URL, a changed digit, a reordered
  // query, text appended after the digits, a short or non-hex signature, an unknown session, and a
  // signature parameter in upper case after other parameters.
  for (const Case& c : refused) {
    const TSQLRestURIParams r = Call("GET", c.url);
    EXPECT_EQ(r.OutStatus, 403u) << c.what;
    EXPECT_EQ(r.OutBody, kFailedSignature) << c.what;
  }
  // TimeStamp and Auth need no session; Stat does.
  EXPECT_EQ(Call("GET", "root/TimeStamp").OutStatus, 200u);
  EXPECT_EQ(Call("GET", "root/Stat").OutStatus, 403u);
}

// bob is a writer; the second row is added straight through the server, not through a session.
TEST_F(AuthSessionTest, InputsComeFromTheSignedPartOnly) {
  const TClientSession s = LogOn("bob", bobHash);
  ASSERT_EQ(s.Status, 200u);
  TSQLRecordPeople p;
  p.Name = "second";
  server.Add(p);
  const TSQLRestURIParams all = Signed(s, "GET", "root/People?select=Name");
  ASSERT_EQ(all.OutStatus, 200u);
  EXPECT_NE(all.OutBody.find("second"), RawUTF8::npos);
  // The signature first: nothing before it to read, the answer lists every row.
  const TSQLRestURIParams first = Signed(s, "GET", "root/People");
  EXPECT_EQ(first.OutStatus, 200u);
}

TEST_F(AuthSessionTest, TimestampWindow) {
  const TClientSession s = LogOn("alice", aliceHash);
  ASSERT_EQ(s.Status, 200u);
  // Aligns base to a 256 ms unit, so base + n * 256 is time-stamp unit n exactly.
  const uint64_t base = tick & ~uint64_t(255);  // one time-stamp unit is 256 ms
  // Unit 100 becomes the highest accepted time stamp.
  EXPECT_EQ(Call("GET", SignURL("root/People", s.ID, s.Key, base + 100 * 256)).OutStatus, 200u);
  struct Case {
    int64_t units;  // relative to the highest accepted time stamp
    uint32_t status;
  } cases[] = {{-21, 403}, {-20, 200}, {-1, 200}, {0, 200}, {+5, 200}};
  // A stamp is accepted down to 20 units below the highest accepted one: 80 passes and 79 fails;
  // stamps at or above it pass, and +5 raises the highest to 105.
  for (const Case& c : cases) {
    const uint64_t t = base + static_cast<uint64_t>((100 + c.units) * 256);
    EXPECT_EQ(Call("GET", SignURL("root/People", s.ID, s.Key, t)).OutStatus, c.status) << c.units;
  }
  // The highest accepted is now 105: 85 passes, 84 does not.
  EXPECT_EQ(Call("GET", SignURL("root/People", s.ID, s.Key, base + 85 * 256)).OutStatus, 200u);
  EXPECT_EQ(Call("GET", SignURL("root/People", s.ID, s.Key, base + 84 * 256)).OutStatus, 403u);
}

// Group timeout is 10 minutes; the accepted request at 9 minutes resets the clock, so 18 minutes
// after logon the session is still live.
TEST_F(AuthSessionTest, ExpiryAndRefreshOnlyByAcceptedSignatures) {
  const TClientSession s = LogOn("alice", aliceHash);  // group timeout: 10 minutes
  ASSERT_EQ(s.Status, 200u);
  tick += 9 * 60000;
  EXPECT_EQ(Signed(s, "GET", "root/People").OutStatus, 200u);  // refreshes
  tick += 9 * 60000;
  // Refused signatures do not keep the session alive.
  for (int i = 0; i < 3; i++) {
    // Key XOR 1 gives a wrong CRC; these refusals must not refresh LastAccess.
    const RawUTF8 bad = SignURL("root/People", s.ID, s.Key ^ 1, tick);
    EXPECT_EQ(Call("GET", bad).OutStatus, 403u);
  }
  tick += 2 * 60000;  // 11 minutes after the last accepted use
  EXPECT_EQ(Signed(s, "GET", "root/People").OutStatus, 403u);
  // DeleteExpired removes the session and brings ClientsCurrent back to 0.
  server.Sessions()->DeleteExpired();
  EXPECT_EQ(server.Sessions()->Count(), 0u);
  EXPECT_EQ(server.Stats().ClientsCurrent, 0u);
}

// 100000 minutes times 60000 ms is 6000000000, above 2^32; kept in 32 bits it would be 1705032704
// ms, about 19.7 days, so after 30 days the session would already have expired.
TEST_F(AuthSessionTest, LargeGroupTimeoutDoesNotWrap) {
  // 100000 minutes x 60000 ms passes 32 bits.
  TSQLAccessRights readers;
  readers.Edit(kPeopleTable, true, false, false, false);
  const TID group = AddGroup("Long", 100000, readers);
  AddUser("carol", aliceHash, group);
  const TClientSession s = LogOn("carol", aliceHash);
  ASSERT_EQ(s.Status, 200u);
  tick += 24ull * 3600 * 1000 * 30;  // 30 days
  EXPECT_EQ(Signed(s, "GET", "root/People").OutStatus, 200u);
}

// Logout is a signed GET on root/auth with UserName and Session; it closes a session only when the
// signature is valid, the session is the signer's own and the name matches its user, and otherwise
// answers 400 and leaves it open.
TEST_F(AuthSessionTest, Logout) {
  const TClientSession a = LogOn("alice", aliceHash);
  const TClientSession b = LogOn("bob", bobHash);
  ASSERT_EQ(a.Status, 200u);
  ASSERT_EQ(b.Status, 200u);
  const RawUTF8 aid = std::to_string(a.ID);
  // With a bad signature the session stays open and the answer is 400.
  const RawUTF8 bad = SignURL("root/auth?UserName=alice&Session=" + aid, a.ID, a.Key ^ 1, tick);
  EXPECT_EQ(Call("GET", bad).OutStatus, 400u);
  // Another user's session, or another user name, is not closed.
  EXPECT_EQ(Signed(b, "GET", "root/auth?UserName=alice&Session=" + aid).OutStatus, 400u);
  EXPECT_EQ(Signed(a, "GET", "root/auth?UserName=bob&Session=" + aid).OutStatus, 400u);
  EXPECT_EQ(server.Sessions()->Count(), 2u);
  // Right session, right user: closed; SessionHex works too.
  const TSQLRestURIParams out = Signed(a, "GET", "root/auth?UserName=alice&Session=" + aid);
  EXPECT_EQ(out.OutStatus, 200u);
  EXPECT_EQ(out.OutBody, "");
  EXPECT_FALSE(server.Sessions()->Exists(a.ID));
  EXPECT_EQ(Signed(a, "GET", "root/People").OutStatus, 403u);
  // SessionHex takes the ID as hex digits instead of decimal.
  EXPECT_EQ(Signed(b, "GET", "root/auth?UserName=bob&SessionHex=" + Hex8(b.ID)).OutStatus, 200u);
  EXPECT_EQ(server.Sessions()->Count(), 0u);
}

// Calls carry SUPERVISOR rights at the connection, yet reader and writer get different answers:
// the session's rights come from its user's group.
TEST_F(AuthSessionTest, RightsComeFromTheGroup) {
  const TClientSession reader = LogOn("alice", aliceHash);
  const TClientSession writer = LogOn("bob", bobHash);
  struct Case {
    const TClientSession* who;
    const char* method;
    RawUTF8 url;
    RawUTF8 body;
    uint32_t status;
  } cases[] = {
      {&reader, "GET", "root/People/" + std::to_string(personID), "", 200},
      {&reader, "POST", "root/People", "{\"Name\":\"x\"}", 403},
      {&reader, "PUT", "root/People/" + std::to_string(personID), "{\"Name\":\"x\"}", 403},
      {&reader, "DELETE", "root/People/" + std::to_string(personID), "", 403},
      {&writer, "POST", "root/People", "{\"Name\":\"y\"}", 201},
      {&writer, "PUT", "root/People/" + std::to_string(personID), "{\"Name\":\"z\"}", 200},
  };
  for (const Case& c : cases) {
    const TSQLRestURIParams r = Signed(*c.who, c.method, c.url, c.body);
    EXPECT_EQ(r.OutStatus, c.status) << c.method << " " << c.url << " " << r.OutBody;
  }
}

// ---------------------------------------------------------------------------------------------
// Allocation, caps and clean-up

TEST_F(AuthSessionTest, IDsZeroOneAndLiveIDsAreNeverHandedOut) {
  // Counter 76: the next, 77, gives ID 0 and is skipped, so 78 gives 3.
  server.Sessions()->SetSessionIDCounter(76);  // the next counter, 77, would give ID 0
  const TClientSession a = LogOn("alice", aliceHash);
  ASSERT_EQ(a.Status, 200u);
  EXPECT_EQ(a.ID, 3u);  // counter 78
  // Counter 75: 76 and 77 give 1 and 0, 78 gives the live ID 3, so 79 is used: 79 XOR 77 is 2.
  server.Sessions()->SetSessionIDCounter(75);  // 78 again: ID 3 is live
  const TClientSession b = LogOn("alice", aliceHash);
  ASSERT_EQ(b.Status, 200u);
  EXPECT_EQ(b.ID, 79u ^ 77u);
  // Counter 2147483647 wraps to 10, ID 71.
  server.Sessions()->SetSessionIDCounter(2147483647u);
  EXPECT_EQ(LogOn("alice", aliceHash).ID, 71u);
}

// At most 2 sessions per user and 3 in all. alice's third attempt hits the per-user cap (reason
// 5); bob's first makes 3, so his second hits the total cap.
TEST_F(AuthSessionTest, SessionCaps) {
  TAuthSessionSettings settings = server.Sessions()->Settings();
  settings.MaxSessionsPerUser = 2;
  settings.MaxSessions = 3;
  server.Sessions()->SetSettings(settings);
  EXPECT_EQ(LogOn("alice", aliceHash).Status, 200u);
  EXPECT_EQ(LogOn("alice", aliceHash).Status, 200u);
  const TClientSession third = LogOn("alice", aliceHash);
  EXPECT_EQ(third.Status, 403u);
  EXPECT_NE(third.Body.find("Session creation aborted (5)"), RawUTF8::npos);
  EXPECT_EQ(LogOn("bob", bobHash).Status, 200u);
  EXPECT_EQ(LogOn("bob", bobHash).Status, 403u);  // total cap
  // Expired sessions are dropped before the caps are checked.
  tick += 11 * 60000;
  EXPECT_EQ(LogOn("alice", aliceHash).Status, 200u);
  EXPECT_EQ(server.Sessions()->Count(), 1u);
}

// bob locks the row, opens a transaction and writes inside it; ending the session must roll the
// write back to "first" and free the lock and the transaction.
TEST_F(AuthSessionTest, EndedSessionReleasesTransactionAndLocks) {
  const TClientSession b = LogOn("bob", bobHash);
  ASSERT_EQ(b.Status, 200u);
  const RawUTF8 person = "root/People/" + std::to_string(personID);
  ASSERT_EQ(Signed(b, "LOCK", person).OutStatus, 200u);
  ASSERT_EQ(Signed(b, "BEGIN", "root/People").OutStatus, 200u);
  ASSERT_EQ(Signed(b, "PUT", person, "{\"Name\":\"uncommitted\"}").OutStatus, 200u);
  EXPECT_EQ(server.TransactionActiveSession(), b.ID);
  ASSERT_EQ(Signed(b, "GET", "root/auth?UserName=bob&Session=" + std::to_string(b.ID)).OutStatus,
            200u);
  EXPECT_EQ(server.TransactionActiveSession(), 0u);
  EXPECT_EQ(server.OneFieldValue(TSQLRecordPeople::Class(), "Name", "ID=?", {personID}), "first");
  EXPECT_FALSE(server.LockOwnedBy(kPeopleTable, personID, b.ID));
  // Another session can lock it now; and its own expiry releases it the same way.
  const TClientSession b2 = LogOn("bob", bobHash);
  EXPECT_EQ(Signed(b2, "LOCK", person).OutStatus, 200u);
  ASSERT_EQ(Signed(b2, "BEGIN", "root/People").OutStatus, 200u);
  // b2's session expires; DeleteExpired releases its lock and transaction the same way a logout
  // does.
  tick += 11 * 60000;
  server.Sessions()->DeleteExpired();
  EXPECT_EQ(server.TransactionActiveSession(), 0u);
  EXPECT_FALSE(server.LockOwnedBy(kPeopleTable, personID, b2.ID));
}

// The hook blocks the logon thread inside its user lookup until release is set. release is set
// only after the signed request below, so if that request waited on the blocked logon the test
// would never finish.
TEST_F(AuthSessionTest, SlowLogonDoesNotStallSignedRequests) {
  const TClientSession a = LogOn("alice", aliceHash);
  ASSERT_EQ(a.Status, 200u);
  std::promise<void> entered, release;
  std::shared_future<void> releaseFuture = release.get_future().share();
  // Returning an empty pointer means the lookup finds no user, so the slow logon ends without a
  // session.
  server.Sessions()->OnAuthenticationUserRetrieve =
      [&](TSQLRestServer&, TSQLRestServerURIContext&, TID, const RawUTF8&) {
        entered.set_value();
        releaseFuture.wait();
        return std::unique_ptr<TSQLAuthUser>();
      };
  const RawUTF8 nonce = Nonce("bob");
  // 64 'c' characters make a well-formed client nonce, so the request gets as far as the user
  // lookup.
  std::thread slow([&] { Call("GET", LogonURL("bob", bobHash, RawUTF8(64, 'c'), nonce)); });
  entered.get_future().wait();
  // The logon is stuck inside its user lookup; signed requests still go through.
  EXPECT_EQ(Signed(a, "GET", "root/People").OutStatus, 200u);
  release.set_value();
  slow.join();
}

// The browser client computes the handshake and the signature itself; these known values are
// checked by its own tests too (clients/js/test/vectors.json), so both sides must agree.
class ClientVectorsTest : public ::testing::Test {
 protected:
  // Parsing with exceptions off gives a discarded value on bad input, so the is_object assertions
  // fail instead of throwing.
  static nlohmann::json Load() {
    std::ifstream file(VARDEX_SOURCE_DIR "/clients/js/test/vectors.json");
    EXPECT_TRUE(file.good()) << "cannot read the client's known values";
    return nlohmann::json::parse(file, nullptr, false);
  }
  // std::stoul throws on text with no hex digits, which fails the test.
  static uint32_t Hex(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  }
  // The password-hash case changes the access-rights settings; resetting them on teardown keeps
  // that change from reaching later tests in the same process.
  ~ClientVectorsTest() override { SetAccessRightsSettings({}); }
  const nlohmann::json vectors = Load();
};

TEST_F(ClientVectorsTest, ChecksumHashAndProof) {
  ASSERT_TRUE(vectors.is_object());
  // Each vector gives a seed, a text and the expected CRC, all hex except the text.
  for (const auto& v : vectors["crc32"]) {
    const std::string text = v["text"];
    EXPECT_EQ(Hex(v["crc"]), crc32zlib(Hex(v["seed"]), text)) << text;
  }
  // Each vector sets its own hash prefix before hashing, so the prefix, not only the password, has
  // to agree with the client.
  for (const auto& v : vectors["passwordHash"]) {
    SetAccessRightsSettings({v["prefix"].get<std::string>(), "plimtoq"});
    EXPECT_EQ(v["hash"].get<std::string>(),
              TSQLAuthUser::ComputeHashedPassword(v["password"].get<std::string>()))
        << v["prefix"] << " " << v["password"];
  }
  for (const auto& v : vectors["proof"]) {
    EXPECT_EQ(v["proof"].get<std::string>(),
              TSQLRestServerAuthenticationDefault::ComputeProof(
                  v["root"].get<std::string>(), v["nonce"].get<std::string>(),
                  v["clientNonce"].get<std::string>(), v["logonName"].get<std::string>(),
                  v["passwordHash"].get<std::string>()));
  }
}

TEST_F(ClientVectorsTest, SessionKeyAndSignature) {
  ASSERT_TRUE(vectors.is_object());
  // Key is the CRC of the hash seeded with the CRC of the logon answer's result, the same value as
  // the CRC of salt plus hash in the worked example.
  for (const auto& v : vectors["sessionKey"]) {
    const std::string salt = v["result"], hash = v["passwordHash"];
    EXPECT_EQ(Hex(v["key"]), crc32zlib(crc32zlib(0, salt), hash));
  }
  // Read back as the server reads a signed URL: the signed part ends before the separator.
  for (const auto& v : vectors["signature"]) {
    const std::string url = v["url"], signedUrl = v["signed"];
    // 18 is the length of "session_signature="; pos - 1 drops the '?' or '&' before it, so the
    // signed URL is everything before that separator.
    const size_t pos = signedUrl.rfind("session_signature=");
    ASSERT_NE(std::string::npos, pos);
    EXPECT_EQ(url, signedUrl.substr(0, pos - 1));
    const std::string digits = signedUrl.substr(pos + 18);
    ASSERT_EQ(24u, digits.size());
    ASSERT_EQ(std::string::npos, digits.find_first_not_of("0123456789abcdef"));
    // The three 8-digit fields: session ID, time stamp, CRC.
    const uint32_t id = Hex(digits.substr(0, 8)), stamp = Hex(digits.substr(8, 8)),
                   signature = Hex(digits.substr(16, 8));
    EXPECT_EQ(v["sessionId"].get<uint32_t>(), id);
    EXPECT_EQ(Hex(v["timestamp"]), stamp);
    // The CRC covers the time-stamp digits, then the URL, seeded with the session key.
    EXPECT_EQ(signature, crc32zlib(crc32zlib(Hex(v["key"]), digits.substr(8, 8)), url)) << url;
  }
}

}  // namespace
}  // namespace tarkun
