// The relay client's networking: registration over HTTPS, the channel
// WebSocket over TLS, the session loop with its keepalive, and the writer.
// Every coroutine of one client runs on one thread (an event loop of its
// own), so the socket, the timers and the PhoneLink are only ever touched
// from one place at a time.
#include "relay_client/relay_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "config/app_id.hpp"
#include "core/build_info.hpp"
#include "core/log.hpp"
#include "core/loop_thread.hpp"
#include "core/panic.hpp"
#include "phone/phone_link.hpp"
#include "protocol/relay_hosts.hpp"
#include "protocol/ws_limits.hpp"
#include "relay_client/relay_protocol.hpp"

namespace qb {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;
using boost::system::error_code;

class RelayHttpsClient {
 public:
  ssl::context ctx{ssl::context::tls_client};
};

void RelayHttpsClientDeleter::operator()(RelayHttpsClient* client) const {
  delete client;
}

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A registration reply is a small JSON object; anything larger is not one.
constexpr std::uint64_t kMaxRegistrationBody = 1024 * 1024;

// A period as a log line gives it.
std::string describe_period(std::chrono::milliseconds period) {
  if (period.count() % 1000 == 0) return fmt::format("{} s", period.count() / 1000);
  return fmt::format("{} ms", period.count());
}

std::string relay_host_for(const RelayClientOptions& options) {
  return options.relay_host_override ? *options.relay_host_override : relay_host();
}

// Runs `on_expiry` on the client's loop once the time is up, unless it has been
// destroyed first. The callback closes the sockets of the operation it
// guards, which ends their pending waits with an error.
class Deadline {
 public:
  Deadline(const net::any_io_executor& ex, std::chrono::milliseconds after,
           std::function<void()> on_expiry)
      : timer_(ex), state_(std::make_shared<State>()) {
    state_->on_expiry = std::move(on_expiry);
    timer_.expires_after(after);
    timer_.async_wait([state = state_](const error_code& ec) {
      if (ec || !state->armed) return;
      state->fired = true;
      state->on_expiry();
    });
  }
  ~Deadline() {
    state_->armed = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
    std::function<void()> on_expiry;
  };
  net::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Server name and the identity check: a DNS name goes out as SNI and must
// match the certificate; an IP literal is checked against its IP entries.
std::expected<void, std::string> prepare_tls(TlsStream& stream, const RelayEndpoint& ep) {
  SSL* ssl = stream.native_handle();
  if (ep.ip_literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str()) != 1) {
      return std::unexpected(std::string("cannot set the address to verify"));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, const_cast<char*>(ep.host.c_str())) != 1) {
    return std::unexpected(std::string("cannot set the TLS server name"));
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, ep.host.c_str()) != 1) {
    return std::unexpected(std::string("cannot set the host name to verify"));
  }
  return {};
}

std::string tls_failure(const error_code& ec) {
  return fmt::format("TLS handshake failed: {}", ec.message());
}

// How the steps of a dial differ between its two users.
struct DialOptions {
  // A failed resolve or connect is named by its error; else it is just "could
  // not connect".
  bool name_connect_errors = true;
  // Nagle's delay off once connected.
  bool no_delay = false;
};

// One TLS connection to the relay under one deadline: resolve, connect and
// the TLS handshake, then whatever the caller does on the stream. Once the
// time is up the pending resolve is cancelled and the socket closed, which
// ends the step under way with an error, whichever it is.
class RelayDial {
 public:
  RelayDial(const net::any_io_executor& ex, TlsStream& stream, std::chrono::milliseconds timeout,
            DialOptions options)
      : stream_(stream), options_(options), resolver_(ex), deadline_(ex, timeout, [this] {
          resolver_.cancel();
          beast::get_lowest_layer(stream_).close();
        }) {}
  RelayDial(const RelayDial&) = delete;
  RelayDial& operator=(const RelayDial&) = delete;

  // The stream connected to `ep` with TLS set up, or why not.
  net::awaitable<std::expected<void, std::string>> open(const RelayEndpoint& ep) {
    auto [resolve_ec, endpoints] = co_await resolver_.async_resolve(ep.host, ep.port, kTuple);
    if (resolve_ec) co_return std::unexpected(connect_failure(resolve_ec));
    if (auto ready = prepare_tls(stream_, ep); !ready) co_return ready;
    auto& tcp_stream = beast::get_lowest_layer(stream_);
    auto [connect_ec, peer] = co_await tcp_stream.async_connect(endpoints, kTuple);
    (void)peer;
    if (connect_ec) co_return std::unexpected(connect_failure(connect_ec));
    if (options_.no_delay) {
      error_code ignored;
      tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
    }
    auto [tls_ec] = co_await stream_.async_handshake(ssl::stream_base::client, kTuple);
    if (tls_ec) co_return std::unexpected(timed_out() ? "timed out" : tls_failure(tls_ec));
    co_return std::expected<void, std::string>{};
  }

