// Private state of the log instances, shared by core/log.cpp (lines, scopes, threads) and
// core/log_file.cpp (files, headers, rotation). Not for use outside these two files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/log.h"

namespace tarkun {

// How the name of a traced scope is written.
enum TQorLogMethodName : uint8_t {
  mnAlways,             // a constant: written on every enter line
  mnEnter,              // borrowed: written on the enter line only
  mnLeave,              // already written: never read again
  mnEnterOwnMethodName  // the log owns a formatted copy: written once, then freed
};

struct TQorLogThreadRecursion {
  TQorLogInstance Instance;
  const char* MethodName = nullptr;  // not owned (mnAlways / mnEnter)
  RawUTF8 OwnName;                   // mnEnterOwnMethodName
  const void* Caller = nullptr;      // code address, for unnamed scopes
  int64_t EnterTimeStamp = 0;        // counter ticks since the log's start
  TQorLogMethodName MethodNameLocal = mnAlways;
};

struct TQorLog::TThreadContext {
  pid_t ID = 0;  // 0: free (thread ended)
  uint32_t RecursionCount = 0;
  std::vector<TQorLogThreadRecursion> Recursion;
  RawUTF8 ThreadName;
};

// Everything below is guarded by LogLock().
struct TQorLog::TState {
  std::unique_ptr<TStream> WriterStream;
  std::unique_ptr<TTextWriter> Writer;
  RawUTF8 FileName;
  uint64_t FileRotationSize = 0;      // bytes; 0 = none
  uint64_t FileRotationNextHour = 0;  // millisecond tick of the next daily rotation; 0 = none
  uint64_t StreamPositionAfterHeader = 0;
  int64_t StartTimeStamp = 0;         // counter at start
  int64_t CurrentTimeStamp = 0;       // counter minus start at the last stamp
  int64_t FrequencyTimeStamp = 0;     // ticks per second
  time_t StartTimestampDateTime = 0;
  bool HeaderWritten = false;
  bool InitDone = false;
  bool WriteThrough = false;          // set at process exit: every line goes to the file at once
  // Thread contexts: ThreadHash maps (id shr 12 xor id xor id shr 24) and 4095 to a 1-based
  // context index, with linear probing.
  pid_t ThreadID = 0;                 // thread whose context is current
  uint32_t ThreadIndex = 0;           // its 1-based context index
  std::vector<uint16_t> ThreadHash = std::vector<uint16_t>(4096, 0);
  std::vector<uint16_t> ThreadIndexReleased;
  std::vector<TThreadContext> ThreadContexts;  // index i+1 is ThreadContexts[i]
  TQorLogInfo CurrentLevel = sllNone;
};

// Monotonic counter in nanoseconds (the log's performance counter) and milliseconds.
int64_t QorLogTicks();
constexpr int64_t kQorLogTicksPerSecond = 1000000000;
uint64_t QorLogTickMs();
// The calling thread's kernel id.
pid_t QorLogThreadId();

// A log file open for writing, shared by its stream and the writes the file-writing thread
// has yet to make: closed, and its lock released, when the last of them is gone.
class TQorLogFile {
 public:
  explicit TQorLogFile(int handle) : fHandle(handle) {}
  ~TQorLogFile();
  TQorLogFile(const TQorLogFile&) = delete;
  TQorLogFile& operator=(const TQorLogFile&) = delete;

  int Handle() const { return fHandle; }
  // Writes `bytes` at `offset` now. Errors are swallowed: a full disk must not stop the server.
  void WriteAt(uint64_t offset, std::string_view bytes) const;

 private:
  int fHandle;
};

// Queues `bytes` to be written at `offset` of `file` by the log's file-writing thread (made by
// the calling thread instead when that thread is far behind or cannot be started).
void QorLogQueueFileWrite(const std::shared_ptr<TQorLogFile>& file, uint64_t offset,
                          std::string_view bytes);
// Returns once every write queued so far for `file` is in the file.
void QorLogSyncFileWrites(const TQorLogFile& file);

// Makes the queued writes of a log file stream reach its file and, with `forceDiskWrite`,
// asks the system to write the file's buffers to disk (log file streams only).
void QorLogSyncStream(TStream* stream, bool forceDiskWrite);
// Hands old log files of the family's folder to its OnArchive event (nothing without one).
void QorLogArchiveOldFiles(TQorLogFamily& family);

// Runs `job` (the compression of a rotated file) on the background rotation thread, after the
// jobs queued before it; never under LogLock().
void QorLogQueueRotation(std::function<void()> job);

}  // namespace tarkun
