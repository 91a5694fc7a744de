/*
 * Builds, runs and stops the LAN listeners that the manager drives. bind_lan_socket makes a
 * listening IPv4 socket. start_lan_listeners gives each socket its own router from lan_router and
 * spawns counted_listener for it on the executor. All listeners of a set share one close signal
 * for phone sockets, one stop signal for servers, one open-listener count and one end reason. The
 * returned RunningSet fires both signals when released or destroyed, and can wait on the count
 * until the listening sockets are closed. lan_manager_deps wraps the host, these functions and the
 * elevated helper into the closures LanManager calls during a pass.
 */
#include "lan_server/lan_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "firewall/firewall.hpp"
#include "lan_server/lan_assets.hpp"
#include "lan_server/lan_manager.hpp"

namespace qb {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

constexpr std::string_view kVendorPrefix = "/js/vendor/";

// These exact paths are routed. lan_guard answers every other path itself.
bool is_known_path(std::string_view path) {
  return path == "/phone" || path == "/lanprobe" || path == "/channelByPhone" ||
         path == "/js/vendor/libsodium.js" || path == "/js/vendor/libsodium-wrappers.js";
}

// The guard in front of every route: the Host check, then what the exact-path
// router cannot express (unknown vendor names, an empty 404 elsewhere).
std::optional<http::Response> lan_guard(const http::Request& req, const std::string& self) {
  const std::string* host = req.header("Host");
  const std::string_view named = !req.authority.empty() ? std::string_view(req.authority)
                                 : host != nullptr      ? std::string_view(*host)
                                                        : std::string_view();
  if (named != self) return http::Response::text(421, "this listener answers only " + self);
  if (is_known_path(req.path)) return std::nullopt;
  const std::string_view path = req.path;
  // A single-segment name under the vendor prefix that is not one of the two served scripts gets
  // text 404 for GET or HEAD, else 405 with Allow. So "/js/vendor/x.js" gets 404 text, while
  // "/js/vendor/a/b.js" falls through to the empty 404.
  if (path.starts_with(kVendorPrefix) &&
      path.find('/', kVendorPrefix.size()) == std::string_view::npos) {
    if (req.method != "GET" && req.method != "HEAD") {
      http::Response refusal = http::Response::empty(405);
      refusal.with_header("Allow", "GET, HEAD");
      return refusal;
    }
    return http::Response::text(404, "no such script");
  }
  return http::Response::empty(404);
}

net::awaitable<http::Response> serve_asset(const http::Request& req, std::string_view name) {
  const EmbeddedAsset* asset = find_embedded_asset(name);
  // An asset missing from the embedded set is answered with 404 text, not an error.
  if (asset == nullptr) co_return http::Response::text(404, "no such script");
  co_return serve_embedded_asset(req, *asset);
}

// How many listeners of a set still hold their listening socket.
struct ListenerCount {
  std::mutex mu;
  std::condition_variable cv;
  // Starts at the socket count of the set. counted_listener decrements it, and close_and_wait
  // waits for it to reach zero.
  std::size_t open = 0;
};

// One running set: releasing it tells the phone sockets to close, then the
// servers to stop accepting.
class RunningSet final : public LanListenerSet {
 public:
  RunningSet(std::shared_ptr<ChangeSignal> socket_close, std::shared_ptr<ChangeSignal> server_stop,
             std::shared_ptr<ListenerCount> count, std::shared_ptr<std::atomic<LanListenerEnd>> why)
      : socket_close_(std::move(socket_close)),
        server_stop_(std::move(server_stop)),
        count_(std::move(count)),
        why_(std::move(why)) {}
  // Destruction signals too, so dropping the set without close_and_wait still stops everything,
  // only without waiting.
  ~RunningSet() override { signal(); }

  // The same atomic reaches each phone socket through options.socket.listener_end, so a socket
  // reads the reason as it closes.
  void closing_because(LanListenerEnd why) override { why_->store(why); }

  void close_and_wait(std::chrono::milliseconds timeout) override {
    signal();
    std::unique_lock lock(count_->mu);
    // Returns on timeout even if some listeners still hold their sockets.
    count_->cv.wait_for(lock, timeout, [this] { return count_->open == 0; });
  }

 private:
  void signal() {
    // exchange makes this run once: close_and_wait followed by the destructor notifies only the
    // first time. Phone sockets are told before servers.
    if (std::exchange(signalled_, true)) return;
    socket_close_->notify();
    server_stop_->notify();
  }

