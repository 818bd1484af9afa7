// HTTP content encodings: the "gzip" and "qorlz" answer compressors, the compressor registry
// shared by the engines, the client's Accept-Encoding set and the choice of an answer encoding.
// The functions keep no shared state; a registry is written only while its server is set up and
// read concurrently afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base.h"

namespace tarkun {

// A compression function: with `compress` it replaces `data` by its encoded form; otherwise it
// replaces `data` by the plain form, refusing (data unchanged, empty result) a malformed input or
// one whose plain form would exceed `maxPlainLen` bytes; on a refusal `tooLarge` (when given) says
// which of the two it was. Decoding never holds much more than `maxPlainLen` plain bytes, however
// far the input would expand. It returns its encoding name ("" on a refused decompression).
// Compressing empty data is how a registry learns the name.
using THttpSocketCompress = RawUTF8 (*)(RawUTF8& data, bool compress, size_t maxPlainLen,
                                        bool* tooLarge);

// One registered answer compressor.
struct THttpSocketCompressRec {
  RawUTF8 Name;
  THttpSocketCompress Func = nullptr;
  int32_t CompressMinSize = 0;  // 0 compresses whatever the content
};
using THttpSocketCompressRecDynArray = std::vector<THttpSocketCompressRec>;
// The encodings a client accepts, as bits numbered like the registry.
using THttpSocketCompressSet = uint32_t;

constexpr size_t HTTP_MAX_COMPRESSORS = 32;

// "gzip": the RFC 1952 member with the fixed 10-byte header 1F 8B 08 00 00 00 00 00 00 00, the
// raw deflate stream at level 1, then CRC-32 and length (32-bit little-endian each).
// Decompression reads any single gzip member and checks its CRC-32 and length.
RawUTF8 CompressGZip(RawUTF8& data, bool compress, size_t maxPlainLen = SIZE_MAX,
                     bool* tooLarge = nullptr);

// "qorlz": Hash32 of the plain data, Hash32 of the payload (little-endian), then the payload as a
// QorLZ block (core/qorlz.h). Empty data stays empty in both directions. Decompression checks the
// payload hash, the decoded length and the plain hash.
RawUTF8 CompressQorLZ(RawUTF8& data, bool compress, size_t maxPlainLen = SIZE_MAX,
                      bool* tooLarge = nullptr);

// Adds `func` to `compressors` (at most 32) and its name to `acceptEncoding`
// ("Accept-Encoding: a,b"). A function already registered under the same name only gets its
// minimum size updated. Returns false when the registry is full.
bool RegisterCompressFunc(THttpSocketCompressRecDynArray& compressors, RawUTF8& acceptEncoding,
                          THttpSocketCompress func, int32_t compressMinSize);

// The set of registered encodings named in an Accept-Encoding value: names are split at commas,
// blanks and commas before a name are skipped, quality values after ';' are ignored and names
// compare exactly (case-sensitive).
THttpSocketCompressSet ComputeContentEncoding(const THttpSocketCompressRecDynArray& compressors,
                                              std::string_view acceptEncoding);

// Whether an answer of this content type is worth compressing: "text/…", "image/svg…",
// "image/x-ico…", "application/json…", "application/xml…", "application/javascript…"
// (ASCII case-insensitive).
bool IsCompressibleContentType(std::string_view contentType);

// Compresses `content` with the first registered compressor the client accepts whose minimum
// size is 0, or at most the content length for a compressible content type. Returns the
// encoding name for the Content-Encoding header, or "" when the content was left as it was.
RawUTF8 CompressDataAndGetHeaders(THttpSocketCompressSet accepted,
                                  const THttpSocketCompressRecDynArray& compressors,
                                  std::string_view contentType, RawUTF8& content);

}  // namespace tarkun
