// QorLZ compressor and bounds-checked decompressor (block layout in core/qorlz.h).
#include "core/qorlz.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarkun {

namespace {

constexpr uint32_t kSlots = 4096;
constexpr uint32_t kEmptySlot = 0xFFFFFFFF;  // plain lengths stop at 2^31 - 1
constexpr size_t kMaxMatch = 273;
// The compressor only looks for matches while this many bytes remain: a 32-bit read at the
// position is always in bounds and the tail is left to literals.
constexpr size_t kMatchTail = 11;

inline uint32_t Load16(const uint8_t* p) { return p[0] | (uint32_t(p[1]) << 8); }
inline uint32_t Load32(const uint8_t* p) {
  return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Store16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
// Both sides hash the low 24 bits of the bytes at a position.
inline uint32_t SlotOf(uint32_t v) { return ((v >> 12) ^ v) & (kSlots - 1); }

// Tracks the current control word while items are appended after it.
struct TControlWord {
  uint8_t* fWord;
  uint32_t fBit = 1;

  explicit TControlWord(uint8_t*& dst) : fWord(dst) {
    Store32(dst, 0);
    dst += 4;
  }
  void SetMatch() { Store32(fWord, Load32(fWord) | fBit); }
  // After every 32nd item a fresh zero word follows, even when no item comes after it: the
  // decoder reads it before noticing that the input is used up.
  void Next(uint8_t*& dst) {
    if (fBit != 0x80000000) {
      fBit <<= 1;
      return;
    }
    fWord = dst;
    Store32(dst, 0);
    dst += 4;
    fBit = 1;
  }
};

}  // namespace

size_t QorLZCompress(const void* source, size_t size, void* dest) {
  if (size > QORLZ_MAX_PLAIN) {
    throw EQorException("QorLZCompress: % bytes exceed the block limit", int64_t(size));
  }
  const auto* src = static_cast<const uint8_t*>(source);
  auto* dst = static_cast<uint8_t*>(dest);
  uint8_t* const dstBegin = dst;
  if (size >= 0x8000) {
    Store16(dst, 0x8000 | (size & 0x7FFF));
    Store16(dst + 2, uint32_t(size >> 15));
    dst += 4;
  } else {
    Store16(dst, uint32_t(size));
    if (size == 0) return 2;
    dst += 2;
  }
  TControlWord control(dst);
  std::array<uint32_t, kSlots> offset;
  std::array<uint32_t, kSlots> cache{};
  offset.fill(kEmptySlot);
  size_t pos = 0;
  if (size >= kMatchTail) {
    const size_t lastMatchPos = size - kMatchTail;
    while (pos <= lastMatchPos) {
      const uint32_t v = Load32(src + pos);
      const uint32_t slot = SlotOf(v);
      const uint32_t previous = offset[slot];
      offset[slot] = uint32_t(pos);
      const uint32_t cached = v ^ cache[slot];
      cache[slot] = v;
      if ((cached & 0xFFFFFF) == 0 && previous != kEmptySlot && pos - previous >= 3) {
        control.SetMatch();
        const size_t maxLength = std::min(kMaxMatch, size - pos - 1);
        size_t length = 3;
        while (length < maxLength && src[previous + length] == src[pos + length]) ++length;
        if (length <= 17) {
          Store16(dst, (slot << 4) | uint32_t(length - 2));
          dst += 2;
        } else {
          Store16(dst, slot << 4);
          dst[2] = uint8_t(length - 18);
          dst += 3;
        }
        pos += length;
      } else {
        *dst++ = src[pos++];
      }
      control.Next(dst);
    }
  }
  while (pos < size) {
    *dst++ = src[pos++];
    control.Next(dst);
  }
  return size_t(dst - dstBegin);
}

RawUTF8 QorLZCompress(std::string_view plain) {
  RawUTF8 result(QorLZCompressDestLen(plain.size()), '\0');
  result.resize(QorLZCompress(plain.data(), plain.size(), result.data()));
  return result;
}

int64_t QorLZDecompressedLength(const void* source, size_t len) {
  const auto* src = static_cast<const uint8_t*>(source);
  if (len < 2) return -1;
  const uint32_t w = Load16(src);
  if ((w & 0x8000) == 0) return w;
  if (len < 4) return -1;
  return int64_t((w & 0x7FFF) | (Load16(src + 2) << 15));
}

bool QorLZDecompress(const void* source, size_t len, void* dest, size_t dstLen) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* dst = static_cast<uint8_t*>(dest);
  const int64_t plain = QorLZDecompressedLength(source, len);
  if (plain < 0 || size_t(plain) != dstLen) return false;
  if (plain == 0) return true;
  size_t pos = (Load16(src) & 0x8000) ? 4 : 2;
  std::array<uint32_t, kSlots> offset;
  offset.fill(kEmptySlot);
  size_t out = 0;
  // Last position entered in the table; -1 stands for "just before the output start".
  int64_t mark = -1;
  auto enter = [&](size_t x) {
    const uint32_t v = dst[x] | (uint32_t(dst[x + 1]) << 8) | (uint32_t(dst[x + 2]) << 16);
    offset[SlotOf(v)] = uint32_t(x);
  };
  for (;;) {
    if (len - pos < 4) return false;
    const uint32_t control = Load32(src + pos);
    pos += 4;
    if (pos >= len) return out == dstLen;
    for (uint32_t bit = 0; bit < 32; ++bit) {
      if ((control & (1u << bit)) == 0) {
        if (out >= dstLen) return false;
        const size_t x = out;
        dst[out++] = src[pos++];
        // Literal positions are entered two bytes late, once the 3 hashed bytes exist.
        if (mark < int64_t(x) - 2) enter(size_t(++mark));
      } else {
        if (len - pos < 2) return false;
        const uint32_t m = Load16(src + pos);
        pos += 2;
        size_t length = (m & 15) + 2;
        if (length == 2) {
          if (pos >= len) return false;
          length = size_t(src[pos++]) + 18;
        }
        const uint32_t from = offset[m >> 4];
        if (from == kEmptySlot || length > dstLen - out) return false;
        const size_t start = out;
        // Byte by byte in increasing order: a source closer than the length repeats itself.
        for (size_t i = 0; i < length; ++i) dst[start + i] = dst[from + i];
        out += length;
        while (mark < int64_t(start)) enter(size_t(++mark));
        mark = int64_t(start + length - 1);
      }
      if (pos >= len) return out == dstLen;
    }
  }
}

bool QorLZDecompress(std::string_view block, RawUTF8& plain, size_t maxPlainLen) {
  const int64_t length = QorLZDecompressedLength(block.data(), block.size());
  if (length < 0 || uint64_t(length) > maxPlainLen) return false;
  RawUTF8 result(size_t(length), '\0');
  if (!QorLZDecompress(block.data(), block.size(), result.data(), result.size())) return false;
  plain = std::move(result);
  return true;
}

}  // namespace tarkun
