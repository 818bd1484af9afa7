// Connections of the SQL layer and the per-thread pool: connecting, transactions, the server
// time stamp, the statement cache and replacing outdated connections. The dialect tables and
// SQL builders are in sql_db_dialect.cpp; the statement side (binding, JSON, inlined
// parameters) is in sql_statement.cpp.
#include "storage/sql_db.h"

#include <chrono>

#include "core/core.h"
#include "storage/sql_statement.h"

namespace tarkun {

namespace {

TQorLog* DBLog() { return QorDBLog().Add(); }

}  // namespace

// The tick source IsOutdated compares with the time-out; fLastAccessTicks stores its values, with
// 0 meaning never stamped and a negative value meaning marked outdated.
int64_t SQLDBTickCount64() { return GetTickCount64(); }

// =============================================================================================
// TSQLDBConnection

TSQLDBConnection::TSQLDBConnection(TSQLDBConnectionProperties& properties)
    : fProperties(properties),
      fOnProcess(properties.OnProcess()),
      fRollbackOnDisconnect(properties.RollbackOnDisconnect()) {}

// The qualified call runs this class's Disconnect rather than a provider override, and only when a
// cache or an open transaction remains; any exception is logged instead of leaving the destructor.
TSQLDBConnection::~TSQLDBConnection() {
  // Providers disconnect in their own destructor; what is left here is only the cache.
  try {
    if (fCache || fTransactionCount > 0) TSQLDBConnection::Disconnect();
  } catch (const std::exception& e) {
    DBLog()->Log(sllError, "%.Destroy: %", TFormatArg::ClassName(ClassNameOf(typeid(*this))), e);
  }
}

// Active and NonActive events are counted so nested pairs notify once: Active, Active, NonActive,
// NonActive calls the callback on the first Active (count 0 to 1) and on the last NonActive (1 to
// 0). Other events always pass straight through.
void TSQLDBConnection::InternalProcess(TOnSQLDBProcessEvent event) {
  if (!fOnProcess) return;
  switch (event) {
    case speActive:
      if (fInternalProcessActive.fetch_add(1) + 1 == 1) fOnProcess(*this, event);
      break;
    case speNonActive:
      if (fInternalProcessActive.fetch_sub(1) - 1 == 0) fOnProcess(*this, event);
      break;
    default:
      fOnProcess(*this, event);
  }
}

// Every connect after the first also raises speReconnected. The server time stamp is taken only
// once per object, and falls back to the local UTC time when the query throws.
void TSQLDBConnection::Connect() {
  fTotalConnectionCount++;
  fConnectionLost = false;
  InternalProcess(speConnected);
  if (fTotalConnectionCount > 1) InternalProcess(speReconnected);
  if (fServerTimeStampAtConnection == 0) {
    try {
      fServerTimeStampAtConnection = GetServerDateTime();
    } catch (const std::exception&) {
      fServerTimeStampAtConnection = NowUTC();
    }
  }
}

// Only statements held by the cache alone (use count 1) may be evicted, the one with the smallest
// LastUse first; false when every cached statement is in use elsewhere, so the caller does not
// cache the new one.
bool TSQLDBConnection::EvictLeastRecentlyUsedStatement() {
  auto oldest = fCache->end();
  for (auto it = fCache->begin(); it != fCache->end(); ++it)
    if (it->second.Statement.use_count() == 1 &&
        (oldest == fCache->end() || it->second.LastUse < oldest->second.LastUse))
      oldest = it;
  if (oldest == fCache->end()) return false;
  fCache->erase(oldest);  // the statement is closed on the server with its last reference
  return true;
}

void TSQLDBConnection::Disconnect() {
  InternalProcess(speDisconnected);
  if (fCache) {
    InternalProcess(speActive);
    fCache.reset();  // statements still referenced elsewhere survive but are unusable
    InternalProcess(speNonActive);
  }
  // The count is forced to 1 so one Rollback closes every nested level and passes Rollback's own
  // check; if it throws, the count is cleared before rethrowing so no transaction state survives.
  if (fTransactionCount > 0 && fRollbackOnDisconnect) {
    fTransactionCount = 1;
    try {
      Rollback();
    } catch (...) {
      fTransactionCount = 0;
      throw;
    }
  }
  fTransactionCount = 0;
}

// A cached statement is reused only when the cache is its sole owner, and is Reset first. Texts of
// four bytes or fewer return null without setting an error.
ISQLDBStatement TSQLDBConnection::NewStatementPrepared(const RawUTF8& sql, bool expectResults,
                                                       bool raiseExceptionOnError) {
  fErrorMessage.clear();
  fErrorException = nullptr;
  if (sql.size() <= 4) return nullptr;
  const bool cachable = fProperties.IsCachable(sql.c_str());
  RawUTF8 key = sql;
  bool useCache = cachable;
  if (cachable && fCache) {
    auto found = fCache->find(sql);
    if (found != fCache->end()) {
      if (found->second.Statement.use_count() == 1) {
        found->second.LastUse = ++fCacheTick;
        found->second.Statement->Reset();
        return found->second.Statement;
      }
      // In use elsewhere: try the alternates sql+#1 .. sql+#8.
      useCache = false;
      // Alternate keys append one byte 1 to 8, so up to nine copies of one text can be cached:
      // with S held by a caller, S+'\x01' is tried next and, if absent, becomes the key of the new
      // statement. When all nine are in use, the statement is prepared but not cached.
      for (char alt = 1; alt <= 8; alt++) {
        RawUTF8 altKey = sql + alt;
        auto a = fCache->find(altKey);
        if (a == fCache->end()) {
          key = std::move(altKey);
          useCache = true;
          break;
        }
        if (a->second.Statement.use_count() == 1) {
          a->second.LastUse = ++fCacheTick;
          a->second.Statement->Reset();
          return a->second.Statement;
        }
      }
    }
  }
  ISQLDBStatement stmt;
  try {
    InternalProcess(speActive);
    stmt = NewStatement();
    // Prepare always receives the text itself, never the alternate key.
    stmt->Prepare(sql, expectResults);
    if (useCache) {
      if (!fCache) fCache = std::make_unique<std::unordered_map<RawUTF8, TCachedStatement>>();
      // At capacity, the least recently used free statement is evicted; if none is free, the new
      // statement is returned uncached.
      if (fCache->size() < fProperties.StatementCacheCapacity() ||
          EvictLeastRecentlyUsedStatement())
        (*fCache)[key] = TCachedStatement{stmt, ++fCacheTick};
    }
    InternalProcess(speNonActive);
    return stmt;
  } catch (const std::exception& e) {
    // Balances the earlier speActive. Without raising, the message and exception type are kept for
    // LastErrorWasAboutConnection.
    InternalProcess(speNonActive);
    stmt.reset();
    NotifyError(e);
    if (raiseExceptionOnError) throw;
    fErrorMessage = e.what();
    fErrorException = &typeid(e);
    return nullptr;
  }
}

// True when the driver flag or the properties classify the error as a connection loss; the log and
// speConnectionLost happen only on the first loss, and the flag makes IsOutdated report the
// connection for replacement until Connect clears it.
bool TSQLDBConnection::NotifyError(const std::exception& error, bool driverReportsLost) {
  if (!driverReportsLost && !fProperties.ExceptionIsAboutConnection(&typeid(error), error.what()))
    return false;
  if (!fConnectionLost) {
    fConnectionLost = true;
    DBLog()->Log(sllDB, "%: connection to % lost (%), it will be replaced at next use",
                 TFormatArg::ClassName(ClassNameOf(typeid(*this))),
                 fProperties.DatabaseNameSafe(), error);
    InternalProcess(speConnectionLost);
  }
  return true;
}

bool TSQLDBConnection::LastErrorWasAboutConnection() const {
  return fErrorException != nullptr &&
         fProperties.ExceptionIsAboutConnection(fErrorException, fErrorMessage);
}

// A null pointer and an unconnected connection raise different exception types.
void TSQLDBConnection::CheckConnection(const TSQLDBConnection* connection) {
  if (connection == nullptr) throw EQorException(RawUTF8("TSQLDBConnection not created"));
  if (!connection->IsConnected())
    throw ESQLDBException("% on %/% should be connected",
                          TFormatArg::ClassName(ClassNameOf(typeid(*connection))),
                          connection->fProperties.ServerName(),
                          connection->fProperties.DatabaseNameSafe());
}

void TSQLDBConnection::StartTransaction() {
  CheckConnection();
  fTransactionCount++;
  InternalProcess(speStartTransaction);
}

void TSQLDBConnection::Commit() {
  CheckConnection();
  // Commit and Rollback each close one nesting level and refuse to go below zero.
  if (fTransactionCount <= 0)
    throw ESQLDBException("Invalid %.Commit call",
                          TFormatArg::ClassName(ClassNameOf(typeid(*this))));
  fTransactionCount--;
  InternalProcess(speCommit);
}

void TSQLDBConnection::Rollback() {
  CheckConnection();
  if (fTransactionCount <= 0)
    throw ESQLDBException("Invalid %.Rollback call",
                          TFormatArg::ClassName(ClassNameOf(typeid(*this))));
  fTransactionCount--;
  InternalProcess(speRollback);
}

TDateTime TSQLDBConnection::GetServerDateTime() {
  const TDateTime now = NowUTC();
  // The offset (server time minus local UTC) is queried only while still zero and a query text is
  // set.
  if (fServerTimeStampOffset == 0 && !fProperties.SQLGetServerTimeStamp().empty()) {
    ISQLDBStatement stmt =
        NewStatementPrepared(fProperties.SQLGetServerTimeStamp(), true, true);
    stmt->ExecutePrepared();
    if (stmt->Step()) fServerTimeStampOffset = stmt->ColumnDateTime(0) - now;
  }
  // A zero offset (no query, no row, or an exact match) becomes a tiny non-zero value so the query
  // is not repeated on every call.
  if (fServerTimeStampOffset == 0) fServerTimeStampOffset = 0.000001;
  return now + fServerTimeStampOffset;
}

bool TSQLDBConnection::IsOutdated() {
  // A connection whose server link was lost is never worth keeping, whatever the time-out.
  if (fConnectionLost) return true;
  const int64_t timeout = fProperties.ConnectionTimeOutTicks();
  if (timeout == 0) return false;
  int64_t last = fLastAccessTicks.load();
  if (last < 0) return true;
  const int64_t now = SQLDBTickCount64();
  // With a time-out of 60000, a last stamp of 1000 and now 62000, 61000 >= 60000 marks the
  // connection outdated. A zero stamp never times out here and is simply replaced by now.
  if (last != 0 && now - last >= timeout) return true;
  // ClearConnectionPool may mark the connection outdated from another thread meanwhile: that
  // mark must win over this refresh.
  return !fLastAccessTicks.compare_exchange_strong(last, now);
}

// =============================================================================================
// TSQLDBConnectionPropertiesThreadSafe

TSQLDBConnectionPropertiesThreadSafe::~TSQLDBConnectionPropertiesThreadSafe() {
  FreeConnections();
}

// fLatestConnectionRetrievedInPool is reset because the pool it indexed is now empty.
void TSQLDBConnectionPropertiesThreadSafe::FreeConnections() {
  TSQLDBConnectionProperties::FreeConnections();
  // Connections disconnect over the network: free them after the pool lock is released.
  std::vector<std::unique_ptr<TSQLDBConnection>> freed;
  std::lock_guard<std::recursive_mutex> lock(fConnectionCS);
  freed.swap(fConnectionPool);
  fLatestConnectionRetrievedInPool = -1;
}

TSQLDBConnection* TSQLDBConnectionPropertiesThreadSafe::GetMainConnection() {
  return ThreadSafeConnection();
}

// Every caller shown holds fConnectionCS. The last found index is tried first, then a linear scan;
// the static casts rely on ThreadSafeConnection admitting only TSQLDBConnectionThreadSafe objects
// into the pool.
int TSQLDBConnectionPropertiesThreadSafe::CurrentThreadConnectionIndex() {
  const std::thread::id id = std::this_thread::get_id();
  const int count = static_cast<int>(fConnectionPool.size());
  if (fLatestConnectionRetrievedInPool >= 0 && fLatestConnectionRetrievedInPool < count &&
      static_cast<TSQLDBConnectionThreadSafe&>(*fConnectionPool[fLatestConnectionRetrievedInPool])
              .ThreadID() == id)
    return fLatestConnectionRetrievedInPool;
  for (int i = 0; i < count; i++)
    if (static_cast<TSQLDBConnectionThreadSafe&>(*fConnectionPool[i]).ThreadID() == id) {
      fLatestConnectionRetrievedInPool = i;
      return i;
    }
  return -1;
}

// In the thread-pool mode each thread id owns one pooled connection, created on first use and
// replaced when outdated.
TSQLDBConnection* TSQLDBConnectionPropertiesThreadSafe::ThreadSafeConnection() {
  switch (fThreadingMode) {
    case tmMainConnection:
      return TSQLDBConnectionProperties::GetMainConnection();
    case tmBackgroundThread:
      return nullptr;
    case tmThreadPool:
      break;
  }
  // An outdated connection is freed (and disconnected, over the network) only once the pool
  // lock is released: `outdated` is declared before the lock so it is destroyed after it.
  std::unique_ptr<TSQLDBConnection> outdated;
  std::lock_guard<std::recursive_mutex> lock(fConnectionCS);
  const int i = CurrentThreadConnectionIndex();
  if (i >= 0) {
    TSQLDBConnection* found = fConnectionPool[i].get();
    if (!found->IsOutdated()) return found;
    outdated = std::move(fConnectionPool[i]);
    // Erasing shifts the later entries, so the remembered index is dropped.
    fConnectionPool.erase(fConnectionPool.begin() + i);
    fLatestConnectionRetrievedInPool = -1;
  }
  // NewConnection runs under the pool lock; if it yields the wrong type, the exception is raised
  // before anything is pooled and `created` frees the object.
  std::unique_ptr<TSQLDBConnection> created = NewConnection();
  auto* pooled = dynamic_cast<TSQLDBConnectionThreadSafe*>(created.get());
  if (pooled == nullptr)
    throw ESQLDBException("%.NewConnection should create a TSQLDBConnectionThreadSafe",
                          TFormatArg::ClassName(ClassNameOf(typeid(*this))));
  pooled->SetThreadID(std::this_thread::get_id());
  fConnectionPool.push_back(std::move(created));
  fLatestConnectionRetrievedInPool = static_cast<int>(fConnectionPool.size()) - 1;
  return pooled;
}

// Nothing is freed here: each connection is stamped -1 so IsOutdated reports it and its thread
// replaces it on its next ThreadSafeConnection call.
void TSQLDBConnectionPropertiesThreadSafe::ClearConnectionPool() {
  std::lock_guard<std::recursive_mutex> lock(fConnectionCS);
  if (fMainConnection) fMainConnection->SetLastAccessTicks(-1);
  for (auto& c : fConnectionPool) c->SetLastAccessTicks(-1);
  fLatestConnectionRetrievedInPool = -1;
}

// Removes only the calling thread's connection; a thread without one changes nothing.
void TSQLDBConnectionPropertiesThreadSafe::EndCurrentThread() {
  std::unique_ptr<TSQLDBConnection> ended;  // freed after the lock is released
  std::lock_guard<std::recursive_mutex> lock(fConnectionCS);
  const int i = CurrentThreadConnectionIndex();
  if (i < 0) return;
  ended = std::move(fConnectionPool[i]);
  fConnectionPool.erase(fConnectionPool.begin() + i);
  fLatestConnectionRetrievedInPool = -1;
}

int TSQLDBConnectionPropertiesThreadSafe::PoolCount() {
  std::lock_guard<std::recursive_mutex> lock(fConnectionCS);
  return static_cast<int>(fConnectionPool.size());
}

}  // namespace tarkun
