// The two long-lived routes: /api/events (server-sent status snapshots) and
// /api/wsPhone (the phone's texts to local programs over a WebSocket).
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/channels.hpp"
#include "http/http_server.hpp"

namespace qb {

class DashboardHost;

// "data: {json}\n\n"
std::string sse_event(std::string_view data);
// The keep-alive comment: ":\n\n"
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

// Subscribes to the status broadcast first, then answers 200 with the current
// snapshot as the first event and one event per broadcast text after it; a
// keep-alive comment goes out after `keepalive` without an event.
http::Response handle_events(DashboardHost& host, std::chrono::milliseconds keepalive);

// The body of one /api/events response.
boost::asio::awaitable<void> status_event_stream(BroadcastReceiver<std::string> rx,
                                                 std::string first, http::BodyWriter& out,
                                                 std::chrono::milliseconds keepalive);

// Subscribes to the phone texts and upgrades to a WebSocket that carries
// each text as one text message.
http::Response handle_ws_phone(DashboardHost& host);

// One /api/wsPhone client: sends every text until a send fails or the
// broadcast ends. Nothing is read from the client.
boost::asio::awaitable<void> run_local_client_socket(http::WebSocket& socket,
                                                     BroadcastReceiver<std::string> rx);

}  // namespace qb
