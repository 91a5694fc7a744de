// What send selection and its hotkey use of the rest of the program.
// selection_host_for builds it over the program's App; a test may fill it
// with small fakes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace qb {

class App;

struct SelectionHost {
  // Whether the user wants the hotkey (capture_hotkey_enabled).
  std::function<bool()> hotkey_enabled;
  // Puts a text first in the PC clips, once, and hands the save over.
  std::function<void(std::string)> add_pc_clip;
  std::function<void()> publish_status;
  // Tells both transports that the PC clips changed: each pushes them to its
  // phone.
  std::function<void()> pc_clips_changed;
  // Whether a phone's session is up on either path.
  std::function<bool()> phone_linked;
  // Held while a send runs, so that one worker runs at a time; shared by
  // every copy of the host.
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
};

SelectionHost selection_host_for(std::shared_ptr<App> app);

}  // namespace qb