  bool timed_out() const { return deadline_.fired(); }
  // A later step's failure.
  std::string failure(const error_code& ec) const {
    return timed_out() ? "timed out" : ec.message();
  }

 private:
  std::string connect_failure(const error_code& ec) const {
    if (timed_out()) return "timed out";
    return options_.name_connect_errors ? ec.message() : "could not connect";
  }

  TlsStream& stream_;
  DialOptions options_;
  tcp::resolver resolver_;
  Deadline deadline_;  // last: gone before what its callback touches
};

// GET /newChannel: the reply body, or the session's error text.
net::awaitable<std::expected<std::string, std::string>> fetch_registration(
    RelayHttpsClient& client, const std::string& host_text, const std::string& target,
    const RelayClientOptions& options) {
  const auto reach = [&host_text](std::string_view detail) {
    return std::unexpected(fmt::format("cannot reach {}: {}", host_text, detail));
  };
  const auto ep = parse_relay_endpoint(host_text);
  if (!ep) co_return reach(ep.error());

  const auto ex = co_await net::this_coro::executor;
  TlsStream stream(ex, client.ctx);
  RelayDial dial(ex, stream, options.registration_timeout,
                 DialOptions{.name_connect_errors = false});
  if (auto opened = co_await dial.open(*ep); !opened) co_return reach(opened.error());

  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, ep->host_header);
  if (const std::string agent = build_identity(); is_valid_header_value(agent)) {
    request.set(http::field::user_agent, agent);
  }
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  (void)written;
  if (write_ec) co_return reach(dial.failure(write_ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxRegistrationBody);
  auto [head_ec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  (void)head_bytes;
  if (head_ec) co_return reach(dial.failure(head_ec));
  // The status is not looked at: the body says whether there is a channel.
  auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)body_bytes;
  if (body_ec) {
    co_return std::unexpected(fmt::format("{} returned something that is not a channel: {}",
                                          host_text, dial.failure(body_ec)));
  }
  co_return std::move(parser.get().body());
}

struct RelaySocket {
  RelaySocket(const net::any_io_executor& ex, ssl::context& ctx) : ws(ex, ctx) {}
  WsStream ws;
};

// Opens wss://{host}{target}, bounded by the open time-out.
net::awaitable<std::expected<std::unique_ptr<RelaySocket>, std::string>> open_relay_socket(
    RelayHttpsClient& client, const std::string& host_text, const std::string& target,
    const RelayClientOptions& options) {
  const auto fail = [](std::string_view detail) {
    return std::unexpected(fmt::format("cannot open the relay socket: {}", detail));
  };
  const auto ep = parse_relay_endpoint(host_text);
  if (!ep) co_return fail(ep.error());

  const auto ex = co_await net::this_coro::executor;
  auto socket = std::make_unique<RelaySocket>(ex, client.ctx);
  // Frames are small and answered one by one: no Nagle delay.
  RelayDial dial(ex, socket->ws.next_layer(), options.open_timeout, DialOptions{.no_delay = true});
  if (auto opened = co_await dial.open(*ep); !opened) co_return fail(opened.error());

  const std::string agent = build_identity();
  if (is_valid_header_value(agent)) {
    socket->ws.set_option(websocket::stream_base::decorator(
        [agent](websocket::request_type& req) { req.set(http::field::user_agent, agent); }));
  }
  socket->ws.read_message_max(kMaxMessageBytes);
  websocket::response_type response;
  auto [ws_ec] = co_await socket->ws.async_handshake(response, ep->host_header, target, kTuple);
  if (ws_ec) {
    if (!dial.timed_out() && ws_ec == websocket::error::upgrade_declined) {
      co_return fail(
          fmt::format("the relay declined the WebSocket upgrade (HTTP {})", response.result_int()));
    }
    co_return fail(dial.failure(ws_ec));
  }
  socket->ws.binary(true);
  co_return std::move(socket);
}

