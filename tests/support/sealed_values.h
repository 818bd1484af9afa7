// Key pairs and sealed values as a client makes them for the password service: libsodium's
// sealed boxes, keys and boxes as lower-case hexadecimal text. Header-only; namespace
// tarkun::test.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarkun::test {

struct TKeyPair {
  std::string Public, Private;  // 64 lower-case hexadecimal digits each
};

// A fresh key pair.
inline TKeyPair NewKeyPair() {
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk, sk);
  char hex[65];
  TKeyPair pair;
  pair.Public = sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
  pair.Private = sodium_bin2hex(hex, sizeof hex, sk, sizeof sk);
  return pair;
}

// `text` sealed to the public key given as hexadecimal text, as hexadecimal text.
inline std::string Seal(std::string_view text, const std::string& publicKeyHex) {
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  EXPECT_EQ(0, sodium_hex2bin(pk, sizeof pk, publicKeyHex.data(), publicKeyHex.size(), nullptr,
                              nullptr, nullptr));
  std::vector<unsigned char> box(text.size() + crypto_box_SEALBYTES);
  EXPECT_EQ(0, crypto_box_seal(box.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size(), pk));
  std::string hex(box.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), box.data(), box.size());
  hex.pop_back();
  return hex;
}

}  // namespace tarkun::test
