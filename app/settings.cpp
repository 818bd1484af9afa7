#include "app/settings.h"

#include <cstdlib>
#include <stdexcept>

namespace vardex {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

namespace {

int PositiveEnv(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  char* end = nullptr;
  long parsed = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || parsed <= 0 || parsed > 1000000)
    throw std::invalid_argument(std::string(name) + ": expected a positive number, got \"" +
                                value + "\"");
  return static_cast<int>(parsed);
}

// A byte count: digits only, above zero, at most 1 TB.
size_t PositiveSizeEnv(const char* name, size_t fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  bool digits = *value != '\0';
  for (const char* p = value; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
  const unsigned long long parsed = digits ? std::strtoull(value, nullptr, 10) : 0;
  if (parsed == 0 || parsed > (1ull << 40))
    throw std::invalid_argument(std::string(name) + ": expected a positive number, got \"" +
                                value + "\"");
  return static_cast<size_t>(parsed);
}

}  // namespace

TVardexSettings TVardexSettings::FromEnvironment() {
  TVardexSettings s;
  s.DBServer = EnvOr("VARDEX_DB_SERVER", s.DBServer);
  s.DBName = EnvOr("VARDEX_DB_NAME", s.DBName);
  s.DBUser = EnvOr("VARDEX_DB_USER", s.DBUser);
  s.DBPassword = EnvOr("VARDEX_DB_PASSWORD", s.DBPassword);
  s.Root = EnvOr("VARDEX_ROOT", s.Root);
  s.Port = EnvOr("VARDEX_PORT", s.Port);
  s.Domain = EnvOr("VARDEX_DOMAIN", s.Domain);
  s.ThreadPoolCount = PositiveEnv("VARDEX_THREADS", s.ThreadPoolCount);
  s.ConnectionTimeOutMinutes = PositiveEnv("VARDEX_DB_TIMEOUT_MINUTES", s.ConnectionTimeOutMinutes);
  s.CorsOrigin = EnvOr("VARDEX_CORS_ORIGIN", s.CorsOrigin);
  tarkun::THttpServerOptions& http = s.Http;
  http.MaxHeaderSize = PositiveSizeEnv("VARDEX_HTTP_MAX_HEADER", http.MaxHeaderSize);
  http.MaxBodySize = PositiveSizeEnv("VARDEX_HTTP_MAX_BODY", http.MaxBodySize);
  if (std::getenv("VARDEX_HTTP_POLLERS")) http.Pollers = PositiveEnv("VARDEX_HTTP_POLLERS", 0);
  http.MaxBuffered = PositiveSizeEnv("VARDEX_HTTP_MAX_BUFFERED", http.MaxBuffered);
  http.MaxQueuedAnswers = uint32_t(
      PositiveEnv("VARDEX_HTTP_MAX_QUEUED_ANSWERS", int(http.MaxQueuedAnswers)));
  http.SocketTimeOutMs =
      uint32_t(PositiveEnv("VARDEX_HTTP_SOCKET_TIMEOUT_MS", int(http.SocketTimeOutMs)));
  http.MinTransferRate =
      uint32_t(PositiveEnv("VARDEX_HTTP_MIN_TRANSFER_RATE", int(http.MinTransferRate)));
  return s;
}

}  // namespace vardex
