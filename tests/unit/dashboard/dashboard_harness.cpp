/*
 * Provides blocking loopback clients and a server fixture for dashboard tests. Socket wraps one
 * connected TCP descriptor. parse_head, dechunk and parse_reply turn raw bytes into an HttpReply,
 * and http goes build_request, then send_raw, then reads until the server closes. SseClient and
 * WsClient each send their own request, parse the head, keep undecoded bytes in raw_ and pull
 * whole messages out as more arrive. A process-wide atomic uid, set while a ClientUser lives,
 * decides which user each new Socket is opened as.
 */
#include "dashboard_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/other_user.hpp"

namespace qb::test {
namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char keeps bytes above 0x7f from reaching std::tolower as negative values,
// which it does not accept.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string replace_port(std::string text, std::uint16_t port) {
  const std::string p = std::to_string(port);
  for (std::size_t at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
    text.replace(at, 6, p);
  }
  return text;
}

// Splits the head (status line and header fields) off `raw`; false while the
// head is incomplete.
bool parse_head(std::string_view raw, HttpReply& reply, std::size_t& head_end) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  // head_end points past the blank line, so the caller's body starts exactly there.
  head_end = end + 4;
  std::string_view head = raw.substr(0, end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const std::size_t sp = status_line.find(' ');
  // The status is the three characters after the first space: "HTTP/1.1 503 Busy" gives 503; no
  // space gives 0, and std::stoul throws if those characters hold no digits.
  reply.status =
      sp == std::string_view::npos
          ? 0
          : static_cast<unsigned>(std::stoul(std::string(status_line.substr(sp + 1, 3))));
  // Cleared so that a reply object that already held headers ends with only this head's.
  reply.headers.clear();
  // A head with only a status line has no header fields to read.
  if (line_end == std::string_view::npos) return true;
  head.remove_prefix(line_end + 2);
  while (!head.empty()) {
    const std::size_t e = head.find("\r\n");
    const std::string_view line = head.substr(0, e);
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped, and only leading spaces of a value are trimmed.
    // Duplicates are kept in order, so header() finds the first.
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The last field has no CRLF of its own, because the head was cut before the blank line.
    if (e == std::string_view::npos) break;
    head.remove_prefix(e + 2);
  }
  return true;
}

// Decodes chunked data; false when it is incomplete.
bool dechunk(std::string_view raw, std::string& out, bool& ended) {
  // Each chunk is a hex size line, CRLF, data and CRLF: "5\r\nhello\r\n0\r\n" appends "hello",
  // then sets ended at the zero size. A false return leaves the chunks already decoded in out.
  ended = false;
  for (;;) {
    const std::size_t line = raw.find("\r\n");
    if (line == std::string_view::npos) return false;
    const std::size_t size = std::stoul(std::string(raw.substr(0, line)), nullptr, 16);
    if (size == 0) {
      ended = true;
      return true;
    }
    // For "5\r\nhello\r\n", line is 1, so all 10 bytes must be present before the chunk is taken.
    if (raw.size() < line + 2 + size + 2) return false;
    out.append(raw.substr(line + 2, size));
    raw.remove_prefix(line + 2 + size + 2);
  }
}

}  // namespace

// An absent header and an empty value both give ""; has_header tells the two apart.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

bool HttpReply::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return true;
  }
  return false;
}

namespace {
// -1 means sockets are opened as the current process. There is one slot, so the innermost
// ClientUser's destructor resets it even while an outer one lives.
std::atomic<long> g_client_uid{-1};
}  // namespace

ClientUser::ClientUser(uid_t uid) {
  g_client_uid = static_cast<long>(uid);
}
ClientUser::~ClientUser() {
  g_client_uid = -1;
}

