// Hashes, checksums and the AES-based random generator. The cryptography is OpenSSL's; only
// the checksums (CRC-32C tables, Hash32) and the generator's construction are written here.
#include "core/hashes.h"

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
// Defined only on x86 targets; it enables the processor check and the instruction routine, while
// other targets build crc32csse42 as a call to the table routine and Crc32cHasSSE42 answers false.
#define TARKUN_CRC32C_X86 1
#endif

namespace tarkun {

namespace {

// ---------------------------------------------------------------------------------------------
// CRC-32C tables for slicing by 8: table 0 is the byte-wise table of the reflected polynomial;
// table k advances a byte k more positions through the register. Generated at compile time so
// that crc32c is usable during static initialisation of other units.
constexpr uint32_t kCrc32cPolynomial = 0x82F63B78;

// Wraps the eight tables in a struct so that the constexpr generator can return them by value.
struct TCrc32cTables {
  uint32_t T[8][256];
};

// Table 0 runs each byte value through eight reflected shift steps; each later table feeds one
// entry of the previous table through table 0 once more, which is the effect of one extra zero
// byte. The entry for byte 0 stays 0 in every table.
constexpr TCrc32cTables MakeCrc32cTables() {
  TCrc32cTables tables{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ ((crc & 1) ? kCrc32cPolynomial : 0);
    tables.T[0][i] = crc;
  }
  for (int k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t previous = tables.T[k - 1][i];
      tables.T[k][i] = (previous >> 8) ^ tables.T[0][previous & 0xFF];
    }
  return tables;
}

constexpr TCrc32cTables kCrc32c = MakeCrc32cTables();

// Copying through memcpy allows unaligned addresses, and the swap on big-endian hosts makes every
// word read in little-endian order, so checksums match across hosts.
inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap32(value);
#endif
  return value;
}

inline void StoreLE32(uint8_t* p, uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap32(value);
#endif
  std::memcpy(p, &value, 4);
}

// One raw CRC-32C step over a 32-bit little-endian word (no inversion).
inline uint32_t Crc32cWord(uint32_t crc, uint32_t word) {
  // The lowest byte of the word still has three more bytes to pass through the register, so it
  // takes table 3; the highest byte takes table 0.
  uint32_t c = crc ^ word;
  return kCrc32c.T[3][c & 0xFF] ^ kCrc32c.T[2][(c >> 8) & 0xFF] ^ kCrc32c.T[1][(c >> 16) & 0xFF] ^
         kCrc32c.T[0][c >> 24];
}

// crc32c starts on this resolver, which installs the routine the processor supports; the
// pointer is constant-initialised so that early callers never meet a null function.
uint32_t Crc32cResolve(uint32_t crc, const void* buffer, size_t length);
// Relaxed order is enough because the pointer is the only shared value: a racing caller sees
// either the resolver or the chosen routine, and both give the same result.
std::atomic<THasher> gCrc32c{&Crc32cResolve};

uint32_t Crc32cResolve(uint32_t crc, const void* buffer, size_t length) {
  // Several threads may resolve at once; each stores the same choice, so the race only repeats
  // work.
  THasher chosen = Crc32cHasSSE42() ? &crc32csse42 : &crc32cfast;
  gCrc32c.store(chosen, std::memory_order_relaxed);
  return chosen(crc, buffer, length);
}

}  // namespace

// Taking the address with a THasher target selects the (crc, buffer, length) overload, so calls go
// through the same dispatch as crc32c.
THasher DefaultHasher = &crc32c;

bool Crc32cHasSSE42() {
#ifdef TARKUN_CRC32C_X86
  // The CPU model may not be initialised yet when a static initialiser hashes something.
  static const bool hasSSE42 = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2"));
  return hasSSE42;
#else
  return false;
#endif
}

uint32_t crc32c(uint32_t crc, const void* buffer, size_t length) {
  // The first call lands in Crc32cResolve; later calls go straight to the routine it stored.
  return gCrc32c.load(std::memory_order_relaxed)(crc, buffer, length);
}

