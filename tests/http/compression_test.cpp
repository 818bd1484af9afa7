// The "gzip" and "qorlz" content encodings, the compressor registry and the choice of an answer
// encoding.
#include "http/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "core/hashes.h"
#include "core/qorlz.h"

namespace tarkun {
namespace {

// Checks both encodings in place: compressing replaces the string with its encoded form and
// returns the encoding name, decoding turns it back, and a refused decode returns an empty name
// and leaves the string untouched. The gzip output is decoded with zlib itself and its trailer is
// checked by hand. The qorlz output is split into its two hashes and its block. The registry tests
// build a compressor list, then check how an Accept-Encoding header maps to a bit set, and how an
// answer's type, size and accepted set pick its encoding.
std::vector<std::pair<std::string, std::string>> VariedData() {
  // A fixed seed gives the same random inputs on every run, so any failure can be replayed.
  std::mt19937 random(42);
  auto randomBytes = [&](size_t n, int alphabet) {
    std::string s(n, '\0');
    for (auto& c : s) c = char(random() % alphabet);
    return s;
  };
  std::string json = "[";
  // Rows are appended until the text reaches 60000 bytes; only its size and repetition matter
  // here, since it is never parsed as JSON.
  for (int i = 0; json.size() < 60000; ++i) {
    json += "{\"ID\":" + std::to_string(i) + ",\"Name\":\"n" + std::to_string(i % 13) + "\"},";
  }
  // The cases range from one byte to 70000 bytes, and from long runs of zeros to random bytes that
  // barely compress.
  return {{"one byte", "a"},
          {"short text", "hello, world"},
          {"json 60k", json},
          {"random 40000", randomBytes(40000, 256)},
          {"binary zeros", std::string(70000, '\0')},
          {"small alphabet", randomBytes(5000, 2)}};
}

// zlib's own gzip reader, as a client would decode our answers.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer instead of a zlib one.
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  std::string out;
  char chunk[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof(chunk);
    // Inflates in 4096-byte pieces and keeps what each call wrote. Z_OK means more is coming and
    // Z_STREAM_END means the trailer matched; any other code, such as Z_BUF_ERROR on cut input,
    // ends the loop.
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  // A failed decode gives a marker text that no test input equals, so the comparison fails instead
  // of passing on partial output.
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

uint32_t LE32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  // p[3] is widened before the 24-bit shift so that a high byte cannot overflow a signed int; the
  // lower bytes promote to int without trouble.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

TEST(CompressGZip, LayoutAndRoundTrip) {
  for (const auto& [name, plain] : VariedData()) {
    std::string data = plain;
    ASSERT_EQ("gzip", CompressGZip(data, true)) << name;
    // Every input must get the same fixed ten-byte header.
    EXPECT_EQ(std::string("\x1F\x8B\x08\0\0\0\0\0\0\0", 10), data.substr(0, 10)) << name;
    // The last eight bytes are the CRC-32 of the plain text and then its length, both
    // little-endian.
    EXPECT_EQ(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), uInt(plain.size()))),
              LE32(data, data.size() - 8))
        << name;
    EXPECT_EQ(plain.size(), LE32(data, data.size() - 4)) << name;
    EXPECT_EQ(plain, Gunzip(data)) << name;
    // Decoding in place with false must give back the plain text exactly.
    ASSERT_EQ("gzip", CompressGZip(data, false)) << name;
    EXPECT_EQ(plain, data) << name;
  }
}