Socket::Socket(std::uint16_t port, int rcvbuf) {
  // Read once, so a ClientUser made or destroyed later does not change this socket.
  const long as_user = g_client_uid;
  fd_ = as_user < 0
            ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)
            : socket_as_user(static_cast<uid_t>(as_user), AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Set before connect, so the small buffer is in force from the start; tests pass 4096 to make
  // the server's writes back up quickly.
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The constructor throws, so the destructor will not run; the descriptor must be closed here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

bool Socket::send_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE, not raise SIGPIPE in the test
    // process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    // Interrupted sends are retried; a short send loops with the rest of the data.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Socket::receive_some(std::string& into, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A poll error (-1) gives false, like EOF.
  if (ready <= 0) return ready == 0;  // time-out: nothing, but not the end
  char buf[64 * 1024];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero from recv is EOF; both EOF and an error end with false and append nothing.
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool Socket::receive_until_close(std::string& into, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A false from receive_some means EOF, the success case here. Clamping to 1ms keeps poll from
    // getting zero or a negative value, which would make it wait forever.
    if (!receive_some(into, std::max(left, 1ms))) return true;
  }
  // The deadline passed while the peer still had the connection open; into keeps what did arrive.
  return false;
}

// A half-close: the peer reads EOF, while this side can still receive.
void Socket::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

HttpReply parse_reply(std::string_view raw, bool head_request) {
  HttpReply reply;
  std::size_t head_end = 0;
  // An incomplete head yields a default reply, status 0.
  if (!parse_head(raw, reply, head_end)) return HttpReply{};
  if (head_request) return reply;
  const std::string_view rest = raw.substr(head_end);
  // A chunked body keeps only the complete chunks, whether or not the zero chunk arrived.
  if (iequal(reply.header("Transfer-Encoding"), "chunked")) {
    bool ended = false;
    dechunk(rest, reply.body, ended);
  } else if (reply.has_header("Content-Length")) {
    // The body is cut to Content-Length, or shorter if fewer bytes arrived.
    reply.body = std::string(rest.substr(0, std::stoul(reply.header("Content-Length"))));
  } else {
    reply.body = std::string(rest);
  }
  return reply;
}

HttpReply send_raw(std::uint16_t port, std::string_view raw, bool head_request) {
  Socket s(port);
  s.send_all(raw);
  std::string in;
  // Waits up to 10s for the close; even a partial reply is parsed.
  s.receive_until_close(in, 10s);
  return parse_reply(in, head_request);
}

std::string build_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, v] : headers) {
    if (iequal(k, "Host")) {
      host = true;
      // A Host of "-" counts as present, so no default Host is added, yet it is not written: the
      // request goes out with no Host.
      if (v == "-") continue;
    }
    out += k + ": " + replace_port(v, port) + "\r\n";
  }
  if (!host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // POST always carries Content-Length, "0" for an empty body.
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Added even when headers already hold a Connection field, so send_raw can wait for the server
  // to close.
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

HttpReply http(std::uint16_t port, std::string_view method, std::string_view target,
               const HeaderList& headers, std::string_view body) {
  return send_raw(port, build_request(port, method, target, headers, body), method == "HEAD");
}

// ---------------------------------------------------------------------------

SseClient::SseClient(std::uint16_t port, const HeaderList& headers, int rcvbuf)
    : socket_(port, rcvbuf) {
  // Unlike build_request, Host is always sent and there is no Connection: close, so the stream
  // stays open.
  std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + replace_port(v, port) + "\r\n";
  req += "\r\n";
  socket_.send_all(req);
  std::size_t head_end = 0;
  const auto deadline = Clock::now() + 5s;
  std::string in;
  while (!parse_head(in, head_, head_end)) {
    // A time-out of receive_some returns true, so the loop runs to the 5s deadline. EOF or that
    // deadline leaves head_ with status 0 and the client ended.
    if (Clock::now() > deadline || !socket_.receive_some(in, 100ms)) {
      ended_ = true;
      return;
    }
  }
  // Everything past the head is kept still chunk-coded for decode_chunks.
  raw_ = in.substr(head_end);
  if (head_.status != 200) {
    socket_.receive_until_close(raw_, 5s);
    // The whole refusal is reparsed so head_ also carries its body.
    head_ = parse_reply(in.substr(0, head_end) + raw_, false);
    ended_ = true;
  }
}

// Same framing as dechunk, but it consumes raw_ in place, so a partial chunk waits there for more
// bytes. The zero chunk is not erased, so later calls set ended_ again.
bool SseClient::decode_chunks() {
  // Takes whole chunks off raw_ into decoded_.
  for (;;) {
    const std::size_t line = raw_.find("\r\n");
    if (line == std::string::npos) return false;
    const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
    if (size == 0) {
      ended_ = true;
      return true;
    }
    if (raw_.size() < line + 2 + size + 2) return false;
    decoded_.append(raw_, line + 2, size);
    raw_.erase(0, line + 2 + size + 2);
  }
}

bool SseClient::fill(std::chrono::milliseconds timeout) {
  const std::size_t before = raw_.size();
  // On EOF or error the bytes still held are decoded before the stream is marked ended.
  if (!socket_.receive_some(raw_, timeout)) {
    decode_chunks();
    ended_ = true;
    return false;
  }
  decode_chunks();
  // next ignores this result and looks at decoded_ itself.
  return raw_.size() != before || !decoded_.empty();
}

std::optional<std::string> SseClient::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Decoding first lets already buffered bytes be used before waiting.
    decode_chunks();
    const std::size_t end = decoded_.find("\n\n");
    if (end != std::string::npos) {
      std::string msg = decoded_.substr(0, end + 2);
      decoded_.erase(0, end + 2);
      return msg;
    }
    // ended_ is checked only after searching, so messages buffered before the end are still
    // returned.
    if (ended_ || Clock::now() >= deadline) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    fill(std::max(left, 1ms));
  }
}

