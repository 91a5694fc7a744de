// What send selection and its hotkey use of the rest of the program.
// selection_host_for builds it over the program's App; a test may put a small
// fake in its place. Every call is pure virtual, so a host that leaves one out
// does not build; the calls act on the program behind the host.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace qb {

class App;

class SelectionHost {
 public:
  virtual ~SelectionHost() = default;

  // Whether the user wants the hotkey (capture_hotkey_enabled).
  virtual bool hotkey_enabled() const = 0;
  // Puts a text first in the PC clips, once, and hands the save over.
  virtual void add_pc_clip(std::string text) const = 0;
  virtual void publish_status() const = 0;
  // Tells both transports that the PC clips changed: each pushes them to its
  // phone.
  virtual void pc_clips_changed() const = 0;
  // Whether a phone's session is up on either path.
  virtual bool phone_linked() const = 0;
  // Held while a send runs, so that one worker runs at a time; the same flag
  // for every host over the same program.
  virtual std::atomic<bool>& busy() const = 0;
};

std::shared_ptr<const SelectionHost> selection_host_for(std::shared_ptr<App> app);

}  // namespace qb
