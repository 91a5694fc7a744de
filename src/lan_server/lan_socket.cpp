#include "lan_server/lan_socket.hpp"

#include <malloc.h>
#include <sodium.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "phone/phone_link.hpp"
#include "protocol/crypto.hpp"

namespace qb {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

// "53364" as "53,364".
std::string with_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3;) {
    at -= 3;
    digits.insert(at, ",");
  }
  return digits;
}

// The address part of "ip:port" or "[ip6]:port"; a bare address as it is.
std::string_view address_of(std::string_view peer) {
  if (peer.starts_with('[')) {
    const std::size_t end = peer.find(']');
    return end == std::string_view::npos ? peer : peer.substr(1, end - 1);
  }
  const std::size_t colon = peer.find(':');
  if (colon != std::string_view::npos && colon == peer.rfind(':')) return peer.substr(0, colon);
  return peer;
}

// Why the listener that admitted a socket closed, as its closing line says.
std::string_view listener_end_text(LanListenerEnd why) {
  switch (why) {
    case LanListenerEnd::LanOff:
      return "LAN mode was turned off";
    case LanListenerEnd::FirewallRuleGone:
      return "the firewall rule was removed";
    case LanListenerEnd::AddressGone:
      return "its listener's address left this computer";
    case LanListenerEnd::Stopping:
      return "the program is stopping";
  }
  return "its listener closed";
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == net::error::operation_aborted;
}

// Why the session part of a socket ended.
enum class EndReason {
  Left,
  Failed,
  Busy,
  ListenerReleased,
  TokenChanged,
  NotReading,
  NoHandshake
};

// What the socket's coroutines share. They all run on the connection's
// strand, and a frame's handling never suspends, so one frame is handled to
// its end before anything else touches the link. Every coroutine holds it by
// shared pointer: when the run time stops, their suspended frames are dropped
// in no particular order, and a watcher's last act still touches it.
struct LanSocket {
  LanSocket(http::WebSocket& w, std::shared_ptr<const LanHost> l, std::string p, std::string t,
            FrameSender sender, AiRewriteStarter ai_rewrite)
      : ws(w),
        lan(std::move(l)),
        lan_link(lan->lan_link_opened()),
        host(lan->phone_host(lan_link, std::move(ai_rewrite))),
        peer(std::move(p)),
        token(std::move(t)),
        link(std::move(sender), dropped_frame_log("lan")) {}

  http::WebSocket& ws;
  const std::shared_ptr<const LanHost> lan;
  const std::uint64_t lan_link;  // this socket's part in the link state
  std::shared_ptr<TransportHost> host;
  const std::string peer;
  const std::string token;  // the one the socket was admitted with
  PhoneLink link;
  LogBurst frame_log;

  std::optional<EndReason> end;
  std::string error;  // with EndReason::Failed

  // What the watchers saw since the session last looked; one wake for all.
  // Each source has a coroutine of its own that sets its flag and wakes the
  // session: waiting for several channels at once with || could let a
  // change be taken by a wait that is then discarded.
  bool released = false;
  bool settings_dirty = false;
  bool clips_dirty = false;
  bool status_seen = false;
  bool over_full = false;
  Notify wake;
  std::size_t watchers = 0;
  std::vector<std::unique_ptr<net::cancellation_signal>> watcher_signals;

  std::uint16_t close_code = kLanCloseNormal;

  bool reader_done = true;
  bool writer_done = false;
  Notify task_done;  // either helper finished

  void finish(EndReason why, std::string text = {}) {
    if (end) return;  // the first reason stands
    end = why;
    error = std::move(text);
    wake.notify_one();
  }
  bool token_still_valid() const {
    const std::string current = lan->device_token();
    return lan_token_matches(token, current);
  }
  std::string over_full_text() const {
    return fmt::format("the phone is not taking frames: more than {} bytes wait to be sent",
                       link.sender.max_bytes());
  }
};

