// Start-up side of the daily log: pruning old files and opening today's.
#pragma once

#include <ctime>
#include <filesystem>

namespace qb {

// Log files are kept for 14 days.
inline constexpr std::time_t kLogMaxAgeSeconds = 1'209'600;

// Deletes the entries of `folder` named "quillBOARD-*.log" whose own last
// modification (links are not followed) lies more than kLogMaxAgeSeconds
// before `now`. Entries with a future time, unreadable status or a failed
// deletion are skipped, as is a folder that cannot be opened; nothing is
// reported.
void prune_old_logs(const std::filesystem::path& folder, std::time_t now);

// Creates `folder` with its missing parents (0700: it sits in the private
// config folder), opens today's "quillBOARD-%y%m%d.log" there, installs it as
// the process's file log and sets the file threshold to INFO. Returns false,
// with nothing installed, when the folder or the file cannot be made.
bool setup_file_log(const std::filesystem::path& folder);

}  // namespace qb
