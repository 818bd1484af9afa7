// Directory logon on Linux: checks a user name and password against a PAM service (the
// authentication and the account step), the platform's stand-in for a domain logon.
//
// Thread safety: one TDirectoryLogon is shared by the request threads. Each Check runs on its
// caller's thread with its own PAM handle; at most MaxChecks run at once, the others wait for a
// free slot (at most SlotWaitMs, then the check fails). Nothing else is shared.
//
// Refusals (every one answers false; the reason goes to the log, never the password):
//   - a service name that is not a plain name, or whose file is missing from the PAM folder
//     (PAM would otherwise fall back to its default stack "other");
//   - a user name that is not 1-20 characters of letters, digits, '.', '_' and '-' (so never a
//     name that carries its own domain with '@' or '\'), an empty password;
//   - any PAM step that fails, a user name that PAM changed on the way, and any conversation
//     message but a hidden prompt (at most three of them, each answered with the password).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vardex {

struct TDirectoryLogonOptions {
  std::string ConfDir;          // PAM configuration folder; empty = the system's (/etc/pam.d)
  int MaxChecks = 4;            // PAM checks running at once
  uint32_t SlotWaitMs = 30000;  // longest wait for a free slot
};

class TDirectoryLogon {
 public:
  explicit TDirectoryLogon(TDirectoryLogonOptions options);
  TDirectoryLogon(const TDirectoryLogon&) = delete;
  TDirectoryLogon& operator=(const TDirectoryLogon&) = delete;

  // True when `service` (the key file's domain, lower-cased here) accepts `user` with
  // `password` in both its auth and account steps. False for every refusal listed above.
  bool Check(std::string_view service, std::string_view user, std::string_view password);

  // The PAM service name for a domain text: lower-cased; empty when it is not a plain name
  // (1-64 characters of letters, digits, '.', '_', '-', not starting with '.' or '-').
  static std::string ServiceName(std::string_view domain);
  // Whether `user` is 1-20 characters of letters, digits, '.', '_', '-', not starting with '-'.
  static bool ValidUserName(std::string_view user);

  // The folder whose service files are looked up: ConfDir, or the system's.
  const std::string& ConfDir() const { return fConfDir; }
  // Checks running / waiting for a slot now (for tests and statistics).
  int Running() const;
  int Waiting() const;

 private:
  bool Acquire();
  void Release();
  bool RunPam(const std::string& service, const std::string& user, const std::string& password);

  const TDirectoryLogonOptions fOptions;
  const std::string fConfDir;
  mutable std::mutex fLock;
  std::condition_variable fSlotFreed;
  int fRunning = 0;  // guarded by fLock
  int fWaiting = 0;  // guarded by fLock
};

}  // namespace vardex
