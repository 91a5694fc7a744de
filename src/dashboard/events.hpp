// The two long-lived routes: /api/events (server-sent status snapshots) and
// /api/wsPhone (the phone's texts to local programs over a WebSocket).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/types.hpp"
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

// What one /api/wsPhone client may cost.
struct LocalClientLimits {
  // Clients attached at once; one more is refused with 503. Local programs
  // that read the phone's texts are few; this leaves the dashboard most of
  // the server's connections.
  std::size_t max_clients = 32;
  // Bytes of texts waiting for a client (the one being sent not counted). A
  // client that falls further behind loses the oldest waiting texts, with a
  // counted log line; the newest text always waits, whatever its size. The
  // texts are shared by all clients, so this bounds what one client holds on
  // to, not copies: a whole message at the limit fits.
  std::size_t queue_limit = 64 * 1024 * 1024;
  // A client that takes no byte for this long while a text waits for it is
  // dropped: a program that reads slowly is served, one that stopped is not.
  std::chrono::milliseconds read_deadline{30'000};
  // Largest message a client may send (it is read and dropped); a longer one
  // ends the client.
  std::size_t read_limit = 64 * 1024;
};

// The places of the attached clients, shared by every /api/wsPhone request
// of one server.
class LocalClientPlaces : public std::enable_shared_from_this<LocalClientPlaces> {
 public:
  explicit LocalClientPlaces(std::size_t max) : max_(max) {}
  // A place held until the returned handle is gone; null when all are taken.
  std::shared_ptr<void> take();
  std::size_t max() const { return max_; }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> refusing_{false};
};

// Takes a place, subscribes to the phone texts and upgrades to a WebSocket
// that carries each text as one text message; 503 when no place is free.
http::Response handle_ws_phone(DashboardHost& host,
                               const std::shared_ptr<LocalClientPlaces>& places,
                               const LocalClientLimits& limits);

// One /api/wsPhone client: sends every text until the client leaves, a send
// fails, it takes nothing for the read deadline while texts wait, or the
// broadcast ends. What the client sends is read (so its leaving is seen at
// once) and dropped.
boost::asio::awaitable<void> run_local_client_socket(http::WebSocket& socket,
                                                     BroadcastReceiver<PhoneText> rx,
                                                     LocalClientLimits limits);

}  // namespace qb
