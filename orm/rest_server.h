// The REST server's dispatch: the call record one remote request fills (TSQLRestURIParams), the
// per-request context handlers answer through (TSQLRestServerURIContext), and TSQLRestServer,
// whose URI() decodes the target, checks the caller, runs one of four commands under its
// execution mode and turns every failure into an HTTP status with a JSON error body.
//
// Thread safety: URI() is called concurrently by the transport's worker threads; every request
// has its own context, registered as the calling thread's current request while it lives. The
// published-method list is built in the constructor and read-only afterwards. Remote writes are
// serialised by the execORMWrite execution record (re-entrant, timed), except single-row writes
// on a storage that writes rows in parallel (ParallelRowWrites). The monitor guards its
// counters with its own lock; the record-lock owners with fLockOwnersLock.
//
// Error body layout (CR LF = bytes 13 10; M = the message or the status's reason phrase):
//   | M is a JSON object "{...}" | "{" CR LF "\"errorCode\":" status "," CR LF "\"error\":" CR LF |
//   |                            | M CR LF "}"                                                   |
//   | otherwise                  | "{" CR LF "\"errorCode\":" status "," CR LF "\"errorText\":\"" |
//   |                            | M JSON-escaped "\"" CR LF "}"                                 |
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base.h"
#include "core/core.h"
#include "orm/access_rights.h"
#include "orm/model.h"
#include "orm/record.h"
#include "orm/rest.h"

namespace tarkun {

class TSQLRestServer;
class TSQLRestServerURIContext;
class TAuthSessions;            // orm/auth_session.h
class TSQLRestServerServices;   // orm/server_services.h
class TServiceFactoryServer;    // orm/interface_services.h
class TServiceContainerServer;  // orm/interface_services.h
class TServiceFactoryExecution;  // orm/interface_services.h
struct TServiceImplementationEntry;
enum TServiceInstanceImplementation : uint8_t;

// ---------------------------------------------------------------------------------------------
// Vocabulary

// Upper-cases and matches the verb text; mNone for a text longer than 10 bytes or unknown.
TSQLURIMethod StringToMethod(std::string_view text);

// "SOA-Method ", "SOA-Interface ", "ORM-Get ", "ORM-Write " ("" for execNone).
std::string_view CommandText(TSQLRestServerURIContextCommand command);

enum TSQLRestServerURIContextClientKind : uint8_t { ckUnknown, ckFramework, ckAJAX };

// Transport properties of a request.
enum TSQLRestURIParamsLowLevelFlag : uint8_t { llfHttps, llfSecured, llfWebSockets };
using TSQLRestURIParamsLowLevelFlags = TFlagSet<TSQLRestURIParamsLowLevelFlag, uint8_t>;

enum TSQLRestServerOption : uint8_t {
  rsoNoAJAXJSON,
  rsoGetAsJsonNotAsString,
  rsoGetID_str,
  rsoRedirectForbiddenToAuth,
  rsoHttp200WithNoBodyReturns204,
  rsoAddUpdateReturnsContent,
  rsoComputeFieldsBeforeWriteOnServerSide,
  rsoSecureConnectionRequired,
  rsoCookieIncludeRootPath,
  rsoCookieHttpOnlyFlagDisable,
  rsoAuthenticationURIDisable,
  rsoTimestampInfoURIDisable,
};
using TSQLRestServerOptions = TFlagSet<TSQLRestServerOption, uint16_t>;

enum TSQLRestServerMonitorLevel : uint8_t {
  mlTables,
  mlMethods,
  mlInterfaces,
  mlSessions,
  mlSQLite3,
};
using TSQLRestServerMonitorLevels = TFlagSet<TSQLRestServerMonitorLevel, uint8_t>;

enum TNotifyAuthenticationFailedReason : uint8_t {
  afInvalidSignature,
  afRemoteServiceExecutionNotAllowed,
  afUnknownUser,
  afInvalidPassword,
  afSessionAlreadyStartedForThisUser,
  afSessionCreationAborted,
  afSecureConnectionRequired,
  afJWTRequired,
};
// "Invalid signature", "Remote service execution not allowed", ... "JWT required".
RawUTF8 AuthenticationFailedReasonText(TNotifyAuthenticationFailedReason reason);

// The reason phrase of an HTTP status ("Not Found"); "Invalid Request" for an unknown status.
std::string_view StatusCodeToErrorMsg(uint32_t status);

// Session numbers with a fixed meaning.
constexpr uint32_t CONST_AUTHENTICATION_SESSION_NOT_STARTED = 0;
constexpr uint32_t CONST_AUTHENTICATION_NOT_USED = 1;

// Decodes a URL-encoded text: "+" is a space, "%" and two hexadecimal digits are that byte; any
// other "%" is kept as is.
RawUTF8 UrlDecode(std::string_view text);

// The text as the log may show it: a URL naming the password-hash column loses its query, any
// other such text its content.
RawUTF8 LogSafeText(std::string_view text);

// ---------------------------------------------------------------------------------------------
// TSQLRestURIParams

// The call record of one remote request; owned by the caller (the transport bridge).
struct TSQLRestURIParams {
  RawUTF8 Url;     // target without scheme and host: root[/path][?query]; may start with "/"
  RawUTF8 Method;  // the verb as received
  RawUTF8 InHead;  // "Name: value" lines separated by CR LF
  RawUTF8 InBody;
  RawUTF8 OutHead;
  RawUTF8 OutBody;
  uint32_t OutStatus = 0;
  uint32_t OutInternalState = 0;
  // The rights the request runs with (not owned); URI() answers 403 to any ORM or service
  // command of a request without rights.
  const TSQLAccessRights* RestAccessRights = nullptr;
  int64_t LowLevelConnectionID = 0;
  TSQLRestURIParamsLowLevelFlags LowLevelFlags;

