// Interface-based services: the description of a declared interface and its contract, the
// registration errors, and calls through URI() on an in-memory server with sessions: the route
// and argument forms, the pseudo-methods, the error answers, execution rights by group, the
// JSON of results, the instance modes, statistics and the call log line.
#include "orm/interface_services.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orm/orm.h"
#include "storage/rest_server_db.h"
#include "tests/support/log_capture.h"
#include "tests/support/signed_uri.h"

namespace tarkun {
namespace {

using test::TLogCapture;

// ---------------------------------------------------------------------------------------------
// Interfaces under test

class ICalculator {
 public:
  virtual ~ICalculator() = default;
  // The factory numbers these pure virtuals in declaration order, matched one for one by the
  // TSQL_METHOD entries below: SearchPeople is 0 and Fail is 6. The tests index Methods() by those
  // positions, so reordering the declarations or the entries moves every index the tests use.
  virtual RawUTF8 SearchPeople(const RawUTF8& namestub) = 0;
  virtual bool OnePersonSave(const RawUTF8& name, const RawUTF8& email, const RawUTF8& userid) = 0;
  virtual double Add(double a, int64_t b) = 0;
  // text and number are read and written back, so they are described as var ("both" in the
  // contract); calls is marked OutArg, so it is only written and is never read from the request.
  virtual void Swap(RawUTF8& text, int32_t& number, uint32_t& calls) = 0;
  virtual RawUTF8 WhoAmI() = 0;
  // bytes travels as Base64 text ("AQID" is accepted, "not base64!" is refused), json is taken as
  // raw JSON, and same is an output that the tests expect ahead of the result in the answer array.
  virtual TRawByteString Echo(const TRawByteString& bytes, const RawJSON& json, RawJSON& same) = 0;
  // The implementation always throws, so calls to it exercise the 500 answer and the cleanup of
  // the call context after an exception.
  virtual void Fail(const RawUTF8& why) = 0;
  // clang-format off
  TSQL_INTERFACE(ICalculator, "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}",
                 TSQL_METHOD(SearchPeople, "namestub"),
                 TSQL_METHOD(OnePersonSave, "name", "email", "userid"),
                 TSQL_METHOD(Add, "a", "b"),
                 TSQL_METHOD(Swap, "text", "number", OutArg("calls")),
                 TSQL_METHOD(WhoAmI),
                 TSQL_METHOD(Echo, "bytes", "json", OutArg("same")),
                 TSQL_METHOD(Fail, "why"))
  // clang-format on
};

// A second interface whose text parameters are TSystemString. SubmitPass receives a password, so
// DefineServices gives it optNoLogInput and the log test can check that its inputs never reach a
// log line.
class INetAuth {
 public:
  virtual ~INetAuth() = default;
  virtual RawUTF8 GetPublicKey() = 0;
  virtual bool SubmitPass(const TSystemString& userid, const TSystemString& password,
                          const TSystemString& mypublickey) = 0;
  // clang-format off
  TSQL_INTERFACE(INetAuth, "{6C0B2C7E-3D3A-4F0B-9E51-0D4C3A1B2E70}",
                 TSQL_METHOD(GetPublicKey),
                 TSQL_METHOD(SubmitPass, "userid", "password", "mypublickey"))
  // clang-format on
};

// What the last calls received, shared by every instance.
struct TSeen {
  // The implementations run inside server calls, so every write to the fields below takes this
  // lock. Reset takes it as well.
  std::mutex Lock;
  RawUTF8 Stub;
  std::vector<RawUTF8> Saved;
  RawUTF8 Password;
  void Reset() {
    std::lock_guard<std::mutex> guard(Lock);
    Stub.clear();
    Saved.clear();
    Password.clear();
  }
};
// A function-local static, so every instance and every test share one TSeen. For that reason the
// fixture constructor resets it before each test.
TSeen& Seen() {
  static TSeen seen;
  return seen;
}
// The TCalculator constructor and destructor bump these counters. The instance-mode tests zero
// them first and then compare how many instances a mode created and freed.
std::atomic<int> gCreated{0};
std::atomic<int> gFreed{0};

// Test implementation of ICalculator. Most methods either record their input in Seen() or return
// values that the tests can predict exactly.
class TCalculator : public ICalculator {
 public:
  TCalculator() { gCreated++; }
  ~TCalculator() override { gFreed++; }
  RawUTF8 SearchPeople(const RawUTF8& namestub) override {
    std::lock_guard<std::mutex> guard(Seen().Lock);
    Seen().Stub = namestub;
    // For namestub "ab" this returns [{"userid":"ab1"}], which the routing test expects back as
    // one escaped string inside the result array.
    return "[{\"userid\":\"" + namestub + "1\"}]";  // JSON text, sent as a string
  }
  bool OnePersonSave(const RawUTF8& name, const RawUTF8& email, const RawUTF8& userid) override {
    std::lock_guard<std::mutex> guard(Seen().Lock);
    Seen().Saved = {name, email, userid};
    // Seen().Saved keeps only the latest call. The result is false when userid is empty, which is
    // the second OnePersonSave case in the results test.
    return !userid.empty();
  }
  // b is widened to double before adding. For example, [1.5,2] gives 3.5, and {"b":-3} leaves a at
  // its default 0, which gives -3.
  double Add(double a, int64_t b) override { return a + static_cast<double>(b); }
  void Swap(RawUTF8& text, int32_t& number, uint32_t& calls) override {
    // Both var arguments are rewritten in place, so "ab" comes back as "abab" and 7 comes back as
    // -7.
    text = text + text;
    number = -number;
    // fCalls belongs to the instance. The third output therefore shows whether calls reuse one
    // instance (1, 2, 3 under sicShared) or get a new instance each time (always 1).
    calls = ++fCalls;
  }
  RawUTF8 WhoAmI() override {
    // The context is filled only while a service call runs. Outside a call both pointers are null,
    // and the tests check that they are null again after each call.
    const TServiceRunningContext& c = ServiceContext();
    if (c.Request == nullptr || c.Factory == nullptr) return "nobody";
    // For alice calling through the Calculator route, this yields "alice@Calculator#" followed by
    // the numeric ID of the User group.
    return c.Request->SessionUserName + "@" + c.Factory->InterfaceURI() + "#" +
           std::to_string(c.Request->SessionGroup);
  }
  TRawByteString Echo(const TRawByteString& bytes, const RawJSON& json, RawJSON& same) override {
    same = json;
    return bytes;
  }
  // The "%" in the format is replaced by why, so ["no way"] yields "refused: no way", which the
  // 500 answer must contain.
  void Fail(const RawUTF8& why) override { throw EBusinessLayerException("refused: %", why); }

