// The two answer compressors and the encoding negotiation of the HTTP engines.
#include "http/compression.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/core.h"

namespace tarkun {

namespace {

// The fixed 10-byte member header that every compressed answer starts with.
constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0};

// Low byte first: 0x01020304 appends the bytes 04 03 02 01.
void AppendLE32(RawUTF8& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}

// The inverse of AppendLE32. The caller must make sure four bytes are readable at p.
uint32_t ReadLE32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// Only `text` is folded, so the prefix must already be in upper case: "text/html" matches "TEXT/".
bool StartsWithNoCase(std::string_view text, std::string_view upperPrefix) {
  if (text.size() < upperPrefix.size()) return false;
  for (size_t i = 0; i < upperPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    if (c != upperPrefix[i]) return false;
  }
  return true;
}

RawUTF8 GzipCompress(const RawUTF8& data) {
  z_stream z{};
  // The negative window bits make zlib write a raw deflate stream with no header or trailer of its
  // own. This function adds the gzip header and trailer itself.
  if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw EQorException("gzip: deflateInit2 failed");
  }
  RawUTF8 out(reinterpret_cast<const char*>(kGzipHeader), sizeof(kGzipHeader));
  // The output buffer is sized to deflateBound, the worst case for these settings. A single
  // deflate call with Z_FINISH must therefore finish the stream; any other result throws.
  const size_t bound = deflateBound(&z, uLong(data.size()));
  out.resize(sizeof(kGzipHeader) + bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + sizeof(kGzipHeader));
  z.avail_out = uInt(bound);
  const int rc = deflate(&z, Z_FINISH);
  // total_out is read before deflateEnd releases the stream.
  const size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw EQorException("gzip: deflate failed (%)", rc);
  out.resize(sizeof(kGzipHeader) + produced);
  AppendLE32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
  // The length field holds the plain size modulo 2^32.
  AppendLE32(out, uint32_t(data.size()));
  return out;
}

// One gzip member in, its plain bytes out; false on any defect or past maxPlainLen (then
// *tooLarge is set).
bool GzipDecompress(const RawUTF8& data, size_t maxPlainLen, RawUTF8& plain, bool* tooLarge) {
  z_stream z{};
  // 16 + MAX_WBITS: zlib reads the gzip header and checks the CRC-32 and length trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  RawUTF8 out;
  // Inflates into a 64 KiB chunk and appends each chunk's output. The loop ends at the stream end,
  // on an error, or at the cap.
  char chunk[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof(chunk) - z.avail_out;
    // The cap is checked before appending, so the chunk that would pass it is dropped. Forcing rc
    // away from Z_STREAM_END makes the call return false.
    if (out.size() + produced > maxPlainLen) {
      if (tooLarge != nullptr) *tooLarge = true;
      rc = Z_BUF_ERROR;
      break;
    }
    // Grow by doubling, but never past the cap: a bomb costs at most the cap, not twice it.
    if (out.size() + produced > out.capacity()) {
      out.reserve(std::min(maxPlainLen, std::max(out.size() + produced, 2 * out.capacity())));
    }
    out.append(chunk, produced);
    // Z_BUF_ERROR with no input left means the input stopped early. Breaking here keeps the loop
    // from spinning.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated input
  }
  // Both conditions must hold: bytes left after the first member, such as a second member or
  // trailing garbage, make the input fail.
  const bool complete = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!complete) return false;
  // `plain` is assigned only on success. This is why CompressGZip can pass `data` as both input
  // and output and leave it unchanged on a refusal.
  plain = std::move(out);
  return true;
}

}  // namespace

RawUTF8 CompressGZip(RawUTF8& data, bool compress, size_t maxPlainLen, bool* tooLarge) {
  if (compress) {
    data = GzipCompress(data);
    // Empty data is compressed too, into the header, an empty deflate stream and the trailer. The
    // registry does this to learn the name.
    return "gzip";
  }
  return GzipDecompress(data, maxPlainLen, data, tooLarge) ? "gzip" : "";
}

