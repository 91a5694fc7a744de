/*
 * Manages the XDG autostart entry and reports the desktop session type. Writing goes from
 * autostart_entry_path, through desktop_exec_quote inside autostart_entry_text, to
 * write_autostart_entry. Reading goes the other way: entry_state parses the file with
 * find_equals_value and compares its Exec value with desktop_exec_quote of the program path, so
 * writing and reading agree only while both use the same quoting. Environment values pass through
 * env_utf8, which drops any value that is not valid UTF-8.
 */
#include "desktop/desktop_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "config/config_file.hpp"
#include "core/errno_text.hpp"
#include "core/utf8.hpp"

namespace qb {
namespace {

// An unset variable and one that is not valid UTF-8 both give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
  auto base = config_base_dir();
  if (!base) return std::nullopt;
  return *base / "autostart" / "quillBOARD.desktop";
}

std::string desktop_exec_quote(const std::filesystem::path& path) {
  // Three layers, innermost first, as the desktop-entry format undoes them in
  // reverse: the argument in double quotes with " ` $ \ backslashed; a
  // literal % as %% (field codes are expanded after unquoting); and the key
  // file's string escapes, which double every backslash and spell out line
  // breaks and tabs. A path with blanks, $, quotes or % then starts as itself.
  std::string quoted = "\"";
  // to_utf8_lossy lets a path that is not valid UTF-8 still be written, though the written text
  // may no longer name the same file.
  for (char c : to_utf8_lossy(path.native())) {
    // For example, /opt/my"app becomes "/opt/my\"app" after this loop and "/opt/my\\"app" after
    // the second loop.
    if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(const std::filesystem::path& program) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=quillBOARD\nComment=Type on your phone, paste on "
      "this computer\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n"
      "X-GNOME-Autostart-Delay=30\n",
      desktop_exec_quote(program));
}

std::expected<std::filesystem::path, std::string> own_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::expected<std::string, std::string> write_autostart_entry(
    const std::filesystem::path& program) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::string("no home directory"));
  std::error_code ec;
  // create_directories succeeds when the directory already exists, so only a real failure stops
  // here.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", path->parent_path().string(), ec.message()));
  }
  std::string text = autostart_entry_text(program);
  // O_TRUNC replaces an older entry in place; the file's final mode is 0666 less the process
  // umask.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot write {}: {}", path->string(), errno_text(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal before it wrote anything is retried; a short write simply
    // continues from done.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as a failure as well, so the loop cannot spin without making
    // progress.
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot write {}: {}", path->string(), errno_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // close is checked because a write error can first be reported there.
  if (::close(fd) != 0) {
    return std::unexpected(fmt::format("cannot write {}: {}", path->string(), errno_text(errno)));
  }
  return fmt::format("wrote {}", path->string());
}

std::expected<std::string, std::string> set_autostart_entry(bool enable) {
  auto path = autostart_entry_path();
  // The path is checked before the branch, so enabling and disabling both fail with "no home
  // directory".
  if (!path) return std::unexpected(std::string("no home directory"));
  if (enable) {
    auto program = own_program_path();
    if (!program)
      return std::unexpected(fmt::format("cannot locate this program: {}", program.error()));
    return write_autostart_entry(*program);
  }
  if (::unlink(path->c_str()) == 0) return fmt::format("removed {}", path->string());
  // Removing an entry that is not there counts as success.
  if (errno == ENOENT) return std::string("not registered");
  return std::unexpected(fmt::format("cannot remove {}: {}", path->string(), errno_text(errno)));
}

// Scans line by line and returns the trimmed value of the first line whose trimmed key equals
// `key`: "Exec = /bin/x \n" with key Exec gives "/bin/x". Sections are not tracked, lines without
// '=' are skipped, and a last line without a newline is still read.
std::optional<std::string> find_equals_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_unicode_whitespace(line.substr(0, eq)) == key)
      return std::string(trim_unicode_whitespace(line.substr(eq + 1)));
  }
  return std::nullopt;
}

namespace {

AutostartState entry_state(
    const std::function<std::expected<std::filesystem::path, std::string>()>& program_path) {
  auto path = autostart_entry_path();
  if (!path) return AutostartState::Unknown;
  std::ifstream in(*path, std::ios::binary);
  // A missing or unreadable file means Off.
  if (!in) return AutostartState::Off;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return AutostartState::Off;
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return AutostartState::Off;
  // The program path is asked for only after the file has been read, so a missing entry reads as
  // Off even when this program's path cannot be found.
  auto program = program_path();
  if (!program) return AutostartState::Unknown;
  // Hidden=true or X-GNOME-Autostart-enabled=false turns the entry off, whatever its Exec says.
  if (find_equals_value(text, "Hidden") == "true") return AutostartState::Off;
  if (find_equals_value(text, "X-GNOME-Autostart-enabled") == "false") return AutostartState::Off;
  auto exec = find_equals_value(text, "Exec");
  if (!exec) return AutostartState::Off;
  // This is an exact string match against the freshly quoted path, so an entry whose Exec names a
  // moved program, or was quoted differently, reads as Off.
  return *exec == desktop_exec_quote(*program) ? AutostartState::On : AutostartState::Off;
}

}  // namespace

AutostartState autostart_entry_state() {
  return entry_state(own_program_path);
}

AutostartState autostart_entry_state_for(const std::filesystem::path& program) {
  // The lambda captures program by reference, which holds because entry_state calls it before
  // returning.
  return entry_state(
      [&program] { return std::expected<std::filesystem::path, std::string>(program); });
}

bool is_wayland_session() {
  // Matched case-insensitively on ASCII, so "Wayland" also counts. Otherwise any non-empty
  // WAYLAND_DISPLAY is enough, even when XDG_SESSION_TYPE names another type.
  if (auto type = env_utf8("XDG_SESSION_TYPE"); type && to_lower_ascii(*type) == "wayland")
    return true;
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  return wd && *wd;
}

std::string session_description() {
  // With no usable XDG_CURRENT_DESKTOP, an X11 session reads "X11 session, desktop unknown".
  return fmt::format("{} session, desktop {}", is_wayland_session() ? "Wayland" : "X11",
                     env_utf8("XDG_CURRENT_DESKTOP").value_or("unknown"));
}

}  // namespace qb
