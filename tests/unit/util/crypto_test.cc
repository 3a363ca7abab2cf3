/*
 * Tests value encryption, where a value is a 16-byte vector followed by the cipher of the Base64
 * of a fixed prefix plus the text. Also tests the Base64 codec and the random password and id
 * generators. Decryption Base64-decodes the deciphered bytes, so a wrong key mostly surfaces as a
 * Base64 error.
 */
#include "util/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "support/pattern.h"

namespace vl {
namespace {

// 32 bytes, an AES-256 key. Its 16- and 24-byte prefixes serve as the AES-128 and AES-192 keys
// below.
const std::string kKey32 = "0123456789abcdef0123456789abcdef";

// Turns each pair of hex digits into one byte. A trailing odd digit is dropped.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(CryptoTest, EmptyTextIsTheVectorAndTheEncodedPrefix) {
  auto enc = Encrypt(kKey32, "");
  ASSERT_TRUE(enc);
  // The prefix alone Base64-encodes to 44 characters, and the 16-byte vector makes 60.
  EXPECT_EQ(enc->size(), 16u + 44u);
  auto dec = Decrypt(kKey32, *enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, "");
}

TEST(CryptoTest, RoundTripsWithEveryKeySize) {
  const std::string texts[] = {"p", "a longer secret with \xc3\xa9 and \n", std::string("\0\xff\x01", 3),
                               std::string(1000, 'z')};
  for (const std::string& key : {kKey32.substr(0, 16), kKey32.substr(0, 24), kKey32}) {
    for (const auto& text : texts) {
      auto enc = Encrypt(key, text);
      ASSERT_TRUE(enc);
      // No block padding is added: after the vector, the cipher is exactly as long as the Base64
      // text.
      EXPECT_EQ(enc->size(), 16 + Base64Encode(std::string(kCipherPrefix) + text).size());
      auto dec = Decrypt(key, *enc);
      ASSERT_TRUE(dec);
      EXPECT_EQ(*dec, text);
    }
  }
  // A fresh vector each time.
  EXPECT_NE(Encrypt(kKey32, "same").value(), Encrypt(kKey32, "same").value());
}

TEST(CryptoTest, DecryptsValuesMadeWithAnyPrefixOfTheRightLength) {
  // Made with the openssl command line: AES-256-CFB over the Base64 of
  // "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345" + "hello, world", IV 00..0f.
  const std::string value = FromHex("000102030405060708090a0b0c0d0e0f") +
                            FromHex("020896b1c48a6023530cef07d6e2cf6cdbd138e2eabed23bdfced8efb01576a32a1bb640"
                                    "4bcd60022dd9a515a7a32dfdae3b584dd35835d953276973");
  EXPECT_EQ(Decrypt(kKey32, value).value(), "hello, world");
  // AES-128, empty clear text.
  const std::string empty = FromHex("0f0e0d0c0b0a09080706050403020100") +
                            FromHex("26b7466b959383507fb9447d7a945ec5e3204ff324672bf111fad4bc66433f95bbacac08"
                                    "3b889b120887a28e");
  EXPECT_EQ(Decrypt(kKey32.substr(0, 16), empty).value(), "");
}

TEST(CryptoTest, Errors) {
  auto badKey = Encrypt("short", "x");
  ASSERT_FALSE(badKey);
  // The key size is checked first, so a 33-byte key is refused even with a 40-byte value to
  // decrypt.
  EXPECT_EQ(badKey.error().Text(), "crypto/aes: invalid key size 5");
  EXPECT_EQ(Decrypt(std::string(33, 'k'), std::string(40, 'x')).error().Text(), "crypto/aes: invalid key size 33");

  // Fewer than 16 bytes cannot hold the vector.
  auto tooShort = Decrypt(kKey32, std::string(15, 'x'));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().Text(), "ciphertext too short");
  // Just a vector: nothing to decipher, an empty text.
  EXPECT_EQ(Decrypt(kKey32, std::string(16, 'x')).value(), "");

  // A wrong key gives an error or other text, never the clear text or a crash.
  auto enc = Encrypt(kKey32, "secret");
  ASSERT_TRUE(enc);
  auto wrong = Decrypt("fedcba9876543210fedcba9876543210", *enc);
  // Deciphering with a wrong key yields noise that usually fails Base64 decoding. If it happens to
  // decode, it still must not match.
  if (wrong) EXPECT_NE(*wrong, "secret");
  else EXPECT_NE(wrong.error().Text().find("illegal base64 data at input byte"), std::string::npos);
}

TEST(CryptoTest, Base64LikeGo) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // The second argument picks the URL alphabet, with - and _ in place of + and /.
  EXPECT_EQ(Base64Encode("\xfb\xff", false), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", true), "-_8=");
  EXPECT_EQ(Base64Decode("Zm9vYg==").value(), "foob");
  // Carriage returns and newlines inside the input are skipped when decoding.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmE=").value(), "fooba");
  EXPECT_EQ(Base64Decode("-_8=", true).value(), "\xfb\xff");
  struct Case {
    const char* in;
    const char* error;
  };
  // Offsets name the first byte that breaks the format. In ab==x the padding closes the quantum,
  // so the stray x at byte 4 is reported. In -_8= the standard alphabet has no -, so byte 0 is
  // reported.
  const Case bad[] = {
      {"abc", "illegal base64 data at input byte 0"},  {"Zm9vY", "illegal base64 data at input byte 4"},
      {"a!==", "illegal base64 data at input byte 1"}, {"ab=c", "illegal base64 data at input byte 2"},
      {"a===", "illegal base64 data at input byte 1"}, {"ab==x", "illegal base64 data at input byte 4"},
      {"ab=", "illegal base64 data at input byte 3"},  {"-_8=", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : bad) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.error) << c.in;
  }
}

TEST(RandomTest, GenerateRandHoldsADigitAndASpecial) {
  // The specials hold / twice, so the pool has 26 + 26 + 10 + 19 = 81 distinct characters.
  const std::string digits = "0123456789", specials = "~=+%^*/()[]{}/!@#$?|";
  const std::string pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz" + digits + specials;
  std::set<char> seen;
  // 300 draws of 32 characters, 9600 in all, make it all but certain that each pool character
  // turns up.
  for (int i = 0; i < 300; ++i) {
    const std::string s = GenerateRand(32);
    ASSERT_EQ(s.size(), 32u);
    EXPECT_NE(s.find_first_of(digits), std::string::npos) << s;
    EXPECT_NE(s.find_first_of(specials), std::string::npos) << s;
    EXPECT_EQ(s.find_first_not_of(pool), std::string::npos) << s;
    seen.insert(s.begin(), s.end());
  }
  EXPECT_EQ(seen.size(), 81u);  // every character of the pool shows up ("/" is in it twice)
  const std::string two = GenerateRand(2);
  // Two characters leave room only for the required digit and special, in either order.
  EXPECT_TRUE((digits.find(two[0]) != std::string::npos && specials.find(two[1]) != std::string::npos) ||
              (digits.find(two[1]) != std::string::npos && specials.find(two[0]) != std::string::npos));
  // One character cannot hold both a digit and a special, so the result is empty.
  EXPECT_EQ(GenerateRand(1), "");
}

TEST(RandomTest, PseudoUuidForm) {
  const std::string a = PseudoUuid(), b = PseudoUuid();
  // Uppercase hex in the 8-4-4-4-12 grouping. No version or variant digit is required.
  EXPECT_TRUE(testing::FullMatch(a, "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vl
