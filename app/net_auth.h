// The sealed-password service (INetAuth, "NetAuth") and its key file. The key pair, Unseal and
// SubmitPass are methods of the account object (app/accounts.h), implemented in net_auth.cpp;
// this header holds the service interface and its implementation, and the key file's reading
// and writing.
//
// Key file: an INI text, by default "tarkun.ini" in the current folder.
//   [server]
//   publickey=<64 hexadecimal digits>    the Curve25519 public key of the sealed boxes
//   privatekey=<64 hexadecimal digits>   its private key: the file is kept readable by its
//                                        owner only
//   domain=<name>                        the directory (PAM service) that checks passwords
// Section and key names match case-insensitively, values are trimmed, lines starting with ';'
// or '#' are comments, and the first occurrence of a key counts.
//
// Thread safety: the key file functions work on files and run on the main thread at start-up.
// One TServiceAuth instance is shared by every request thread; it keeps no state of its own and
// calls the account object, which is read-only while serving.
#pragma once

#include <string>

#include "app/accounts.h"

namespace vardex {

// The password service as clients see it: the server's public key, and a directory user and
// password sealed with it (hexadecimal texts) for the server to check and store.
class INetAuth {
 public:
  virtual ~INetAuth() = default;
  // The public key: 64 lower-case hexadecimal digits.
  virtual RawUTF8 GetPublicKey() = 0;
  // True when the sealed user and password were accepted by the directory and the password is
  // stored for that user; false for every failure. `mypublickey` is not used.
  virtual bool SubmitPass(const tarkun::TSystemString& userid,
                          const tarkun::TSystemString& password,
                          const tarkun::TSystemString& mypublickey) = 0;

  TSQL_INTERFACE(INetAuth, "{3EFE5AD7-07AC-4207-9061-EC51EECAFD51}", TSQL_METHOD(GetPublicKey),
                 TSQL_METHOD(SubmitPass, "userid", "password", "mypublickey"))
};

// INetAuth on the account object.
class TServiceAuth : public INetAuth {
 public:
  explicit TServiceAuth(TZuvoTarkun& accounts) : fAccounts(accounts) {}
  RawUTF8 GetPublicKey() override;
  bool SubmitPass(const tarkun::TSystemString& userid, const tarkun::TSystemString& password,
                  const tarkun::TSystemString& mypublickey) override;

 private:
  TZuvoTarkun& fAccounts;  // not owned; lives until the process ends
};

// Publishes "NetAuth" on `server` with one shared TServiceAuth on `accounts`, its SubmitPass
// calls logged without their input. Execution rights are left to the caller (the program
// allows every group). Raises as ServiceDefine.
tarkun::TServiceFactoryServer* NetAuthServiceDefine(tarkun::TSQLRestServer& server,
                                                    TZuvoTarkun& accounts);

struct TTarkunKeyFile {
  bool Exists = false;  // the file could be opened
  RawUTF8 PublicKey;    // each empty when its key is missing
  RawUTF8 PrivateKey;
  RawUTF8 Domain;
};

// The [server] values of the key file.
TTarkunKeyFile ReadTarkunKeyFile(const std::string& fileName);

// Writes the two keys into the [server] section of the key file, replacing their lines or adding
// them, and keeping every other line, section and comment byte for byte (the file's line ends
// are used for new lines). The new file replaces the old one atomically (a temporary file in
// the same folder, flushed to disk, renamed over it) and is readable by its owner only (0600).
// Raises EServiceException "Could not write the key file <name>: <reason>" on failure, leaving
// the old file as it was.
void SaveTarkunKeys(const std::string& fileName, const RawUTF8& publicKey,
                    const RawUTF8& privateKey);

}  // namespace vardex
