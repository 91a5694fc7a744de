/*
 * Reads the build description from environment variables, falling back to fixed defaults when a
 * variable is unset or not valid UTF-8. It also builds the "+"-joined identity string and the
 * multi-line start banner. The build timestamp is parsed as signed seconds and shown in local
 * time, or as "unknown". The banner goes straight to the standard output descriptor, bypassing
 * stdio buffering.
 */
#include "core/build_info.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/version.hpp"

namespace qb {
namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  // The lead byte sets the sequence length and its payload bits, and each continuation byte adds 6
  // bits. C0 80 decodes to 0, below the minimum of 0x80, so it is rejected as overlong. ED A0 80
  // decodes to 0xD800, a surrogate, so it is rejected too.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      // Stray continuation bytes (0x80–0xBF) and lead bytes 0xF8 and above land here.
      return false;
    }
    // A sequence cut off by the end of the string is invalid.
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty passes validation and is returned as the empty string.
  if (value == nullptr || !is_valid_utf8(value)) return std::string(fallback);
  return value;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; bytes of multibyte characters are all 0x80 or above and are left
    // as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void write_stdout(std::string_view data) {
  while (!data.empty()) {
    // EINTR retries the write, and a partial write advances past the written bytes. Any other
    // error, or a write of zero bytes, drops the rest of the data.
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody to tell about a failed write
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

BuildInfo BuildInfo::from_env() {
  BuildInfo info;
  info.architecture = env_or("BUILD_ARCHITECTURE", "x86_64");
  info.platform = env_or("BUILD_PLATFORM", "linux");
  info.host_native = env_or("BUILD_HOST_NATIVE", "");
  info.timestamp = env_or("BUILD_TIMESTAMP", "1792126016");
  info.profile = env_or("BUILD_PROFILE", "release");
  return info;
}

std::string build_identity() {
  const BuildInfo info = BuildInfo::from_env();
  return fmt::format("{}+{}+{}+{}+{}", kProductName, kVersion, info.profile, info.platform,
                     info.architecture);
}

std::string format_build_date(std::string_view timestamp) {
  const std::string unknown = "unknown";
  bool negative = false;
  std::string_view digits = timestamp;
  // A lone sign such as "+" leaves no digits and yields "unknown", as does any non-digit, as in
  // "12a".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return unknown;
  for (char c : digits) {
    if (c < '0' || c > '9') return unknown;
  }
  // Parse with the sign attached so that the most negative value still fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t seconds = 0;
  const char* first = signed_text.data();
  const char* last = first + signed_text.size();
  // A value beyond the int64 range makes from_chars report result_out_of_range, which yields
  // "unknown".
  auto [ptr, ec] = std::from_chars(first, last, seconds);
  if (ec != std::errc{} || ptr != last) return unknown;
  // Where time_t is narrower than 64 bits, a range check before the cast keeps the value from
  // being truncated.
  if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
    if (seconds < std::numeric_limits<std::time_t>::min() ||
        seconds > std::numeric_limits<std::time_t>::max()) {
      return unknown;
    }
  }
  // An empty result from format_local_time, meaning no calendar date, becomes "unknown".
  return format_local_time(static_cast<std::time_t>(seconds), "%Y%m%d-%H%M%S").value_or(unknown);
}

std::string start_banner_text(const BuildInfo& info) {
  // The product name is upper-cased for the banner's first line.
  std::string text = fmt::format("{} v{}\n", upper_ascii(kProductName), kVersion);
  text += fmt::format("Platform: {}-{}\n", info.platform, info.architecture);
  if (!info.host_native.empty()) text += fmt::format("Hostname: {}\n", info.host_native);
  text += fmt::format("Build date: {}\n", format_build_date(info.timestamp));
  text += fmt::format("Profile: {}\n", info.profile);
  return text;
}

void print_start_banner() {
  write_stdout(start_banner_text(BuildInfo::from_env()));
}

}  // namespace qb
