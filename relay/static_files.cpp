/*
 * Maps a request's relative path to a regular file below a canonical folder, with a content type
 * taken from the last segment's extension. resolve_static_file checks each "/"-separated segment
 * and joins it to the root, then canonicalizes the result so links are resolved. It accepts the
 * file only if the real path still starts with the root at a separator and names a regular file.
 */
#include "static_files.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

namespace qb::relay {
namespace {

constexpr std::size_t kMaxSegments = 16;
constexpr std::size_t kMaxSegmentBytes = 255;

// An empty segment fails, so an empty path, a leading, trailing or doubled "/" all give BadPath.
bool acceptable_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > kMaxSegmentBytes) return false;
  // "." and ".." and every hidden name (".git", ".htpasswd") start with a dot.
  if (segment.front() == '.') return false;
  for (const char c : segment) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".map", "application/json"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The name must be longer than the extension, so a file named just ".png" gets octet-stream;
    // the first match in table order wins.
    if (file_name.size() > ext.size() && file_name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::expected<StaticFile, StaticError> resolve_static_file(const std::filesystem::path& root,
                                                           std::string_view relative) {
  std::filesystem::path candidate = root;
  std::size_t segments = 0;
  std::string_view rest = relative;
  std::string_view last;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!acceptable_segment(segment) || ++segments > kMaxSegments) {
      return std::unexpected(StaticError::BadPath);
    }
    candidate /= std::string(segment);
    last = segment;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }

  // Links inside the folder are followed, but the file they lead to must
  // itself lie inside the folder.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(candidate, ec);
  if (ec) return std::unexpected(StaticError::NotFound);
  const std::string& root_text = root.native();
  const std::string& real_text = real.native();
  // The prefix must end at a separator: root "/srv/www" does not contain "/srv/www2/x", since the
  // next character is '2'. A root ending in '/' is itself "/". A path equal to the root fails the
  // size test.
  const bool inside = real_text.size() > root_text.size() &&
                      real_text.compare(0, root_text.size(), root_text) == 0 &&
                      (root_text.back() == '/' || real_text[root_text.size()] == '/');
  if (!inside) return std::unexpected(StaticError::NotFound);
  struct stat st {};
  // Directories, sockets and devices inside the folder give NotFound too.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(StaticError::NotFound);
  }
  return StaticFile{real, content_type_for(last)};
}

}  // namespace qb::relay
