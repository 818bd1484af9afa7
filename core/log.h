// Logging: families of settings, log instances that compose one line per event into a log file,
// traced scopes with enter/leave lines, per-thread nesting and the coloured console echo.
// Thread-safety: any thread may log at any time. The content of a line is composed on the
// calling thread without any lock; one process-wide re-entrant lock (LogLock()) then only orders
// the finished line into the file buffer and the console queue. A disabled kind costs one bit
// test and no formatting or locking. Slow work never runs under the lock: the console is
// written by a background thread from a bounded queue (lines beyond it are dropped and counted,
// QorLogConsoleEchoDropped), the log files' filled buffers by another (never dropped: Flush,
// rotation and closing wait for them), and rotated files are compressed by a third.
//
// How to log (TSQLLog is the class every subsystem logs through):
//   TSQLLog::Add()->Log(sllError, "% for %", e, sql);     // `%` template, arguments in order
//   TSQLLog::Add()->Log(sllInfo, "plain text");            // text as is (control bytes -> blanks)
//   TSQLLog::Add()->Log(sllInfo, this, "Create %", name);  // with the instance written first
//   TSQLLog::Add()->Log(sllError, e);                      // an exception object
//   auto log = TSQLLog::Enter(this, "DBOpen");             // traced scope: enter line now,
//   log->Log(sllDebug, "step %", 2);                       //   leave line with the elapsed time
//                                                          //   when the last copy is dropped
//   auto log = TSQLLog::Enter("Connect to % %", a, b);     // scope named by a `%` template
//   if (TSQLLog::Family().IsLogged(sllSQL)) ...            // test before costly preparation
//   QorDBLog().Add()->Log(sllDB, ...);                     // the SQL connection layer's family
//   SetCurrentThreadName("Http Worker 3");                 // a server thread starting
//   TSQLLog::Add()->NotifyThreadEnded();                   // ... and ending
// Start-up: TSQLLog::Family().SetLevel(LOG_VERBOSE); TSQLLog::Family().SetEchoToConsole(...).
//
// Line layout (each field written in this order):
//   | time stamp   | 17 chars "YYYYMMDD hhmmssxx" (xx = millisecond / 16, 00..62), UTC by      |
//   |              | default; or 16 upper-case hex digits of counter ticks with              |
//   |              | HighResolutionTimeStamp                                                  |
//   | thread mark  | 3 chars, only with ptIdentifiedInOnFile                                  |
//   | kind         | 7 chars of LOG_LEVEL_TEXT, always starting with a blank                  |
//   | indentation  | one TAB per nesting level of the thread (one fewer on enter/leave lines) |
//   | content      | instance, text, exception, value or code address                          |
//   | end          | CR (0x0D), or CR LF with EndOfLineCRLF                                   |
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/base.h"
#include "core/json_types.h"  // TJSONSerializable; the writers are only named here

namespace tarkun {

class TQorLog;
class TQorLogFamily;
struct TQorLogThreadRecursion;  // core/log_internal.h

// ---------------------------------------------------------------------------------------------
// Kinds of events

enum TQorLogInfo : uint8_t {
  sllNone,
  sllInfo,
  sllDebug,
  sllTrace,
  sllWarning,
  sllError,
  sllEnter,
  sllLeave,
  sllLastError,
  sllException,
  sllExceptionOS,
  sllMemory,
  sllStackTrace,
  sllFail,
  sllSQL,
  sllCache,
  sllResult,
  sllDB,
  sllHTTP,
  sllClient,
  sllServer,
  sllServiceCall,
  sllServiceReturn,
  sllUserAuth,
  sllCustom1,
  sllCustom2,
  sllCustom3,
  sllCustom4,
  sllNewRun,
  sllDDDError,
  sllDDDInfo,
  sllMonitoring
};

// A set of kinds in one 32-bit word: kind n is bit n.
struct TQorLogInfos {
  uint32_t Bits = 0;