 private:
  // Atomic because one shared instance can serve concurrent calls.
  std::atomic<uint32_t> fCalls{0};
};

class TNetAuth : public INetAuth {
 public:
  // A fixed key, so the answer ["ABCD"] can be compared verbatim.
  RawUTF8 GetPublicKey() override { return "ABCD"; }
  bool SubmitPass(const TSystemString& userid, const TSystemString& password,
                  const TSystemString& mypublickey) override {
    std::lock_guard<std::mutex> guard(Seen().Lock);
    Seen().Password = password;
    // The password is stored only so the log test can prove it reached the method. The result is
    // true only for userid "alice".
    return userid == "alice";
  }
};

// Gives the model a table named People, so registering the IPeople interface (URI "People")
// collides with a table name.
class TSQLRecordPeople : public TSQLRecord {
 public:
  RawUTF8 Name;
  // clang-format off
  TSQL_RECORD(TSQLRecordPeople, TSQLRecord,
              TSQL_FIELD(Name, sftUTF8Text))
  // clang-format on
};

// ---------------------------------------------------------------------------------------------
// Helpers

using TClient = test::TClientSession;

// Builds the server's error answer byte for byte, including the CRLFs. For example, 405 and
// "Unauthorized method" give {\r\n"errorCode":405,\r\n"errorText":"Unauthorized method"\r\n}. text
// is inserted without escaping, so callers pass only texts with no quote or backslash.
RawUTF8 ErrorBody(uint32_t status, const RawUTF8& text) {
  return "{\r\n\"errorCode\":" + std::to_string(status) + ",\r\n\"errorText\":\"" + text +
         "\"\r\n}";
}

// The contract hash computed here from its definition: two 32-bit sums over little-endian
// words, then zlib's CRC-32.
RawUTF8 ExpectedHash(const std::string& text) {
  // s1 sums the 32-bit words and s2 sums the running values of s1. For "abcd" there is one word,
  // 0x64636261, so s1 and s2 both equal it after the loop.
  uint32_t s1 = 0, s2 = 0;
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t word = 0;
    // Bytes are assembled from the highest address down, so the first character lands in the
    // lowest byte (little-endian).
    for (int b = 3; b >= 0; b--) word = (word << 8) | static_cast<uint8_t>(text[i + b]);
    s1 += word;
    s2 += s1;
  }
  // One to three leftover bytes form a single partial word. That word is added to s1 only, without
  // its own s2 step. For "abc" the tail is 0x00636261.
  if (i < text.size()) {
    uint32_t tail = 0;
    for (size_t b = text.size(); b > i; b--) tail = (tail << 8) | static_cast<uint8_t>(text[b - 1]);
    s1 += tail;
  }
  // One extra s2 step after the tail. For "abcd", s2 becomes 0xC8C6C4C2. For "abc", where the loop
  // never ran, s2 becomes 0x00636261.
  s2 += s1;
  // The 32-bit shift drops the high half of s2. For "abcd" this is 0x64636261 ^ 0xC4C20000 =
  // 0xA0A16261; for "abc" it is 0x00636261 ^ 0x62610000 = 0x62026261.
  const uint32_t hash = s1 ^ (s2 << 16);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  // Two quotes, sixteen hex digits and the terminator need 19 bytes, so 20 is enough.
  char out[20];
  std::snprintf(out, sizeof(out), "\"%08X%08X\"", hash, crc);
  return out;
}

// Each test gets a fresh model and in-memory server holding three users, one in each of the groups
// User, Supervisor and Guest. No services are registered until a test defines them.
class InterfaceServicesTest : public ::testing::Test {
 protected:
  InterfaceServicesTest()
      : model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TSQLRecordPeople::Class()}),
        server(model, true) {
    // The tables must exist before the group IDs can be looked up by name and before AddUser
    // inserts rows that refer to those groups.
    server.CreateMissingTables();
    userGroup = server.MainFieldID(TSQLAuthGroup::Class(), "User");
    supervisorGroup = server.MainFieldID(TSQLAuthGroup::Class(), "Supervisor");
    guestGroup = server.MainFieldID(TSQLAuthGroup::Class(), "Guest");
    AddUser("alice", userGroup);
    AddUser("sam", supervisorGroup);
    AddUser("gus", guestGroup);
    // Seen() outlives each test, so results left by an earlier test are cleared here.
    Seen().Reset();
  }

  void AddUser(const RawUTF8& logon, TID group) {
    TSQLAuthUser u;
    u.LogonName = logon;
    // Each password is the logon name plus "-pw". LogOn rebuilds the same hash, so the two must
    // stay in step.
    u.PasswordHashHexa = TSQLAuthUser::ComputeHashedPassword(logon + "-pw");
    u.GroupRights = group;
    // Inside this void helper, a failed ASSERT returns only from AddUser, not from the test.
    ASSERT_GT(server.Add(u), 0);
  }

  // Sends a request without a session signature. The tests use it for anonymous calls and for URLs
  // that carry a deliberately failing signature.
  TSQLRestURIParams Call(const RawUTF8& method, const RawUTF8& url, const RawUTF8& body = "") {
    return test::CallURI(server, method, url, body);
  }

  TClient LogOn(const RawUTF8& user) {
    const TClient c =
        test::LogOnURI(server, user, TSQLAuthUser::ComputeHashedPassword(user + "-pw"));
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_GT(c.ID, 1u) << "log on " << user;
    return c;
  }

  TSQLRestURIParams Signed(const TClient& c, const RawUTF8& method, const RawUTF8& url,
                           const RawUTF8& body = "") {
    // fTick is incremented before each use, so every signed request of a test passes a strictly
    // larger value to SignURL: (1001 << 8), then (1002 << 8), and so on.
    return Call(method, test::SignURL(url, c.ID, c.Key, uint64_t{++fTick} << 8), body);
  }

  // Both services, Calculator for the User group only.
  void DefineServices() {
    // DenyAll followed by AllowAllByName leaves only the User group allowed, so alice may run
    // Calculator and sam (Supervisor) gets 405.
    server.ServiceDefine<TCalculator, ICalculator>(sicShared)->DenyAll()->AllowAllByName({"User"});
    // NetAuth is registered with an existing implementation object. All groups that may run
    // services are allowed, and only SubmitPass gets optNoLogInput.
    server.ServiceDefine<INetAuth>(std::make_shared<TNetAuth>())
        ->AllowAll()
        ->SetOptions({"SubmitPass"}, {optNoLogInput});
  }

  // Declared before server, and members are initialised in declaration order, so the model exists
  // before the server is built from it.
  TSQLModel model;
  TSQLRestServerDB server;
  TID userGroup = 0, supervisorGroup = 0, guestGroup = 0;
  uint32_t fTick = 1000;
};

// ---------------------------------------------------------------------------------------------
// Descriptions and contracts

TEST(InterfaceFactory, DescribesArgumentsFromTheirTypes) {
  // The factory describes the interface once. Repeated Get calls, and lookup by the interface's
  // GUID, return the same object.
  const TInterfaceFactory& f = TInterfaceFactory::Get<ICalculator>();
  EXPECT_EQ(f.InterfaceName(), "ICalculator");
  EXPECT_EQ(GUIDToText(f.InterfaceIID()), "9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE");
  ASSERT_EQ(f.MethodsCount(), 7);
  EXPECT_EQ(&f, &TInterfaceFactory::Get<ICalculator>());  // cached
  EXPECT_EQ(&f, &TInterfaceFactory::Get(f.InterfaceIID()));
  const TServiceMethod& swap = f.Methods()[3];
  // The name drops the leading "I" of the interface: ICalculator's Swap is published as
  // "Calculator.Swap".
  EXPECT_EQ(swap.InterfaceDotMethodName, "Calculator.Swap");
  // Argument 0 is always the implicit Self, so the declared parameters start at index 1. That
  // offset applies to every Args index below.
  struct {
    const char* name;
    const char* type;
    TServiceMethodValueType kind;
    TServiceMethodValueDirection direction;
  } expected[] = {
      {"Self", "self", smvSelf, smdConst},
      {"text", "utf8", smvRawUTF8, smdVar},
      {"number", "integer", smvInteger, smdVar},
      {"calls", "cardinal", smvCardinal, smdOut},
  };
  ASSERT_EQ(swap.Args.size(), std::size(expected));
  for (size_t i = 0; i < swap.Args.size(); i++) {
    EXPECT_EQ(swap.Args[i].ParamName, expected[i].name);
    EXPECT_EQ(swap.Args[i].ArgTypeName, expected[i].type) << expected[i].name;
    EXPECT_EQ(swap.Args[i].ValueType, expected[i].kind) << expected[i].name;
    EXPECT_EQ(swap.Args[i].ValueDirection, expected[i].direction) << expected[i].name;
  }
  // -1 because Swap returns nothing. The input count covers text and number, and the output count
  // adds calls; Self counts in neither.
  EXPECT_EQ(swap.ArgsResultIndex, -1);
  EXPECT_EQ(swap.ArgsInputValuesCount, 2);
  EXPECT_EQ(swap.ArgsOutputValuesCount, 3);
  const TServiceMethod& add = f.Methods()[2];
  // Add's result becomes a fourth argument after Self, a and b, with direction smdResult.
  EXPECT_EQ(add.ArgsResultIndex, 3);
  EXPECT_EQ(add.Args[3].ValueDirection, smdResult);
  EXPECT_EQ(add.Args[3].ArgTypeName, "double");
  // int64_t is described as "int64", and the double result as "double".
  EXPECT_EQ(add.Args[2].ArgTypeName, "int64");
  const TServiceMethod& submit = TInterfaceFactory::Get<INetAuth>().Methods()[1];
  // A TSystemString parameter has its own value kind, but its type name in descriptions is "utf8",
  // the same as RawUTF8.
  EXPECT_EQ(submit.Args[1].ValueType, smvString);
  EXPECT_EQ(submit.Args[1].ArgTypeName, "utf8");
  // Methods()[5] is Echo. Its bytes argument is a raw byte string, and its json argument is
  // described as "json".
  EXPECT_EQ(f.Methods()[5].Args[1].ValueType, smvRawByteString);
  EXPECT_EQ(f.Methods()[5].Args[2].ArgTypeName, "json");
}

TEST(InterfaceFactory, FindMethodIndex) {
  const TInterfaceFactory& f = TInterfaceFactory::Get<ICalculator>();
  struct {
    const char* name;
    int index;
  } cases[] = {{"SearchPeople", 0}, {"searchpeople", 0}, {"ONEPERSONSAVE", 1},
               {"Fail", 6},         {"Nope", -1},        {"", -1},
               {"_free_", -1}};
  // Lookup ignores case. An empty or unknown name returns -1, and so does "_free_", because the
  // pseudo-methods are not in the method list.
  for (const auto& c : cases) EXPECT_EQ(f.FindMethodIndex(c.name), c.index) << c.name;
}