TEST(CompressGZip, RefusesDamagedOrOversizedInput) {
  std::string good = std::string(3000, 'g');
  CompressGZip(good, true);
  std::string badCrc = good;
  // Offset size - 6 lies inside the four CRC bytes (size - 8 to size - 5), so only the checksum
  // check can refuse it.
  badCrc[badCrc.size() - 6] ^= 1;
  struct {
    const char* name;
    std::string data;
    size_t maxPlain;
  } cases[] = {
      {"not gzip", "plain text", SIZE_MAX},
      {"truncated", good.substr(0, good.size() - 5), SIZE_MAX},
      {"wrong CRC", badCrc, SIZE_MAX},
      {"trailing bytes", good + "xx", SIZE_MAX},
      {"larger than allowed", good, 2999},
  };
  for (const auto& c : cases) {
    std::string data = c.data;
    // maxPlain caps the decoded size. 2999 refuses the 3000-byte text while 3000 below accepts it,
    // so the cap is inclusive.
    EXPECT_EQ("", CompressGZip(data, false, c.maxPlain)) << c.name;
    EXPECT_EQ(c.data, data) << c.name;  // left as it was
  }
  std::string exact = good;
  EXPECT_EQ("gzip", CompressGZip(exact, false, 3000));
}

TEST(CompressQorLZ, LayoutAndRoundTrip) {
  for (const auto& [name, plain] : VariedData()) {
    std::string data = plain;
    ASSERT_EQ("qorlz", CompressQorLZ(data, true)) << name;
    // Bytes 0 to 3 hold Hash32 of the plain text and bytes 4 to 7 hold Hash32 of everything from
    // byte 8 on; that tail is the block QorLZDecompress reads.
    EXPECT_EQ(Hash32(plain), LE32(data, 0)) << name;
    EXPECT_EQ(Hash32(std::string_view(data).substr(8)), LE32(data, 4)) << name;
    std::string block;
    ASSERT_TRUE(QorLZDecompress(std::string_view(data).substr(8), block)) << name;
    EXPECT_EQ(plain, block) << name;
    ASSERT_EQ("qorlz", CompressQorLZ(data, false)) << name;
    EXPECT_EQ(plain, data) << name;
  }
  // Empty input still gets the encoding name, and it round-trips to empty.
  std::string empty;
  EXPECT_EQ("qorlz", CompressQorLZ(empty, true));
  EXPECT_EQ("", empty);
  EXPECT_EQ("qorlz", CompressQorLZ(empty, false));
  EXPECT_EQ("", empty);
}

TEST(CompressQorLZ, RefusesDamagedInput) {
  const std::string plain = "some text some text some text some text";
  std::string good = plain;
  CompressQorLZ(good, true);
  auto withPlainHash = [&](uint32_t h) {
    std::string s = good;
    // Writes h little-endian over the plain-text hash and leaves the block and its hash intact.
    for (int i = 0; i < 4; ++i) s[i] = char(h >> (8 * i));
    return s;
  };
  std::string badPayload = good;
  // Byte 10 is inside the block, so the stored payload hash no longer matches.
  badPayload[10] ^= 0x40;
  // A block whose header lies about the length, with a correct payload hash.
  std::string lyingLength = good;
  // Byte 8 is the block's first byte. The payload hash is recomputed below, so only the length
  // check can refuse this input.
  lyingLength[8] = char(uint8_t(lyingLength[8]) + 1);
  const uint32_t h = Hash32(std::string_view(lyingLength).substr(8));
  for (int i = 0; i < 4; ++i) lyingLength[4 + i] = char(h >> (8 * i));
  struct {
    const char* name;
    std::string data;
    size_t maxPlain;
  } cases[] = {
      {"8 bytes only", good.substr(0, 8), SIZE_MAX},
      {"payload hash", badPayload, SIZE_MAX},
      {"plain hash", withPlainHash(Hash32(plain) + 1), SIZE_MAX},
      {"stated length", lyingLength, SIZE_MAX},
      {"larger than allowed", good, plain.size() - 1},
  };
  for (const auto& c : cases) {
    std::string data = c.data;
    EXPECT_EQ("", CompressQorLZ(data, false, c.maxPlain)) << c.name;
    EXPECT_EQ(c.data, data) << c.name;
  }
}

