// The LAN host over App: the one file of this area that sees App.
#include "lan_server/lan_host.hpp"

#include <utility>

#include "app/app.hpp"

namespace qb {

LanHost lan_host_for(std::shared_ptr<App> app) {
  LanHost host;
  host.flags = [app] {
    const Config c = app->config_without_lists();
    return LanFlags{c.lan_enabled, c.lan_firewall_rule, c.lan_auto_switch};
  };
  host.dashboard_port = [app] { return app->dashboard_port(); };
  host.device_token = [app] { return app->device_token(); };
  host.set_lan_listening = [app](bool on) { app->set_lan_listening(on); };
  host.set_preflight = [app](LanPreflight v) { app->set_preflight(std::move(v)); };
  host.settings_changed = [app] { app->settings_changed.notify(); };
  host.status_changes = [app] { return app->status_tx.subscribe(); };
  host.lan_link_opened = [app] { return app->lan_link_opened(); };
  host.set_lan_in_use = [app](bool in_use) { app->set_lan_in_use(in_use); };
  host.lan_session_ended = [app](std::uint64_t id) { app->lan_session_ended(id); };
  host.phone_host = [app](std::uint64_t lan_link, AiRewriteStarter ai_rewrite) {
    return lan_phone_host_for(app, lan_link, std::move(ai_rewrite));
  };
  return host;
}

}  // namespace qb
