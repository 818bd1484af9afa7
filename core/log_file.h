// Log files: the executable's description used by file names and headers, the name a family
// gives its file, the header texts, and the compressed form of rotated files. Everything here
// is read-only after first use or a pure function, so it is safe from any thread.
//
// Compressed rotated log file: a sequence of chunks, each
//   | bytes | content                                                  |
//   |-------|----------------------------------------------------------|
//   | 4     | LOG_MAGIC (ABA51051 hexadecimal), little-endian          |
//   | 4     | compressed size                                          |
//   | 4     | Hash32 of the compressed bytes                           |
//   | 4     | plain size (at most 134217728 bytes per chunk)           |
//   | 4     | Hash32 of the plain bytes                                |
//   | ...   | the chunk in the QorLZ block format                      |
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string_view>

#include "core/base.h"
#include "core/log.h"

namespace tarkun {

// What the log knows about the running executable, computed once.
struct TQorLogExeInfo {
  RawUTF8 FileName;      // full path of the executable ("unknown" when it cannot be read)
  RawUTF8 Folder;        // its folder with a trailing '/'
  RawUTF8 ProgramName;   // the file name up to its first '.'
  RawUTF8 Host;          // computer name, "unknown" when the system gives none
  RawUTF8 User;          // user name, "unknown" when the system gives none
  uint32_t Major = 0, Minor = 0, Release = 0, Build = 0;
  RawUTF8 VersionText;    // "major.minor.release.build"
  RawUTF8 BuildDateTime;  // "YYYY-MM-DD hh:mm:ss": the executable file's date
  RawUTF8 ProgramFullSpec;  // FileName, a blank, VersionText, a blank, "(" BuildDateTime ")"
};
const TQorLogExeInfo& QorLogExeInfo();

// Maximum plain bytes of one chunk of a compressed rotated log file.
constexpr size_t LOG_CHUNK_MAX = 134217728;

// The log file name of `family` for a run started at `localNow`:
// DestinationPath, CustomFileName or the program name (with " (host)" when
// IncludeComputerNameInFileName), " YYYYMMDD hhmmss" (" YYYYMMDD" at exactly midnight) unless a
// rotation limit is in force, " <thread id>" with ptOneFilePerThread, DefaultExtension.
RawUTF8 QorLogComputeFileName(const TQorLogFamily& family, const TQorLogExeInfo& exe,
                              const std::tm& localNow, bool rotationInForce, pid_t threadId);

// The file name with its extension replaced by `extension` ("a/x.log" -> "a/x.1.qorlz").
RawUTF8 QorLogChangeFileExt(std::string_view fileName, std::string_view extension);

// Header line 2: "Host=... User=... CPU=...*arch-level-revision:FEATURES OS=... Wow64=. Freq=..."
const RawUTF8& QorLogHeaderSystemLine();
// Header line 3: "Environment variables=" and each non-empty NAME=value entry followed by a TAB
// (the last TAB removed). Values of variables whose names look like secrets are written "***".
RawUTF8 QorLogHeaderEnvironmentLine(bool noEnvironmentVariable, char** environment);
bool IsSecretEnvironmentName(std::string_view name);

// Compresses the log file `source` into `dest` in the chunk format above and gives `dest` the
// date of `source`. False (and no partial `dest`) on any I/O failure.
bool CompressLogFileQorLZ(const RawUTF8& source, const RawUTF8& dest);
// Reads such a file back, checking magic, sizes and both Hash32 values; false when malformed.
bool DecompressLogFileQorLZ(const RawUTF8& source, RawUTF8& plain);

}  // namespace tarkun
