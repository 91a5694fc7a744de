// The phone's WebSocket on a LAN listener (/channelByPhone): who is let in,
// and the task that serves one admitted socket with the same dispatcher,
// session and bounded frame queue as the relay path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channels.hpp"
#include "http/http_server.hpp"
#include "lan_server/lan_host.hpp"
#include "lan_server/lan_pass.hpp"
#include "phone/phone_host.hpp"
#include "protocol/ws_limits.hpp"

namespace qb {

// Why a LAN listener turned a client away.
enum class LanRefusal {
  WrongToken,    // a phone socket asked for with another token
  UnwantedBody,  // a request that announced a body on a route that takes none
  AddressFull,   // the address holds its share and none of its connections waits
  ServerFull,    // every connection of the listener is busy
};

// Folds the refusals by cause and client address (never the port, which a
// neighbour changes with every try): the first of each in a window is
// written at once, and when the window ends each that came again is written
// as one count, "refused 53,364 wrong-token upgrades from 192.168.1.23 in
// the last 10 s". Past `kMaxKeys` pairs in a window the rest are counted per
// cause, named by the first address left out. The counts are written by a
// timer on `ex`.
class LanRefusalLog : public std::enable_shared_from_this<LanRefusalLog> {
 public:
  LanRefusalLog(boost::asio::any_io_executor ex,
                std::chrono::milliseconds window = std::chrono::seconds(10));
  ~LanRefusalLog();
  // `peer`: the client's address, with or without its port.
  void refused(LanRefusal cause, std::string_view peer);
  void wrong_token(std::string_view peer) { refused(LanRefusal::WrongToken, peer); }

  static constexpr std::size_t kMaxKeys = 32;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Bytes of phone messages that all LAN sockets hold at once, apart from one
// message of the largest size, which always fits: a second large message
// waits for the first (its socket not reading meanwhile) for up to 60 s.
inline constexpr std::size_t kLanMessagePoolBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kLanMessageBudgetWait{60};

// After a message at least this large has been handled, the heap's free
// pages go back to the system.
inline constexpr std::size_t kLanTrimAfterBytes = 1024 * 1024;

struct LanSocketOptions {
  // How long a closing socket waits for its close handshake before it is
  // cut off.
  std::chrono::milliseconds close_grace{std::chrono::seconds(2)};
  std::size_t max_message_bytes = kMaxMessageBytes;
  std::size_t max_queued_bytes = kMaxQueuedFrameBytes;
  // Shared by every socket of every LAN listener (none: no budget).
  std::shared_ptr<http::MessageBudget> budget;
  // Where refusals are counted (none: each is logged).
  std::shared_ptr<LanRefusalLog> refusals;
  // Where the phone's AI rewrites go (none: each is answered as not set up).
  AiRewriteStarter ai_rewrite;
  // Why the listener set closed, once it has (none: LAN mode turned off).
  std::shared_ptr<const std::atomic<LanListenerEnd>> listener_end;
};

// Close codes, chosen by what the phone page does with each: 1000 stops the
// page ("disconnected by the PC"), any code but 1000 and 4003 makes it give
// up the LAN path and come back through the relay.
inline constexpr std::uint16_t kLanCloseNormal = 1000;     // the phone left; the token changed
inline constexpr std::uint16_t kLanCloseGoingAway = 1001;  // the listener closed: use the relay
inline constexpr std::uint16_t kLanClosePolicy = 1008;     // the phone stopped reading
inline constexpr std::uint16_t kLanCloseError = 1011;      // the handshake could not start
inline constexpr std::uint16_t kLanCloseBusy = 1013;       // the message budget stayed spent

// Same length, not empty, equal bytes, compared in constant time.
bool lan_token_matches(std::string_view presented, std::string_view device_token);

// GET /channelByPhone: 400 for a request that is not a valid WebSocket
// upgrade or whose query lacks id, token or urlTime (or repeats one), 403
// "bad token" for a token other than the device token, else the upgrade to
// the phone socket. Refusals close the connection; only the 403 is logged.
http::Response handle_channel_by_phone(const http::Request& req,
                                       const std::shared_ptr<const LanHost>& host,
                                       std::shared_ptr<const ChangeSignal> socket_close,
                                       const LanSocketOptions& options);

// Serves one admitted socket until the phone leaves, the socket fails, the
// listener set is released (socket_close fires) or the device token moves
// away from `token`.
boost::asio::awaitable<void> run_lan_phone_socket(http::WebSocket& ws,
                                                  std::shared_ptr<const LanHost> host,
                                                  ChangeReceiver socket_close, std::string peer,
                                                  std::string token, LanSocketOptions options);

}  // namespace qb
