// Remote requests are the server's whole attack surface: any verb, target and body handed to
// URI() must be answered without a fault, and no answer may carry a stored password hash
// unless the request itself held it.
//
// Input layout: byte 0 picks the verb; the rest is "<path and query>\n<body>" (the path is put
// after "root/").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "orm/orm.h"
#include "storage/storage.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace tarkun;

class TFuzzPeople : public TSQLRecord {
 public:
  RawUTF8 Name;
  int32_t Age = 0;
  RawUTF8 Data;
  // clang-format off
  TSQL_RECORD(TFuzzPeople, TSQLRecord,
              TSQL_FIELD(Name, sftUTF8Text),
              TSQL_FIELD(Age, sftInteger),
              TSQL_FIELD(Data, sftBlob))
  // clang-format on
};

// A service with every argument kind and direction: its parameters come straight from the
// request.
class IFuzzCalc {
 public:
  virtual ~IFuzzCalc() = default;
  virtual RawUTF8 Mix(const RawUTF8& text, int32_t i, uint32_t c, int64_t q, double d, bool b,
                      TCurrency64 money, RawUTF8& both, int64_t& out) = 0;
  virtual TRawByteString Bytes(const TRawByteString& bytes, const RawJSON& json,
                               const TSystemString& ansi, RawJSON& copy) = 0;
  // clang-format off
  TSQL_INTERFACE(IFuzzCalc, "{0F0E0D0C-0B0A-0908-0706-050403020100}",
                 TSQL_METHOD(Mix, "text", "i", "c", "q", "d", "b", "money", "both",
                             OutArg("out")),
                 TSQL_METHOD(Bytes, "bytes", "json", "ansi", OutArg("copy")))
  // clang-format on
};

class TFuzzCalc : public IFuzzCalc {
 public:
  RawUTF8 Mix(const RawUTF8& text, int32_t i, uint32_t c, int64_t q, double d, bool b,
              TCurrency64 money, RawUTF8& both, int64_t& out) override {
    both += text;
    out = q + i + c + money.Value + (b ? 1 : 0);
    return text + std::to_string(d);
  }
  TRawByteString Bytes(const TRawByteString& bytes, const RawJSON& json, const TSystemString& ansi,
                       RawJSON& copy) override {
    copy = json;
    return bytes + ansi;
  }
};

constexpr std::string_view kHash =
    "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";

struct TFuzzServer {
  TFuzzServer()
      : Model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(), &TFuzzPeople::Class()}),
        Server(Model, false) {
    Server.CreateMissingTables();
    Server.SetAcquireExecutionLockedTimeOut(execORMWrite, 0);
    for (int i = 0; i < 3; i++) {
      TFuzzPeople p;
      p.Name = "n" + std::to_string(i);
      p.Age = i;
      Server.Add(p);
    }
    TSQLAuthUser u;
    u.LogonName = "admin";
    u.PasswordHashHexa = RawUTF8(kHash);
    Server.Add(u);
    // Everything a client may be granted, except free SQL that could drop the tables.
    Rights = FULL_ACCESS_RIGHTS;
    Rights.AllowRemoteExecute.Exclude(reSQL);
    Rights.AllowRemoteExecute.Include(reUrlEncodedSQL).Include(reUrlEncodedDelete);
    Server.ServiceDefine<TFuzzCalc, IFuzzCalc>(sicShared)->AllowAll();
  }
  TSQLModel Model;
  TSQLRestServerDB Server;
  TSQLAccessRights Rights;
};

TFuzzServer& FuzzServer() {
  static auto* server = new TFuzzServer;  // deliberately leaked: one database for every input
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  static const char* const kVerbs[] = {"GET",   "POST", "PUT",   "DELETE", "LOCK", "UNLOCK",
                                       "BEGIN", "END",  "ABORT", "STATE",  "HEAD", "get"};
  TFuzzServer& f = FuzzServer();
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The server keeps what earlier inputs wrote, and the fuzzer learns the hash from the check
  // below: an input that carries the hash text itself (plain or percent-encoded) could store it
  // in a row that a later answer shows. Such inputs are skipped, so that the hash in an answer
  // can only come from the user table.
  if (fuzz::CarriesSecret(input, kHash)) return 0;
  const size_t nl = input.find('\n');
  TSQLRestURIParams call;
  call.Method = kVerbs[data[0] % (sizeof(kVerbs) / sizeof(kVerbs[0]))];
  call.Url = "root/" + std::string(input.substr(0, nl));
  if (nl != std::string_view::npos) call.InBody = std::string(input.substr(nl + 1));
  call.RestAccessRights = &f.Rights;
  f.Server.URI(call);
  if (call.OutStatus < 100 || call.OutStatus > 599) std::abort();
  if (call.OutBody.find(kHash) != std::string::npos) std::abort();
  // A transaction left open by one input would stall the next ones' writes.
  if (f.Server.TransactionActiveSession() != 0) {
    TSQLRestAcquireExecutionGuard lock(f.Server.AcquireExecution(execORMWrite));
    f.Server.RollBack(f.Server.TransactionActiveSession());
  }
  return 0;
}