// The only coroutine that writes to the socket: each queued frame as one
// binary message, in order. An empty frame (never a real one) asks it to
// close: what was queued before it has gone out, then the close frame with
// the chosen code follows.
net::awaitable<void> run_lan_writer(std::shared_ptr<LanSocket> owner, FrameQueueReceiver frames) {
  LanSocket& st = *owner;
  std::optional<FrameQueueReceiver> queue(std::move(frames));
  bool failed = false;
  for (;;) {
    std::optional<FrameBytes> frame = co_await queue->recv();
    if (!frame || frame->empty()) break;
    const std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
    if (!co_await st.ws.send_binary(bytes)) {
      failed = true;
      break;
    }
  }
  // From here on PhoneLink::send reports "the socket is closed".
  queue.reset();
  if (!failed) co_await st.ws.close(st.close_code, "");
  st.writer_done = true;
  st.task_done.notify_one();
}

// Reads messages until the socket ends; each binary one goes to the
// dispatcher at once.
net::awaitable<void> run_lan_reader(std::shared_ptr<LanSocket> owner) {
  LanSocket& st = *owner;
  for (;;) {
    auto message = co_await st.ws.read();
    if (st.end) break;
    if (!message) {
      // A message cut off part way may have grown through many pieces of
      // the heap: they go back to the system now, not at the next message.
      ::malloc_trim(0);
      const std::string why = st.ws.read_error();
      if (st.ws.read_refused_busy()) {
        st.finish(EndReason::Busy, why);
      } else {
        st.finish(why.empty() ? EndReason::Left : EndReason::Failed, why);
      }
      break;
    }
    // The token is looked at again before every frame: a rotated token ends
    // the socket even between two status messages.
    if (!st.token_still_valid()) {
      st.finish(EndReason::TokenChanged);
      break;
    }
    LogBurstScope lines(st.frame_log);
    if (!message->binary) {
      log_info(
          "lan: phone sent a text frame ({} bytes); this build speaks the binary protocol only",
          message->data.size());
      continue;
    }
    const ByteView frame(reinterpret_cast<const std::uint8_t*>(message->data.data()),
                         message->data.size());
    auto handled = handle_phone_frame(*st.host, st.link, frame);
    // The message's bytes and its share of the budget go now, and after a
    // large one the heap gives its free pages back: a 64 MiB image must not
    // leave 64 MiB behind.
    const bool large = message->data.size() >= kLanTrimAfterBytes;
    message.reset();
    if (large) ::malloc_trim(0);
    if (!handled) {
      if (st.link.sender.over_full()) {
        st.finish(EndReason::NotReading);
        break;
      }
      log_dropped_frame("lan", handled.error());
    }
  }
  st.reader_done = true;
  st.task_done.notify_one();
}

// A push the queue did not take ends the session, as on the relay path.
void push(LanSocket& st, PhoneChange change) {
  if (auto pushed = push_change(*st.host, st.link, change, "lan"); !pushed) {
    if (st.link.sender.over_full()) {
      st.finish(EndReason::NotReading);
    } else {
      st.finish(EndReason::Failed, std::move(pushed.error()));
    }
  }
}

// Counts a watcher out when it ends, however it ends.
struct WatcherScope {
  explicit WatcherScope(std::shared_ptr<LanSocket> s) : owner(std::move(s)), st(*owner) {}
  ~WatcherScope() {
    --st.watchers;
    st.task_done.notify_one();
  }
  std::shared_ptr<LanSocket> owner;
  LanSocket& st;
};

// The watchers: each waits on one source and wakes the session. They are
// cancelled when the session ends.
net::awaitable<void> watch_changes(std::shared_ptr<LanSocket> owner, ChangeReceiver rx,
                                   bool LanSocket::*flag) {
  WatcherScope scope(std::move(owner));
  LanSocket& st = scope.st;
  try {
    while (co_await rx.changed()) {
      st.*flag = true;
      st.wake.notify_one();
    }
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) throw;
  }
}

net::awaitable<void> watch_release(std::shared_ptr<LanSocket> owner, ChangeReceiver rx) {
  WatcherScope scope(std::move(owner));
  LanSocket& st = scope.st;
  try {
    co_await rx.changed();  // a change or the sender gone: either way, close
    st.released = true;
    st.wake.notify_one();
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) throw;
  }
}

