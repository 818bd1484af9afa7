// The sealed-password service and its key file. The key pair, Unseal and SubmitPass are methods
// of the account object (app/accounts.h) and are implemented in net_auth.cpp; this header holds
// the key file's reading and writing.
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
// Thread safety: plain functions on files; called on the main thread at start-up.
#pragma once

#include <string>

#include "app/accounts.h"

namespace vardex {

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