  // The value of the first InHead line starting with "NAME: " (upperName given in upper case,
  // with its colon and space); "" when absent.
  RawUTF8 InHeader(std::string_view upperName) const;
};

// ---------------------------------------------------------------------------------------------
// TSQLRestServerURIContext

// Kinds of storage that serve a table besides the server's own SQL engine.
enum TSQLRestServerKind : uint8_t { sNone, sStaticDataTable, sVirtualTable };

// The context of one request: created by URI() on its stack, registered as the calling thread's
// current request while it lives. Handlers answer through Returns/Results/Success/Error. Not
// shared between threads.
class TSQLRestServerURIContext {
 public:
  TSQLRestServerURIContext(TSQLRestServer& server, TSQLRestURIParams& call);
  virtual ~TSQLRestServerURIContext();
  TSQLRestServerURIContext(const TSQLRestServerURIContext&) = delete;
  TSQLRestServerURIContext& operator=(const TSQLRestServerURIContext&) = delete;

  // The request being served on the calling thread, null outside URI().
  static TSQLRestServerURIContext* CurrentServiceContext();

  TSQLRestServer& Server;
  TSQLURIMethod Method = mNone;
  RawUTF8 URI;  // after decoding: the first path segment (table or method name)
  RawUTF8 URIWithoutSignature;
  RawUTF8 URIBlobFieldName;
  int URISessionSignaturePos = 0;
  const TSQLRecordClass* Table = nullptr;
  int TableIndex = -1;
  TSQLModelRecordProperties* TableRecordProps = nullptr;
  TSQLRest* TableEngine = nullptr;  // not owned: the server or the table's storage
  TID TableID = 0;
  TSQLRestServerURIContextCommand Command = execNone;
  int MethodIndex = -1;
  TServiceFactoryServer* Service = nullptr;  // not owned: the addressed interface service
  int ServiceMethodIndex = -1;
  RawUTF8 ServiceParameters;
  uint32_t ServiceInstanceID = 0;
  const TServiceFactoryExecution* ServiceExecution = nullptr;  // not owned: the method's settings
  bool ForceServiceResultAsJSONObject = false;
  bool ForceServiceResultAsJSONObjectWithoutResult = false;
  bool ForceServiceResultAsXMLObject = false;
  RawUTF8 ForceServiceResultAsXMLObjectNameSpace;
  std::string_view Parameters;  // URL-encoded query (or form body); points into Call
  int ParametersPos = 0;
  TSQLRestURIParams* Call;  // not owned
  uint32_t Session = CONST_AUTHENTICATION_SESSION_NOT_STARTED;
  TID SessionGroup = 0;
  TID SessionUser = 0;
  RawUTF8 SessionUserName;
  RawUTF8 SessionRemoteIP;
  TSQLRest* Static = nullptr;  // not owned
  TSQLRestServerKind StaticKind = sNone;
  RawUTF8 CustomErrorMsg;
  uint64_t MicroSecondsElapsed = 0;

