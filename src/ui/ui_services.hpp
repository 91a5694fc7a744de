// The desktop services that the UI loop drives but that live elsewhere: the
// global hotkey and the send-selection worker.
#pragma once

#include <functional>
#include <memory>

namespace qb {

class App;

struct UiServices {
  // Starts the hotkey service (on the main thread) and gives the function
  // that brings its registration in line with the settings, run at once and
  // on every Refresh.
  std::function<std::function<void()>(std::shared_ptr<App>)> start_hotkey;
  // Starts one send of the selected text to the phone.
  std::function<void(std::shared_ptr<App>)> send_selection;
};

// The services of this build; the one place that names them.
UiServices desktop_ui_services();

}  // namespace qb
