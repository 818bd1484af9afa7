/*
 * Fills the program's settings from VARDEX_* environment variables on top of the defaults of
 * TVardexSettings. Each field is passed to a parser as its own fallback, so an unset variable
 * keeps the default. A variable that is set but malformed throws std::invalid_argument naming the
 * variable, the expected form and the given text. DBServerURL and Db3FileName derive texts from
 * the filled settings.
 */
#include "app/settings.h"

#include <cstdlib>
#include <stdexcept>

#include "core/core.h"

namespace vardex {

// Unlike TextEnv, a set but empty variable is returned as the empty text, with no check.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

namespace {

// The message reads, for example, VARDEX_PORT: expected a non-empty text, got "".
[[noreturn]] void Refuse(const char* name, const char* expected, const char* value) {
  throw std::invalid_argument(std::string(name) + ": expected " + expected + ", got \"" + value +
                              "\"");
}

// A text that must not be empty (or may be, for `allowEmpty`).
std::string TextEnv(const char* name, const std::string& fallback, bool allowEmpty = false) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  if (!allowEmpty && *value == '\0') Refuse(name, "a non-empty text", value);
  return value;
}

// strtol takes base 10 digits. The value is refused when nothing was parsed, characters trail the
// number ("12abc" stops at 'a'), or the number is zero, negative or above max. An overflowing text
// yields LONG_MAX, which is above every max used here.
int PositiveEnv(const char* name, int fallback, long max = 1000000) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  char* end = nullptr;
  long parsed = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || parsed <= 0 || parsed > max)
    Refuse(name, "a positive number", value);
  return static_cast<int>(parsed);
}

// A byte count: digits only, above zero, at most 1 TB.
size_t PositiveSizeEnv(const char* name, size_t fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  // Only digits pass, so a sign or blank never reaches strtoull, which would wrap "-1" to a huge
  // value. A non-digit text leaves parsed at 0 and is refused with zero. The cap is 2^40 =
  // 1099511627776, and an overflow (ULLONG_MAX) is above it.
  bool digits = *value != '\0';
  for (const char* p = value; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
  const unsigned long long parsed = digits ? std::strtoull(value, nullptr, 10) : 0;
  if (parsed == 0 || parsed > (1ull << 40)) Refuse(name, "a positive number", value);
  return static_cast<size_t>(parsed);
}

// A count from 0 to `max`.
int64_t CountEnv(const char* name, int64_t fallback, int64_t max) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  bool digits = *value != '\0';
  for (const char* p = value; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
  const unsigned long long parsed = digits ? std::strtoull(value, nullptr, 10) : 0;
  // Zero is a valid count here, so the refusal tests the digit check instead of parsed == 0. An
  // empty text fails that check.
  if (!digits || parsed > static_cast<unsigned long long>(max))
    Refuse(name, ("a number from 0 to " + std::to_string(max)).c_str(), value);
  return static_cast<int64_t>(parsed);
}

// Any text outside the two lists is refused. Refuse never returns, so no return follows it.
bool SwitchEnv(const char* name, bool fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  for (const char* on : {"1", "on", "yes", "true"})
    if (tarkun::SameTextAscii(value, on)) return true;
  for (const char* off : {"0", "off", "no", "false"})
    if (tarkun::SameTextAscii(value, off)) return false;
  Refuse(name, "on or off", value);
}

uint32_t LogLevelEnv(const char* name, uint32_t fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  tarkun::TQorLogInfos kinds;
  if (!tarkun::QorLogInfosFromText(value, kinds))
    Refuse(name, "all, errors, none or a comma-separated list of log kinds", value);
  return kinds.Bits;
}

}  // namespace

std::string TVardexSettings::DBServerURL() const {
  return "zdbc:mysql://" + DBServer + "?readtimeout=" + std::to_string(DBReadTimeOutSeconds) +
         ";writetimeout=" + std::to_string(DBWriteTimeOutSeconds);
}

// Without an explicit file, the executable's path with its extension replaced by ".db3" is used.
// "/opt/vardex.bin" gives "/opt/vardex.db3". A dot only in a folder name is kept:
// "/opt/v1.2/vardex" gives "/opt/v1.2/vardex.db3". An unknown executable gives "vardex3.db3".
std::string TVardexSettings::Db3FileName() const {
  if (!Db3File.empty()) return Db3File;
  std::string exe = tarkun::ExecutableFileName();
  if (exe.empty()) exe = "vardex3";
  const size_t slash = exe.rfind('/');
  const size_t dot = exe.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) exe.erase(dot);
  return exe + ".db3";
}

