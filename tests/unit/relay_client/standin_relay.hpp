// A scriptable stand-in for the relay service on 127.0.0.1: HTTPS
// registration replies chosen by the test, and the computer's /channel
// WebSocket, whose frames the test reads and writes. It runs its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone_sim/test_pki.hpp"

namespace qb::test {

using namespace std::chrono_literals;

class StandinRelay {
 public:
  struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
  };
  enum class Mode {
    Normal,
    SilentRegistration,  // accept the connection, never answer the registration
    SilentUpgrade,       // answer registrations, never answer the /channel upgrade
    NeverRead,           // open /channel sockets but never read them (nor answer pings)
  };
  struct Request {
    std::string target;
    std::string user_agent;
  };
  struct Message {
    std::vector<std::uint8_t> data;
    bool text = false;
  };

  explicit StandinRelay(const phone_sim::TestPki& pki);
  ~StandinRelay();
  StandinRelay(const StandinRelay&) = delete;
  StandinRelay& operator=(const StandinRelay&) = delete;

  std::uint16_t port() const;
  void set_reply(Reply reply);
  void set_mode(Mode mode);

  std::vector<Request> registrations() const;
  std::vector<Request> channel_opens() const;

  // Waits until `n` /channel sockets have been opened in all.
  bool wait_channel_opens(std::size_t n, std::chrono::milliseconds timeout = 10s);
  // The next message from the computer on the current socket.
  std::optional<Message> next_from_pc(std::chrono::milliseconds timeout = 10s);
  // True once the current socket has ended (closed or dropped by the computer).
  bool wait_pc_gone(std::chrono::milliseconds timeout = 10s);

  void send_to_pc(std::vector<std::uint8_t> data, bool text = false);
  // Sends `data` to the current socket again and again until a write fails.
  void flood_pc(std::vector<std::uint8_t> data);
  void close_pc(std::uint16_t code, std::string reason);
  // Ends the TCP connection without a closing handshake.
  void drop_pc();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::test
