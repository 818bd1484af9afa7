// Byte streams the writers and the log files write through: the abstract seekable stream, an
// in-memory string stream and a file stream. A stream belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base.h"

namespace tarkun {

// A seekable byte destination. Write raises EQorException when the bytes cannot be stored.
class TStream {
 public:
  virtual ~TStream() = default;
  virtual void Write(const void* buffer, size_t count) = 0;
  // Reads up to count bytes at the position; answers the number read (0 at the end).
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Moves to an absolute position and answers it.
  virtual uint64_t Seek(uint64_t position) = 0;
  virtual uint64_t Position() const = 0;
  virtual uint64_t Size() const = 0;
  // Cuts (or extends with zeros) the stream to size bytes; the position is kept within it.
  virtual void SetSize(uint64_t size) = 0;
};

// Discards what is written and holds nothing: the destination of a writer whose text goes
// only to its echo listeners, or nowhere.
class TNullStream final : public TStream {
 public:
  void Write(const void*, size_t) override {}
  size_t Read(void*, size_t) override { return 0; }
  uint64_t Seek(uint64_t) override { return 0; }
  uint64_t Position() const override { return 0; }
  uint64_t Size() const override { return 0; }
  void SetSize(uint64_t) override {}
};

// An in-memory stream over a string; DataString() holds everything written. Appends are
// kept as separate pieces and joined once when the string is asked for, so that a large
// output is not copied again at each growth of the string.
class TRawByteStringStream final : public TStream {
 public:
  TRawByteStringStream() = default;
  explicit TRawByteStringStream(RawUTF8 initial) : fDataString(std::move(initial)) {}
  void Write(const void* buffer, size_t count) override;
  size_t Read(void* buffer, size_t count) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t Position() const override { return fPosition; }
  uint64_t Size() const override { return fDataString.size() + fPendingSize; }
  void SetSize(uint64_t size) override;
  RawUTF8& DataString() {
    if (fPendingSize) JoinPending();
    return fDataString;
  }
  const RawUTF8& DataString() const {
    if (fPendingSize) JoinPending();
    return fDataString;
  }

 private:
  void JoinPending() const;
  // Joining pieces does not change the content, so a const stream may do it.
  mutable RawUTF8 fDataString;
  mutable std::vector<RawUTF8> fPending;  // appended pieces not yet joined to fDataString
  mutable size_t fPendingSize = 0;
  size_t fPosition = 0;
};

enum TFileStreamMode : uint8_t {
  fsCreate,     // create or truncate, write
  fsOpenWrite,  // existing file, read and write from its start
  fsAppend,     // create when missing, write at its end
  fsOpenRead,   // existing file, read only
};

// A file on disk, closed by the destructor. The constructor raises EQorException
// "Unable to open %: %" (file name, system error text) when the file cannot be opened.
class TFileStream final : public TStream {
 public:
  TFileStream(const RawUTF8& fileName, TFileStreamMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  void Write(const void* buffer, size_t count) override;
  size_t Read(void* buffer, size_t count) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t Position() const override { return fPosition; }
  uint64_t Size() const override;
  void SetSize(uint64_t size) override;
  const RawUTF8& FileName() const { return fFileName; }
  int Handle() const { return fHandle; }

 private:
  RawUTF8 fFileName;
  int fHandle = -1;
  uint64_t fPosition = 0;
};

}  // namespace tarkun
