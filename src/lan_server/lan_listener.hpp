// The LAN listeners: one HTTP server per bound address, serving only the
// phone's routes (/phone, /lanprobe, /channelByPhone, /js/vendor/{file}) on
// the project's HTTP layer. No dashboard route is reachable from here.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channels.hpp"
#include "core/fd.hpp"
#include "http/http_server.hpp"
#include "lan_server/lan_pass.hpp"
#include "lan_server/lan_socket.hpp"

namespace qb {

// What every route of one listener set receives.
struct LanRouterState {
  std::shared_ptr<const LanHost> host;
  // Fired when the set is released; each phone socket subscribes to it.
  std::shared_ptr<const ChangeSignal> socket_close;
  LanSocketOptions socket;
};

// Connections one address holds on a LAN listener, an eighth of the
// listener's 128: a phone's browser opens a handful; a neighbour holding more
// only displaces its own, and needs eight addresses to fill the listener with
// responses it keeps taking (anything else makes room for a newcomer).
inline constexpr std::size_t kLanConnectionsPerPeer = 16;

struct LanListenerOptions {
  http::ServerOptions server = lan_server_options();
  LanSocketOptions socket;

  static http::ServerOptions lan_server_options() {
    http::ServerOptions o;
    o.max_connections_per_peer = kLanConnectionsPerPeer;
    return o;
  }
};

// The route table of the listener on `self`: requests must name that address
// in Host (a page reached through another name is refused, which keeps a
// DNS-rebinding page away from the routes).
std::shared_ptr<http::Router> lan_router(const LanRouterState& state, const LanEndpoint& self);

// Serves `listener` until `stop` fires or its sender is gone; open requests
// finish on their own, WebSockets end through the socket-close signal.
boost::asio::awaitable<void> run_lan_listener(UniqueFd listener,
                                              std::shared_ptr<const http::Router> router,
                                              LanEndpoint self, ChangeReceiver stop,
                                              http::ServerOptions options = {});

// A listening TCP socket on the address (close-on-exec), or the system's
// error text.
std::expected<UniqueFd, std::string> bind_lan_socket(const LanEndpoint& ep);

// Starts one listener per socket on `ex`; the returned set stops them. The
// sockets share `options.socket`'s message budget and refusal log, and the
// servers' refusals go to that log too; sets made without them get their own.
std::unique_ptr<LanListenerSet> start_lan_listeners(
    boost::asio::any_io_executor ex, std::shared_ptr<const LanHost> host,
    std::vector<std::pair<LanEndpoint, UniqueFd>> sockets, LanListenerOptions options = {});

}  // namespace qb
