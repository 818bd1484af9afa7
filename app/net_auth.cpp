#include "app/net_auth.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/core.h"

namespace vardex {

using tarkun::EServiceException;
using tarkun::TSQLLog;

namespace {

const char kSection[] = "server";
const char kPublicKey[] = "publickey";
const char kPrivateKey[] = "privatekey";
const char kDomain[] = "domain";
// The seal-and-open test of a key pair: a fixed 14-character text.
const char kSelfTestText[] = "Key pair check";
// The longest text a sealed value may carry: user names are far shorter, and no password
// stack takes passwords longer than this. Checked before anything is allocated.
constexpr size_t kMaxUnsealedBytes = 512;
constexpr size_t kKeyBytes = crypto_box_PUBLICKEYBYTES;
static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == 32);

// Bytes that are wiped when they go out of scope.
class TSecretBytes {
 public:
  explicit TSecretBytes(size_t size) : fBytes(size ? size : 1) {}
  ~TSecretBytes() { sodium_memzero(fBytes.data(), fBytes.size()); }
  TSecretBytes(const TSecretBytes&) = delete;
  TSecretBytes& operator=(const TSecretBytes&) = delete;
  uint8_t* data() { return fBytes.data(); }

 private:
  std::vector<uint8_t> fBytes;
};

void Wipe(std::string& text) { sodium_memzero(text.data(), text.size()); }

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool SameName(std::string_view a, std::string_view b) { return tarkun::SameTextAscii(a, b); }

// "[name]" of a section line, or nullopt-like empty view with `isSection` false.
bool SectionName(std::string_view line, std::string_view& name) {
  const std::string_view text = Trim(line);
  if (text.size() < 2 || text.front() != '[') return false;
  const size_t close = text.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(text.substr(1, close - 1));
  return true;
}

// The key and value of a "key=value" line; false for comments and other lines.
bool KeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  const std::string_view text = Trim(line);
  if (text.empty() || text.front() == ';' || text.front() == '#') return false;
  const size_t equal = text.find('=');
  if (equal == std::string_view::npos) return false;
  key = Trim(text.substr(0, equal));
  value = Trim(text.substr(equal + 1));
  return true;
}

// Lines with their line ends kept, so that the file can be written back byte for byte.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.emplace_back(text, start, end - start);
    start = end;
  }
  return lines;
}

bool ReadWholeFile(const std::string& fileName, std::string& text) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

[[noreturn]] void RaiseWriteError(const std::string& fileName, int error) {
  throw EServiceException("Could not write the key file %: %", fileName, std::strerror(error));
}

// The text replaced by the temporary file `temp` (already created 0600) in one rename.
void WriteFileAtomically(const std::string& fileName, const std::string& text) {
  const std::filesystem::path target(fileName);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) RaiseWriteError(fileName, errno);
  size_t written = 0;
  int error = fchmod(fd, 0600) == 0 ? 0 : errno;
  while (!error && written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      error = n < 0 ? errno : EIO;
    else
      written += size_t(n);
  }
  if (!error && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && !error) error = errno;
  if (!error && rename(temp.c_str(), fileName.c_str()) != 0) error = errno;
  if (error) {
    unlink(temp.c_str());
    RaiseWriteError(fileName, error);
  }
  // The rename itself reaches the disk with the folder.
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
}

// The 32 bytes of a key written as exactly 64 hexadecimal digits (either case).
bool DecodeKey(std::string_view hex, uint8_t* key) {
  if (hex.size() != 2 * kKeyBytes) return false;
  size_t length = 0;
  const char* end = nullptr;
  return sodium_hex2bin(key, kKeyBytes, hex.data(), hex.size(), nullptr, &length, &end) == 0 &&
         length == kKeyBytes && end == hex.data() + hex.size();
}

