// What the relay's two networking files share: stream and message types,
// the shared state, and the hand-over of an upgraded connection to the
// WebSocket side. Included by server.cpp and ws_session.cpp only: it pulls
// in Asio and Beast.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "channel_hub.hpp"
#include "channel_keys.hpp"
#include "link_store.hpp"
#include "options.hpp"
#include "tls_socket.hpp"

namespace qb::relay {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = http::request<http::empty_body>;
using StringResponse = http::response<http::string_body>;

// Every asynchronous operation reports its error as a value.
inline constexpr auto kTok = net::as_tuple(net::use_awaitable);

inline constexpr std::string_view kServerName = "quillboard-relay";
inline constexpr std::string_view kPhonePrefix = "/quillBOARD/phone/";

// A refused WebSocket opening: its answer, then the TLS close, each within
// this time.
inline constexpr auto kResponseTimeout = std::chrono::seconds(30);
inline constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);

// Open connections, in total and per client address.
class ConnectionLimiter {
 public:
  ConnectionLimiter(std::size_t total, std::size_t per_ip) : total_max_(total), ip_max_(per_ip) {}

  class Slot {
   public:
    Slot(ConnectionLimiter* owner, std::string ip) : owner_(owner), ip_(std::move(ip)) {}
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), ip_(std::move(other.ip_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(ip_);
    }

   private:
    ConnectionLimiter* owner_;
    std::string ip_;
  };

  std::optional<Slot> acquire(const std::string& ip) {
    std::lock_guard lock(m_);
    if (total_ >= total_max_) return std::nullopt;
    std::size_t& mine = per_ip_[ip];
    if (mine >= ip_max_) return std::nullopt;
    ++mine;
    ++total_;
    peak_ = std::max(peak_, total_);
    return Slot(this, ip);
  }

  // Connections open now, and the most that were open at once since the
  // last trimmed().
  std::pair<std::size_t, std::size_t> open_and_peak() {
    std::lock_guard lock(m_);
    return {total_, peak_};
  }
  // Memory was given back: the peak counts again from now.
  void trimmed() {
    std::lock_guard lock(m_);
    peak_ = total_;
  }

 private:
  void release(const std::string& ip) {
    std::lock_guard lock(m_);
    --total_;
    const auto it = per_ip_.find(ip);
    if (it != per_ip_.end() && --it->second == 0) per_ip_.erase(it);
  }

  const std::size_t total_max_;
  const std::size_t ip_max_;
  std::mutex m_;
  std::size_t total_ = 0;
  std::size_t peak_ = 0;
  std::unordered_map<std::string, std::size_t> per_ip_;
};

// Everything the connections share, alive for the whole run.
struct RelayState {
  RelayState(const RelayOptions& opts, ssl::context& tls_context, ChannelKeys channel_keys)
      : options(opts),
        tls(tls_context),
        keys(std::move(channel_keys)),
        hub(HubLimits{opts.max_channels, opts.max_channels_per_ip}),
        links(LinkStoreLimits{opts.max_links, opts.links_per_channel, opts.link_ttl}),
        limiter(opts.max_connections, opts.max_connections_per_ip) {
    // A channel's short links go with its computer.
    hub.on_computer_left([this](const std::string& channel) { links.drop_channel(channel); });
    link_prefixes.push_back(opts.public_origin + std::string(kPhonePrefix));
    for (const std::string& origin : opts.link_origins) {
      link_prefixes.push_back(origin + std::string(kPhonePrefix));
    }
  }

  const RelayOptions& options;
  ssl::context& tls;
  ChannelKeys keys;
  ChannelHub hub;
  LinkStore links;
  ConnectionLimiter limiter;
  std::optional<std::filesystem::path> phone_root;
  std::vector<std::string> link_prefixes;
};

// Logs an exception that ended a task (a connection's, a socket's).
void log_task_failure(std::string_view what, std::exception_ptr e);

// A plain-text answer with the relay's common headers.
StringResponse text_response(const Request& req, http::status status, std::string body);

// What a log line may show of a channel id a client sent.
std::string loggable_channel(std::string_view id);

// A WebSocket request that may open: the socket's side, its channel and
// the opening answer.
struct ChannelTicket {
  Role role = Role::Phone;
  std::string channel;
  std::string opening;  // the 101 answer, whole
};

// Checks a request for a WebSocket on /channel or /channelByPhone: the
// opening handshake's rules, the channel and token, and room for a
// computer. The ticket, or the answer that refuses it.
std::variant<ChannelTicket, StringResponse> check_websocket_request(RelayState& st,
                                                                    const Request& req,
                                                                    const std::string& ip);

// Gives the heap's freed memory back to the system once many connections
// have closed; runs for the relay's life.
net::awaitable<void> return_memory(RelayState& st);

// Serves a socket in its channel until it ends, on `loop`: the loop the
// connection was moved to, which holds every socket of that channel.
net::awaitable<void> serve_websocket(RelayState& st, net::io_context& loop, TlsSocket stream,
                                     ChannelTicket ticket, std::string ip,
                                     ConnectionLimiter::Slot slot);

}  // namespace qb::relay