TEST(InterfaceFactory, ContractIsExact) {
  const TInterfaceFactory& f = TInterfaceFactory::Get<INetAuth>();
  // Each method lists Self as "in" first, then its declared arguments, then "Result" as "out" when
  // it returns a value. The whole array is compared byte for byte, so any change to spacing, order
  // or key names breaks this.
  EXPECT_EQ(f.Contract(),
            "[{\"method\":\"GetPublicKey\",\"arguments\":["
            "{\"argument\":\"Self\",\"direction\":\"in\",\"type\":\"self\"},"
            "{\"argument\":\"Result\",\"direction\":\"out\",\"type\":\"utf8\"}]},"
            "{\"method\":\"SubmitPass\",\"arguments\":["
            "{\"argument\":\"Self\",\"direction\":\"in\",\"type\":\"self\"},"
            "{\"argument\":\"userid\",\"direction\":\"in\",\"type\":\"utf8\"},"
            "{\"argument\":\"password\",\"direction\":\"in\",\"type\":\"utf8\"},"
            "{\"argument\":\"mypublickey\",\"direction\":\"in\",\"type\":\"utf8\"},"
            "{\"argument\":\"Result\",\"direction\":\"out\",\"type\":\"boolean\"}]}]");
  const std::string swap = TInterfaceFactory::Get<ICalculator>().Contract();
  // var arguments appear as "both". A void method such as Swap has no Result entry.
  EXPECT_NE(swap.find("{\"method\":\"Swap\",\"arguments\":["
                      "{\"argument\":\"Self\",\"direction\":\"in\",\"type\":\"self\"},"
                      "{\"argument\":\"text\",\"direction\":\"both\",\"type\":\"utf8\"},"
                      "{\"argument\":\"number\",\"direction\":\"both\",\"type\":\"integer\"},"
                      "{\"argument\":\"calls\",\"direction\":\"out\",\"type\":\"cardinal\"}]}"),
            std::string::npos)
      << swap;
}

TEST(InterfaceFactory, ContractHash) {
  // Texts of every length modulo 4 exercise the tail of the 32-bit hash.
  for (const char* text : {"", "a", "ab", "abc", "abcd", "{\"contract\":\"NetAuth\"}"})
    EXPECT_EQ(ServiceContractHash(text), ExpectedHash(text)) << text;
  // Besides matching the local reimplementation, the empty text must hash to sixteen zeros.
  EXPECT_EQ(ServiceContractHash(""), "\"0000000000000000\"");
}

TEST(InterfaceFactory, GuidTexts) {
  TGUID g;
  // Braces are optional and lower-case hex is accepted on input. Output is always upper case
  // without braces.
  ASSERT_TRUE(TextToGUID("{6C0B2C7E-3D3A-4F0B-9E51-0D4C3A1B2E70}", g));
  EXPECT_EQ(GUIDToText(g), "6C0B2C7E-3D3A-4F0B-9E51-0D4C3A1B2E70");
  ASSERT_TRUE(TextToGUID("6c0b2c7e-3d3a-4f0b-9e51-0d4c3a1b2e70", g));
  EXPECT_EQ(GUIDToText(g), "6C0B2C7E-3D3A-4F0B-9E51-0D4C3A1B2E70");
  // Refused forms: an empty text, empty braces, no dashes, a non-hex digit, and too few groups.
  for (const char* bad : {"", "{}", "6C0B2C7E3D3A4F0B9E510D4C3A1B2E70",
                          "{6C0B2C7E-3D3A-4F0B-9E51-0D4C3A1B2E7G}", "{6C0B2C7E-3D3A-4F0B-9E51}"})
    EXPECT_FALSE(TextToGUID(bad, g)) << bad;
}

// Declarations that do not hold are refused when the interface is first described.
class IBadNames {
 public:
  virtual ~IBadNames() = default;
  virtual void Two(int32_t a, int32_t b) = 0;
  // Two parameters but only one name, which the factory refuses while describing the interface.
  TSQL_INTERFACE(IBadNames, "{11111111-2222-3333-4444-555555555501}", TSQL_METHOD(Two, "a"))
};
class IBadGuid {
 public:
  virtual ~IBadGuid() = default;
  virtual void One() = 0;
  // The GUID text cannot be parsed.
  TSQL_INTERFACE(IBadGuid, "not a guid", TSQL_METHOD(One))
};
class IDuplicated {
 public:
  virtual ~IDuplicated() = default;
  virtual void One() = 0;
  // The same method is listed twice.
  TSQL_INTERFACE(IDuplicated, "{11111111-2222-3333-4444-555555555503}", TSQL_METHOD(One),
                 TSQL_METHOD(One))
};
class IOutByValue {
 public:
  virtual ~IOutByValue() = default;
  virtual void One(int32_t a) = 0;
  // OutArg on a parameter taken by value, which the method could never write back.
  TSQL_INTERFACE(IOutByValue, "{11111111-2222-3333-4444-555555555504}",
                 TSQL_METHOD(One, OutArg("a")))
};
class ISameGuid {
 public:
  virtual ~ISameGuid() = default;
  virtual void One() = 0;
  // Reuses ICalculator's GUID, so it is refused only when ICalculator is already described; this
  // test does that first.
  TSQL_INTERFACE(ISameGuid, "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}", TSQL_METHOD(One))
};

