// Authentication and sessions: the open sessions of a REST server (TAuthSession), the session-ID
// allocator, the server nonce, the logon handshake of the Default scheme, the session lookup of
// signed URLs and logout.
//
// Wire protocol (kept exactly, browsers and framework clients speak it):
//   nonce      = hex(HMAC-SHA256(key16, uint32le(floor(unixTime / 300) [- 1])))
//   proof      = hex(SHA256(root + nonce + ClientNonce + LogonName + PasswordHashHexa))
//   logon      = {"result":"<ID>+<PrivateKey>","logonid":..,"logonname":..,"logondisplay":..,
//                 "logongroup":..,"timeout":..,"server":..,"version":..}
//   key        = CRC-32(zlib)(PrivateSalt + PasswordHashHexa)
//   signed URL = url + ("?"|"&") + "session_signature=" + hex8(ID) + hex8(T) +
//                hex8(CRC-32(CRC-32(key, hex8(T)), url)),  T = (tick ms >> 8) low 32 bits
//
// Sound behaviour kept beyond the bare protocol: proofs are compared in constant time and a
// (user, ClientNonce) pair opens at most one session while its nonce is valid; a refused
// signature neither refreshes nor extends a session; nothing may follow the 24 signature digits;
// sessions are capped in total and per user (expired ones are dropped first); IDs 0 and 1 and
// IDs of live sessions are never handed out; a user whose stored hash is not 64 hexadecimal
// digits cannot log on; a session keeps only the request headers it reports.
//
// Lock rules: one reader/writer lock guards the session map. A signed request takes it shared
// for one hash-map lookup (LastAccess64 and LastTimestamp are atomics, updated under the shared
// lock); creation, logout and the removal of expired sessions take it exclusive. No database
// read ever runs under it: the user and group rows of a logon are read before it is taken. The
// clean-up of a removed session (its transaction rolled back, its record locks released) runs
// after the lock is left, under the server's write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "orm/access_rights.h"
#include "orm/rest_server.h"

namespace tarkun {

// ---------------------------------------------------------------------------------------------
// Building blocks

// Hands out session IDs: a 32-bit counter seeded with 4 random bytes (sign bit cleared by
// subtracting 2147483647); each step restarts at 10 from 2147483647 and up, jumps from 75 to 78,
// else increments; the ID is counter XOR 77. Not thread-safe (the session list locks it).
class TSessionIDAllocator {
 public:
  explicit TSessionIDAllocator(uint32_t seed);
  // A seed from the process-wide random generator, made non-negative.
  static uint32_t RandomSeed();
  // The next ID of the sequence.
  uint32_t Next();
  uint32_t Counter() const { return fCounter; }

 private:
  uint32_t fCounter;
};

// The nonce of the logon handshake: HMAC-SHA256 under a 16-byte key drawn once per process (or
// given, for tests) of the little-endian 32-bit period number floor(unix seconds / 300),
// minus 1 for the previous period; 64 lower-case hexadecimal characters. Immutable: thread-safe.
class TServerNonce {
 public:
  TServerNonce();  // a random key
  explicit TServerNonce(const THash128& key);
  RawUTF8 Nonce(int64_t unixSeconds, bool previous) const;
  static uint32_t Period(int64_t unixSeconds) {
    return static_cast<uint32_t>(static_cast<uint64_t>(unixSeconds) / 300);
  }