RawUTF8 HexKey(const uint8_t* key) {
  char hex[2 * kKeyBytes + 1];
  sodium_bin2hex(hex, sizeof hex, key, kKeyBytes);
  RawUTF8 text(hex, 2 * kKeyBytes);
  sodium_memzero(hex, sizeof hex);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key file

TTarkunKeyFile ReadTarkunKeyFile(const std::string& fileName) {
  TTarkunKeyFile result;
  std::string text;
  if (!ReadWholeFile(fileName, text)) return result;
  result.Exists = true;
  bool inServer = false;
  bool seenPublic = false, seenPrivate = false, seenDomain = false;
  for (const std::string& line : SplitLines(text)) {
    std::string_view name, key, value;
    if (SectionName(line, name)) {
      inServer = SameName(name, kSection);
    } else if (inServer && KeyValue(line, key, value)) {
      if (SameName(key, kPublicKey) && !seenPublic) {
        result.PublicKey = value;
        seenPublic = true;
      } else if (SameName(key, kPrivateKey) && !seenPrivate) {
        result.PrivateKey = value;
        seenPrivate = true;
      } else if (SameName(key, kDomain) && !seenDomain) {
        result.Domain = value;
        seenDomain = true;
      }
    }
  }
  Wipe(text);
  return result;
}

void SaveTarkunKeys(const std::string& fileName, const RawUTF8& publicKey,
                    const RawUTF8& privateKey) {
  std::string text;
  ReadWholeFile(fileName, text);  // a missing file is written from scratch
  std::vector<std::string> lines = SplitLines(text);
  Wipe(text);
  const bool crlf = !lines.empty() && lines.front().size() >= 2 &&
                    lines.front().compare(lines.front().size() - 2, 2, "\r\n") == 0;
  const std::string eol = crlf ? "\r\n" : "\n";
  if (!lines.empty() && lines.back().back() != '\n') lines.back() += eol;

  // The first [server] section: [begin, end) of its lines, and where a new key goes (after its
  // last key line, so that blank lines and comments before the next section stay there).
  size_t begin = lines.size(), end = lines.size(), insertAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (!SectionName(lines[i], name)) continue;
    if (begin == lines.size()) {
      if (SameName(name, kSection)) begin = insertAt = i + 1;
    } else {
      end = i;
      break;
    }
  }
  if (begin == lines.size()) {
    lines.push_back(std::string("[") + kSection + "]" + eol);
    begin = insertAt = end = lines.size();
  }
  for (size_t i = begin; i < end; ++i) {
    std::string_view key, value;
    if (KeyValue(lines[i], key, value)) insertAt = i + 1;
  }
  for (const auto& [keyName, keyValue] :
       {std::pair<const char*, const RawUTF8&>{kPublicKey, publicKey}, {kPrivateKey, privateKey}}) {
    const std::string line = std::string(keyName) + "=" + keyValue + eol;
    bool replaced = false;
    for (size_t i = begin; i < end && !replaced; ++i) {
      std::string_view key, value;
      if (KeyValue(lines[i], key, value) && SameName(key, keyName)) {
        Wipe(lines[i]);
        lines[i] = line;
        replaced = true;
      }
    }
    if (!replaced) {
      lines.insert(lines.begin() + std::ptrdiff_t(insertAt), line);
      ++insertAt;
      ++end;
    }
  }
  std::string out;
  for (std::string& line : lines) {
    out += line;
    Wipe(line);
  }
  try {
    WriteFileAtomically(fileName, out);
  } catch (...) {
    Wipe(out);
    throw;
  }
  Wipe(out);
}

// ---------------------------------------------------------------------------------------------
// Key material

bool TZuvoTarkun::CheckSealingPair() const {
  const size_t textLength = sizeof kSelfTestText - 1;
  uint8_t sealed[sizeof kSelfTestText - 1 + crypto_box_SEALBYTES];
  uint8_t opened[sizeof kSelfTestText - 1];
  if (crypto_box_seal(sealed, reinterpret_cast<const uint8_t*>(kSelfTestText), textLength,
                      fServerPublicKey.data()) != 0)
    return false;
  const bool ok = crypto_box_seal_open(opened, sealed, sizeof sealed, fServerPublicKey.data(),
                                       fServerSecretKey.data()) == 0 &&
                  std::memcmp(opened, kSelfTestText, textLength) == 0;
  sodium_memzero(opened, sizeof opened);
  return ok;
}

void TZuvoTarkun::LibSodiumKeySetup() {
  // The library is linked in, so "missing" can only mean that it cannot start (no usable
  // random source, for instance): without it no sealed value can be opened.
  if (sodium_init() < 0) throw EServiceException("Fatal Error: could not initialise libsodium");
  const std::string& fileName = fSettings.KeyFileName;
  TTarkunKeyFile file = ReadTarkunKeyFile(fileName);
  fADDomain = file.Domain;
  if (fADDomain.empty()) throw EServiceException("Could not load domain for password checks");
  // Every check would be refused with a domain that cannot name a PAM service: say so now.
  if (TDirectoryLogon::ServiceName(fADDomain).empty())
    throw EServiceException(
        "The domain \"%\" in % is not a plain name (letters, digits, '.', '_', '-')", fADDomain,
        fileName);

  if (file.PublicKey.empty() || file.PrivateKey.empty()) {
    crypto_box_keypair(fServerPublicKey.data(), fServerSecretKey.data());
    if (!CheckSealingPair()) throw EServiceException("ERROR: Decrypting my message 1");
    SERVER_PUBLIC_KEY = HexKey(fServerPublicKey.data());
    RawUTF8 privateText = HexKey(fServerSecretKey.data());
    try {
      SaveTarkunKeys(fileName, SERVER_PUBLIC_KEY, privateText);
    } catch (...) {
      Wipe(privateText);
      throw;
    }
    Wipe(privateText);
    TSQLLog::Add()->Log(tarkun::sllInfo, "New key pair written to %", fileName);
  } else {
    const bool valid = DecodeKey(file.PublicKey, fServerPublicKey.data());
    const bool validPrivate = DecodeKey(file.PrivateKey, fServerSecretKey.data());
    Wipe(file.PrivateKey);
    if (!valid || !validPrivate)
      throw EServiceException("Invalid % in %: 64 hexadecimal digits expected",
                              valid ? kPrivateKey : kPublicKey, fileName);
    if (!CheckSealingPair()) throw EServiceException("ERROR: Decrypting my message 2");
    SERVER_PUBLIC_KEY = HexKey(fServerPublicKey.data());
    struct stat info;
    if (stat(fileName.c_str(), &info) == 0 && (info.st_mode & 077))
      TSQLLog::Add()->Log(tarkun::sllWarning,
                          "% holds the private key and can be read by other accounts: "
                          "restrict it to the server's account (chmod 600)",
                          fileName);
  }
}

