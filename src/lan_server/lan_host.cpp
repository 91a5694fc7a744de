// The LAN host over App: the one file of this area that sees App.
#include "lan_server/lan_host.hpp"

#include <utility>

#include "app/app.hpp"

namespace qb {

namespace {

// Adapts App to LanHost. Each override forwards to one App member, so the LAN area needs only the
// LanHost interface. The methods are const but still act on App through the shared pointer.
class AppLanHost final : public LanHost {
 public:
  explicit AppLanHost(std::shared_ptr<App> app) : app_(std::move(app)) {}

  LanFlags flags() const override {
    // Takes a Config without its lists and keeps only the three LAN switches.
    const Config c = app_->config_without_lists();
    return LanFlags{c.lan_enabled, c.lan_firewall_rule, c.lan_auto_switch};
  }
  std::uint16_t dashboard_port() const override { return app_->dashboard_port(); }
  std::string device_token() const override { return app_->device_token(); }
  void set_lan_listening(bool on) const override { app_->set_lan_listening(on); }
  void set_preflight(LanPreflight v) const override { app_->set_preflight(std::move(v)); }
  void settings_changed() const override { app_->settings_changed.notify(); }
  BroadcastReceiver<std::string> status_changes() const override {
    // Each call subscribes again, so every caller gets a receiver of its own.
    return app_->status_tx.subscribe();
  }
  std::uint64_t lan_link_opened() const override { return app_->lan_link_opened(); }
  void set_lan_in_use(bool in_use) const override { app_->set_lan_in_use(in_use); }
  void lan_session_ended(std::uint64_t id) const override { app_->lan_session_ended(id); }
  std::shared_ptr<TransportHost> phone_host(std::uint64_t lan_link,
                                            AiRewriteStarter ai_rewrite) const override {
    return lan_phone_host_for(app_, lan_link, std::move(ai_rewrite));
  }

 private:
  std::shared_ptr<App> app_;
};

}  // namespace

// The returned host shares ownership of App, so App lives at least as long as any host made here.
std::shared_ptr<const LanHost> lan_host_for(std::shared_ptr<App> app) {
  return std::make_shared<AppLanHost>(std::move(app));
}

}  // namespace qb