  // -- answers
  // 200..399 (or handleErrorAsRegularResult): the status, body and header (the JSON content
  // type when customHeader is empty and OutHead still is); with handle304NotModified a 200
  // answer above 64 bytes gets an ETag, or 304 and no body when If-None-Match holds it. Any
  // other status goes to Error(result, status).
  void Returns(const RawUTF8& result, uint32_t status = 200, const RawUTF8& customHeader = "",
               bool handle304NotModified = false, bool handleErrorAsRegularResult = false);
  // The same with a JSON object of alternating names and values.
  void Returns(std::initializer_list<TFormatArg> nameValuePairs, uint32_t status = 200,
               const RawUTF8& customHeader = "", bool handle304NotModified = false);
  // {"result":v}, {"result":[v,...]} or {"result":null}, values JSON-escaped.
  void Results(std::initializer_list<TFormatArg> values, uint32_t status = 200,
               bool handle304NotModified = false);
  void Success(uint32_t status = 200);
  void Redirect(const RawUTF8& newLocation, bool permanentChange = false);
  // Sets the status and, outside 200..399, the JSON error body (see the layout above).
  void Error(const RawUTF8& errorMessage = "", uint32_t status = 400);
  template <typename... Args, std::enable_if_t<(sizeof...(Args) > 0), int> = 0>
  void Error(std::string_view format, uint32_t status, const Args&... args) {
    Error(FormatUTF8(format, args...), status);
  }
  // The exception under the "error" member: {"<class>":{...}} or {"msg":"...","<class>":{...}}.
  // The exception object carries its class name and message, never an address.
  void Error(const std::exception& e, const RawUTF8& message, uint32_t status);
  void AuthenticationFailed(TNotifyAuthenticationFailedReason reason);

  // -- inputs (decoded from Parameters on first use; names match case-insensitively)
  // Raises EParsingException "%: missing '%' parameter".
  RawUTF8 GetInputUTF8(std::string_view name);
  RawUTF8 GetInputUTF8OrVoid(std::string_view name);
  int64_t GetInputIntOrVoid(std::string_view name);
  uint32_t GetInputHexaOrVoid(std::string_view name);
  bool GetInputExists(std::string_view name) { return GetInputNameIndex(name) >= 0; }
  int GetInputNameIndex(std::string_view name);
  // Every decoded pair, in order. Raises EParsingException past 48 pairs.
  const std::vector<std::pair<RawUTF8, RawUTF8>>& Inputs();

  const RawUTF8& GetUserAgent();
  TSQLRestServerURIContextClientKind ClientKind();
  // The request's rights (never null inside a command).
  const TSQLAccessRights& Rights() const { return *Call->RestAccessRights; }

  // -- ORM commands (orm_handlers.cpp); they answer through the context
  virtual void ExecuteORMGet();
  virtual void ExecuteORMWrite();
  void ExecuteSOAByMethod();
  // Builds ServiceParameters (the body, or the query as a JSON array) and runs the service.
  void ExecuteSOAByInterface();

  // GET, LOCK, UNLOCK and STATE read; a GET of root SQL that is not a SELECT writes.
  bool IsReadCommand();
  // The SQL text of a root request: the "SQL=" input (with the URL-encoded SQL right and no
  // body) or the body.
  RawUTF8 RootSQL();

  // Decodes the target; false when the root does not match.
  bool URIDecodeREST();
  void URIDecodeSOAByMethod();
  // "Service.Method[/instance]" or "Service/Method[/instance]": sets Service and
  // ServiceMethodIndex when the path names a method of a registered service.
  void URIDecodeSOAByInterface();
  bool Authenticate();

 protected:
  friend class TSQLRestServer;
  void FillInput();
  void ExecuteCommand();
  // The handlers behind ExecuteORMGet/ExecuteORMWrite (orm_handlers.cpp).
  void ORMGetList();
  void ORMGetRecord();
  void ORMGetBlob();
  void ORMGetSQL();
  void ORMLock();
  void ORMUnlock();
  void ORMPostAdd();
  void ORMPostSQL();
  void ORMPut();
  void ORMDelete();
  void ORMTransaction();
  // Returns(json) with every password hash blanked; 500 when the JSON cannot be scanned.
  void ReturnsWithoutHashes(const RawUTF8& json);