TEST(CompressRegistry, RegistrationAndAcceptEncoding) {
  THttpSocketCompressRecDynArray compressors;
  RawUTF8 acceptEncoding;
  // Each registration appends its name to the Accept-Encoding text in order. qorlz comes first and
  // gets bit value 1; gzip gets 2.
  ASSERT_TRUE(RegisterCompressFunc(compressors, acceptEncoding, CompressQorLZ, 1024));
  ASSERT_TRUE(RegisterCompressFunc(compressors, acceptEncoding, CompressGZip, 1024));
  EXPECT_EQ("Accept-Encoding: qorlz,gzip", acceptEncoding);
  // Registering again only updates the minimum size.
  ASSERT_TRUE(RegisterCompressFunc(compressors, acceptEncoding, CompressGZip, 10));
  EXPECT_EQ("Accept-Encoding: qorlz,gzip", acceptEncoding);
  ASSERT_EQ(2u, compressors.size());
  // Index 1 is gzip, the second registered, and its minimum has dropped from 1024 to 10.
  EXPECT_EQ(10, compressors[1].CompressMinSize);

  struct {
    const char* header;
    THttpSocketCompressSet expected;
  } cases[] = {
      {" gzip, deflate", 2},
      {"qorlz,gzip", 3},
      {"gzip;q=1.0, qorlz;q=0.5", 3},
      {",, ,gzip", 2},
      {"GZIP, Qorlz", 0},  // exact names only
      {"gzipx, xgzip", 0},
      {"", 0},
      {"deflate;gzip", 0},  // after ';' comes a parameter, not a name
  };
  // The result is a bit set of the registered encodings the header accepts: 1 for qorlz, 2 for
  // gzip, 3 for both. q-values are ignored, and unknown names such as deflate add nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, ComputeContentEncoding(compressors, c.header)) << c.header;
  }
}

TEST(CompressRegistry, AnswerCompressionChoice) {
  THttpSocketCompressRecDynArray compressors;
  RawUTF8 acceptEncoding;
  RegisterCompressFunc(compressors, acceptEncoding, CompressQorLZ, 1024);
  RegisterCompressFunc(compressors, acceptEncoding, CompressGZip, 0);  // 0: whatever the content
  const std::string big(2000, 'a');
  // qorlz has a 1024-byte minimum and only compresses the listed text-like types, in any letter
  // case; gzip, at 0, takes any type and size. When both are accepted, the first registered one
  // that applies wins, so 500 bytes of JSON fall to gzip.
  struct {
    THttpSocketCompressSet accepted;
    const char* type;
    size_t size;
    const char* encoding;
  } cases[] = {
      {1, "application/json", 2000, "qorlz"},
      {1, "application/json", 1023, ""},
      {1, "application/json", 1024, "qorlz"},
      {3, "application/json", 2000, "qorlz"},   // first registered one wins
      {3, "application/json", 500, "gzip"},     // gzip has no minimum
      {2, "image/png", 10, "gzip"},
      {1, "image/png", 2000, ""},
      {1, "TEXT/html", 2000, "qorlz"},
      {1, "image/svg+xml", 2000, "qorlz"},
      {1, "image/x-icon", 2000, "qorlz"},
      {1, "application/javascript", 2000, "qorlz"},
      {1, "application/xml", 2000, "qorlz"},
      {1, "application/octet-stream", 2000, ""},
      {0, "application/json", 2000, ""},
      {1, "", 2000, ""},
  };
  for (const auto& c : cases) {
    std::string content = big.substr(0, c.size);
    EXPECT_EQ(c.encoding, CompressDataAndGetHeaders(c.accepted, compressors, c.type, content))
        << c.type << " " << c.size << " " << c.accepted;
    // An empty choice means no compression, so the content must come back byte for byte.
    if (*c.encoding == 0) {
      EXPECT_EQ(big.substr(0, c.size), content);  // left as it was
    }
  }
}

}  // namespace
}  // namespace tarkun
