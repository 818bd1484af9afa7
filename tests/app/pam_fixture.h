// A throw-away PAM configuration folder for tests: needs no root and touches nothing in /etc.
// Header-only and self-contained (it needs db5.3_load from db5.3-util and the modules of
// libpam-modules); scripts/test-pam-service.sh writes the same folder from a shell.
//
//   TPamTestFolder pam;                         // users "alice"/"wonder1", "bob"/"builder2", ...
//   TDirectoryLogon logon({pam.Dir});           // or VARDEX_PAM_CONFDIR=pam.Dir for the program
//   logon.Check(TPamTestFolder::kGood, "alice", "wonder1");   // true
//
// Services written into the folder (service name = file name):
//   kGood        auth and account through pam_userdb over the folder's user file (plain passwords)
//   kDeny        pam_deny in both steps
//   kAccountDeny pam_userdb for auth, pam_deny in the account step
//   kHold        auth through pam_exec of a script that records its entry in Dir/held/ and waits
//                until Dir/release exists; account pam_permit (for tests of the check slots)
//   "other"      pam_permit in every step: PAM's fallback stack, written so that a check that
//                falls back to it for a missing service is caught
//   kMissing     no file
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct TPamTestFolder {
  static constexpr const char* kGood = "vardex-test";
  static constexpr const char* kDeny = "vardex-deny";
  static constexpr const char* kAccountDeny = "vardex-account-deny";
  static constexpr const char* kHold = "vardex-hold";
  static constexpr const char* kMissing = "vardex-missing";

  using TUsers = std::vector<std::pair<std::string, std::string>>;  // name, password

  static TUsers DefaultUsers() {
    return {{"alice", "wonder1"}, {"bob", "builder2"}, {"carol", "c4r0l-Pass"}};
  }

  std::string Dir;  // absolute path of the folder; removed with everything in it at the end

  explicit TPamTestFolder(const TUsers& users = DefaultUsers()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vardex-pam-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Dir = pattern;
    std::filesystem::create_directory(Dir + "/held");
    WriteUsers(users);
    const std::string userdb = "pam_userdb.so db=" + Dir + "/users crypt=none";
    WriteService(kGood, "auth required " + userdb + "\naccount required " + userdb + "\n");
    WriteService(kDeny, "auth required pam_deny.so\naccount required pam_deny.so\n");
    WriteService(kAccountDeny, "auth required " + userdb + "\naccount required pam_deny.so\n");
    WriteFile(Dir + "/hold.sh", "#!/bin/sh\nmkdir \"" + Dir + "/held/$$\"\nwhile [ ! -e \"" + Dir +
                                    "/release\" ]; do sleep 0.02; done\nexit 0\n");
    chmod((Dir + "/hold.sh").c_str(), 0700);
    WriteService(kHold, "auth required pam_exec.so quiet " + Dir +
                            "/hold.sh\naccount required pam_permit.so\n");
    WriteService("other",
                 "auth required pam_permit.so\naccount required pam_permit.so\n"
                 "password required pam_permit.so\nsession required pam_permit.so\n");
  }
  ~TPamTestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  TPamTestFolder(const TPamTestFolder&) = delete;
  TPamTestFolder& operator=(const TPamTestFolder&) = delete;

  // Replaces the user file (pam_userdb reads it at each check).
  void WriteUsers(const TUsers& users) {
    const std::string input = Dir + "/users.txt";
    std::string text;
    for (const auto& [name, password] : users) text += name + "\n" + password + "\n";
    WriteFile(input, text);
    std::filesystem::remove(Dir + "/users.db");
    const std::string command =
        "db5.3_load -T -t hash -f '" + input + "' '" + Dir + "/users.db' 2>&1";
    const int rc = system(command.c_str());
    std::filesystem::remove(input);
    if (rc != 0) throw std::runtime_error("db5.3_load failed: " + command);
  }

  // Number of kHold checks that have entered the held script so far.
  int HeldCount() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Dir + "/held"))
      ++count;
    return count;
  }
  // Lets every held check (and every later one) finish.
  void ReleaseHeld() const { WriteFile(Dir + "/release", ""); }

  void WriteService(const std::string& name, const std::string& text) const {
    WriteFile(Dir + "/" + name, text);
  }

 private:
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
};