  std::shared_ptr<ChangeSignal> socket_close_;
  std::shared_ptr<ChangeSignal> server_stop_;
  std::shared_ptr<ListenerCount> count_;
  std::shared_ptr<std::atomic<LanListenerEnd>> why_;  // read by the phone sockets as they close
  bool signalled_ = false;
};

// Serves one listener and counts it out once its socket is closed.
net::awaitable<void> counted_listener(UniqueFd fd, std::shared_ptr<const http::Router> router,
                                      LanEndpoint ep, ChangeReceiver stop,
                                      http::ServerOptions options,
                                      std::shared_ptr<ListenerCount> count) {
  co_await run_lan_listener(std::move(fd), std::move(router), ep, std::move(stop),
                            std::move(options));
  // Decremented under the mutex only after the server has returned, so a waiter that sees zero
  // knows every socket of the set is released.
  std::lock_guard lock(count->mu);
  --count->open;
  count->cv.notify_all();
}

net::awaitable<void> stop_signal(ChangeReceiver& stop) {
  co_await stop.changed();  // a change or the sender gone: either way, stop
}

}  // namespace

std::shared_ptr<http::Router> lan_router(const LanRouterState& state, const LanEndpoint& self) {
  auto router = std::make_shared<http::Router>();
  http::BodyRule no_body;
  // A limit of 0 means none of these routes accepts a request body.
  no_body.limit = 0;
  // The page may be framed by no other page, and runs only its own code.
  router->add(
      "GET", "/phone",
      [policy =
           lan_phone_policy(self.text())](http::Request& req) -> net::awaitable<http::Response> {
        // A copy the coroutine owns: the lambda may be gone when it resumes.
        std::string csp = policy;
        http::Response res = co_await serve_asset(req, "phone.html");
        res.with_header("Content-Security-Policy", std::move(csp))
            .with_header("X-Frame-Options", "DENY");
        co_return res;
      },
      no_body);
  router->add(
      "GET", "/lanprobe",
      [host = state.host](http::Request&) -> net::awaitable<http::Response> {
        // The token is read from the host on each probe, so a changed token shows at once.
        co_return lan_probe_response(host->device_token());
      },
      no_body);
  router->add(
      "GET", "/channelByPhone",
      [state](http::Request& req) -> net::awaitable<http::Response> {
        // Each phone socket gets the host, this set's close signal and the shared socket options.
        co_return handle_channel_by_phone(req, state.host, state.socket_close, state.socket);
      },
      no_body);
  // The names are string literals with static storage, so the string_view captured by value stays
  // valid.
  for (std::string_view name : {"libsodium.js", "libsodium-wrappers.js"}) {
    router->add(
        "GET", std::string(kVendorPrefix) + std::string(name),
        [name](http::Request& req) { return serve_asset(req, name); }, no_body);
  }
  router->set_guard(
      [self = self.text()](const http::Request& req) { return lan_guard(req, self); });
  return router;
}

net::awaitable<void> run_lan_listener(UniqueFd listener, std::shared_ptr<const http::Router> router,
                                      LanEndpoint self, ChangeReceiver stop,
                                      http::ServerOptions options) {
  // The server races the stop signal, and the branch that finishes first cancels the other. Index
  // 0 means the server ended on its own, and its result is logged.
  auto ended = co_await (http::serve(std::move(listener), std::move(router), std::move(options)) ||
                         stop_signal(stop));
  if (ended.index() == 0) {
    log_info("phone listener on {} stopped: {}", self.text(), std::get<0>(ended));
  } else {
    log_info("phone listener on {} closed", self.text());
  }
}

std::expected<UniqueFd, std::string> bind_lan_socket(const LanEndpoint& ep) {
  // SOCK_CLOEXEC keeps child processes from inheriting the listening socket.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  int one = 1;
  // A rebind right after a release finds the old connections in TIME_WAIT.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ep.port);
  // Copies four bytes of ep.ip as the address, already in the byte order the socket call takes.
  std::memcpy(&addr.sin_addr.s_addr, ep.ip.data(), 4);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    // The UniqueFd closes the unbound socket on this return.
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return fd;
}

