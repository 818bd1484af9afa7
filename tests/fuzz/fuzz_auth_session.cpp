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
    const RawUTF8 nonce = Member(Get("root/auth?UserName=fuzz"), "result");
    const RawUTF8 cn = BinToHexLower(TAESPRNG::Main().FillRandom(32));
    Salt = Member(Get("root/auth?UserName=fuzz&Password=" +
                      TSQLRestServerAuthenticationDefault::ComputeProof("root", nonce, cn, "fuzz",
                                                                        Hash) +
                      "&ClientNonce=" + cn),
                  "result");
    if (Salt.empty()) std::abort();
    ID = static_cast<uint32_t>(std::strtoul(Salt.c_str(), nullptr, 10));
    Key = crc32zlib(0, Salt + Hash);
  }
  RawUTF8 Get(const RawUTF8& url) {
    TSQLRestURIParams call;
    call.Method = "GET";
    call.Url = url;
    call.RestAccessRights = &SUPERVISOR_ACCESS_RIGHTS;
    Server.URI(call);
    return call.OutBody;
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
  static const char* const kVerbs[] = {"GET", "POST", "PUT", "DELETE", "LOCK", "BEGIN", "ABORT", "get"};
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
  if (sign) {
    const RawUTF8 ts = Hex8(0x1000);  // never below the window: every signed input uses it
    call.Url += (call.Url.find('?') == RawUTF8::npos ? "?" : "&");
    const uint32_t crc = crc32zlib(crc32zlib(f.Key, ts), call.Url.substr(0, call.Url.size() - 1));
    call.Url += "session_signature=" + Hex8(f.ID) + ts + Hex8(crc);
  }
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