  constexpr TQorLogInfos() = default;
  constexpr explicit TQorLogInfos(uint32_t bits) : Bits(bits) {}
  constexpr TQorLogInfos(std::initializer_list<TQorLogInfo> kinds) {
    for (TQorLogInfo kind : kinds) Bits |= 1u << kind;
  }
  constexpr bool Has(TQorLogInfo kind) const { return (Bits >> kind) & 1; }
  constexpr bool Empty() const { return Bits == 0; }
  constexpr TQorLogInfos With(TQorLogInfo kind) const { return TQorLogInfos(Bits | (1u << kind)); }
  constexpr TQorLogInfos Without(TQorLogInfo kind) const {
    return TQorLogInfos(Bits & ~(1u << kind));
  }
  friend constexpr bool operator==(TQorLogInfos a, TQorLogInfos b) = default;
  friend constexpr TQorLogInfos operator|(TQorLogInfos a, TQorLogInfos b) {
    return TQorLogInfos(a.Bits | b.Bits);
  }
  friend constexpr TQorLogInfos operator&(TQorLogInfos a, TQorLogInfos b) {
    return TQorLogInfos(a.Bits & b.Bits);
  }
};

// Every kind but sllNone.
inline constexpr TQorLogInfos LOG_VERBOSE = TQorLogInfos(0xFFFFFFFEu);
// The name of a kind in texts (settings, messages): the enumeration name without its prefix,
// in lower case ("info", "sql", "servicecall"); empty for sllNone.
std::string_view QorLogInfoName(TQorLogInfo kind);
// Reads a set of kinds from text: "all" (LOG_VERBOSE), "none", "errors" (the error kinds:
// error, lasterror, exception, exceptionos, fail, ddderror) or a comma-separated list of kind
// names, in any case, blanks allowed around names ("info, sql,error"). False for anything else
// (`kinds` unchanged).
bool QorLogInfosFromText(std::string_view text, TQorLogInfos& kinds);

// Magic number heading each chunk of a compressed rotated log file.
inline constexpr uint32_t LOG_MAGIC = 0xABA51051u;

// Console foreground colours: the 16 text-mode colour numbers.
enum TConsoleColor : uint8_t {
  ccBlack,
  ccBlue,
  ccGreen,
  ccCyan,
  ccRed,
  ccMagenta,
  ccBrown,
  ccLightGray,
  ccDarkGray,
  ccLightBlue,
  ccLightGreen,
  ccLightCyan,
  ccLightRed,
  ccLightMagenta,
  ccYellow,
  ccWhite
};

// The 7-character text written on the lines of each kind.
extern const char* const LOG_LEVEL_TEXT[32];
// The console colour of each kind.
extern const TConsoleColor LOGCOLORS[32];
// The ANSI escape sequence that sets `color` as the terminal's foreground. ccLightGray, the
// console's normal text colour, is the terminal's default foreground ("\x1b[39m").
std::string_view ConsoleColorAnsi(TConsoleColor color);

// ---------------------------------------------------------------------------------------------
// Modes and events

enum TQorLogPerThreadMode : uint8_t {
  ptMergedInOneFile,     // one file, threads not marked
  ptOneFilePerThread,    // one log instance and file per thread
  ptIdentifiedInOnFile,  // one file, each line carries a 3-character thread mark
  ptNoThreadProcess      // one file, every thread shares thread context 1
};

enum TQorLogStackTraceUse : uint8_t { stManualAndAPI, stOnlyAPI, stOnlyManual };

enum TQorLogExistsAction : uint8_t {
  acOverwrite,  // an existing file of the same name is deleted
  acAppend      // lines are added after its content
};

// Additional echo listener: the kind and the finished line without its end bytes. The return
// value is ignored; a listener that raises is removed.
using TQorLogEchoEvent = std::function<bool(TQorLogInfo level, std::string_view line)>;
// Called for each file to archive (source file name, destination folder), then once with an
// empty file name.
using TQorLogArchiveEvent =
    std::function<bool(const RawUTF8& sourceFileName, const RawUTF8& destinationFolder)>;
// Called at rotation; returning true means the callee handled the old file itself.
using TQorLogRotateEvent = std::function<bool(TQorLog& log)>;

// An object named on a log line: its address and dynamic type. Built implicitly from any
// pointer to a class object, so that `Log(sllInfo, this, "...")` reads naturally.
struct TQorLogInstance {
  const void* Ptr = nullptr;
  const std::type_info* Type = nullptr;
  const TJSONSerializable* Serializable = nullptr;  // set when the object can write itself

