/*
 * Carries out the PC side of the end-to-end session. parse_hello turns the phone's HELLO fields
 * into its public key, derive_session_keys combines that key with the PC's PendingHandshake into a
 * shared SessionKeys, and that object seals outgoing Secure frames and opens incoming ones.
 * Sealing uses tx_key and opening uses rx_key, so the two directions never share a key. Key
 * material is wiped with sodium_memzero on destruction, after moves, and as soon as intermediate
 * halves are no longer needed. E2eSession::start wraps finished keys in fresh per-connection
 * state.
 */
#include "protocol/e2e.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "protocol/crypto.hpp"
#include "protocol/labels.hpp"

namespace qb {

// These pin the sizes in bytes.hpp and frame.hpp to libsodium's, so the fixed arrays and the 42
// and 43 byte frame arithmetic stay in step with the cipher.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);
static_assert(crypto_kx_PUBLICKEYBYTES == kKeyBytes && crypto_kx_SECRETKEYBYTES == kKeyBytes);
static_assert(crypto_kx_SESSIONKEYBYTES == kKeyBytes);

std::string E2eError::display() const {
  switch (kind) {
    case E2eErrorKind::MalformedHello:
      return "malformed HELLO body";
    case E2eErrorKind::VersionMismatch:
      return fmt::format("protocol version mismatch: ours {}, theirs {}", unsigned{ours},
                         unsigned{theirs});
    case E2eErrorKind::UnusablePeerKey:
      return "unusable peer public key";
    case E2eErrorKind::ReflectedHello:
      return "peer public key is our own (reflected HELLO)";
    case E2eErrorKind::KeyDerivation:
      return "session key derivation failed";
    case E2eErrorKind::Authentication:
      return "frame failed authentication";
    case E2eErrorKind::NoOpByte:
      return "decrypted payload carries no op byte";
  }
  // Reached only if kind holds a value outside the listed enumerators.
  return "unknown end-to-end error";
}

SessionKeys::SessionKeys(const Key& tx_key, const Key& rx_key) : tx_key_(tx_key), rx_key_(rx_key) {
  // Initialising here means randombytes_buf and the AEAD calls in seal and open never run before
  // sodium_init.
  ensure_sodium();
}

SessionKeys::~SessionKeys() {
  sodium_memzero(tx_key_.data(), tx_key_.size());
  sodium_memzero(rx_key_.data(), rx_key_.size());
}

Bytes SessionKeys::seal(Hint hint, SecureOp op, ByteView payload) const {
  Nonce nonce;
  // Every call draws a fresh random 24-byte nonce, so two frames under one key get different
  // nonces except by chance.
  randombytes_buf(nonce.data(), nonce.size());
  return seal_with_nonce(hint, op, payload, nonce);
}

Bytes SessionKeys::seal_with_nonce(Hint hint, SecureOp op, ByteView payload,
                                   const Nonce& nonce) const {
  // The sender only ever writes 0, 1 or 2, and the frame's byte is the one
  // bound into the associated data.
  const Hint sent_hint = normalise_hint(static_cast<std::uint8_t>(hint));
  // The receiver rebuilds the same associated data from frame byte 1 via normalise_hint: a Meta
  // hint gives {0x01, 0x01, 0x02} on both sides.
  const auto ad = associated_data(sent_hint);
  const std::size_t plain_len = 1 + payload.size();

  // Build the frame with the plaintext already in place, then encrypt it in
  // place: no second buffer and no zero-filling of the large part.
  Bytes frame;
  // Reserving the final size means the pushes and the resize below never reallocate. For a 10-byte
  // payload: 26 header + 11 plaintext + 16 tag = 53 bytes, the payload plus 43.
  frame.reserve(kSecureHeaderBytes + plain_len + kTagBytes);
  frame.push_back(static_cast<std::uint8_t>(FrameClass::Secure));
  frame.push_back(static_cast<std::uint8_t>(sent_hint));
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  frame.push_back(static_cast<std::uint8_t>(op));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The resize leaves room for the 16-byte tag after the plaintext; encryption then writes the
  // ciphertext over the plaintext and the tag into this room.
  frame.resize(frame.size() + kTagBytes);

  std::uint8_t* body = frame.data() + kSecureHeaderBytes;
  unsigned long long sealed_len = 0;
  // libsodium allows the ciphertext and message pointers to be equal, so the op byte and payload
  // are encrypted in place at body.
  crypto_aead_xchacha20poly1305_ietf_encrypt(body, &sealed_len, body, plain_len, ad.data(),
                                             ad.size(), nullptr, nonce.data(), tx_key_.data());
  return frame;
}

std::expected<OpenedFrame, E2eError> SessionKeys::open(ByteView frame) const {
  // A frame shorter than header plus tag is reported as Authentication, the same kind a bad tag
  // gives.
  if (frame.size() < kSecureFrameMinBytes) {
    return std::unexpected(E2eError{E2eErrorKind::Authentication});
  }
  const Hint hint = normalise_hint(frame[1]);
  const auto ad = associated_data(hint);
  const std::uint8_t* nonce = frame.data() + 2;
  // sealed is the ciphertext followed by the 16-byte tag.
  const ByteView sealed = frame.subspan(kSecureHeaderBytes);

  // The size check guarantees sealed holds at least 16 bytes, so the subtraction cannot wrap. An
  // exact 42-byte frame gives 0, raised to 1 so the buffer has real storage to point at.
  OpenedFrame opened{hint, 0, Bytes(std::max<std::size_t>(sealed.size() - kTagBytes, 1))};
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.plaintext.data(), &plain_len, nullptr,
                                                 sealed.data(), sealed.size(), ad.data(), ad.size(),
                                                 nonce, rx_key_.data()) != 0) {
    return std::unexpected(E2eError{E2eErrorKind::Authentication});
  }
  // A frame holding only a tag can authenticate yet decrypts to zero bytes, so it gets its own
  // error kind.
  if (plain_len == 0) return std::unexpected(E2eError{E2eErrorKind::NoOpByte});
  opened.plaintext.resize(plain_len);
  // op keeps the raw byte; whether it names a known SecureOp is for the caller to check.
  opened.op = opened.plaintext[0];
  return opened;
}

