// The 7z reader on any bytes, as an update's archive: the walk, the taking of
// the first file and the size cap. What is taken never passes the cap and
// agrees with the size the entry states.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "update/update_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qb::fuzz::require;
  qb::fuzz::use_private_config();
  const auto bytes = qb::fuzz::text_of(data, size);
  constexpr std::size_t kCap = 1 << 20;

  std::optional<std::string> file;
  std::string error;
  std::optional<std::uint64_t> stated;
  auto walked = qb::walk_7z(bytes, kCap, [&](const qb::ArchiveEntry& e, const qb::ArchiveDataReader& r) {
    if (e.kind == qb::ArchiveEntryKind::File) stated = e.size;
    return qb::collect_archive_files(e, r, file, error);
  });
  if (file) {
    require(walked.has_value() && error.empty(), "a taken file comes from a clean walk");
    require(file->size() <= kCap, "a taken file stays under the cap");
    require(!stated || *stated == file->size(), "a taken file has its stated size");
    require(!file->empty(), "a taken file has data");
  }
  auto first = qb::first_file_of_7z(bytes, kCap);
  require(first.has_value() == file.has_value(), "both ways to the first file agree");
  return 0;
}
