// The tray icon and its menu, on the indicator library loaded at run time.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/status_icons.hpp"
#include "app/types.hpp"
#include "ui/tray_menu.hpp"
#include "ui/ui_host.hpp"

namespace qb {

class Tray {
 public:
  // The tray, or the reason there is none (the text of "no tray icon: {}").
  static std::expected<std::unique_ptr<Tray>, std::string> create(
      std::shared_ptr<const UiHost> host);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Brings icon, tooltip, status line and item states up to date.
  void refresh();
  const StatusIcons& icons() const;
  // A menu click, on the main thread.
  void handle_menu_event(TrayItem item);

  struct Parts;

 private:
  explicit Tray(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Why the tray icon cannot show, or may not: no session bus to reach (fatal:
// no tray is made), or a bus without a tray host (the icon is still made: a
// host that starts later, or an XEmbed tray, may show it). Nothing when the
// bus has a tray host.
struct TrayHostProblem {
  bool fatal = false;
  std::string text;
};
inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";
inline constexpr int kTrayHostAskMs = 2000;
std::optional<TrayHostProblem> tray_host_problem();

// What a click on `item` does (Start at Login on a thread of its own).
void run_tray_item(const std::shared_ptr<const UiHost>& host, TrayItem item);

// The body of the thread that each click on Start at Login starts.
void toggle_start_at_login(const UiHost& host);

}  // namespace qb
