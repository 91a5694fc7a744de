// What the dashboard server uses of the rest of the program. App stands
// behind it in the running program (dashboard_host_for); a test may put a
// small fake in its place.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/status.hpp"
#include "app/types.hpp"
#include "config/config.hpp"
#include "core/channels.hpp"

namespace qb {

class App;

class DashboardHost {
 public:
  virtual ~DashboardHost() = default;

  // Copies, taken under App's locks.
  virtual Config config() const = 0;
  virtual Settings settings() const = 0;
  virtual StatusSnapshot status_snapshot() const = 0;
  virtual LanPreflight preflight() const = 0;
  virtual SessionState session() const = 0;

  // Receivers of the status snapshots and of the phone's texts; each sees
  // what is sent after it was made.
  virtual BroadcastReceiver<std::string> subscribe_status() = 0;
  virtual BroadcastReceiver<PhoneText> subscribe_phone_texts() = 0;

  // To the relay client; false when it has gone.
  virtual bool send_command(RelayCommand command) = 0;
  // Posts to the UI loop when it runs.
  virtual void post_ui(UiEvent event) = 0;
  // Change the stored config and wait for the save (an answer follows only
  // what is on the disk): on the blocking pool only.
  virtual std::expected<void, std::string> clear_history() = 0;
  virtual std::expected<void, std::string> rotate_device_token() = 0;
  // Waits for the save (and may change the autostart entry): on the blocking
  // pool only.
  virtual std::expected<void, std::string> apply_settings(const Settings& s) = 0;
};

// The host over the program's App.
std::shared_ptr<DashboardHost> dashboard_host_for(std::shared_ptr<App> app);

}  // namespace qb