RawUTF8 TZuvoTarkun::Unseal(std::string_view sealed) const {
  // The length is checked before anything is allocated for it.
  if (sealed.empty() || sealed.size() % 2 != 0 || sealed.size() < 2 * crypto_box_SEALBYTES ||
      sealed.size() > 2 * (crypto_box_SEALBYTES + kMaxUnsealedBytes))
    throw EServiceException("invalid encrypted string");
  const size_t boxLength = sealed.size() / 2;
  TSecretBytes box(boxLength);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(box.data(), boxLength, sealed.data(), sealed.size(), nullptr, &length, &end) !=
          0 ||
      length != boxLength || end != sealed.data() + sealed.size())
    throw EServiceException("invalid encrypted string");
  const size_t textLength = boxLength - crypto_box_SEALBYTES;
  TSecretBytes opened(textLength);
  if (crypto_box_seal_open(opened.data(), box.data(), boxLength, fServerPublicKey.data(),
                           fServerSecretKey.data()) != 0)
    throw EServiceException("Error decrypting");
  // A zero byte would cut the text short in C interfaces (the directory check) while the whole
  // text is stored: refuse it rather than check one text and store another.
  if (std::memchr(opened.data(), 0, textLength))
    throw EServiceException("invalid encrypted string");
  return RawUTF8(reinterpret_cast<const char*>(opened.data()), textLength);
}

// ---------------------------------------------------------------------------------------------
// Directory check and the password service

bool TZuvoTarkun::TestADSUserIdPassword(std::string_view domain, std::string_view userID,
                                        std::string_view password, RawUTF8& name) {
  name.clear();
  // A name with its own domain would be checked against another directory than ours.
  if (userID.find('@') != std::string_view::npos || userID.find('\\') != std::string_view::npos)
    return false;
  return fDirectoryLogon.Check(domain, userID, password);
}

bool TZuvoTarkun::SubmitPass(std::string_view userID, std::string_view password,
                             std::string_view myPublicKey) {
  RawUTF8 user;
  RawUTF8 pass;
  bool stored = false;
  try {
    user = Unseal(userID);
    pass = Unseal(password);
    if (user.empty() || pass.empty()) throw EServiceException("empty userid or password");
    RawUTF8 name;
    if (!TestADSUserIdPassword(fADDomain, user, pass, name))
      throw EServiceException("directory logon refused for " + user);
    int32_t group = 0;
    try {
      group = GetGroup(user);
    } catch (const EServiceException&) {
      if (!TarkunAutoAddUserIDs.load()) throw;
      DoAddUser(Server(), user, pass, name);
      group = GetGroup(user);
    }
    if (group != GrpUserID)
      throw EServiceException("Error: invalid group for password change (acct:" + user + ":" +
                              std::to_string(group) + ")");
    if (!DoSetPassword(Server(), user, pass)) throw EServiceException("userid not present in DB");
    stored = true;
    TSQLLog::Add()->Log(tarkun::sllInfo, "SubmitPass: password of % stored", user);
  } catch (const std::exception& e) {
    // The messages carry the user name at most, never the password or the sealed values.
    TSQLLog::Add()->Log(tarkun::sllInfo, "SubmitPass refused: %", e.what());
  }
  Wipe(pass);
  return stored;
}

// ---------------------------------------------------------------------------------------------
// The service

RawUTF8 TServiceAuth::GetPublicKey() { return fAccounts.PublicKeyText(); }

bool TServiceAuth::SubmitPass(const tarkun::TSystemString& userid,
                              const tarkun::TSystemString& password,
                              const tarkun::TSystemString& mypublickey) {
  return fAccounts.SubmitPass(userid, password, mypublickey);
}

tarkun::TServiceFactoryServer* NetAuthServiceDefine(tarkun::TSQLRestServer& server,
                                                    TZuvoTarkun& accounts) {
  tarkun::TServiceFactoryServer* factory =
      server.ServiceDefine<INetAuth>(std::make_shared<TServiceAuth>(accounts));
  // The sealed values are no secret to an eavesdropper, but the log is no place for them.
  factory->SetOptions({"SubmitPass"}, {tarkun::optNoLogInput});
  return factory;
}

}  // namespace vardex
