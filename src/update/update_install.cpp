#include "update/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace qb {
namespace fs = std::filesystem;
namespace {

// The names of the staged program files: "quillBOARD-{version}".
constexpr std::string_view kStagedPrefix = "quillBOARD-";
// Entries of the update folder named one by one in the start-up log.
constexpr std::size_t kMaxKeptNamed = 10;
// Beside a staged file while it exists: the staged file's name, so that the
// next start removes exactly what staging wrote and nothing of the user's
// that merely looks alike.
constexpr std::string_view kStagingRecord = ".quillBOARD-staging";
// A record holds one file name of at most 11 + 64 bytes.
constexpr std::size_t kMaxRecordBytes = 256;

// Writes all of `bytes` and makes them durable before the swap renames them
// into place: a crash must not leave a half-written program file.
std::expected<void, int> write_durably(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return std::unexpected(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  if (::close(fd.release()) != 0) return std::unexpected(errno);
  return {};
}

void sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

int rename_with(const RenameFault& fault, const fs::path& from, const fs::path& to) {
  if (fault) {
    if (auto injected = fault(from, to)) return *injected;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Gives `program` the second name `previous`. Where the file system has no
// hard links, a durable copy stands in (the program itself is not moved).
int link_aside(const RenameFault& fault, const fs::path& program, const fs::path& previous) {
  if (fault) {
    if (auto injected = fault(program, previous)) return *injected;
  }
  if (::link(program.c_str(), previous.c_str()) == 0) return 0;
  const int error = errno;
  if (error != EPERM && error != EOPNOTSUPP && error != EMLINK) return error;
  UniqueFd in(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(in.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  if (auto written = write_durably(previous, bytes); !written) return written.error();
  ::chmod(previous.c_str(), st.st_mode & 07777);
  return 0;
}

}  // namespace

fs::path program_path_from_link(std::string text) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (is_valid_utf8(text) && text.size() > 9 && std::string_view(text).ends_with(kDeleted))
    text.resize(text.size() - kDeleted.size());
  return fs::path(std::move(text));
}

std::expected<fs::path, std::string> program_path() {
  static std::mutex mu;
  static std::optional<fs::path> kept;
  std::lock_guard lock(mu);
  if (kept) return *kept;
  std::error_code ec;
  fs::path link = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  kept = program_path_from_link(link.string());
  return *kept;
}

fs::path previous_version_path(const fs::path& program) {
  fs::path out = program;
  out += ".old";
  return out;
}

fs::path update_dir_of(const fs::path& program) {
  return program.parent_path() / "update";
}

bool is_usable_version_text(std::string_view version) {
  if (version.empty() || version.size() > 64 || version == "." || version == "..") return false;
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

fs::path staged_file_path(const fs::path& program, std::string_view version) {
  return update_dir_of(program) / fmt::format("{}{}", kStagedPrefix, version);
}

std::expected<void, std::string> stage_and_swap(const fs::path& program, std::string_view version,
                                                std::string_view bytes, const RenameFault& fault,
                                                const InstallStepHook& step,
                                                const StagedCheck& check) {
  if (!is_usable_version_text(version))
    return std::unexpected(std::string("the build's version text cannot name a file"));
  const fs::path dir = update_dir_of(program);
  const fs::path staged = staged_file_path(program, version);
  const fs::path previous = previous_version_path(program);

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));

  const fs::path record = dir / kStagingRecord;
  if (auto noted = write_durably(record, staged.filename().string()); !noted) {
    return std::unexpected(fmt::format("cannot stage the update at {}: {}", record.string(),
                                       errno_text(noted.error())));
  }
  if (auto written = write_durably(staged, bytes); !written) {
    const int error = written.error();
    if (error == EACCES || error == EPERM) {
      return std::unexpected(fmt::format(
          "cannot write to {} ({}); a machine-wide install needs an elevated installer to update",
          dir.string(), errno_text(error)));
    }
    return std::unexpected(
        fmt::format("cannot stage the update at {}: {}", staged.string(), errno_text(error)));
  }
  if (::chmod(staged.c_str(), 0755) != 0) {
    return std::unexpected(
        fmt::format("cannot make {} executable: {}", staged.string(), errno_text(errno)));
  }

  // A build that does not start never reaches the program path: the path
  // must hold a working program at every moment, a kill or a logout during
  // the wait for the restart included.
  if (check) {
    if (auto broken = check(staged)) {
      ::unlink(staged.c_str());
      ::unlink(record.c_str());
      return std::unexpected(
          fmt::format("the new build does not start ({}); it was not installed", *broken));
    }
  }

  if (step) step("staged");

  // The program keeps its file and gains the ".old" name beside it, so the
  // program path is never empty; only then does the new file replace it.
  ::unlink(previous.c_str());  // an older leftover
  bool had_previous = true;
  if (const int error = link_aside(fault, program, previous); error != 0) {
    if (error == ENOENT && !exists_no_follow(program)) {
      had_previous = false;
    } else {
      return std::unexpected(
          fmt::format("cannot move the current binary aside: {}", errno_text(error)));
    }
  }
  if (had_previous) sync_folder(program.parent_path());
  if (step) step("linked");
  if (const int error = rename_with(fault, staged, program); error != 0) {
    // The program file never left its path; drop the second name again.
    if (had_previous) ::unlink(previous.c_str());
    return std::unexpected(
        fmt::format("cannot move the new binary into place: {}", errno_text(error)));
  }
  sync_folder(program.parent_path());
  ::unlink(record.c_str());  // its file is gone: renamed onto the program path
  if (step) step("replaced");
  return {};
}

std::expected<void, std::string> restore_previous_version(const fs::path& program) {
  const fs::path previous = previous_version_path(program);
  if (::rename(previous.c_str(), program.c_str()) != 0) {
    return std::unexpected(
        fmt::format("cannot put {} back: {}", previous.string(), errno_text(errno)));
  }
  sync_folder(program.parent_path());
  return {};
}

std::vector<std::string> remove_update_leftovers_at(const fs::path& program) {
  std::vector<std::string> messages;
  const fs::path previous = previous_version_path(program);
  if (exists_no_follow(previous)) {
    std::error_code ec;
    fs::remove(previous, ec);
    if (ec) {
      messages.push_back(fmt::format("could not remove {}: {}", previous.string(), ec.message()));
    } else {
      messages.push_back(fmt::format("removed {} ({})", previous.string(), "the previous version"));
    }
  }
  // Only what staging wrote is an update's own: the file its record names
  // (exactly that name) and the record. Whatever else lies in the folder (it
  // may be a folder of the user's that has the same name, holding a
  // "quillBOARD-backup.tar.gz") stays.
  const fs::path dir = update_dir_of(program);
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return messages;
  const fs::path record = dir / kStagingRecord;
  std::optional<std::string> staged_name;
  if (fs::symlink_status(record, ec).type() == fs::file_type::regular) {
    std::ifstream in(record, std::ios::binary);
    std::string text(kMaxRecordBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (std::string_view(text).starts_with(kStagedPrefix) &&
        is_usable_version_text(text.substr(kStagedPrefix.size()))) {
      staged_name = std::move(text);
    }
  }
  std::size_t kept = 0;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    std::error_code type_ec;
    const bool ours = (name == kStagingRecord || (staged_name && name == *staged_name)) &&
                      fs::symlink_status(entry, type_ec).type() == fs::file_type::regular;
    ++kept;
    if (ours) {
      std::error_code rm_ec;
      fs::remove(entry, rm_ec);
      if (!rm_ec) {
        --kept;
        continue;
      }
      messages.push_back(fmt::format("could not remove {}: {}", entry.string(), rm_ec.message()));
    } else if (kept <= kMaxKeptNamed) {
      messages.push_back(
          fmt::format("kept {} in {}: an update did not make it", name, dir.string()));
    }
  }
  if (ec) {
    messages.push_back(fmt::format("could not clear {}: {}", dir.string(), ec.message()));
    return messages;
  }
  if (kept > kMaxKeptNamed)
    messages.push_back(
        fmt::format("kept {} more entries in {}", kept - kMaxKeptNamed, dir.string()));
  if (kept == 0) {
    std::error_code rm_ec;
    fs::remove(dir, rm_ec);  // only an empty folder goes
    if (rm_ec)
      messages.push_back(fmt::format("could not clear {}: {}", dir.string(), rm_ec.message()));
  }
  return messages;
}

void remove_update_leftovers() {
  auto program = program_path();
  if (!program) return;
  for (const auto& message : remove_update_leftovers_at(*program)) log_info(message);
}

}  // namespace qb
