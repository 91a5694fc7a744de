// One update check: the manifest, the choice of a build, the download and its
// checks, and the hand-over to staging (update_install.hpp).
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_info.hpp"
#include "update/update_unpack.hpp"

namespace qb {

inline constexpr std::size_t kManifestLimit = 1024 * 1024;
inline constexpr std::size_t kArchiveLimit = 128 * 1024 * 1024;
// The product whose builds the manifest lists for this program.
inline constexpr std::string_view kUpdateProduct = "quillBOARD";

// The manifest URL of this build: https://{update host}/quillBoard/manifest.json.
std::string update_manifest_url();

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// Trimmed, split at '.', '-' and '+'; each of the first three pieces read as
// a decimal u64, anything else (missing, empty, not a number, too large) 0.
VersionTriple parse_version(std::string_view text);

struct UpdateTarget {
  std::string platform_key;  // "{platform}-{architecture}"
  std::string profile;
  std::string host_name;
  std::string format = "binary";
  VersionTriple running;
};

UpdateTarget update_target_from(const BuildInfo& info);

struct Asset {
  std::string platform;
  std::string version;
  std::string profile;
  std::optional<std::string> format;
  std::string download_url;
  std::optional<std::string> signature_url;
  std::optional<std::uint64_t> size;
  std::string checksum;
  std::optional<std::string> archive_checksum;
  std::optional<std::string> hostname;
};

// Reads the manifest (strict JSON): every member must be an array of assets;
// gives the assets of kUpdateProduct, or the error text (the reader's, or
// "no 'quillBOARD' entry in the manifest").
std::expected<std::vector<Asset>, std::string> parse_update_manifest(std::string_view text);

bool asset_matches(const UpdateTarget& target, const Asset& asset);

// The matching asset that wins: one with a hostname key beats one without,
// then the higher version, then the later one in the list.
std::optional<Asset> choose_asset(const UpdateTarget& target, const std::vector<Asset>& assets);

// Compares the SHA-256 of `bytes` with the manifest's text ("sha256:" prefix
// optional, hex in either case); logs the success itself.
std::expected<void, std::string> verify_sha256(std::string_view bytes, std::string_view expected,
                                               std::string_view label);

// "404 Not Found"; "<unknown status code>" in place of an unknown reason.
std::string http_status_text(long status);

struct DownloadClient {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(600);
  std::string user_agent;
  // Refuse anything but https. Off only in tests against a plain loopback server.
  bool https_only = true;
};

// GET `url`, following up to 5 redirects as long as each stays https; the
// body, or an error text. A body of exactly `limit` bytes passes; a stated
// Content-Length above it fails before the body is read, a longer body while
// it is read; the buffer never holds more than `limit`.
std::expected<std::string, std::string> download_with_limit(const DownloadClient& client,
                                                            const std::string& url,
                                                            std::size_t limit);

struct UpdateCheckOptions {
  std::string manifest_url;
  DownloadClient client;
  // How the program is taken out of the archive (in a child process).
  UnpackOptions unpack;
  // Where the program lives; by default program_path().
  std::function<std::expected<std::filesystem::path, std::string>()> program;
  // Set in tests to fail one rename of the swap (see StageFs).
  std::function<std::optional<int>(const std::filesystem::path& from,
                                   const std::filesystem::path& to)>
      fail_rename;
  // Runs the staged build before it is installed (nothing: it answers as
  // `version`); by default `{staged} --version` within 30 s.
  std::function<std::optional<std::string>(const std::filesystem::path& staged,
                                           const std::string& version)>
      verify_staged;
};

// What a check ended with: the installed version, or nothing newer.
struct UpdateInstalled {
  std::string version;
};
using UpdateCheckResult = std::expected<std::optional<UpdateInstalled>, std::string>;

UpdateCheckResult check_and_install_update(const UpdateCheckOptions& options);

}  // namespace qb