RawUTF8 CompressQorLZ(RawUTF8& data, bool compress, size_t maxPlainLen, bool* tooLarge) {
  // Empty data is returned untouched in both directions, and the name alone is answered.
  if (data.empty()) return "qorlz";
  if (compress) {
    // Leaves 8 placeholder bytes for the two hashes, then room for the worst-case payload.
    RawUTF8 out(8 + QorLZCompressDestLen(data.size()), '\0');
    const size_t len = QorLZCompress(data.data(), data.size(), out.data() + 8);
    const uint32_t plainHash = Hash32(data.data(), data.size());
    const uint32_t payloadHash = Hash32(out.data() + 8, len);
    out.resize(8 + len);
    RawUTF8 head;
    AppendLE32(head, plainHash);
    AppendLE32(head, payloadHash);
    out.replace(0, 8, head);
    data = std::move(out);
    return "qorlz";
  }
  // Eight bytes or fewer hold no payload, so the input is refused.
  if (data.size() <= 8) return "";
  const std::string_view payload(data.data() + 8, data.size() - 8);
  // The payload hash in bytes 4..7 is checked before any decoding.
  if (Hash32(payload.data(), payload.size()) != ReadLE32(data.data() + 4)) return "";
  const int64_t announced = QorLZDecompressedLength(payload.data(), payload.size());
  // An announced length above the cap is refused before anything is allocated. A negative
  // announcement skips this test and leaves the limit to QorLZDecompress.
  if (announced >= 0 && uint64_t(announced) > maxPlainLen) {
    if (tooLarge != nullptr) *tooLarge = true;
    return "";
  }
  RawUTF8 plain;
  if (!QorLZDecompress(payload, plain, maxPlainLen)) return "";
  // The plain hash in bytes 0..3 confirms the decoded result.
  if (Hash32(plain.data(), plain.size()) != ReadLE32(data.data())) return "";
  data = std::move(plain);
  return "qorlz";
}

bool RegisterCompressFunc(THttpSocketCompressRecDynArray& compressors, RawUTF8& acceptEncoding,
                          THttpSocketCompress func, int32_t compressMinSize) {
  if (func == nullptr) return false;
  RawUTF8 empty;
  // Learns the name by compressing an empty string.
  const RawUTF8 name = func(empty, true, SIZE_MAX, nullptr);
  for (auto& existing : compressors) {
    // A duplicate needs both the same name and the same function. It only gets its minimum size
    // updated, and acceptEncoding is left as it is.
    if (existing.Name == name && existing.Func == func) {
      existing.CompressMinSize = compressMinSize;
      return true;
    }
  }
  // The limit of 32 matches the bits of THttpSocketCompressSet.
  if (compressors.size() >= HTTP_MAX_COMPRESSORS) return false;
  compressors.push_back({name, func, compressMinSize});
  // Registering qorlz and then gzip gives "Accept-Encoding: qorlz,gzip".
  acceptEncoding += acceptEncoding.empty() ? "Accept-Encoding: " : ",";
  acceptEncoding += name;
  return true;
}

THttpSocketCompressSet ComputeContentEncoding(const THttpSocketCompressRecDynArray& compressors,
                                              std::string_view value) {
  // Bit i is set when a listed name equals compressors[i].Name. With the registry [qorlz, gzip],
  // the value "gzip;q=1.0, qorlz" first reads "gzip" up to ';' and sets bit 1. It then skips to
  // the comma, skips the comma and the blank, reads "qorlz" and sets bit 0, giving 3.
  THttpSocketCompressSet result = 0;
  size_t p = 0;
  while (p < value.size()) {
    while (p < value.size() && (value[p] == ' ' || value[p] == ',')) ++p;
    const size_t begin = p;
    while (p < value.size() && value[p] != ';' && value[p] != ',') ++p;
    const std::string_view name = value.substr(begin, p - begin);
    if (!name.empty()) {
      for (size_t i = 0; i < compressors.size(); ++i) {
        if (compressors[i].Name == name) result |= 1u << i;
      }
    }
    while (p < value.size() && value[p] != ',') ++p;  // skip a quality value
  }
  return result;
}

bool IsCompressibleContentType(std::string_view type) {
  if (StartsWithNoCase(type, "TEXT/")) return true;
  if (StartsWithNoCase(type, "IMAGE/")) {
    // The prefix match guarantees at least 6 bytes, so substr cannot throw. "image/svg+xml" is
    // compressible.
    const std::string_view sub = type.substr(6);
    return StartsWithNoCase(sub, "SVG") || StartsWithNoCase(sub, "X-ICO");
  }
  if (StartsWithNoCase(type, "APPLICATION/")) {
    const std::string_view sub = type.substr(12);
    return StartsWithNoCase(sub, "JSON") || StartsWithNoCase(sub, "XML") ||
           StartsWithNoCase(sub, "JAVASCRIPT");
  }
  return false;
}

RawUTF8 CompressDataAndGetHeaders(THttpSocketCompressSet accepted,
                                  const THttpSocketCompressRecDynArray& compressors,
                                  std::string_view contentType, RawUTF8& content) {
  if (accepted == 0 || contentType.empty() || compressors.empty()) return "";
  const bool compressible = IsCompressibleContentType(contentType);
  // Compressors are tried in registry order, so the order of registration sets priority. With
  // [qorlz 1024, gzip 1024] and both accepted, a 500-byte JSON answer stays as it is, while a
  // 2000-byte one gets qorlz.
  for (size_t i = 0; i < compressors.size(); ++i) {
    if ((accepted & (1u << i)) == 0) continue;
    const auto& c = compressors[i];
    if (c.CompressMinSize == 0 ||
        (compressible && int64_t(content.size()) >= int64_t(c.CompressMinSize))) {
      return c.Func(content, true, SIZE_MAX, nullptr);
    }
  }
  return "";
}

}  // namespace tarkun
