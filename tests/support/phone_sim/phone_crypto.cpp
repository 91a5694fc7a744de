/*
 * Plays the phone's side of a key exchange and of its encrypted frames. PhoneHandshake makes a
 * crypto_kx key pair, sends it in hello_frame, and complete turns the PC's hello and a token into
 * one key per direction through hkdf32. seal and open then carry an op byte and payload in
 * XChaCha20-Poly1305 frames. The order is construct, hello_frame, complete, then seal and open
 * with the returned keys.
 */
#include "phone_crypto.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "protocol/labels.hpp"

namespace qb::phone_sim {
namespace {

void init() {
  // sodium_init returns 1 when already initialized, so calling it on every entry is cheap; only a
  // negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

std::array<std::uint8_t, 32> hmac(View key, View message) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  std::array<std::uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

}  // namespace

PhoneHandshake::PhoneHandshake() {
  init();
  crypto_kx_keypair(pk_.data(), sk_.data());
}

PhoneHandshake::~PhoneHandshake() {
  sodium_memzero(sk_.data(), sk_.size());
}

Bytes PhoneHandshake::hello_frame() const {
  // Three header bytes then the 32-byte public key, 35 bytes in all: the same shape complete
  // requires of the PC's hello.
  Bytes f(3 + pk_.size());
  f[0] = 0x00;
  f[1] = op::kHello;
  f[2] = 0x01;
  std::memcpy(f.data() + 3, pk_.data(), pk_.size());
  return f;
}

std::optional<PhoneKeys> PhoneHandshake::complete(View pc_hello, std::string_view token) const {
  if (pc_hello.size() != 35 || pc_hello[0] != 0x00 || pc_hello[1] != op::kHello ||
      pc_hello[2] != 0x01) {
    return std::nullopt;
  }
  const std::uint8_t* server_pk = pc_hello.data() + 3;
  // A peer key equal to our own means our hello came back to us, so it is refused.
  if (std::memcmp(server_pk, pk_.data(), 32) == 0) return std::nullopt;
  std::uint8_t rx[32], tx[32];
  if (crypto_kx_client_session_keys(rx, tx, pk_.data(), sk_.data(), server_pk) != 0) {
    return std::nullopt;
  }
  PhoneKeys keys;
  // The token is the HKDF salt; tx becomes the seal key and rx the open key, so the PC must derive
  // the mirrored pair.
  keys.seal_key = hkdf32(view(token), View(tx, 32), qb::labels::kInfoC2s);
  keys.open_key = hkdf32(view(token), View(rx, 32), qb::labels::kInfoS2c);
  sodium_memzero(rx, sizeof rx);
  sodium_memzero(tx, sizeof tx);
  return keys;
}

Key32 hkdf32(View salt, View ikm, std::string_view info) {
  const auto prk = hmac(salt, ikm);
  Bytes message(info.begin(), info.end());
  message.push_back(0x01);
  // HKDF-SHA256 with one expand block, HMAC(prk, info || 0x01), which gives exactly the 32 bytes
  // wanted.
  return hmac(View(prk), message);
}

Bytes seal(const PhoneKeys& keys, std::uint8_t hint, std::uint8_t op, View payload) {
  Bytes plain;
  plain.reserve(payload.size() + 1);
  plain.push_back(op);
  plain.insert(plain.end(), payload.begin(), payload.end());
  return seal_plaintext(keys, hint, plain);
}

Bytes seal_plaintext(const PhoneKeys& keys, std::uint8_t hint, View plain) {
  init();
  // Layout: two header bytes, a 24-byte random nonce, then the ciphertext and its 16-byte tag.
  Bytes frame(2 + 24 + plain.size() + 16);
  frame[0] = 0x01;
  frame[1] = hint;
  randombytes_buf(frame.data() + 2, 24);
  // Every hint above 1 folds to 2 in the associated data, e.g. hint 5 authenticates as 2 while the
  // frame byte stays 5.
  const std::uint8_t norm = hint == 0 ? 0 : hint == 1 ? 1 : 2;
  const std::uint8_t ad[3] = {0x01, 0x01, norm};
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(frame.data() + 26, &clen, plain.data(), plain.size(),
                                             ad, sizeof ad, nullptr, frame.data() + 2,
                                             keys.seal_key.data());
  frame.resize(26 + clen);
  return frame;
}

std::optional<Opened> open(const PhoneKeys& keys, View frame) {
  init();
  // 42 = 26 bytes of header and nonce plus the 16-byte tag, the smallest frame that can decrypt.
  if (frame.size() < 42 || frame[0] != 0x01) return std::nullopt;
  const std::uint8_t norm = frame[1] == 0 ? 0 : frame[1] == 1 ? 1 : 2;
  const std::uint8_t ad[3] = {0x01, 0x01, norm};
  Bytes plain(frame.size() - 42);
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, frame.data() + 26,
                                                 frame.size() - 26, ad, sizeof ad, frame.data() + 2,
                                                 keys.open_key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(plen);
  // An empty plaintext has no op byte, so it is refused.
  if (plain.empty()) return std::nullopt;
  Opened o;
  // Reports the folded hint, not the raw frame byte.
  o.hint = norm;
  o.op = plain[0];
  o.payload.assign(plain.begin() + 1, plain.end());
  return o;
}

}  // namespace qb::phone_sim