TVardexSettings TVardexSettings::FromEnvironment() {
  TVardexSettings s;
  s.DBServer = TextEnv("VARDEX_DB_SERVER", s.DBServer);
  s.DBName = TextEnv("VARDEX_DB_NAME", s.DBName);
  s.DBUser = TextEnv("VARDEX_DB_USER", s.DBUser);
  // An empty database password is accepted; every other database text must be non-empty when set.
  s.DBPassword = TextEnv("VARDEX_DB_PASSWORD", s.DBPassword, true);
  s.DBReadTimeOutSeconds = PositiveEnv("VARDEX_DB_READ_TIMEOUT", s.DBReadTimeOutSeconds, 86400);
  s.DBWriteTimeOutSeconds = PositiveEnv("VARDEX_DB_WRITE_TIMEOUT", s.DBWriteTimeOutSeconds, 86400);
  s.Root = TextEnv("VARDEX_ROOT", s.Root, true);  // an empty root is a valid model root
  s.Port = TextEnv("VARDEX_PORT", s.Port);
  s.Domain = TextEnv("VARDEX_DOMAIN", s.Domain);
  s.ThreadPoolCount = PositiveEnv("VARDEX_THREADS", s.ThreadPoolCount);
  s.ConnectionTimeOutMinutes = PositiveEnv("VARDEX_DB_TIMEOUT_MINUTES", s.ConnectionTimeOutMinutes);
  s.CorsOrigin = TextEnv("VARDEX_CORS_ORIGIN", s.CorsOrigin);
  s.PasswordHashPrefix = TextEnv("VARDEX_PASSWORD_HASH_PREFIX", s.PasswordHashPrefix);
  s.DefaultAccountPassword = TextEnv("VARDEX_DEFAULT_ACCOUNT_PASSWORD", s.DefaultAccountPassword);
  s.Db3File = TextEnv("VARDEX_DB3_FILE", s.Db3File);
  s.Console = SwitchEnv("VARDEX_CONSOLE", s.Console);
  // The int round trip assumes the default fits an int; the parsed value is at most 1000000000.
  s.MaxRowsPerAnswer = PositiveEnv("VARDEX_MAX_ROWS", int(s.MaxRowsPerAnswer), 1000000000);
  s.MaxSessions = PositiveEnv("VARDEX_MAX_SESSIONS", s.MaxSessions, 10000000);
  s.MaxSessionsPerUser = PositiveEnv("VARDEX_MAX_SESSIONS_PER_USER", s.MaxSessionsPerUser, 10000000);
  s.TransactionIdleSeconds = PositiveEnv("VARDEX_TRANSACTION_IDLE", s.TransactionIdleSeconds, 86400);
  // Zero rows is allowed here, unlike the positive settings.
  s.IDDirectoryRows = CountEnv("VARDEX_ID_DIRECTORY_ROWS", s.IDDirectoryRows, 100000000);
  s.WriteLockTimeOutMs = PositiveEnv("VARDEX_WRITE_LOCK_TIMEOUT_MS", s.WriteLockTimeOutMs, 3600000);
  s.ParallelRowWrites = SwitchEnv("VARDEX_PARALLEL_ROW_WRITES", s.ParallelRowWrites);
  s.LoginPassword = TextEnv("VARDEX_LOGIN_PASSWORD", s.LoginPassword);
  s.KeyFile = TextEnv("VARDEX_KEY_FILE", s.KeyFile);
  s.PamConfDir = TextEnv("VARDEX_PAM_CONFDIR", s.PamConfDir);
  s.PamMaxChecks = PositiveEnv("VARDEX_PAM_MAX_CHECKS", s.PamMaxChecks, 256);
  s.LogLevel = LogLevelEnv("VARDEX_LOG_LEVEL", s.LogLevel);
  s.LogConsole = SwitchEnv("VARDEX_LOG_CONSOLE", s.LogConsole);
  tarkun::THttpServerOptions& http = s.Http;
  http.MaxHeaderSize = PositiveSizeEnv("VARDEX_HTTP_MAX_HEADER", http.MaxHeaderSize);
  http.MaxBodySize = PositiveSizeEnv("VARDEX_HTTP_MAX_BODY", http.MaxBodySize);
  // Pollers keeps its default unless the variable is set, so the 0 fallback is never returned: a
  // set value of 0 is refused.
  if (std::getenv("VARDEX_HTTP_POLLERS")) http.Pollers = PositiveEnv("VARDEX_HTTP_POLLERS", 0);
  http.MaxBuffered = PositiveSizeEnv("VARDEX_HTTP_MAX_BUFFERED", http.MaxBuffered);
  // Nearly every request of this program waits on MariaDB: workers hand over polling.
  http.BlockingHandlers = SwitchEnv("VARDEX_HTTP_BLOCKING_HANDLERS", true);
  // These limits go through PositiveEnv's default maximum of 1000000 before the conversion to
  // uint32_t.
  http.MaxQueuedAnswers = uint32_t(
      PositiveEnv("VARDEX_HTTP_MAX_QUEUED_ANSWERS", int(http.MaxQueuedAnswers)));
  http.SocketTimeOutMs =
      uint32_t(PositiveEnv("VARDEX_HTTP_SOCKET_TIMEOUT_MS", int(http.SocketTimeOutMs)));
  http.MinTransferRate =
      uint32_t(PositiveEnv("VARDEX_HTTP_MIN_TRANSFER_RATE", int(http.MinTransferRate)));
  return s;
}

}  // namespace vardex
