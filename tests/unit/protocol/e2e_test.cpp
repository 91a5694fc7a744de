/*
 * Exercises the end-to-end layer: sealing and opening Secure frames with SessionKeys, parsing
 * HELLO bodies, the text of each E2eError kind, and the exchange that turns a PendingHandshake,
 * the peer's public key and a token into session keys. PhoneHalf rebuilds the phone's derivation
 * from libsodium's kx client call and hkdf_sha256, so the PC result is checked against a separate
 * computation. From the offsets used here, a frame is 0x01, a hint byte, a 24-byte nonce, then
 * ciphertext with a 16-byte tag, and the associated data is 01 01 followed by the hint. Many
 * assertions compare display() text, so changing an error message means changing these
 * expectations.
 */
#include "protocol/e2e.hpp"

#include <algorithm>
#include <optional>

#include <sodium.h>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "protocol/crypto.hpp"
#include "protocol/labels.hpp"

namespace qb {
namespace {

using test::byte_range;
using test::from_hex;

// std::copy does no bounds check, so the vector must not exceed the key's size. Every caller here
// passes exactly 32 bytes.
Key key_of(const std::vector<std::uint8_t>& bytes) {
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Copies the characters without a terminator, so "hi" gives 2 bytes.
Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// A PC session and the phone's mirror of it: the phone seals with the PC's
// rx key and opens with the PC's tx key.
struct KeyPairFixture : ::testing::Test {
  Key a = key_of(byte_range(0x00, 32));
  Key b = key_of(byte_range(0x80, 32));
  // The constructor takes the sealing key first and the opening key second, matching
  // PhoneHalf::derive. So pc seals with a and opens with b, and phone does the reverse.
  SessionKeys pc{a, b};
  SessionKeys phone{b, a};
};

// Frame computed independently with libsodium.js (XChaCha20-Poly1305-IETF,
// key 00..1f, nonce 40..57, associated data 01 01 00, plaintext 01 "hello, phone").
TEST(SessionKeysVector, SealWithAFixedNonceMatchesAnIndependentImplementation) {
  const SessionKeys keys(key_of(byte_range(0x00, 32)), key_of(byte_range(0x80, 32)));
  Nonce nonce;
  const auto nonce_bytes = byte_range(0x40, 24);
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());

  // The fixed nonce makes the output deterministic. The 58 hex digits after the nonce are 29
  // bytes: the op byte plus 12 characters of text, then the 16-byte tag.
  const Bytes frame =
      keys.seal_with_nonce(Hint::Text, SecureOp::Text, text_bytes("hello, phone"), nonce);
  EXPECT_EQ(to_hex(frame),
            "0100" + to_hex(nonce) + "d551601cbc8f5536ff9ce8d0caaa892dd4272f8cba0c6fbde3d16a1b5b");
}

TEST_F(KeyPairFixture, SealedFramesOpenOnTheOtherSide) {
  // Sizes 0 and 4096 cover an empty payload and a large one.
  for (std::size_t size : {0u, 1u, 100u, 4096u}) {
    SCOPED_TRACE(size);
    const Bytes payload = byte_range(3, static_cast<unsigned>(size));
    const Bytes frame = phone.seal(Hint::Image, SecureOp::Image, payload);
    // Overhead of 43 bytes is version, hint, 24-byte nonce, op byte and 16-byte tag. For example,
    // size 100 gives a 143-byte frame.
    ASSERT_EQ(frame.size(), size + 43);
    EXPECT_EQ(frame[0], 0x01);
    EXPECT_EQ(frame[1], 0x01);

    const auto opened = pc.open(frame);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(opened->hint, Hint::Image);
    // The opened op is a raw byte rather than the enum, so the expected value is cast.
    EXPECT_EQ(opened->op, static_cast<std::uint8_t>(SecureOp::Image));
    EXPECT_TRUE(std::ranges::equal(opened->payload(), payload));

    // The PC's own frames are for the phone's key, not for its own rx key.
    const Bytes reply = pc.seal(Hint::Meta, SecureOp::EchoReply, payload);
    EXPECT_TRUE(phone.open(reply).has_value());
    // pc sealed with its tx key, which differs from its own rx key, so the tag check fails.
    EXPECT_EQ(pc.open(reply).error().display(), "frame failed authentication");
  }
}

TEST_F(KeyPairFixture, SamePayloadSealsToDifferentFrames) {
  const Bytes one = pc.seal(Hint::Text, SecureOp::SetValue, text_bytes("same"));
  const Bytes two = pc.seal(Hint::Text, SecureOp::SetValue, text_bytes("same"));
  // Bytes 2 to 25 are the nonce. A fresh nonce per seal makes both the nonce and the ciphertext
  // differ for identical input.
  EXPECT_FALSE(std::equal(one.begin() + 2, one.begin() + 26, two.begin() + 2));
  EXPECT_FALSE(std::equal(one.begin() + 26, one.end(), two.begin() + 26));
}

// The hint byte is bound into the associated data, so flipping it fails authentication just as a
// payload change does. Short frames report the same error: 41 bytes is below the 42-byte minimum
// of header, nonce and tag.
TEST_F(KeyPairFixture, AnyChangedOrMissingByteFailsAuthentication) {
  const Bytes frame = phone.seal(Hint::Text, SecureOp::Text, text_bytes("pay me"));
  struct Case {
    const char* name;
    Bytes frame;
  };
  // Each case flips one bit in its own copy, so cases do not affect each other.
  auto flipped = [&](std::size_t at) {
    Bytes copy = frame;
    copy[at] ^= 0x01;
    return copy;
  };
  const Case cases[] = {
      {"hint text to image", flipped(1)},
      {"nonce", flipped(2)},
      {"ciphertext", flipped(26)},
      {"tag", flipped(frame.size() - 1)},
      {"truncated", Bytes(frame.begin(), frame.end() - 1)},
      {"under 42 bytes", Bytes(frame.begin(), frame.begin() + 41)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = pc.open(c.frame);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), E2eError{E2eErrorKind::Authentication});
    EXPECT_EQ(opened.error().display(), "frame failed authentication");
  }
}

// Builds a Secure frame by hand, the way another sender might.
Bytes raw_frame(const Key& key, std::uint8_t frame_hint, std::uint8_t ad_hint,
                const Bytes& plaintext) {
  // The wire hint and the hint bound into the associated data are separate arguments, so tests can
  // make them disagree.
  Bytes frame = {0x01, frame_hint};
  Nonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  // Leaves room for ciphertext and tag, which are written in place at offset 26, right after the
  // nonce.
  frame.resize(26 + plaintext.size() + 16);
  const std::uint8_t ad[3] = {0x01, 0x01, ad_hint};
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(frame.data() + 26, &len, plaintext.data(),
                                             plaintext.size(), ad, 3, nullptr, nonce.data(),
                                             key.data());
  return frame;
}

TEST_F(KeyPairFixture, UnknownHintIsOpenedAsMeta) {
  const Bytes plaintext = {static_cast<std::uint8_t>(SecureOp::Echo), 'x'};

  // Wire hint 7 is unknown. open maps it to Meta and builds the associated data from that mapped
  // hint, which this case shows is 2.
  const auto opened = pc.open(raw_frame(b, 7, 2, plaintext));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->hint, Hint::Meta);
  EXPECT_EQ(opened->op, static_cast<std::uint8_t>(SecureOp::Echo));