std::optional<std::string> SseClient::next_data(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // One deadline covers every skipped comment; clamping to 0ms still gives next one look at
    // buffered data.
    auto msg = next(std::max(left, 0ms));
    if (!msg) return std::nullopt;
    // Drops "data: " and the closing "\n\n": "data: {}\n\n" has size 10, so substr(6, 2) is "{}".
    // Comments such as ":\n\n" are skipped.
    if (msg->starts_with("data: ")) return msg->substr(6, msg->size() - 8);
  }
}

// ---------------------------------------------------------------------------

WsClient::WsClient(std::uint16_t port, std::string_view target, const HeaderList& headers,
                   int rcvbuf)
    : socket_(port, rcvbuf) {
  std::string req = "GET " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + replace_port(v, port) + "\r\n";
  req += "\r\n";
  socket_.send_all(req);
  std::string in;
  std::size_t head_end = 0;
  HttpReply head;
  const auto deadline = Clock::now() + 5s;
  while (!parse_head(in, head, head_end)) {
    // On a time-out or EOF the client stays closed and refusal_ keeps status 0.
    if (Clock::now() > deadline || !socket_.receive_some(in, 100ms)) return;
  }
  if (head.status == 101) {
    open_ = true;
    // Bytes past a 101 head may already be frames, so they are kept.
    raw_ = in.substr(head_end);
    return;
  }
  // The refusal's body, by its length: the connection may stay open.
  const std::size_t length =
      head.has_header("Content-Length") ? std::stoul(head.header("Content-Length")) : 0;
  // The loop body is empty: it reads until the body is whole, EOF, or the 5s deadline shared with
  // the head wait.
  while (in.size() < head_end + length && socket_.receive_some(in, 100ms) &&
         Clock::now() < deadline) {
  }
  refusal_ = parse_reply(in, false);
}

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One whole frame in raw_?
    if (raw_.size() >= 2) {
      const auto b0 = static_cast<unsigned char>(raw_[0]);
      const auto b1 = static_cast<unsigned char>(raw_[1]);
      // Server frames carry no mask key, so the payload follows the length. 127 reads 8 big-endian
      // bytes; with 126 the next two bytes form it: 0x01 0x00 gives 256, payload at 4.
      std::size_t len = b1 & 0x7f;
      std::size_t at = 2;
      bool whole = true;
      if (len == 126) {
        whole = raw_.size() >= 4;
        if (whole)
          len = (static_cast<unsigned char>(raw_[2]) << 8) | static_cast<unsigned char>(raw_[3]);
        at = 4;
      } else if (len == 127) {
        whole = raw_.size() >= 10;
        if (whole) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(raw_[2 + i]);
        }
        at = 10;
      }
      // If the length bytes or the payload have not all arrived, the code falls through to wait
      // for more.
      if (whole && raw_.size() >= at + len) {
        const std::string payload = raw_.substr(at, len);
        raw_.erase(0, at + len);
        const int opcode = b0 & 0x0f;
        const bool fin = (b0 & 0x80) != 0;
        if (opcode == 8) return std::nullopt;  // close
        // Text (1) and continuation (0) frames add to partial_; FIN returns the message and
        // empties partial_.
        if (opcode == 1 || opcode == 0) {
          partial_ += payload;
          if (fin) return std::exchange(partial_, std::string());
        }
        continue;  // ping, pong, binary, or an unfinished message
      }
    }
    if (Clock::now() >= deadline) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // EOF or error ends the read; a time-out inside receive_some returns true, and the deadline
    // check above ends it.
    if (!socket_.receive_some(raw_, std::max(left, 1ms))) return std::nullopt;
  }
}

