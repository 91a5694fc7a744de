/*
 * Unpacks 7z archives held in memory through libarchive, which is loaded with dlopen on first use
 * into one process-wide table of function pointers. walk_7z opens a reader over the bytes and
 * hands each entry to a visitor with a one-shot reader for its data, until the end, an error or
 * the visitor's Stop. read_entry gathers an entry's blocks under a size limit, and
 * first_file_of_7z uses the walk to return the first regular file with data.
 */
#include "update/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "core/library_symbols.hpp"

namespace qb {
namespace {

// libarchive (and the XML, ICU and compression libraries it pulls in) is
// loaded the first time an update is unpacked: most runs never unpack one,
// and loaded at start it would cost every idle run about a megabyte. Once
// loaded it stays.
struct ArchiveApi {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_format_7zip) support_7zip = nullptr;
  decltype(&::archive_read_open_memory) open_memory = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data_block) data_block = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_errno) error_number = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
};

std::expected<ArchiveApi, std::string> open_archive_library() {
  // RTLD_NOW resolves every symbol at once, and RTLD_LOCAL keeps the library's symbols out of the
  // global scope.
  void* lib = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::unexpected(std::string("cannot load libarchive (libarchive13)"));
  ArchiveApi api;
  LibrarySymbols symbols(lib);
  const auto bind = [&](auto& fn, const char* symbol) { symbols.bind(fn, symbol); };
  bind(api.read_new, "archive_read_new");
  bind(api.read_free, "archive_read_free");
  bind(api.support_7zip, "archive_read_support_format_7zip");
  bind(api.open_memory, "archive_read_open_memory");
  bind(api.next_header, "archive_read_next_header");
  bind(api.data_block, "archive_read_data_block");
  bind(api.error_string, "archive_error_string");
  bind(api.error_number, "archive_errno");
  bind(api.entry_filetype, "archive_entry_filetype");
  bind(api.entry_pathname, "archive_entry_pathname");
  bind(api.entry_size, "archive_entry_size");
  bind(api.entry_size_is_set, "archive_entry_size_is_set");
  // When any symbol failed to bind, the library is closed again and the error names the missing
  // symbol.
  if (const char* missing = symbols.missing()) {
    ::dlclose(lib);
    return std::unexpected(fmt::format("cannot load libarchive: it lacks {}", missing));
  }
  return api;
}

const std::expected<ArchiveApi, std::string>& archive_api() {
  // The static is set up once, on the first call, even across threads, so a failed load is kept
  // too and later calls get the same error without trying again.
  static const std::expected<ArchiveApi, std::string> api = open_archive_library();
  return api;
}

struct ArchiveCloser {
  const ArchiveApi* api;
  void operator()(archive* a) const { api->read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveCloser>;

// Set by reader_error and cleared at the start of each walk, so last_archive_errno gives the errno
// of the latest failure on this thread, or 0.
thread_local int t_last_errno = 0;

std::string reader_error(const ArchiveApi& api, archive* a, std::string_view fallback) {
  t_last_errno = api.error_number(a);
  const char* text = api.error_string(a);
  return text && *text ? std::string(text) : std::string(fallback);
}

ArchiveEntryKind kind_of(const ArchiveApi& api, archive_entry* e) {
  const auto type = api.entry_filetype(e);
  if (type == AE_IFDIR) return ArchiveEntryKind::Directory;
  if (type != AE_IFREG) return ArchiveEntryKind::NoData;
  // An unset size still counts as File; a regular entry with a known size of zero or less is
  // NoData, so its reader refuses it.
  if (api.entry_size_is_set(e) && api.entry_size(e) <= 0) return ArchiveEntryKind::NoData;
  return ArchiveEntryKind::File;
}

std::expected<std::string, std::string> read_entry(const ArchiveApi& api, archive* a,
                                                   const ArchiveEntry& entry,
                                                   std::size_t max_bytes) {
  // A declared size over the limit fails before any data is read; entries without a size are held
  // to the limit block by block below.
  if (entry.size && *entry.size > max_bytes) {
    return std::unexpected(fmt::format("the archive's file is {} bytes, over the {} byte limit",
                                       *entry.size, max_bytes));
  }
  std::string data;
  if (entry.size) data.reserve(static_cast<std::size_t>(*entry.size));
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = api.data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // A warning (a bad CRC among them) is as good as an error here.
    if (rc != ARCHIVE_OK) return std::unexpected(reader_error(api, a, "cannot read the archive"));
    // The offset is checked first and then the size against what is left, so the sum never
    // overflows: with a limit of 100, offset 90 and size 20 fail because 20 is over 10.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > max_bytes ||
        size > max_bytes - static_cast<std::size_t>(offset)) {
      return std::unexpected(
          fmt::format("the archive's file is over the {} byte limit", max_bytes));
    }
    // Sparse gaps come as a jump in the offset; they read as zeros.
    if (static_cast<std::size_t>(offset) > data.size())
      data.resize(static_cast<std::size_t>(offset), '\0');
    // A block at an offset below the current end writes over the bytes there; one that reaches
    // past the end extends the string.
    data.replace(static_cast<std::size_t>(offset), size, static_cast<const char*>(block), size);
  }
  // With a declared size, ending short of it or past it is an error, so a truncated entry is never
  // handed on as whole.
  if (entry.size && data.size() != *entry.size) {
    return std::unexpected(
        fmt::format("the archive's file ended after {} of {} bytes", data.size(), *entry.size));
  }
  return data;
}

}  // namespace

