// The file side of the log instances: naming, opening (with retries and fallback names), the
// header block, the timing base, rotation into QorLZ-compressed files and archiving. Every
// TQorLog member here is called with LogLock() held.
#include "core/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "core/hashes.h"
#include "core/log_internal.h"
#include "core/platform.h"
#include "core/qorlz.h"

extern char** environ;

namespace tarkun {

namespace {

// ---------------------------------------------------------------------------------------------
// A log file opened by descriptor. It holds an exclusive advisory lock for as long as it is
// open, so that another run never deletes or truncates a file this one is writing (the system
// would let it). Writes go to the thread that writes the log files, so a thread that logs
// never waits for the disk; reading, truncating and closing first wait for the writes queued
// before them.
class TLogFileStream final : public TStream {
 public:
  explicit TLogFileStream(int handle) : fFile(std::make_shared<TQorLogFile>(handle)) {
    struct stat info;
    if (fstat(handle, &info) == 0) fSize = static_cast<uint64_t>(info.st_size);
  }
  ~TLogFileStream() override { Sync(); }  // the rotation and the next run find every byte
  TLogFileStream(const TLogFileStream&) = delete;
  TLogFileStream& operator=(const TLogFileStream&) = delete;

  void Write(const void* buffer, size_t count) override {
    if (count == 0) return;
    QorLogQueueFileWrite(fFile, fPosition,
                         std::string_view(static_cast<const char*>(buffer), count));
    fPosition += count;
    if (fPosition > fSize) fSize = fPosition;
  }
  size_t Read(void* buffer, size_t count) override {
    Sync();
    ssize_t got = pread(fFile->Handle(), buffer, count, static_cast<off_t>(fPosition));
    if (got <= 0) return 0;
    fPosition += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
  uint64_t Seek(uint64_t position) override { return fPosition = position; }
  uint64_t Position() const override { return fPosition; }
  uint64_t Size() const override { return fSize; }  // with the writes still queued
  void SetSize(uint64_t size) override {
    Sync();
    if (ftruncate(fFile->Handle(), static_cast<off_t>(size)) == 0) fSize = size;
    if (fPosition > fSize) fPosition = fSize;
  }
  void Sync() { QorLogSyncFileWrites(*fFile); }
  int Handle() const { return fFile->Handle(); }

 private:
  std::shared_ptr<TQorLogFile> fFile;
  uint64_t fPosition = 0;
  uint64_t fSize = 0;
};

RawUTF8 FormatLocalDateTime(time_t when, const char* format) {
  std::tm parts;
  localtime_r(&when, &parts);
  char text[64];
  size_t length = std::strftime(text, sizeof text, format, &parts);
  return RawUTF8(text, length);
}

RawUTF8 ReadFileText(const char* fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of the first "name<blanks>: value" line of /proc/cpuinfo.
RawUTF8 CpuInfoValue(const RawUTF8& cpuinfo, std::string_view name) {
  size_t start = 0;
  while (start < cpuinfo.size()) {
    size_t end = cpuinfo.find('\n', start);
    if (end == RawUTF8::npos) end = cpuinfo.size();
    std::string_view line(cpuinfo.data() + start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = line.substr(0, colon);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
      if (key == name) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return RawUTF8(value);
      }
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Executable and system description

const TQorLogExeInfo& QorLogExeInfo() {
  static const TQorLogExeInfo* info = [] {
    auto* exe = new TQorLogExeInfo;
    exe->FileName = ExecutableFileName();
    if (exe->FileName.empty()) {
      char cwd[4096];
      exe->FileName = getcwd(cwd, sizeof cwd) ? RawUTF8(cwd) + "/unknown" : "unknown";
    }
    size_t slash = exe->FileName.rfind('/');
    exe->Folder = slash == RawUTF8::npos ? RawUTF8("./") : exe->FileName.substr(0, slash + 1);
    RawUTF8 name = slash == RawUTF8::npos ? exe->FileName : exe->FileName.substr(slash + 1);
    exe->ProgramName = name.substr(0, name.find('.'));
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != 0)
      exe->Host = host;
    else
      exe->Host = "unknown";
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_name[0] != 0)
      exe->User = found->pw_name;
    else
      exe->User = "unknown";
#ifdef VARDEX_VERSION
    const char* version = VARDEX_VERSION;
#else
    const char* version = "";
#endif
    unsigned parts[4] = {0, 0, 0, 0};
    std::sscanf(version, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    exe->Major = parts[0];
    exe->Minor = parts[1];
    exe->Release = parts[2];
    exe->Build = parts[3];
    exe->VersionText = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                       std::to_string(parts[2]) + "." + std::to_string(parts[3]);
    // Without an embedded build date, the executable file's own date serves.
    struct stat fileInfo;
    time_t built = stat(exe->FileName.c_str(), &fileInfo) == 0 ? fileInfo.st_mtime : 0;
    exe->BuildDateTime = FormatLocalDateTime(built, "%Y-%m-%d %H:%M:%S");
    exe->ProgramFullSpec = exe->FileName + " " + exe->VersionText + " (" + exe->BuildDateTime + ")";
    return exe;
  }();
  return *info;
}

const RawUTF8& QorLogHeaderSystemLine() {
  static const RawUTF8* line = [] {
    const TQorLogExeInfo& exe = QorLogExeInfo();
    struct utsname system;
    if (uname(&system) != 0) std::memset(&system, 0, sizeof system);
    RawUTF8 cpuinfo = ReadFileText("/proc/cpuinfo");
    // Architecture numbers as the processor-architecture codes go: AMD64 9, ARM64 12.
    std::string_view machine = system.machine;
    unsigned architecture = machine == "x86_64"    ? 9
                            : machine == "aarch64" ? 12
                            : machine.rfind("arm", 0) == 0 ? 5
                                                           : 0;
    unsigned level = std::strtoul(CpuInfoValue(cpuinfo, "cpu family").c_str(), nullptr, 10);
    unsigned model = std::strtoul(CpuInfoValue(cpuinfo, "model").c_str(), nullptr, 10);
    unsigned stepping = std::strtoul(CpuInfoValue(cpuinfo, "stepping").c_str(), nullptr, 10);
    unsigned revision = (model << 8) | (stepping & 0xFF);
    // 13 bytes of feature bits, bit n set when the n-th flag below is reported.
    static const char* const kFlags[] = {
        "fpu",   "vme",    "de",     "pse",     "tsc",        "msr",      "pae",     "mce",
        "cx8",   "apic",   "sep",    "mtrr",    "pge",        "mca",      "cmov",    "pat",
        "pse36", "clflush", "mmx",   "fxsr",    "sse",        "sse2",     "ss",      "ht",
        "tm",    "pbe",    "pni",    "pclmulqdq", "ssse3",    "fma",      "cx16",    "sse4_1",
        "sse4_2", "x2apic", "movbe", "popcnt",  "aes",        "xsave",    "avx",     "f16c",
        "rdrand", "hypervisor", "lahf_lm", "abm", "fsgsbase", "bmi1",     "avx2",    "smep",
        "bmi2",  "erms",   "invpcid", "rdseed", "adx",        "smap",     "clflushopt", "sha_ni",
        "avx512f", "nx",   "rdtscp", "lm",      "asimd",      "crc32",    "sha2",    "pmull"};
    RawUTF8 flags = " " + CpuInfoValue(cpuinfo, "flags") + " " +
                    CpuInfoValue(cpuinfo, "Features") + " ";
    uint8_t features[13] = {};
    for (size_t bit = 0; bit < sizeof kFlags / sizeof kFlags[0]; bit++)
      if (flags.find(" " + RawUTF8(kFlags[bit]) + " ") != RawUTF8::npos)
        features[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
    // OS=<release>.<patch>=<major>.<minor>.<build>: 1 stands for Linux in this enumeration,
    // the "service pack" is the distribution's kernel ABI number ("6.1.0-18-amd64" -> 18).
    unsigned major = 0, minor = 0, build = 0, abi = 0;
    std::sscanf(system.release, "%u.%u.%u-%u", &major, &minor, &build, &abi);
    bool wow64 = sizeof(void*) == 4 && (machine == "x86_64" || machine == "aarch64");
    char text[512];
    std::snprintf(text, sizeof text, " CPU=%ld*%u-%u-%u:", sysconf(_SC_NPROCESSORS_ONLN),
                  architecture, level, revision);
    RawUTF8 result = "Host=" + exe.Host + " User=" + exe.User + text;
    result += BinToHex(std::string_view(reinterpret_cast<const char*>(features), 13));
    std::snprintf(text, sizeof text, " OS=1.%u=%u.%u.%u Wow64=%d Freq=%lld", abi, major, minor,
                  build, wow64 ? 1 : 0, static_cast<long long>(kQorLogTicksPerSecond));
    result += text;
    return new RawUTF8(std::move(result));
  }();
  return *line;
}

bool IsSecretEnvironmentName(std::string_view name) {
  RawUTF8 upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* marker : {"PASS", "SECRET", "TOKEN", "KEY", "CREDENTIAL", "AUTH", "PRIVATE"})
    if (upper.find(marker) != RawUTF8::npos) return true;
  return false;
}

RawUTF8 QorLogHeaderEnvironmentLine(bool noEnvironmentVariable, char** environment) {
  RawUTF8 line = "Environment variables=";
  if (noEnvironmentVariable || environment == nullptr) return line;
  bool any = false;
  for (char** entry = environment; *entry != nullptr; entry++) {
    std::string_view text = *entry;
    if (text.empty() || text.front() == '=') continue;
    size_t equal = text.find('=');
    std::string_view name = text.substr(0, equal);
    // The header is readable by anyone who can read the log: passwords and keys set in the
    // environment are not copied there.
    if (equal != std::string_view::npos && IsSecretEnvironmentName(name)) {
      line.append(name);
      line += "=***";
    } else {
      // A value holding line breaks or tabs (exported shell functions do) must neither end the
      // header line nor look like the separator.
      for (char c : text) line += static_cast<unsigned char>(c) < 32 ? ' ' : c;
    }
    line += '\t';
    any = true;
  }
  if (any) line.pop_back();
  return line;
}

RawUTF8 QorLogChangeFileExt(std::string_view fileName, std::string_view extension) {
  size_t slash = fileName.rfind('/');
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    dot = fileName.size();
  RawUTF8 result(fileName.substr(0, dot));
  result.append(extension);
  return result;
}

RawUTF8 QorLogComputeFileName(const TQorLogFamily& family, const TQorLogExeInfo& exe,
                              const std::tm& localNow, bool rotationInForce, pid_t threadId) {
  RawUTF8 name = family.DestinationPath();
  if (!family.CustomFileName.empty()) {
    name += family.CustomFileName;
  } else {
    name += exe.ProgramName;
    if (family.IncludeComputerNameInFileName) name += " (" + exe.Host + ")";
  }
  if (!rotationInForce) {
    char text[64];
    if (localNow.tm_hour == 0 && localNow.tm_min == 0 && localNow.tm_sec == 0)
      std::snprintf(text, sizeof text, " %04d%02d%02d", localNow.tm_year + 1900,
                    localNow.tm_mon + 1, localNow.tm_mday);
    else
      std::snprintf(text, sizeof text, " %04d%02d%02d %02d%02d%02d", localNow.tm_year + 1900,
                    localNow.tm_mon + 1, localNow.tm_mday, localNow.tm_hour, localNow.tm_min,
                    localNow.tm_sec);
    name += text;
  }
  if (family.PerThreadLog == ptOneFilePerThread) name += " " + std::to_string(threadId);
  name += family.DefaultExtension;
  return name;
}

// ---------------------------------------------------------------------------------------------
// Compressed rotated files

namespace {
void PutLE32(RawUTF8& out, uint32_t value) {
  for (int i = 0; i < 4; i++) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
uint32_t GetLE32(const char* p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--) value = (value << 8) | static_cast<uint8_t>(p[i]);
  return value;
}
}  // namespace

bool CompressLogFileQorLZ(const RawUTF8& source, const RawUTF8& dest) {
  FILE* in = std::fopen(source.c_str(), "rb");
  if (in == nullptr) return false;
  // An archive holds the same lines as the log: readable by its owner only.
  const int outHandle = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* out = outHandle < 0 ? nullptr : fdopen(outHandle, "wb");
  if (out == nullptr) {
    if (outHandle >= 0) close(outHandle);
    std::fclose(in);
    return false;
  }
  bool ok = true;
  RawUTF8 chunk;
  for (;;) {
    chunk.resize(1 << 20);
    size_t filled = 0;
    // Read up to one whole chunk, growing the buffer as the file turns out to be large.
    for (;;) {
      size_t got = std::fread(chunk.data() + filled, 1, chunk.size() - filled, in);
      filled += got;
      if (got == 0 || filled == LOG_CHUNK_MAX) break;
      if (filled == chunk.size()) chunk.resize(std::min(chunk.size() * 2, LOG_CHUNK_MAX));
    }
    if (std::ferror(in)) ok = false;
    if (filled == 0 || !ok) break;
    chunk.resize(filled);
    RawUTF8 compressed = QorLZCompress(chunk);
    RawUTF8 head;
    PutLE32(head, LOG_MAGIC);
    PutLE32(head, static_cast<uint32_t>(compressed.size()));
    PutLE32(head, Hash32(compressed));
    PutLE32(head, static_cast<uint32_t>(chunk.size()));
    PutLE32(head, Hash32(chunk));
    if (std::fwrite(head.data(), 1, head.size(), out) != head.size() ||
        std::fwrite(compressed.data(), 1, compressed.size(), out) != compressed.size()) {
      ok = false;
      break;
    }
    if (filled < LOG_CHUNK_MAX) break;
  }
  std::fclose(in);
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    unlink(dest.c_str());
    return false;
  }
  struct stat info;
  if (stat(source.c_str(), &info) == 0) {
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    utimensat(AT_FDCWD, dest.c_str(), times, 0);
  }
  return true;
}

bool DecompressLogFileQorLZ(const RawUTF8& source, RawUTF8& plain) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  RawUTF8 data = all.str();
  RawUTF8 result;
  size_t offset = 0;
  while (offset < data.size()) {
    if (data.size() - offset < 20) return false;
    const char* head = data.data() + offset;
    uint32_t compressedSize = GetLE32(head + 4), plainSize = GetLE32(head + 12);
    if (GetLE32(head) != LOG_MAGIC || plainSize > LOG_CHUNK_MAX ||
        compressedSize > data.size() - offset - 20)
      return false;
    std::string_view compressed(head + 20, compressedSize);
    if (Hash32(compressed) != GetLE32(head + 8)) return false;
    RawUTF8 chunk;
    if (!QorLZDecompress(compressed, chunk, plainSize) || chunk.size() != plainSize ||
        Hash32(chunk) != GetLE32(head + 16))
      return false;
    result += chunk;
    offset += 20 + compressedSize;
  }
  plain = std::move(result);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TQorLog file operations

TQorLogFile::~TQorLogFile() { close(fHandle); }

void TQorLogFile::WriteAt(uint64_t offset, std::string_view bytes) const {
  const char* p = bytes.data();
  size_t count = bytes.size();
  while (count > 0) {
    ssize_t written = pwrite(fHandle, p, count, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // lost lines, never a failing caller
    }
    p += written;
    count -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
}

void QorLogSyncStream(TStream* stream, bool forceDiskWrite) {
  auto* file = dynamic_cast<TLogFileStream*>(stream);
  if (file == nullptr) return;
  file->Sync();
  if (forceDiskWrite) fsync(file->Handle());
}

void TQorLog::ComputeFileName() {
  TState& s = *fState;
  TQorLogFamily& f = fFamily;
  s.FileRotationSize = 0;
  s.FileRotationNextHour = 0;
  if (f.RotateFileCount > 0) {
    if (f.RotateFileSizeKB > 0) s.FileRotationSize = uint64_t(f.RotateFileSizeKB) * 1024;
    if (f.RotateFileDailyAtHour >= 0 && f.RotateFileDailyAtHour <= 23) {
      time_t now = time(nullptr);
      std::tm parts;
      localtime_r(&now, &parts);
      parts.tm_hour = f.RotateFileDailyAtHour;
      parts.tm_min = 0;
      parts.tm_sec = 0;
      parts.tm_isdst = -1;
      time_t moment = mktime(&parts);
      if (moment <= now) {
        parts.tm_mday += 1;  // already passed today: tomorrow at that hour
        parts.tm_isdst = -1;
        moment = mktime(&parts);
      }
      s.FileRotationNextHour = QorLogTickMs() + uint64_t(moment - now) * 1000;
    }
  }
  time_t now = time(nullptr);
  std::tm localNow;
  localtime_r(&now, &localNow);
  s.FileName = QorLogComputeFileName(f, QorLogExeInfo(), localNow,
                                     s.FileRotationSize != 0 || s.FileRotationNextHour != 0,
                                     QorLogThreadId());
}

namespace {

// One attempt at opening a log file for writing; -1 when it failed, with `permanent` telling
// whether retrying the same name can help (the file being in use by another run can).
int OpenLogFileAttempt(const RawUTF8& name, bool truncate, bool& permanent) {
  permanent = false;
  int handle = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (handle < 0) {
    permanent = errno != EINTR && errno != EBUSY && errno != ETXTBSY && errno != EAGAIN;
    return -1;
  }
  // Deny other writers, allow readers: another run holding the lock is writing this file.
  if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
    close(handle);
    return -1;
  }
  if (truncate && ftruncate(handle, 0) != 0) {
    close(handle);
    permanent = true;
    return -1;
  }
  return handle;
}

// Deletes `name` unless another run holds it open for writing; true when it is gone.
bool DeleteUnusedLogFile(const RawUTF8& name) {
  int handle = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) return unlink(name.c_str()) == 0;
  bool unused = flock(handle, LOCK_EX | LOCK_NB) == 0;
  bool deleted = unused && unlink(name.c_str()) == 0;
  close(handle);
  return deleted;
}

}  // namespace

void TQorLog::CreateLogWriter() {
  TState& s = *fState;
  TQorLogFamily& f = fFamily;
  ComputeFileName();
  s.WriterStream.reset();
  if (!f.NoFile) {
    RawUTF8 name = s.FileName;
    if (access(name.c_str(), F_OK) == 0 && f.FileExistsAction == acOverwrite)
      DeleteUnusedLogFile(name);
    int handle = -1;
    for (int names = 0; names < 3 && handle < 0; names++) {
      for (int attempt = 0; attempt < 10; attempt++) {
        bool exists = access(name.c_str(), F_OK) == 0;
        bool keep = exists && (f.FileExistsAction != acOverwrite || s.FileRotationSize != 0);
        bool permanent = false;
        handle = OpenLogFileAttempt(name, !keep, permanent);
        // Only a file in use by another run is worth waiting for; a folder that cannot be
        // written stays so, and waiting would only delay the start.
        if (handle >= 0 || permanent) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (handle >= 0) {
        s.FileName = name;
        break;
      }
      name = QorLogChangeFileExt(name, "-" + f.DefaultExtension);  // x.log -> x-.log
    }
    if (handle >= 0) s.WriterStream = std::make_unique<TLogFileStream>(handle);
  }
  // without a file, logging goes on: the lines still reach the echo listeners
  if (!s.WriterStream) s.WriterStream = std::make_unique<TNullStream>();
  if (s.FileRotationSize != 0 || f.FileExistsAction != acOverwrite)
    s.WriterStream->Seek(s.WriterStream->Size());
  int bufferSize = f.BufferSize > 0 ? f.BufferSize : 4096;
  if (fWriterIsJSONSerializer)
    s.Writer = std::make_unique<TJSONSerializer>(*s.WriterStream, bufferSize);
  else
    s.Writer = std::make_unique<TTextWriter>(*s.WriterStream, bufferSize);
  s.Writer->CustomOptions().Include(twoEnumSetsAsTextInRecord).Include(twoFullSetsAsStar);
  if (f.EndOfLineCRLF) s.Writer->CustomOptions().Include(twoEndOfLineCRLF);
  // Echo listeners are registered by the header step: a fresh file's header is never echoed.
}

void TQorLog::WriteHeaderLines() {
  TState& s = *fState;
  TTextWriter& w = *s.Writer;
  time_t now = time(nullptr);
  std::tm parts;
  if (fFamily.LocalTimeStamp)
    localtime_r(&now, &parts);
  else
    gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
  RawUTF8 lines[4] = {QorLogExeInfo().ProgramFullSpec, QorLogHeaderSystemLine(),
                      QorLogHeaderEnvironmentLine(fFamily.NoEnvironmentVariable, environ),
                      fFamily.QorLogClassName() + " 1.18.3447 FTS3 " + stamp};
  bool earlierContent = s.WriterStream->Size() > 0;
  if (!earlierContent) {
    // Written as they are: the environment line keeps its TAB separators, and no header text
    // holds a line break (the environment line blanks them in values).
    for (const RawUTF8& line : lines) {
      w.AddNoJSONEscape(line.data(), line.size());
      w.Add('\r');
    }
    w.Add('\r');
    w.FlushToStream();
    RegisterEchos();
  } else {
    RegisterEchos();
    AddTimeStamp();
    w.AddString(" rotat ");
    w.AddChars('=', 50);
    w.AddEndOfLine(sllNewRun);
    for (int i = 0; i < 4; i++) {
      AddTimeStamp();
      w.AddString(" rotat ");
      w.AddNoJSONEscape(lines[i].data(), lines[i].size());
      w.AddEndOfLine(i == 3 ? sllNone : sllNewRun);
    }
    w.FlushToStream();
  }
}

void TQorLog::LogFileHeader() {
  TState& s = *fState;
  WriteHeaderLines();
  s.HeaderWritten = true;
  if (!s.InitDone) LogFileInit();
}

void TQorLog::LogFileInit() {
  TState& s = *fState;
  s.FrequencyTimeStamp = kQorLogTicksPerSecond;
  // Rotated files each start a new time base: elapsed ticks would not survive a rotation.
  if (fFamily.RotateFileCount > 0 &&
      (fFamily.RotateFileSizeKB > 0 || fFamily.RotateFileDailyAtHour >= 0))
    fFamily.HighResolutionTimeStamp = false;
  s.StreamPositionAfterHeader = s.WriterStream ? s.WriterStream->Size() : 0;
  s.StartTimeStamp = QorLogTicks();
  s.StartTimestampDateTime = time(nullptr);
  s.InitDone = true;
}

int64_t TQorLog::GetFileSize() {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  TState& s = *fState;
  return s.WriterStream ? static_cast<int64_t>(s.WriterStream->Size()) : 0;
}

void TQorLog::PerformRotation() {
  TState& s = *fState;
  TQorLogFamily& f = fFamily;
  if (s.Writer) s.Writer->FlushToStream();
  s.Writer.reset();
  s.WriterStream.reset();  // closes the file and releases its lock
  RawUTF8 current = s.FileName;
  if (!f.OnRotate || !f.OnRotate(*this)) {
    if (f.RotateFileCount > 1) {
      // Compressing takes a while: the old file is only renamed here, and archived by the
      // rotation thread, so that no thread waits for it with the log lock held. The numbered
      // files are shifted by the same job, so that archives keep their rotation order.
      static std::atomic<uint64_t> pendingCounter{0};
      const RawUTF8 pending = current + ".pending" + std::to_string(++pendingCounter);
      const uint32_t count = f.RotateFileCount;
      auto archive = [current, count](const RawUTF8& source) {
        auto numbered = [&](uint32_t n) {
          return QorLogChangeFileExt(current, "." + std::to_string(n) + ".qorlz");
        };
        unlink(numbered(count - 1).c_str());
        for (uint32_t n = count - 2; n >= 1; n--)
          rename(numbered(n).c_str(), numbered(n + 1).c_str());
        CompressLogFileQorLZ(source, numbered(1));
        unlink(source.c_str());
      };
      if (rename(current.c_str(), pending.c_str()) == 0)
        QorLogQueueRotation([archive, pending] { archive(pending); });
      else
        archive(current);  // cannot set it aside: archived here, as late as it must be
    }
    unlink(current.c_str());
  }
  s.HeaderWritten = false;
  CreateLogWriter();
  LogFileHeader();
  if (f.PerThreadLog == ptIdentifiedInOnFile && f.IsLogged(sllInfo)) {
    pid_t savedID = s.ThreadID;
    uint32_t savedIndex = s.ThreadIndex;
    for (size_t i = 0; i < s.ThreadContexts.size(); i++) {
      const TThreadContext& context = s.ThreadContexts[i];
      if (context.ID == 0 || context.ThreadName.empty()) continue;
      s.ThreadID = context.ID;
      s.ThreadIndex = static_cast<uint32_t>(i + 1);
      char id[16];
      std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(context.ID));
      TThreadContext& line = s.ThreadContexts[i];
      if (LineBegin(sllInfo, line)) {
        s.Writer->Add("SetThreadName %=%", {TFormatArg(id), TFormatArg(JSONEscape(context.ThreadName))},
                      twOnSameLine);
        s.Writer->AddEndOfLine(sllInfo);
      }
    }
    s.ThreadID = savedID;
    s.ThreadIndex = savedIndex;
  }
}

void QorLogArchiveOldFiles(TQorLogFamily& family) {
  if (!family.OnArchive) return;
  RawUTF8 folder = family.DestinationPath();
  int32_t days = family.ArchiveAfterDays < 0 ? 0 : family.ArchiveAfterDays;
  time_t limit = time(nullptr) - time_t(days) * 86400;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  RawUTF8 destination;
  const RawUTF8& extension = family.DefaultExtension;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.empty() || name.front() == '.' || name.size() < extension.size() ||
        name.substr(name.size() - extension.size()) != extension)
      continue;
    RawUTF8 full = folder + RawUTF8(name);
    struct stat info;
    if (stat(full.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || info.st_mtime > limit)
      continue;
    if (destination.empty()) {
      RawUTF8 root = family.ArchivePath + "log";
      if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) break;  // stop on failure
      destination = root + "/" + FormatLocalDateTime(info.st_mtime, "%Y%m") + "/";
    }
    family.OnArchive(full, destination);
  }
  closedir(dir);
  if (!destination.empty()) family.OnArchive(RawUTF8(), destination);
}

}  // namespace tarkun
