#include "main/log_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "core/version.hpp"

namespace qb {
namespace {

bool is_log_file_name(std::string_view name) {
  const std::string prefix = std::string(kProductName) + "-";
  return name.starts_with(prefix) && name.ends_with(".log");
}

// Like create_directories, but new folders get 0700 instead of 0777: the log
// folder and its parents hold the user's private settings.
bool make_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (part.empty() || part == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void prune_old_logs(const std::filesystem::path& folder, std::time_t now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    if (!is_log_file_name(path.filename().native())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const std::int64_t modified = st.st_mtim.tv_sec;
    const std::int64_t now64 = now;
    if (modified > now64) continue;  // clock skew: leave it alone
    // Unsigned, so no pair of times can overflow the difference.
    const std::uint64_t age =
        static_cast<std::uint64_t>(now64) - static_cast<std::uint64_t>(modified);
    if (age > static_cast<std::uint64_t>(kLogMaxAgeSeconds)) ::unlink(path.c_str());
  }
}

bool setup_file_log(const std::filesystem::path& folder) {
  if (!make_private_dirs(folder)) return false;
  const auto date = format_local_time(log_clock_now(), "%y%m%d");
  if (!date) return false;
  auto fd = open_log_file(folder, kProductName, *date);
  if (!fd) return false;
  install_log_file(*fd, folder, std::string(kProductName), *date);
  set_file_threshold(kLevelInfo);
  return true;
}

}  // namespace qb