net::awaitable<void> watch_status(std::shared_ptr<LanSocket> owner,
                                  BroadcastReceiver<std::string> rx) {
  WatcherScope scope(std::move(owner));
  LanSocket& st = scope.st;
  try {
    for (;;) {
      auto got = co_await rx.recv();
      if (std::holds_alternative<Closed>(got)) co_return;
      st.status_seen = true;
      st.wake.notify_one();
    }
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) throw;
  }
}

net::awaitable<void> watch_queue(std::shared_ptr<LanSocket> owner) {
  WatcherScope scope(std::move(owner));
  LanSocket& st = scope.st;
  try {
    co_await st.link.sender.wait_over_full();
    st.over_full = true;
    st.wake.notify_one();
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) throw;
  }
}

void spawn_watcher(LanSocket& st, const net::any_io_executor& ex, net::awaitable<void> body) {
  auto& signal = st.watcher_signals.emplace_back(std::make_unique<net::cancellation_signal>());
  ++st.watchers;
  net::co_spawn(ex, std::move(body),
                net::bind_cancellation_slot(signal->slot(), [](std::exception_ptr e) {
                  if (e) std::rethrow_exception(e);
                }));
}

// Waits for whatever ends the session, pushing the phone's settings and the
// PC clips as they change meanwhile.
net::awaitable<void> watch_session(std::shared_ptr<LanSocket> owner, ChangeReceiver socket_close) {
  LanSocket& st = *owner;
  const auto ex = co_await net::this_coro::executor;
  auto settings = st.host->phone_settings_changes();
  auto clips = st.host->pc_clips_changes();
  // A receiver starts out seeing every earlier change as one unseen change;
  // only later changes count here.
  if (settings.has_changed()) co_await settings.changed();
  if (clips.has_changed()) co_await clips.changed();
  spawn_watcher(st, ex, watch_release(owner, std::move(socket_close)));
  spawn_watcher(st, ex, watch_changes(owner, std::move(settings), &LanSocket::settings_dirty));
  spawn_watcher(st, ex, watch_changes(owner, std::move(clips), &LanSocket::clips_dirty));
  // Every change of the settings publishes the status: the token is looked
  // at on each.
  spawn_watcher(st, ex, watch_status(owner, st.lan->status_changes()));
  spawn_watcher(st, ex, watch_queue(owner));
  while (!st.end) {
    if (st.released) {
      st.finish(EndReason::ListenerReleased);
    } else if (st.over_full) {
      st.finish(EndReason::NotReading);
    } else if (std::exchange(st.status_seen, false) && !st.token_still_valid()) {
      st.finish(EndReason::TokenChanged);
    } else {
      if (std::exchange(st.settings_dirty, false)) push(st, PhoneChange::Settings);
      if (!st.end && std::exchange(st.clips_dirty, false)) push(st, PhoneChange::PcClips);
      if (!st.end) co_await st.wake.notified();
    }
  }
  for (auto& signal : st.watcher_signals) signal->emit(net::cancellation_type::terminal);
}

// Ends the socket: the writer sends what is queued and the close frame; a
// peer that does not complete the close within the grace is cut off.
net::awaitable<void> close_socket(LanSocket& st, const LanSocketOptions& options) {
  st.link.e2e.reset();
  st.link.pending_handshake.reset();
  st.link.sender.push(FrameBytes());  // the writer's cue to close
  net::steady_timer grace(co_await net::this_coro::executor);
  grace.expires_after(options.close_grace);
  const auto done = [&st] { return st.writer_done && st.reader_done && st.watchers == 0; };
  bool cut = false;
  while (!done()) {
    if (cut) {
      co_await st.task_done.notified();
      continue;
    }
    auto woke =
        co_await (st.task_done.notified() || grace.async_wait(net::as_tuple(net::use_awaitable)));
    if (woke.index() == 0 || done()) continue;
    if (!st.writer_done) log_info("lan: the socket to {} did not close cleanly", st.peer);
    cut = true;
    st.ws.abort();
  }
}

}  // namespace

bool lan_token_matches(std::string_view presented, std::string_view device_token) {
  if (presented.empty() || presented.size() != device_token.size()) return false;
  ensure_sodium();
  return sodium_memcmp(presented.data(), device_token.data(), presented.size()) == 0;
}

