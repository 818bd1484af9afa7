// Hashes, checksums and the process-wide random generator.
// SHA-256, HMAC-SHA256, PBKDF2 and AES are computed by OpenSSL's libcrypto; CRC-32 is zlib's.
// Every function here is thread-safe: contexts belong to their caller, and TAESPRNG serialises
// its own state with its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/base.h"

struct evp_md_ctx_st;      // OpenSSL's EVP_MD_CTX
struct evp_mac_ctx_st;     // OpenSSL's EVP_MAC_CTX
struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace tarkun {

using THash128 = std::array<uint8_t, 16>;
using THash256 = std::array<uint8_t, 32>;

// ---------------------------------------------------------------------------------------------
// Checksums

// (crc, buffer, length) -> crc: the signature shared by crc32c and DefaultHasher.
using THasher = uint32_t (*)(uint32_t crc, const void* buffer, size_t length);

// CRC-32C (Castagnoli, reflected polynomial 82F63B78 as in RFC 3720), chainable: the initial
// value is `crc`, inverted before and after. Empty input or a null buffer returns `crc`
// unchanged. Uses the processor's CRC32 instruction when it reports SSE4.2, the table routine
// otherwise; both give the same results.
uint32_t crc32c(uint32_t crc, const void* buffer, size_t length);
inline uint32_t crc32c(uint32_t crc, std::string_view text) {
  return crc32c(crc, text.data(), text.size());
}
// The two implementations behind crc32c, exposed so that they can be compared.
uint32_t crc32cfast(uint32_t crc, const void* buffer, size_t length);  // slicing by 8 tables
// The SSE4.2 routine; only call it when Crc32cHasSSE42() is true.
uint32_t crc32csse42(uint32_t crc, const void* buffer, size_t length);
bool Crc32cHasSSE42();

// Mixes one 128-bit block into four running CRC-32C states: each 32-bit word of `crc` becomes
// the raw CRC-32C step (no inversion) of itself with the matching word of `data`.
void crcblock(THash128& crc, const THash128& data);

// The hasher used where no other is given; the same function as crc32c.
extern THasher DefaultHasher;

// zlib's CRC-32 (ISO 3309 polynomial), chainable like zlib's own crc32(); lengths above 4 GiB
// are handled.
uint32_t crc32zlib(uint32_t crc, const void* buffer, size_t length);
inline uint32_t crc32zlib(uint32_t crc, std::string_view text) {
  return crc32zlib(crc, text.data(), text.size());
}

// The framework's 32-bit checksum: two running sums over little-endian 32-bit words, 16 bytes
// per step. A null buffer gives 0.
uint32_t Hash32(const void* buffer, size_t length);
inline uint32_t Hash32(std::string_view data) { return Hash32(data.data(), data.size()); }

// 8 upper-case hexadecimal digits, most significant first.
RawUTF8 CardinalToHex(uint32_t value);
// CardinalToHex(crc32c(0, text)).
RawUTF8 Crc32cUTF8ToHex(std::string_view text);

// ---------------------------------------------------------------------------------------------
// SHA-256 and HMAC-SHA256

// Incremental SHA-256 (FIPS 180-4). Not copyable; one context per caller.
class TSHA256 {
 public:
  TSHA256();  // ready for Update, as after Init
  ~TSHA256();
  TSHA256(const TSHA256&) = delete;
  TSHA256& operator=(const TSHA256&) = delete;

  void Init();
  void Update(const void* buffer, size_t length);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // Writes the digest; unless `noInit`, the context is made ready for a new hash.
  void Final(THash256& digest, bool noInit = false);
  // One-shot digest of a buffer (the context is re-initialised first).
  void Full(const void* buffer, size_t length, THash256& digest);

 private:
  evp_md_ctx_st* fCtx;  // owned
};

// HMAC (RFC 2104) over SHA-256. Init must be called before Update.
class THMAC_SHA256 {
 public:
  THMAC_SHA256();
  THMAC_SHA256(const void* key, size_t keyLength) : THMAC_SHA256() { Init(key, keyLength); }
  ~THMAC_SHA256();
  THMAC_SHA256(const THMAC_SHA256&) = delete;
  THMAC_SHA256& operator=(const THMAC_SHA256&) = delete;

  void Init(const void* key, size_t keyLength);
  void Update(const void* buffer, size_t length);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // Writes the digest; unless `noInit`, the key state is wiped (Init again before reuse).
  void Done(THash256& digest, bool noInit = false);

 private:
  evp_mac_ctx_st* fCtx = nullptr;  // owned; keyed by Init
};

// SHA-256 of the bytes of `text` as 64 lower-case hexadecimal characters.
RawUTF8 SHA256(std::string_view text);
// The 32 bytes as 64 lower-case hexadecimal characters, first byte first.
RawUTF8 SHA256DigestToString(const THash256& digest);

void HMAC_SHA256(std::string_view key, std::string_view message, THash256& digest);
void HMAC_SHA256(const void* key, size_t keyLength, const void* message, size_t messageLength,
                 THash256& digest);

// PBKDF2 (RFC 8018) with HMAC-SHA256, one 32-byte block; `count` below 1 counts as 1.
void PBKDF2_HMAC_SHA256(std::string_view password, std::string_view salt, uint32_t count,
                        THash256& digest);

// ---------------------------------------------------------------------------------------------
// AES and the random generator

// AES block cipher on 16-byte blocks (ECB steps; chaining modes are the caller's business).
class TAES {
 public:
  TAES();
  ~TAES();
  TAES(const TAES&) = delete;
  TAES& operator=(const TAES&) = delete;

  // `bits` is 128, 192 or 256; false for any other size or a library failure.
  bool EncryptInit(const void* key, int bits);
  bool DecryptInit(const void* key, int bits);
  void Encrypt(const THash128& in, THash128& out);
  void Decrypt(const THash128& in, THash128& out);
  // Wipes the key schedule; Init again before reuse.
  void Done();
  bool Initialized() const { return fInitialized; }

 private:
  evp_cipher_ctx_st* fCtx;  // owned
  bool fInitialized = false;
};

// A TAES context guarded by its own lock.
class TAESLocked {
 public:
  virtual ~TAESLocked() = default;

 protected:
  TAES fAES;               // guarded by fLock
  mutable std::mutex fLock;
};

// AES-256 in counter mode, keyed from the kernel's random source (getrandom) through
// PBKDF2-HMAC-SHA256, re-seeded after fSeedAfterBytes bytes. Thread-safe.
class TAESPRNG : public TAESLocked {
 public:
  // `seedPBKDF2Rounds` and `seedAfterBytes` as the process-wide instance uses them by default.
  explicit TAESPRNG(int32_t seedPBKDF2Rounds = 256, int32_t seedAfterBytes = 1048576);
  ~TAESPRNG() override;

  // The process-wide generator, created on first use (concurrent first callers get the same).
  static TAESPRNG& Main();

  // Gathers fresh entropy and re-keys the generator.
  void Seed();
  void FillRandom(THash128& block);
  void FillRandom(void* buffer, size_t length);
  // `length` random bytes.
  RawUTF8 FillRandom(size_t length);

  // 272 bytes (or `length`) of entropy from the kernel's random source, mixed with
  // HMAC-SHA256 digests of process, thread and clock values.
  static RawUTF8 GetEntropy(size_t length);

  uint64_t TotalBytes() const;

 private:
  void IncrementCounter();  // REQUIRES: fLock held

  THash128 fCTR{};                 // counter block; guarded by fLock
  int64_t fBytesSinceSeed = 0;     // guarded by fLock
  int32_t fSeedAfterBytes;
  int32_t fSeedPBKDF2Rounds;
  uint64_t fTotalBytes = 0;        // guarded by fLock
};

}  // namespace tarkun
