/*
 * Implements the cipher, Base64 and random helpers declared in util/crypto.h. Encrypt
 * Base64-encodes kCipherPrefix plus the text, enciphers that with AES-CFB under a fresh random IV,
 * and returns the IV followed by the cipher bytes. Decrypt undoes these steps in reverse order.
 * Random bytes come from OpenSSL, with the kernel's getrandom as a second source. GenerateRand and
 * its shuffle draw indices by rejection sampling, so each candidate is equally likely.
 */
#include "util/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <memory>

#include "base/strings.h"
#include "log/log.h"

namespace vl {
namespace {

// The AES block size. Encrypt writes this many IV bytes in front of its output, and Decrypt splits
// off the same count.
constexpr size_t kIvSize = 16;
// Indexed by 6-bit values 0 to 63. The two alphabets differ only in their last two characters.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// GenerateRand draws its first forced character from here and its second from kSpecials, before
// the shuffle.
constexpr std::string_view kDigits = "0123456789";
// The slash appears twice on purpose: the character classes are fixed.
constexpr std::string_view kSpecials = "~=+%^*/()[]{}/!@#$?|";
// Letters, digits and kSpecials together make 26 + 26 + 10 + 20 = 82, with the slash counted twice
// here as well.
constexpr std::string_view kPool =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~=+%^*/()[]{}/!@#$?|";
static_assert(kPool.size() == 82);

// Appends the text of the earliest error queued by OpenSSL on this thread to the label. When the
// queue is empty, it returns the label alone.
std::string OpenSslError(const char* what) {
  const unsigned long code = ERR_get_error();
  char buf[256];
  if (code == 0) return what;
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The key length alone picks the AES variant. Any other length yields nullptr, which Encrypt and
// Decrypt turn into InvalidKeySize before doing any work.
const EVP_CIPHER* CipherFor(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

// AES-CFB with 128-bit feedback over `in`; a stream mode, so the output is
// exactly as long as the input.
Result<std::string> Cfb(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv,
                        std::string_view in, bool encrypt) {
  // The context is freed on every return path, including the failure returns below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(OpenSslError("cipher context"));
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1) {
    return Fail(OpenSslError("cipher init"));
  }
  // Room for an extra block is reserved, then the string is cut to the n + tail bytes that OpenSSL
  // reports as written.
  std::string out(in.size() + EVP_MAX_BLOCK_LENGTH, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return Fail(OpenSslError("cipher"));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

Error InvalidKeySize(size_t n) {
  return Error(Sprintf("crypto/aes: invalid key size %zu", n), ErrorKind::kInvalidArgument);
}

// Fills buf from the secure random source (OpenSSL, else the kernel).
bool FillRandom(unsigned char* buf, size_t n) {
  // getrandom is tried only when OpenSSL fails. Its loop continues across short reads, and a
  // return of zero or below gives up.
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return true;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A uniform draw from [0, n), rejecting the biased top of the 32-bit range.
bool Uniform(uint32_t n, uint32_t& out) {
  // Example n = 82: UINT32_MAX % 82 is 77, so limit is 4294967218 = 82 × 52377649. Draws at or
  // above it are redrawn, which leaves exactly 52377649 raw values for each residue.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v;
    if (!FillRandom(reinterpret_cast<unsigned char*>(&v), sizeof v)) return false;
    if (v < limit) {
      out = v % n;
      return true;
    }
  }
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (!FillRandom(reinterpret_cast<unsigned char*>(out.data()), n)) {
    return Fail(OpenSslError("crypto/rand: cannot read random bytes"));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, bool urlSafe) {
  const char* alpha = urlSafe ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Four characters are reserved per started group of three bytes, so 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += rest == 2 ? alpha[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict padded decoding with Go's error offsets; line breaks are skipped.
Result<std::string> Base64Decode(std::string_view src, bool urlSafe) {
  int8_t map[256];
  std::fill(std::begin(map), std::end(map), int8_t{-1});
  const char* alpha = urlSafe ? kUrlAlphabet : kStdAlphabet;
  // Every other byte stays -1, which the loop below treats as either padding or an illegal
  // character.
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  auto corrupt = [](size_t at) {
    return Fail(Sprintf("illegal base64 data at input byte %zu", at), ErrorKind::kParse);
  };

  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    uint32_t quantum[4] = {0, 0, 0, 0};
    size_t j = 0;      // characters read into this quantum
    size_t have = 4;   // characters of data in it (less when padded)
    bool end = false;
    while (j < 4) {
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      // Input that ends between quanta (j == 0) finishes the decode; input that ends inside a
      // quantum is an error.
      if (si == src.size()) {
        if (j == 0) break;
        return corrupt(si - j);
      }
      const char c = src[si++];
      const int8_t v = map[static_cast<unsigned char>(c)];
      if (v >= 0) {
        quantum[j++] = static_cast<uint32_t>(v);
        continue;
      }
      if (c != '=') return corrupt(si - 1);
      // Padding: only in the last two places of a quantum.
      if (j < 2) return corrupt(si - 1);
      // After two data characters a second '=' must follow, possibly after line breaks. After
      // three data characters, one '=' is enough.
      if (j == 2) {
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      // Only line breaks may follow the padding.
      if (si < src.size()) return corrupt(si);
      // Two data characters carry one byte and three carry two, which the appends below honour.
      have = j;
      end = true;
      break;
    }
    if (j == 0) break;
    // The four 6-bit values form 24 bits, and the top byte is written first.
    const uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += static_cast<char>(v >> 16 & 0xFF);
    if (have > 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (have > 3) out += static_cast<char>(v & 0xFF);
    if (end) break;
  }
  return out;
}

// Example: a 4-byte text makes 36 clear bytes and 48 Base64 characters, so the output is 16 + 48 =
// 64 bytes, because CFB keeps the length.
Result<std::string> Encrypt(std::string_view key, std::string_view text) {
  std::string clear(kCipherPrefix);
  clear += text;
  const std::string encoded = Base64Encode(clear);
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return Fail(InvalidKeySize(key.size()));
  // A fresh IV is drawn for each call, so the same text and key give different output each time.
  auto iv = RandomBytes(kIvSize);
  if (!iv) return Fail(iv.error());
  auto body = Cfb(cipher, key, *iv, encoded, /*encrypt=*/true);
  if (!body) return Fail(body.error());
  return *iv + *body;
}

Result<std::string> Decrypt(std::string_view key, std::string_view value) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return Fail(InvalidKeySize(key.size()));
  // A value of exactly 16 bytes passes this check, and its empty body decodes to empty text.
  if (value.size() < kIvSize) return Fail("ciphertext too short", ErrorKind::kInvalidArgument);
  // The first 16 bytes are the IV that Encrypt put in front; the rest is the enciphered Base64.
  auto encoded = Cfb(cipher, key, value.substr(0, kIvSize), value.substr(kIvSize), /*encrypt=*/false);
  if (!encoded) return Fail(encoded.error());
  auto clear = Base64Decode(*encoded);
  if (!clear) return Fail(clear.error());
  // The prefix is not compared: only its length matters.
  if (clear->size() < kCipherPrefix.size()) return *clear;
  return clear->substr(kCipherPrefix.size());
}

std::string GenerateRand(int length) {
  // Two places are needed, one for the forced digit and one for the forced special character.
  if (length < 2) return "";
  std::string out(static_cast<size_t>(length), '\0');
  auto pick = [](std::string_view cls, char& c) {
    uint32_t i;
    if (!Uniform(static_cast<uint32_t>(cls.size()), i)) return false;
    c = cls[i];
    return true;
  };
  // Positions 0 and 1 hold the forced classes, and the rest come from the whole pool. Any failed
  // draw returns "".
  if (!pick(kDigits, out[0]) || !pick(kSpecials, out[1])) return "";
  for (size_t i = 2; i < out.size(); ++i) {
    if (!pick(kPool, out[i])) return "";
  }
  // A Fisher-Yates shuffle moves the forced characters to uniformly random positions, with j drawn
  // from [0, i].
  for (size_t i = out.size() - 1; i > 0; --i) {
    uint32_t j;
    if (!Uniform(static_cast<uint32_t>(i + 1), j)) return "";
    std::swap(out[i], out[j]);
  }
  return out;
}

std::string PseudoUuid() {
  auto b = RandomBytes(16);
  if (!b) {
    Log(kDebug, b.error().Text(), Echo::kConsole);
    return "";
  }
  // The 16 bytes are printed as 32 hex digits in 8-4-4-4-12 groups; no version or variant bits are
  // set.
  const auto* u = reinterpret_cast<const unsigned char*>(b->data());
  return Sprintf("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1], u[2],
                 u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

}  // namespace vl
