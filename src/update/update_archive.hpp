// Reading a 7z archive held in memory (libarchive): entries in archive order,
// each entry's CRC-32 checked when the archive records one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

enum class ArchiveEntryKind {
  Directory,
  NoData,  // an empty file, a link or a special file: nothing to take out
  File,
};

struct ArchiveEntry {
  std::string name;
  ArchiveEntryKind kind = ArchiveEntryKind::NoData;
  std::optional<std::uint64_t> size;
};

enum class ArchiveWalk { Next, Stop };

// Reads the data of the entry being visited, whole, or gives the reader's
// error text. Only a File entry has data to read.
using ArchiveDataReader = std::function<std::expected<std::string, std::string>()>;

using ArchiveVisitor = std::function<ArchiveWalk(const ArchiveEntry&, const ArchiveDataReader&)>;

// Visits the entries until the visitor says Stop or the archive ends. Any
// warning of the reader counts as an error (a CRC mismatch is one). A file
// larger than `max_file_bytes` is an error, whether its size is stated or
// found while decoding.
std::expected<void, std::string> walk_7z(std::string_view archive, std::size_t max_file_bytes,
                                         const ArchiveVisitor& visit);

// The per-entry step of the update's walk: skips directories and entries
// without data, takes the first file whole into `out` and stops there.
ArchiveWalk collect_archive_files(const ArchiveEntry& entry, const ArchiveDataReader& read,
                                  std::optional<std::string>& out, std::string& error);

// The first file of the archive (its name plays no part).
std::expected<std::string, std::string> first_file_of_7z(std::string_view archive,
                                                         std::size_t max_file_bytes);

// Loads the archive library now (it is otherwise loaded on first use).
std::expected<void, std::string> load_archive_library();

// The archive library's errno of the last failed walk on this thread (ENOMEM
// when it could not allocate), 0 when the failure was not the library's.
int last_archive_errno();

// True when the bytes start with the 7z signature 37 7A BC AF 27 1C.
bool has_7z_signature(std::string_view bytes);

}  // namespace qb