  bool fInputDecoded = false;
  std::vector<std::pair<RawUTF8, RawUTF8>> fInput;
  RawUTF8 fInputPostContentType;
  bool fUserAgentRetrieved = false;
  RawUTF8 fUserAgent;
  TSQLRestServerURIContextClientKind fClientKind = ckUnknown;
  TSQLAccessRights fSessionAccessRights;                 // private copy of the session's rights
  TSQLRestServerURIContext* fPreviousContext = nullptr;  // re-entrant calls on one thread
};

// ---------------------------------------------------------------------------------------------
// Statistics

// Request counters of one server; every member is read and written under Lock.
struct TSQLRestServerMonitor {
  std::mutex Lock;
  uint64_t TaskCount = 0;
  uint64_t Success = 0;
  uint64_t Errors = 0;
  RawUTF8 LastError;
  uint64_t Input = 0;
  uint64_t Output = 0;
  uint64_t OutcomingFiles = 0;
  uint64_t ServiceMethod = 0;
  uint64_t ServiceInterface = 0;
  uint64_t TotalMicroSec = 0;
  uint64_t LastMicroSec = 0;
  uint64_t MinimalMicroSec = 0;
  uint64_t MaximalMicroSec = 0;
  uint64_t Created = 0;
  uint64_t Read = 0;
  uint64_t Updated = 0;
  uint64_t Deleted = 0;
  uint32_t ClientsCurrent = 0;
  uint32_t ClientsMax = 0;
  std::atomic<int32_t> CurrentRequestCount{0};
  std::atomic<int32_t> CurrentThreadCount{0};
  std::chrono::system_clock::time_point StartDate = std::chrono::system_clock::now();

  // With tableIndex >= 0 the table's traffic is counted as well (Tables).
  void AddRequest(bool success, uint64_t microSec, uint64_t inBytes, uint64_t outBytes,
                  bool outcomingFile, const RawUTF8& error, int tableIndex = -1,
                  bool tableWrite = false, uint64_t tableBytes = 0);
  // Per-table traffic of the ORM commands (kept with the mlTables level).
  struct TTableStats {
    uint64_t ReadCount = 0, ReadBytes = 0, ReadMicroSec = 0;
    uint64_t WriteCount = 0, WriteBytes = 0, WriteMicroSec = 0;
  };
  std::vector<TTableStats> Tables;  // per table index, sized by the server
  void NotifyORM(TSQLURIMethod method);

 private:
  void AddTableLocked(int tableIndex, bool write, uint64_t bytes, uint64_t microSec);
};

// ---------------------------------------------------------------------------------------------
// TSQLRestServer

// A callback of a method-based service.
using TSQLRestServerCallBack = std::function<void(TSQLRestServerURIContext& ctxt)>;

struct TSQLRestServerMethod {
  RawUTF8 Name;
  TSQLRestServerCallBack CallBack;
  bool ByPassAuthentication = false;
  uint64_t Calls = 0;  // guarded by the server's monitor lock
};

// The REST server: dispatch of remote requests onto the model's tables and the method-based
// services. Borrows its model; owns its monitor, its published methods and the registered
// table storages (which live as long as the server). Derived servers (the SQLite3 one) provide
// the main engine operations of TSQLRest.
class TSQLRestServer : public TSQLRest {
 public:
  // handleUserAuthentication: false only for tests and in-process use (every request then runs
  // as session 1, with the rights of its call record). Raises EORMException
  // "%.Create: missing method!" when Batch or TimeStamp could not be registered.
  TSQLRestServer(TSQLModel& model, bool handleUserAuthentication);
  ~TSQLRestServer() override;
  std::string_view ClassName() const override { return "TSQLRestServer"; }

  // Processes one request; never raises for errors met while running a command.
  void URI(TSQLRestURIParams& call);

  // Adds a method-based service. Raises EORMException "%.ServiceMethodRegister('')", "Published
  // method name %.% conflicts with a Table in the Model!" or "Duplicated published method name
  // %.%".
  void ServiceMethodRegister(std::string_view methodName, TSQLRestServerCallBack callBack,
                             bool byPassAuthentication = false);
  // Marks a method as callable without a session; its index, -1 when unknown (an empty name
  // marks every method and answers -1).
  int ServiceMethodByPassAuthentication(std::string_view methodName);
  // Index of a published method (case-insensitive), -1 when none.
  int PublishedMethodIndex(std::string_view name) const;
  const std::vector<TSQLRestServerMethod>& PublishedMethods() const { return fPublishedMethods; }

