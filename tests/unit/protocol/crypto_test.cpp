/*
 * Checks the HKDF-SHA-256 helper against the RFC 5869 vectors, confirms that an empty salt derives
 * the same key as 32 zero bytes, and checks the LAN probe value against a direct SHA-256 over the
 * label followed by the token. Each test calls the crypto functions directly and compares
 * lowercase hex from to_hex, so a failure prints both sides in readable form.
 */
#include "protocol/crypto.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "protocol/labels.hpp"

namespace qb {
namespace {

using test::byte_range;
using test::from_hex;

// One HKDF vector. The expected string holds 64 hex digits, so the comparison also pins the output
// length at 32 bytes.
struct HkdfCase {
  const char* name;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> ikm;
  std::vector<std::uint8_t> info;
  const char* first_32_bytes_of_okm;
};

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256). Case 2 has an 80-byte
// salt, longer than the HMAC block; case 3 an empty salt and info.
TEST(Hkdf, MatchesRfc5869TestCases) {
  const HkdfCase cases[] = {
      {"basic", byte_range(0x00, 13), std::vector<std::uint8_t>(22, 0x0b), byte_range(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {"long inputs", byte_range(0x60, 80), byte_range(0x00, 80), byte_range(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
      {"empty salt and info",
       {},
       std::vector<std::uint8_t>(22, 0x0b),
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto okm = hkdf_sha256(c.salt, c.ikm, c.info);
    // ASSERT rather than EXPECT, because the line below dereferences the optional and would be
    // undefined on an empty one.
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(to_hex(*okm), c.first_32_bytes_of_okm);
  }
}

// HMAC pads a short key with zero bytes up to its block size, so an empty salt and 32 zero bytes
// must yield the same key. PhoneHalf in the end-to-end tests relies on this when it substitutes
// zeros for an empty token.
TEST(Hkdf, EmptySaltEqualsThirtyTwoZeroBytes) {
  const auto ikm = byte_range(0x21, 32);
  const auto info = byte_range(0x41, 16);
  const std::vector<std::uint8_t> zeros(32, 0);
  EXPECT_EQ(*hkdf_sha256({}, ikm, info), *hkdf_sha256(zeros, ikm, info));
}

TEST(LanProbeValue, IsSixteenHexDigitsOfTheLabelledTokenHash) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // Computed with a second SHA-256 implementation over label || token.
  const std::string input = std::string(labels::kLanProbe) + token;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Only the first 8 digest bytes are kept, and they become 16 hex digits, which the length and
  // character checks below require.
  const std::string expected = to_hex(ByteView(digest, 8));

  const std::string value = lan_probe_value(token);
  EXPECT_EQ(value, expected);
  EXPECT_EQ(value.size(), 16u);
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A different token must change the value, so the function cannot be ignoring its input.
  EXPECT_NE(lan_probe_value("fedcba9876543210fedcba9876543210"), value);
}

}  // namespace
}  // namespace qb
