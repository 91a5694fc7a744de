/*
 * Holds the relay's 32-byte channel secret and turns device tokens into channel ids with it.
 * from_file reads the secret as 64 hex digits or, when the file does not exist, writes a fresh one
 * there; random draws one that lives only in memory. channel_for keys HMAC-SHA-256 with the secret
 * and keeps the first 12 bytes of the tag as 24 hex characters, and matches recomputes that id to
 * compare it in constant time. Temporary copies of the secret, its hex text and the HMAC state are
 * zeroed once used, and the destructor zeroes the held copy.
 */
#include "channel_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "core/errno_text.hpp"
#include "protocol/crypto.hpp"

namespace qb::relay {
namespace {

// The file's text, or the errno of the failure (EFBIG for a file that is far
// too large to be a secret).
std::expected<std::string, int> read_small_file(const std::filesystem::path& file) {
  // O_NOFOLLOW makes open fail when the path's last part is a symbolic link, so the secret is
  // never read through one.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // At most 4096 bytes are accepted; a 64-digit secret with its newline is 65.
    if (text.size() > 4096) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

ChannelKeys::ChannelKeys(const ChannelSecret& secret) : secret_(secret) {}

ChannelKeys::~ChannelKeys() {
  sodium_memzero(secret_.data(), secret_.size());
}

ChannelKeys ChannelKeys::random() {
  ensure_sodium();
  ChannelSecret secret;
  randombytes_buf(secret.data(), secret.size());
  ChannelKeys keys(secret);
  // ChannelKeys has taken its own copy, so the local one is wiped before return.
  sodium_memzero(secret.data(), secret.size());
  return keys;
}

std::expected<ChannelKeys, std::string> ChannelKeys::from_file(const std::filesystem::path& file) {
  ensure_sodium();
  auto text = read_small_file(file);
  // Only a missing file leads to a new secret; any other read error, such as EACCES or EFBIG, is
  // reported, so an unreadable file is never replaced.
  if (!text && text.error() == ENOENT) {
    ChannelSecret secret;
    randombytes_buf(secret.data(), secret.size());
    std::string hex = to_hex(secret) + "\n";
    // O_EXCL fails if the file appeared since the read, so an existing secret is never
    // overwritten; mode 0600 keeps it to the relay's user.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return std::unexpected("cannot create the secret file " + file.string() + ": " +
                             errno_text(errno));
    }
    int err = 0;
    // errno is cleared first so that a short write that set no errno is still reported, as EIO.
    errno = 0;
    if (::write(fd, hex.data(), hex.size()) != static_cast<ssize_t>(hex.size())) {
      err = errno != 0 ? errno : EIO;
    } else if (::fsync(fd) != 0) {
      err = errno;
    }
    ::close(fd);
    sodium_memzero(hex.data(), hex.size());
    if (err != 0) {
      ::unlink(file.c_str());
      return std::unexpected("cannot write the secret file " + file.string() + ": " +
                             errno_text(err));
    }
    ChannelKeys keys(secret);
    sodium_memzero(secret.data(), secret.size());
    return keys;
  }
  if (!text) {
    return std::unexpected("cannot read the secret file " + file.string() + ": " +
                           errno_text(text.error()));
  }
  std::string_view hex = *text;
  // Trailing newlines, carriage returns and spaces are dropped, so a line ending in "\r\n" still
  // reads; leading whitespace is not removed.
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) {
    hex.remove_suffix(1);
  }
  ChannelSecret secret;
  std::size_t bin_len = 0;
  // Only exactly 64 characters that decode to exactly 32 bytes pass; any non-hex character makes
  // the check fail.
  const bool ok = hex.size() == secret.size() * 2 &&
                  sodium_hex2bin(secret.data(), secret.size(), hex.data(), hex.size(), nullptr,
                                 &bin_len, nullptr) == 0 &&
                  bin_len == secret.size();
  // The hex text is wiped whether or not it decoded.
  sodium_memzero(text->data(), text->size());
  if (!ok) {
    return std::unexpected("the secret file " + file.string() +
                           " does not hold 64 hexadecimal digits");
  }
  ChannelKeys keys(secret);
  sodium_memzero(secret.data(), secret.size());
  return keys;
}

std::string ChannelKeys::channel_for(std::string_view token) const {
  ensure_sodium();
  std::uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, secret_.data(), secret_.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(token.data()),
                                token.size());
  crypto_auth_hmacsha256_final(&state, mac);
  // The HMAC state holds material derived from the secret, so it is wiped before return.
  sodium_memzero(&state, sizeof state);
  // Only the first 12 of the 32 tag bytes are kept, giving kChannelIdChars = 24 hex characters.
  return to_hex(ByteView(mac, kChannelIdChars / 2));
}

bool ChannelKeys::matches(std::string_view channel_id, std::string_view token) const {
  // The length of an id is public; only equal-length ids reach the
  // constant-time comparison.
  if (channel_id.size() != kChannelIdChars) return false;
  const std::string expected = channel_for(token);
  return sodium_memcmp(expected.data(), channel_id.data(), kChannelIdChars) == 0;
}

bool acceptable_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (const char c : token) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL are refused; bytes of 0x80 and above pass, so UTF-8 tokens are
    // accepted.
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

std::string_view short_channel_id(std::string_view channel_id) {
  // substr clamps, so an id shorter than 8 characters comes back whole.
  return channel_id.substr(0, kShortChannelIdChars);
}

}  // namespace qb::relay
