// Buffered text and JSON writers: buffering, streams, numbers, dates, escaping, Base64,
// `%` templates and the table header. Object writing and name/value objects are in
// json_writer_objects.cpp.
#include "core/json_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/platform.h"

namespace tarkun {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
// The standard Base64 alphabet; the '=' used for padding is written separately by Base64Encode.
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Per byte: 0 copied as is; 1 needs a \uXXXX escape; otherwise the letter after the backslash.
// The zero byte ends the text and is marked 2 so that the copy loop stops on it.
struct TJSONEscapeTable {
  uint8_t v[256];
  constexpr TJSONEscapeTable() : v() {
    for (int i = 1; i < 32; i++) v[i] = 1;
    v[0] = 2;
    v[8] = 'b';
    v[9] = 't';
    v[10] = 'n';
    v[12] = 'f';
    v[13] = 'r';
    v[static_cast<uint8_t>('"')] = '"';
    v[static_cast<uint8_t>('\\')] = '\\';
  }
};
// The table is built at compile time, so no start-up code fills it.
constexpr TJSONEscapeTable kJSONEscape;

// A function-local static avoids depending on the order in which globals are built.
std::atomic<bool>& DefaultTrimEnum() {
  // Process-wide writer default, set once during start-up (SetDefaultEnumTrim).
  static std::atomic<bool> trim{false};
  return trim;
}

// Standard Base64 of len bytes into dest (4 characters per started 3 bytes); answers the end.
char* Base64Encode(const uint8_t* s, size_t len, char* d) {
  // For len 4, n is 1 full group and one byte remains. That byte becomes two characters and "==",
  // 8 characters in all.
  size_t n = len / 3;
  for (size_t i = 0; i < n; i++, s += 3) {
    const uint32_t c = (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
    d[0] = kBase64Chars[c >> 18];
    d[1] = kBase64Chars[(c >> 12) & 63];
    d[2] = kBase64Chars[(c >> 6) & 63];
    d[3] = kBase64Chars[c & 63];
    d += 4;
  }
  switch (len - n * 3) {
    case 1: {
      const uint32_t c = uint32_t(s[0]) << 16;
      d[0] = kBase64Chars[c >> 18];
      d[1] = kBase64Chars[(c >> 12) & 63];
      d[2] = '=';
      d[3] = '=';
      d += 4;
      break;
    }
    case 2: {
      const uint32_t c = (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8);
      d[0] = kBase64Chars[c >> 18];
      d[1] = kBase64Chars[(c >> 12) & 63];
      d[2] = kBase64Chars[(c >> 6) & 63];
      d[3] = '=';
      d += 4;
      break;
    }
    default:
      break;
  }
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process-wide defaults

void SetDefaultEnumTrim(bool trimEnums) { DefaultTrimEnum() = trimEnums; }
bool DefaultTextWriterTrimEnum() { return DefaultTrimEnum(); }

// ---------------------------------------------------------------------------------------------
// Construction and buffering

TTextWriter::TTextWriter(TStream& stream, int bufSize) : fStream(&stream) {
  // The starting position is kept so that Text and CancelAll act only on what this writer added,
  // even on a stream that already held data. fTotalFileSize holds absolute stream positions, not a
  // count.
  fInitialStreamPosition = stream.Position();
  fTotalFileSize = fInitialStreamPosition;
  if (DefaultTextWriterTrimEnum()) fCustomOptions.Include(twoTrimLeftEnumSets);
  AllocateBuffer(bufSize);
}

TTextWriter::TTextWriter(int bufSize) {
  // The writer owns an in-memory stream, which Text and SetText read back.
  fOwnedStream = std::make_unique<TRawByteStringStream>();
  fStream = fOwnedStream.get();
  fCustomOptions.Include(twoStreamIsOwned);
  if (DefaultTextWriterTrimEnum()) fCustomOptions.Include(twoTrimLeftEnumSets);
  AllocateBuffer(bufSize);
}

TTextWriter::~TTextWriter() = default;

std::unique_ptr<TTextWriter> TTextWriter::CreateOwnedStream(int bufSize) {
  // The writer handed back is a TJSONSerializer, so JSON-specific callers can use its extra
  // members.
  return std::make_unique<TJSONSerializer>(bufSize);
}

void TTextWriter::AllocateBuffer(int size) {
  // Buffers below 256 bytes are raised to 256, so the fixed room requests of the Add methods (up
  // to 40 bytes) fit after a flush.
  if (size < 256) size = 256;
  fTempBufSize = size;
  fTempBufOwner = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
  fTempBuf = fTempBufOwner.get();
  B = fTempBuf;
  // BEnd lies one byte before the end of the allocation, leaving one spare byte past the limit
  // that the room checks compare against.
  BEnd = fTempBuf + size - 1;
}

void TTextWriter::EchoFlush() {
  // The pending part of the current line goes to the echo buffer before the bytes leave.
  const char* start = fTempBuf + fEchoStart;
  // Only bytes written since fEchoStart are captured; fEchoStart is an offset into the buffer,
  // which is why it returns to 0 whenever the buffer is emptied.
  if (B > start) fEchoBuf.append(start, static_cast<size_t>(B - start));
  fEchoStart = 0;
}

void TTextWriter::FlushToStream() { FlushBuffer(false); }

void TTextWriter::FlushBuffer(bool keepTrailingComma) {
  size_t pending = static_cast<size_t>(B - fTempBuf);
  // A trailing comma stays in the buffer when room is made in the middle of writing, so that
  // CancelLastComma still works right after the flush.
  const bool keep = keepTrailingComma && pending > 0 && B[-1] == ',';
  // For a buffer holding "[1,2,", "[1,2" is written to the stream and the comma becomes the first
  // byte of the emptied buffer.
  if (keep) pending--;
  // While echoes listen, every byte leaving the buffer is first appended to the pending echo line.
  if (!fEchos.empty()) {
    const char* start = fTempBuf + fEchoStart;
    const char* end = fTempBuf + pending;
    if (end > start) fEchoBuf.append(start, static_cast<size_t>(end - start));
    fEchoStart = 0;
  }
  if (pending) {
    fStream->Write(fTempBuf, pending);
    fTotalFileSize += pending;
  }
  // Once more than 0x40000 bytes (256 KiB) have gone out since the start and the buffer is under
  // 0xC000 bytes, it is replaced by one of 0x10000 bytes. That size is above the threshold, so the
  // growth happens at most once.
  if (!fCustomOptions.Has(twoFlushToStreamNoAutoResize) && fTempBufSize < 0xC000 &&
      fTotalFileSize - fInitialStreamPosition > 0x40000)
    AllocateBuffer(0x10000);  // large outputs: fewer, bigger stream writes from now on
  B = fTempBuf;
  if (keep) *B++ = ',';
}

void TTextWriter::FlushFinal() {
  // The no-resize option stays set afterwards, so this last flush and any later one never
  // reallocate the buffer.
  fCustomOptions.Include(twoFlushToStreamNoAutoResize);
  FlushToStream();
}

RawUTF8 TTextWriter::Text() {
  FlushFinal();
  // Only an in-memory string stream can be read back; any other stream makes Text throw.
  auto* s = dynamic_cast<TRawByteStringStream*>(fStream);
  if (!s)
    throw EQorException("%.Text: the stream is not an in-memory string stream",
                        ClassNameOf(typeid(*this)));
  const RawUTF8& data = s->DataString();
  const size_t start = static_cast<size_t>(fInitialStreamPosition);
  const size_t end = static_cast<size_t>(fTotalFileSize);
  // The answer covers only what this writer wrote, from its starting position up to its total; the
  // stream's earlier bytes are left out.
  if (start >= data.size() || end <= start) return RawUTF8();
  return data.substr(start, end - start);
}

void TTextWriter::SetText(RawUTF8& dest) {
  auto* s = dynamic_cast<TRawByteStringStream*>(fStream);
  // The string is moved out only when the writer owns an in-memory stream that started empty. Any
  // other case falls back to a copy through Text.
  if (!s || fInitialStreamPosition != 0 || !fCustomOptions.Has(twoStreamIsOwned)) {
    dest = Text();
    return;
  }
  FlushFinal();
  // The stream's string is trimmed to the written length before being moved out, then emptied and
  // rewound, so the writer can be reused from position 0.
  s->DataString().resize(static_cast<size_t>(fTotalFileSize));
  dest = std::move(s->DataString());
  s->DataString().clear();
  s->Seek(0);
  fTotalFileSize = 0;
  B = fTempBuf;
  fEchoStart = 0;
}

void TTextWriter::CancelAll() {
  // The stream is rewound and truncated only when something reached it; the buffered bytes and
  // pending echo text are dropped in every case.
  if (fTotalFileSize != fInitialStreamPosition) {
    fStream->Seek(fInitialStreamPosition);
    fStream->SetSize(fInitialStreamPosition);
    fTotalFileSize = fInitialStreamPosition;
  }
  B = fTempBuf;
  fEchoStart = 0;
  fEchoBuf.clear();
}

void TTextWriter::ForceContent(std::string_view text) {
  CancelAll();
  AddString(text);
}

void TTextWriter::SetStream(TStream& stream) {
  // Pending bytes go to the old stream before the switch. Positions are then measured from the new
  // stream's current position.
  FlushToStream();
  fOwnedStream.reset();
  fCustomOptions.Exclude(twoStreamIsOwned);
  fStream = &stream;
  fInitialStreamPosition = stream.Position();
  fTotalFileSize = fInitialStreamPosition;
}

void TTextWriter::SetOwnedStream(std::unique_ptr<TStream> stream) {
  // As in SetStream, the buffer is flushed to the previous stream first. The writer then owns the
  // new stream and counts from its current position.
  FlushToStream();
  fOwnedStream = std::move(stream);
  fStream = fOwnedStream.get();
  fCustomOptions.Include(twoStreamIsOwned);
  fInitialStreamPosition = fStream->Position();
  fTotalFileSize = fInitialStreamPosition;
}

TTextWriter& TTextWriter::InternalJSONWriter() {
  // The inner writer is created once, on first use, and emptied by CancelAll on each later call.
  // Text from one caller is gone as soon as the next caller asks for it.
  if (!fInternalJSONWriter)
    fInternalJSONWriter = CreateOwnedStream(4096);
  else
    fInternalJSONWriter->CancelAll();
  return *fInternalJSONWriter;
}

size_t TTextWriter::EchoAdd(TOnTextWriterEcho callback) {
  // The first listener starts capturing at the current buffer position, so text written before it
  // is never echoed.
  if (fEchos.empty()) fEchoStart = static_cast<int>(B - fTempBuf);
  // Handles only grow, so a removed handle is never given to a new listener.
  const size_t handle = fEchoNextHandle++;
  fEchos.push_back(TEcho{handle, std::move(callback)});
  return handle;
}

void TTextWriter::EchoRemove(size_t handle) {
  // An unknown handle is ignored.
  for (auto it = fEchos.begin(); it != fEchos.end(); ++it)
    if (it->Handle == handle) {
      fEchos.erase(it);
      return;
    }
}

void TTextWriter::EchoReset() {
  fEchos.clear();
  fEchoBuf.clear();
}

void TTextWriter::AddNoJSONEscapeBig(const char* p, size_t len) {
  // Text shorter than half the buffer fits after a flush, even with a kept comma, so it is copied
  // whole into the buffer.
  if (len < static_cast<size_t>(fTempBufSize) / 2) {
    FlushBuffer(true);
    std::memcpy(B, p, len);
    B += len;
    return;
  }
  // Large text goes straight to the stream; its last byte stays buffered so that LastChar
  // and CancelLastComma keep working.
  FlushToStream();
  if (!fEchos.empty()) fEchoBuf.append(p, len - 1);
  fStream->Write(p, len - 1);
  fTotalFileSize += len - 1;
  FlushBuffer(false);  // applies the buffer growth rule to what was just written
  *B++ = p[len - 1];
}

// ---------------------------------------------------------------------------------------------
// Raw bytes and text kinds

void TTextWriter::AddChars(char c, int count) {
  // The character is written in chunks as large as the room left, flushing between chunks, so any
  // count is accepted.
  while (count > 0) {
    int n = static_cast<int>(BEnd - B);
    if (n <= 0) {
      FlushBuffer(true);
      continue;
    }
    if (n > count) n = count;
    std::memset(B, c, static_cast<size_t>(n));
    B += n;
    count -= n;
  }
}

void TTextWriter::AddStringCopy(std::string_view s, int start, int len) {
  // start is 1-based: for "abcdef", start 2 and len 3 add "bcd". A start below 1 counts as 1, and
  // a start past the text adds nothing.
  if (len <= 0 || start > static_cast<int>(s.size())) return;
  if (start < 1) start = 1;
  size_t from = static_cast<size_t>(start - 1);
  size_t n = std::min(static_cast<size_t>(len), s.size() - from);
  AddNoJSONEscape(s.data() + from, n);
}

namespace {

// Next code point of UTF-16 text (unpaired surrogates pass as they are); advances i.
inline uint32_t NextUTF16(const char16_t* p, int count, int& i) {
  // A high surrogate followed by a low one joins into one code point: 0xD83D then 0xDE00 gives
  // 0x1F600. A lone surrogate is passed on as its own value.
  uint32_t c = p[i++];
  if (c >= 0xD800 && c <= 0xDBFF && i < count && p[i] >= 0xDC00 && p[i] <= 0xDFFF) {
    c = 0x10000 + ((c - 0xD800) << 10) + (p[i] - 0xDC00);
    i++;
  }
  return c;
}

// UTF-8 takes 1 to 4 bytes depending on the code point's range. Callers reserve 4 bytes first.
inline int UTF8Encode(uint32_t c, char* d) {
  if (c < 0x80) {
    d[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    d[0] = static_cast<char>(0xC0 | (c >> 6));
    d[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    d[0] = static_cast<char>(0xE0 | (c >> 12));
    d[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  d[0] = static_cast<char>(0xF0 | (c >> 18));
  d[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  d[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  d[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

int UTF16Length(const char16_t* p, int count) {
  // A positive count is taken as the length; otherwise the text runs to its zero code unit, and a
  // null pointer counts as empty.
  if (count > 0) return count;
  int n = 0;
  if (p)
    while (p[n]) n++;
  return n;
}

// Windows-1252 bytes 0x80..0x9F; the rest of the page equals Latin-1.
constexpr uint16_t kWinAnsi80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

void TTextWriter::AddNoJSONEscapeW(const char16_t* p, int count) { AddW(p, count, twNone); }

void TTextWriter::AddW(const char16_t* p, int count, TTextWriterKind kind) {
  if (!p) return;
  count = UTF16Length(p, count);
  for (int i = 0; i < count;) {
    const uint32_t c = NextUTF16(p, count, i);
    // A zero code unit ends the text only when escaping for JSON. The other kinds pass it through,
    // as a space on the same line or as a raw byte.
    if (c == 0 && kind == twJSONEscape) break;
    if (c < 0x80) {
      const char ch = static_cast<char>(c);
      if (kind == twJSONEscape)
        AddJSONEscape(&ch, 1);
      else if (kind == twOnSameLine && c < 32)
        Add(' ');
      else
        Add(ch);
    } else {
      // Code points from 0x80 up are written as raw UTF-8 in every kind: JSON strings may hold
      // them unescaped.
      EnsureRoom(4);
      B += UTF8Encode(c, B);
    }
  }
}

void TTextWriter::AddJSONEscapeW(const char16_t* p, int count) { AddW(p, count, twJSONEscape); }

void TTextWriter::AddOnSameLineW(const char16_t* p, int count) { AddW(p, count, twOnSameLine); }

void TTextWriter::AddOnSameLine(const char* p) {
  if (p) AddOnSameLine(p, std::strlen(p));
}

void TTextWriter::AddOnSameLine(const char* p, size_t len) {
  const char* end = p + len;
  while (p < end) {
    // At least one byte of room is ensured; each pass copies as much as the room allows.
    if (B >= BEnd) FlushBuffer(true);
    size_t n = static_cast<size_t>(BEnd - B);
    if (n > static_cast<size_t>(end - p)) n = static_cast<size_t>(end - p);
    // Copied at once, then checked eight bytes at a time: log text rarely holds a control
    // byte, and only a word that does is blanked byte by byte.
    std::memcpy(B, p, n);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, B + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      // The expression is nonzero when some byte of the word is below 32. Only such words are then
      // checked byte by byte.
      if (((word - kOnes * 32) & ~word & (kOnes * 128)) == 0) continue;
      for (size_t k = i; k < i + 8; k++)
        if (static_cast<uint8_t>(B[k]) < 32) B[k] = ' ';
    }
    // The last bytes that do not fill a word of eight are checked one at a time.
    for (; i < n; i++)
      if (static_cast<uint8_t>(B[i]) < 32) B[i] = ' ';
    B += n;
    p += n;
  }
}

void TTextWriter::Add(const char* p, TTextWriterKind kind) {
  if (p) Add(p, std::strlen(p), kind);
}

void TTextWriter::Add(const char* p, size_t len, TTextWriterKind kind) {
  // A null pointer or zero length adds nothing, whatever the kind.
  if (!p || len == 0) return;
  switch (kind) {
    case twNone:
      AddNoJSONEscape(p, len);
      break;
    case twJSONEscape:
      AddJSONEscape(p, len);
      break;
    case twOnSameLine:
      AddOnSameLine(p, len);
      break;
  }
}

void TTextWriter::AddAnyAnsiString(std::string_view s, TTextWriterKind kind, int codePage) {
  if (!s.empty()) AddAnyAnsiBuffer(s.data(), s.size(), kind, codePage);
}

void TTextWriter::AddAnyAnsiBuffer(const char* p, size_t len, TTextWriterKind kind, int codePage) {
  if (!p || len == 0) return;
  // Text already starting with the Base64 magic is written unchanged, whatever its code page.
  if (len >= 3 && std::memcmp(p, JSON_BASE64_MAGIC.data(), 3) == 0) {
    AddNoJSONEscape(p, len);  // already a blob in its JSON form
    return;
  }
  switch (codePage) {
    case CP_UTF16:
      // UTF-16 length is given in bytes here, so it is halved into code units.
      AddW(reinterpret_cast<const char16_t*>(p), static_cast<int>(len / 2), kind);
      return;
    case CP_UTF8:
    case CP_RAWBYTESTRING:
      Add(p, len, kind);
      return;
    case CP_SQLRAWBLOB:
      // A raw blob gets the magic and its Base64 without surrounding quotes; the caller supplies
      // them.
      AddNoJSONEscape(JSON_BASE64_MAGIC.data(), 3);
      WrBase64(p, len, false);
      return;
    default:
      break;
  }
  // Other single-byte pages: 7-bit bytes as they are, the rest converted to UTF-8.
  for (size_t i = 0; i < len;) {
    size_t j = i;
    while (j < len && static_cast<uint8_t>(p[j]) < 0x80) j++;
    if (j > i) Add(p + i, j - i, kind);
    if (j == len) break;
    const uint8_t c = static_cast<uint8_t>(p[j]);
    // Only Windows-1252 maps 0x80..0x9F through the table; 0x80 becomes U+20AC, three UTF-8 bytes.
    // Any other page, and any byte from 0xA0 up, keeps its value as the code point: 0xE9 becomes
    // U+00E9, written as C3 A9.
    const uint32_t u = codePage == CP_WINANSI && c < 0xA0 ? kWinAnsi80[c - 0x80] : c;
    EnsureRoom(4);
    B += UTF8Encode(u, B);
    i = j + 1;
  }
}

void TTextWriter::AddJSONEscape(const char* p, size_t len) {
  if (!p) return;
  // A zero length means the text is zero-terminated.
  if (len == 0) len = std::strlen(p);
  const uint8_t* s = reinterpret_cast<const uint8_t*>(p);
  const uint8_t* end = s + len;
  while (s < end) {
    // copy the run of bytes needing no escape straight into the buffer
    size_t room = static_cast<size_t>(BEnd - B);
    // Eight bytes of room are kept so that a run can always be started.
    if (room < 8) {
      FlushBuffer(true);
      room = static_cast<size_t>(BEnd - B);
    }
    // The run is bounded by the room left, so the copy loop needs no room check per byte.
    const uint8_t* stop = end - s > static_cast<ptrdiff_t>(room) ? s + room : end;
    char* d = B;
    while (s < stop && kJSONEscape.v[*s] == 0) *d++ = static_cast<char>(*s++);
    B = d;
    // The run ended only because the room ran out, so the outer loop flushes and copies on.
    if (s == stop) continue;
    const uint8_t c = *s;
    const uint8_t e = kJSONEscape.v[c];
    if (e == 2) return;  // a zero byte ends the text
    EnsureRoom(6);
    if (e == 1) {
      std::memcpy(B, "\\u00", 4);
      B[4] = kHexUpper[c >> 4];
      B[5] = kHexUpper[c & 15];
      B += 6;
    } else {
      B[0] = '\\';
      B[1] = static_cast<char>(e);
      B += 2;
    }
    s++;
  }
}

void TTextWriter::AddQuotedStringAsJSON(std::string_view s) {
  const size_t n = s.size();
  // Text enclosed in matching single or double quotes is read as an SQL-style literal. 'it''s' is
  // written as "it's". Any other text is written as it stands.
  if (n >= 2 && (s[0] == '"' || s[0] == '\'') && s[n - 1] == s[0]) {
    const char quote = s[0];
    Add('"');
    size_t i = 1;
    const size_t last = n - 1;
    while (i < last) {
      size_t j = i;
      while (j < last && s[j] != quote) j++;
      AddJSONEscape(s.data() + i, j - i);
      if (j >= last) break;
      // a doubled quote stands for one
      AddJSONEscape(&quote, 1);
      i = j + 1;
      // The second quote of a doubled pair is skipped. A lone quote inside the text is written
      // once as well.
      if (i < last && s[i] == quote) i++;
    }
    Add('"');
  } else {
    AddString(s);
  }
}

void TTextWriter::AddPropName(std::string_view name) {
  // twoForceJSONStandard wins over a request for the extended (unquoted) form
  if (fCustomOptions.Has(twoForceJSONExtended) && !fCustomOptions.Has(twoForceJSONStandard)) {
    AddString(name);
    Add(':');
  } else {
    Add('"');
    AddString(name);
    Add('"', ':');
  }
}

void TTextWriter::AddFieldName(std::string_view name) {
  // The name is always quoted, unlike AddPropName, whatever twoForceJSONExtended says.
  Add('"');
  AddString(name);
  Add('"', ':');
}

// ---------------------------------------------------------------------------------------------
// Numbers

void TTextWriter::Add(int32_t value) { Add(static_cast<int64_t>(value)); }

void TTextWriter::AddU(uint32_t value) { AddQ(value); }

void TTextWriter::Add(int64_t value) {
  // More than 24 bytes of room hold any 64-bit value with its sign.
  if (BEnd - B <= 24) FlushBuffer(true);
  // The cast makes negative values huge, so only 0..9 take the one-byte path.
  if (static_cast<uint64_t>(value) < 10) {
    *B++ = static_cast<char>('0' + value);
    return;
  }
  char tmp[24];
  // StrInt64 writes backwards from the end of tmp and answers where the digits start.
  char* p = StrInt64(tmp + sizeof(tmp), value);
  const size_t n = static_cast<size_t>(tmp + sizeof(tmp) - p);
  std::memcpy(B, p, n);
  B += n;
}

void TTextWriter::AddQ(uint64_t value) {
  if (BEnd - B <= 24) FlushBuffer(true);
  char tmp[24];
  char* p = StrUInt64(tmp + sizeof(tmp), value);
  const size_t n = static_cast<size_t>(tmp + sizeof(tmp) - p);
  std::memcpy(B, p, n);
  B += n;
}

void TTextWriter::AddCurr64(int64_t value) {
  EnsureRoom(31);
  B += Curr64ToPChar(value, B);
}

void TTextWriter::Add(double value, int precision) {
  // With enough room the number is written straight into the buffer; otherwise a temporary copy
  // goes through AddNoJSONEscape, which flushes.
  if (BEnd - B > kExtendedToStringMaxLength) {
    B += ExtendedToString(B, value, precision);
    return;
  }
  char tmp[kExtendedToStringMaxLength];
  const int n = ExtendedToString(tmp, value, precision);
  AddNoJSONEscape(tmp, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------------------------
// Dates

void TTextWriter::AddDateTime(TDateTime value, bool withMS) {
  // The zero date writes nothing at all.
  if (value == 0) return;
  EnsureRoom(40);
  B = DateTimeToIso8601PChar(value, B, true, 'T', withMS);
}

void TTextWriter::AddDateTime(const TDateTime* value, char firstChar, char quoteChar, bool withMS) {
  if (!value) return;
  // With a quote character, the zero date is written as an empty quoted string: just the two
  // quotes.
  if (*value == 0 && quoteChar == 0) return;
  EnsureRoom(40);
  if (quoteChar) *B++ = quoteChar;
  if (*value != 0) B = DateTimeToIso8601PChar(*value, B, true, firstChar, withMS);
  if (quoteChar) *B++ = quoteChar;
}

void TTextWriter::AddTimeLog(const TTimeLog* value) {
  // A null pointer or zero value writes nothing.
  if (!value || *value == 0) return;
  EnsureRoom(32);
  B = TimeLogToIso8601PChar(*value, B);
}

void TTextWriter::AddUnixTime(const TUnixTime* value) {
  if (value) AddDateTime(UnixTimeToDateTime(*value), false);
}

// ---------------------------------------------------------------------------------------------
// GUID, hexadecimal, pointers, line ends

void TTextWriter::Add(const TGUID& guid) {
  // The text takes 36 characters: 8-4-4-4-12 hexadecimal digits with four dashes. Forty bytes are
  // reserved.
  EnsureRoom(40);
  // Digits are written most significant nibble first: D1 = 0x1234ABCD gives "1234ABCD".
  auto hex = [this](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; i--) B[digits - 1 - i] = kHexUpper[(v >> (i * 4)) & 15];
    B += digits;
  };
  hex(guid.D1, 8);
  *B++ = '-';
  hex(guid.D2, 4);
  *B++ = '-';
  hex(guid.D3, 4);
  *B++ = '-';
  hex(guid.D4[0], 2);
  hex(guid.D4[1], 2);
  *B++ = '-';
  for (int i = 2; i < 8; i++) hex(guid.D4[i], 2);
}

void TTextWriter::AddPointer(uintptr_t value) {
  EnsureRoom(18);
  // Eight digits when the high 32 bits are zero, sixteen otherwise.
  const int digits = (static_cast<uint64_t>(value) >> 32) != 0 ? 16 : 8;
  for (int i = digits - 1; i >= 0; i--)
    B[digits - 1 - i] = kHexUpper[(static_cast<uint64_t>(value) >> (i * 4)) & 15];
  B += digits;
}

void TTextWriter::AddBinToHex(const void* p, size_t len) {
  const uint8_t* s = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < len; i++) {
    if (BEnd - B <= 2) FlushBuffer(true);
    B[0] = kHexUpper[s[i] >> 4];
    B[1] = kHexUpper[s[i] & 15];
    B += 2;
  }
}

void TTextWriter::AddBinToHexDisplay(const void* p, size_t len) {
  const uint8_t* s = static_cast<const uint8_t*>(p);
  // Bytes are written last to first, so the little-endian bytes 01 02 show as "0201".
  for (size_t i = len; i > 0; i--) {
    if (BEnd - B <= 2) FlushBuffer(true);
    B[0] = kHexUpper[s[i - 1] >> 4];
    B[1] = kHexUpper[s[i - 1] & 15];
    B += 2;
  }
}

void TTextWriter::AddByteToHex(uint8_t b) { AddBinToHex(&b, 1); }

void TTextWriter::AddEndOfLine(int level) {
  // Without twoEndOfLineCRLF only '\r' is written.
  if (fCustomOptions.Has(twoEndOfLineCRLF))
    Add('\r', '\n');
  else
    Add('\r');
  if (fEchos.empty()) return;
  EchoFlush();
  // Each listener gets the finished line without its line-end bytes.
  while (!fEchoBuf.empty() && (fEchoBuf.back() == '\r' || fEchoBuf.back() == '\n'))
    fEchoBuf.pop_back();
  for (size_t i = 0; i < fEchos.size();) {
    try {
      fEchos[i].Callback(*this, level, fEchoBuf);
      i++;
    } catch (...) {
      // The index is not advanced after a removal, so the next listener, now at i, still gets the
      // line.
      fEchos.erase(fEchos.begin() + static_cast<ptrdiff_t>(i));  // a failing listener is dropped
    }
  }
  fEchoBuf.clear();
  // Capture restarts here, so the next line's echo begins after this line end.
  fEchoStart = static_cast<int>(B - fTempBuf);
}

void TTextWriter::AddCRAndIndent() {
  // When the last character is a tab, indentation is already in place, so no second line break is
  // added.
  if (LastChar() == '\t') return;
  Add('\r', '\n');
  AddChars('\t', fHumanReadableLevel);
}

// ---------------------------------------------------------------------------------------------
// Base64

void TTextWriter::WrBase64(const char* p, size_t len, bool withMagic) {
  if (withMagic) {
    // With the magic, an empty blob is written as null; otherwise a quote, the magic, the Base64
    // and a closing quote.
    if (len == 0) {
      AddNull();
      return;
    }
    AddNoJSONEscape(JSON_BASE64_MAGIC_QUOTE.data(), JSON_BASE64_MAGIC_QUOTE.size());
  }
  const uint8_t* s = reinterpret_cast<const uint8_t*>(p);
  while (len > 0) {
    size_t room = static_cast<size_t>(BEnd - B);
    if (room < 8) {
      // The flush does not keep a trailing comma: Base64 never ends with one.
      FlushToStream();
      room = static_cast<size_t>(BEnd - B);
    }
    // whole 3-byte groups that fit, or the final partial group
    size_t groups = (room - 1) / 4;
    size_t bytes = groups * 3;
    if (bytes >= len) bytes = len;
    B = Base64Encode(s, bytes, B);
    s += bytes;
    len -= bytes;
  }
  if (withMagic) Add('"');
}

RawUTF8 BinToBase64(std::string_view bytes) {
  RawUTF8 r;
  // Four characters per started 3 bytes: 4 bytes give 8 characters.
  r.resize((bytes.size() + 2) / 3 * 4);
  Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), r.data());
  return r;
}

RawUTF8 BinToBase64WithMagic(std::string_view bytes) {
  RawUTF8 r(JSON_BASE64_MAGIC);
  r += BinToBase64(bytes);
  return r;
}

RawUTF8 BinToHex(std::string_view bytes) {
  RawUTF8 r;
  r.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); i++) {
    const uint8_t c = static_cast<uint8_t>(bytes[i]);
    r[i * 2] = kHexUpper[c >> 4];
    r[i * 2 + 1] = kHexUpper[c & 15];
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// `%` templates

namespace {

// The longest text FormatArgNonText writes: a floating-point value.
constexpr int kFormatArgMaxLength = kExtendedToStringMaxLength;

// The text of every argument kind but texts and characters into dest (kFormatArgMaxLength bytes
// at least); answers its length, or -1 for a text or character argument, which its caller
// writes with the escaping it needs. The one place that gives each kind its text form.
int FormatArgNonText(const TFormatArg& arg, char* dest) {
  switch (arg.kind) {
    case TFormatArg::kInt:
    case TFormatArg::kUInt64: {
      // size_t is unsigned 64-bit here: counts and sizes must not vanish from messages.
      char tmp[24];
      const char* p = arg.kind == TFormatArg::kInt ? StrInt64(tmp + sizeof tmp, arg.i)
                                                   : StrUInt64(tmp + sizeof tmp, arg.u);
      const int n = static_cast<int>(tmp + sizeof tmp - p);
      std::memcpy(dest, p, static_cast<size_t>(n));
      return n;
    }
    case TFormatArg::kBool:
      // Booleans are written as 1 or 0 in templates, unlike the JSON form.
      dest[0] = arg.b ? '1' : '0';
      return 1;
    case TFormatArg::kDouble:
      return ExtendedToString(dest, arg.d, DOUBLE_PRECISION);
    case TFormatArg::kCurrency:
      return Curr64ToPChar(arg.i, dest);
    case TFormatArg::kPointer: {
      const uint64_t v = reinterpret_cast<uintptr_t>(arg.p);
      // Pointers take eight or sixteen digits, by the same rule as AddPointer.
      const int digits = (v >> 32) != 0 ? 16 : 8;
      for (int i = 0; i < digits; i++) dest[i] = kHexUpper[(v >> ((digits - 1 - i) * 4)) & 15];
      return digits;
    }
    case TFormatArg::kText:
    case TFormatArg::kClassName:
    case TFormatArg::kChar:
      break;
  }
  return -1;
}

}  // namespace

void TTextWriter::AddFormatArg(const TFormatArg& arg, TTextWriterKind kind) {
  char tmp[kFormatArgMaxLength];
  const int n = FormatArgNonText(arg, tmp);
  // Numbers need no escaping and go straight in. Class names are written unescaped whatever the
  // kind, while other texts and characters use the caller's kind.
  if (n >= 0)
    AddNoJSONEscape(tmp, static_cast<size_t>(n));
  else if (arg.kind == TFormatArg::kChar)
    Add(&arg.c, 1, kind);
  else if (arg.kind == TFormatArg::kClassName)
    AddString(arg.text);
  else
    Add(arg.text.data(), arg.text.size(), kind);
}

void TTextWriter::AddFormatArgJSON(const TFormatArg& arg) {
  // Each argument becomes a JSON value: texts, class names and characters become JSON strings,
  // booleans go through the JSON boolean writer, and pointers become null or a quoted address.
  switch (arg.kind) {
    case TFormatArg::kInt:
      Add(arg.i);
      break;
    case TFormatArg::kUInt64:
      AddQ(arg.u);
      break;
    case TFormatArg::kBool:
      Add(arg.b);
      break;
    case TFormatArg::kDouble:
      AddDouble(arg.d);
      break;
    case TFormatArg::kCurrency:
      AddCurr64(arg.i);
      break;
    case TFormatArg::kText:
    case TFormatArg::kClassName:
      AddJSONString(arg.text);
      break;
    case TFormatArg::kChar:
      AddJSONString(std::string_view(&arg.c, 1));
      break;
    case TFormatArg::kPointer:
      // JSON has no pointers: null, or the address as the text the "%" form writes.
      if (arg.p == nullptr) {
        AddNull();
      } else {
        Add('"');
        AddPointer(reinterpret_cast<uintptr_t>(arg.p));
        Add('"');
      }
      break;
  }
}

void TTextWriter::Add(std::string_view format, std::initializer_list<TFormatArg> args,
                      TTextWriterKind kind) {
  const TFormatArg* arg = args.begin();
  const TFormatArg* end = args.end();
  // A format of exactly "%" with one argument skips the scan.
  if (format == "%" && args.size() == 1) {
    AddFormatArg(*arg, kind);
    return;
  }
  const char* f = format.data();
  const char* fEnd = f + format.size();
  while (f < fEnd) {
    const char* run = f;
    while (f < fEnd && *f != '%' && *f != '\r') f++;
    if (f > run) AddNoJSONEscape(run, static_cast<size_t>(f - run));
    if (f == fEnd) break;
    if (*f == '\r') {
      AddCR();
    } else if (arg < end) {
      // A '%' with no argument left is dropped: Add("a=% b=%", {1}) writes "a=1 b=".
      AddFormatArg(*arg++, kind);
    }
    f++;
  }
}

namespace {

void AppendFormatArg(RawUTF8& r, const TFormatArg& arg) {
  char tmp[kFormatArgMaxLength];
  const int n = FormatArgNonText(arg, tmp);
  // Texts and class names are appended raw; no escaping happens here.
  if (n >= 0)
    r.append(tmp, static_cast<size_t>(n));
  else if (arg.kind == TFormatArg::kChar)
    r += arg.c;
  else
    r.append(arg.text);
}

}  // namespace

RawUTF8 FormatUTF8(std::string_view format, std::initializer_list<TFormatArg> args) {
  // With no argument, the format is returned unchanged, its '%' characters included.
  if (format.empty() || args.size() == 0) return RawUTF8(format);
  if (args.size() > 25) throw EQorException(RawUTF8("FormatUTF8: too many args (max=25)!"));
  RawUTF8 r;
  r.reserve(format.size() + args.size() * 8);
  const TFormatArg* arg = args.begin();
  const TFormatArg* end = args.end();
  size_t i = 0;
  while (i < format.size()) {
    size_t j = i;
    while (j < format.size() && format[j] != '%' && format[j] != '\r') j++;
    r.append(format.data() + i, j - i);
    if (j == format.size()) break;
    if (format[j] == '\r') {
      // Each '\r' in the format becomes a CR LF pair.
      r += "\r\n";
    } else {
      if (arg == end) {
        // out of arguments: the rest of the format is kept as it is
        r.append(format.data() + j, format.size() - j);
        break;
      }
      AppendFormatArg(r, *arg++);
    }
    i = j + 1;
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Variants and arrays

void TTextWriter::AddVariant(const TVarData& value, TTextWriterKind kind) {
  // Empty and null both become null, every integer kind is written from VInt64, and a date is
  // written quoted, so the zero date becomes "". Any other type throws.
  switch (value.VType) {
    case TVarData::varEmpty:
    case TVarData::varNull:
      AddNull();
      break;
    case TVarData::varSmallint:
    case TVarData::varInteger:
    case TVarData::varShortInt:
    case TVarData::varByte:
    case TVarData::varWord:
    case TVarData::varLongWord:
    case TVarData::varInt64:
    case TVarData::varUInt64:
      Add(value.VInt64);
      break;
    case TVarData::varSingle:
      Add(value.VDouble, SINGLE_PRECISION);
      break;
    case TVarData::varDouble:
      Add(value.VDouble, DOUBLE_PRECISION);
      break;
    case TVarData::varCurrency:
      AddCurr64(value.VInt64);
      break;
    case TVarData::varDate:
      AddDateTime(&value.VDouble, 'T', '"', false);
      break;
    case TVarData::varBoolean:
      Add(value.VInt64 != 0);
      break;
    case TVarData::varString:
      // With JSON escaping the text becomes a quoted JSON string; the other kinds write it bare.
      if (kind == twJSONEscape) {
        AddJSONString(value.VText);
      } else {
        Add(value.VText.data(), value.VText.size(), kind);
      }
      break;
    case TVarData::varRawJSON:
      // Raw JSON is trusted to be valid JSON and is copied without quotes or escaping.
      AddString(value.VText);
      break;
    default:
      throw EQorException("%.AddVariant VType=%", ClassNameOf(typeid(*this)),
                          static_cast<int>(value.VType));
  }
}

void TTextWriter::AddDynArrayJSON(const std::vector<int32_t>& values) {
  // Elements are comma-separated with no trailing comma; an empty vector gives [].
  Add('[');
  for (size_t i = 0; i < values.size(); i++) {
    if (i) Add(',');
    Add(values[i]);
  }
  Add(']');
}

void TTextWriter::AddDynArrayJSON(const std::vector<int64_t>& values) {
  Add('[');
  for (size_t i = 0; i < values.size(); i++) {
    if (i) Add(',');
    Add(values[i]);
  }
  Add(']');
}

void TTextWriter::AddDynArrayJSON(const std::vector<double>& values) {
  Add('[');
  for (size_t i = 0; i < values.size(); i++) {
    if (i) Add(',');
    AddDouble(values[i]);
  }
  Add(']');
}

void TTextWriter::AddDynArrayJSON(const std::vector<RawUTF8>& values) {
  Add('[');
  for (size_t i = 0; i < values.size(); i++) {
    if (i) Add(',');
    AddJSONString(values[i]);
  }
  Add(']');
}

void TTextWriter::AddDynArrayJSON(const std::vector<uint8_t>& bytes) {
  // Bytes are written as a Base64 string with the magic, or as null when the vector is empty.
  WrBase64(reinterpret_cast<const char*>(bytes.data()), bytes.size(), true);
}

// ---------------------------------------------------------------------------------------------
// Free text helpers

RawUTF8 QuotedStrJSON(std::string_view text) {
  // Column and member names rarely need an escape: then one allocation, no writer.
  bool plain = true;
  // The table is nonzero for control bytes, the quote and the backslash, so any of them needs the
  // writer.
  for (char c : text)
    if (kJSONEscape.v[static_cast<uint8_t>(c)] != 0) {
      plain = false;
      break;
    }
  if (plain) {
    RawUTF8 quoted;
    quoted.reserve(text.size() + 3);  // room for the ':' most callers add
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
  }
  // Texts under 4032 bytes get a 512-byte buffer, longer ones a 4096-byte buffer. The buffer
  // flushes as needed, so its size limits no text.
  TTextWriter w(static_cast<int>(text.size() + 64 < 4096 ? 512 : 4096));
  w.AddJSONString(text);
  return w.Text();
}

RawUTF8 JSONEscape(std::string_view text) {
  // Only the escaped content is produced, without surrounding quotes; the buffer size follows the
  // same rule as QuotedStrJSON.
  TTextWriter w(static_cast<int>(text.size() + 64 < 4096 ? 512 : 4096));
  w.AddJSONEscapeString(text);
  return w.Text();
}

RawUTF8 ClassNameOf(const std::type_info& type) { return ClassNameOfType(type); }

// ---------------------------------------------------------------------------------------------
// TJSONWriter

namespace {

// Stands in for the stream while a writer that will own one is being built.
TStream& StreamOrPlaceholder(TStream* stream) {
  // A writer built without a stream is first given this shared null stream. Its constructor then
  // replaces it with an owned stream before writing.
  static TNullStream placeholder;
  return stream != nullptr ? *stream : placeholder;
}

}  // namespace

// Every SQL result is written through one of these: its buffer is allocated once, on the
// caller's stream directly when there is one.
TJSONWriter::TJSONWriter(TStream* stream, bool expand, bool withID, std::vector<int> fields,
                         int bufSize)
    : TTextWriter(StreamOrPlaceholder(stream),
                  bufSize > 0 ? bufSize : (stream != nullptr ? 8192 : 4096)),
      fExpand(expand),
      fWithID(withID),
      fFields(std::move(fields)) {
  // Nothing has been buffered yet, so SetOwnedStream's flush writes nothing to the placeholder.
  if (stream == nullptr) SetOwnedStream(std::make_unique<TRawByteStringStream>());
}

void TJSONWriter::AddColumns(int knownRowsCount) {
  const bool extended = fCustomOptions.Has(twoForceJSONExtended);
  // In expanded mode ColNames are rewritten in place into the prefixes written before each value,
  // "name": or name: in extended form. Calling this twice would prefix them twice.
  if (fExpand) {
    for (RawUTF8& name : ColNames) {
      RawUTF8 prefix;
      if (extended) {
        prefix = name;
      } else {
        prefix = QuotedStrJSON(name);
      }
      prefix += ':';
      name = std::move(prefix);
    }
  } else {
    // For 2 columns and 5 rows this writes {"fieldCount":2,"rowCount":5,"values":["a","b", with
    // the comma after each name. A row count of 0 or less is left out.
    AddNoJSONEscape("{\"fieldCount\":", 14);
    Add(static_cast<int64_t>(ColNames.size()));
    if (knownRowsCount > 0) {
      AddNoJSONEscape(",\"rowCount\":", 12);
      Add(knownRowsCount);
    }
    AddNoJSONEscape(",\"values\":[", 11);
    for (const RawUTF8& name : ColNames) {
      AddJSONString(name);
      Add(',');
    }
  }
  // The absolute position where row data starts counts both what reached the stream and what is
  // still buffered.
  fStartDataPosition = fTotalFileSize + static_cast<uint64_t>(PendingBytes());
}

void TJSONWriter::ChangeExpandedFields(bool withID, std::vector<int> fields) {
  // Only the expanded layout has per-row field lists, so any other layout throws.
  if (!fExpand)
    throw EQorException("%.ChangeExpandedFields() called with Expanded=false",
                        ClassNameOf(typeid(*this)));
  fWithID = withID;
  fFields = std::move(fields);
}

void TJSONWriter::CancelAllVoid() {
  // Everything written is discarded, then replaced by the empty result of the layout in use.
  CancelAll();
  if (fExpand)
    AddString(VOIDARRAY);
  else
    AddString(VOIDFIELD);
}

}  // namespace tarkun
