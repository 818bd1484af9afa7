// Streams: the in-memory string stream joins its pieces lazily; the file stream retries
// interrupted calls and reports failures with the system's error text.
#include "core/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarkun {

// Writing at the end appends and writing anywhere else overwrites in place. At the end, bytes go
// straight into fDataString only when nothing is pending and its spare capacity holds them all, so
// that append never reallocates; otherwise they become a new piece. For example, with size 10 and
// capacity 16, a 4-byte write is appended directly, while an 8-byte write is kept as a piece.
void TRawByteStringStream::Write(const void* buffer, size_t count) {
  if (count == 0) return;
  const char* p = static_cast<const char*>(buffer);
  if (fPosition == Size()) {
    // The fPendingSize check keeps the order of the bytes: appending to fDataString while pieces
    // wait would place the new bytes before those pieces.
    if (fPendingSize == 0 && fDataString.capacity() - fDataString.size() >= count) {
      fDataString.append(p, count);
    } else {
      fPending.emplace_back(p, count);
      fPendingSize += count;
    }
  } else {
    // An overwrite needs one contiguous string, so the pieces are joined first. A write that runs
    // past the end grows the string before the copy.
    JoinPending();
    if (fPosition + count > fDataString.size()) fDataString.resize(fPosition + count);
    std::memcpy(fDataString.data() + fPosition, p, count);
  }
  fPosition += count;
}

// Reserves the joined size once, then appends the pieces in the order they were written. The
// members are mutable, so const accessors can call this.
void TRawByteStringStream::JoinPending() const {
  if (fPendingSize == 0) return;
  fDataString.reserve(fDataString.size() + fPendingSize);
  for (const RawUTF8& piece : fPending) fDataString += piece;
  fPending.clear();
  fPendingSize = 0;
}

size_t TRawByteStringStream::Read(void* buffer, size_t count) {
  JoinPending();
  if (fPosition >= fDataString.size()) return 0;
  // Clamps to the bytes left: with size 10, position 7 and count 5, it copies 3.
  if (count > fDataString.size() - fPosition) count = fDataString.size() - fPosition;
  std::memcpy(buffer, fDataString.data() + fPosition, count);
  fPosition += count;
  return count;
}

uint64_t TRawByteStringStream::Seek(uint64_t position) {
  // Size() counts pending bytes, so seeking within them needs no join.
  if (position > Size()) position = Size();
  fPosition = position;
  return position;
}

void TRawByteStringStream::SetSize(uint64_t size) {
  JoinPending();
  // Joins first so the cut or growth applies to the whole content. std::string fills any growth
  // with zero bytes.
  fDataString.resize(size);
  if (fPosition > size) fPosition = size;
}

TFileStream::TFileStream(const RawUTF8& fileName, TFileStreamMode mode) : fFileName(fileName) {
  // O_CLOEXEC is set in every mode. The 0644 permissions only matter when O_CREAT is set.
  int flags = O_CLOEXEC;
  switch (mode) {
    case fsCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case fsOpenWrite:
      flags |= O_RDWR;
      break;
    case fsAppend:
      flags |= O_RDWR | O_CREAT;
      break;
    case fsOpenRead:
      flags |= O_RDONLY;
      break;
  }
  do {
    fHandle = ::open(fileName.c_str(), flags, 0644);
  } while (fHandle < 0 && errno == EINTR);
  if (fHandle < 0) throw EQorException("Unable to open %: %", fileName, std::strerror(errno));
  // Write and Read use pwrite and pread at fPosition, so placing the position at the end makes
  // later writes append. A failed lseek (-1) leaves the position at 0.
  if (mode == fsAppend) {
    const off_t end = ::lseek(fHandle, 0, SEEK_END);
    fPosition = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
}

TFileStream::~TFileStream() {
  if (fHandle >= 0) ::close(fHandle);
}

void TFileStream::Write(const void* buffer, size_t count) {
  const char* p = static_cast<const char*>(buffer);
  // Partial writes advance the pointer, the count and the position until every byte is written. A
  // call interrupted by a signal (EINTR) is retried.
  while (count > 0) {
    const ssize_t n = ::pwrite(fHandle, p, count, static_cast<off_t>(fPosition));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EQorException("Unable to write %: %", fFileName, std::strerror(errno));
    }
    p += n;
    count -= static_cast<size_t>(n);
    fPosition += static_cast<uint64_t>(n);
  }
}

size_t TFileStream::Read(void* buffer, size_t count) {
  for (;;) {
    // One successful pread ends the call, so the answer may be shorter than count. It is 0 at the
    // end of the file.
    const ssize_t n = ::pread(fHandle, buffer, count, static_cast<off_t>(fPosition));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EQorException("Unable to read %: %", fFileName, std::strerror(errno));
    }
    fPosition += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

uint64_t TFileStream::Seek(uint64_t position) {
  // The position is not clamped. A later pwrite beyond the end extends the file.
  fPosition = position;
  return position;
}

uint64_t TFileStream::Size() const {
  struct stat st;
  // A failing fstat answers 0, which looks the same as an empty file.
  if (::fstat(fHandle, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void TFileStream::SetSize(uint64_t size) {
  if (::ftruncate(fHandle, static_cast<off_t>(size)) != 0)
    throw EQorException("Unable to resize %: %", fFileName, std::strerror(errno));
  if (fPosition > size) fPosition = size;
}

}  // namespace tarkun
