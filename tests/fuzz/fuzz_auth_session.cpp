// Signed URLs and logon requests come from anyone: whatever the text after "root/", the server
// answers without a fault, and no answer carries the session's private key or a password hash.
//
// Input layout: byte 0 picks the verb and whether the URL is signed with the real session key
// (bit 7); the rest is "<path and query>\n<body>" (the path is put after "root/").
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orm/orm.h"
#include "storage/storage.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/signed_uri.h"

namespace {

using namespace tarkun;

struct TFuzzServer {
  TFuzzServer() : Model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class()}), Server(Model, true) {
    Server.CreateMissingTables();
    TSQLAuthGroup g;
    g.Ident = "Fuzz";
    g.SessionTimeout = 100000;
    TSQLAccessRights readOnly;
    readOnly.Edit(0, true, false, false, false);
    g.SetSQLAccessRights(readOnly);
    TSQLAuthUser u;
    u.LogonName = "fuzz";
    u.PasswordHashHexa = TSQLAuthUser::ComputeHashedPassword("fuzz-pw");
    u.GroupRights = Server.Add(g);
    Server.Add(u);
    Hash = u.PasswordHashHexa;
    LogOn();
  }
  void LogOn() {
    const test::TClientSession s =
        test::LogOnThrough([this](const RawUTF8& url) { return Get(url); }, "fuzz", Hash);
    if (s.Salt.empty()) std::abort();
    Salt = s.Salt;
    ID = s.ID;
    Key = s.Key;
  }
  TSQLRestURIParams Get(const RawUTF8& url) {
    TSQLRestURIParams call;
    call.Method = "GET";
    call.Url = url;
    call.RestAccessRights = &SUPERVISOR_ACCESS_RIGHTS;
    Server.URI(call);
    return call;
  }
  TSQLModel Model;
  TSQLRestServerDB Server;
  RawUTF8 Hash, Salt;
  uint32_t ID = 0, Key = 0;
};

TFuzzServer& FuzzServer() {
  static auto* server = new TFuzzServer;  // deliberately leaked: one database for every input
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  static const char* const kVerbs[] = {"GET",  "POST",  "PUT",   "DELETE",
                                       "LOCK", "BEGIN", "ABORT", "get"};
  TFuzzServer& f = FuzzServer();
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The secrets the checks below look for are learnt by the fuzzer from those checks: inputs
  // that carry them are skipped (fuzz_support.h), so a secret in an answer is a real leak.
  const RawUTF8 privateKey = f.Salt.substr(f.Salt.find('+') + 1);
  if (fuzz::CarriesSecret(input, privateKey) || fuzz::CarriesSecret(input, f.Hash)) return 0;
  const size_t nl = input.find('\n');
  TSQLRestURIParams call;
  call.Method = kVerbs[data[0] % (sizeof(kVerbs) / sizeof(kVerbs[0]))];
  call.Url = "root/" + std::string(input.substr(0, nl));
  const bool sign = (data[0] & 0x80) != 0;
  // Every signed input has the same time stamp, never below the window.
  if (sign) call.Url = test::SignURL(call.Url, f.ID, f.Key, uint64_t{0x1000} << 8);
  if (nl != std::string_view::npos) call.InBody = std::string(input.substr(nl + 1));
  call.RestAccessRights = &SUPERVISOR_ACCESS_RIGHTS;
  f.Server.URI(call);
  if (call.OutStatus < 100 || call.OutStatus > 599) std::abort();
  if (call.OutBody.find(privateKey) != RawUTF8::npos) std::abort();
  if (call.OutBody.find(f.Hash) != RawUTF8::npos) std::abort();
  // A logout in the input closes the session: open it again for the next inputs.
  if (!f.Server.Sessions()->Exists(f.ID)) f.LogOn();
  // A transaction left open by one input would stall the next ones' writes.
  if (f.Server.TransactionActiveSession() != 0) {
    TSQLRestAcquireExecutionGuard lock(f.Server.AcquireExecution(execORMWrite));
    f.Server.RollBack(f.Server.TransactionActiveSession());
  }
  return 0;
}
