/*
 * Adapts App to the SelectionHost calls; each call forwards to App. The host holds only the shared
 * pointer, which keeps App alive for as long as any holder of the host exists, such as the hotkey
 * handler or a send worker.
 */
#include "selection/selection_host.hpp"

#include <utility>

#include "app/app.hpp"

namespace qb {

namespace {

class AppSelectionHost final : public SelectionHost {
 public:
  explicit AppSelectionHost(std::shared_ptr<App> app) : app_(std::move(app)) {}

  bool hotkey_enabled() const override {
    return app_->config_without_lists().capture_hotkey_enabled;
  }
  void add_pc_clip(std::string text) const override { app_->add_pc_clip(std::move(text)); }
  void publish_status() const override { app_->publish_status(); }
  void pc_clips_changed() const override { app_->pc_clips_changed.notify(); }
  // Only the Phone link kind counts as linked.
  bool phone_linked() const override { return app_->link().kind == LinkState::Kind::Phone; }
  // App's flag: every host built over it shares it.
  std::atomic<bool>& busy() const override { return app_->selection_busy; }

 private:
  std::shared_ptr<App> app_;
};

}  // namespace

std::shared_ptr<const SelectionHost> selection_host_for(std::shared_ptr<App> app) {
  return std::make_shared<AppSelectionHost>(std::move(app));
}

}  // namespace qb