std::expected<void, std::string> load_archive_library() {
  const auto& loaded = archive_api();
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

int last_archive_errno() {
  return t_last_errno;
}

bool has_7z_signature(std::string_view bytes) {
  static constexpr unsigned char kSignature[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  if (bytes.size() < sizeof kSignature) return false;
  for (std::size_t i = 0; i < sizeof kSignature; ++i) {
    if (static_cast<unsigned char>(bytes[i]) != kSignature[i]) return false;
  }
  return true;
}

std::expected<void, std::string> walk_7z(std::string_view bytes, std::size_t max_file_bytes,
                                         const ArchiveVisitor& visit) {
  // Cleared before anything can fail, so a failure that sets no errno does not report the previous
  // walk's.
  t_last_errno = 0;
  const auto& loaded = archive_api();
  if (!loaded) return std::unexpected(loaded.error());
  const ArchiveApi& api = *loaded;
  ArchiveHandle a(api.read_new(), ArchiveCloser{&api});
  if (!a) return std::unexpected(std::string("cannot create an archive reader"));
  if (api.support_7zip(a.get()) != ARCHIVE_OK ||
      api.open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(reader_error(api, a.get(), "cannot open the archive"));
  }
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = api.next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK)
      return std::unexpected(reader_error(api, a.get(), "cannot read the archive"));

    ArchiveEntry entry;
    if (const char* name = api.entry_pathname(e)) entry.name = name;
    entry.kind = kind_of(api, e);
    if (api.entry_size_is_set(e) && api.entry_size(e) >= 0)
      entry.size = static_cast<std::uint64_t>(api.entry_size(e));

    bool read_once = false;
    // The reader refers to this entry and to the open handle, so it is usable only during the
    // visit call; it refuses entries other than File and a second read, because libarchive streams
    // each entry's data once.
    const ArchiveDataReader read = [&]() -> std::expected<std::string, std::string> {
      if (entry.kind != ArchiveEntryKind::File)
        return std::unexpected(std::string("this archive entry holds no data"));
      if (read_once) return std::unexpected(std::string("this archive entry was read already"));
      read_once = true;
      return read_entry(api, a.get(), entry, max_file_bytes);
    };
    if (visit(entry, read) == ArchiveWalk::Stop) return {};
  }
}

ArchiveWalk collect_archive_files(const ArchiveEntry& entry, const ArchiveDataReader& read,
                                  std::optional<std::string>& out, std::string& error) {
  // Folders and empty entries are skipped; the first File ends the walk whether its read succeeds
  // or fails, with the result in out or in error.
  if (entry.kind != ArchiveEntryKind::File) return ArchiveWalk::Next;
  auto data = read();
  if (data) {
    out = std::move(*data);
  } else {
    error = std::move(data.error());
  }
  return ArchiveWalk::Stop;
}

std::expected<std::string, std::string> first_file_of_7z(std::string_view archive,
                                                         std::size_t max_file_bytes) {
  std::optional<std::string> file;
  std::string error;
  auto walked =
      walk_7z(archive, max_file_bytes, [&](const ArchiveEntry& e, const ArchiveDataReader& r) {
        return collect_archive_files(e, r, file, error);
      });
  // The walk's own errors come first, then the read error of the first file; only a walk that met
  // no File at all reports an archive without files.
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!error.empty()) return std::unexpected(std::move(error));
  if (!file) return std::unexpected(std::string("the archive contains no files"));
  return std::move(*file);
}

}  // namespace qb
