// Raw frames from a phone or a relay into the frame decoder and the op
// dispatcher: Control ops with any fields, HELLOs that reach the key
// schedule, and Secure frames that must not open.
#include <cstddef>
#include <cstdint>

#include "phone_world.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qb::fuzz::PhoneWorld::get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qb::fuzz::PhoneRound round;
  (void)round.feed(qb::ByteView(data, size));
  round.check_outgoing();
  return 0;
}
