// Errors of the end-to-end handshake and of opening Secure frames. The display
// text is what the PC logs and what the phone page shows after its prefix.
#pragma once

#include <cstdint>
#include <string>

namespace qb {

enum class E2eErrorKind : std::uint8_t {
  MalformedHello,
  VersionMismatch,
  UnusablePeerKey,
  ReflectedHello,
  KeyDerivation,
  Authentication,
  NoOpByte,
};

struct E2eError {
  E2eErrorKind kind;
  // Only meaningful for VersionMismatch.
  std::uint8_t ours = 0;
  std::uint8_t theirs = 0;

  static E2eError version_mismatch(std::uint8_t ours, std::uint8_t theirs) {
    return {E2eErrorKind::VersionMismatch, ours, theirs};
  }

  std::string display() const;
  bool operator==(const E2eError&) const = default;
};

}  // namespace qb
