// The end-to-end session between the PC and a phone: the PC's half of the
// crypto_kx handshake (the PC is the server), the key schedule, and sealing
// and opening of Secure frames with XChaCha20-Poly1305-IETF.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/e2e_error.hpp"
#include "protocol/frame.hpp"

namespace qb {

// What SessionKeys::open yields. The plaintext keeps its op byte in front so
// a large payload is not copied a second time.
struct OpenedFrame {
  Hint hint;  // normalised
  std::uint8_t op;
  Bytes plaintext;  // op byte followed by the payload

  ByteView payload() const { return ByteView(plaintext).subspan(1); }
};

// The two keys of one session, immutable once made. Shared between the socket
// task and an AI answer that may finish later (which holds only a weak_ptr).
class SessionKeys {
 public:
  SessionKeys(const Key& tx_key, const Key& rx_key);
  ~SessionKeys();
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;

  // The complete Secure frame: [0x01, hint] + fresh random nonce + sealed
  // [op] + payload, under tx_key. Exactly payload + 43 bytes.
  Bytes seal(Hint hint, SecureOp op, ByteView payload) const;
  // Same with a given nonce: only for known-answer tests and benchmarks.
  Bytes seal_with_nonce(Hint hint, SecureOp op, ByteView payload, const Nonce& nonce) const;

  // Opens a Secure frame under rx_key. The caller has checked the class; a
  // frame under 42 bytes cannot authenticate and is refused as such.
  std::expected<OpenedFrame, E2eError> open(ByteView frame) const;

  const Key& tx_key() const { return tx_key_; }  // PC to phone
  const Key& rx_key() const { return rx_key_; }  // phone to PC

 private:
  Key tx_key_;
  Key rx_key_;
};

// The PC's ephemeral X25519 key pair between PhoneConnected and the phone's
// HELLO. Move-only; the secret key is wiped when it goes.
class PendingHandshake {
 public:
  // A fresh pair from the system's random source (crypto_kx_keypair).
  static PendingHandshake generate();
  // A given pair; tests use it for fixed vectors.
  PendingHandshake(const PublicKey& public_key, const Key& secret_key);
  ~PendingHandshake();
  PendingHandshake(PendingHandshake&& other) noexcept;
  PendingHandshake& operator=(PendingHandshake&& other) noexcept;
  PendingHandshake(const PendingHandshake&) = delete;
  PendingHandshake& operator=(const PendingHandshake&) = delete;

  const PublicKey& public_key() const { return public_key_; }
  const Key& secret_key() const { return secret_key_; }

 private:
  PublicKey public_key_;
  Key secret_key_;
};

// The SEQ probe that waits for its echo.
struct PendingProbe {
  std::uint64_t number;
  std::chrono::steady_clock::time_point sent_at;
};

// What a phone socket holds after a completed handshake.
struct E2eSession {
  std::uint64_t seq = 0;
  std::shared_ptr<const SessionKeys> keys;
  std::shared_ptr<std::atomic<bool>> ai_rewrite_running;
  std::optional<PendingProbe> pending_probe;

  // A fresh session: seq 0, a new flag that is off, no probe pending.
  static E2eSession start(std::shared_ptr<const SessionKeys> keys);
};

// The fields of a received HELLO: exactly 33 bytes, version byte 1, then the
// peer's public key.
std::expected<PublicKey, E2eError> parse_hello(ByteView fields);

// The PC's key schedule: reflected-key check, crypto_kx server session keys,
// then HKDF-SHA-256 of each half with the device token as salt.
std::expected<std::shared_ptr<const SessionKeys>, E2eError> derive_session_keys(
    const PendingHandshake& ours, const PublicKey& peer_public_key, std::string_view device_token);

}  // namespace qb