namespace {
// Frames from a client must be masked, and every frame here has FIN set. 0x80 in the second byte
// is the mask bit. A 1025-byte payload gives 0xFE, 0x04, 0x01, then the key, then each byte XORed
// with key[i % 4].
std::string masked_frame(int opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff));
    }
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  }
  return f;
}
}  // namespace

// The result of send_all is dropped; send_frame returns it.
void WsClient::send_text(std::string_view text) {
  socket_.send_all(masked_frame(1, text));
}

bool WsClient::send_frame(int opcode, std::string_view payload) {
  return socket_.send_all(masked_frame(opcode, payload));
}

// Sends the close frame, half-closes, then shuts both ways; the descriptor itself stays open until
// Socket's destructor.
void WsClient::close() {
  socket_.send_all(masked_frame(8, std::string("\x03\xe8", 2)));
  socket_.shutdown_send();
  ::shutdown(socket_.fd(), SHUT_RDWR);
}

// ---------------------------------------------------------------------------

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // done is checked before the deadline, so a condition already true returns at once; otherwise it
  // polls every 5ms.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

UniqueFd listen_loopback(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port binds to 0, so the kernel picks a free port, and getsockname reads it back.
  // Listening before the server starts lets early clients wait in the backlog.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

DashboardHarness::DashboardHarness(DashboardOptions options,
                                   const std::function<void(Config&)>& edit) {
  // The private config comes first, so the App sees the temporary folder.
  use_private_config(env_, dir_);
  Config config = Config::defaults();
  config.token = "0123456789abcdef0123456789abcdef";
  // edit runs after the token is set, so a test can override it.
  if (edit) edit(config);
  auto [app, rx] = App::create(std::move(config), [](bool enable) {
    return std::expected<std::string, std::string>(enable ? "wrote entry" : "removed entry");
  });
  app_ = std::move(app);
  commands_.emplace(std::move(rx));
  // The callback runs on other threads, so events are stored under mu_.
  app_->set_ui_callback([this](UiEvent e) {
    std::lock_guard lock(mu_);
    ui_events_.push_back(e);
  });
  UniqueFd listener = listen_loopback(port_);
  // The App learns the port before the server task starts serving.
  app_->set_dashboard_port(port_);
  auto rt = Runtime::create(2);
  if (!rt) throw std::runtime_error(rt.error());
  runtime_ = std::move(*rt);
  spawn_task(runtime_->executor(),
             run_dashboard_server(app_, std::move(listener), std::move(options)));
}

DashboardHarness::~DashboardHarness() {
  // The runtime stops first, so the server task is gone before the App it uses is released.
  runtime_->shutdown();
  runtime_.reset();
  commands_.reset();
  // Cleared before app_ goes, because the callback captures this.
  app_->set_ui_callback(nullptr);
  app_.reset();
}

std::vector<UiEvent> DashboardHarness::ui_events() {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the caller can read it without holding mu_.
  return ui_events_;
}

void DashboardHarness::break_saves() {
  // A plain file put in place of the folder makes later saves fail.
  std::filesystem::remove_all(dir_.path() / "quillBOARD");
  std::ofstream(dir_.path() / "quillBOARD") << "not a folder";
}

}  // namespace qb::test