  TQorLogInstance() = default;
  TQorLogInstance(std::nullptr_t) {}
  template <class T, std::enable_if_t<std::is_class_v<T>, int> = 0>
  TQorLogInstance(const T* object) {
    if (object == nullptr) return;
    if constexpr (std::is_base_of_v<TJSONSerializable, T>) Serializable = object;
    if constexpr (std::is_polymorphic_v<T>) {
      Ptr = dynamic_cast<const void*>(object);
      Type = &typeid(*object);
    } else {
      Ptr = object;
      Type = &typeid(T);
    }
  }
  explicit operator bool() const { return Ptr != nullptr; }
};

// The class name of a type as the log writes it: demangled, without namespaces.
RawUTF8 QorLogClassName(const std::type_info& type);

// The one re-entrant lock that serialises every log line of every family, console echo
// included. Code that writes to the console itself can hold it to keep its output whole.
std::recursive_mutex& LogLock();

// ---------------------------------------------------------------------------------------------
// IQorLog: the reference-counted handle that Enter returns

// A traced scope: the enter line was written when it was created, the leave line (with the
// elapsed time) is written when the last shared_ptr copy is dropped. Also gives access to the
// log instance's Log operations. When enter/leave lines are off it is a plain handle.
class IQorLog {
 public:
  IQorLog(TQorLog& instance, bool scope) : fInstance(&instance), fScope(scope) {}
  ~IQorLog();
  IQorLog(const IQorLog&) = delete;
  IQorLog& operator=(const IQorLog&) = delete;

  // Any TQorLog::Log / LogText / LogValue / LogLines form.
  template <typename... Args>
  void Log(Args&&... args);
  template <typename... Args>
  void LogText(Args&&... args);
  template <typename... Args>
  void LogValue(Args&&... args);
  template <typename... Args>
  void LogLines(Args&&... args);
  // The log instance.
  TQorLog& Instance() const { return *fInstance; }

 private:
  friend class TQorLog;
  friend class TQorLogFamily;
  TQorLog* fInstance;      // not owned: log instances live until the process ends
  bool fScope;             // true when this handle recorded a scope (its leave line is due)
  uint32_t fThreadIndex = 0;   // context of the thread that entered the scope
  int64_t fEnterTimeStamp = 0; // counter value at the enter line
};

using IQorLogPtr = std::shared_ptr<IQorLog>;

// ---------------------------------------------------------------------------------------------
// TQorLogFamily: the settings of one log class

// One per log class, created on first use and kept until the process ends. Level,
// EchoToConsole and AutoFlushTimeOut may be changed at any time from any thread. The plain
// settings below are read by lines under LogLock(): set them before anything is logged (the
// file, writer and echo listeners are set up with the first line), or hold LogLock() while
// changing one later. The family itself changes only PerThreadLog (see QorLog).
class TQorLogFamily {
 public:
  using TQorLogFactory = std::unique_ptr<TQorLog> (*)(TQorLogFamily& family);

  // Use TQorLog::Family() (or a descendant's) instead: it keeps exactly one family per class.
  TQorLogFamily(std::string_view logClassName, TQorLogFactory factory);
  ~TQorLogFamily();
  TQorLogFamily(const TQorLogFamily&) = delete;
  TQorLogFamily& operator=(const TQorLogFamily&) = delete;