namespace {

// The line for the first refusal of a kind from an address.
void log_first_refusal(LanRefusal cause, std::string_view ip) {
  switch (cause) {
    case LanRefusal::WrongToken:
      log_info("lan: rejected a socket from {}: wrong token", ip);
      break;
    case LanRefusal::UnwantedBody:
      log_info("lan: refused a request from {}: it announced a body on a route that takes none",
               ip);
      break;
    case LanRefusal::AddressFull:
      log_info("lan: refused a connection from {}: the address holds its share of the listener",
               ip);
      break;
    case LanRefusal::ServerFull:
      log_info("lan: refused a connection from {}: every connection of the listener is busy", ip);
      break;
  }
}

// What the counted lines call the refusals of a kind.
std::string_view refusal_noun(LanRefusal cause) {
  switch (cause) {
    case LanRefusal::WrongToken:
      return "wrong-token upgrades";
    case LanRefusal::UnwantedBody:
      return "requests with a body on a route that takes none";
    case LanRefusal::AddressFull:
      return "connections over the address's share of the listener";
    case LanRefusal::ServerFull:
      return "connections while every connection of the listener was busy";
  }
  return "connections";
}

constexpr std::size_t kRefusalKinds = 4;

}  // namespace

struct LanRefusalLog::State {
  explicit State(net::any_io_executor ex, std::chrono::milliseconds w)
      : window(w), timer(std::move(ex)) {}
  struct Overflow {
    std::uint64_t count = 0;
    std::string first;  // the first address counted here
  };
  const std::chrono::milliseconds window;
  std::mutex mu;
  std::map<std::pair<LanRefusal, std::string>, std::uint64_t> counts;  // at most kMaxKeys
  std::array<Overflow, kRefusalKinds> overflow;
  net::steady_timer timer;
  bool armed = false;

  // Writes the window's counts and starts a new one.
  void flush_locked() {
    const std::string span = fmt::format("in the last {:g} s", window.count() / 1000.0);
    for (const auto& [key, n] : counts) {
      if (n < 2) continue;  // its line was written when it came
      log_info("refused {} {} from {} {}", with_thousands(n), refusal_noun(key.first), key.second,
               span);
    }
    counts.clear();
    for (std::size_t i = 0; i < overflow.size(); ++i) {
      Overflow& o = overflow[i];
      if (o.count == 0) continue;
      log_info("refused {} {} from {} and other addresses {}", with_thousands(o.count),
               refusal_noun(static_cast<LanRefusal>(i)), o.first, span);
      o = Overflow{};
    }
  }
};

LanRefusalLog::LanRefusalLog(net::any_io_executor ex, std::chrono::milliseconds window)
    : state_(std::make_unique<State>(std::move(ex), window)) {}

LanRefusalLog::~LanRefusalLog() {
  std::lock_guard lock(state_->mu);
  state_->flush_locked();
}

void LanRefusalLog::refused(LanRefusal cause, std::string_view peer) {
  State& st = *state_;
  const std::string ip(address_of(peer));
  std::lock_guard lock(st.mu);
  const auto key = std::pair(cause, ip);
  if (auto it = st.counts.find(key); it != st.counts.end()) {
    ++it->second;
  } else if (st.counts.size() < kMaxKeys) {
    st.counts.emplace(key, 1);
    log_first_refusal(cause, ip);
  } else {
    State::Overflow& o = st.overflow[static_cast<std::size_t>(cause)];
    if (o.count++ == 0) o.first = ip;
  }
  if (st.armed) return;
  // The window's counts go out when it ends, even if no refusal follows.
  st.armed = true;
  st.timer.expires_after(st.window);
  st.timer.async_wait([weak = weak_from_this()](boost::system::error_code) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->state_->mu);
    self->state_->armed = false;
    self->state_->flush_locked();
  });
}