  // A sender that bound its raw 7 into the associated data is refused.
  EXPECT_EQ(pc.open(raw_frame(b, 7, 7, plaintext)).error().display(),
            "frame failed authentication");
}

// The smallest authentic frame is 2 header bytes, a 24-byte nonce and a 16-byte tag. Its tag
// verifies, so the error is the missing op byte, not authentication.
TEST_F(KeyPairFixture, AuthenticEmptyPlaintextCarriesNoOpByte) {
  const Bytes frame = raw_frame(b, 0, 0, {});
  ASSERT_EQ(frame.size(), 42u);
  const auto opened = pc.open(frame);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "decrypted payload carries no op byte");
}

// A HELLO body must be exactly 33 bytes: a version byte followed by a 32-byte key. Length is
// checked before version, since the 32- and 34-byte cases carry version 1 and are still malformed.
// Only version 1 is accepted.
TEST(Hello, FieldsAreCheckedForLengthAndVersion) {
  auto fields = [](std::size_t size, std::uint8_t version) {
    Bytes f(size, 0x42);
    // The guard keeps the empty case from indexing an empty vector.
    if (size > 0) f[0] = version;
    return f;
  };
  struct Case {
    const char* name;
    Bytes fields;
    const char* text;  // nullptr: accepted
  };
  const Case cases[] = {
      {"empty", {}, "malformed HELLO body"},
      {"32 bytes", fields(32, 1), "malformed HELLO body"},
      {"34 bytes", fields(34, 1), "malformed HELLO body"},
      {"version 2", fields(33, 2), "protocol version mismatch: ours 1, theirs 2"},
      {"version 0", fields(33, 0), "protocol version mismatch: ours 1, theirs 0"},
      {"version 255", fields(33, 255), "protocol version mismatch: ours 1, theirs 255"},
      {"well formed", fields(33, 1), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = parse_hello(c.fields);
    if (c.text == nullptr) {
      ASSERT_TRUE(key.has_value());
      // The returned key is body bytes 1 to 32.
      EXPECT_TRUE(std::equal(key->begin(), key->end(), c.fields.begin() + 1));
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().display(), c.text);
    }
  }
}