  const RawUTF8& QorLogClassName() const { return fQorLogClassName; }
  // Index of the family in the process-wide list of families.
  int32_t Ident() const { return fIdent; }

  // Kinds written at all. Setting it keeps sllEnter and sllLeave on or off together.
  TQorLogInfos Level() const { return TQorLogInfos(fLevel.load(std::memory_order_relaxed)); }
  void SetLevel(TQorLogInfos level);
  bool IsLogged(TQorLogInfo kind) const {
    return (fLevel.load(std::memory_order_relaxed) >> kind) & 1;
  }
  // Kinds echoed to the console.
  TQorLogInfos EchoToConsole() const {
    return TQorLogInfos(fEchoToConsole.load(std::memory_order_relaxed));
  }
  void SetEchoToConsole(TQorLogInfos kinds);
  // Folder of the log files, with a trailing '/'; empty restores the executable's folder.
  RawUTF8 DestinationPath() const;
  void SetDestinationPath(std::string_view path);
  // Period of the background flush in seconds; 0 = none. Starts the flush thread.
  uint32_t AutoFlushTimeOut() const { return fAutoFlushTimeOut.load(); }
  void SetAutoFlushTimeOut(uint32_t seconds);

  // Plain settings (see the class comment about when they take effect).
  TQorLogInfos LevelStackTrace{sllError,     sllLastError, sllException, sllExceptionOS,
                               sllStackTrace, sllFail,     sllDDDError};
  RawUTF8 DefaultExtension = ".log";
  bool IncludeComputerNameInFileName = false;
  RawUTF8 CustomFileName;          // replaces the program-name part of the file name
  RawUTF8 ArchivePath;             // the destination folder at creation
  int32_t ArchiveAfterDays = 7;
  int32_t BufferSize = 4096;       // bytes of the line writer's buffer
  TQorLogPerThreadMode PerThreadLog = ptMergedInOneFile;
  bool HighResolutionTimeStamp = false;
  bool LocalTimeStamp = false;     // false: lines are stamped in UTC
  bool WithUnitName = true;
  bool NoEnvironmentVariable = false;
  bool NoFile = false;             // lines only reach the echo listeners
  uint32_t RotateFileCount = 0;    // 0: no rotation
  uint32_t RotateFileSizeKB = 0;
  int32_t RotateFileDailyAtHour = -1;
  uint8_t StackTraceLevel = 30;
  TQorLogStackTraceUse StackTraceUse = stManualAndAPI;
  TQorLogExistsAction FileExistsAction = acOverwrite;
  bool EndOfLineCRLF = false;
  TQorLogEchoEvent EchoCustom;
  TQorLogArchiveEvent OnArchive;
  TQorLogRotateEvent OnRotate;
  // Where the console echo goes (a file descriptor; standard output by default) and whether it
  // carries ANSI colour escapes.
  int ConsoleHandle = 1;
  bool ConsoleColors = true;

  // The log instance to write into, created on first use: the calling thread's own with
  // ptOneFilePerThread (and no rotation), the family's single instance otherwise. With
  // ptOneFilePerThread and a rotation setting, PerThreadLog becomes ptIdentifiedInOnFile (under
  // LogLock(), atomically).
  TQorLog* QorLog();
  TQorLog* Add() { return QorLog(); }

  // Traced scopes (see TQorLog::Enter).
  IQorLogPtr Enter();
  IQorLogPtr Enter(TQorLogInstance instance, const char* methodName = nullptr);
  template <typename... Args>
  IQorLogPtr Enter(std::string_view format, const Args&... args);
  template <typename... Args>
  IQorLogPtr Enter(TQorLogInstance instance, std::string_view format, const Args&... args);

  // Formats the text, logs it at `level` and also writes it to standard error.
  template <typename... Args>
  void DebuggerNotify(TQorLogInfo level, std::string_view format, const Args&... args);