uint32_t crc32cfast(uint32_t crc, const void* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return crc;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  crc = ~crc;
  // Single bytes are processed until p sits on an 8-byte boundary, so the main loop reads whole
  // aligned words.
  while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    crc = kCrc32c.T[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    length--;
  }
  while (length >= 8) {
    // Only the first word is XORed with the 32-bit register. Its lowest byte still has seven bytes
    // to pass, so it takes table 7, and the last byte of the high word takes table 0.
    uint32_t low = LoadLE32(p) ^ crc;
    uint32_t high = LoadLE32(p + 4);
    crc = kCrc32c.T[7][low & 0xFF] ^ kCrc32c.T[6][(low >> 8) & 0xFF] ^
          kCrc32c.T[5][(low >> 16) & 0xFF] ^ kCrc32c.T[4][low >> 24] ^ kCrc32c.T[3][high & 0xFF] ^
          kCrc32c.T[2][(high >> 8) & 0xFF] ^ kCrc32c.T[1][(high >> 16) & 0xFF] ^
          kCrc32c.T[0][high >> 24];
    p += 8;
    length -= 8;
  }
  // Up to seven remaining bytes go through the byte-wise table.
  while (length > 0) {
    crc = kCrc32c.T[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    length--;
  }
  return ~crc;
}

#ifdef TARKUN_CRC32C_X86
__attribute__((target("sse4.2"))) uint32_t crc32csse42(uint32_t crc, const void* buffer,
                                                        size_t length) {
  if (buffer == nullptr || length == 0) return crc;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  crc = ~crc;
  while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    crc = _mm_crc32_u8(crc, *p++);
    length--;
  }
#if defined(__x86_64__)
  // The 64-bit instruction leaves the 32-bit CRC zero-extended in the register, so the truncation
  // below loses nothing.
  uint64_t crc64 = crc;
  while (length >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    crc64 = _mm_crc32_u64(crc64, word);
    p += 8;
    length -= 8;
  }
  crc = static_cast<uint32_t>(crc64);
#endif
  // On 32-bit x86 the 64-bit loop is absent and this loop takes every whole word.
  while (length >= 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    crc = _mm_crc32_u32(crc, word);
    p += 4;
    length -= 4;
  }
  while (length > 0) {
    crc = _mm_crc32_u8(crc, *p++);
    length--;
  }
  return ~crc;
}
#else
uint32_t crc32csse42(uint32_t crc, const void* buffer, size_t length) {
  return crc32cfast(crc, buffer, length);
}
#endif

void crcblock(THash128& crc, const THash128& data) {
  // Each of the four words is loaded and stored little-endian, so the mixed block is the same on
  // any host byte order.
  for (int i = 0; i < 16; i += 4) StoreLE32(&crc[i], Crc32cWord(LoadLE32(&crc[i]), LoadLE32(&data[i])));
}