  // Sets the shutdown flag (every later request answers 503) and waits up to 30 s for the
  // running requests to end. A second call returns at once.
  void Shutdown(const RawUTF8& stateFileName = "");
  bool ShuttingDown() const { return fShutdownRequested.load(); }

  // Execution modes: only amUnlocked and amLocked are served (the others run as amLocked).
  void SetAcquireExecutionMode(TSQLRestServerURIContextCommand command,
                               TSQLRestServerAcquireMode mode);
  TSQLRestServerAcquireMode AcquireExecutionMode(TSQLRestServerURIContextCommand command) const;
  void SetAcquireExecutionLockedTimeOut(TSQLRestServerURIContextCommand command,
                                        uint32_t milliseconds);
  uint32_t AcquireExecutionLockedTimeOut(TSQLRestServerURIContextCommand command) const;
  // Under the locked execORMWrite mode, lets a remote add (POST on a table), update (PUT of one
  // row, not a BLOB) or delete (DELETE of one row of a table no other row refers to) whose table
  // is served by a storage that writes rows in parallel run without the write lock while no
  // transaction or batch needs the writes exclusive (see UnlockedWriteEnter). Set at start-up.
  bool ParallelRowWrites = true;

  // Table storages: a storage registered for a table serves every ORM call on it (routing of
  // dispatch and of the in-process ORM). The server owns it. Registering twice replaces.
  void StaticDataAdd(int tableIndex, std::unique_ptr<TSQLRest> storage,
                     TSQLRestServerKind kind = sStaticDataTable);
  // The storage of a table, null when the server's own engine serves it.
  TSQLRest* GetStaticTableIndex(int tableIndex, TSQLRestServerKind* kind = nullptr) const;

  // Worker threads of the transport announce themselves (counted, forwarded to the storages).
  // Raise EORMException for a null thread, a thread that is not the caller, or a second begin.
  void BeginCurrentThread(const std::thread::id* thread);
  void EndCurrentThread(const std::thread::id* thread);

  // Record locks taken by LOCK belong to the session that took them. A session that ends
  // releases its locks and rolls back its open transaction (sessions call this when they close
  // or expire).
  void SessionEnded(uint32_t session);
  // Whether the session owns the lock; false when the record is not locked or locked by
  // another session.
  bool LockOwnedBy(int tableIndex, TID id, uint32_t session) const;

  // Server state
  TSQLRestServerOptions Options;
  TSQLRestServerMonitorLevels StatLevels{mlTables, mlMethods, mlInterfaces, mlSQLite3};
  bool HandleAuthentication() const { return fHandleAuthentication; }
  TSQLRestServerMonitor& Stats() { return fStats; }
  // Called with the context and the status of a refused authentication (optional).
  std::function<void(TSQLRestServerURIContext&, TNotifyAuthenticationFailedReason)>
      OnAuthenticationFailed;
  std::function<bool(TSQLRestServerURIContext&)> OnBeforeURI;
  std::function<void(TSQLRestServerURIContext&)> OnAfterURI;
  std::function<bool(TSQLRestServerURIContext&, const std::exception&)> OnErrorURI;

  // The Batch engine (orm_handlers.cpp): runs the commands of a batch body under the write
  // lock and answers one result per command. table null for root/Batch. Raises EORMException
  // with the batch messages; never reports IDs of rows that were not stored.
  std::vector<int64_t> EngineBatchSend(const TSQLRecordClass* table, const RawUTF8& data,
                                       TSQLRestServerURIContext* ctxt);

  // Reference coherency after a delete: sets referring ID columns to 0 (or deletes the
  // referring rows for cascading references). Always true; failures are logged as warnings.
  bool AfterDeleteForceCoherency(int tableIndex, TID id) override;

  // The engine serving a table: its registered storage, or the server itself.
  TSQLRest* EngineForTable(int tableModelIndex) override;
  // The table's storage when it can run the SQL itself (it may rewrite it), else nullptr: the
  // server's own SQL engine then runs it.
  TSQLRest* InternalAdaptSQL(int tableModelIndex, RawUTF8& sql) override;