 private:
  friend class TQorLog;
  IQorLogPtr EnterScope(TQorLogInstance instance, const char* constName, RawUTF8* ownName,
                        const void* caller);
  void DebuggerNotifyText(TQorLogInfo level, std::string_view text);

  RawUTF8 fQorLogClassName;
  int32_t fIdent;
  TQorLogFactory fFactory;
  std::atomic<uint32_t> fLevel{0};
  std::atomic<uint32_t> fEchoToConsole{0};
  std::atomic<uint32_t> fAutoFlushTimeOut{0};
  RawUTF8 fDestinationPath;                 // guarded by LogLock()
  std::atomic<TQorLog*> fGlobalLog{nullptr};  // owned by the process-wide instance list
};

// ---------------------------------------------------------------------------------------------
// TQorLog: a log instance

class TQorLog {
 public:
  explicit TQorLog(TQorLogFamily& family);
  virtual ~TQorLog();  // flushes with a forced disk write and closes the file
  TQorLog(const TQorLog&) = delete;
  TQorLog& operator=(const TQorLog&) = delete;

  // The family of this log class, created on first use. Descendants declare their own.
  static TQorLogFamily& Family();
  // The family's current log instance.
  static TQorLog* Add() { return Family().QorLog(); }
  // Traced scopes: Enter() names the scope by the caller's code address; Enter(instance, name)
  // by a constant name (written on every enter line); Enter(format, args...) and
  // Enter(instance, format, args...) by the formatted text. The scope ends when the last copy
  // of the returned handle is dropped.
  template <typename... Args>
  static IQorLogPtr Enter(Args&&... args) {
    return Family().Enter(std::forward<Args>(args)...);
  }

  // A `%` template filled with the arguments (no argument: the text as is).
  template <typename... Args>
  void Log(TQorLogInfo level, std::string_view format, const Args&... args) {
    if (fFamily.IsLogged(level)) LogFormat(level, {}, format, {TFormatArg(args)...});
  }
  // The same, after the instance's class name and address.
  template <typename... Args>
  void Log(TQorLogInfo level, TQorLogInstance instance, std::string_view format,
           const Args&... args) {
    if (fFamily.IsLogged(level)) LogFormat(level, instance, format, {TFormatArg(args)...});
  }
  // A text, written as is (control bytes become blanks).
  void Log(TQorLogInfo level, std::string_view text) {
    if (fFamily.IsLogged(level)) LogTextLine(level, text, {}, kNoTruncate);
  }
  // A text cut at `textTruncateAtLength` bytes, then "... (truncated) length=" and the size.
  void LogText(TQorLogInfo level, std::string_view text, TQorLogInstance instance = {},
               size_t textTruncateAtLength = kNoTruncate) {
    if (fFamily.IsLogged(level)) LogTextLine(level, text, instance, textTruncateAtLength);
  }
  // An object: its class name and address; a missing object writes "Instance=nil".
  void Log(TQorLogInfo level, TQorLogInstance instance) {
    if (fFamily.IsLogged(level)) LogObject(level, instance);
  }
  void Log(TQorLogInfo level, std::nullptr_t) {
    if (fFamily.IsLogged(level)) LogObject(level, {});
  }
  // An exception: "Class(ADDRESS)": then its message as a JSON string, or, for EQorException
  // and descendants, as the object {"Message":...}.
  void Log(TQorLogInfo level, const std::exception& exception, TQorLogInstance instance = {}) {
    if (fFamily.IsLogged(level)) LogException(level, exception, instance);
  }
  // A named value: "name": then the value as JSON.
  void LogValue(TQorLogInfo level, std::string_view name, const TFormatArg& value,
                TQorLogInstance instance = {}) {
    if (fFamily.IsLogged(level)) LogNamedValue(level, name, value, instance);
  }
  // Only the code address of the caller.
  void Log(TQorLogInfo level);
  // Each trimmed, non-empty line of `text` that does not start (case-insensitively) with
  // `ignoreWhenStartWith` becomes a line of its own.
  void LogLines(TQorLogInfo level, std::string_view text, TQorLogInstance instance = {},
                std::string_view ignoreWhenStartWith = {});

