// Secure ops as a paired phone sends them: the input is the op byte and the
// payload, sealed under the session's fixed keys, so every input gets past
// decryption into the op it names.
#include <cstddef>
#include <cstdint>

#include "phone_world.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qb::fuzz::PhoneWorld::get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto op = static_cast<qb::SecureOp>(data[0]);
  const qb::Hint hint = op == qb::SecureOp::Text    ? qb::Hint::Text
                        : op == qb::SecureOp::Image ? qb::Hint::Image
                                                    : qb::Hint::Meta;
  // A fixed nonce keeps every run of an input the same.
  const qb::Nonce nonce{};
  const qb::Bytes frame = qb::fuzz::PhoneWorld::get().phone_keys().seal_with_nonce(
      hint, op, qb::ByteView(data + 1, size - 1), nonce);

  qb::fuzz::PhoneRound round;
  (void)round.feed(frame);
  round.check_outgoing();
  return 0;
}
