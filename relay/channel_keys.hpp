// Channel ids. A channel id is derived from the device token with a secret
// of this relay (HMAC-SHA-256), so the same computer always gets the same
// channel, a phone's stored pairing keeps working while the computer is away,
// and no table of tokens has to be kept: a socket proves it holds the token
// when the id it names equals the one derived from the token it presents.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb::relay {

inline constexpr std::size_t kChannelIdChars = 24;  // lower-case hex: 96 bits
inline constexpr std::size_t kShortChannelIdChars = 8;
inline constexpr std::size_t kMaxTokenBytes = 256;

using ChannelSecret = std::array<std::uint8_t, 32>;

class ChannelKeys {
 public:
  explicit ChannelKeys(const ChannelSecret& secret);
  ~ChannelKeys();
  ChannelKeys(const ChannelKeys&) = default;
  ChannelKeys& operator=(const ChannelKeys&) = default;

  // A fresh secret: channel ids change when the relay restarts.
  static ChannelKeys random();

  // The secret kept in `file` as 64 hex digits; a missing file is created
  // (mode 0600) with a fresh secret, so ids survive restarts.
  static std::expected<ChannelKeys, std::string> from_file(const std::filesystem::path& file);

  // The channel id for a device token.
  std::string channel_for(std::string_view token) const;

  // Whether `channel_id` is the id of `token`, compared in constant time.
  bool matches(std::string_view channel_id, std::string_view token) const;

 private:
  ChannelSecret secret_;
};

// A token the relay accepts: 1 to kMaxTokenBytes bytes, no control characters.
bool acceptable_token(std::string_view token);

// The prefix of a channel id that log lines show.
std::string_view short_channel_id(std::string_view channel_id);

}  // namespace qb::relay