// ---------------------------------------------------------------------------
// The session. Three coroutines share its PhoneLink on the client's loop:
// the reader (each binary message straight to the dispatcher), the keepalive
// and the command reader. A frame's handling never suspends, so nothing else
// runs while one is handled; whichever coroutine first finds a reason to end
// records it and wakes the session, which then stops the rest.

// Helpers spawned on the client's loop, each with its own cancellation signal, so
// the session can stop them all and wait until none is left.
class HelperTasks {
 public:
  explicit HelperTasks(net::any_io_executor ex) : ex_(std::move(ex)) {}
  HelperTasks(const HelperTasks&) = delete;
  HelperTasks& operator=(const HelperTasks&) = delete;

  void spawn(net::awaitable<void> task) {
    auto& signal = signals_.emplace_back(std::make_unique<net::cancellation_signal>());
    ++running_;
    net::co_spawn(ex_, std::move(task),
                  net::bind_cancellation_slot(signal->slot(), [this](std::exception_ptr error) {
                    if (error) panic_with_exception(error);
                    if (--running_ == 0) all_done_.notify_one();
                  }));
  }

  net::awaitable<void> stop_all() {
    for (auto& signal : signals_) signal->emit(net::cancellation_type::terminal);
    for (;;) {
      if (running_ == 0) break;
      co_await all_done_.notified();
    }
  }

 private:
  net::any_io_executor ex_;
  std::vector<std::unique_ptr<net::cancellation_signal>> signals_;
  std::size_t running_ = 0;
  Notify all_done_;
};

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == net::error::operation_aborted;
}

// What the session's coroutines share; touched on the client's loop only.
struct SessionShared {
  SessionShared(TransportHost& h, WsStream& s, FrameSender sender,
                std::chrono::milliseconds silence)
      : host(h),
        ws(s),
        link(std::move(sender), dropped_frame_log("relay")),
        silence_limit(silence) {}

  TransportHost& host;
  WsStream& ws;
  PhoneLink link;
  const std::chrono::milliseconds silence_limit;
  // When anything (a message, a ping or pong of the stream) last came in.
  std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();
  // The lines a frame's handling writes: a relay that repeats a frame gets
  // each line once per burst, with a count.
  LogBurst frame_log;
  std::optional<std::expected<void, std::string>> end;
  std::optional<RelayCommand> unhandled;
  bool stopping = false;  // the session is tearing down: helpers leave at once
  Notify ended;

  bool over() const { return end.has_value() || stopping; }
  void finish(std::expected<void, std::string> result) {
    if (end) return;  // the first reason stands
    end = std::move(result);
    ended.notify_one();
  }
  void fail(std::string text) { finish(std::unexpected(std::move(text))); }
  // A frame could not be queued: an over-full queue is the reason whatever
  // was being sent.
  void send_failed(std::string text) {
    if (link.sender.over_full()) {
      fail(over_full_text());
    } else {
      fail(std::move(text));
    }
  }
  std::string over_full_text() const {
    return fmt::format("the relay is not taking frames: more than {} bytes wait to be sent",
                       link.sender.max_bytes());
  }
};

net::awaitable<void> read_relay_socket(SessionShared& st) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await st.ws.async_read(buffer, kTuple);
    (void)size;
    if (st.over()) co_return;
    if (ec == websocket::error::closed) {
      const websocket::close_reason& reason = st.ws.reason();
      std::optional<std::uint16_t> code;
      if (reason.code != websocket::close_code::none) code = reason.code;
      log_info("relay closed the socket: {}",
               describe_close(code, std::string_view(reason.reason)));
      st.finish({});
      co_return;
    }
    // The stream's time-out goes to whichever of its operations looks first,
    // so the read may see it only as an abort: the silence itself decides.
    if (ec && ec != websocket::error::closed &&
        (ec == beast::error::timeout ||
         std::chrono::steady_clock::now() - st.last_heard >= st.silence_limit)) {
      st.fail(fmt::format("nothing came from the relay for {}", describe_period(st.silence_limit)));
      co_return;
    }
    if (ec) {
      st.fail(fmt::format("relay socket failed: {}", ec.message()));
      co_return;
    }
    st.last_heard = std::chrono::steady_clock::now();
    const auto data = buffer.cdata();
    {
      LogBurstScope lines(st.frame_log);
      if (st.ws.got_text()) {
        log_info("relay sent a text frame ({} bytes); this build speaks the binary protocol only",
                 data.size());
      } else {
        const ByteView frame(static_cast<const std::uint8_t*>(data.data()), data.size());
        if (auto handled = handle_phone_frame(st.host, st.link, frame); !handled) {
          if (st.link.sender.over_full()) {
            st.fail(st.over_full_text());
            co_return;
          }
          log_dropped_frame("relay", handled.error());
        }
      }
    }
    buffer.clear();
  }
}

