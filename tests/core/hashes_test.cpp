// Hashes, checksums and the random generator: published vectors, the text forms other
// components compare, and the agreement of the two CRC-32C routines.
#include "core/hashes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarkun {
namespace {

// Writes two lowercase digits per byte, high nibble first: a byte 0xAB becomes "ab".
RawUTF8 Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  RawUTF8 s;
  for (size_t i = 0; i < n; i++) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}
// Lets fixed-size arrays such as the digests be passed to Hex whole.
template <size_t N>
RawUTF8 Hex(const std::array<uint8_t, N>& a) {
  return Hex(a.data(), N);
}
// Gives count copies of one byte. Bytes(0x0b, 20), for example, is the 20-byte key of the first
// HMAC case.
RawUTF8 Bytes(uint8_t value, size_t count) { return RawUTF8(count, static_cast<char>(value)); }

TEST(SHA256, PublishedVectors) {  // FIPS 180-4 examples
  struct {
    RawUTF8 text;
    const char* expected;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {RawUTF8(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Each vector is checked through both the one-call text form and the context's Full with a
  // digest. The failure message shows at most 20 characters, because one input is a million bytes
  // long.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, SHA256(c.text)) << c.text.substr(0, 20);
    THash256 digest;
    TSHA256 sha;
    sha.Full(c.text.data(), c.text.size(), digest);
    EXPECT_EQ(c.expected, SHA256DigestToString(digest));
  }
}

TEST(SHA256, IncrementalEqualsOneShotAndContextIsReusable) {
  RawUTF8 text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  TSHA256 sha;
  // The text is 56 bytes, so the split runs 0, 7, …, 56. This covers an empty first piece and an
  // empty second piece.
  for (size_t split = 0; split <= text.size(); split += 7) {
    sha.Update(text.data(), split);
    sha.Update(text.data() + split, text.size() - split);
    THash256 digest;
    sha.Final(digest);  // re-initialises for the next round
    EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
              SHA256DigestToString(digest))
        << "split at " << split;
  }
}

TEST(SHA256, TextFormIsLowerCaseHex) {
  // "\xff\xfe" shows that bytes which are not valid UTF-8 still hash to 64 lowercase hex digits.
  for (const char* text : {"", "x", "Vardex", "\xff\xfe"}) {
    RawUTF8 hash = SHA256(text);
    EXPECT_EQ(64u, hash.size());
    EXPECT_EQ(RawUTF8::npos, hash.find_first_not_of("0123456789abcdef")) << hash;
  }
}

TEST(HMAC_SHA256, RFC4231Vectors) {
  struct {
    RawUTF8 key, data;
    const char* expected;
  } cases[] = {
      {Bytes(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(0xaa, 20), Bytes(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Bytes(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    THash256 digest;
    HMAC_SHA256(c.key, c.data, digest);
    EXPECT_EQ(c.expected, Hex(digest)) << c.data.substr(0, 20);
    // The incremental context gives the same digest in pieces.
    THMAC_SHA256 hmac(c.key.data(), c.key.size());
    // A message of 8 bytes goes in as 4 and 4. An odd length puts the extra byte into the second
    // piece.
    hmac.Update(c.data.data(), c.data.size() / 2);
    hmac.Update(c.data.data() + c.data.size() / 2, c.data.size() - c.data.size() / 2);
    hmac.Done(digest);
    EXPECT_EQ(c.expected, Hex(digest));
  }
}

TEST(HMAC_SHA256, EmptyKeyIsAValidKey) {
  THash256 digest;
  // An empty key with an empty message still gives a digest, with no failure.
  HMAC_SHA256("", "", digest);
  EXPECT_EQ("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad", Hex(digest));
}

TEST(PBKDF2_HMAC_SHA256, KnownVectors) {
  struct {
    const char* password;
    const char* salt;
    uint32_t count;
    const char* expected;
  } cases[] = {
      // RFC 7914 section 11 (first 32 bytes of the 64-byte outputs)
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
      // widely published PBKDF2-HMAC-SHA256 vectors
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  // Only 32 bytes are compared, because the digest holds exactly one SHA-256 output.
  for (const auto& c : cases) {
    THash256 digest;
    PBKDF2_HMAC_SHA256(c.password, c.salt, c.count, digest);
    EXPECT_EQ(c.expected, Hex(digest)) << c.password << " " << c.count;
  }
  // No rounds counts as one round.
  THash256 zero, one;
  // A count of 0 gives the same digest as a count of 1.
  PBKDF2_HMAC_SHA256("password", "salt", 0, zero);
  PBKDF2_HMAC_SHA256("password", "salt", 1, one);
  EXPECT_EQ(Hex(one), Hex(zero));
}

TEST(Crc32c, PublishedVectors) {
  std::vector<uint8_t> increasing(32), decreasing(32);
  for (int i = 0; i < 32; i++) {
    increasing[i] = static_cast<uint8_t>(i);
    decreasing[i] = static_cast<uint8_t>(31 - i);
  }
  RawUTF8 zeros = Bytes(0, 32), ones = Bytes(0xff, 32);
  struct {
    const char* name;
    const void* data;
    size_t length;
    uint32_t expected;
  } cases[] = {
      {"123456789", "123456789", 9, 0xE3069283},
      {"32 zero bytes (RFC 3720 B.4)", zeros.data(), 32, 0x8A9136AA},
      {"32 0xFF bytes", ones.data(), 32, 0x62A8AB43},
      {"32 increasing bytes", increasing.data(), 32, 0x46DD794E},
      {"32 decreasing bytes", decreasing.data(), 32, 0x113FDB5C},
  };
  // The table routine and the fast routine are always checked. The SSE4.2 routine is checked only
  // on processors that have the instruction.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, crc32c(0, c.data, c.length)) << c.name;
    EXPECT_EQ(c.expected, crc32cfast(0, c.data, c.length)) << c.name;
    if (Crc32cHasSSE42()) {
      EXPECT_EQ(c.expected, crc32csse42(0, c.data, c.length)) << c.name;
    }
  }
  EXPECT_EQ("E3069283", Crc32cUTF8ToHex("123456789"));
  // DefaultHasher gives the same value as crc32c for the same input.
  EXPECT_EQ(DefaultHasher(0, "123456789", 9), 0xE3069283u);
}

TEST(Crc32c, EmptyOrMissingInputKeepsTheInitialValue) {
  for (uint32_t initial : {0u, 1u, 0xE3069283u, 0xFFFFFFFFu}) {
    EXPECT_EQ(initial, crc32c(initial, "", 0));
    // A null pointer returns the initial value unchanged, even with a non-zero length.
    EXPECT_EQ(initial, crc32c(initial, nullptr, 10));
    EXPECT_EQ(initial, crc32cfast(initial, nullptr, 0));
    EXPECT_EQ(initial, crc32csse42(initial, "abc", 0));
  }
}

TEST(Crc32c, BothRoutinesAgreeOnEveryLengthAndAlignment) {
  if (!Crc32cHasSSE42()) GTEST_SKIP() << "this processor has no SSE4.2: only the table routine";
  std::vector<uint8_t> data(600);
  uint32_t x = 12345;
  // A fixed-seed linear congruential fill, so a failing offset and length repeat from run to run.
  for (auto& b : data) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  for (size_t offset = 0; offset < 16; offset++)
    for (size_t length = 0; length + offset <= data.size(); length += (length < 80 ? 1 : 37)) {
      // The initial value changes with the length, so the routines must also agree on non-zero
      // starting values.
      uint32_t initial = static_cast<uint32_t>(length * 2654435761u);
      ASSERT_EQ(crc32cfast(initial, data.data() + offset, length),
                crc32csse42(initial, data.data() + offset, length))
          << "offset " << offset << " length " << length;
    }
}

TEST(Crc32c, IsChainable) {
  RawUTF8 text = "The quick brown fox jumps over the lazy dog, twice over.";
  uint32_t whole = crc32c(0, text);
  for (size_t split = 0; split <= text.size(); split += 5)
    EXPECT_EQ(whole, crc32c(crc32c(0, text.substr(0, split)), text.substr(split)));
}

TEST(Crc32c, TextFormIsEightUpperCaseHexDigits) {
  EXPECT_EQ("0000000A", CardinalToHex(10));
  EXPECT_EQ("FFFFFFFF", CardinalToHex(0xFFFFFFFF));
  for (const char* text : {"", "a", "Vardex", "123456789"}) {
    RawUTF8 hex = Crc32cUTF8ToHex(text);
    EXPECT_EQ(8u, hex.size());
    EXPECT_EQ(RawUTF8::npos, hex.find_first_not_of("0123456789ABCDEF")) << hex;
  }
  // The empty text keeps the initial value 0, which is then padded to eight digits.
  EXPECT_EQ("00000000", Crc32cUTF8ToHex(""));
}

TEST(Crc32c, BlockMixingIsTheRawStepPerWord) {
  THash128 crc, data;
  for (int i = 0; i < 16; i++) {
    crc[i] = static_cast<uint8_t>(i * 7 + 1);
    data[i] = static_cast<uint8_t>(0xF0 - i * 3);
  }
  THash128 mixed = crc;
  crcblock(mixed, data);
  for (int word = 0; word < 4; word++) {
    uint32_t c, m;
    // Each 16-byte block is read as four 32-bit words in native byte order, the same way crcblock
    // reads them.
    std::memcpy(&c, &crc[word * 4], 4);
    std::memcpy(&m, &mixed[word * 4], 4);
    // crc32c inverts before and after; the raw step does not.
    EXPECT_EQ(~crc32c(~c, &data[word * 4], 4), m) << "word " << word;
  }
}

TEST(Crc32Zlib, PublishedVectorsAndChaining) {
  // This is the CRC-32 with zlib's conventions, checked separately from CRC-32C. It is also
  // chainable through its first argument.
  EXPECT_EQ(0xCBF43926u, crc32zlib(0, "123456789"));
  EXPECT_EQ(0u, crc32zlib(0, ""));
  EXPECT_EQ(0x414FA339u, crc32zlib(0, "The quick brown fox jumps over the lazy dog"));
  EXPECT_EQ(0x414FA339u,
            crc32zlib(crc32zlib(0, "The quick brown fox "), "jumps over the lazy dog"));
}

TEST(Hash32, ValuesOfTheAlgorithm) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  struct {
    RawUTF8 data;
    uint32_t expected;
  } cases[] = {
      {"", 0},
      {"\x01", 0x00010001},
      {"abc", 0x62026261},   // 3-byte tail: 2 bytes plus the third shifted by 16
      {"abcd", 0xA0A16261},  // one whole word
      {"The quick brown fox jumps over the lazy dog", 0xA2AE3C74},  // blocks, words, tail
      {RawUTF8(all.begin(), all.end()), 0x4A1FDF80},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, Hash32(c.data)) << c.data.substr(0, 12);
  // A null pointer gives 0, whatever length is passed.
  EXPECT_EQ(0u, Hash32(nullptr, 10));
}

TEST(TAES, FIPS197Vectors) {
  struct {
    int bits;
    const char* expected;
  } cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {256, "8ea2b7ca516745bfeafc49904b496089"}};
  uint8_t key[32];
  // The same 32-byte key buffer serves all three key sizes, since each size reads its leading
  // bytes. The plaintext is 00, 11, 22 and so on up to ff.
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i);
  THash128 plain;
  for (int i = 0; i < 16; i++) plain[i] = static_cast<uint8_t>(i * 0x11);
  for (const auto& c : cases) {
    TAES aes;
    ASSERT_TRUE(aes.EncryptInit(key, c.bits));
    THash128 cipher, back;
    aes.Encrypt(plain, cipher);
    EXPECT_EQ(c.expected, Hex(cipher)) << c.bits;
    ASSERT_TRUE(aes.DecryptInit(key, c.bits));
    aes.Decrypt(cipher, back);
    EXPECT_EQ(Hex(plain), Hex(back));
  }
  TAES aes;
  // 100 is not an AES key size, so the initialisation fails and leaves the object with no key.
  EXPECT_FALSE(aes.EncryptInit(key, 100));
  THash128 out;
  EXPECT_THROW(aes.Encrypt(plain, out), EQorException);  // never silently unkeyed
}

TEST(TAESPRNG, BlocksNeverRepeat) {
  std::set<RawUTF8> seen;
  TAESPRNG& rng = TAESPRNG::Main();
  for (int i = 0; i < 1000; i++) {
    THash128 block;
    rng.FillRandom(block);
    // Each of the 1000 blocks must differ from every block before it.
    EXPECT_TRUE(seen.insert(Hex(block)).second) << "block " << i << " repeated";
  }
}

TEST(TAESPRNG, FillsPartialBlocksAndLongBuffers) {
  TAESPRNG& rng = TAESPRNG::Main();
  // The lengths surround the 16-byte block size, which exercises both partial and multi-block
  // fills. Two fills of the same length in a row must differ.
  for (size_t length : {1, 15, 16, 17, 33, 1000}) {
    RawUTF8 a = rng.FillRandom(length), b = rng.FillRandom(length);
    ASSERT_EQ(length, a.size());
    EXPECT_NE(a, b) << length;
  }
  // A 1000-byte fill is not one block repeated.
  RawUTF8 big = rng.FillRandom(1000);
  EXPECT_NE(big.substr(0, 16), big.substr(16, 16));
}

TEST(TAESPRNG, MainIsOneInstanceForConcurrentFirstCallers) {
  std::vector<TAESPRNG*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads call Main at the same time, and every one must get the same address.
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { seen[i] = &TAESPRNG::Main(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(seen[0], p);
}

TEST(TAESPRNG, ReseedsAfterTheConfiguredVolumeAndKeepsProducing) {
  TAESPRNG rng(1, 64);  // re-seed after 64 bytes
  std::set<RawUTF8> seen;
  // Forty fills of 16 bytes make 640 bytes, crossing the 64-byte mark ten times. No block may
  // repeat across those re-seeds.
  for (int i = 0; i < 40; i++) EXPECT_TRUE(seen.insert(rng.FillRandom(16)).second);
  EXPECT_EQ(640u, rng.TotalBytes());
}

TEST(TAESPRNG, SeparateGeneratorsDiffer) {
  TAESPRNG a(1, 1 << 20), b(1, 1 << 20);
  // Two generators built with the same arguments still produce different output.
  EXPECT_NE(a.FillRandom(32), b.FillRandom(32));
}

}  // namespace
}  // namespace tarkun