TEST(InterfaceFactory, DeclarationErrors) {
  // Described first so that ISameGuid meets ICalculator's GUID already taken, whatever order the
  // tests run in.
  TInterfaceFactory::Get<ICalculator>();
  struct {
    std::function<void()> get;
    const char* message;
  } cases[] = {
      {[] { TInterfaceFactory::Get<IBadNames>(); },
       "TInterfaceFactory.AddMethodsFromTypeInfo(IBadNames.Two) failed - 1 argument names given "
       "for 2 parameters"},
      {[] { TInterfaceFactory::Get<IBadGuid>(); },
       "TInterfaceFactory.Create: IBadGuid has no GUID"},
      {[] { TInterfaceFactory::Get<IDuplicated>(); },
       "IDuplicated.One method: duplicated name for TInterfaceFactory"},
      {[] { TInterfaceFactory::Get<IOutByValue>(); },
       "TInterfaceFactory.AddMethodsFromTypeInfo(IOutByValue.One) failed - a: integer parameter "
       "should be declared as var or out"},
      {[] { TInterfaceFactory::Get<ISameGuid>(); },
       "TInterfaceFactory.Create: ISameGuid GUID already used by ICalculator"},
  };
  for (const auto& c : cases) {
    try {
      c.get();
      // Reached only when nothing was thrown. A throw of another exception type escapes and fails
      // the test.
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EInterfaceFactoryException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  TGUID unknown;
  ASSERT_TRUE(TextToGUID("{11111111-2222-3333-4444-5555555555FF}", unknown));
  try {
    // This GUID was never described by any Get, so looking it up fails with the registration hint.
    TInterfaceFactory::Get(unknown);
    ADD_FAILURE();
  } catch (const EInterfaceFactoryException& e) {
    EXPECT_EQ(std::string(e.what()),
              "TInterfaceFactory.GUID2TypeInfo(11111111-2222-3333-4444-5555555555FF): Interface "
              "not registered - use TInterfaceFactory.RegisterInterfaces()");
  }
}

// ---------------------------------------------------------------------------------------------
// Registration

class IPeople {
 public:
  virtual ~IPeople() = default;
  virtual void One() = 0;
  TSQL_INTERFACE(IPeople, "{11111111-2222-3333-4444-555555555505}", TSQL_METHOD(One))
};
class IStat {
 public:
  virtual ~IStat() = default;
  virtual void One() = 0;
  TSQL_INTERFACE(IStat, "{11111111-2222-3333-4444-555555555506}", TSQL_METHOD(One))
};
// One implementation class serves both interfaces, so each registration below fails for its
// interface's name and not for the class.
class TPeopleService : public IPeople, public IStat {
 public:
  void One() override {}
};

// DefineServices runs first, so the first case repeats an existing registration. IPeople collides
// with the People table, and IStat ("Stat") collides with the server's own Stat method.
TEST_F(InterfaceServicesTest, RegistrationErrors) {
  DefineServices();
  struct {
    std::function<void()> define;
    const char* message;
  } cases[] = {
      {[this] { server.ServiceDefine<TCalculator, ICalculator>(sicShared); },
       "TServiceContainerServer: ICalculator GUID already registered"},
      {[this] { server.ServiceDefine<TPeopleService, IPeople>(sicShared); },
       "TServiceFactoryServer.Create: \"People\" interface name is already used by a SQL table "
       "name"},
      {[this] { server.ServiceDefine<TPeopleService, IStat>(sicShared); },
       "TServiceFactoryServer.Create: IStat already exposed as TSQLRestServerDB published "
       "method"},
  };
  for (const auto& c : cases) {
    try {
      c.define();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EServiceException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Nothing of a refused registration is listed.
  EXPECT_EQ(server.ServiceContainer()->List().size(), 2u);
  // Neither the container list nor the lookup gains anything from a refused registration.
  EXPECT_EQ(server.Services("People"), nullptr);
}

TEST_F(InterfaceServicesTest, LookupAndContract) {
  // Before any ServiceDefine the server has no container at all, so lookups answer null instead of
  // failing.
  EXPECT_EQ(server.Services("Calculator"), nullptr);
  EXPECT_EQ(server.ServiceContainer(), nullptr);
  DefineServices();
  // Services() matches the published URI (the interface name without its "I") in any case. The
  // full "ICalculator" is not a URI.
  TServiceFactoryServer* calc = server.Services("calculator");
  ASSERT_NE(calc, nullptr);
  EXPECT_EQ(calc, server.Services("CALCULATOR"));
  EXPECT_EQ(calc->InterfaceURI(), "Calculator");
  EXPECT_EQ(server.Services("NetAuth")->InterfaceURI(), "NetAuth");
  EXPECT_EQ(server.Services("ICalculator"), nullptr);
  EXPECT_EQ(calc->InstanceCreation(), sicShared);
  EXPECT_EQ(calc->ImplementationClass(), "TCalculator");
  // The factory's contract wraps the interface contract with the URI and the instance mode. Its
  // hash is computed over that whole text, and the hash the factory expects equals it.
  const RawUTF8 expected = "{\"contract\":\"NetAuth\",\"implementation\":\"shared\",\"methods\":" +
                           TInterfaceFactory::Get<INetAuth>().Contract() + "}";
  EXPECT_EQ(server.Services("NetAuth")->Contract(), expected);
  EXPECT_EQ(server.Services("NetAuth")->ContractHash(), ExpectedHash(expected));
  EXPECT_EQ(server.Services("NetAuth")->ContractExpected(), ExpectedHash(expected));
  // The existing accessor of the server's own services still answers.
  EXPECT_EQ(server.Services().TimestampOffset.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Calls

TEST_F(InterfaceServicesTest, RoutesAndArgumentFormsReachTheSameMethod) {
  // Every case must reach SearchPeople with the expected stub. The cases cover a dot or a slash in
  // the route, an array body, named query parameters, a query holding a URL-encoded JSON array,
  // extra whitespace, and extra array items that are ignored.
  DefineServices();
  const TClient alice = LogOn("alice");
  struct {
    const char* method;
    const char* url;
    const char* body;
    const char* stub;
  } cases[] = {
      {"POST", "root/Calculator.SearchPeople", "[\"ab\"]", "ab"},
      {"POST", "root/Calculator/SearchPeople", "[\"ab\"]", "ab"},
      {"GET", "root/Calculator/SearchPeople?namestub=ab", "", "ab"},
      {"GET", "root/calculator.searchpeople?NameStub=ab", "", "ab"},
      {"GET", "root/Calculator/SearchPeople?%5B%22ab%22%5D", "", "ab"},
      {"GET", "root/Calculator/SearchPeople?[%22ab%22]", "", "ab"},
      {"POST", "root/Calculator.SearchPeople", " \r\n [ \"ab\" , 12 ] ", "ab"},
      // Named form: names match in any case, unknown names are ignored, the last one counts.
      {"POST", "root/Calculator.SearchPeople", "{\"NameStub\":\"ab\"}", "ab"},
      {"POST", "root/Calculator.SearchPeople", "{\"other\":1}", ""},
      {"POST", "root/Calculator.SearchPeople", "{\"namestub\":\"x\",\"NAMESTUB\":\"ab\"}", "ab"},
      {"POST", "root/Calculator.SearchPeople", "[\"a\\\"b\\u00e9\"]", "a\"b\xC3\xA9"},
      {"POST", "root/Calculator.SearchPeople", "[null]", ""},
      {"POST", "root/Calculator.SearchPeople", "[]", ""},
      {"GET", "root/Calculator/SearchPeople", "", ""},
  };
  for (const auto& c : cases) {
    // Reset to "unset" before each call, so an expected empty stub proves the method ran with an
    // empty argument and was not skipped.
    Seen().Stub = "unset";
    const TSQLRestURIParams r = Signed(alice, c.method, c.url, c.body);
    // ASSERT stops the test at the first form that fails, since the checks that follow would only
    // add noise.
    ASSERT_EQ(r.OutStatus, 200u) << c.url << " " << c.body << " " << r.OutBody;
    EXPECT_EQ(Seen().Stub, c.stub) << c.url << " " << c.body;
    // Every successful call, whatever its form, answers with this same JSON content type.
    EXPECT_EQ(r.OutHead, "Content-Type: application/json; charset=UTF-8");
  }
  // A text result holding JSON is an escaped string inside the result array.
  const TSQLRestURIParams r = Signed(alice, "POST", "root/Calculator.SearchPeople", "[\"ab\"]");
  EXPECT_EQ(r.OutBody, "{\"result\":[\"[{\\\"userid\\\":\\\"ab1\\\"}]\"]}");
}

// The answer array holds the var and out arguments in declared order, then the result last. For
// example, Swap gives ["abab",-7,1] and Echo gives the json output before the returned bytes.
TEST_F(InterfaceServicesTest, ResultsAndOutputArguments) {
  DefineServices();
  const TClient alice = LogOn("alice");
  struct {
    const char* url;
    const char* body;
    const char* answer;
  } cases[] = {
      {"root/Calculator.OnePersonSave", "[\"Ann\",\"a@x\",\"u1\"]", "{\"result\":[true]}"},
      {"root/Calculator.OnePersonSave", "[\"Ann\",\"a@x\",\"\"]", "{\"result\":[false]}"},
      {"root/Calculator.Add", "[1.5,2]", "{\"result\":[3.5]}"},
      {"root/Calculator.Add", "{\"b\":-3}", "{\"result\":[-3]}"},
      {"root/Calculator.Swap", "[\"ab\",7]", "{\"result\":[\"abab\",-7,1]}"},
      {"root/Calculator.Echo", "[\"AQID\",{\"a\":[1,2]}]", "{\"result\":[{\"a\":[1,2]},\"AQID\"]}"},
      {"root/Calculator.WhoAmI", "", nullptr},
      {"root/NetAuth.GetPublicKey", "[]", "{\"result\":[\"ABCD\"]}"},
  };
  for (const auto& c : cases) {
    const TSQLRestURIParams r = Signed(alice, "POST", c.url, c.body);
    ASSERT_EQ(r.OutStatus, 200u) << c.url << " " << r.OutBody;
    // WhoAmI has no fixed answer here; it is checked below with the User group's ID.
    if (c.answer) {
      EXPECT_EQ(r.OutBody, c.answer) << c.url << " " << c.body;
    }
  }
  // Only the last OnePersonSave call is kept, and in that call userid was empty.
  EXPECT_EQ(Seen().Saved, (std::vector<RawUTF8>{"Ann", "a@x", ""}));
  // The implementation sees the caller and its service during the call, nothing afterwards.
  const TSQLRestURIParams who = Signed(alice, "GET", "root/Calculator/WhoAmI");
  EXPECT_EQ(who.OutBody, "{\"result\":[\"alice@Calculator#" + std::to_string(userGroup) + "\"]}");
  // After the call the thread's context is empty again, so code outside a call never sees a stale
  // request or factory.
  EXPECT_EQ(ServiceContext().Request, nullptr);
  EXPECT_EQ(ServiceContext().Factory, nullptr);
}

// Query values are matched to parameters by name, in any case, and placed in declaration order, so
// ?b=2&a=1.5 still computes 1.5 + 2. A parameter that is not named takes 0.
TEST_F(InterfaceServicesTest, QueryArgumentsFollowArgumentOrder) {
  DefineServices();
  const TClient alice = LogOn("alice");
  struct {
    const char* query;
    uint32_t status;
    const char* answer;
  } cases[] = {
      {"?b=2&a=1.5", 200, "{\"result\":[3.5]}"},
      {"?A=1&B=2", 200, "{\"result\":[3]}"},
      {"?a=4", 200, "{\"result\":[4]}"},  // b takes its kind's default
      {"?x=1", 200, "{\"result\":[0]}"},  // nothing named: every default
      {"?a=1,2&b=3", 406, nullptr},       // a value cannot add array elements
      {"?a=%5D&b=3", 406, nullptr},
      {"?a=abc", 406, nullptr},
  };
  for (const auto& c : cases) {
    const TSQLRestURIParams r = Signed(alice, "GET", RawUTF8("root/Calculator/Add") + c.query);
    EXPECT_EQ(r.OutStatus, c.status) << c.query << " " << r.OutBody;
    if (c.answer) {
      EXPECT_EQ(r.OutBody, c.answer) << c.query;
    }
  }
  // Text arguments are sent as strings, whatever they hold.
  ASSERT_EQ(Signed(alice, "GET", "root/Calculator/SearchPeople?namestub=%22%5D").OutStatus, 200u);
  EXPECT_EQ(Seen().Stub, "\"]");
  // More than 48 query parameters are refused before anything runs.
  RawUTF8 many = "root/Calculator/SearchPeople?namestub=x";
  // namestub plus 48 more gives 49 parameters, one past the limit, so the call fails with 500
  // before SearchPeople runs.
  for (int i = 0; i < 48; i++) many += "&p" + std::to_string(i) + "=1";
  const TSQLRestURIParams r = Signed(alice, "GET", many);
  EXPECT_EQ(r.OutStatus, 500u);
  EXPECT_NE(r.OutBody.find("Security Policy: Accept up to 48 parameters"), RawUTF8::npos);
}

TEST_F(InterfaceServicesTest, BadParametersAnswer406) {
  DefineServices();
  const TClient alice = LogOn("alice");
  // Each refused input gets the same 406 text, naming the instance mode and the method.
  const RawUTF8 text =
      ErrorBody(406,
                "sicShared execution failed (probably due to bad input parameters) for "
                "Calculator.SearchPeople");
  // Refused forms: a bare string, non-JSON text, an unquoted item, unterminated arrays, a name
  // without a value, unquoted keys, an object where text is expected, and an invalid escape.
  for (const char* body : {"\"ab\"", "ab", "[ab]", "[\"ab\"", "[\"ab\" x]", "{\"namestub\"}",
                           "{namestub:\"ab\"}", "[{\"a\":1}]", "[\"a\\qb\"]"}) {
    const TSQLRestURIParams r = Signed(alice, "POST", "root/Calculator.SearchPeople", body);
    EXPECT_EQ(r.OutStatus, 406u) << body;
    EXPECT_EQ(r.OutBody, text) << body;
  }
  // A string for a number, and anything but a number for a number, are refused too.
  for (const char* body : {"[\"1\",2]", "[1,\"2\"]", "[1,[2]]", "[1,2x]", "[true,2]"}) {
    const TSQLRestURIParams r = Signed(alice, "POST", "root/Calculator.Add", body);
    EXPECT_EQ(r.OutStatus, 406u) << body << " " << r.OutBody;
  }
  // Base64 and JSON arguments are checked as such.
  for (const char* body : {"[\"not base64!\",1]", "[\"AQID\",{\"a\":]"}) {
    const TSQLRestURIParams r = Signed(alice, "POST", "root/Calculator.Echo", body);
    EXPECT_EQ(r.OutStatus, 406u) << body << " " << r.OutBody;
  }
  // A method without input ignores whatever it is given.
  EXPECT_EQ(Signed(alice, "POST", "root/NetAuth.GetPublicKey", "garbage").OutStatus, 200u);
}

TEST_F(InterfaceServicesTest, MissingParametersWithErrorOption) {
  // Only Add gets optErrorOnMissingParam, and only for Add do bodies that leave out a or b become
  // 406.
  server.ServiceDefine<TCalculator, ICalculator>(sicShared)->SetOptions({"Add"},
                                                                        {optErrorOnMissingParam});
  const TClient alice = LogOn("alice");
  EXPECT_EQ(Signed(alice, "POST", "root/Calculator.Add", "{\"a\":1,\"b\":2}").OutStatus, 200u);
  for (const char* body : {"{\"a\":1}", "[1]", "[]", ""})
    EXPECT_EQ(Signed(alice, "POST", "root/Calculator.Add", body).OutStatus, 406u) << body;
  // SearchPeople has no such option, so an empty object still runs it with the default empty text.
  EXPECT_EQ(Signed(alice, "POST", "root/Calculator.SearchPeople", "{}").OutStatus, 200u);
}

TEST_F(InterfaceServicesTest, PseudoMethods) {
  DefineServices();
  const TClient alice = LogOn("alice");
  const TSQLRestURIParams contract = Signed(alice, "GET", "root/NetAuth._contract_");
  ASSERT_EQ(contract.OutStatus, 200u);
  // _contract_ answers with the factory's contract hash inside a result array. The size check pins
  // the hash at sixteen characters between its quotes.
  EXPECT_EQ(contract.OutBody, "{\"result\":[" + server.Services("NetAuth")->ContractHash() + "]}");
  EXPECT_EQ(contract.OutBody.size(), RawUTF8("{\"result\":[\"\"]}").size() + 16);
  struct {
    const char* url;
    uint32_t status;
    const char* text;
  } cases[] = {
      {"root/NetAuth._signature_", 400, "Not allowed to publish signature"},
      {"root/NetAuth._free_", 400, "_free_ is not compatible with sicShared"},
      {"root/netauth._FREE_", 400, "_free_ is not compatible with sicShared"},
  };
  for (const auto& c : cases) {
    const TSQLRestURIParams r = Signed(alice, "POST", c.url);
    EXPECT_EQ(r.OutStatus, c.status) << c.url;
    EXPECT_EQ(r.OutBody, ErrorBody(c.status, c.text)) << c.url;
  }
}

TEST_F(InterfaceServicesTest, UnknownMethodIsNoServiceCall) {
  DefineServices();
  const TClient alice = LogOn("alice");
  for (const char* method : {"GET", "POST"}) {
    // A method the service lacks is answered exactly like a service that does not exist, so it
    // never counts as an interface call. The zero counter checked afterwards confirms that.
    const TSQLRestURIParams unknown = Signed(alice, method, "root/Calculator.Nope", "[1]");
    const TSQLRestURIParams nothing = Signed(alice, method, "root/Nothing.Nope", "[1]");
    EXPECT_EQ(unknown.OutStatus, nothing.OutStatus) << method;
    EXPECT_EQ(unknown.OutBody, nothing.OutBody) << method;
    const TSQLRestURIParams slash = Signed(alice, method, "root/Calculator/Nope", "[1]");
    EXPECT_EQ(slash.OutStatus, nothing.OutStatus) << method;
  }
  EXPECT_EQ(server.Stats().ServiceInterface, 0u);
}

TEST_F(InterfaceServicesTest, InvalidMethodIndex) {
  DefineServices();
  TSQLRestURIParams call;
  call.Method = "POST";
  call.Url = "root/Calculator.SearchPeople";
  call.RestAccessRights = &SUPERVISOR_ACCESS_RIGHTS;
  // The context is built directly with supervisor rights and no authentication, so ExecuteMethod
  // is reached without routing, which would refuse such indices earlier.
  TSQLRestServerURIContext ctxt(server, call);
  ctxt.Session = CONST_AUTHENTICATION_NOT_USED;
  // None of these three indices is accepted, and each is answered 400 without calling the
  // implementation.
  for (int index : {3 + 7, 1000, -1}) {
    ctxt.ServiceMethodIndex = index;
    server.Services("Calculator")->ExecuteMethod(ctxt);
    EXPECT_EQ(call.OutStatus, 400u) << index;
    EXPECT_EQ(call.OutBody, ErrorBody(400, "Invalid ServiceMethodIndex")) << index;
  }
}

TEST_F(InterfaceServicesTest, ExecutionRightsByGroup) {
  DefineServices();
  const TClient alice = LogOn("alice");  // User
  const TClient sam = LogOn("sam");      // Supervisor
  const TClient gus = LogOn("gus");      // Guest: no service execution at all
  const RawUTF8 url = "root/Calculator.SearchPeople";
  EXPECT_EQ(Signed(alice, "POST", url, "[\"a\"]").OutStatus, 200u);
  const TSQLRestURIParams denied = Signed(sam, "POST", url, "[\"a\"]");
  // Supervisor is not allowed on Calculator after DefineServices, so the call is refused with 405
  // before the method runs.
  EXPECT_EQ(denied.OutStatus, 405u);
  EXPECT_EQ(denied.OutBody, ErrorBody(405, "Unauthorized method"));
  // The pseudo-methods are not governed by the rights.
  EXPECT_EQ(Signed(sam, "GET", "root/Calculator._contract_").OutStatus, 200u);
  // NetAuth allows every group that may run services.
  EXPECT_EQ(Signed(sam, "GET", "root/NetAuth.GetPublicKey").OutStatus, 200u);
  const TSQLRestURIParams guest = Signed(gus, "GET", "root/NetAuth.GetPublicKey");
  EXPECT_EQ(guest.OutStatus, 403u);
  // The Guest group may not run any service, so even NetAuth, which allows all groups, answers
  // 403.
  EXPECT_EQ(guest.OutBody,
            ErrorBody(403, "Authentication Failed: Remote service execution not allowed (1)"));
  // Without a session nothing runs.
  const TSQLRestURIParams anonymous = Call("GET", "root/NetAuth.GetPublicKey");
  EXPECT_EQ(anonymous.OutStatus, 403u);
  // Without a session signature the request fails authentication and never reaches the service.
  EXPECT_EQ(anonymous.OutBody, ErrorBody(403, "Authentication Failed: Invalid signature (0)"));

  TServiceFactoryServer* calc = server.Services("Calculator");
  // Unknown names change nothing; IDs and names add to what is allowed.
  calc->AllowAllByName({"NoSuchGroup"});
  EXPECT_EQ(Signed(sam, "POST", url, "[\"a\"]").OutStatus, 405u);
  // Rights can also be granted by group ID, and they add to those already granted.
  calc->AllowAllByID({supervisorGroup});
  EXPECT_EQ(Signed(sam, "POST", url, "[\"a\"]").OutStatus, 200u);
  // DenyAll also removes the User group granted at definition, and AllowAll then opens the service
  // to both groups.
  calc->DenyAll();
  EXPECT_EQ(Signed(alice, "POST", url, "[\"a\"]").OutStatus, 405u);
  calc->AllowAll();
  EXPECT_EQ(Signed(alice, "POST", url, "[\"a\"]").OutStatus, 200u);
  EXPECT_EQ(Signed(sam, "POST", url, "[\"a\"]").OutStatus, 200u);
}

TEST(ServiceFactoryExecution, DeniedBits) {
  TServiceFactoryExecution e;
  // DenyAll(true) sets a bit for every group ID from 1 to 256. ID 0, negative IDs and IDs above
  // 256 have no bit, so Denied is false for them whatever is set.
  e.DenyAll(true);
  for (TID g : {1, 2, 64, 65, 128, 200, 256}) EXPECT_TRUE(e.Denied(g)) << g;
  for (TID g : {0, -1, 257, 1000}) EXPECT_FALSE(e.Denied(g)) << g;  // never denied
  // Deny changes one group's bit only, so the neighbouring groups 64 and 66 stay denied.
  e.Deny(65, false);
  EXPECT_FALSE(e.Denied(65));
  EXPECT_TRUE(e.Denied(64));
  EXPECT_TRUE(e.Denied(66));
  e.DenyAll(false);
  // After clearing everything, denying 256 alone shows that the last ID in range is handled on its
  // own.
  e.Deny(256, true);
  EXPECT_TRUE(e.Denied(256));
  EXPECT_FALSE(e.Denied(255));
}

TEST_F(InterfaceServicesTest, ImplementationExceptionAnswers500) {
  DefineServices();
  const TClient alice = LogOn("alice");
  const TSQLRestURIParams r = Signed(alice, "POST", "root/Calculator.Fail", "[\"no way\"]");
  EXPECT_EQ(r.OutStatus, 500u);
  // The 500 body carries both the exception's class name and its message.
  EXPECT_NE(r.OutBody.find("EBusinessLayerException"), RawUTF8::npos) << r.OutBody;
  EXPECT_NE(r.OutBody.find("refused: no way"), RawUTF8::npos) << r.OutBody;
  // The context is cleared even when the implementation throws, and the next call is served
  // normally.
  EXPECT_EQ(ServiceContext().Request, nullptr);
  // The server goes on serving.
  EXPECT_EQ(Signed(alice, "POST", "root/Calculator.Add", "[1,1]").OutBody, "{\"result\":[2]}");
}

TEST_F(InterfaceServicesTest, InstanceModes) {
  gCreated = 0;
  gFreed = 0;
  // The per-client modes keep no instances without a timeout: one instance per call.
  TServiceFactoryServer* calc = server.ServiceDefine<TCalculator, ICalculator>(sicPerSession);
  // Without a timeout, sicPerSession is registered as sicSingle, both in InstanceCreation and in
  // the contract text. No instance exists until the first call.
  EXPECT_EQ(calc->InstanceCreation(), sicSingle);
  EXPECT_NE(calc->Contract().find("\"implementation\":\"single\""), RawUTF8::npos);
  EXPECT_EQ(gCreated.load(), 0);
  const TClient alice = LogOn("alice");
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Signed(alice, "POST", "root/Calculator.Swap", "[\"a\",1]").OutBody,
              "{\"result\":[\"aa\",-1,1]}");
  // Each call creates and frees its own instance, which is why the calls output was 1 every time.
  EXPECT_EQ(gCreated.load(), 3);
  EXPECT_EQ(gFreed.load(), 3);
  const TSQLRestURIParams freed = Signed(alice, "POST", "root/Calculator._free_");
  // _free_ is refused for sicSingle, just as it is for sicShared.
  EXPECT_EQ(freed.OutBody, ErrorBody(400, "_free_ is not compatible with sicSingle"));
}

TEST_F(InterfaceServicesTest, SharedAndPerThreadInstances) {
  gCreated = 0;
  gFreed = 0;
  server.ServiceDefine<TCalculator, ICalculator>(sicShared);
  // The shared instance is created at registration. The later calls reuse it, so the calls output
  // climbs 1, 2, 3, and the instance is never freed during the test.
  EXPECT_EQ(gCreated.load(), 1);  // created at registration
  const TClient alice = LogOn("alice");
  for (uint32_t i = 1; i <= 3; i++)
    EXPECT_EQ(Signed(alice, "POST", "root/Calculator.Swap", "[\"a\",1]").OutBody,
              "{\"result\":[\"aa\",-1," + std::to_string(i) + "]}");
  EXPECT_EQ(gCreated.load(), 1);
  EXPECT_EQ(gFreed.load(), 0);
}

TEST_F(InterfaceServicesTest, PerThreadInstance) {
  gCreated = 0;
  server.ServiceDefine<TCalculator, ICalculator>(sicPerThread);
  const TClient alice = LogOn("alice");
  // Both calls run on the same thread, so they share one instance and calls goes from 1 to 2.
  EXPECT_EQ(Signed(alice, "POST", "root/Calculator.Swap", "[\"a\",1]").OutBody,
            "{\"result\":[\"aa\",-1,1]}");
  EXPECT_EQ(Signed(alice, "POST", "root/Calculator.Swap", "[\"a\",1]").OutBody,
            "{\"result\":[\"aa\",-1,2]}");
  // _free_ releases this thread's instance: the next call starts over.
  const TSQLRestURIParams freed = Signed(alice, "POST", "root/Calculator._free_");
  // A successful _free_ answers 200 with an empty body. The next call creates a new instance, so
  // calls restarts at 1 and two instances were created in all.
  EXPECT_EQ(freed.OutStatus, 200u);
  EXPECT_EQ(freed.OutBody, "");
  EXPECT_EQ(Signed(alice, "POST", "root/Calculator.Swap", "[\"a\",1]").OutBody,
            "{\"result\":[\"aa\",-1,1]}");
  EXPECT_EQ(gCreated.load(), 2);
}

TEST_F(InterfaceServicesTest, StatisticsAndCounters) {
  DefineServices();
  const TClient alice = LogOn("alice");
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(Signed(alice, "POST", "root/Calculator.SearchPeople", "[\"ab\"]").OutStatus, 200u);
  ASSERT_EQ(Signed(alice, "POST", "root/NetAuth._contract_").OutStatus, 200u);
  ASSERT_EQ(Signed(alice, "POST", "root/Calculator.Add", "bad").OutStatus, 406u);
  const TServiceMethodStats s = server.Services("Calculator")->Stats(0);
  // Only the three successful SearchPeople calls are counted. Input is 3 × 6 bytes of ["ab"] (18),
  // and output is 3 × 37 bytes of the answer (111).
  EXPECT_EQ(s.Count, 3u);
  EXPECT_EQ(s.InputBytes, 3 * RawUTF8("[\"ab\"]").size());
  EXPECT_EQ(s.OutputBytes, 3 * RawUTF8("{\"result\":[\"[{\\\"userid\\\":\\\"ab1\\\"}]\"]}").size());
  EXPECT_GE(s.MaxMicroSec, s.MinMicroSec);
  // Method 2 is Add, whose one call was refused with 406 and so never counted.
  EXPECT_EQ(server.Services("Calculator")->Stats(2).Count, 0u);  // refused calls do not count
  // The server counter counts every routed interface call: three SearchPeople calls, the
  // _contract_ call and the refused Add call make 5.
  EXPECT_EQ(server.Stats().ServiceInterface, 5u);
  const TSQLRestURIParams stat = Signed(alice, "GET", "root/Stat?withinterfaces=1");
  ASSERT_EQ(stat.OutStatus, 200u);
  EXPECT_NE(stat.OutBody.find("\"ServiceInterface\":5"), RawUTF8::npos) << stat.OutBody;
  EXPECT_NE(stat.OutBody.find("\"interfaces\":[{\"Calculator.SearchPeople\":{\"count\":3,"),
            RawUTF8::npos)
      << stat.OutBody;
  // The interfaces list has no entry for Add, which never completed a call.
  EXPECT_EQ(stat.OutBody.find("{\"Calculator.Add\":"), RawUTF8::npos) << stat.OutBody;
  // Without the interface level nothing is timed.
  server.StatLevels.Exclude(mlInterfaces);
  ASSERT_EQ(Signed(alice, "POST", "root/Calculator.SearchPeople", "[\"ab\"]").OutStatus, 200u);
  EXPECT_EQ(server.Services("Calculator")->Stats(0).Count, 3u);
  // A session's keep-alive renews nothing: no service keeps instances per session.
  const TSQLRestURIParams ping = Signed(alice, "POST", "root/CacheFlush/_ping_");
  // _ping_ reports 0 because no registered service keeps instances per session.
  EXPECT_EQ(ping.OutBody, "{\"count\":0}");
}

TEST_F(InterfaceServicesTest, CallLogLineKeepsSecretsOut) {
  DefineServices();
  const TClient alice = LogOn("alice");
  // Drops whatever earlier calls logged, so only this test's lines are inspected.
  TLogCapture::Instance().Take();
  ASSERT_EQ(Signed(alice, "POST", "root/Calculator.SearchPeople", "[\"ab\"]").OutStatus, 200u);
  const RawUTF8 secret = "5EBF29019961597969";
  const TSQLRestURIParams r =
      Signed(alice, "POST", "root/NetAuth.SubmitPass", "[\"alice\",\"" + secret + "\",\"K\"]");
  ASSERT_EQ(r.OutBody, "{\"result\":[true]}");
  EXPECT_EQ(Seen().Password, secret);
  // The query form, in both route forms, signed and with a signature that fails.
  for (const char* path : {"root/NetAuth/SubmitPass", "root/netauth.submitpass"}) {
    const RawUTF8 url = RawUTF8(path) + "?userid=" + secret + "&password=" + secret;
    EXPECT_EQ(Signed(alice, "GET", url).OutBody, "{\"result\":[false]}") << path;
    // A signature that fails is refused with 403 before any service runs, and the checks below
    // show that even then the query values are not logged.
    EXPECT_EQ(Call("GET", url + "&session_signature=0000000200000000ffffffff").OutStatus, 403u);
  }
  bool calculatorLine = false, submitLine = false;
  for (const std::string& line : TLogCapture::Instance().Take()) {
    // SearchPeople is logged with its interface name and its input, while SubmitPass is logged
    // with its option tag in place of its arguments.
    if (line.find("ICalculator.SearchPeople[\"ab\"]") != std::string::npos) calculatorLine = true;
    if (line.find("NetAuth.SubmitPass{optNoLogInput}") != std::string::npos) submitLine = true;
    // The secret must appear in no line, whether it came from the body, from either query route,
    // or from the refused request.
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_TRUE(calculatorLine);
  EXPECT_TRUE(submitLine);
}

TEST_F(InterfaceServicesTest, SetOptionsRefusesUnknownMethods) {
  TServiceFactoryServer* calc = server.ServiceDefine<TCalculator, ICalculator>(sicShared);
  try {
    // A name that matches no method throws, and nothing is applied.
    calc->SetOptions({"Nope"}, {optNoLogInput});
    ADD_FAILURE();
  } catch (const EServiceException& e) {
    EXPECT_EQ(std::string(e.what()), "TServiceFactoryServer.SetOptions(): unknown method Nope");
  }
  // An empty method list applies the options to all seven methods.
  calc->SetOptions({}, {optNoLogInput, optNoLogOutput});
  for (int i = 0; i < 7; i++) EXPECT_TRUE(calc->Execution(i).Options.Has(optNoLogInput)) << i;
  // Passing false removes the listed options. The name matches in any case, and removing one
  // option leaves the other in place.
  calc->SetOptions({"add"}, {optNoLogInput}, false);
  EXPECT_FALSE(calc->Execution(2).Options.Has(optNoLogInput));
  EXPECT_TRUE(calc->Execution(2).Options.Has(optNoLogOutput));
}

// ---------------------------------------------------------------------------------------------
// Interfaces that clients publish with their contract check

TEST_F(InterfaceServicesTest, ContractBodyPublishesClientInterfaces) {
  // A _contract_ call can carry a client's public address and the service names it offers. The
  // server records such entries, and Stat?findservice= returns them.
  DefineServices();
  const TClient alice = LogOn("alice");
  const TClient sam = LogOn("sam");
  const RawUTF8 hash = "{\"result\":[" + server.Services("NetAuth")->ContractHash() + "]}";
  struct {
    const char* body;
    // An entry is recorded only when the address is non-empty and at least one name is given.
    // Malformed JSON or a bare array adds nothing.
    bool listed;  // whether an entry is recorded
  } bodies[] = {
      {"", false},
      {"[]", false},
      {"{\"PublicURI\":{\"Address\":\"10.0.0.5\",\"Port\":\"888\",\"Root\":\"cli\"},"
       "\"Names\":[\"Calculator\",\"Chat\"]}",
       true},
      // The parameters form, a number as port; replaces nothing (another address).
      {"[{\"publicuri\":{\"address\":\"h2\",\"port\":81,\"root\":\"r\"},\"names\":[\"Chat\"]}]",
       true},
      {"{\"PublicURI\":{\"Address\":\"\"},\"Names\":[\"X\"]}", false},  // no address
      {"{\"PublicURI\":{\"Address\":\"h3\"},\"Names\":[]}", false},     // no names
      {"{\"PublicURI\":", false},                                       // malformed
      {"[1]", false},
  };
  for (const auto& b : bodies) {
    // The contract check answers the same whatever the body holds.
    const TSQLRestURIParams r = Signed(alice, "POST", "root/NetAuth._contract_", b.body);
    EXPECT_EQ(r.OutStatus, 200u) << b.body;
    // Recording an entry never changes the answer: every body gets the same hash back.
    EXPECT_EQ(r.OutBody, hash) << b.body;
  }
  const RawUTF8 first =
      "{\"PublicURI\":{\"Address\":\"10.0.0.5\",\"Port\":\"888\",\"Root\":\"cli\"},"
      "\"Names\":[\"Calculator\",\"Chat\"]}";
  // The second entry comes back normalised: capitalised keys, and the numeric port 81 stored as
  // the text "81".
  const RawUTF8 second =
      "{\"PublicURI\":{\"Address\":\"h2\",\"Port\":\"81\",\"Root\":\"r\"},"
      "\"Names\":[\"Chat\"]}";
  struct {
    const char* query;
    RawUTF8 json;
  } finds[] = {
      {"findservice=calculator", "[" + first + "]"},
      {"findservice=Chat", "[" + first + "," + second + "]"},
      {"findservice=*", "[" + first + "," + second + "]"},
      {"findservice=Nothing", "[]"},
  };
  for (const auto& f : finds) {
    const TSQLRestURIParams r = Signed(sam, "GET", RawUTF8("root/Stat?") + f.query);
    EXPECT_EQ(r.OutStatus, 200u) << f.query;
    EXPECT_EQ(r.OutBody, f.json) << f.query;
  }
  // A client registering again from the same address replaces its entry.
  ASSERT_EQ(Signed(alice, "POST", "root/Calculator._contract_",
                   "{\"PublicURI\":{\"Address\":\"10.0.0.5\",\"Port\":\"888\",\"Root\":\"cli\"},"
                   "\"Names\":[\"Other\"]}")
                .OutStatus,
            200u);
  EXPECT_EQ(Signed(sam, "GET", "root/Stat?findservice=Calculator").OutBody, "[]");
  // The replacement is listed after the second entry, so the new entry comes after the others
  // rather than keeping the old place.
  EXPECT_EQ(Signed(sam, "GET", "root/Stat?findservice=*").OutBody,
            "[" + second +
                ",{\"PublicURI\":{\"Address\":\"10.0.0.5\",\"Port\":\"888\",\"Root\":\"cli\"},"
                "\"Names\":[\"Other\"]}]");
}

TEST(ServicesPublishedInterfacesList, ExpiredEntriesAreSkippedAndDropped) {
  // With a zero lifetime every entry is already expired. Registering still succeeds, but expired
  // entries are never returned.
  TServicesPublishedInterfacesList list(std::chrono::milliseconds(0));
  EXPECT_TRUE(list.RegisterFromClientJSON(
      "{\"PublicURI\":{\"Address\":\"a\",\"Port\":\"1\",\"Root\":\"r\"},\"Names\":[\"X\"]}"));
  EXPECT_EQ(list.FindServiceAsJSON("X"), "[]");
  EXPECT_EQ(list.FindServiceAsJSON("*"), "[]");
}

// ---------------------------------------------------------------------------------------------
// Enumerations, dynamic arrays and wide strings

enum TColor : uint8_t { cRed, cGreen, cBlue };
// cBlue is declared as the last member, so ordinals past it (3 and up), and negative ones, are
// refused as arguments.
TSQL_ENUM(TColor, cBlue)

}  // namespace
// An explicit specialization must be declared in the template's own namespace, which is why the
// anonymous namespace is closed around it. It gives vectors of TColor the description
// "TColorDynArray".
template <>
inline constexpr const char* kServiceDynArrayName<TColor> = "TColorDynArray";
namespace {

// Covers enumerations, dynamic arrays of several element types, and UTF-16 strings, both as inputs
// and as outputs.
class IKinds {
 public:
  virtual ~IKinds() = default;
  virtual TColor Next(TColor color, int32_t step) = 0;
  virtual std::vector<int64_t> Doubled(const std::vector<int32_t>& values) = 0;
  // words is read and reversed in place (var), while colors is only written (out). The answer
  // holds both, then the count.
  virtual int32_t Words(std::vector<RawUTF8>& words, std::vector<TColor>& colors) = 0;
  virtual std::u16string Wide(const std::u16string& text, int32_t& units) = 0;
  // clang-format off
  TSQL_INTERFACE(IKinds, "{3F1C2B7A-5D44-4E1B-9C0A-7B6E2D1F8A93}",
                 TSQL_METHOD(Next, "color", "step"),
                 TSQL_METHOD(Doubled, "values"),
                 TSQL_METHOD(Words, "words", OutArg("colors")),
                 TSQL_METHOD(Wide, "text", OutArg("units")))
  // clang-format on
};

class TKinds : public IKinds {
 public:
  TColor Next(TColor color, int32_t step) override {
    // Wraps modulo the three colours. For example, 1 + 1 gives 2, and 2 + 2 = 4 gives 4 % 3 = 1.
    return static_cast<TColor>((static_cast<int32_t>(color) + step) % 3);
  }
  std::vector<int64_t> Doubled(const std::vector<int32_t>& values) override {
    std::vector<int64_t> result;
    // Each value is widened to 64 bits before doubling, so 2147483647 becomes 4294967294 instead
    // of overflowing.
    for (int32_t v : values) result.push_back(int64_t{v} * 2);
    return result;
  }
  int32_t Words(std::vector<RawUTF8>& words, std::vector<TColor>& colors) override {
    // The count is taken before the vector is modified.
    const auto count = static_cast<int32_t>(words.size());
    std::reverse(words.begin(), words.end());
    // One cBlue (ordinal 2) per word. Two words therefore give [2,2].
    colors.assign(words.size(), cBlue);
    return count;
  }
  std::u16string Wide(const std::u16string& text, int32_t& units) override {
    // units counts UTF-16 code units. For example, "hé😀" has 4, because the emoji is a surrogate
    // pair.
    units = static_cast<int32_t>(text.size());
    return text + text;
  }
};

TEST(InterfaceFactory, EnumArrayAndWideArguments) {
  const TInterfaceFactory& f = TInterfaceFactory::Get<IKinds>();
  struct {
    int method;
    int arg;
    const char* type;
    TServiceMethodValueType kind;
  } cases[] = {
      {0, 1, "TColor", smvEnum},
      {0, 3, "TColor", smvEnum},
      {1, 1, "TIntegerDynArray", smvDynArray},
      {1, 2, "TInt64DynArray", smvDynArray},
      {2, 1, "TRawUTF8DynArray", smvDynArray},
      {2, 2, "TColorDynArray", smvDynArray},
      {3, 1, "utf8", smvWideString},
      {3, 3, "utf8", smvWideString},
  };
  for (const auto& c : cases) {
    const TServiceMethodArgument& a = f.Methods()[c.method].Args[c.arg];
    EXPECT_EQ(a.ArgTypeName, c.type) << c.method << "/" << c.arg;
    EXPECT_EQ(a.ValueType, c.kind) << c.method << "/" << c.arg;
  }
  EXPECT_NE(f.Contract().find("{\"argument\":\"color\",\"direction\":\"in\",\"type\":\"TColor\"}"),
            RawUTF8::npos)
      << f.Contract();
  EXPECT_NE(f.Contract().find("{\"argument\":\"words\",\"direction\":\"both\",\"type\":"
                              "\"TRawUTF8DynArray\"}"),
            RawUTF8::npos)
      << f.Contract();
}

TEST_F(InterfaceServicesTest, EnumArrayAndWideValues) {
  server.ServiceDefine<TKinds, IKinds>(sicShared)->AllowAll();
  const TClient alice = LogOn("alice");
  struct {
    const char* verb;
    const char* url;
    const char* body;
    uint32_t status;
    const char* answer;
  } cases[] = {
      // Enumerations travel as their ordinal.
      {"POST", "root/Kinds.Next", "[1,1]", 200, "{\"result\":[2]}"},
      {"POST", "root/Kinds.Next", "{\"STEP\":2}", 200, "{\"result\":[2]}"},
      {"GET", "root/Kinds/Next?color=2&step=2", "", 200, "{\"result\":[1]}"},
      {"GET", "root/Kinds/Next?step=1", "", 200, "{\"result\":[1]}"},  // color defaults to 0
      {"POST", "root/Kinds.Next", "[null,1]", 200, "{\"result\":[1]}"},
      {"POST", "root/Kinds.Next", "[3,0]", 406, nullptr},  // past the last member
      {"POST", "root/Kinds.Next", "[-1,0]", 406, nullptr},
      {"POST", "root/Kinds.Next", "[\"cRed\",0]", 406, nullptr},
      // Dynamic arrays as JSON arrays.
      {"POST", "root/Kinds.Doubled", "[[1,-2,2147483647]]", 200,
       "{\"result\":[[2,-4,4294967294]]}"},
      {"POST", "root/Kinds.Doubled", "{\"values\":[]}", 200, "{\"result\":[[]]}"},
      {"POST", "root/Kinds.Doubled", "[null]", 200, "{\"result\":[[]]}"},
      {"GET", "root/Kinds/Doubled?values=%5B3%2C4%5D", "", 200, "{\"result\":[[6,8]]}"},
      {"GET", "root/Kinds/Doubled", "", 200, "{\"result\":[[]]}"},  // default []
      {"GET", "root/Kinds/Doubled?values=3,4", "", 406, nullptr},
      {"POST", "root/Kinds.Doubled", "[3]", 406, nullptr},
      {"POST", "root/Kinds.Doubled", "[[1,\"2\"]]", 406, nullptr},
      {"POST", "root/Kinds.Doubled", "[[1,[2]]]", 406, nullptr},
      {"POST", "root/Kinds.Doubled", "[[1,2]", 406, nullptr},
      {"POST", "root/Kinds.Words", "[[\"a\",\"b\\\"c\"]]", 200,
       "{\"result\":[[\"b\\\"c\",\"a\"],[2,2],2]}"},
      {"GET", "root/Kinds/Words?words=%5B%22x%22%5D", "", 200, "{\"result\":[[\"x\"],[2],1]}"},
      {"POST", "root/Kinds.Words", "[[1]]", 200, "{\"result\":[[\"1\"],[2],1]}"},  // as text
      {"POST", "root/Kinds.Words", "[[{}]]", 406, nullptr},
      {"POST", "root/Kinds.Words", "[\"a\"]", 406, nullptr},
      // Wide strings: UTF-8 on the wire, UTF-16 code units in the method.
      {"POST", "root/Kinds.Wide", "[\"h\\u00e9\\ud83d\\ude00\"]", 200,
       "{\"result\":[4,\"h\xc3\xa9\xf0\x9f\x98\x80h\xc3\xa9\xf0\x9f\x98\x80\"]}"},
      {"GET", "root/Kinds/Wide?text=%C3%A9", "", 200, "{\"result\":[1,\"\xc3\xa9\xc3\xa9\"]}"},
      {"GET", "root/Kinds/Wide", "", 200, "{\"result\":[0,\"\"]}"},
      {"POST", "root/Kinds.Wide", "[12]", 200, "{\"result\":[2,\"1212\"]}"},
  };
  for (const auto& c : cases) {
    const TSQLRestURIParams r = Signed(alice, c.verb, c.url, c.body);
    EXPECT_EQ(r.OutStatus, c.status) << c.url << " " << c.body << " " << r.OutBody;
    if (c.answer) {
      EXPECT_EQ(r.OutBody, c.answer) << c.url << " " << c.body;
    }
  }
}

// Each broken UTF-8 sequence (bad lead byte, truncated sequence, overlong form or encoded
// surrogate) becomes one U+FFFD. An embedded NUL survives in both directions because the lengths
// are given explicitly.
TEST(ServiceWideText, ConversionsKeepCharactersAndReplaceBrokenOnes) {
  struct {
    std::string utf8;
    std::u16string utf16;
    std::string back;  // UTF-8 of the UTF-16 form
  } cases[] = {
      {"abc", u"abc", "abc"},
      {"\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       u"a\uFFFDb",
       "a\xef\xbf\xbd"
       "b"},                                        // invalid lead byte
      {"\xc3", u"\uFFFD", "\xef\xbf\xbd"},          // truncated
      {"\xc0\xaf", u"\uFFFD", "\xef\xbf\xbd"},      // overlong
      {"\xed\xa0\x80", u"\uFFFD", "\xef\xbf\xbd"},  // encoded surrogate
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_detail::UTF8ToUTF16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(service_detail::UTF16ToUTF8(c.utf16), c.back) << c.utf8;
  }
  // An unpaired surrogate cannot be written as UTF-8.
  EXPECT_EQ(service_detail::UTF16ToUTF8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace tarkun
