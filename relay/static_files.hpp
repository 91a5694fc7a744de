// The phone page's files, served from a folder given on the command line.
// A request names a file by a relative path; nothing outside the folder is
// ever opened, whatever the path or the links inside the folder say.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb::relay {

struct StaticFile {
  std::filesystem::path path;  // resolved, inside the folder
  std::string_view content_type;
};

enum class StaticError {
  BadPath,   // a segment that is empty, ".", "..", hidden, or holds a control character or "\"
  NotFound,  // no such regular file inside the folder
};

// `root` must be canonical (std::filesystem::canonical). `relative` is the
// decoded path below the folder, segments separated by "/".
std::expected<StaticFile, StaticError> resolve_static_file(const std::filesystem::path& root,
                                                           std::string_view relative);

// By the file name's extension; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view file_name);

}  // namespace qb::relay
