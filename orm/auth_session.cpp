// Sessions of the REST server: ID allocation, the logon handshake, signed-URL lookup, expiry
// and logout.
#include "orm/auth_session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include <openssl/crypto.h>

#include "core/core.h"

namespace tarkun {

namespace {

// A (user, ClientNonce) pair is remembered by at most this many bytes of the client nonce: the
// proof covers the whole nonce, so a replay carries the same prefix.
constexpr size_t kUsedNonceKeyMax = 64;

// Milliseconds from the steady clock, which never jumps with wall-clock changes. SetSettings
// installs it when no TickCount64 is given, so session expiry and LastAccess64 are measured on
// this scale.
uint64_t SteadyTickCount64() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Returns the value 0..15 of one hexadecimal digit in either case, or -1 for any other character;
// the hex readers below rely on that -1 to reject bad input.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 8 hexadecimal digits, most significant first.
bool HexToCardinal(std::string_view digits, uint32_t& value) {
  if (digits.size() != 8) return false;
  uint32_t v = 0;
  for (char c : digits) {
    const int h = HexDigit(c);
    if (h < 0) return false;
    // Each digit shifts the earlier ones up by four bits: "0000002A" gives 0x2A = 42. The result
    // is stored in `value` only when all eight digits are valid.
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  value = v;
  return true;
}

bool IsHex64(std::string_view text) {
  // Accepts a stored password hash only when it is exactly 64 hexadecimal digits, upper or lower
  // case; Auth rejects any other value before computing a proof.
  if (text.size() != 64) return false;
  for (char c : text)
    if (HexDigit(c) < 0) return false;
  return true;
}

RawUTF8 DefaultProgramName() {
  char path[4096];
  // readlink writes no terminating zero, so only the returned length n is used. If readlink fails
  // or returns nothing, a fixed name is returned instead.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "vardex3";
  std::string_view p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  // Keeps only the base name, so "/usr/bin/app" gives "app".
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return RawUTF8(p);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building blocks

TSessionIDAllocator::TSessionIDAllocator(uint32_t seed) : fCounter(seed) {}

uint32_t TSessionIDAllocator::RandomSeed() {
  uint32_t seed = 0;
  TAESPRNG::Main().FillRandom(&seed, sizeof(seed));
  // Seeds with the top bit set are moved down by 2147483647, so 0x80000000 becomes 1 and
  // 0xFFFFFFFF becomes 2147483648. The counter therefore starts at or below 2^31, and the first
  // Next() wraps it if it is already at or above 2147483647.
  if (seed & 0x80000000u) seed -= 2147483647u;
  return seed;
}

uint32_t TSessionIDAllocator::Next() {
  // Once the counter reaches 2147483647 it restarts at 10. Jumping from 75 straight to 78 skips
  // counters 76 and 77, whose IDs would be 76^77 = 1 and 77^77 = 0.
  if (fCounter >= 2147483647u)
    fCounter = 10;
  else if (fCounter == 75)
    fCounter = 78;
  else
    fCounter++;
  // The XOR scrambles consecutive counters into non-consecutive IDs, for example 10^77 = 71.
  // SessionCreate still loops past reserved and already-used IDs.
  return fCounter ^ 77u;
}

// A random key per instance: two servers built this way hand out different nonces for the same
// period.
TServerNonce::TServerNonce() { TAESPRNG::Main().FillRandom(fKey.data(), fKey.size()); }

// With a given key, two instances produce the same nonce for the same period.
TServerNonce::TServerNonce(const THash128& key) : fKey(key) {}

RawUTF8 TServerNonce::Nonce(int64_t unixSeconds, bool previous) const {
  uint32_t period = Period(unixSeconds);
  if (previous) period--;
  // The period number is hashed as four little-endian bytes. With `previous`, the period before is
  // used, so a proof computed just before a period change still matches.
  const uint8_t bytes[4] = {static_cast<uint8_t>(period), static_cast<uint8_t>(period >> 8),
                            static_cast<uint8_t>(period >> 16),
                            static_cast<uint8_t>(period >> 24)};
  THash256 digest;
  HMAC_SHA256(fKey.data(), fKey.size(), bytes, sizeof(bytes), digest);
  return SHA256DigestToString(digest);
}

RawUTF8 BinToHexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two lower-case digits, high nibble first: 0xAB gives "ab". SessionCreate
  // uses this to turn 32 random bytes into a 64-character PrivateKey.
  RawUTF8 result(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); i++) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    result[i * 2] = kHex[b >> 4];
    result[i * 2 + 1] = kHex[b & 15];
  }
  return result;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Different lengths return at once; for equal lengths CRYPTO_memcmp takes the same time wherever
  // the first differing byte is.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

RawUTF8 UrlForLog(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) {
    if (url.find('=') == std::string_view::npos) return RawUTF8(url);
    // A query without its path.
    RawUTF8 masked = UrlForLog("?" + RawUTF8(url));
    return masked.substr(1);
  }
  // The path and the '?' are copied unchanged; from there each "name=value" pair is masked
  // separately.
  RawUTF8 result(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) result += '&';
    first = false;
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    // A Password value is replaced whole: "x?Password=abc&b=1" is logged as "x?Password=***&b=1".
    if (eq != std::string_view::npos && IdemPropNameU(name, "Password")) {
      result.append(name).append("=***");
    } else if (eq != std::string_view::npos && IdemPropNameU(name, "session_signature")) {
      const std::string_view digits = pair.substr(eq + 1);
      // The first 16 digits are kept, which are the session ID and timestamp read by the
      // signed-URI scheme; everything after them, including its 8-digit signature, becomes
      // "********".
      result.append(pair.substr(0, eq + 1)).append(digits.substr(0, 16));
      if (digits.size() > 16) result.append("********");
    } else {
      result.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// TAuthSession

void TAuthSession::WriteJSON(TTextWriter& w, bool open) const {
  // Writes the session as one JSON object. A missing User or Group writes an empty name or an ID
  // of 0.
  w.AddShort("{\"ID\":");
  w.AddJSONString(ID);
  w.AddShort(",\"UserName\":");
  w.AddJSONString(User ? User->LogonName : RawUTF8());
  w.AddShort(",\"UserID\":");
  w.Add(static_cast<int64_t>(User ? User->ID : 0));
  w.AddShort(",\"GroupID\":");
  w.Add(static_cast<int64_t>(Group ? Group->ID : 0));
  w.AddShort(",\"TimeoutMS\":");
  w.AddQ(TimeOutMs);
  w.AddShort(",\"RemoteIP\":");
  w.AddJSONString(RemoteIP);
  // With `open` the object is left unclosed, so WriteSessions can append more members and close it
  // itself.
  if (!open) w.Add('}');
}

// ---------------------------------------------------------------------------------------------
// Schemes

bool TSQLRestServerAuthentication::AuthSessionRelease(TSQLRestServerURIContext& ctxt) {
  // Returning false means this is no logout, and Auth goes on to the logon handshake.
  const RawUTF8 userName = ctxt.GetInputUTF8OrVoid("UserName");
  if (userName.empty()) return false;
  const int64_t decimal = ctxt.GetInputIntOrVoid("Session");
  // The decimal Session input is used only when it fits in 1..UINT32_MAX; otherwise the
  // hexadecimal SessionHex input is tried.
  uint32_t id = decimal > 0 && decimal <= UINT32_MAX ? static_cast<uint32_t>(decimal) : 0;
  if (id == 0) id = ctxt.GetInputHexaOrVoid("SessionHex");
  if (id == 0) return false;
  // Only the session this request was signed for, by its own user; anything else stays 400.
  if (id == ctxt.Session && ctxt.Session > CONST_AUTHENTICATION_NOT_USED &&
      ctxt.SessionUserName == userName) {
    // Success is reported only when the request was signed for this very session by this user. Any
    // other release request still returns true, so no logon is attempted, but it gets no success
    // answer.
    fSessions.SessionDelete(id, &ctxt);
    ctxt.Success();
  }
  // Returning true marks the request as handled, whether or not a session was deleted.
  return true;
}

std::unique_ptr<TSQLAuthUser> TSQLRestServerAuthentication::GetUser(
    TSQLRestServerURIContext& ctxt, const RawUTF8& userName) {
  // Returns null when the model has no table derived from TSQLAuthUser, when no user is found, or
  // when CanUserLog refuses.
  TSQLRestServer& server = fSessions.Server();
  const int tableIndex = server.Model().GetTableIndexInheritsFrom(&TSQLAuthUser::Class());
  if (tableIndex < 0) return nullptr;
  const TSQLRecordClass& table = *server.Model().Tables()[tableIndex];
  std::unique_ptr<TSQLAuthUser> user;
  int64_t id = 0;
  // A name of 1 to 18 decimal digits is also read as an ID; 18 digits always fit in int64_t.
  bool digits = !userName.empty() && userName.size() <= 18;
  for (char c : userName)
    if (c < '0' || c > '9') digits = false;
  if (digits) id = std::strtoll(userName.c_str(), nullptr, 10);
  // When OnAuthenticationUserRetrieve is set, it replaces both database lookups and receives the
  // parsed ID, which is 0 for a non-numeric name.
  if (fSessions.OnAuthenticationUserRetrieve) {
    user = fSessions.OnAuthenticationUserRetrieve(server, ctxt, id, userName);
  } else {
    user.reset(static_cast<TSQLAuthUser*>(table.CreateInstance().release()));
    bool found = false;
    // The ID lookup is tried only with saoUserByLogonOrID; when it finds nothing, the name is
    // still looked up as a LogonName.
    if (id > 0 && Options.Has(saoUserByLogonOrID)) found = server.Retrieve(id, *user);
    if (!found) found = server.Retrieve("LogonName=?", {userName}, *user);
    if (!found) user.reset();
  }
  // A returned record whose ID is 0 counts as not found, even when the callback supplied it.
  if (!user || user->ID == 0) {
    TSQLLog::Add()->Log(sllUserAuth, "%.LogonName=% not found", TFormatArg::ClassName(table.Name()),
                        userName);
    return nullptr;
  }
  if (!user->CanUserLog(&ctxt)) {
    TSQLLog::Add()->Log(sllUserAuth, "%.CanUserLog(%) returned FALSE -> rejected",
                        TFormatArg::ClassName(table.Name()), userName);
    return nullptr;
  }
  // The Data blob travels with the session's user object.
  if (const TSQLPropInfo* data = table.RecordProps().Fields.ByName("Data")) {
    RawUTF8 blob;
    if (server.EngineForTable(tableIndex)->EngineRetrieveBlob(tableIndex, user->ID, *data, blob))
      user->Data = std::move(blob);
  }
  return user;
}

bool TSQLRestServerAuthenticationURI::RetrieveSession(TSQLRestServerURIContext& ctxt,
                                                      TAuthSessionAccess& access) {
  const int pos = ctxt.URISessionSignaturePos;
  if (pos <= 0) return false;
  const std::string_view url = ctxt.Call->Url;
  // URISessionSignaturePos is the 1-based position of the '?'. For "root/x?session_signature=…",
  // '?' is at index 6, so pos is 7 and the digits start at 7+18 = 25 = 6+19.
  const size_t start = static_cast<size_t>(pos) + 18;  // past "?session_signature="
  if (url.size() < start + 8) return false;
  uint32_t id;
  if (!HexToCardinal(url.substr(start, 8), id)) return false;
  // This scheme checks no signature: any existing session whose 8-digit ID appears in the URL is
  // accepted.
  return fSessions.Access(id, access, [](TAuthSession&) { return true; });
}

bool TSQLRestServerAuthenticationSignedURI::RetrieveSession(TSQLRestServerURIContext& ctxt,
                                                            TAuthSessionAccess& access) {
  const int pos = ctxt.URISessionSignaturePos;
  if (pos <= 0) return false;
  const std::string_view url = ctxt.Call->Url;
  const size_t start = static_cast<size_t>(pos) + 18;  // past "?session_signature="
  if (url.size() < start + 8) return false;
  const std::string_view digits = url.substr(start);
  uint32_t id, timestamp, signature;
  // The 24 digits are the session ID, the client timestamp and the signature, 8 each.
  if (!HexToCardinal(digits.substr(0, 8), id)) return false;
  // Exactly 24 digits: text after them would be read as inputs without being signed.
  if (digits.size() != 24 || !HexToCardinal(digits.substr(8, 8), timestamp) ||
      !HexToCardinal(digits.substr(16, 8), signature))
    return false;
  // The signed text is everything before the '?': with pos 7 that is the 6 characters "root/x".
  const std::string_view signedPart = url.substr(0, static_cast<size_t>(pos) - 1);
  const std::string_view timestampDigits = digits.substr(8, 8);
  return fSessions.Access(id, access, [&](TAuthSession& session) {
    if (!NoTimestampCoherencyCheck) {
      const uint32_t last = session.LastTimestamp.load();
      // A timestamp more than TimestampCoherencyTicks below the highest one seen is refused. With
      // last = 1000 and 200 ticks, 799 fails and 800 passes. The `last >= TimestampCoherencyTicks`
      // test keeps the subtraction from wrapping.
      if (last != 0 && last >= TimestampCoherencyTicks && timestamp < last - TimestampCoherencyTicks) {
        TSQLLog::Add()->Log(sllUserAuth, "Invalid TimeStamp: expected >=%, got %",
                            last - TimestampCoherencyTicks, timestamp);
        return false;
      }
    }
    // The signature chains crc32zlib over the session's PrivateSaltHash, then the 8 timestamp
    // digits as written, then the signed path. A client holding the same salt hash computes the
    // same value.
    const uint32_t expected =
        crc32zlib(crc32zlib(session.PrivateSaltHash, timestampDigits), signedPart);
    if (expected != signature) {
      // The expected value would let a reader of the log sign this very URL.
      TSQLLog::Add()->Log(sllUserAuth, "Invalid Signature: expected ********, got %",
                          CardinalToHex(signature));
      return false;
    }
    // LastTimestamp only rises: the compare-exchange retries while another request raises it
    // meanwhile, and a lower timestamp leaves it untouched.
    uint32_t last = session.LastTimestamp.load();
    while (timestamp > last && !session.LastTimestamp.compare_exchange_weak(last, timestamp)) {
    }
    return true;
  });
}

RawUTF8 TSQLRestServerAuthenticationDefault::ComputeProof(std::string_view root,
                                                          std::string_view nonce,
                                                          std::string_view clientNonce,
                                                          std::string_view logonName,
                                                          std::string_view passwordHashHexa) {
  // The five parts are hashed back to back with no separators. Auth compares the result with the
  // "Password" input, which carries this proof rather than a plain password.
  TSHA256 sha;
  sha.Update(root);
  sha.Update(nonce);
  sha.Update(clientNonce);
  sha.Update(logonName);
  sha.Update(passwordHashHexa);
  THash256 digest;
  sha.Final(digest);
  return SHA256DigestToString(digest);
}

// A release request is tried first; only when it is not one does the logon handshake run.
bool TSQLRestServerAuthenticationDefault::Auth(TSQLRestServerURIContext& ctxt) {
  if (AuthSessionRelease(ctxt)) return true;
  const RawUTF8 userName = ctxt.GetInputUTF8OrVoid("UserName");
  if (userName.empty()) return false;
  const RawUTF8 clientNonce = ctxt.GetInputUTF8OrVoid("ClientNonce");
  // Step one of the handshake: a ClientNonce of 32 bytes or fewer only returns the current server
  // nonce. A longer nonce means step two, which carries the proof.
  if (clientNonce.size() <= 32) {
    ctxt.Results({fSessions.ServerNonce(false)});
    return true;
  }
  const RawUTF8 password = ctxt.GetInputUTF8OrVoid("Password");
  std::unique_ptr<TSQLAuthUser> user = GetUser(ctxt, userName);
  if (!user) {
    ctxt.AuthenticationFailed(afUnknownUser);
    return true;
  }
  const uint32_t period = TServerNonce::Period(fSessions.UnixTime());
  bool match = false;
  uint32_t matchedPeriod = period;
  // A user whose stored hash is not 64 hex digits can never match, and the reason is logged.
  if (IsHex64(user->PasswordHashHexa)) {
    const RawUTF8& root = fSessions.Server().Model().Root();
    // Both periods are always computed, so the answer time does not tell which one matched.
    const bool current = ConstantTimeEquals(
        ComputeProof(root, fSessions.ServerNonce(false), clientNonce, user->LogonName,
                     user->PasswordHashHexa),
        password);
    const bool previous = ConstantTimeEquals(
        ComputeProof(root, fSessions.ServerNonce(true), clientNonce, user->LogonName,
                     user->PasswordHashHexa),
        password);
    match = current || previous;
    // matchedPeriod records which nonce the proof used. It is read only after a match, so its
    // value when nothing matched does not matter.
    matchedPeriod = current ? period : period - 1;
  } else {
    TSQLLog::Add()->Log(sllUserAuth, "%.LogonName=% has no valid password hash -> rejected",
                        TFormatArg::ClassName(ClassName()), user->LogonName);
  }
  if (!match) {
    ctxt.AuthenticationFailed(afInvalidPassword);
    return true;
  }
  // The replay key is "<user ID>:" followed by at most kUsedNonceKeyMax bytes of the client nonce,
  // for example "12:" and 64 bytes.
  RawUTF8 key = Int64ToUtf8(user->ID);
  key += ':';
  key.append(clientNonce, 0, kUsedNonceKeyMax);
  // SessionCreate writes either the session answer or the failure into ctxt; this scheme has
  // handled the request either way.
  fSessions.SessionCreate(std::move(user), ctxt, key, matchedPeriod);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TAuthSessions

TAuthSessions::TAuthSessions(TSQLRestServer& server, TAuthSessionSettings settings)
    : fServer(server), fIDs(TSessionIDAllocator::RandomSeed()) {
  // The ID counter starts from a random seed, so session IDs differ between runs. The default
  // handshake scheme is always the first one registered.
  SetSettings(std::move(settings));
  AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationDefault>(*this));
}

TAuthSessions::~TAuthSessions() = default;

void TAuthSessions::SetSettings(TAuthSessionSettings settings) {
  fSettings = std::move(settings);
  // Clock functions, server name and version that were left empty get working defaults here, so
  // Now(), UnixTime() and the logon answer never meet an empty setting.
  if (!fSettings.TickCount64) fSettings.TickCount64 = SteadyTickCount64;
  if (!fSettings.UnixTime) fSettings.UnixTime = [] { return static_cast<int64_t>(std::time(nullptr)); };
  if (fSettings.ServerName.empty()) fSettings.ServerName = DefaultProgramName();
  if (fSettings.ServerVersion.empty()) fSettings.ServerVersion = VARDEX_VERSION;
}

void TAuthSessions::AuthenticationRegister(std::unique_ptr<TSQLRestServerAuthentication> scheme) {
  // Only one scheme per class name is kept; a later duplicate is dropped. Schemes are tried in
  // registration order.
  for (const auto& s : fSchemes)
    if (s->ClassName() == scheme->ClassName()) return;
  fSchemes.push_back(std::move(scheme));
}

uint64_t TAuthSessions::Now() const { return fSettings.TickCount64(); }
int64_t TAuthSessions::UnixTime() const { return fSettings.UnixTime(); }

RawUTF8 TAuthSessions::ServerNonce(bool previous) const {
  return fNonce.Nonce(UnixTime(), previous);
}

void TAuthSessions::Auth(TSQLRestServerURIContext& ctxt) {
  // No lock here: a logon reads the user and group rows first, and only the final insertion
  // takes the session lock, so a slow database never stalls signed requests.
  for (const auto& scheme : fSchemes)
    if (scheme->Auth(ctxt)) return;
  // No scheme handled the request, so it answers 400.
  ctxt.Error("", 400);
}

bool TAuthSessions::Authenticate(TSQLRestServerURIContext& ctxt, TAuthSessionAccess& access) {
  // The first scheme that finds a session wins; later schemes are not tried.
  for (const auto& scheme : fSchemes)
    if (scheme->RetrieveSession(ctxt, access)) return true;
  return false;
}

void TAuthSessions::SessionCreate(std::unique_ptr<TSQLAuthUser> user,
                                  TSQLRestServerURIContext& ctxt, const RawUTF8& clientNonceKey,
                                  uint32_t noncePeriod) {
  // Everything read from the database is read before the lock is taken.
  const int groupIndex = fServer.Model().GetTableIndexInheritsFrom(&TSQLAuthGroup::Class());
  std::unique_ptr<TSQLAuthGroup> group;
  if (groupIndex >= 0) {
    group.reset(static_cast<TSQLAuthGroup*>(
        fServer.Model().Tables()[groupIndex]->CreateInstance().release()));
    // A GroupRights of 0 or an unknown group ID leaves no group, and then creation throws instead
    // of opening a session without rights.
    if (user->GroupRights == 0 || !fServer.Retrieve(user->GroupRights, *group)) group.reset();
  }
  if (!group)
    throw EORMException("Invalid %.Create(%,%)", TFormatArg::ClassName("TAuthSession"),
                        user->LogonName, user->GroupRights);
  auto session = std::make_unique<TAuthSession>();
  // PrivateKey is 32 random bytes as 64 hex digits; it is part of PrivateSalt, which the client
  // receives once.
  session->PrivateKey = BinToHexLower(TAESPRNG::Main().FillRandom(32));
  const RawUTF8 userAgent = ctxt.Call->InHeader("USER-AGENT: ");
  session->RemoteIP = ctxt.Call->InHeader("REMOTEIP: ");
  if (!userAgent.empty()) session->SentHeaders = "User-Agent: " + userAgent + "\r\n";
  if (!session->RemoteIP.empty()) session->SentHeaders += "RemoteIP: " + session->RemoteIP + "\r\n";
  // Negative group timeouts count as 0. Minutes become milliseconds: 60 gives 3,600,000.
  session->TimeOutMs = static_cast<uint64_t>(std::max<int32_t>(group->SessionTimeout, 0)) * 60000u;
  session->AccessRights = group->SQLAccessRights();
  session->ConnectionID = ctxt.Call->LowLevelConnectionID;
  session->ClientNonceKey = clientNonceKey;
  session->Group = std::move(group);
  session->User = std::move(user);
  TSQLAuthUser& u = *session->User;

  // The one-session-per-user rule comes from the rights this request arrived with, not from the
  // user's group.
  const bool oneSessionPerUser = ctxt.Call->RestAccessRights != nullptr &&
                                 ctxt.Call->RestAccessRights->AllowRemoteExecute.Has(reOneSessionPerUser);
  std::vector<std::unique_ptr<TAuthSession>> removed;
  TNotifyAuthenticationFailedReason failure = afInvalidSignature;
  bool failed = false;
  RawUTF8 failureLog;
  // The answer is written from copies: once listed, the session is read under the lock only.
  RawUTF8 salt, logonName, displayName, groupName, remoteIP, id;
  TID userID = 0, groupID = 0;
  int32_t timeout = 0;
  {
    // Under the exclusive lock the checks run in this order: nonce reuse, one session per user,
    // then the limits. The first check that fails decides the reason reported.
    std::unique_lock<std::shared_mutex> lock(fLock);
    const uint64_t now = Now();
    RemoveExpiredLocked(now, removed);
    // Used nonces older than the previous period are dropped before the reuse check.
    PurgeUsedNonces(TServerNonce::Period(UnixTime()));
    const auto perUser = fPerUser.find(u.ID);
    const size_t userCount = perUser == fPerUser.end() ? 0 : perUser->second;
    if (fUsedNonces.count(clientNonceKey) != 0) {
      // A captured logon URL must not open another session while its nonce is valid.
      failed = true;
      failure = afInvalidPassword;
      failureLog = FormatUTF8("User.LogonName=% reused a client nonce -> rejected", u.LogonName);
    } else if (oneSessionPerUser && userCount > 0) {
      RawUTF8 ip;
      int64_t connection = 0;
      // Finds the address and connection of one of the user's sessions, only for the log line.
      for (const auto& entry : fSessions)
        if (entry.second->User->ID == u.ID) {
          const auto& s = entry.second;
          ip = s->RemoteIP;
          connection = s->ConnectionID;
          break;
        }
      failed = true;
      failure = afSessionAlreadyStartedForThisUser;
      failureLog = FormatUTF8("User.LogonName=% already connected from \"%/%\"", u.LogonName, ip,
                              connection);
    } else if (fSessions.size() >= fSettings.MaxSessions ||
               userCount >= fSettings.MaxSessionsPerUser) {
      failed = true;
      failure = afSessionCreationAborted;
      failureLog = FormatUTF8(
          "Session limit reached for User.LogonName=% (user sessions=%, sessions=%)",
          u.LogonName, userCount, fSessions.size());
    } else {
      uint32_t newID;
      do {
        // IDs at or below CONST_AUTHENTICATION_NOT_USED, or already in use, are skipped.
        newID = fIDs.Next();
      } while (newID <= CONST_AUTHENTICATION_NOT_USED || fSessions.count(newID) != 0);
      session->IDCardinal = newID;
      session->ID = UInt32ToUtf8(newID);
      session->PrivateSalt = session->ID + "+" + session->PrivateKey;
      // The same salt hash that the signed-URI scheme chains first; it binds the session ID,
      // PrivateKey and the user's password hash.
      session->PrivateSaltHash =
          crc32zlib(crc32zlib(0, session->PrivateSalt), u.PasswordHashHexa);
      session->LastAccess64.store(now);
      // A callback returning true aborts the session; the nonce is not recorded and no counts
      // change.
      if (OnSessionCreate && OnSessionCreate(fServer, *session, ctxt)) {
        failed = true;
        failure = afSessionCreationAborted;
        failureLog = FormatUTF8(
            "Session aborted by OnSessionCreate() callback for User.LogonName=% (connected from "
            "\"%/%\") - clients=%, sessions=%",
            u.LogonName, session->RemoteIP, session->ConnectionID, fSessions.size(),
            fSessions.size());
      } else {
        // The nonce key is recorded only for a session that was actually created, together with
        // the period its proof used.
        fUsedNonces[clientNonceKey] = noncePeriod;
        fPerUser[u.ID]++;
        salt = session->PrivateSalt;
        id = session->ID;
        logonName = u.LogonName;
        displayName = u.DisplayName;
        userID = u.ID;
        groupID = session->Group->ID;
        groupName = session->Group->Ident;
        timeout = session->Group->SessionTimeout;
        remoteIP = session->RemoteIP;
        fSessions.emplace(session->IDCardinal, std::move(session));
      }
    }
  }
  // Must run after the lock is released: Ended calls Count(), which takes fLock again, and the
  // callbacks it runs may be slow.
  Ended(removed, nullptr);
  if (failed) {
    TSQLLog::Add()->Log(sllUserAuth, failureLog);
    ctxt.AuthenticationFailed(failure);
    return;
  }
  {
    TSQLRestServerMonitor& stats = fServer.Stats();
    std::lock_guard<std::mutex> lock(stats.Lock);
    // ClientsCurrent counts live sessions; ClientsMax keeps the highest value it has reached.
    stats.ClientsCurrent++;
    if (stats.ClientsCurrent > stats.ClientsMax) stats.ClientsMax = stats.ClientsCurrent;
  }
  TSQLLog::Add()->Log(sllUserAuth, "New \"%\" session %/% created at %/% running %", groupName,
                      logonName, id, remoteIP, ctxt.Call->LowLevelConnectionID,
                      ctxt.GetUserAgent());
  // The client needs "result", the PrivateSalt, together with its password hash to rebuild
  // PrivateSaltHash and sign its URLs.
  ctxt.Returns({"result", salt, "logonid", userID, "logonname", logonName, "logondisplay",
                displayName, "logongroup", groupID, "timeout", timeout, "server",
                fSettings.ServerName, "version", fSettings.ServerVersion});
}

// The caller must hold fLock exclusively. Expired sessions are moved into `removed` so they are
// logged, announced and destroyed after the lock is released.
void TAuthSessions::RemoveExpiredLocked(uint64_t now,
                                        std::vector<std::unique_ptr<TAuthSession>>& removed) {
  for (auto it = fSessions.begin(); it != fSessions.end();) {
    if (it->second->Expired(now)) {
      auto perUser = fPerUser.find(it->second->User->ID);
      // A user's count is erased when it reaches zero, so fPerUser holds only users that have
      // sessions.
      if (perUser != fPerUser.end() && --perUser->second == 0) fPerUser.erase(perUser);
      removed.push_back(std::move(it->second));
      it = fSessions.erase(it);
    } else {
      ++it;
    }
  }
}

void TAuthSessions::PurgeUsedNonces(uint32_t currentPeriod) {
  for (auto it = fUsedNonces.begin(); it != fUsedNonces.end();) {
    // Keeps entries from the current and the previous period, the two nonces Auth accepts. With
    // current = 100, period 99 stays (100 < 100 is false) and 98 goes (99 < 100).
    if (it->second + 1 < currentPeriod)
      it = fUsedNonces.erase(it);
    else
      ++it;
  }
}

// Same removal as during logon, but only under the lock; callbacks and the log run afterwards
// through Ended.
void TAuthSessions::DeleteExpired() {
  std::vector<std::unique_ptr<TAuthSession>> removed;
  {
    std::unique_lock<std::shared_mutex> lock(fLock);
    RemoveExpiredLocked(Now(), removed);
  }
  Ended(removed, nullptr);
}

bool TAuthSessions::SessionDelete(uint32_t id, TSQLRestServerURIContext* ctxt) {
  std::vector<std::unique_ptr<TAuthSession>> removed;
  {
    std::unique_lock<std::shared_mutex> lock(fLock);
    auto it = fSessions.find(id);
    // An unknown ID returns false and changes nothing.
    if (it == fSessions.end()) return false;
    auto perUser = fPerUser.find(it->second->User->ID);
    if (perUser != fPerUser.end() && --perUser->second == 0) fPerUser.erase(perUser);
    removed.push_back(std::move(it->second));
    fSessions.erase(it);
  }
  Ended(removed, ctxt);
  return true;
}

void TAuthSessions::Ended(std::vector<std::unique_ptr<TAuthSession>>& removed,
                          TSQLRestServerURIContext* ctxt) {
  if (removed.empty()) return;
  // The logged count is taken once, after all of `removed` has left the map.
  const size_t count = Count();
  for (auto& session : removed) {
    const uint32_t id = session->IDCardinal;
    if (ctxt)
      TSQLLog::Add()->Log(sllUserAuth, "Deleted session %:%/% from %/%", session->User->LogonName,
                          id, count, session->RemoteIP, ctxt->Call->LowLevelConnectionID);
    else
      TSQLLog::Add()->Log(sllUserAuth, "Deleted session %:%/%", session->User->LogonName, id,
                          count);
    // OnSessionClosed receives the session while it is still alive; ctxt is null for expiry.
    if (OnSessionClosed) OnSessionClosed(fServer, *session, ctxt);
    // Releases the session's record locks and rolls back a transaction it left open.
    fServer.SessionEnded(id);
    TSQLRestServerMonitor& stats = fServer.Stats();
    std::lock_guard<std::mutex> lock(stats.Lock);
    // The counter never goes below zero, even when sessions end that were not counted.
    if (stats.ClientsCurrent > 0) stats.ClientsCurrent--;
  }
  // Clearing the vector destroys the removed sessions, together with their user and group records.
  removed.clear();
}

size_t TAuthSessions::Count() const {
  std::shared_lock<std::shared_mutex> lock(fLock);
  return fSessions.size();
}

bool TAuthSessions::Exists(uint32_t id) const {
  std::shared_lock<std::shared_mutex> lock(fLock);
  return fSessions.count(id) != 0;
}

// onlyID 0 lists every session; any other value lists at most that one. The shared lock is held
// while writing to `w`.
void TAuthSessions::WriteSessions(TTextWriter& w, uint32_t onlyID) {
  std::shared_lock<std::shared_mutex> lock(fLock);
  std::vector<const TAuthSession*> list;
  list.reserve(fSessions.size());
  for (const auto& [id, s] : fSessions)
    if (onlyID == 0 || id == onlyID) list.push_back(s.get());
  std::sort(list.begin(), list.end(),
            [](const TAuthSession* a, const TAuthSession* b) { return a->IDCardinal < b->IDCardinal; });
  w.Add('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i) w.Add(',');
    list[i]->WriteJSON(w, true);
    // Closes the object left open by WriteJSON(w, true), after adding empty "methods" and
    // "interfaces" arrays.
    w.AddShort(",\"methods\":[],\"interfaces\":[]}");
  }
  w.Add(']');
}

// Same selection and ID order as WriteSessions, but each object is closed by WriteJSON itself and
// carries no extra members.
RawUTF8 TAuthSessions::SessionsAsJSON(uint32_t onlyID) {
  std::shared_lock<std::shared_mutex> lock(fLock);
  std::vector<const TAuthSession*> list;
  for (const auto& [id, s] : fSessions)
    if (onlyID == 0 || id == onlyID) list.push_back(s.get());
  std::sort(list.begin(), list.end(),
            [](const TAuthSession* a, const TAuthSession* b) { return a->IDCardinal < b->IDCardinal; });
  TTextWriter w;
  w.Add('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i) w.Add(',');
    list[i]->WriteJSON(w);
  }
  w.Add(']');
  return w.Text();
}

}  // namespace tarkun
