// Start-up settings of the program. Every value the server starts with comes from here: fixed
// defaults that an environment variable of the same meaning may override (see README).
// Read once on the main thread before anything starts; read-only afterwards.
#pragma once

#include <string>

#include "http/http.h"

namespace vardex {

struct TVardexSettings {
  std::string DBServer = "localhost:3306";  // VARDEX_DB_SERVER: host and port of the external MySQL
  std::string DBName = "test";              // VARDEX_DB_NAME
  std::string DBUser = "test";              // VARDEX_DB_USER
  std::string DBPassword = "zorp8";         // VARDEX_DB_PASSWORD; never logged
  std::string Root = "root";                // VARDEX_ROOT: root URI of the model
  std::string Port = "81";                  // VARDEX_PORT: HTTP port, as text
  std::string Domain = "+";                 // VARDEX_DOMAIN: HTTP host-name pattern
  int ThreadPoolCount = 32;                 // VARDEX_THREADS: HTTP worker threads
  int ConnectionTimeOutMinutes = 5;         // VARDEX_DB_TIMEOUT_MINUTES: idle external connections
  std::string CorsOrigin = "*";             // VARDEX_CORS_ORIGIN
  // The HTTP engine's limits: VARDEX_HTTP_MAX_HEADER, VARDEX_HTTP_MAX_BODY, VARDEX_HTTP_POLLERS,
  // VARDEX_HTTP_MAX_BUFFERED, VARDEX_HTTP_MAX_QUEUED_ANSWERS, VARDEX_HTTP_SOCKET_TIMEOUT_MS,
  // VARDEX_HTTP_MIN_TRANSFER_RATE.
  tarkun::THttpServerOptions Http;

  // The defaults above, overridden by whichever variables are set. A numeric variable that is
  // not a positive number is refused with std::invalid_argument naming the variable, so that a
  // typo does not silently run the server with a surprising value.
  static TVardexSettings FromEnvironment();
};

// The value of environment variable `name`, or `fallback` when it is unset.
std::string EnvOr(const char* name, const std::string& fallback);

}  // namespace vardex
