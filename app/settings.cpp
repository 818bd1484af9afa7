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
  return s;
}

}  // namespace vardex
