// The cipher protecting every secret in the data file, and random values.
// All functions are free of shared state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

// Put in front of every clear text before encryption. Decryption only drops
// the first 32 bytes, so values written with another 32-character prefix
// still decrypt.
inline constexpr std::string_view kCipherPrefix = "Vorn/Link:cipher-prefix#2F8c4Q1z";
static_assert(kCipherPrefix.size() == 32);

// AES (16/24/32-byte key) in CFB mode with 128-bit feedback over the Base64
// of kCipherPrefix + text. Result: 16-byte IV followed by the enciphered
// bytes (raw bytes, not text).
Result<std::string> Encrypt(std::string_view key, std::string_view text);
// Inverse of Encrypt. Errors: bad key length, "ciphertext too short",
// Base64 decoding errors. A wrong key yields an error or wrong text.
Result<std::string> Decrypt(std::string_view key, std::string_view value);

// Random text of `length` (>= 2) characters from the 82-character pool,
// always holding at least one digit and one special character. "" when the
// length is below 2 or the random source fails.
std::string GenerateRand(int length);
// 36-character upper-case hex id (8-4-4-4-12), or "" if the random source fails.
std::string PseudoUuid();
// `n` bytes from the secure random source.
Result<std::string> RandomBytes(size_t n);

// Base64 helpers (standard and URL-safe alphabets, with padding). Decoding
// skips line breaks and fails with "illegal base64 data at input byte N".
std::string Base64Encode(std::string_view bytes, bool urlSafe = false);
Result<std::string> Base64Decode(std::string_view text, bool urlSafe = false);

}  // namespace vl
