/*
 * Adapts App to the DashboardHost interface. Reads, subscriptions, commands and UI posts go
 * straight to App's members. The two changes that App reports only through a callback, clearing
 * the history and rotating the token, are made blocking by `wait`, so callers must run them where
 * blocking is allowed.
 */
#include "dashboard/dashboard_host.hpp"

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "app/app.hpp"

namespace qb {
namespace {

class AppDashboardHost final : public DashboardHost {
 public:
  explicit AppDashboardHost(std::shared_ptr<App> app) : app_(std::move(app)) {}

  Config config() const override { return app_->config(); }
  Settings settings() const override { return app_->settings(); }
  StatusSnapshot status_snapshot() const override { return app_->status_snapshot(); }
  LanPreflight preflight() const override { return app_->preflight(); }
  SessionState session() const override { return app_->session(); }

  BroadcastReceiver<std::string> subscribe_status() override { return app_->status_tx.subscribe(); }
  BroadcastReceiver<PhoneText> subscribe_phone_texts() override {
    return app_->phone_text_tx.subscribe();
  }

  bool send_command(RelayCommand command) override { return app_->commands.send(command); }
  void post_ui(UiEvent event) override { app_->post_ui(event); }
  std::expected<void, std::string> clear_history() override {
    return wait([this](SettingsApplied saved) { app_->clear_history(std::move(saved)); });
  }
  std::expected<void, std::string> rotate_device_token() override {
    return wait([this](SettingsApplied saved) { app_->rotate_device_token(std::move(saved)); });
  }
  std::expected<void, std::string> apply_settings(const Settings& s) override {
    return app_->apply_settings(s);
  }

 private:
  // Starts a change and waits for its save's result.
  static SettingsResult wait(const std::function<void(SettingsApplied)>& change) {
    // The promise is held by a shared_ptr so that every copy of the callback App keeps can still
    // reach it, wherever and whenever App runs it.
    auto result = std::make_shared<std::promise<SettingsResult>>();
    auto future = result->get_future();
    change([result](SettingsResult r) { result->set_value(std::move(r)); });
    // Blocks this thread until App runs the callback with the save's result.
    return future.get();
  }

  std::shared_ptr<App> app_;
};

}  // namespace

std::shared_ptr<DashboardHost> dashboard_host_for(std::shared_ptr<App> app) {
  return std::make_shared<AppDashboardHost>(std::move(app));
}

}  // namespace qb
