// Sealing and opening of Secure frames with SessionKeys next to the bare
// libsodium calls they wrap. Both sides draw a fresh nonce per sealed frame;
// the bare side writes into buffers allocated once, ours returns a new frame
// (or plaintext) each time, as the program uses it.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "protocol/crypto.hpp"
#include "protocol/e2e.hpp"

namespace {

// Fills the key with consecutive byte values counting up from `first`, wrapping past 255 through
// the cast, so test_key(0) and test_key(0x80) give two different keys.
qb::Key test_key(std::uint8_t first) {
  qb::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// The random bytes are drawn once, before any timing, so the random generator only costs time
// inside the loops where a nonce is drawn.
qb::Bytes payload_of(std::size_t size) {
  qb::Bytes payload(size);
  randombytes_buf(payload.data(), payload.size());
  return payload;
}

// Fixed associated data for the bare AEAD calls; a frame sealed with these bytes opens only when
// the same bytes are passed again.
constexpr std::uint8_t kAd[3] = {0x01, 0x01, 0x00};

void seal_ours(benchmark::State& state) {
  qb::ensure_sodium();
  const qb::SessionKeys keys(test_key(0), test_key(0x80));
  const qb::Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    qb::Bytes frame = keys.seal(qb::Hint::Text, qb::SecureOp::Text, payload);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void seal_bare(benchmark::State& state) {
  qb::ensure_sodium();
  const qb::Key key = test_key(0);
  // The plaintext is one byte longer than the argument, but SetBytesProcessed counts only
  // range(0), so throughput is in payload bytes on both sides.
  const qb::Bytes plaintext = payload_of(static_cast<std::size_t>(state.range(0)) + 1);
  // Room for the ciphertext plus the AEAD tag, allocated once so no allocation falls inside the
  // timed loop.
  qb::Bytes sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  qb::Nonce nonce;
  for (auto _ : state) {
    // A fresh nonce per sealing, as ours draws one per frame, keeps nonce generation in both
    // timings.
    randombytes_buf(nonce.data(), nonce.size());
    unsigned long long len = 0;
    // The nullptr is the secret nonce argument, which this construction does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plaintext.data(),
                                               plaintext.size(), kAd, sizeof kAd, nullptr,
                                               nonce.data(), key.data());
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void open_ours(benchmark::State& state) {
  qb::ensure_sodium();
  // The two SessionKeys hold the same keys in mirrored order, so what `phone` seals `pc` can open.
  const qb::SessionKeys phone(test_key(0x80), test_key(0));
  const qb::SessionKeys pc(test_key(0), test_key(0x80));
  // Sealing happens once before the loop, so only the opening is timed.
  const qb::Bytes frame = phone.seal(qb::Hint::Text, qb::SecureOp::Text,
                                     payload_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto opened = pc.open(frame);
    if (!opened) state.SkipWithError("frame did not open");
    benchmark::DoNotOptimize(opened->plaintext.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void open_bare(benchmark::State& state) {
  qb::ensure_sodium();
  const qb::Key key = test_key(0);
  const qb::Bytes plaintext = payload_of(static_cast<std::size_t>(state.range(0)) + 1);
  qb::Bytes sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  qb::Nonce nonce;
  // One nonce for the single sealing done before timing; every decryption reuses that same
  // ciphertext.
  randombytes_buf(nonce.data(), nonce.size());
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plaintext.data(),
                                             plaintext.size(), kAd, sizeof kAd, nullptr,
                                             nonce.data(), key.data());
  qb::Bytes opened(plaintext.size());
  for (auto _ : state) {
    unsigned long long opened_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &opened_len, nullptr,
                                                   sealed.data(), sealed.size(), kAd, sizeof kAd,
                                                   nonce.data(), key.data()) != 0) {
      state.SkipWithError("frame did not open");
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Each benchmark runs at a small, a page-sized and a 64 KiB payload: 100, 4096 and 65536 bytes.
BENCHMARK(seal_ours)->Arg(100)->Arg(4096)->Arg(65536);
BENCHMARK(seal_bare)->Arg(100)->Arg(4096)->Arg(65536);
BENCHMARK(open_ours)->Arg(100)->Arg(4096)->Arg(65536);
BENCHMARK(open_bare)->Arg(100)->Arg(4096)->Arg(65536);

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
