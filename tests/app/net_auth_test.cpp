// The key file and key pair, sealed values, and the password service against a throw-away PAM
// folder and an in-memory server.
#include "app/net_auth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/accounts.h"
#include "app/pam_fixture.h"
#include "app/people.h"
#include "orm/orm.h"
#include "storage/storage.h"
#include "tests/support/log_capture.h"
#include "tests/support/sealed_values.h"

namespace vardex {
namespace {

namespace fs = std::filesystem;
using tarkun::EServiceException;
using tarkun::test::NewKeyPair;
using tarkun::test::Seal;
using tarkun::test::TKeyPair;
using tarkun::test::TLogCapture;
using tarkun::TSQLAuthGroup;
using tarkun::TSQLAuthUser;

// A fresh folder for key files, removed afterwards.
class TTempFolder {
 public:
  // mkdtemp fills in the XXXXXX in the string's own buffer, so Dir gets the created name. EXPECT
  // is used because a constructor cannot ASSERT.
  TTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vardex-keys-XXXXXX").string();
    EXPECT_NE(nullptr, mkdtemp(pattern.data()));
    Dir = pattern;
  }
  // The owner's rights are restored first so the folder can still be removed if a test narrowed
  // them. The error_code overloads make cleanup failures silent instead of throwing.
  ~TTempFolder() {
    std::error_code ignored;
    fs::permissions(Dir, fs::perms::owner_all, ignored);
    fs::remove_all(Dir, ignored);
  }
  std::string Path(const std::string& name) const { return Dir + "/" + name; }
  // Sorted, so the result can be compared with an expected vector; tests use it to check that no
  // temporary or second file was left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Dir))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Dir;
};

// chmod after writing sets the exact mode whatever the umask, and trunc replaces any earlier
// content.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// Binary mode keeps "\r\n" as it is, which the CRLF key file case relies on.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The 07777 mask drops the file type bits, leaving the permissions, for example 0600. If stat
// fails, the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Each char is cast to unsigned char first, as toupper requires for bytes above 127.
std::string Upper(std::string text) {
  for (char& c : text) c = char(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Empty on success, otherwise the EServiceException text. Any other exception still reaches the
// test.
std::string MessageOf(TZuvoTarkun& accounts) {
  try {
    accounts.LibSodiumKeySetup();
  } catch (const EServiceException& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Key file

TEST(KeyFile, StartUpRefusals) {
  TTempFolder folder;
  const std::string file = folder.Path("tarkun.ini");
  const TKeyPair pair = NewKeyPair(), other = NewKeyPair();
  const std::string noDomain = "Could not load domain for password checks";
  const std::string badPublic = "Invalid publickey in " + file + ": 64 hexadecimal digits expected";
  const std::string badPrivate =
      "Invalid privatekey in " + file + ": 64 hexadecimal digits expected";
  // A valid pair; the cases below add it after the section lines unless they are about the keys
  // themselves.
  const std::string keys = "publickey=" + pair.Public + "\nprivatekey=" + pair.Private + "\n";
  struct {
    const char* what;
    const char* content;  // nullptr: no file
    std::string keyLines;
    std::string message;
  } cases[] = {
      {"missing file", nullptr, "", noDomain},
      {"no domain", "[server]\n", keys, noDomain},
      {"empty domain", "[server]\ndomain=\n", keys, noDomain},
      {"domain in another section", "[client]\ndomain=vardex-test\n[server]\n", keys, noDomain},
      {"domain that names no service", "[server]\ndomain=a/b\n", keys,
       "The domain \"a/b\" in " + file + " is not a plain name (letters, digits, '.', '_', '-')"},
      {"short public key", "[server]\ndomain=d\n",
       "publickey=" + pair.Public.substr(1) + "\nprivatekey=" + pair.Private + "\n", badPublic},
      {"long public key", "[server]\ndomain=d\n",
       "publickey=" + pair.Public + "00\nprivatekey=" + pair.Private + "\n", badPublic},
      {"not hexadecimal", "[server]\ndomain=d\n",
       "publickey=" + pair.Public.substr(0, 63) + "g\nprivatekey=" + pair.Private + "\n",
       badPublic},
      {"prefixed", "[server]\ndomain=d\n",
       "publickey=0x" + pair.Public.substr(2) + "\nprivatekey=" + pair.Private + "\n", badPublic},
      {"inner blank", "[server]\ndomain=d\n",
       "publickey=" + pair.Public + "\nprivatekey=" + pair.Private.substr(0, 32) + " " +
           pair.Private.substr(33) + "\n",
       badPrivate},
      {"private key of another pair", "[server]\ndomain=d\n",
       "publickey=" + pair.Public + "\nprivatekey=" + other.Private + "\n",
       "ERROR: Decrypting my message 2"},
  };
  // The file is removed at the top of each pass, so the "missing file" case and each later case
  // start from nothing left by an earlier pass.
  for (const auto& c : cases) {
    fs::remove(file);
    std::string content;
    if (c.content) {
      content = c.content + c.keyLines;
      WriteText(file, content);
    }
    TZuvoTarkunSettings settings;
    settings.KeyFileName = file;
    TZuvoTarkun accounts(settings);
    EXPECT_EQ(c.message, MessageOf(accounts)) << c.what;
    // A refused file is left as it was (no new keys over a broken pair).
    if (c.content) {
      EXPECT_EQ(content, ReadText(file)) << c.what;
    }
    // The folder holds just the written file, or nothing at all: a refused start creates no file
    // of its own.
    EXPECT_EQ(c.content ? 1u : 0u, folder.Names().size()) << c.what;
  }
}

TEST(KeyFile, NewKeysAreWrittenAtomicallyKeepingEveryOtherLine) {
  struct {
    const char* what;
    // The "@" line is removed before writing, and on the expected side it is replaced by the two
    // key lines.
    std::string before;  // "@" marks where the two key lines go
    const char* eol;
  } cases[] = {
      {"keys after the last key of the section",
       "; settings of the server\n[client]\nurl=http://x\n\n[Server]\n# the directory\n"
       "Domain = vardex-test\n@\n[other]\npublickey=keep-me\n",
       "\n"},
      {"CRLF file ending without a line end",
       "[server]\r\ndomain=CORP\r\nlevel=3\r\n@\r\n[tail]\r\nx=1", "\r\n"},
      {"empty keys replaced in place",
       "[server]\npublickey=\ndomain=corp\nprivatekey=\nnote=kept\n", "\n"},
  };
  for (const auto& c : cases) {
    TTempFolder folder;
    const std::string file = folder.Path("tarkun.ini");
    std::string before = c.before;
    const size_t mark = before.find('@');
    // Removes the "@" line with its line end. In the CRLF case the '\n' after "@\r" is found, so
    // "level=3\r\n@\r\n[tail]" becomes "level=3\r\n[tail]".
    if (mark != std::string::npos) before.erase(mark, before.find('\n', mark) + 1 - mark);
    WriteText(file, before, 0644);

    TZuvoTarkunSettings settings;
    settings.KeyFileName = file;
    TZuvoTarkun first(settings);
    ASSERT_EQ("", MessageOf(first)) << c.what;
    const std::string publicKey = first.PublicKeyText();
    ASSERT_EQ(64u, publicKey.size());
    EXPECT_EQ(std::string::npos, publicKey.find_first_not_of("0123456789abcdef"));

    const TTarkunKeyFile read = ReadTarkunKeyFile(file);
    EXPECT_EQ(publicKey, read.PublicKey) << c.what;
    ASSERT_EQ(64u, read.PrivateKey.size()) << c.what;
    std::string expected = c.before;
    const std::string keyLines =
        "publickey=" + publicKey + c.eol + "privatekey=" + read.PrivateKey + c.eol;
    if (mark != std::string::npos) {
      expected.replace(mark, expected.find('\n', mark) + 1 - mark, keyLines);
    } else {
      // Replaces "publickey=" plus the one character after it, the "\n" of the empty value. So
      // "publickey=\n" (11 characters) becomes "publickey=" followed by the 64 digits and the line
      // end.
      expected.replace(expected.find("publickey="), std::string("publickey=").size() + 1,
                       "publickey=" + publicKey + c.eol);
      expected.replace(expected.find("privatekey="), std::string("privatekey=").size() + 1,
                       "privatekey=" + read.PrivateKey + c.eol);
    }
    if (c.before.back() != '\n') expected += c.eol;  // a missing last line end is completed
    EXPECT_EQ(expected, ReadText(file)) << c.what;
    // The file was written as 0644 and is now 0600, so the rewritten file gets the narrow mode.
    EXPECT_EQ(0600, ModeOf(file)) << c.what;
    EXPECT_EQ(std::vector<std::string>{"tarkun.ini"}, folder.Names()) << c.what;

    // The next start reads the same pair, and leaves the file alone.
    const std::string written = ReadText(file);
    // A second object with the same settings finds the pair, so no new keys are made and the
    // file's bytes stay the same.
    TZuvoTarkun second(settings);
    ASSERT_EQ("", MessageOf(second)) << c.what;
    EXPECT_EQ(publicKey, second.PublicKeyText()) << c.what;
    EXPECT_EQ(written, ReadText(file)) << c.what;
  }
}

TEST(KeyFile, ExistingPair) {
  TTempFolder folder;
  const std::string file = folder.Path("keys.ini");
  const TKeyPair pair = NewKeyPair();
  // Keys in upper case: the public key is handed out in its one lower-case form.
  const std::string content = "[server]\ndomain=corp\npublickey = " + Upper(pair.Public) +
                              "\nprivatekey=" + Upper(pair.Private) + "\n";
  WriteText(file, content, 0640);
  TZuvoTarkunSettings settings;
  settings.KeyFileName = file;
  TZuvoTarkun accounts(settings);
  ASSERT_EQ("", MessageOf(accounts));
  EXPECT_EQ(pair.Public, accounts.PublicKeyText());
  EXPECT_EQ("corp", accounts.ADDomain());
  EXPECT_EQ(content, ReadText(file));
  // An existing file keeps its own mode, here 0640.
  EXPECT_EQ(0640, ModeOf(file));  // only reported: the operator's file is not changed
  // A value sealed for this pair's public key opens with the pair read from the file.
  EXPECT_EQ("alice", accounts.Unseal(Seal("alice", pair.Public)));
}

TEST(KeyFile, DefaultNameIsInTheCurrentFolder) {
  TTempFolder folder;
  WriteText(folder.Path("tarkun.ini"), "[server]\ndomain=corp\n");
  const fs::path previous = fs::current_path();
  fs::current_path(folder.Dir);
  TZuvoTarkun accounts;
  const std::string message = MessageOf(accounts);
  // The working folder is restored right after the call, before any check, so the folder can still
  // be removed afterwards.
  fs::current_path(previous);
  EXPECT_EQ("", message);
  EXPECT_EQ(accounts.PublicKeyText(), ReadTarkunKeyFile(folder.Path("tarkun.ini")).PublicKey);
}

TEST(KeyFile, UnwritablePlaceIsAStartUpError) {
  TTempFolder folder;
  const std::string file = folder.Path("tarkun.ini");
  const std::string content = "[server]\ndomain=corp\n";
  WriteText(file, content);
  // The file reached through a folder where nothing can be created (permissions would not
  // stop a test run as root).
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  TZuvoTarkunSettings settings;
  // A path under /proc/self/fd reaches the file, but nothing can be created beside it there.
  // Writing the missing keys therefore fails whoever runs the test.
  settings.KeyFileName = "/proc/self/fd/" + std::to_string(fd);
  TZuvoTarkun accounts(settings);
  const std::string message = MessageOf(accounts);
  close(fd);
  EXPECT_TRUE(message.starts_with("Could not write the key file " + settings.KeyFileName + ": "))
      << message;
  // "Could not write the key file " (29 characters) plus ": " is 31, so a longer message carries a
  // reason after the prefix.
  EXPECT_GT(message.size(), settings.KeyFileName.size() + 31) << message;  // with the reason
  // The failed write leaves the original file unchanged and creates no other file.
  EXPECT_EQ(content, ReadText(file));
  EXPECT_EQ(std::vector<std::string>{"tarkun.ini"}, folder.Names());
}

// ---------------------------------------------------------------------------------------------
// Sealed values

class SealedValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has a domain but no keys, so every test here starts with a freshly made pair.
    WriteText(folder.Path("tarkun.ini"), "[server]\ndomain=corp\n");
    TZuvoTarkunSettings settings;
    settings.KeyFileName = folder.Path("tarkun.ini");
    accounts = std::make_unique<TZuvoTarkun>(settings);
    ASSERT_EQ("", MessageOf(*accounts));
    publicKey = accounts->PublicKeyText();
  }
  TTempFolder folder;
  std::unique_ptr<TZuvoTarkun> accounts;
  std::string publicKey;
};

TEST_F(SealedValueTest, RoundTrip) {
  // Covers UTF-8 and quote characters, a single character, and 512 characters, the longest value
  // that is accepted (513 is refused).
  for (const std::string& text :
       {std::string("alice"), std::string("p\xc3\xa4ss w\xc3\xb6rd \"'%?"), std::string(1, 'x'),
        std::string(512, 'z')}) {
    const std::string sealed = Seal(text, publicKey);
    EXPECT_EQ(text, accounts->Unseal(sealed));
    // Upper-case hexadecimal opens to the same value.
    EXPECT_EQ(text, accounts->Unseal(Upper(sealed)));
  }
}

TEST_F(SealedValueTest, Refusals) {
  const TKeyPair other = NewKeyPair();
  const std::string alice = Seal("alice", publicKey);
  const std::string invalid = "invalid encrypted string", failed = "Error decrypting";
  std::string altered = alice;
  // Flips one hex digit inside the box. "alice" sealed is 2 × (crypto_box_SEALBYTES + 5) hex
  // digits, which is more than 100, so the length and format stay valid and only decryption can
  // fail.
  altered[100] = altered[100] == '0' ? '1' : '0';
  struct {
    const char* what;
    std::string sealed;
    std::string message;
  } cases[] = {
      {"empty", "", invalid},
      {"odd length", alice.substr(1), invalid},
      {"not hexadecimal", alice.substr(0, alice.size() - 2) + "zz", invalid},
      {"inner blank", alice.substr(0, 20) + " " + alice.substr(21), invalid},
      {"shorter than a box", alice.substr(0, 2 * crypto_box_SEALBYTES - 2), invalid},
      {"longer than any password", Seal(std::string(513, 'z'), publicKey), invalid},
      {"far too long", std::string(1 << 20, 'a'), invalid},
      {"cut short", alice.substr(0, alice.size() - 2), failed},
      {"sealed for another key", Seal("alice", other.Public), failed},
      {"altered", altered, failed},
      {"inner zero byte", Seal(std::string("ali\0ce", 6), publicKey), invalid},
  };
  for (const auto& c : cases) {
    try {
      accounts->Unseal(c.sealed);
      ADD_FAILURE() << c.what;
    } catch (const EServiceException& e) {
      EXPECT_EQ(c.message, e.what()) << c.what;
    }
  }
  EXPECT_EQ("", accounts->Unseal(Seal("", publicKey)));  // SubmitPass refuses it
}

// ---------------------------------------------------------------------------------------------
// The password service

class SubmitPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The domain is the good PAM stack's name, so password checks use that service inside pam.Dir.
    WriteText(folder.Path("tarkun.ini"),
              std::string("[server]\ndomain=") + TPamTestFolder::kGood + "\n");
    TZuvoTarkunSettings settings;
    settings.KeyFileName = folder.Path("tarkun.ini");
    settings.DirectoryLogon.ConfDir = pam.Dir;
    accounts = std::make_unique<TZuvoTarkun>(settings);
    ASSERT_EQ("", MessageOf(*accounts));
    publicKey = accounts->PublicKeyText();

    model = std::make_unique<tarkun::TSQLModel>(
        std::vector<const tarkun::TSQLRecordClass*>{&TSQLAuthGroup::Class(), &TSQLAuthUser::Class(),
                                                    &TPeople::Class()},
        "root");
    server = std::make_unique<tarkun::TSQLRestServerDB>(*model, true);
    server->AuthDefaults = tarkun::TSQLAuthDefaults::FromEnvironment();
    server->CreateMissingTables();
    // A server with authentication and defaults, so the group "User" is ID 3 and four users exist
    // before any test.
    accounts->CreateZuvoTarkunSpecialAccounts(*server);
    accounts->LimitAccess("User", "2,1-2,1-2,1-2,1-2", 43200);
    // Directory users unknown to the table are added when their password is accepted.
    accounts->TarkunAutoAddUserIDs = true;
    // Clears setup lines so each test sees only what it logged itself.
    TLogCapture::Instance().Take();
  }

  bool Submit(std::string_view user, std::string_view password) {
    return accounts->SubmitPass(Seal(user, publicKey), Seal(password, publicKey), "");
  }
  // "ID|GroupRights|PasswordHashHexa" of a user, empty when absent.
  std::string UserRow(const RawUTF8& logonName) {
    std::vector<RawUTF8> values;
    // A user with no row gives false, and the helper returns an empty string.
    if (!server->MultiFieldValue(TSQLAuthUser::Class(), {"ID", "GroupRights", "PasswordHashHexa"},
                                 values, tarkun::FormatUTF8("LogonName=?", {}, {logonName})))
      return "";
    return values[0] + "|" + values[1] + "|" + values[2];
  }
  static std::string Hash(std::string_view password) {
    return TSQLAuthUser::ComputeHashedPassword(password);
  }

  TTempFolder folder;
  TPamTestFolder pam;
  std::unique_ptr<TZuvoTarkun> accounts;
  std::string publicKey;
  std::unique_ptr<tarkun::TSQLModel> model;
  std::unique_ptr<tarkun::TSQLRestServerDB> server;
};

TEST_F(SubmitPassTest, NewDirectoryUserIsAddedToGroupUser) {
  EXPECT_EQ("", UserRow("alice"));
  EXPECT_TRUE(Submit("alice", "wonder1"));
  // Alice becomes user 5 in group 3, with the hash of the password the directory accepted.
  EXPECT_EQ("5|3|" + Hash("wonder1"), UserRow("alice"));
  EXPECT_EQ(3, accounts->GrpUserID);
  // The same again changes nothing; upper-case hexadecimal is accepted as well.
  EXPECT_TRUE(accounts->SubmitPass(Upper(Seal("alice", publicKey)),
                                   Upper(Seal("wonder1", publicKey)), "ignored"));
  EXPECT_EQ("5|3|" + Hash("wonder1"), UserRow("alice"));

  // The directory's new password replaces the stored one once it is accepted there.
  pam.WriteUsers({{"alice", "wonder9"}});
  EXPECT_FALSE(Submit("alice", "wonder1"));
  EXPECT_TRUE(Submit("alice", "wonder9"));
  EXPECT_EQ("5|3|" + Hash("wonder9"), UserRow("alice"));
}

TEST_F(SubmitPassTest, AutomaticAddingOff) {
  // With adding off, an unknown user is refused and no row is made.
  accounts->TarkunAutoAddUserIDs = false;
  EXPECT_FALSE(Submit("bob", "builder2"));
  EXPECT_EQ("", UserRow("bob"));
  // A member of the group "User" already in the table has its password stored.
  TSQLAuthUser carol;
  carol.LogonName = "carol";
  carol.GroupRights = accounts->GrpUserID;
  carol.SetPasswordPlain("old");
  // Gets ID 5 after the four start users, with group GrpUserID, so its password may be replaced.
  ASSERT_EQ(5, server->Add(carol));
  EXPECT_TRUE(Submit("carol", "c4r0l-Pass"));
  EXPECT_EQ("5|3|" + Hash("c4r0l-Pass"), UserRow("carol"));
}

TEST_F(SubmitPassTest, OnlyMembersOfGroupUser) {
  // A directory user that is in another group (here the administrators) keeps its password.
  TSQLAuthUser bob;
  bob.LogonName = "bob";
  bob.GroupRights = 1;
  bob.SetPasswordPlain("admin-secret");
  ASSERT_EQ(5, server->Add(bob));
  EXPECT_FALSE(Submit("bob", "builder2"));
  // The row keeps group 1 and the old hash; the refusal is written to the log exactly once.
  EXPECT_EQ("5|1|" + Hash("admin-secret"), UserRow("bob"));
  const auto logged = TLogCapture::Instance().Take();
  EXPECT_EQ(1,
            std::count_if(
                logged.begin(), logged.end(),
                [](const std::string& line) {
                  return line.ends_with(
                      "SubmitPass refused: Error: invalid group for password change (acct:bob:1)");
                }))
      << ::testing::PrintToString(logged);
  // The login account is not a directory user.
  EXPECT_FALSE(Submit("Zuvologin", kPublishedDefaultPassword));
}

TEST_F(SubmitPassTest, Refusals) {
  const TKeyPair other = NewKeyPair();
  const std::string alice = Seal("alice", publicKey), password = Seal("wonder1", publicKey);
  struct {
    const char* what;
    std::string userid, password;
  } cases[] = {
      {"empty userid", "", password},
      {"empty password", alice, ""},
      {"sealed empty userid", Seal("", publicKey), password},
      {"sealed empty password", alice, Seal("", publicKey)},
      {"userid not hexadecimal", "alice", password},
      {"password odd length", alice, password.substr(1)},
      {"userid for another key", Seal("alice", other.Public), password},
      {"password cut short", alice, password.substr(0, password.size() - 4)},
      {"wrong password", alice, Seal("wonder2", publicKey)},
      {"unknown user", Seal("nobody", publicKey), password},
      {"user with a domain", Seal("alice@corp", publicKey), password},
      {"user with a backslash", Seal("corp\\alice", publicKey), password},
      {"password with a zero byte", alice, Seal(std::string("wonder1\0x", 9), publicKey)},
      {"user with a zero byte", Seal(std::string("alice\0x", 7), publicKey), password},
      {"user name too long", Seal(std::string(21, 'a'), publicKey), password},
      {"password too long", alice, Seal(std::string(600, 'p'), publicKey)},
  };
  for (const auto& c : cases) {
    // Every case is refused and alice is never added, whether the value failed to unseal, was
    // empty, or was rejected by the name rules or the directory.
    EXPECT_FALSE(accounts->SubmitPass(c.userid, c.password, "")) << c.what;
    EXPECT_EQ("", UserRow("alice")) << c.what;
  }
  // Only the four users of the start.
  EXPECT_EQ("4", server->OneFieldValue(TSQLAuthUser::Class(), "COUNT(*)", ""));
}

TEST_F(SubmitPassTest, NeitherPasswordNorSealedValuesAreLogged) {
  const std::string goodUser = Seal("alice", publicKey), goodPassword = Seal("wonder1", publicKey);
  const std::string badPassword = Seal("Sesame-42", publicKey);
  EXPECT_TRUE(accounts->SubmitPass(goodUser, goodPassword, ""));
  EXPECT_FALSE(accounts->SubmitPass(goodUser, badPassword, ""));
  const auto logged = TLogCapture::Instance().Take();
  ASSERT_FALSE(logged.empty());
  for (const std::string& line : logged) {
    // The first 40 hex digits of a sealed value are enough to find it in a line. The stored hash
    // is checked as well.
    for (const std::string& secret :
         {std::string("wonder1"), std::string("Sesame-42"), goodPassword.substr(0, 40),
          badPassword.substr(0, 40), goodUser.substr(0, 40), Hash("wonder1")})
      EXPECT_EQ(std::string::npos, line.find(secret)) << line;
  }
}

// ---------------------------------------------------------------------------------------------
// The service through the server's dispatch

class NetAuthServiceTest : public SubmitPassTest {
 protected:
  void SetUp() override {
    SubmitPassTest::SetUp();
    // Calls run with the rights given here instead of a session's.
    server = std::make_unique<tarkun::TSQLRestServerDB>(*model, false);
    server->CreateMissingTables();
    accounts->CreateZuvoTarkunSpecialAccounts(*server);
    // Registers the service on the dispatch, and AllowAll lets any caller whose rights reach
    // services call it.
    NetAuthServiceDefine(*server, *accounts)->AllowAll();
    // The same rights string the login group receives.
    services.FromString("2,0,0,0,0");
    TLogCapture::Instance().Take();
  }