  // The open sessions and the authentication schemes (orm/auth_session.h); null when user
  // authentication is off.
  TAuthSessions* Sessions() const { return fSessions.get(); }
  // State of the server's own services (orm/server_services.h).
  TSQLRestServerServices& Services() const { return *fServices; }

  // -- interface-based services (orm/interface_services.h); registered before requests are
  // served.
  // The service registered under that name (any case), null when none.
  TServiceFactoryServer* Services(std::string_view serviceName) const;
  // The URL as the log may show it (LogSafeText of UrlForLog); a call of a service method
  // whose input is never logged loses its query.
  RawUTF8 UrlForServerLog(std::string_view url) const;
  // The registered services, null before the first ServiceDefine.
  TServiceContainerServer* ServiceContainer() const { return fServiceContainer.get(); }
  // Publishes the interfaces of an implementation class, instances built by its default
  // constructor in the given mode; answers the factory of the first interface. The per-client
  // modes (sicClientDriven to sicPerGroup) run as sicSingle: no instance timeout is kept.
  template <class TImplementation, class... TInterfaces>
  TServiceFactoryServer* ServiceDefine(TServiceInstanceImplementation mode,
                                       const RawUTF8& contractExpected = "");
  // Publishes interfaces served by one given instance (sicShared).
  template <class... TInterfaces, class TImplementation>
  TServiceFactoryServer* ServiceDefine(std::shared_ptr<TImplementation> instance,
                                       const RawUTF8& contractExpected = "");
  // The untyped form behind ServiceDefine. Raises EServiceException for a registration that
  // does not hold.
  TServiceFactoryServer* ServiceRegister(const RawUTF8& implementationClassName,
                                         std::vector<TServiceImplementationEntry> entries,
                                         TServiceInstanceImplementation mode,
                                         const RawUTF8& contractExpected);

  // The server time: UTC plus the offset set by SetServerTimestamp, recomputed at most once
  // per 512 ms (server_services.cpp).
  TTimeLog GetServerTimestamp() const override;
  void SetServerTimestamp(TTimeLog value);
  // Members of the TimeStamp/info object and of the Stat report; derived servers append theirs
  // (each writes ",\"name\":value" pairs inside the open object).
  virtual void InternalInfo(TTextWriter& info);
  virtual void InternalStat(TSQLRestServerURIContext& ctxt, TTextWriter& w);

  // -- the server's own published methods (server_services.cpp; Batch in rest_server.cpp)
  virtual void Stat(TSQLRestServerURIContext& ctxt);
  virtual void Auth(TSQLRestServerURIContext& ctxt);
  virtual void TimeStamp(TSQLRestServerURIContext& ctxt);
  virtual void CacheFlush(TSQLRestServerURIContext& ctxt);
  virtual void Batch(TSQLRestServerURIContext& ctxt);

 protected:
  friend class TSQLRestServerURIContext;
  // Serialised execution of one command (the write lock for execORMWrite).
  void ExecuteCommandLocked(TSQLRestServerURIContext& ctxt, const std::function<void()>& handler);
  // Whether this remote write may take the unlocked road (ParallelRowWrites).
  bool MayWriteUnlocked(const TSQLRestServerURIContext& ctxt) const;

  bool fHandleAuthentication;
  std::vector<TSQLRestServerMethod> fPublishedMethods;
  std::unordered_map<RawUTF8, int> fPublishedMethodIndex;  // upper-case name -> index
  int fPublishedMethodTimeStampIndex = -1;
  int fPublishedMethodBatchIndex = -1;
  std::atomic<bool> fShutdownRequested{false};
  std::mutex fShutdownLock;
  TSQLRestServerMonitor fStats;
  struct TStaticEntry {
    std::unique_ptr<TSQLRest> Engine;
    TSQLRestServerKind Kind = sNone;
  };
  std::vector<TStaticEntry> fStaticData;  // per table index; filled before serving
  mutable std::mutex fLockOwnersLock;
  std::map<std::pair<int, TID>, uint32_t> fLockOwners;  // guarded by fLockOwnersLock
  std::mutex fThreadsLock;
  std::vector<std::thread::id> fThreads;  // guarded by fThreadsLock
  std::unique_ptr<TSQLRestServerServices> fServices;
  std::unique_ptr<TAuthSessions> fSessions;  // null without user authentication
  std::unique_ptr<TServiceContainerServer> fServiceContainer;  // null until ServiceDefine
};

}  // namespace tarkun