// One keepalive tick: the Ping, then the SEQ probe while a phone is connected.
void keepalive_tick(SessionShared& st) {
  PhoneLink& link = st.link;
  st.frame_log.flush_if_due();
  if (auto sent = link.send(ping_frame()); !sent) {
    st.send_failed(fmt::format("keepalive failed: {}", sent.error()));
    return;
  }
  if (!link.e2e) return;
  E2eSession& e2e = *link.e2e;
  e2e.seq += 1;
  e2e.pending_probe = PendingProbe{e2e.seq, std::chrono::steady_clock::now()};
  std::uint8_t number[8];
  for (int i = 0; i < 8; ++i) number[i] = static_cast<std::uint8_t>(e2e.seq >> (56 - 8 * i));
  if (auto sent = link.send(e2e.keys->seal(Hint::Meta, SecureOp::Seq, number)); !sent) {
    st.send_failed(fmt::format("probe failed: {}", sent.error()));
  }
}

// Ticks at once, then every period; ticks missed while the loop was busy
// (or the machine slept) come one after another.
net::awaitable<void> keepalive_ticks(SessionShared& st, std::chrono::milliseconds period) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec || st.over()) co_return;
    keepalive_tick(st);
    due += period;
  }
}

void run_command(SessionShared& st, RelayCommand command) {
  PhoneLink& link = st.link;
  switch (command) {
    case RelayCommand::DropPhone:
      // The relay drops the phone's socket; ours stays open.
      if (auto sent = link.send(disconnect_phone_frame()); !sent) {
        st.send_failed(fmt::format("cannot ask the relay to drop the phone: {}", sent.error()));
        return;
      }
      link.e2e.reset();
      link.pending_handshake.reset();
      st.host.set_link(LinkState::relay());
      return;
    case RelayCommand::Reconnect:
      log_info("reconnecting at the user's request");
      st.finish({});
      return;
    case RelayCommand::RotateToken:
      // The token was rotated (and saved) by whoever sent this: the next
      // registration reads it from the config.
      log_info("registering again with the new device token");
      st.finish({});
      return;
  }
}

// Each push sends the newest state in place of one still queued; false once
// the session has ended over it.
bool push(SessionShared& st, PhoneChange change) {
  if (auto pushed = push_change(st.host, st.link, change, "relay"); !pushed) {
    st.send_failed(std::move(pushed.error()));
    return false;
  }
  return true;
}

bool push_settings(SessionShared& st) {
  return push(st, PhoneChange::Settings);
}

bool push_pc_clips(SessionShared& st) {
  return push(st, PhoneChange::PcClips);
}

// Pushes at each change while a phone's session is up (a phone that joins
// later asks for the settings and the lists itself).
net::awaitable<void> push_on_change(SessionShared& st, ChangeReceiver changes,
                                    bool (*push)(SessionShared&)) {
  for (;;) {
    try {
      if (!co_await changes.changed()) co_return;
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) co_return;
      throw;
    }
    if (st.over()) co_return;
    if (!st.link.e2e) continue;
    if (!push(st)) co_return;
  }
}

net::awaitable<void> serve_commands(SessionShared& st, QueueReceiver<RelayCommand>& commands) {
  for (;;) {
    std::optional<RelayCommand> command;
    try {
      command = co_await commands.recv();
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) co_return;
      throw;
    }
    if (st.over()) {
      // Taken in the same instant as the session ended: the caller acts on it.
      st.unhandled = command;
      co_return;
    }
    if (!command) {
      st.finish({});
      co_return;
    }
    run_command(st, *command);
  }
}

// Ends the session once its outgoing queue is over-full, whoever pushed the
// frame that did it (an AI answer comes from another thread).
net::awaitable<void> watch_frame_queue(SessionShared& st) {
  try {
    co_await st.link.sender.wait_over_full();
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return;
    throw;
  }
  if (!st.over()) st.fail(st.over_full_text());
}