std::unique_ptr<LanListenerSet> start_lan_listeners(
    net::any_io_executor ex, std::shared_ptr<const LanHost> host,
    std::vector<std::pair<LanEndpoint, UniqueFd>> sockets, LanListenerOptions options) {
  auto socket_close = std::make_shared<ChangeSignal>();
  auto server_stop = std::make_shared<ChangeSignal>();
  auto count = std::make_shared<ListenerCount>();
  // Set before any listener is spawned, so each listener's decrement has a count to come off.
  count->open = sockets.size();
  // Stays Stopping unless closing_because names another reason.
  auto why = std::make_shared<std::atomic<LanListenerEnd>>(LanListenerEnd::Stopping);
  options.socket.listener_end = why;
  // A budget and refusal log already filled in by the caller, as lan_manager_deps does, are kept,
  // so the sets share them. A set started without them gets its own.
  if (!options.socket.budget) {
    options.socket.budget =
        std::make_shared<http::MessageBudget>(kLanMessagePoolBytes, kLanMessageBudgetWait);
  }
  if (!options.socket.refusals) options.socket.refusals = std::make_shared<LanRefusalLog>(ex);
  if (!options.server.on_refusal) {
    // Server refusals go to the same log as the sockets'. Any kind other than the two named maps
    // to ServerFull.
    options.server.on_refusal = [log = options.socket.refusals](http::Refusal why,
                                                                const std::string& ip) {
      log->refused(why == http::Refusal::UnwantedBody  ? LanRefusal::UnwantedBody
                   : why == http::Refusal::AddressFull ? LanRefusal::AddressFull
                                                       : LanRefusal::ServerFull,
                   ip);
    };
  }
  const LanRouterState state{std::move(host), socket_close, options.socket};
  for (auto& [ep, fd] : sockets) {
    std::shared_ptr<const http::Router> router = lan_router(state, ep);
    // Each listener subscribes to server_stop on its own, and each gets a copy of options.server.
    spawn_task(ex, counted_listener(std::move(fd), std::move(router), ep, server_stop->subscribe(),
                                    options.server, count));
  }
  return std::make_unique<RunningSet>(std::move(socket_close), std::move(server_stop),
                                      std::move(count), std::move(why));
}

LanManagerDeps lan_manager_deps(std::shared_ptr<const LanHost> host, net::any_io_executor ex,
                                LanListenerOptions options) {
  // One budget and one refusal log for every listener the manager starts.
  if (!options.socket.budget) {
    options.socket.budget =
        std::make_shared<http::MessageBudget>(kLanMessagePoolBytes, kLanMessageBudgetWait);
  }
  if (!options.socket.refusals) options.socket.refusals = std::make_shared<LanRefusalLog>(ex);
  LanManagerDeps d;
  d.flags = [host] { return host->flags(); };
  // An exception from the check becomes no verdict. readiness then returns nothing, and that pass
  // does not bind.
  d.preflight = [](std::uint16_t port) -> std::optional<LanPreflight> {
    try {
      return lan_preflight(port);
    } catch (const std::exception& e) {
      log_info("lan: the preflight check panicked: {}", e.what());
      return std::nullopt;
    }
  };
  d.elevate = [](const std::vector<std::string>& args) -> std::expected<void, std::string> {
    std::string command;
    // The arguments are joined with single spaces, only for the exit-code message. For example,
    // {"--firewall-apply", "--port", "80"} becomes "--firewall-apply --port 80".
    for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
    try {
      auto code = run_elevated(args);
      // A helper that could not run returns its own error. A non-zero exit is reported with the
      // command line.
      if (!code) return std::unexpected(code.error());
      if (*code != 0)
        return std::unexpected(fmt::format("`{}` exited with code {}", command, *code));
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("the elevated helper panicked: {}", e.what()));
    }
  };
  d.listen_addresses = [](std::uint16_t port) {
    std::vector<LanEndpoint> out;
    // Only the ip and port of each address are kept.
    for (const auto& a : lan_listen_addresses(port)) out.push_back({a.ip, a.port});
    return out;
  };
  d.bind = bind_lan_socket;
  d.set_listening = [host](bool on) { host->set_lan_listening(on); };
  d.set_preflight = [host](LanPreflight p) { host->set_preflight(std::move(p)); };
  d.push_phone_settings = [host] { host->settings_changed(); };
  // host is moved only in this last closure, after the others have taken copies. options carries
  // the budget and log filled above into every set the manager starts.
  d.start = [host = std::move(host), ex,
             options](std::vector<std::pair<LanEndpoint, UniqueFd>> sockets) {
    return start_lan_listeners(ex, host, std::move(sockets), options);
  };
  return d;
}

}  // namespace qb