uint32_t crc32zlib(uint32_t crc, const void* buffer, size_t length) {
  if (buffer == nullptr) return crc;
  const Bytef* p = static_cast<const Bytef*>(buffer);
  uLong value = crc;
  // zlib takes a uInt length: feed huge buffers in 1 GiB pieces.
  while (length > 0) {
    // A 3 GiB buffer, for example, is fed as three 1 GiB pieces, with the running value carried
    // between them. A zero length skips the loop and returns crc unchanged.
    uInt piece = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
    value = ::crc32(value, p, piece);
    p += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(value);
}

// s1 sums the words and s2 sums s1 after each word. For 21 bytes this gives one 16-byte block
// (four words), then (21 & 15) >> 2 = 1 word, then 21 & 3 = 1 tail byte.
uint32_t Hash32(const void* buffer, size_t length) {
  if (buffer == nullptr) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  uint32_t s1 = 0, s2 = 0;
  for (size_t blocks = length >> 4; blocks > 0; blocks--) {
    s1 += LoadLE32(p);
    s2 += s1;
    s1 += LoadLE32(p + 4);
    s2 += s1;
    s1 += LoadLE32(p + 8);
    s2 += s1;
    s1 += LoadLE32(p + 12);
    s2 += s1;
    p += 16;
  }
  for (size_t words = (length & 15) >> 2; words > 0; words--) {
    s1 += LoadLE32(p);
    s2 += s1;
    p += 4;
  }
  // The one to three tail bytes are added to s1 as a little-endian partial word. Only the single
  // s2 += s1 after the switch counts them in s2, and that step runs even when there is no tail.
  switch (length & 3) {
    case 1:
      s1 += p[0];
      break;
    case 2:
      s1 += p[0] | (uint32_t(p[1]) << 8);
      break;
    case 3:
      s1 += (p[0] | (uint32_t(p[1]) << 8)) + (uint32_t(p[2]) << 16);
      break;
  }
  s2 += s1;
  // Empty input leaves both sums at 0, so the result is 0, as for a null buffer.
  return s1 ^ (s2 << 16);
}

RawUTF8 CardinalToHex(uint32_t value) {
  char text[9];
  // The buffer holds the 8 digits plus the terminator that snprintf writes; the string is built
  // from the digits only.
  std::snprintf(text, sizeof text, "%08X", value);
  return RawUTF8(text, 8);
}

RawUTF8 Crc32cUTF8ToHex(std::string_view text) { return CardinalToHex(crc32c(0, text)); }

// ---------------------------------------------------------------------------------------------
// SHA-256 and HMAC

namespace {

[[noreturn]] void RaiseCrypto(const char* what) {
  throw ESecurityException(std::string(what) + " failed in the crypto library");
}

EVP_MAC* HmacAlgorithm() {
  // Fetched once and kept: the algorithm object is immutable and shared by every context.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // A failed fetch leaves the static null, and it is never fetched again, so every later call
  // throws.
  if (mac == nullptr) RaiseCrypto("EVP_MAC_fetch(HMAC)");
  return mac;
}

}  // namespace

// The constructor runs Init, so a new context accepts Update at once.
TSHA256::TSHA256() : fCtx(EVP_MD_CTX_new()) {
  if (fCtx == nullptr) RaiseCrypto("EVP_MD_CTX_new");
  Init();
}

TSHA256::~TSHA256() { EVP_MD_CTX_free(fCtx); }

void TSHA256::Init() {
  if (EVP_DigestInit_ex(fCtx, EVP_sha256(), nullptr) != 1) RaiseCrypto("SHA256 Init");
}

void TSHA256::Update(const void* buffer, size_t length) {
  if (length == 0) return;
  if (EVP_DigestUpdate(fCtx, buffer, length) != 1) RaiseCrypto("SHA256 Update");
}

void TSHA256::Final(THash256& digest, bool noInit) {
  unsigned int size = 0;
  // The size check makes sure all 32 bytes of the digest were written before it is used.
  if (EVP_DigestFinal_ex(fCtx, digest.data(), &size) != 1 || size != digest.size())
    RaiseCrypto("SHA256 Final");
  if (!noInit) Init();
}

// Init first drops any data left by an earlier unfinished hash.
void TSHA256::Full(const void* buffer, size_t length, THash256& digest) {
  Init();
  Update(buffer, length);
  Final(digest);
}

THMAC_SHA256::THMAC_SHA256() {
  fCtx = EVP_MAC_CTX_new(HmacAlgorithm());
  if (fCtx == nullptr) RaiseCrypto("EVP_MAC_CTX_new");
}

THMAC_SHA256::~THMAC_SHA256() { EVP_MAC_CTX_free(fCtx); }

void THMAC_SHA256::Init(const void* key, size_t keyLength) {
  // A null key would mean "keep the previous key" to the library: an empty key must still be a
  // real (empty) key.
  static const unsigned char kNoKey = 0;
  // The array is writable because the parameter constructor takes a char pointer. A size of 0 lets
  // the library measure the string itself.
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_end()};
  const unsigned char* k = keyLength ? static_cast<const unsigned char*>(key) : &kNoKey;
  if (EVP_MAC_init(fCtx, k, keyLength, params) != 1) RaiseCrypto("HMAC Init");
}

