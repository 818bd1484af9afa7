// The program's account object: the groups and the login account that clients rely on, the
// group limits written at every start, the user operations of the password and People services,
// and the key material of the sealed-password service (loaded by LibSodiumKeySetup).
//
// Lifecycle and thread safety: one object per run (ZuvoTarkunUtils), filled on the main thread
// by LibSodiumKeySetup and CreateZuvoTarkunSpecialAccounts before requests are served; afterwards
// request threads call GetGroup, DoAddUser, DoSetPassword, GetLocalUser, Unseal and SubmitPass
// concurrently. These only read the object (TarkunAutoAddUserIDs is atomic) and work on their
// own records; the server serialises the writes.
//
// The account operations are implemented in accounts.cpp; the key material, Unseal, the
// directory check and SubmitPass in net_auth.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/directory_logon.h"
#include "orm/orm.h"

namespace vardex {

using tarkun::RawUTF8;
using tarkun::TID;

// The fixed names of the login account and of the groups written at start-up.
inline constexpr char kUserGroupName[] = "User";
inline constexpr char kZuvologinName[] = "Zuvologin";
// The password that the program's accounts get unless a setting says otherwise. It is
// published, so a start warns while an account still has it (WarnDefaultPasswords).
inline constexpr char kPublishedDefaultPassword[] = "plimtoq";

struct TZuvoTarkunSettings {
  RawUTF8 LoginPassword = kPublishedDefaultPassword;  // the login account's initial password
  std::string KeyFileName = "tarkun.ini";  // relative names are taken in the current folder
  TDirectoryLogonOptions DirectoryLogon;
};

class TZuvoTarkun {
 public:
  explicit TZuvoTarkun(TZuvoTarkunSettings settings = {});
  ~TZuvoTarkun();  // wipes the private key
  TZuvoTarkun(const TZuvoTarkun&) = delete;
  TZuvoTarkun& operator=(const TZuvoTarkun&) = delete;

  // ---- accounts (main thread, once, after the tables exist)

  // Remembers `server`; makes sure the group "User" (timeout 3600, UserAccessRights) exists and
  // loads it; makes sure the group "Zuvologin" exists and writes its rights (GuestAccessRights)
  // again; adds the user "Zuvologin" in it with the login password when it is missing (an
  // existing one keeps its password). Raises EServiceException when a row cannot be written.
  void CreateZuvoTarkunSpecialAccounts(tarkun::TSQLRestServer& server);
  // Overwrites the rights text and session timeout (stored unchanged; the server counts it in
  // minutes) of the group `group`; a missing group is left alone. Raises EServiceException
  // when the row is there but cannot be written.
  void LimitAccess(const RawUTF8& group, const RawUTF8& code, int32_t sessionTimeout);
  // The logon names of the accounts whose password is still kPublishedDefaultPassword.
  std::vector<RawUTF8> AccountsWithDefaultPassword() const;
  // For each of those: a warning in the log and on standard error. Returns them.
  std::vector<RawUTF8> WarnDefaultPasswords() const;

  // ---- user operations (request threads)

  // The group ID of the user whose LogonName is `userID`; raises EServiceException
  // "ERROR: <userID> not found " when there is none.
  int32_t GetGroup(const RawUTF8& userID) const;
  // Adds the user `userID` (or completes the existing one) in the group "User" with the display
  // name `name` and the password `password`; true when the row was written. A failing lookup
  // raises; every later failure answers false.
  bool DoAddUser(tarkun::TSQLRestServer& server, const RawUTF8& userID, const RawUTF8& password,
                 const RawUTF8& name) const;
  // Sets the password of the existing user `userID`; false when there is no such user or the
  // row was not written. Exceptions reach the caller.
  bool DoSetPassword(tarkun::TSQLRestServer& server, const RawUTF8& userID,
                     const RawUTF8& pass) const;
  // The logon name of the session of the request that the calling thread serves; empty outside
  // a request (call it from service methods only).
  static RawUTF8 GetLocalUser();

  // ---- key material and sealed passwords (net_auth.cpp)

  // Initialises libsodium and loads the key pair and the domain from the key file, creating and
  // saving a new pair when a key is missing. Raises EServiceException on any failure (no
  // domain, keys that are not 64 hexadecimal digits, a pair that fails the seal-and-open test,
  // a file that cannot be written).
  void LibSodiumKeySetup();
  // The text sealed (libsodium sealed box to our public key) in the hexadecimal text `sealed`.
  // Raises EServiceException "invalid encrypted string" for an empty, odd-length, non-hex or
  // oversized text, "Error decrypting" when the box does not open or holds a zero byte. The
  // caller wipes the result when it is a secret.
  RawUTF8 Unseal(std::string_view sealed) const;
  // Checks `userID` with `password` against the directory `domain` (the PAM service of that
  // name). `name` receives the user's display name, which the directory does not give: it
  // stays empty. False for a refusal of any kind.
  bool TestADSUserIdPassword(std::string_view domain, std::string_view userID,
                             std::string_view password, RawUTF8& name);
  // The password service: unseals the user and password, checks them with the directory, adds
  // a missing user to the group "User" when TarkunAutoAddUserIDs, and stores the password hash
  // of a member of the group "User". True when the password was stored; every failure is false
  // (logged without the password). `myPublicKey` is accepted and not used.
  bool SubmitPass(std::string_view userID, std::string_view password, std::string_view myPublicKey);
  // The public key as 64 lower-case hexadecimal digits (empty before LibSodiumKeySetup).
  const RawUTF8& PublicKeyText() const { return SERVER_PUBLIC_KEY; }
  // The directory domain read from the key file.
  const RawUTF8& ADDomain() const { return fADDomain; }
  const TDirectoryLogon& DirectoryLogon() const { return fDirectoryLogon; }

  // ---- state (written on the main thread before serving)

  tarkun::TSQLAuthGroup GrpUser;                // the group "User", loaded at start-up
  RawUTF8 SERVER_PUBLIC_KEY;                    // the public key as hexadecimal text
  tarkun::TSQLRestServer* MyAServer = nullptr;  // not owned; set by the special accounts
  RawUTF8 UserAccessRights = "2,0,0,0,0";       // rights of a newly created group "User"
  // Rights of the login group at every start: services only, so that the published login
  // account can reach the logon and the password service but no table.
  RawUTF8 GuestAccessRights = "2,0,0,0,0";
  std::atomic<bool> TarkunAutoAddUserIDs{false};  // add unknown directory users (SubmitPass)
  TID GrpUserID = 0;                              // ID of the group "User"

 private:
  // MyAServer; raises EServiceException before CreateZuvoTarkunSpecialAccounts.
  tarkun::TSQLRestServer& Server() const;
  bool CheckSealingPair() const;

  const TZuvoTarkunSettings fSettings;
  TDirectoryLogon fDirectoryLogon;
  RawUTF8 fADDomain;
  std::array<uint8_t, 32> fServerPublicKey{};  // SERVER_PUBLICKEY
  std::array<uint8_t, 32> fServerSecretKey{};  // SERVER_SECRETKEY; wiped by the destructor
};

// The program's one account object. The start-up creates it (once; a second call raises) and it
// lives until the process ends, since request threads reach it through the services.
TZuvoTarkun& CreateZuvoTarkunUtils(TZuvoTarkunSettings settings);
// The object made by CreateZuvoTarkunUtils, or nullptr before.
TZuvoTarkun* ZuvoTarkunUtils();

}  // namespace vardex
