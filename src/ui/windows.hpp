// The dashboard and pairing windows: one GTK window with one web view each,
// each in a process of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/status_icons.hpp"
#include "ui/ui_host.hpp"

namespace qb {

enum class WindowKind : std::uint8_t { Dashboard, Pairing };

std::string_view window_title(WindowKind kind);
// The page a window shows, on the program's own loopback server.
std::string window_url(WindowKind kind, std::uint16_t dashboard_port);

// Where the web views keep their data: "quillBOARD/webkit" in the cache
// folder (XDG_CACHE_HOME when absolute, else HOME/.cache, else the
// temporary folder).
std::filesystem::path web_data_folder();
// The folder made ready for use: created 0700 where missing, and refused
// (nullopt) when it or its "quillBOARD" parent is a symbolic link, not a
// folder, or owned by another user.
std::optional<std::filesystem::path> prepare_web_data_folder(const std::filesystem::path& folder);

// True when a page's message asks its window to close.
bool is_close_message(std::string_view message);
// A message from the pairing window's page at `page_uri`: the exact text
// "close" from the program's own loopback origin posts ClosePairing through
// the host; everything else is ignored.
void handle_pairing_ipc(const UiHost& host, std::string_view page_uri, std::string_view message);

// Whether the desktop prefers a dark look, as its settings portal says.
class ThemeWatch {
 public:
  virtual ~ThemeWatch() = default;
  virtual bool prefers_dark() const = 0;
  // Called on the main loop when the preference changes.
  virtual void on_change(std::function<void()> callback) { (void)callback; }
};
// Whether a session bus can be reached without GLib launching one itself.
bool session_bus_known();
// Asks the desktop portal once and follows its changes; light until it answers.
std::unique_ptr<ThemeWatch> watch_portal_theme();

// The open windows, each shown by a process of its own (the program started
// again with kWindowChildFlag, see window_child.hpp) that this host starts,
// talks to over a socket pair and ends. The web engine is loaded only there,
// so a closed window leaves nothing of it in the program.
class WindowHost {
 public:
  // `icons` (may be null: no tray, no window icons) outlive the host;
  // `theme` may be null (light). `program` is the binary to start for a
  // window: this very program by default, whatever has been put at its path
  // since (an update) notwithstanding.
  WindowHost(std::shared_ptr<const UiHost> host, const StatusIcons* icons, const ThemeWatch* theme,
             std::string program = "/proc/self/exe");
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Opens the window of `kind`, or brings the open one forward.
  void open(WindowKind kind);
  // Closes the window of `kind` when one is open.
  void close(WindowKind kind);
  // Drops every window without a word and without counting (the end of the
  // process): each window's process is told to close and waited for briefly.
  void drop_all();
  // Sets every open window's icon to the one of the current link state.
  void refresh_icons();
  // Tells every open window the desktop's colour scheme again.
  void refresh_theme();

  std::size_t open_count() const { return windows_.size(); }
  // The process of the open window of `kind`, or -1.
  pid_t window_process(WindowKind kind) const;

  // Forgets one window and ends its process (its close request).
  void close_window(std::uint64_t id);

  struct Window;

 private:
  void log_open_failure(WindowKind kind, std::string_view error) const;
  // Takes a recorded window out of the maps and counts the rest.
  std::unique_ptr<Window> forget(std::uint64_t id);
  // Closes the socket and keeps the process until it has ended.
  void retire(std::unique_ptr<Window> window);
  void send(Window& w, std::string_view line);

  friend struct WindowEvents;
  std::shared_ptr<const UiHost> host_;
  const StatusIcons* icons_;
  const ThemeWatch* theme_;
  std::string program_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Window>> windows_;
  std::map<WindowKind, std::uint64_t> window_kinds_;
  // Closed windows whose process has not ended yet.
  std::map<std::uint64_t, std::unique_ptr<Window>> closing_;
};

}  // namespace qb