 private:
  THash128 fKey;
};

// Lower-case hexadecimal of bytes.
RawUTF8 BinToHexLower(std::string_view bytes);
// Whether two texts are equal, in a time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
// The URL as it may be logged: the values of "Password" parameters (any case) become "***" and
// the 8 signature digits of "session_signature" become "********" (session and time stamp stay).
// A text without "?" that holds "=" is taken for a query alone.
RawUTF8 UrlForLog(std::string_view url);

// ---------------------------------------------------------------------------------------------
// TAuthSession

// One open session. Everything but LastAccess64 and LastTimestamp is fixed at creation.
class TAuthSession {
 public:
  std::unique_ptr<TSQLAuthUser> User;    // with its Data blob
  std::unique_ptr<TSQLAuthGroup> Group;  // the user's group, loaded at creation
  std::atomic<uint64_t> LastAccess64{0};  // tick count (ms) of the last accepted use
  RawUTF8 ID;                             // decimal
  uint32_t IDCardinal = 0;
  uint64_t TimeOutMs = 0;  // group SessionTimeout x 60000, computed in 64 bits
  TSQLAccessRights AccessRights;
  RawUTF8 PrivateKey;   // 64 hexadecimal characters
  RawUTF8 PrivateSalt;  // ID + "+" + PrivateKey
  // Only the lines the session reports: User-Agent and RemoteIP of the logon request.
  RawUTF8 SentHeaders;
  RawUTF8 RemoteIP;
  uint32_t PrivateSaltHash = 0;
  std::atomic<uint32_t> LastTimestamp{0};
  int64_t ConnectionID = 0;  // transport connection of the logon
  RawUTF8 ClientNonceKey;    // the (user, ClientNonce) pair that opened it

  // Another thread may have stored a slightly later tick than `now`: that is no expiry.
  bool Expired(uint64_t now) const {
    const uint64_t last = LastAccess64.load();
    return now > last && now - last > TimeOutMs;
  }
  // {"ID":..,"UserName":..,"UserID":..,"GroupID":..,"TimeoutMS":..,"RemoteIP":..}; with
  // `open` the closing brace is left out so that members can be appended.
  void WriteJSON(TTextWriter& w, bool open = false) const;
};

// What a request learns from the session it belongs to.
struct TAuthSessionAccess {
  uint32_t ID = 0;
  TID UserID = 0;
  TID GroupID = 0;
  RawUTF8 UserName;
  RawUTF8 RemoteIP;
  TSQLAccessRights AccessRights;
};

// Settings of a server's session list; the defaults are the system's.
struct TAuthSessionSettings {
  size_t MaxSessions = 100000;       // open sessions in total
  size_t MaxSessionsPerUser = 1000;  // open sessions of one user
  // Clocks, replaceable for tests: a monotonic tick count in ms and the UNIX time in seconds.
  std::function<uint64_t()> TickCount64;
  std::function<int64_t()> UnixTime;
  // The server's program name and version, as the logon answer reports them.
  RawUTF8 ServerName;
  RawUTF8 ServerVersion;
};

// ---------------------------------------------------------------------------------------------
// Authentication schemes

enum TSQLRestServerAuthenticationOption : uint8_t {
  saoUserByLogonOrID,
  saoHandleUnknownLogonAsStar,
};
using TSQLRestServerAuthenticationOptions = TFlagSet<TSQLRestServerAuthenticationOption, uint8_t>;

class TAuthSessions;

// A registered scheme: answers Auth requests it recognises and finds the session of a request.
// Schemes are owned by the session list and shared by every request thread (immutable once
// registered; their state lives in the list).
class TSQLRestServerAuthentication {
 public:
  explicit TSQLRestServerAuthentication(TAuthSessions& sessions) : fSessions(sessions) {}
  virtual ~TSQLRestServerAuthentication() = default;
  virtual std::string_view ClassName() const = 0;
  // Handles an Auth request; false when the scheme does not recognise it.
  virtual bool Auth(TSQLRestServerURIContext& ctxt) { return false; }
  // Fills `access` and answers true when the request belongs to a session.
  virtual bool RetrieveSession(TSQLRestServerURIContext& ctxt, TAuthSessionAccess& access) {
    return false;
  }
  TSQLRestServerAuthenticationOptions Options{saoUserByLogonOrID};

 protected:
  // Logout (tried first by the schemes): true when the request names a session to close.
  bool AuthSessionRelease(TSQLRestServerURIContext& ctxt);
  // The user named by `userName` (an ID first when it is all digits), with its Data blob; null
  // when none or when CanUserLog refuses.
  std::unique_ptr<TSQLAuthUser> GetUser(TSQLRestServerURIContext& ctxt, const RawUTF8& userName);

