/*
 * Wraps libsodium's SHA-256 and HMAC-SHA-256 into the protocol's hashing helpers: a plain digest,
 * lower-case hex, a one-block HKDF and the LAN probe value. Each public function that hashes calls
 * ensure_sodium first, so callers need no separate setup call. The HMAC helper is internal and
 * reached only through hkdf_sha256. The HMAC state and the pseudorandom key are wiped with
 * sodium_memzero before the functions return.
 */
#include "protocol/crypto.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "protocol/labels.hpp"

namespace qb {

void ensure_sodium() {
  // The function-local static runs sodium_init once, even when first calls race, because C++
  // initialises local statics only once; later calls just read the flag.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

Sha256Digest sha256(ByteView data) {
  ensure_sodium();
  Sha256Digest digest;
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

std::string to_hex(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // Each byte gives two digits, high nibble first: 0x3a becomes "3a", so the output is exactly
    // twice the input length.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

namespace {

// HMAC-SHA-256 over the concatenation of up to two messages. libsodium's
// HMAC takes keys of any length: longer than the 64-byte block they are
// hashed first, shorter (empty included) they are zero-padded (RFC 2104).
void hmac_sha256(std::uint8_t out[crypto_auth_hmacsha256_BYTES], ByteView key, ByteView first,
                 ByteView second = {}) {
  static constexpr std::uint8_t kNoKey = 0;
  crypto_auth_hmacsha256_state state;
  // An empty span may hold a null data pointer, so a one-byte constant gives libsodium a valid
  // address; with a length of zero none of it is read.
  crypto_auth_hmacsha256_init(&state, key.empty() ? &kNoKey : key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, first.data(), first.size());
  crypto_auth_hmacsha256_update(&state, second.data(), second.size());
  crypto_auth_hmacsha256_final(&state, out);
  sodium_memzero(&state, sizeof state);
}

}  // namespace

std::expected<Key, E2eError> hkdf_sha256(ByteView salt, ByteView input_key_material,
                                         ByteView info) {
  ensure_sodium();
  static_assert(crypto_auth_hmacsha256_BYTES == kKeyBytes);
  // Extract.
  std::uint8_t prk[crypto_auth_hmacsha256_BYTES];
  // Extract step: PRK = HMAC(key = salt, message = input key material).
  hmac_sha256(prk, salt, input_key_material);
  // Expand, first and only block: T(1) = HMAC(PRK, info || 0x01).
  static constexpr std::uint8_t kCounter = 0x01;
  Key out;
  // SHA-256 yields 32 bytes and Key is 32 bytes, so the single block T(1) is the whole output; no
  // path here returns an error.
  hmac_sha256(out.data(), ByteView(prk, sizeof prk), info, ByteView(&kCounter, 1));
  sodium_memzero(prk, sizeof prk);
  return out;
}

std::string lan_probe_value(std::string_view token) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const ByteView label = as_bytes(labels::kLanProbe);
  const ByteView bytes = as_bytes(token);
  // The label is hashed first and the token straight after it, with no separator; only the first 8
  // of the 32 digest bytes are hex-encoded.
  crypto_hash_sha256_update(&state, label.data(), label.size());
  crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
  Sha256Digest digest;
  crypto_hash_sha256_final(&state, digest.data());
  return to_hex(ByteView(digest).first(8));
}

}  // namespace qb
