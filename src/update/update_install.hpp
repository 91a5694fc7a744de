// The files of an update beside the program: the staged new program, the swap
// that puts it in place (rolled back when the last step fails), and the
// clean-up of what an earlier update left.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// This program's path as the system reports it (a trailing " (deleted)" taken
// off), computed on the first successful call and kept: after a swap it still
// names the program path, where the new version now lies.
std::expected<std::filesystem::path, std::string> program_path();

// The path without a " (deleted)" the system adds to a replaced executable.
std::filesystem::path program_path_from_link(std::string text);

// The same folder, with ".old" appended to the file name.
std::filesystem::path previous_version_path(const std::filesystem::path& program);
// The folder "update" beside the program.
std::filesystem::path update_dir_of(const std::filesystem::path& program);

// A version text is used in a file name only when it is 1 to 64 bytes of
// [0-9A-Za-z._+-] (and not "." or "..").
bool is_usable_version_text(std::string_view version);
// "quillBOARD-{version}" inside the update folder.
std::filesystem::path staged_file_path(const std::filesystem::path& program,
                                       std::string_view version);

// An errno to fail one rename with, for tests; nothing lets it run.
using RenameFault = std::function<std::optional<int>(const std::filesystem::path& from,
                                                     const std::filesystem::path& to)>;

// The points between the install's steps, for tests that stop (or kill) the
// installing process there: "staged", "linked", "replaced".
using InstallStepHook = std::function<void(std::string_view step)>;

// Runs the staged file before it is installed: nothing when it answers as
// the build it claims to be, else what it did instead.
using StagedCheck = std::function<std::optional<std::string>(const std::filesystem::path& staged)>;

// Writes `bytes` as the staged file (fsynced, mode 0755), lets `check` run it
// (a build that fails is removed again and never installed), then installs it:
// the program file gets a second name, previous_version_path (a hard link),
// and one atomic rename puts the staged file on the program path. At every
// moment a whole program lies at the program path. Any failure leaves the
// program file as it was (the staged file may remain).
std::expected<void, std::string> stage_and_swap(const std::filesystem::path& program,
                                                std::string_view version, std::string_view bytes,
                                                const RenameFault& fault = {},
                                                const InstallStepHook& step = {},
                                                const StagedCheck& check = {});

// Puts the previous version back on the program path (one atomic rename).
std::expected<void, std::string> restore_previous_version(const std::filesystem::path& program);

// The messages of removing the previous version and, from the update folder
// beside `program`, the staged program files an update writes there; the
// folder goes only when that leaves it empty. Anything else in it is kept
// and named (nothing when there is nothing to clear).
std::vector<std::string> remove_update_leftovers_at(const std::filesystem::path& program);

// Start-up: removes what an earlier update left and logs each message at INFO.
// Its program_path() call is the one whose value the process keeps.
void remove_update_leftovers();

}  // namespace qb