void THMAC_SHA256::Update(const void* buffer, size_t length) {
  if (length == 0) return;
  if (EVP_MAC_update(fCtx, static_cast<const unsigned char*>(buffer), length) != 1)
    RaiseCrypto("HMAC Update");
}

void THMAC_SHA256::Done(THash256& digest, bool noInit) {
  size_t size = 0;
  // The size check confirms a full 32-byte tag was written.
  if (EVP_MAC_final(fCtx, digest.data(), &size, digest.size()) != 1 || size != digest.size())
    RaiseCrypto("HMAC Done");
  if (!noInit) {
    // Drop the keyed state so that no key material outlives the computation.
    EVP_MAC_CTX_free(fCtx);
    fCtx = EVP_MAC_CTX_new(HmacAlgorithm());
    if (fCtx == nullptr) RaiseCrypto("EVP_MAC_CTX_new");
  }
}

RawUTF8 SHA256DigestToString(const THash256& digest) {
  static const char kHex[] = "0123456789abcdef";
  RawUTF8 text(64, '\0');
  for (size_t i = 0; i < digest.size(); i++) {
    // The high nibble is written first; byte 0xA5, for example, becomes "a5".
    text[i * 2] = kHex[digest[i] >> 4];
    text[i * 2 + 1] = kHex[digest[i] & 15];
  }
  return text;
}

RawUTF8 SHA256(std::string_view text) {
  // One-shot: password hashes and challenges are short, so a context per call would cost more
  // than the hash itself.
  THash256 digest;
  unsigned int size = 0;
  // Builds a temporary digest context inside the library call, so no TSHA256 object is needed.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size())
    RaiseCrypto("SHA256");
  return SHA256DigestToString(digest);
}

void HMAC_SHA256(const void* key, size_t keyLength, const void* message, size_t messageLength,
                 THash256& digest) {
  THMAC_SHA256 hmac(key, keyLength);
  hmac.Update(message, messageLength);
  hmac.Done(digest);
}

void HMAC_SHA256(std::string_view key, std::string_view message, THash256& digest) {
  HMAC_SHA256(key.data(), key.size(), message.data(), message.size(), digest);
}

void PBKDF2_HMAC_SHA256(std::string_view password, std::string_view salt, uint32_t count,
                        THash256& digest) {
  // The library takes the count and lengths as int, so count is clamped to the range 1 to
  // 0x7FFFFFFF.
  if (count < 1) count = 1;
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  static const unsigned char kEmpty = 0;
  // An empty salt still gets a non-null pointer, paired with length 0.
  const unsigned char* s = salt.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(salt.data());
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), s,
                        static_cast<int>(salt.size()), static_cast<int>(count), EVP_sha256(),
                        static_cast<int>(digest.size()), digest.data()) != 1)
    RaiseCrypto("PBKDF2_HMAC_SHA256");
}

// ---------------------------------------------------------------------------------------------
// AES

TAES::TAES() : fCtx(EVP_CIPHER_CTX_new()) {
  if (fCtx == nullptr) RaiseCrypto("EVP_CIPHER_CTX_new");
}

TAES::~TAES() { EVP_CIPHER_CTX_free(fCtx); }