  // Writes "SetThreadName %=%" (thread id as 8 hex digits, name JSON-escaped) at sllInfo and
  // keeps the name in the calling thread's context.
  void LogThreadName(std::string_view name);
  // Clears the calling thread's context; its index goes to the next new thread.
  void NotifyThreadEnded();
  // Writes the buffered lines to the file and waits until they are in it, queued ones
  // included; `forceDiskWrite` also syncs the file to disk. Then
  // waits (without the log lock) for pending archives of rotated files and for the queued
  // console lines (at most 10 seconds for a console that is not read).
  void Flush(bool forceDiskWrite);

  RawUTF8 FileName() const;
  int64_t FileSize();
  uint32_t ThreadContextCount() const;
  TQorLogFamily& GenericFamily() const { return fFamily; }

  static constexpr size_t kNoTruncate = static_cast<size_t>(std::numeric_limits<int32_t>::max());

 protected:
  // File side (core/log_file.cpp). All are called with LogLock() held.
  virtual void CreateLogWriter();
  virtual void LogFileInit();
  virtual void LogFileHeader();
  virtual void AddMemoryStats();
  virtual void ComputeFileName();
  virtual int64_t GetFileSize();
  virtual void PerformRotation();
  // Echo listener: the line in the kind's colour on the console.
  virtual bool ConsoleEcho(TQorLogInfo level, std::string_view line);

  // Which writer CreateLogWriter makes: false = TTextWriter, true = TJSONSerializer.
  bool fWriterIsJSONSerializer = false;

 private:
  friend class IQorLog;
  friend class TQorLogFamily;
  struct TThreadContext;
  struct TState;

  void LogFormat(TQorLogInfo level, TQorLogInstance instance, std::string_view format,
                 std::initializer_list<TFormatArg> args);
  void LogTextLine(TQorLogInfo level, std::string_view text, TQorLogInstance instance,
                   size_t truncateAt);
  void LogObject(TQorLogInfo level, TQorLogInstance instance);
  void LogException(TQorLogInfo level, const std::exception& exception,
                    TQorLogInstance instance);
  void LogNamedValue(TQorLogInfo level, std::string_view name, const TFormatArg& value,
                     TQorLogInstance instance);
  void LogCaller(TQorLogInfo level, const void* caller);

  // Composes the content outside the lock, then writes the line under LogLock().
  template <class TContent>
  void WriteLine(TQorLogInfo level, TQorLogInstance instance, const TContent& content);
  // Line composition below; all REQUIRE LogLock() held (core/log.cpp).
  TThreadContext& SwitchThread();
  // Opens the file and writes the header when needed, then the prefix of a line (pending
  // scopes, time stamp, thread mark, kind, indentation); false when the line must be dropped.
  bool LineBegin(TQorLogInfo level, TThreadContext& context);
  // OS error text, stack trace, end of line and echo, rotation check.
  void LineEnd(TQorLogInfo level, int lastError);
  void AddTimeStamp();
  void AddInstance(TQorLogInstance instance, char separator);
  void AddScopeName(TQorLogThreadRecursion& scope);
  void AddCaller(const void* caller);
  void AddStackTrace();
  void RotationCheck();
  void RegisterEchos();
  void WriteEnterLine(TThreadContext& context, TQorLogThreadRecursion& scope);
  void LeaveScope(IQorLog& scope) noexcept;
  // Writes the file header lines of a fresh file, or as " rotat " lines after earlier content.
  void WriteHeaderLines();

  TQorLogFamily& fFamily;
  std::unique_ptr<TState> fState;  // writer, file, thread contexts; guarded by LogLock()
  std::shared_ptr<IQorLog> fNoScope;  // the plain handle Enter returns when scopes are off
};

// The class through which the REST, ORM, storage and HTTP code logs; its lines write objects
// with the JSON serializer.
class TSQLLog : public TQorLog {
 public:
  explicit TSQLLog(TQorLogFamily& family);

