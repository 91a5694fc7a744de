// The UI's host over App: the one place of this area that sees App.
#include "ui/ui_host.hpp"

#include <utility>

#include "app/app.hpp"
#include "selection/selection_host.hpp"
#include "selection/send_selection.hpp"

namespace qb {

namespace {

class AppUiHost final : public UiHost {
 public:
  // app_ is declared before selection_, so members initialise in that order: app_ copies the
  // pointer before std::move hands it to selection_host_for, and swapping the two declarations
  // would leave app_ empty.
  explicit AppUiHost(std::shared_ptr<App> app)
      : app_(app), selection_(selection_host_for(std::move(app))) {}

  LinkState link() const override { return app_->link(); }
  UpdateStatus update_status() const override { return app_->update_status(); }
  Settings settings() const override { return app_->settings(); }
  std::uint16_t dashboard_port() const override { return app_->dashboard_port(); }
  std::string dashboard_url() const override { return app_->dashboard_url(); }
  void send_command(RelayCommand command) const override { app_->send_command(command); }
  // notify_one wakes a single waiter on update_requested; a request made while no task waits is
  // not held here.
  void request_update() const override { app_->update_requested.notify_one(); }
  void send_selection() const override { spawn_send_selection(selection_); }
  std::expected<void, std::string> apply_settings(const Settings& s) const override {
    return app_->apply_settings(s);
  }
  void post_ui(UiEvent event) const override { app_->post_ui(event); }
  void set_ui_callback(std::function<void(UiEvent)> deliver) const override {
    app_->set_ui_callback(std::move(deliver));
  }
  void set_open_windows(std::uint32_t count) const override { app_->open_windows.store(count); }
  // exchange sets the flag and returns its previous value, so only the first call sees false and
  // returns true; every later call, from any thread, returns false.
  bool begin_shutdown() const override { return !app_->shutting_down.exchange(true); }
  bool flush_config_saves(std::chrono::milliseconds timeout) const override {
    return app_->flush_config_saves(timeout);
  }
  HotkeyRegistration start_hotkey() const override { return start_hotkey_manager(selection_); }
  void sync_hotkey(HotkeyRegistration& registration) const override {
    sync_hotkey_registration(registration, *selection_);
  }

 private:
  std::shared_ptr<App> app_;
  // One selection host for the tray's item and the hotkey: they share its
  // one-at-a-time flag.
  std::shared_ptr<const SelectionHost> selection_;
};

}  // namespace

// The host is handed out as const, and each of its calls is const, so every caller shares this one
// instance.
std::shared_ptr<const UiHost> ui_host_for(std::shared_ptr<App> app) {
  return std::make_shared<AppUiHost>(std::move(app));
}

}  // namespace qb
