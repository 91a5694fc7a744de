// Test harness for whole-process relay tests: a test PKI made with openssl,
// the relay process on an ephemeral loopback port, and HTTPS and WebSocket
// clients that verify the relay's certificate.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_env.hpp"

namespace qb::relay::test {

using namespace std::chrono_literals;

// A CA, a server certificate for localhost and 127.0.0.1 signed by it (the
// chain file holds both), and a second CA that signed nothing here. Made
// once per test program in a temporary folder.
struct TestPki {
  std::filesystem::path ca_file;
  std::filesystem::path chain_file;
  std::filesystem::path key_file;
  std::filesystem::path other_ca_file;

  static const TestPki& get();
};

// quillboard-relay listening on 127.0.0.1 with a port of its own choice;
// its output goes to a log file. Ended with SIGTERM when destroyed.
class RelayProcess {
 public:
  // `port` 0: a port of the relay's choice; another: that one (a restart on
  // the port of an earlier relay).
  explicit RelayProcess(const std::vector<std::string>& extra_args = {}, std::uint16_t port = 0);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const;

  // The --public-origin the relay runs with.
  static constexpr const char* kOrigin = "https://localhost";

 private:
  qb::test::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// One event loop for all clients of a test, run on the test's thread.
class ClientLoop {
 public:
  ClientLoop();
  ~ClientLoop();
  ClientLoop(const ClientLoop&) = delete;
  ClientLoop& operator=(const ClientLoop&) = delete;

  // Runs the loop until `done` holds or the time is up; returns `done()`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Which CA a client trusts.
enum class Trust { TestCa, OtherCa };

struct HttpReply {
  unsigned status = 0;  // 0: no reply (TLS or connection failure; see error)
  std::string content_type;
  std::string location;
  std::string etag;
  std::string content_encoding;
  std::string body;
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;  // all, as received

  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
};

// GET (or another method) of `target` on the relay, as written (no
// normalisation of the path), over a verified TLS connection.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
HttpReply https_request(ClientLoop& loop, std::uint16_t port, const std::string& target,
                        const std::string& method = "GET", Trust trust = Trust::TestCa,
                        const HeaderList& headers = {});

// A WebSocket client. Everything it receives is kept in order; the relay's
// close code arrives as a Closed event.
class WsClient {
 public:
  struct Event {
    enum class Kind { Message, Closed, Failed } kind;
    std::string data;        // Message: the binary message
    std::uint16_t code = 0;  // Closed: the close code
    std::string error;       // Failed: why the socket ended without a close code
  };

  struct OpenResult {
    std::unique_ptr<WsClient> client;  // set when the socket opened
    unsigned http_status = 0;          // the refusal's status, when the relay refused
    std::string error;
  };

  static OpenResult open(ClientLoop& loop, std::uint16_t port, const std::string& target,
                         Trust trust = Trust::TestCa);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Queues one binary message.
  void send(std::string bytes);
  // Runs the loop until every queued message is written.
  bool flush(std::chrono::milliseconds timeout = 10s);
  // The next event, waiting up to `timeout` for it.
  std::optional<Event> next(std::chrono::milliseconds timeout = 5s);
  // Events received so far and not taken.
  std::size_t pending() const;
  // Drops the TCP connection without a closing handshake.
  void drop();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A client that speaks raw bytes over verified TLS, for what a well-behaved
// WebSocket client never sends.
class RawTlsClient {
 public:
  // Null when the connection or the TLS handshake failed.
  static std::unique_ptr<RawTlsClient> open(ClientLoop& loop, std::uint16_t port);
  ~RawTlsClient();
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  // Writes the bytes in one TLS write.
  bool send(const std::string& data);
  // Reads until `done(received so far)` holds, the connection ends or the
  // time is up; returns `done(...)`.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds timeout = 5s);
  const std::string& received() const;

  struct Impl;

 private:
  explicit RawTlsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A WebSocket opening request for `target` on the relay.
std::string upgrade_request(const std::string& target);
// One client frame: `first` is its first byte (FIN, RSV bits, opcode); the
// payload is masked unless `masked` is false.
std::string client_frame(int first, const std::string& payload, bool masked = true);

// The server's frames after its opening answer, as far as they are whole.
struct ServerFrame {
  int opcode = 0;
  std::string payload;  // a close frame's starts with its code
};
std::vector<ServerFrame> server_frames(const std::string& received);

// Helpers for frames.
std::string bytes(std::initializer_list<int> values);
std::string hex_of(const std::string& data);

}  // namespace qb::relay::test