  static TQorLogFamily& Family();
  static TQorLog* Add() { return Family().QorLog(); }
  template <typename... Args>
  static IQorLogPtr Enter(Args&&... args) {
    return Family().Enter(std::forward<Args>(args)...);
  }

 protected:
  void CreateLogWriter() override;
};

// The family the SQL connection layer logs through: TQorLog's until the external-table storage
// switches it (SetQorDBLog(TSQLLog::Family())).
TQorLogFamily& QorDBLog();
void SetQorDBLog(TQorLogFamily& family);

// Writes `text` to the console handle `handle` in order with the echoed log lines (the
// program's banner, for instance). Never dropped, even when the echo queue is full.
void QorLogConsoleWrite(int handle, std::string_view text);
// Number of echoed lines dropped because the console did not keep up.
uint64_t QorLogConsoleEchoDropped();
// Waits until every console line queued so far is written, at most `limit`; false on time-out.
bool QorLogConsoleEchoDrain(std::chrono::milliseconds limit);
// Waits until every rotated file handed to the background compression so far is archived.
void QorLogWaitForRotations();

// Names the calling thread: the system's thread name (cut to 15 bytes) and, through
// LogThreadName, a "SetThreadName" line in every log instance. Server threads call it when they
// start, and TSQLLog::Add()->NotifyThreadEnded() when they end.
void SetCurrentThreadName(std::string_view name);

// Log-line time stamps, written into `writer`: the 17-character date-time form (UTC, or local
// time when `localTime`), and an elapsed time in microseconds as SS.mmm.uuu (seconds capped at
// 99). The system time is read at most once per millisecond tick; REQUIRES: LogLock() held.
void AddCurrentLogTime(TTextWriter& writer, bool localTime);
void AddMicroSec(TTextWriter& writer, uint64_t microSec);
// The same texts as strings.
RawUTF8 CurrentLogTimeText(bool localTime);
RawUTF8 MicroSecToText(uint64_t microSec);

// ---------------------------------------------------------------------------------------------
// Template definitions

template <typename... Args>
void IQorLog::Log(Args&&... args) {
  fInstance->Log(std::forward<Args>(args)...);
}
template <typename... Args>
void IQorLog::LogText(Args&&... args) {
  fInstance->LogText(std::forward<Args>(args)...);
}
template <typename... Args>
void IQorLog::LogValue(Args&&... args) {
  fInstance->LogValue(std::forward<Args>(args)...);
}
template <typename... Args>
void IQorLog::LogLines(Args&&... args) {
  fInstance->LogLines(std::forward<Args>(args)...);
}

template <typename... Args>
IQorLogPtr TQorLogFamily::Enter(std::string_view format, const Args&... args) {
  if (!IsLogged(sllEnter)) return QorLog()->fNoScope;
  RawUTF8 name = sizeof...(Args) == 0 ? RawUTF8(format) : FormatUTF8(format, args...);
  return EnterScope({}, nullptr, &name, nullptr);
}

template <typename... Args>
IQorLogPtr TQorLogFamily::Enter(TQorLogInstance instance, std::string_view format,
                                const Args&... args) {
  if (!IsLogged(sllEnter)) return QorLog()->fNoScope;
  RawUTF8 name = sizeof...(Args) == 0 ? RawUTF8(format) : FormatUTF8(format, args...);
  return EnterScope(instance, nullptr, &name, nullptr);
}

template <typename... Args>
void TQorLogFamily::DebuggerNotify(TQorLogInfo level, std::string_view format,
                                   const Args&... args) {
  DebuggerNotifyText(level, sizeof...(Args) == 0 ? RawUTF8(format) : FormatUTF8(format, args...));
}

}  // namespace tarkun