namespace {
// Any key size other than 128, 192 or 256 gives null, which makes both Init methods answer false.
const EVP_CIPHER* AesEcb(int bits) {
  switch (bits) {
    case 128:
      return EVP_aes_128_ecb();
    case 192:
      return EVP_aes_192_ecb();
    case 256:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}
}  // namespace

bool TAES::EncryptInit(const void* key, int bits) {
  const EVP_CIPHER* cipher = AesEcb(bits);
  // Padding is turned off so that each 16-byte update returns exactly 16 bytes. A failure at any
  // step leaves fInitialized false, and later Encrypt or Decrypt calls throw.
  fInitialized = cipher != nullptr &&
                 EVP_EncryptInit_ex(fCtx, cipher, nullptr,
                                    static_cast<const unsigned char*>(key), nullptr) == 1 &&
                 EVP_CIPHER_CTX_set_padding(fCtx, 0) == 1;
  return fInitialized;
}

bool TAES::DecryptInit(const void* key, int bits) {
  const EVP_CIPHER* cipher = AesEcb(bits);
  fInitialized = cipher != nullptr &&
                 EVP_DecryptInit_ex(fCtx, cipher, nullptr,
                                    static_cast<const unsigned char*>(key), nullptr) == 1 &&
                 EVP_CIPHER_CTX_set_padding(fCtx, 0) == 1;
  return fInitialized;
}

void TAES::Encrypt(const THash128& in, THash128& out) {
  int size = 0;
  // Raises when no Init succeeded, or when the library returns anything but one full block.
  if (!fInitialized || EVP_EncryptUpdate(fCtx, out.data(), &size, in.data(), 16) != 1 || size != 16)
    RaiseCrypto("AES Encrypt");
}

void TAES::Decrypt(const THash128& in, THash128& out) {
  int size = 0;
  if (!fInitialized || EVP_DecryptUpdate(fCtx, out.data(), &size, in.data(), 16) != 1 || size != 16)
    RaiseCrypto("AES Decrypt");
}

// After the reset, Encrypt and Decrypt throw until a new Init succeeds.
void TAES::Done() {
  EVP_CIPHER_CTX_reset(fCtx);
  fInitialized = false;
}

// ---------------------------------------------------------------------------------------------
// Random generator

namespace {

// Reads `length` bytes from the kernel's random source; false when it cannot be read at all.
bool ReadKernelRandom(uint8_t* buffer, size_t length) {
  while (length > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances and asks again for the
    // rest. EINTR retries; any other error leaves the remainder to the device.
    ssize_t got = getrandom(buffer, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    buffer += got;
    length -= static_cast<size_t>(got);
  }
  if (length == 0) return true;
  // Kernels without getrandom still have the device.
  FILE* device = std::fopen("/dev/urandom", "rb");
  if (device == nullptr) return false;
  // Only the bytes not yet filled are read from the device, into the advanced buffer.
  size_t got = std::fread(buffer, 1, length, device);
  std::fclose(device);
  return got == length;
}

}  // namespace

// Seeding in the constructor makes the generator usable at once; it throws when no kernel entropy
// can be read.
TAESPRNG::TAESPRNG(int32_t seedPBKDF2Rounds, int32_t seedAfterBytes)
    : fSeedAfterBytes(seedAfterBytes), fSeedPBKDF2Rounds(seedPBKDF2Rounds) {
  Seed();
}

TAESPRNG::~TAESPRNG() {
  // The lock keeps the key wipe and counter wipe from overlapping a FillRandom in another thread.
  std::lock_guard<std::mutex> lock(fLock);
  fAES.Done();
  OPENSSL_cleanse(fCTR.data(), fCTR.size());
}

TAESPRNG& TAESPRNG::Main() {
  // Process-wide on purpose: session keys and nonces of every thread come from here. Never
  // destroyed, so that threads still running at exit can draw from it.
  static TAESPRNG* main = new TAESPRNG(256, 1048576);
  return *main;
}

RawUTF8 TAESPRNG::GetEntropy(size_t length) {
  // The string is sized first and filled in place through its data pointer.
  RawUTF8 entropy(length, '\0');
  uint8_t* out = reinterpret_cast<uint8_t*>(entropy.data());
  if (!ReadKernelRandom(out, length))
    throw ESecurityException("TAESPRNG.GetEntropy: the kernel random source is unavailable");
  // Mix in values that differ between processes, threads and calls, so that a weak kernel
  // source alone never decides the seed.
  static std::atomic<uint64_t> calls{0};
  // The salt holds wall and monotonic clocks, a per-process call counter, process and thread ids,
  // and the address of a local object, and it serves as the HMAC key.
  struct {
    int64_t wall, mono;
    uint64_t call;
    int64_t pid, tid;
    const void* stack;
  } salt = {std::chrono::system_clock::now().time_since_epoch().count(),
            std::chrono::steady_clock::now().time_since_epoch().count(),
            calls.fetch_add(1),
            getpid(),
            static_cast<int64_t>(syscall(SYS_gettid)),
            &entropy};
  THash256 digest{};
  // Each round keys a new HMAC with the salt and hashes the previous digest and the offset, giving
  // a 32-byte mask. For 272 bytes there are nine rounds, at offsets 0 to 256; only 16 bytes of the
  // last mask are used.
  for (size_t offset = 0; offset < length; offset += digest.size()) {
    THMAC_SHA256 hmac(&salt, sizeof salt);
    hmac.Update(digest.data(), digest.size());
    hmac.Update(&offset, sizeof offset);
    hmac.Done(digest);
    for (size_t i = 0; i < digest.size() && offset + i < length; i++) out[offset + i] ^= digest[i];
  }
  OPENSSL_cleanse(digest.data(), digest.size());
  return entropy;
}

void TAESPRNG::Seed() {
  // The first 256 bytes become the PBKDF2 password and the last 16 the salt.
  RawUTF8 entropy = GetEntropy(272);
  std::string_view password(entropy.data(), 256);
  THash128 salt;
  std::memcpy(salt.data(), entropy.data() + 256, 16);
  THash256 key;
  // Adds 0 to 7 rounds taken from the salt; for example, salt[0] = 0x2D with 256 rounds gives 5 +
  // 256 = 261 iterations.
  PBKDF2_HMAC_SHA256(password, std::string_view(reinterpret_cast<const char*>(salt.data()), 16),
                     (salt[0] & 7) + static_cast<uint32_t>(fSeedPBKDF2Rounds), key);
  {
    // Key derivation runs before the lock is taken, so other threads keep drawing with the old key
    // meanwhile.
    std::lock_guard<std::mutex> lock(fLock);
    if (!fAES.EncryptInit(key.data(), 256)) RaiseCrypto("TAESPRNG.Seed");
    // The salt is folded into the old counter, and the result is encrypted with the new key, so
    // the new start depends on both.
    crcblock(fCTR, salt);
    fAES.Encrypt(fCTR, fCTR);
    fBytesSinceSeed = 0;
  }
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(salt.data(), salt.size());
  OPENSSL_cleanse(entropy.data(), entropy.size());
}

void TAESPRNG::IncrementCounter() {
  for (int i = 0; i < 16; i += 4) {
    // The counter is four little-endian words, low word first. A carry moves on only when a word
    // wraps to 0; for example, word 0 = 0xFFFFFFFF becomes 0 and word 1 is incremented.
    uint32_t word = LoadLE32(&fCTR[i]) + 1;
    StoreLE32(&fCTR[i], word);
    if (word != 0) break;  // no carry into the next word
  }
}

void TAESPRNG::FillRandom(THash128& block) { FillRandom(block.data(), block.size()); }

void TAESPRNG::FillRandom(void* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return;
  bool reseed;
  {
    std::lock_guard<std::mutex> lock(fLock);
    // Seed takes fLock itself and std::mutex is not recursive, so the test is made under the lock
    // and Seed is called after it is released. The test runs once per call, so one large request
    // is never split by a reseed.
    reseed = fBytesSinceSeed > fSeedAfterBytes;
  }
  if (reseed) Seed();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  std::lock_guard<std::mutex> lock(fLock);
  THash128 block;
  while (length > 0) {
    fAES.Encrypt(fCTR, block);
    IncrementCounter();
    // A short last block uses only the bytes needed, and the rest of it is discarded.
    size_t take = length < 16 ? length : 16;
    std::memcpy(out, block.data(), take);
    out += take;
    length -= take;
    // Both counters grow by whole blocks; a 20-byte request, for example, uses two blocks and
    // counts 32 bytes.
    fBytesSinceSeed += 16;
    fTotalBytes += 16;
  }
  OPENSSL_cleanse(block.data(), block.size());
}

RawUTF8 TAESPRNG::FillRandom(size_t length) {
  RawUTF8 bytes(length, '\0');
  FillRandom(bytes.data(), length);
  return bytes;
}

uint64_t TAESPRNG::TotalBytes() const {
  // Read under the lock because FillRandom updates the value from other threads.
  std::lock_guard<std::mutex> lock(fLock);
  return fTotalBytes;
}

}  // namespace tarkun