http::Response handle_channel_by_phone(const http::Request& req,
                                       const std::shared_ptr<const LanHost>& host,
                                       std::shared_ptr<const ChangeSignal> socket_close,
                                       const LanSocketOptions& options) {
  // A malformed upgrade is refused before anything else, token included.
  if (auto why = http::websocket_upgrade_refusal(req)) {
    http::Response refusal = http::Response::text(400, std::move(*why));
    refusal.close = true;
    return refusal;
  }
  std::optional<std::string> id, token, url_time;
  bool repeated = false;
  for (auto& [key, value] : http::parse_form_query(req.query)) {
    std::optional<std::string>* slot = key == "id"        ? &id
                                       : key == "token"   ? &token
                                       : key == "urlTime" ? &url_time
                                                          : nullptr;
    if (slot == nullptr) continue;
    if (*slot) repeated = true;
    *slot = std::move(value);
  }
  if (repeated || !id || !token || !url_time) {
    http::Response refusal =
        http::Response::text(400, "the query needs id, token and urlTime, each once");
    refusal.close = true;
    return refusal;
  }
  const std::string device_token = host->device_token();
  if (!lan_token_matches(*token, device_token)) {
    if (options.refusals) {
      options.refusals->wrong_token(req.peer);
    } else {
      log_info("lan: rejected a socket from {}: wrong token", address_of(req.peer));
    }
    // A guesser gets one try per connection.
    http::Response refusal = http::Response::text(403, "bad token");
    refusal.close = true;
    return refusal;
  }
  log_info("lan: phone connecting from {}", req.peer);
  // Subscribed now: a listener released while the upgrade is answered still
  // ends this socket.
  auto close_rx = std::make_shared<ChangeReceiver>(socket_close->subscribe());
  http::Response res;
  res.websocket = [host, close_rx, peer = req.peer, token = std::move(*token),
                   options](http::WebSocket& ws) mutable {
    return run_lan_phone_socket(ws, std::move(host), std::move(*close_rx), std::move(peer),
                                std::move(token), options);
  };
  return res;
}

net::awaitable<void> run_lan_phone_socket(http::WebSocket& ws, std::shared_ptr<const LanHost> host,
                                          ChangeReceiver socket_close, std::string peer,
                                          std::string token, LanSocketOptions options) {
  ws.set_read_limit(options.max_message_bytes);
  if (options.budget) ws.set_read_budget(options.budget);
  auto [sender, frames] = make_frame_queue(options.max_queued_bytes);
  auto owner = std::make_shared<LanSocket>(ws, std::move(host), std::move(peer), std::move(token),
                                           std::move(sender), options.ai_rewrite);
  LanSocket& st = *owner;
  const auto ex = co_await net::this_coro::executor;
  spawn_task(ex, run_lan_writer(owner, std::move(frames)));

  st.lan->set_lan_in_use(true);
  // The handshake starts at once: the PC's HELLO is the first frame.
  if (auto started = start_phone_handshake(*st.host, st.link); !started) {
    log_info("lan: cannot start the handshake: {}", started.error());
    st.finish(EndReason::NoHandshake);
  } else {
    st.reader_done = false;
    spawn_task(ex, run_lan_reader(owner));
    co_await watch_session(owner, std::move(socket_close));
  }

  switch (*st.end) {
    case EndReason::ListenerReleased:
      log_info("lan: closing the socket from {}; {}", st.peer,
               listener_end_text(options.listener_end ? options.listener_end->load()
                                                      : LanListenerEnd::LanOff));
      st.close_code = kLanCloseGoingAway;
      break;
    case EndReason::TokenChanged:
      log_info("lan: closing the socket from {}; the device token changed", st.peer);
      break;
    case EndReason::NotReading:
      log_info("lan: socket from {} failed: {}", st.peer, st.over_full_text());
      log_info("the phone left the LAN socket");
      st.close_code = kLanClosePolicy;
      break;
    case EndReason::Failed:
      log_info("lan: socket from {} failed: {}", st.peer, st.error);
      log_info("the phone left the LAN socket");
      break;
    case EndReason::Busy:
      // Not the page's "disconnected by the PC": it comes back (through
      // the relay) and sends again.
      log_info("lan: socket from {} failed: {}", st.peer, st.error);
      log_info("the phone left the LAN socket");
      st.close_code = kLanCloseBusy;
      break;
    case EndReason::Left:
      log_info("the phone left the LAN socket");
      break;
    case EndReason::NoHandshake:
      st.close_code = kLanCloseError;
      break;
  }
  st.frame_log.flush();
  st.lan->lan_session_ended(st.lan_link);
  co_await close_socket(st, options);
}

}  // namespace qb
