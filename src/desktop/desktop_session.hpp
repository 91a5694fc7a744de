// Start at login (an XDG autostart entry) and the desktop session type.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

enum class AutostartState : std::uint8_t { Off = 0, On = 1, Unknown = 2 };

std::optional<std::filesystem::path> autostart_entry_path();
// The Exec value that starts `path`, as written in the entry file: the path
// quoted for the Exec key, % doubled, and the key file's string escapes applied.
std::string desktop_exec_quote(const std::filesystem::path& path);
std::string autostart_entry_text(const std::filesystem::path& program);
// Writes the entry for this program, or removes it.
std::expected<std::string, std::string> set_autostart_entry(bool enable);
// Writes the entry for `program`.
std::expected<std::string, std::string> write_autostart_entry(const std::filesystem::path& program);
AutostartState autostart_entry_state();
// As autostart_entry_state, with `program` in place of this program's path.
AutostartState autostart_entry_state_for(const std::filesystem::path& program);
std::optional<std::string> find_equals_value(std::string_view text, std::string_view key);

// This program's own file (the link /proc/self/exe), not the path it was started by.
std::expected<std::filesystem::path, std::string> own_program_path();

bool is_wayland_session();
std::string session_description();

}  // namespace qb
