// QorLZ: the framework's own LZ77 block format, used by the "qorlz" HTTP content encoding and by
// the compressed rotated log files. Its matches name a slot of a 4096-entry position hash table
// that the compressor and the decompressor both maintain, instead of an offset.
// All functions are pure (no shared state) and safe to call from any thread.
//
// Block layout (all words little-endian):
//   | bytes | content                                                                 |
//   |-------|-------------------------------------------------------------------------|
//   | 2     | W: plain length when bit 15 is clear; W = 0 is empty data (block ends)  |
//   | 2     | only when bit 15 of W is set: plain length = (W & 7FFF) | (word << 15)  |
//   | 4     | control word: bit k (LSB first) = item k is a match (1) or a literal (0)|
//   | ...   | up to 32 items, then the next control word                              |
// A literal is one byte. A match is a 16-bit word M: slot = M >> 4; length = (M & 15) + 2 when
// M & 15 is not 0, otherwise one more byte b follows and length = b + 18 (18..273).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base.h"

namespace tarkun {

// Largest plain length a block header can state (31 bits).
constexpr size_t QORLZ_MAX_PLAIN = 0x7FFFFFFF;

// Bytes a caller reserves for the compressed form of plainLen bytes, header included.
constexpr size_t QorLZCompressDestLen(size_t plainLen) { return plainLen + plainLen / 8 + 16; }

// Compresses src[0..len) into dst, which holds at least QorLZCompressDestLen(len) bytes.
// Returns the number of bytes written. len must not exceed QORLZ_MAX_PLAIN (raises
// EQorException otherwise).
size_t QorLZCompress(const void* src, size_t len, void* dst);

// The compressed block of `plain` as a byte string.
RawUTF8 QorLZCompress(std::string_view plain);

// The plain length stated by the header of a block, or -1 when fewer header bytes than needed
// are given.
int64_t QorLZDecompressedLength(const void* src, size_t len);

// Decodes the whole block src[0..len) into dst[0..dstLen). Returns false, without reading or
// writing outside the two buffers, for any block that is not well formed: a short header, a
// header length other than dstLen, a truncated item or control word, a match naming an empty
// slot, or output that would run past or stop short of the stated length.
bool QorLZDecompress(const void* src, size_t len, void* dst, size_t dstLen);

// Decodes a block into `plain`. A block stating more than maxPlainLen bytes is refused before
// any allocation (the header alone can ask for 2 GB). On false `plain` is left unchanged.
bool QorLZDecompress(std::string_view block, RawUTF8& plain, size_t maxPlainLen = QORLZ_MAX_PLAIN);

}  // namespace tarkun
