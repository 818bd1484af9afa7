// Start-up settings of the program. Every value the server starts with comes from here: fixed
// defaults that an environment variable of the same meaning may override (see README).
// Read once on the main thread before anything starts; read-only afterwards, and handed to the
// subsystems as plain parameters.
//
// One rule for every variable: unset means the default; a set value that is not valid for the
// setting (an empty text, a number out of range, an unknown word) stops the program with a
// message naming the variable. To add a setting: a field with its default here, and one line
// in FromEnvironment using the reader of its kind.
#pragma once

#include <cstdint>
#include <string>

#include "http/http.h"

namespace vardex {

struct TVardexSettings {
  std::string DBServer = "localhost:3306";  // VARDEX_DB_SERVER: host and port of the external MySQL
  std::string DBName = "test";              // VARDEX_DB_NAME
  std::string DBUser = "test";              // VARDEX_DB_USER
  std::string DBPassword = "zorp8";         // VARDEX_DB_PASSWORD; never logged (may be empty)
  int DBReadTimeOutSeconds = 60;            // VARDEX_DB_READ_TIMEOUT: wait for a server answer
  int DBWriteTimeOutSeconds = 60;           // VARDEX_DB_WRITE_TIMEOUT: wait to send a request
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
  std::string PasswordHashPrefix = "quib";  // VARDEX_PASSWORD_HASH_PREFIX: shared with clients
  std::string DefaultAccountPassword = "plimtoq";  // VARDEX_DEFAULT_ACCOUNT_PASSWORD; hashed
  // VARDEX_DB3_FILE: the local SQLite3 file; empty here means the executable's path with the
  // extension ".db3" (Db3FileName gives the path in use).
  std::string Db3File;
  bool Console = true;                      // VARDEX_CONSOLE: off = no standard input, signals only
  int64_t MaxRowsPerAnswer = 1000000;       // VARDEX_MAX_ROWS: rows of one list answer
  int MaxSessions = 100000;                 // VARDEX_MAX_SESSIONS: open sessions in total
  int MaxSessionsPerUser = 1000;            // VARDEX_MAX_SESSIONS_PER_USER
  int TransactionIdleSeconds = 60;          // VARDEX_TRANSACTION_IDLE: idle session transactions
  // VARDEX_ID_DIRECTORY_ROWS: IDs an external table keeps in memory for deep pages (0 = none).
  int64_t IDDirectoryRows = 2000000;
  int WriteLockTimeOutMs = 5000;            // VARDEX_WRITE_LOCK_TIMEOUT_MS: wait for the write lock
  bool ParallelRowWrites = true;  // VARDEX_PARALLEL_ROW_WRITES: single-row external writes unlocked
  std::string LoginPassword = "plimtoq";   // VARDEX_LOGIN_PASSWORD: the login account; hashed
  std::string KeyFile = "tarkun.ini";      // VARDEX_KEY_FILE: key pair and directory domain
  std::string PamConfDir;                  // VARDEX_PAM_CONFDIR: empty = the system's
  int PamMaxChecks = 4;                    // VARDEX_PAM_MAX_CHECKS: password checks at once
  uint32_t LogLevel = 0xFFFFFFFEu;  // VARDEX_LOG_LEVEL: kinds written (a log-kind set), all
  bool LogConsole = true;           // VARDEX_LOG_CONSOLE: echo the written lines to the console

  // The driver URL of the external server with the read and write time-outs, for
  // TSQLDBZEOSConnectionProperties: "zdbc:mysql://DBServer?readtimeout=N;writetimeout=N".
  std::string DBServerURL() const;
  // Db3File, or the executable's full path with its extension replaced by ".db3".
  std::string Db3FileName() const;

  // The defaults above, overridden by whichever variables are set. A value that is not valid
  // is refused with std::invalid_argument "NAME: expected ..., got \"value\"".
  static TVardexSettings FromEnvironment();
};

// The value of environment variable `name`, or `fallback` when it is unset.
std::string EnvOr(const char* name, const std::string& fallback);

}  // namespace vardex