// Writes each queued frame as one binary message, in order. Ends when the
// queue ends or a write fails, closing its half of the socket then; a session
// that stops it cancels it instead, and nothing more is written.
net::awaitable<void> run_relay_writer(WsStream& ws, FrameQueueReceiver frames,
                                      const bool& stopping) {
  std::optional<FrameQueueReceiver> queue(std::move(frames));
  for (;;) {
    std::optional<Bytes> frame;
    try {
      frame = co_await queue->recv();
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) co_return;
      throw;
    }
    if (!frame || stopping) break;
    auto [ec, written] = co_await ws.async_write(net::buffer(*frame), kTuple);
    (void)written;
    if (stopping) co_return;
    if (ec) {
      // A silent relay is the reader's to report.
      if (ec != beast::error::timeout) log_info("relay write failed: {}", ec.message());
      break;
    }
  }
  // From here on PhoneLink::send reports "the socket is closed".
  queue.reset();
  if (stopping) co_return;
  auto [close_ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
  (void)close_ec;
}

}  // namespace

namespace {

// "9d04f354.0": eight hex digits of the subject hash, a dot, a counter.
bool is_hashed_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + 8, is_hex) &&
         std::all_of(name.begin() + 9, name.end(), is_digit);
}

bool holds_hashed_names(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (is_hashed_name(it->path().filename().native())) return true;
  }
  return false;
}

}  // namespace

TrustAnchors choose_trust_anchors(const char* cert_file_env, const char* cert_dir_env,
                                  const std::filesystem::path& default_folder) {
  if (cert_file_env || cert_dir_env) return {};
  if (!default_folder.empty() && holds_hashed_names(default_folder)) return {default_folder};
  return {};
}

TrustAnchors system_trust_anchors() {
  const char* folder = X509_get_default_cert_dir();
  return choose_trust_anchors(std::getenv(X509_get_default_cert_file_env()),
                              std::getenv(X509_get_default_cert_dir_env()),
                              folder ? std::filesystem::path(folder) : std::filesystem::path());
}

