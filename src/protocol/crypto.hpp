// Hash-based helpers of the phone protocol, on libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/e2e_error.hpp"

namespace qb {

// Initialises libsodium once per process; every function here calls it.
// A library that cannot start leaves no safe way on: the process ends.
void ensure_sodium();

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(ByteView data);

// Lower-case hexadecimal of the bytes.
std::string to_hex(ByteView data);

// RFC 5869 HKDF with SHA-256, one expand block (32 bytes of output). An empty
// salt is an HMAC key of length zero (equal to RFC 5869's 32 zero bytes);
// HMAC hashes keys longer than its 64-byte block first.
std::expected<Key, E2eError> hkdf_sha256(ByteView salt, ByteView input_key_material, ByteView info);

// 16 lower-case hex digits of SHA-256(LAN-probe label || token): what the LAN
// listener answers at /lanprobe and what the phone checks it against.
std::string lan_probe_value(std::string_view token);

}  // namespace qb