  TAuthSessions& fSessions;  // not owned: the list owns the scheme
};

// Sessions named in the URL by the session number alone (no signature check).
class TSQLRestServerAuthenticationURI : public TSQLRestServerAuthentication {
 public:
  using TSQLRestServerAuthentication::TSQLRestServerAuthentication;
  std::string_view ClassName() const override { return "TSQLRestServerAuthenticationURI"; }
  bool RetrieveSession(TSQLRestServerURIContext& ctxt, TAuthSessionAccess& access) override;
};

// Sessions named in the URL with a signature and a time stamp.
class TSQLRestServerAuthenticationSignedURI : public TSQLRestServerAuthenticationURI {
 public:
  using TSQLRestServerAuthenticationURI::TSQLRestServerAuthenticationURI;
  std::string_view ClassName() const override { return "TSQLRestServerAuthenticationSignedURI"; }
  bool RetrieveSession(TSQLRestServerURIContext& ctxt, TAuthSessionAccess& access) override;
  bool NoTimestampCoherencyCheck = false;
  // Time stamps more than this many units of 256 ms older than the highest one accepted for a
  // session are refused (5 seconds).
  uint32_t TimestampCoherencyTicks = 20;
};

// The password proof over server and client nonces.
class TSQLRestServerAuthenticationDefault : public TSQLRestServerAuthenticationSignedURI {
 public:
  using TSQLRestServerAuthenticationSignedURI::TSQLRestServerAuthenticationSignedURI;
  std::string_view ClassName() const override { return "TSQLRestServerAuthenticationDefault"; }
  bool Auth(TSQLRestServerURIContext& ctxt) override;
  // SHA-256 of root + nonce + clientNonce + logonName + passwordHash, in hexadecimal.
  static RawUTF8 ComputeProof(std::string_view root, std::string_view nonce,
                              std::string_view clientNonce, std::string_view logonName,
                              std::string_view passwordHashHexa);
};

// ---------------------------------------------------------------------------------------------
// TAuthSessions: the session list of one server

class TAuthSessions {
 public:
  // Registers the Default scheme. The server owns the list and outlives it.
  explicit TAuthSessions(TSQLRestServer& server, TAuthSessionSettings settings = {});
  ~TAuthSessions();
  TAuthSessions(const TAuthSessions&) = delete;
  TAuthSessions& operator=(const TAuthSessions&) = delete;

  TSQLRestServer& Server() const { return fServer; }
  // Set before requests are served.
  void SetSettings(TAuthSessionSettings settings);
  const TAuthSessionSettings& Settings() const { return fSettings; }
  // Replaces the nonce key (tests); set before requests are served.
  void SetNonceKey(const THash128& key) { fNonce = TServerNonce(key); }
  // Replaces the ID allocator's counter (tests); set before requests are served.
  void SetSessionIDCounter(uint32_t counter) { fIDs = TSessionIDAllocator(counter); }

  // Appends a scheme (one instance per class).
  void AuthenticationRegister(std::unique_ptr<TSQLRestServerAuthentication> scheme);
  const std::vector<std::unique_ptr<TSQLRestServerAuthentication>>& Schemes() const {
    return fSchemes;
  }

  // The Auth service: each scheme in order until one handles the request; else 400.
  void Auth(TSQLRestServerURIContext& ctxt);
  // The first session a scheme finds for the request.
  bool Authenticate(TSQLRestServerURIContext& ctxt, TAuthSessionAccess& access);

  // Creates a session for `user` (its group is read first, outside the lock) and answers the
  // logon object; on refusal answers through AuthenticationFailed. Raises EORMException
  // "Invalid %.Create(%,%)" when the user's group row is missing.
  void SessionCreate(std::unique_ptr<TSQLAuthUser> user, TSQLRestServerURIContext& ctxt,
                     const RawUTF8& clientNonceKey, uint32_t noncePeriod);
  // Closes a session (logout): true when it existed.
  bool SessionDelete(uint32_t id, TSQLRestServerURIContext* ctxt);
  // Drops the expired sessions now (done by the lookups at most once a second).
  void DeleteExpired();

