/*
 * Runs one update check from start to finish. It downloads the manifest with download_with_limit
 * and turns it into assets with parse_update_manifest and read_asset. choose_asset then picks the
 * newest build that matches the UpdateTarget derived from the running build. The archive is
 * downloaded, checked for size and SHA-256, unpacked in a child process and checked again before
 * stage_and_swap installs it. Each step returns an error text through std::expected, and
 * check_and_install_update stops at the first one, so a later step only sees bytes that passed
 * every earlier check.
 */
#include "update/update_check.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "http/http_client.hpp"
#include "http/reason_phrase.hpp"
#include "protocol/crypto.hpp"
#include "update/update_archive.hpp"
#include "update/update_install.hpp"
#include "update/update_task.hpp"
#include "update/update_unpack.hpp"

#ifndef QB_UPDATE_HOST
#error "QB_UPDATE_HOST must be defined by the build"
#endif

namespace qb {
namespace {

using ojson = nlohmann::ordered_json;

// The deepest a manifest may nest: an object of arrays of flat objects. Any
// deeper document is refused before it is looked at.
constexpr std::size_t kManifestDepth = 8;

// Redirects followed for one download (release storage often redirects once
// or twice, to a CDN).
constexpr int kMaxRedirects = 5;

// The characters that end a version piece, so "1.2.3-rc1" splits into "1", "2", "3" and "rc1".
bool is_version_separator(char c) {
  return c == '.' || c == '-' || c == '+';
}

// The piece must be decimal digits from end to end. An empty piece, trailing text such as "3rc", a
// sign, or a value beyond the u64 range (from_chars then reports an error) each give 0 rather than
// failing.
std::uint64_t version_piece(std::string_view piece) {
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

// The error is placed at the asset object itself, because an absent member has no position of its
// own to point at.
JsonError missing_field(const JsonDocument& doc, const std::string& pointer, std::string_view key) {
  return doc.error_at(pointer, fmt::format("missing field `{}`", key));
}

// The hex digits of a manifest checksum: without a lower-case "sha256:"
// prefix, trimmed.
std::string_view checksum_digits(std::string_view text) {
  if (text.size() >= 7 && text.starts_with("sha256:")) text.remove_prefix(7);
  return trim_unicode_whitespace(text);
}

// Gives nothing when `key` is absent or null, the text when it is a JSON string, and the reader's
// typed error otherwise. read_asset calls it only after checking that `object` points at an
// object.
std::expected<std::optional<std::string>, JsonError> optional_text(const JsonDocument& doc,
                                                                   const std::string& object,
                                                                   std::string_view key) {
  // The member's own pointer, used by read_json_string for the position of its error.
  const std::string pointer = object + "/" + json_pointer_token(key);
  const auto* value = &doc.value.at(ojson::json_pointer(object));
  auto it = value->find(std::string(key));
  if (it == value->end() || it->is_null()) return std::optional<std::string>();
  auto text = read_json_string(doc, pointer);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Every member is read before any required one is checked for absence, so a wrongly typed member
// is reported ahead of a missing one. For example, an asset with `size: "x"` and no `checksum`
// fails on `size`.
std::expected<Asset, JsonError> read_asset(const JsonDocument& doc, const std::string& pointer) {
  const ojson& value = doc.value.at(ojson::json_pointer(pointer));
  if (!value.is_object()) {
    return std::unexpected(doc.error_at(
        pointer,
        fmt::format("invalid type: {}, expected struct Asset", describe_json_value(value))));
  }
  Asset asset;
  // The required members are collected as optionals first so that an absent one can be told apart
  // from an empty string. An empty string passes here.
  std::optional<std::string> version, profile, platform, checksum, download_url;
  struct Field {
    std::string_view key;
    std::optional<std::string>* out;
  };
  const Field required[] = {{"version", &version},
                            {"profile", &profile},
                            {"platform", &platform},
                            {"checksum", &checksum},
                            {"download_url", &download_url}};
  for (const auto& f : required) {
    auto text = optional_text(doc, pointer, f.key);
    if (!text) return std::unexpected(std::move(text.error()));
    *f.out = std::move(*text);
  }
  const Field optional[] = {{"format", &asset.format},
                            {"signature_url", &asset.signature_url},
                            {"archive_checksum", &asset.archive_checksum},
                            {"hostname", &asset.hostname}};
  for (const auto& f : optional) {
    auto text = optional_text(doc, pointer, f.key);
    if (!text) return std::unexpected(std::move(text.error()));
    *f.out = std::move(*text);
  }
  // `size` is optional and null counts as absent. When present, it must be an unsigned integer
  // that fits in a u64.
  if (auto it = value.find("size"); it != value.end() && !it->is_null()) {
    auto size = read_json_uint<std::uint64_t>(doc, pointer + "/size");
    if (!size) return std::unexpected(std::move(size.error()));
    asset.size = *size;
  }
  for (const auto& f : required) {
    if (!*f.out) return std::unexpected(missing_field(doc, pointer, f.key));
  }
  asset.version = std::move(*version);
  asset.profile = std::move(*profile);
  asset.platform = std::move(*platform);
  asset.checksum = std::move(*checksum);
  asset.download_url = std::move(*download_url);
  return asset;
}

// The header must be whole decimal digits. An empty value, a sign, a space or trailing text gives
// nothing, and then the limit is enforced only while the body is read.
std::optional<std::uint64_t> content_length(const HttpResponse& head) {
  const std::string text = head.header("content-length");
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only these codes are treated as redirects to follow. Any other 3xx falls through to the non-2xx
// failure in on_head.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_https_url(std::string_view url) {
  return url.size() > 8 && to_lower_ascii(url.substr(0, 8)) == "https://";
}

}  // namespace

// QB_UPDATE_HOST is a string macro from the build, and the #error above stops a build that lacks
// it.
std::string update_manifest_url() {
  return fmt::format("https://{}/quillBoard/manifest.json", QB_UPDATE_HOST);
}

// Trace for "1.2": a piece ends at i=1 ("1") and at i=3, the end of the text ("2"), so patch stays
// 0. For "1.2.3-rc1" the loop stops after three pieces and never reads "rc1". A leading separator
// makes an empty first piece, so ".5" reads as 0.5.0.
VersionTriple parse_version(std::string_view text) {
  text = trim_unicode_whitespace(text);
  std::uint64_t pieces[3] = {0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  // `i == text.size()` counts as a separator, so the last piece is read without a trailing one.
  for (std::size_t i = 0; i <= text.size() && index < 3; ++i) {
    if (i == text.size() || is_version_separator(text[i])) {
      pieces[index++] = version_piece(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return {pieces[0], pieces[1], pieces[2]};
}

// The running version comes from kVersion rather than from `info`, and `format` keeps its default
// of "binary".
UpdateTarget update_target_from(const BuildInfo& info) {
  UpdateTarget t;
  t.platform_key = fmt::format("{}-{}", info.platform, info.architecture);
  t.profile = info.profile;
  t.host_name = info.host_native;
  t.running = parse_version(kVersion);
  return t;
}

std::expected<std::vector<Asset>, std::string> parse_update_manifest(std::string_view text) {
  StrictOptions options;
  options.max_depth = kManifestDepth;
  auto doc = parse_strict_document(text, options);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->value.is_object()) {
    return std::unexpected(doc->error_at("", fmt::format("invalid type: {}, expected a map",
                                                         describe_json_value(doc->value)))
                               .to_string());
  }
  std::optional<std::vector<Asset>> ours;
  // Every product's list is read and checked, not only the list for kUpdateProduct, so a malformed
  // asset under any other key fails the whole manifest.
  for (const auto& [product, list] : doc->value.items()) {
    const std::string pointer = "/" + json_pointer_token(product);
    if (!list.is_array()) {
      return std::unexpected(
          doc->error_at(pointer, fmt::format("invalid type: {}, expected a sequence",
                                             describe_json_value(list)))
              .to_string());
    }
    std::vector<Asset> assets;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto asset = read_asset(*doc, fmt::format("{}/{}", pointer, i));
      if (!asset) return std::unexpected(asset.error().to_string());
      assets.push_back(std::move(*asset));
    }
    // The product key must equal kUpdateProduct exactly, including case.
    if (product == kUpdateProduct) ours = std::move(assets);
  }
  if (!ours) return std::unexpected(fmt::format("no '{}' entry in the manifest", kUpdateProduct));
  return std::move(*ours);
}

// Platform, profile and format must equal the target's exactly, and an absent format counts as
// "binary". The version must be strictly newer than the running one, so an equal version is never
// offered. A hostname that is absent or empty matches any host.
bool asset_matches(const UpdateTarget& target, const Asset& asset) {
  if (asset.platform != target.platform_key) return false;
  if (asset.profile != target.profile) return false;
  if (asset.format.value_or("binary") != target.format) return false;
  if (!(parse_version(asset.version) > target.running)) return false;
  if (asset.hostname && !asset.hostname->empty() && *asset.hostname != target.host_name)
    return false;
  return true;
}

// Ranking is by the pair (hostname present, version). For example, A {no hostname, 1.3.0} and B
// {hostname "box", 1.2.0} give (false, 1.3.0) and (true, 1.2.0), so B wins. A hostname that is
// present but empty still counts as present here, even though it matches any host.
std::optional<Asset> choose_asset(const UpdateTarget& target, const std::vector<Asset>& assets) {
  const Asset* best = nullptr;
  auto key = [](const Asset& a) {
    return std::pair(a.hostname.has_value(), parse_version(a.version));
  };
  for (const auto& asset : assets) {
    if (!asset_matches(target, asset)) continue;
    // `>=` lets the later of two equal keys replace the earlier one.
    if (best == nullptr || key(asset) >= key(*best)) best = &asset;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// The expected text is stripped of its prefix and whitespace before use. A text left empty is an
// error of its own, so a blank checksum can never count as a match. The text is lower-cased before
// it is compared with the digest's hex.
std::expected<void, std::string> verify_sha256(std::string_view bytes, std::string_view expected,
                                               std::string_view label) {
  expected = checksum_digits(expected);
  if (expected.empty()) return std::unexpected(fmt::format("manifest has no {} checksum", label));
  const auto digest =
      sha256(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const std::string got = to_hex(ByteView(digest.data(), digest.size()));
  if (to_lower_ascii(expected) == got) {
    log_info("{} SHA-256 verified ({})", label, got);
    return {};
  }
  return std::unexpected(
      fmt::format("{} SHA-256 mismatch: got {}, expected {}", label, got, expected));
}

std::string http_status_text(long status) {
  return fmt::format("{} {}", status, http_reason_phrase(status).value_or("<unknown status code>"));
}

// Each pass makes one request with redirects turned off. on_head sees the head before any body: a
// redirect with a Location is saved and the transfer is cut short, while a non-2xx status or an
// oversized Content-Length ends the transfer with that message as the error.
std::expected<std::string, std::string> download_with_limit(const DownloadClient& client,
                                                            const std::string& url,
                                                            std::size_t limit) {
  if (client.https_only && !is_https_url(url))
    return std::unexpected(fmt::format("refusing {}: not an https URL", url));
  std::string current = url;
  // With kMaxRedirects at 5, the redirects seen while `redirects` is 0 to 4 are followed. A sixth
  // redirect fails, so at most six requests are made.
  for (int redirects = 0;; ++redirects) {
    HttpRequest req;
    req.url = current;
    req.connect_timeout = client.connect_timeout;
    req.total_timeout = client.total_timeout;
    req.user_agent = client.user_agent;
    req.https_only = client.https_only;
    // Followed here, one by one, so each hop is checked before it is asked.
    req.follow_redirects = false;
    req.max_body = limit;
    req.too_large_text = fmt::format("{} exceeded the {} byte limit mid-download", current, limit);
    std::optional<std::string> location;
    req.on_head = [&current, &location,
                   limit](const HttpResponse& head) -> std::optional<std::string> {
      // A redirect status without a Location is not followed. It fails below as a non-2xx status.
      if (is_redirect_status(head.status) && !head.header("location").empty()) {
        location = head.header("location");
        return std::string("redirect");  // ends this transfer before its body
      }
      if (head.status < 200 || head.status > 299)
        return fmt::format("GET {} -> HTTP {}", current, http_status_text(head.status));
      if (auto length = content_length(head); length && *length > limit)
        return fmt::format("{} is {} bytes, over the {} byte limit", current, *length, limit);
      return std::nullopt;
    };
    auto resp = http_request(req);
    // `location` is checked before `resp` because cutting the transfer short in on_head leaves
    // `resp` holding an error even when the redirect is to be followed.
    if (location) {
      if (redirects == kMaxRedirects) {
        return std::unexpected(fmt::format("GET {} -> more than {} redirects", url, kMaxRedirects));
      }
      // The Location may be relative, so it is resolved against the URL of the hop that answered.
      auto next = resolve_http_url(current, *location);
      if (!next)
        return std::unexpected(fmt::format("GET {} -> a bad redirect: {}", current, next.error()));
      // From https on, every hop stays https (plain http is for loopback tests only).
      if ((client.https_only || is_https_url(current)) && !is_https_url(*next))
        return std::unexpected(fmt::format("refusing {}: not an https URL", *next));
      current = std::move(*next);
      continue;
    }
    // At this point `resp` holds either the transport's error or the on_head message for a bad
    // status or size.
    if (!resp) return std::unexpected(std::move(resp.error()));
    // A head that never reached on_head (an answer without a final head).
    if (resp->status < 200 || resp->status > 299) {
      return std::unexpected(
          fmt::format("GET {} -> HTTP {}", current, http_status_text(resp->status)));
    }
    return std::move(resp->body);
  }
}

// Gives an empty optional when no newer build matches, and an error text at the first step that
// fails. The order of steps matters: the manifest checks come before the large download, the size
// and the optional archive checksum come before the signature sniff and unpacking, and the binary
// checksum comes after unpacking but before anything is written.
UpdateCheckResult check_and_install_update(const UpdateCheckOptions& options) {
  const UpdateTarget target = update_target_from(BuildInfo::from_env());

  auto manifest_text = download_with_limit(options.client, options.manifest_url, kManifestLimit);
  if (!manifest_text) return std::unexpected(std::move(manifest_text.error()));
  auto assets = parse_update_manifest(*manifest_text);
  if (!assets) return std::unexpected(std::move(assets.error()));

  auto chosen = choose_asset(target, *assets);
  if (!chosen) {
    log_info("no newer build for {} {} (current {})", target.platform_key, target.profile,
             kVersion);
    return std::optional<UpdateInstalled>();
  }
  const Asset& asset = *chosen;
  log_info("update available: {} -> {} ({})", kVersion, asset.version, asset.download_url);
  // The same test stage_and_swap applies is made here, before the download, so a version it would
  // refuse never costs a download.
  if (!is_usable_version_text(asset.version))
    return std::unexpected(std::string("the build's version text cannot name a file"));
  // Without a checksum nothing proves the program is the one published.
  if (checksum_digits(asset.checksum).empty())
    return std::unexpected(std::string("manifest has no binary checksum"));

  auto archive = download_with_limit(options.client, asset.download_url, kArchiveLimit);
  if (!archive) return std::unexpected(std::move(archive.error()));
  // When the manifest states a size, the archive must match it exactly, not merely stay below it.
  if (asset.size && archive->size() != *asset.size) {
    return std::unexpected(
        fmt::format("archive is {} bytes, manifest says {}", archive->size(), *asset.size));
  }
  if (!asset.archive_checksum) {
    log_info("manifest carries no archive_checksum; skipping the pre-decode check");
  } else if (auto ok = verify_sha256(*archive, *asset.archive_checksum, "archive"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (!has_7z_signature(*archive))
    return std::unexpected(std::string("downloaded file is not a 7z archive"));

  // The archive is unpacked in a child process set up by options.unpack. Only the program's bytes
  // come back.
  auto program_bytes = unpack_program_in_child(*archive, options.unpack);
  if (!program_bytes) return std::unexpected(std::move(program_bytes.error()));
  log_info("decompressed {} bytes -> {} bytes", archive->size(), program_bytes->size());

  // Both branches only log. The binary SHA-256 check below is what decides whether the program is
  // accepted.
  if (!asset.signature_url) {
    log_info("update is unsigned; verifying by SHA-256 only");
  } else {
    log_critical(
        "the manifest is signed but no UPDATE_PUBLIC_KEY was compiled in; falling back to "
        "checksum-only verification");
  }
  // The unpacked program is checked against the manifest's `checksum`, which was already found
  // non-empty above.
  if (auto ok = verify_sha256(*program_bytes, asset.checksum, "binary"); !ok)
    return std::unexpected(std::move(ok.error()));

  auto program = options.program ? options.program() : program_path();
  if (!program) return std::unexpected(std::move(program.error()));
  const std::string& version = asset.version;
  // The check answers nothing when the staged build reports `version`. It captures by reference,
  // which holds because stage_and_swap calls it before this function returns.
  const StagedCheck check = [&](const std::filesystem::path& staged) {
    return options.verify_staged ? options.verify_staged(staged, version)
                                 : verify_staged_program(staged, version, std::chrono::seconds(30));
  };
  // No step hook is passed. The program path keeps a working program at every step, and the old
  // file stays at previous_version_path.
  if (auto swapped =
          stage_and_swap(*program, asset.version, *program_bytes, options.fail_rename, {}, check);
      !swapped) {
    return std::unexpected(std::move(swapped.error()));
  }
  log_info("version {} installed at {}; previous version kept at {}", asset.version,
           program->string(), previous_version_path(*program).string());
  return std::optional<UpdateInstalled>(UpdateInstalled{asset.version});
}

}  // namespace qb
