// What the LAN manager, its listeners and each phone socket use of the rest
// of the program. lan_host_for builds it over the program's App; a test may
// put a small fake in its place. Every call is pure virtual, so a host that
// leaves one out does not build; the calls act on the program behind the
// host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/types.hpp"
#include "core/channels.hpp"
#include "lan_server/lan_pass.hpp"
#include "phone/phone_host.hpp"

namespace qb {

class App;

class LanHost {
 public:
  virtual ~LanHost() = default;

  // The LAN switches of the settings, read at each pass.
  virtual LanFlags flags() const = 0;
  // The port the listeners take (the dashboard's).
  virtual std::uint16_t dashboard_port() const = 0;
  // The token a phone's socket and the probe are checked against.
  virtual std::string device_token() const = 0;
  virtual void set_lan_listening(bool on) const = 0;
  virtual void set_preflight(LanPreflight preflight) const = 0;
  // Tells both transports that what the phone's settings show has changed.
  virtual void settings_changed() const = 0;
  // The status messages: each wakes the manager for a pass and has each
  // socket look at the token again.
  virtual BroadcastReceiver<std::string> status_changes() const = 0;

  // A phone socket's part in the link state: opened (an id of its own), in
  // use, and ended.
  virtual std::uint64_t lan_link_opened() const = 0;
  virtual void set_lan_in_use(bool in_use) const = 0;
  virtual void lan_session_ended(std::uint64_t lan_link) const = 0;
  // The phone op dispatcher's host for the socket `lan_link`: the link state
  // it sets is that socket's part, and the changes it hands out are the ones
  // the relay session watches too.
  virtual std::shared_ptr<TransportHost> phone_host(std::uint64_t lan_link,
                                                    AiRewriteStarter ai_rewrite) const = 0;
};

std::shared_ptr<const LanHost> lan_host_for(std::shared_ptr<App> app);

}  // namespace qb