TEST(E2eErrorText, EveryVariantHasItsDisplayText) {
  const std::pair<E2eError, const char*> cases[] = {
      {{E2eErrorKind::MalformedHello}, "malformed HELLO body"},
      {E2eError::version_mismatch(1, 9), "protocol version mismatch: ours 1, theirs 9"},
      {{E2eErrorKind::UnusablePeerKey}, "unusable peer public key"},
      {{E2eErrorKind::ReflectedHello}, "peer public key is our own (reflected HELLO)"},
      {{E2eErrorKind::KeyDerivation}, "session key derivation failed"},
      {{E2eErrorKind::Authentication}, "frame failed authentication"},
      {{E2eErrorKind::NoOpByte}, "decrypted payload carries no op byte"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// The phone's half, written from libsodium's client primitive and the page's
// HKDF rule (an empty salt replaced by 32 zero bytes).
struct PhoneHalf {
  PublicKey pk;
  Key sk;
  // Each instance gets a fresh key pair.
  PhoneHalf() { crypto_kx_keypair(pk.data(), sk.data()); }

  // The kx client call yields the rx and tx halves, and a nonzero return gives nullopt. The token
  // is the HKDF salt, with 32 zero bytes when it is empty. The seal key comes from the tx half
  // under the client-to-server label, and the open key from the rx half under the server-to-client
  // label.
  std::optional<SessionKeys> derive(const PublicKey& pc_pk, std::string_view token) const {
    Key rx_half, tx_half;
    if (crypto_kx_client_session_keys(rx_half.data(), tx_half.data(), pk.data(), sk.data(),
                                      pc_pk.data()) != 0) {
      return std::nullopt;
    }
    const std::vector<std::uint8_t> zero_salt(32, 0);
    const ByteView salt = token.empty() ? ByteView(zero_salt) : as_bytes(token);
    const Key seal_key = *hkdf_sha256(salt, tx_half, as_bytes(labels::kInfoC2s));
    const Key open_key = *hkdf_sha256(salt, rx_half, as_bytes(labels::kInfoS2c));
    // Builds the SessionKeys directly inside the optional.
    return std::optional<SessionKeys>(std::in_place, seal_key, open_key);
  }
};

TEST(Handshake, PcAndPhoneDeriveMirroredKeys) {
  // Runs once with a real token and once with an empty one, covering the zero-salt substitution on
  // both sides.
  for (std::string_view token : {"0123456789abcdef0123456789abcdef", ""}) {
    SCOPED_TRACE(token.empty() ? "empty token" : "token");
    const PendingHandshake pc_pair = PendingHandshake::generate();
    const PhoneHalf phone;

    // The result holds a pointer to the keys, hence the (*pc)-> access below.
    const auto pc = derive_session_keys(pc_pair, phone.pk, token);
    ASSERT_TRUE(pc.has_value()) << pc.error().display();
    const auto phone_keys = phone.derive(pc_pair.public_key(), token);
    ASSERT_TRUE(phone_keys.has_value());

    EXPECT_EQ((*pc)->rx_key(), phone_keys->tx_key());
    EXPECT_EQ((*pc)->tx_key(), phone_keys->rx_key());
    // Distinct directions ensure a frame cannot be reflected back to its own sender.
    EXPECT_NE((*pc)->tx_key(), (*pc)->rx_key());

    const auto text = (*pc)->open(phone_keys->seal(Hint::Text, SecureOp::Text, text_bytes("hi")));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(std::string(text->payload().begin(), text->payload().end()), "hi");
  }
}

// The token is only salt, so a mismatch is not detected during derivation. It surfaces as an
// authentication failure on the first frame.
TEST(Handshake, AnOlderTokenGivesKeysThatDoNotAuthenticate) {
  const PendingHandshake pc_pair = PendingHandshake::generate();
  const PhoneHalf phone;
  const auto pc = derive_session_keys(pc_pair, phone.pk, "new-token");
  const auto stale = phone.derive(pc_pair.public_key(), "old-token");
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ((*pc)->open(stale->seal(Hint::Text, SecureOp::Text, text_bytes("x"))).error().display(),
            "frame failed authentication");
}

TEST(Handshake, ReflectedKeyIsRefusedBeforeAnyComputation) {
  const PendingHandshake pc_pair = PendingHandshake::generate();
  // Passing the PC's own public key as the peer's must be refused with the reflected-HELLO error.
  const auto keys = derive_session_keys(pc_pair, pc_pair.public_key(), "token");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().display(), "peer public key is our own (reflected HELLO)");
}

TEST(Handshake, SmallOrderPeerKeysAreUnusable) {
  // Encodings of the points of order 1, 2, 4 and 8 (and non-canonical forms
  // of them): X25519 with any clamped scalar gives the all-zero point.
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // One pair is reused for every point, and each point must give the same unusable-key error.
  const PendingHandshake pc_pair = PendingHandshake::generate();
  for (const char* hex : points) {
    SCOPED_TRACE(hex);
    const auto keys = derive_session_keys(pc_pair, key_of(from_hex(hex)), "token");
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().display(), "unusable peer public key");
  }
}

// The public key must equal the base-point multiple of the secret, and moving must zero the source
// so the moved-from object keeps no secret.
TEST(PendingHandshakeKeys, PublicKeyBelongsToTheSecretAndMovesWipeTheSource) {
  PendingHandshake pair = PendingHandshake::generate();
  PublicKey expected;
  ASSERT_EQ(crypto_scalarmult_base(expected.data(), pair.secret_key().data()), 0);
  EXPECT_EQ(pair.public_key(), expected);

  const Key secret = pair.secret_key();
  PendingHandshake moved = std::move(pair);
  EXPECT_EQ(moved.secret_key(), secret);
  // Reading the moved-from object here is deliberate.
  EXPECT_EQ(pair.secret_key(), Key{});  // NOLINT(bugprone-use-after-move)
}

// start gives seq 0, no pending probe, and a newly allocated rewrite flag, so sessions sharing the
// same keys never share the flag.
TEST(E2eSessionStart, BeginsFreshWithItsOwnRewriteFlag) {
  auto keys = std::make_shared<const SessionKeys>(Key{}, Key{});
  E2eSession first = E2eSession::start(keys);
  first.ai_rewrite_running->store(true);
  first.seq = 5;
  const E2eSession second = E2eSession::start(keys);
  EXPECT_EQ(second.seq, 0u);
  EXPECT_FALSE(second.pending_probe.has_value());
  EXPECT_FALSE(second.ai_rewrite_running->load());
  // Compares the pointers themselves to prove two separate flag objects.
  EXPECT_NE(second.ai_rewrite_running, first.ai_rewrite_running);
}

}  // namespace
}  // namespace qb
