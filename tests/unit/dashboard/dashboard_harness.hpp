// Test fixtures for the dashboard server: the server on an ephemeral loopback
// port over a real App (temporary config folder), and small blocking clients
// for HTTP, server-sent events and WebSockets written against the sockets
// directly, so that a test sees exactly the bytes the server sends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "dashboard/dashboard_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace qb::test {

using namespace std::chrono_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  unsigned status = 0;  // 0: no reply
  HeaderList headers;
  std::string body;
  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// While one lives, the clients below connect as user `uid`: to the server
// they are another user of the computer (see support/other_user.hpp).
class ClientUser {
 public:
  explicit ClientUser(uid_t uid);
  ~ClientUser();
  ClientUser(const ClientUser&) = delete;
  ClientUser& operator=(const ClientUser&) = delete;
};

// A connected loopback TCP socket (close-on-exec), closed at the end.
class Socket {
 public:
  explicit Socket(std::uint16_t port, int rcvbuf = 0);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // Writes everything; false when the peer has gone.
  bool send_all(std::string_view data);
  // Appends what arrives within `timeout` (at least one byte, unless EOF or
  // time-out); false at EOF or on error.
  bool receive_some(std::string& into, std::chrono::milliseconds timeout);
  // Reads until the peer closes (or the time is up); true when it closed.
  bool receive_until_close(std::string& into, std::chrono::milliseconds timeout);
  void shutdown_send();

 private:
  int fd_ = -1;
};

// Parses one whole response from `raw`: status, headers and a body framed by
// Content-Length, chunked coding or the end of the data. `head_request`:
// the answer to HEAD, which has no body.
HttpReply parse_reply(std::string_view raw, bool head_request);

// Sends `raw` and reads the one response to it; the server closes after it
// (the request should say Connection: close).
HttpReply send_raw(std::uint16_t port, std::string_view raw, bool head_request = false);

// A request with Host 127.0.0.1:{port} (unless `headers` has a Host; a Host
// with the value "-" means none), Content-Length when there is a body, and
// Connection: close. "{port}" in a header value is replaced by the port.
std::string build_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers = {}, std::string_view body = {});
HttpReply http(std::uint16_t port, std::string_view method, std::string_view target,
               const HeaderList& headers = {}, std::string_view body = {});

// GET /api/events; events and comments come out one at a time.
class SseClient {
 public:
  SseClient(std::uint16_t port, const HeaderList& headers = {}, int rcvbuf = 0);
  unsigned status() const { return head_.status; }
  const HttpReply& head() const { return head_; }
  // The next message as sent ("data: …\n\n" or ":\n\n"), or nullopt when
  // none came within `timeout` or the stream ended.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 30s);
  // The data of the next event, skipping keep-alive comments.
  std::optional<std::string> next_data(std::chrono::milliseconds timeout = 30s);
  bool ended() const { return ended_; }
  Socket& socket() { return socket_; }

 private:
  bool fill(std::chrono::milliseconds timeout);
  bool decode_chunks();

  Socket socket_;
  HttpReply head_;
  std::string raw_;      // bytes after the head, still chunk-coded
  std::string decoded_;  // the body so far
  bool ended_ = false;
};

// A WebSocket client: text messages as they arrive, frames read by hand.
class WsClient {
 public:
  // Upgrades GET `target`; on a refusal `status` holds the reply's status
  // and the client is not open.
  WsClient(std::uint16_t port, std::string_view target, const HeaderList& headers = {},
           int rcvbuf = 0);
  bool open() const { return open_; }
  const HttpReply& refusal() const { return refusal_; }
  // The next text message, or nullopt (time-out, close or error).
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = 5s);
  void send_text(std::string_view text);
  // One whole frame (FIN set) with this opcode; false when the peer is gone.
  bool send_frame(int opcode, std::string_view payload);
  // Sends a close frame and closes the socket.
  void close();
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  bool open_ = false;
  HttpReply refusal_;
  std::string raw_;
  std::string partial_;  // a fragmented message being put together
};

// Waits until `done` holds, polling; false when the time ran out.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);

// The dashboard server over a real App with its config in a temporary folder,
// on 127.0.0.1 with a port of its own.
class DashboardHarness {
 public:
  explicit DashboardHarness(DashboardOptions options = {},
                            const std::function<void(Config&)>& edit = {});
  ~DashboardHarness();

  std::uint16_t port() const { return port_; }
  App& app() { return *app_; }
  std::shared_ptr<App> app_ptr() { return app_; }
  QueueReceiver<RelayCommand>& commands() { return *commands_; }
  void drop_commands() { commands_.reset(); }
  std::vector<std::string> logs() const { return log_.lines(); }
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 5s) const {
    return log_.wait_for_containing(text, timeout);
  }
  std::vector<UiEvent> ui_events();
  // Saves fail from now on: a file stands where the config folder must be.
  void break_saves();
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
  LogCapture log_;
  std::mutex mu_;
  std::vector<UiEvent> ui_events_;
  std::shared_ptr<App> app_;
  std::optional<QueueReceiver<RelayCommand>> commands_;
  std::unique_ptr<Runtime> runtime_;
  std::uint16_t port_ = 0;
};

// A bound, listening loopback socket on a free port.
UniqueFd listen_loopback(std::uint16_t& port);

}  // namespace qb::test