  tarkun::TSQLRestURIParams Call(std::string_view method, std::string_view url,
                                 std::string_view body = "") {
    tarkun::TSQLRestURIParams call;
    call.Method = RawUTF8(method);
    call.Url = RawUTF8(url);
    call.InBody = RawUTF8(body);
    // Uses the test's rights when they are set, otherwise the service rights.
    call.RestAccessRights = rights ? rights : &services;
    // Runs the full dispatch; the status and body come back in the same params.
    server->URI(call);
    return call;
  }

  tarkun::TSQLAccessRights services;
  const tarkun::TSQLAccessRights* rights = nullptr;
};

TEST_F(NetAuthServiceTest, Calls) {
  tarkun::TSQLRestURIParams r = Call("GET", "root/NetAuth.GetPublicKey");
  EXPECT_EQ(200u, r.OutStatus);
  // The answer wraps the lower-case public key in a one-element "result" array.
  EXPECT_EQ("{\"result\":[\"" + publicKey + "\"]}", r.OutBody);
  // The method name is matched in any case, with "/" or "." as separator, and by POST as well as
  // GET.
  EXPECT_EQ(r.OutBody, Call("POST", "root/netauth/getpublickey").OutBody);

  const std::string alice = Seal("alice", publicKey), wonder = Seal("wonder1", publicKey);
  struct {
    const char* what;
    const char* method;
    std::string url, body;
    const char* answer;
  } calls[] = {
      {"positional", "POST", "root/NetAuth.SubmitPass",
       "[\"" + alice + "\",\"" + Upper(wonder) + "\",\"\"]", "{\"result\":[true]}"},
      {"named", "POST", "root/NetAuth/SubmitPass",
       "{\"userid\":\"" + alice + "\",\"password\":\"" + wonder + "\",\"mypublickey\":\"x\"}",
       "{\"result\":[true]}"},
      {"query", "GET",
       "root/NetAuth.SubmitPass?userid=" + alice + "&password=" + wonder + "&mypublickey=", "",
       "{\"result\":[true]}"},
      {"wrong password", "POST", "root/NetAuth.SubmitPass",
       "[\"" + alice + "\",\"" + Seal("wonder2", publicKey) + "\",\"\"]", "{\"result\":[false]}"},
      {"empty values", "POST", "root/NetAuth.SubmitPass", "[\"\",\"\",\"\"]",
       "{\"result\":[false]}"},
      {"not hexadecimal", "POST", "root/NetAuth.SubmitPass", "[\"alice\",\"wonder1\",\"\"]",
       "{\"result\":[false]}"},
  };
  for (const auto& c : calls) {
    // Positional, named and query-string arguments all reach SubmitPass. Format or password
    // failures return a false result with status 200.
    r = Call(c.method, c.url, c.body);
    EXPECT_EQ(200u, r.OutStatus) << c.what << " " << r.OutBody;
    EXPECT_EQ(c.answer, r.OutBody) << c.what;
  }
  // Alice is user 2, after the login user, in group 1, the "User" group of this server.
  EXPECT_EQ("2|1|" + Hash("wonder1"), UserRow("alice"));  // group "User" is 1 on this server

  // The password, sealed or not, never reaches the log, whichever form carried it.
  const auto logged = TLogCapture::Instance().Take();
  ASSERT_FALSE(logged.empty());
  for (const std::string& line : logged)
    for (const std::string& secret :
         {wonder.substr(0, 40), Upper(wonder).substr(0, 40), std::string("wonder1")})
      EXPECT_EQ(std::string::npos, line.find(secret)) << line;

  // A group without service rights does not reach the service.
  tarkun::TSQLAccessRights none;
  none.FromString("0,0,0,0,0");
  rights = &none;
  // With rights "0,0,0,0,0" the call is stopped before the service, so the body holds no result.
  r = Call("POST", "root/NetAuth.SubmitPass", "[\"" + alice + "\",\"" + wonder + "\",\"\"]");
  EXPECT_NE(200u, r.OutStatus) << r.OutBody;
  EXPECT_EQ(std::string::npos, r.OutBody.find("result")) << r.OutBody;
}

}  // namespace
}  // namespace vardex
