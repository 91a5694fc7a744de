#include "ui/ui_services.hpp"

namespace qb {

// The hotkey and the send-selection worker are not part of this build yet:
// the hotkey registers nothing and the menu item sends nothing.
UiServices desktop_ui_services() {
  UiServices services;
  services.start_hotkey = [](std::shared_ptr<App>) { return std::function<void()>([] {}); };
  services.send_selection = [](std::shared_ptr<App>) {};
  return services;
}

}  // namespace qb