PendingHandshake PendingHandshake::generate() {
  ensure_sodium();
  PublicKey pk;
  Key sk;
  crypto_kx_keypair(pk.data(), sk.data());
  PendingHandshake pair(pk, sk);
  // The pair constructor copied the secret, so this local copy is wiped at once.
  sodium_memzero(sk.data(), sk.size());
  return pair;
}

PendingHandshake::PendingHandshake(const PublicKey& public_key, const Key& secret_key)
    : public_key_(public_key), secret_key_(secret_key) {}

PendingHandshake::~PendingHandshake() {
  sodium_memzero(secret_key_.data(), secret_key_.size());
}

PendingHandshake::PendingHandshake(PendingHandshake&& other) noexcept
    : public_key_(other.public_key_), secret_key_(other.secret_key_) {
  // std::array members are copied, then the source's secret is wiped, so only the new object holds
  // a usable secret; the source's public key is left as it was.
  sodium_memzero(other.secret_key_.data(), other.secret_key_.size());
}

PendingHandshake& PendingHandshake::operator=(PendingHandshake&& other) noexcept {
  if (this != &other) {
    public_key_ = other.public_key_;
    secret_key_ = other.secret_key_;
    sodium_memzero(other.secret_key_.data(), other.secret_key_.size());
  }
  return *this;
}

E2eSession E2eSession::start(std::shared_ptr<const SessionKeys> keys) {
  // The flag lives on the heap behind a shared_ptr, so every copy of that pointer sees and sets
  // one value.
  return E2eSession{0, std::move(keys), std::make_shared<std::atomic<bool>>(false), std::nullopt};
}

std::expected<PublicKey, E2eError> parse_hello(ByteView fields) {
  // Length is checked before version, so an empty or short body reports MalformedHello and
  // fields[0] is only read when it exists.
  if (fields.size() != kHelloFieldBytes) {
    return std::unexpected(E2eError{E2eErrorKind::MalformedHello});
  }
  if (fields[0] != kProtocolVersion) {
    return std::unexpected(E2eError::version_mismatch(kProtocolVersion, fields[0]));
  }
  PublicKey key;
  // Bytes 1 to 32 are the key; the length check above guarantees exactly 32 of them.
  std::copy(fields.begin() + 1, fields.end(), key.begin());
  return key;
}

std::expected<std::shared_ptr<const SessionKeys>, E2eError> derive_session_keys(
    const PendingHandshake& ours, const PublicKey& peer_public_key, std::string_view device_token) {
  ensure_sodium();
  // A peer key equal to our own is refused before any key exchange takes place.
  if (peer_public_key == ours.public_key()) {
    return std::unexpected(E2eError{E2eErrorKind::ReflectedHello});
  }

  // Server side of crypto_kx: BLAKE2b-512(X25519(ours, peer) || client pk ||
  // server pk); the first half is our transmit half. It fails when the peer's
  // key is of small order (the shared point would be all zeros).
  Key rx_half;
  Key tx_half;
  if (crypto_kx_server_session_keys(rx_half.data(), tx_half.data(), ours.public_key().data(),
                                    ours.secret_key().data(), peer_public_key.data()) != 0) {
    return std::unexpected(E2eError{E2eErrorKind::UnusablePeerKey});
  }

  // The device token's bytes salt both directions, while the info labels differ, so the two
  // derived keys differ.
  const ByteView salt = as_bytes(device_token);
  // Our transmit half pairs with the server-to-client label and our receive half with
  // client-to-server, matching the direction each key is used in.
  auto tx_key = hkdf_sha256(salt, tx_half, as_bytes(labels::kInfoS2c));
  auto rx_key = hkdf_sha256(salt, rx_half, as_bytes(labels::kInfoC2s));
  sodium_memzero(tx_half.data(), tx_half.size());
  sodium_memzero(rx_half.data(), rx_half.size());
  std::shared_ptr<const SessionKeys> keys;
  // keys is made only if both derivations succeeded; SessionKeys keeps its own copies of them.
  if (tx_key && rx_key) keys = std::make_shared<const SessionKeys>(*tx_key, *rx_key);
  // Each local Key that holds a value is wiped, whether or not SessionKeys was built, including
  // when only one derivation succeeded.
  for (auto* derived : {&tx_key, &rx_key}) {
    if (*derived) sodium_memzero((*derived)->data(), (*derived)->size());
  }
  if (!keys) return std::unexpected(E2eError{E2eErrorKind::KeyDerivation});
  return keys;
}

}  // namespace qb
