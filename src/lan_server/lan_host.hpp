// What the LAN manager, its listeners and each phone socket use of the rest
// of the program. lan_host_for builds it over the program's App; a test may
// put small fakes in its members.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/types.hpp"
#include "core/channels.hpp"
#include "lan_server/lan_pass.hpp"
#include "phone/phone_host.hpp"

namespace qb {

class App;

struct LanHost {
  // The LAN switches of the settings, read at each pass.
  std::function<LanFlags()> flags;
  // The port the listeners take (the dashboard's).
  std::function<std::uint16_t()> dashboard_port;
  // The token a phone's socket and the probe are checked against.
  std::function<std::string()> device_token;
  std::function<void(bool)> set_lan_listening;
  std::function<void(LanPreflight)> set_preflight;
  // Tells both transports that what the phone's settings show has changed.
  std::function<void()> settings_changed;
  // The status messages: each wakes the manager for a pass and has each
  // socket look at the token again.
  std::function<BroadcastReceiver<std::string>()> status_changes;

  // A phone socket's part in the link state: opened (an id of its own), in
  // use, and ended.
  std::function<std::uint64_t()> lan_link_opened;
  std::function<void(bool)> set_lan_in_use;
  std::function<void(std::uint64_t lan_link)> lan_session_ended;
  // The phone op dispatcher's host for the socket `lan_link`: the link state
  // it sets is that socket's part, and the changes it hands out are the ones
  // the relay session watches too.
  std::function<std::shared_ptr<TransportHost>(std::uint64_t lan_link, AiRewriteStarter ai_rewrite)>
      phone_host;
};

LanHost lan_host_for(std::shared_ptr<App> app);

}  // namespace qb
