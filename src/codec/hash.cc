/*
 * Hashes bytes with SHA-1 through OpenSSL's one-shot EVP_Digest and returns the digest as URL-safe
 * Base64, or an empty string when hashing fails.
 */
#include "codec/hash.h"

#include <openssl/evp.h>

#include "util/crypto.h"

namespace vl::detail {

std::string Sha1UrlBase64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr) != 1) return "";
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len), /*urlSafe=*/true);
}

}  // namespace vl::detail
