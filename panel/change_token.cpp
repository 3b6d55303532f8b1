#include "panel/change_token.h"

#include <sodium.h>

#include <array>

namespace panel {

namespace {

// What the keyed hash is taken over: the secret alone makes the token, the words only say
// what it is for.
constexpr std::string_view TOKEN_PURPOSE = "velvaRoNix panel change";

}  // namespace

std::string make_change_token() {
  if (sodium_init() < 0) return std::string();
  std::array<unsigned char, crypto_generichash_KEYBYTES> secret;
  randombytes_buf(secret.data(), secret.size());
  std::array<unsigned char, 32> hash;
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(TOKEN_PURPOSE.data()),
                     TOKEN_PURPOSE.size(), secret.data(), secret.size());
  // The secret has done its work: nothing else is ever made from it.
  sodium_memzero(secret.data(), secret.size());
  std::array<char, 2 * 32 + 1> hex;
  sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
  return std::string(hex.data(), 2 * hash.size());
}

bool is_change_token(std::string_view expected, std::string_view given) {
  // The length is no secret (every token has 64 digits); the digits are compared without
  // an early end, so the time taken tells nothing about how many were right.
  if (expected.empty() || given.size() != expected.size()) return false;
  return sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace panel