std::expected<RelayHttpsClientPtr, std::string> build_relay_https_client(
    const TrustAnchors& anchors) {
  try {
    RelayHttpsClientPtr client(new RelayHttpsClient);
    ssl::context& ctx = client->ctx;
    error_code ec;
    ctx.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return std::unexpected(ec.message());
    if (anchors.folder_only) {
      if (SSL_CTX_load_verify_dir(ctx.native_handle(), anchors.folder_only->c_str()) != 1) {
        return std::unexpected(std::string("cannot use the system's CA folder"));
      }
    } else {
      ctx.set_default_verify_paths(ec);
      if (ec) return std::unexpected(ec.message());
    }
    if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
      return std::unexpected(std::string("cannot require TLS 1.2"));
    }
    return client;
  } catch (const boost::system::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

net::awaitable<RelaySessionEnd> run_relay_session(TransportHost& app_host, RelayHttpsClient& client,
                                                  QueueReceiver<RelayCommand>& commands,
                                                  const RelayClientOptions& options) {
  const std::string host = relay_host_for(options);
  const std::string token = app_host.device_token();
  const std::string previous_token = app_host.previous_device_token();

  // Arguments are named, not temporaries: g++ 12 mishandles temporaries that
  // a co_await expression has to keep alive.
  const std::string registration = registration_target(app_machine_id(), token, previous_token);
  auto body = co_await fetch_registration(client, host, registration, options);
  if (!body) co_return RelaySessionEnd{std::unexpected(std::move(body.error())), std::nullopt};
  auto reply = parse_new_channel(*body);
  if (!reply) {
    co_return RelaySessionEnd{
        std::unexpected(
            fmt::format("{} returned something that is not a channel: {}", host, reply.error())),
        std::nullopt};
  }
  auto channel = judge_new_channel(*reply, host);
  if (!channel)
    co_return RelaySessionEnd{std::unexpected(std::move(channel.error())), std::nullopt};
  log_info("registered channel {} on {} (quotas: duration {}, data {}, image {})", *channel, host,
           reply->dailyDurationQuota, reply->dailyDataUsageQuota, reply->dailyImageDataUsageQuota);

  const std::string socket_target = channel_target(*channel, token);
  auto socket = co_await open_relay_socket(client, host, socket_target, options);
  if (!socket) co_return RelaySessionEnd{std::unexpected(std::move(socket.error())), std::nullopt};
  // Only now is there a pairing link to give out: the relay shortens links
  // of channels whose computer is on them, and a phone needs the computer
  // there too.
  app_host.set_relay_channel(host, *channel);
  WsStream& ws = (*socket)->ws;
  // A dead path shows as silence: with nothing received for one period the
  // stream pings the relay (which answers even with no phone on the
  // channel), and with nothing for another the pending read fails.
  const auto silence_limit = 2 * options.keepalive_period;
  ws.set_option(websocket::stream_base::timeout{
      .handshake_timeout = options.open_timeout,
      .idle_timeout = silence_limit,
      .keep_alive_pings = true,
  });

  const auto ex = co_await net::this_coro::executor;
  HelperTasks helpers(ex);
  auto [frame_tx, frame_rx] = make_frame_queue(options.max_queued_bytes);
  auto state = std::make_unique<SessionShared>(app_host, ws, std::move(frame_tx), silence_limit);
  SessionShared& st = *state;
  ws.control_callback([&st](websocket::frame_type, beast::string_view) {
    st.last_heard = std::chrono::steady_clock::now();
  });
  helpers.spawn(run_relay_writer(ws, std::move(frame_rx), st.stopping));

  app_host.set_link(LinkState::relay());
  log_info("relay socket open; waiting for a phone");
  helpers.spawn(read_relay_socket(st));
  helpers.spawn(keepalive_ticks(st, options.keepalive_period));
  helpers.spawn(serve_commands(st, commands));
  helpers.spawn(push_on_change(st, app_host.phone_settings_changes(), push_settings));
  helpers.spawn(push_on_change(st, app_host.pc_clips_changes(), push_pc_clips));
  helpers.spawn(watch_frame_queue(st));
  co_await st.ended.notified();

  // Whatever ended the session: no close frame of ours, frames still queued
  // are lost, and the helpers are gone before the link and the socket are.
  st.stopping = true;
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  co_await helpers.stop_all();
  ws.control_callback();  // it points at the session's state
  st.frame_log.flush();
  co_return RelaySessionEnd{std::move(*st.end), st.unhandled};
}

namespace {

net::awaitable<void> relay_client_loop(std::shared_ptr<TransportHost> host,
                                       QueueReceiver<RelayCommand> commands,
                                       RelayClientOptions options) {
  using namespace net::experimental::awaitable_operators;

  auto client = build_relay_https_client();
  if (!client) {
    log_critical("cannot build the HTTPS client: {}", client.error());
    host->set_link(LinkState::offline(fmt::format("TLS setup failed: {}", client.error())));
    co_return;
  }

  net::steady_timer timer(co_await net::this_coro::executor);
  auto backoff = options.first_backoff;
  std::uint32_t attempt = 0;
  for (;;) {
    ++attempt;
    host->set_link(LinkState::connecting(attempt));
    RelaySessionEnd end = co_await run_relay_session(*host, **client, commands, options);
    if (end.result) {
      backoff = options.first_backoff;
      attempt = 0;
    } else {
      log_info("relay: {}", end.result.error());
      host->set_link(LinkState::offline(end.result.error()));
    }
    // No pairing link can be built while no channel is registered.
    host->set_relay_channel(relay_host_for(options), "");

    timer.expires_after(backoff);
    std::optional<RelayCommand> pending = end.unhandled;
    bool waiting = true;
    while (waiting) {
      std::optional<RelayCommand> command;
      if (pending) {
        command = std::exchange(pending, std::nullopt);
      } else {
        auto woke = co_await (timer.async_wait(net::use_awaitable) || commands.recv());
        if (woke.index() == 0) break;  // the delay is over
        command = std::get<1>(woke);
        if (!command) co_return;  // the queue closed
      }
      switch (*command) {
        case RelayCommand::Reconnect:
          waiting = false;
          break;
        case RelayCommand::RotateToken:  // the next registration reads the new token
          waiting = false;
          break;
        case RelayCommand::DropPhone:
          break;  // nothing to act on; the same delay runs on
      }
    }
    backoff = next_backoff(backoff, options.max_backoff);
  }
}

}  // namespace

net::awaitable<void> run_relay_client(std::shared_ptr<App> app,
                                      QueueReceiver<RelayCommand> commands,
                                      RelayClientOptions options) {
  // Every frame passes from the reader through the dispatcher to the writer:
  // one thread of its own keeps those hand-offs cheap.
  auto host = phone_host_for(std::move(app), options.ai_rewrite);
  co_await run_on_own_thread(
      relay_client_loop(std::move(host), std::move(commands), std::move(options)));
}

}  // namespace qb