  // Looks a session up by number: fills `access` when it is open and not expired. With
  // `signature`, the session is found only when `check` accepts it; only then is it refreshed.
  // `check` runs under the shared lock and must not block.
  template <typename Check>
  bool Access(uint32_t id, TAuthSessionAccess& access, Check&& check);

  // Every session as a JSON array; with `onlyID` non-zero just that session.
  RawUTF8 SessionsAsJSON(uint32_t onlyID = 0);
  // Writes the sessions for Stat: each object with its "methods" and "interfaces" members.
  void WriteSessions(TTextWriter& w, uint32_t onlyID);
  size_t Count() const;
  bool Exists(uint32_t id) const;

  // The nonce of the current (or previous) 5-minute period.
  RawUTF8 ServerNonce(bool previous) const;
  uint64_t Now() const;
  int64_t UnixTime() const;

  // Hooks (none set in this system): true from OnSessionCreate aborts the creation.
  std::function<bool(TSQLRestServer&, TAuthSession&, TSQLRestServerURIContext&)> OnSessionCreate;
  std::function<void(TSQLRestServer&, TAuthSession&, TSQLRestServerURIContext*)> OnSessionClosed;
  std::function<std::unique_ptr<TSQLAuthUser>(TSQLRestServer&, TSQLRestServerURIContext&, TID,
                                              const RawUTF8&)>
      OnAuthenticationUserRetrieve;

 private:
  // Removes expired sessions; REQUIRES fLock held exclusively. Moves them to `removed`.
  void RemoveExpiredLocked(uint64_t now, std::vector<std::unique_ptr<TAuthSession>>& removed);
  // Rolls back the transaction and releases the record locks of removed sessions, logs and
  // counts them. Must run without fLock.
  void Ended(std::vector<std::unique_ptr<TAuthSession>>& removed, TSQLRestServerURIContext* ctxt);
  // Forgets (user, ClientNonce) pairs whose nonce can no longer be accepted.
  void PurgeUsedNonces(uint32_t currentPeriod);  // REQUIRES: fLock held exclusively

  TSQLRestServer& fServer;  // not owned; owns this list
  TAuthSessionSettings fSettings;
  TServerNonce fNonce;
  std::vector<std::unique_ptr<TSQLRestServerAuthentication>> fSchemes;
  mutable std::shared_mutex fLock;
  std::unordered_map<uint32_t, std::unique_ptr<TAuthSession>> fSessions;  // guarded by fLock
  std::unordered_map<TID, size_t> fPerUser;  // open sessions per user; guarded by fLock
  TSessionIDAllocator fIDs;                  // guarded by fLock
  // (user, ClientNonce) pairs that opened a session, with their nonce period; guarded by fLock.
  std::unordered_map<RawUTF8, uint32_t> fUsedNonces;
  std::atomic<uint64_t> fNextSweep{0};
  // Expired sessions are swept at most this often by lookups.
  static constexpr uint64_t kSweepEveryMs = 1000;
};

// A template so that the check costs no allocation on the signed-request path.
template <typename Check>
bool TAuthSessions::Access(uint32_t id, TAuthSessionAccess& access, Check&& check) {
  const uint64_t now = Now();
  uint64_t next = fNextSweep.load(std::memory_order_relaxed);
  if (now >= next && fNextSweep.compare_exchange_strong(next, now + kSweepEveryMs))
    DeleteExpired();
  std::shared_lock<std::shared_mutex> lock(fLock);
  auto it = fSessions.find(id);
  if (it == fSessions.end()) return false;
  TAuthSession& session = *it->second;
  if (session.Expired(now) || !check(session)) return false;
  uint64_t last = session.LastAccess64.load();
  while (now > last && !session.LastAccess64.compare_exchange_weak(last, now)) {
  }
  access.ID = session.IDCardinal;
  access.UserID = session.User->ID;
  access.GroupID = session.Group->ID;
  access.UserName = session.User->LogonName;
  access.RemoteIP = session.RemoteIP;
  access.AccessRights = session.AccessRights;
  return true;
}

}  // namespace tarkun
