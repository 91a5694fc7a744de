// A stand-in chat-completions server on 127.0.0.1 for tests and benchmarks:
// plain HTTP or HTTPS (with a PKI made in-process), replies chosen by the
// test, every request kept for the test to read. Replies may be held back
// until release(), so a test can act while a request is in flight. It runs
// its own thread; each connection carries one request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "phone_sim/test_pki.hpp"

namespace qb::test {

class AiStandin {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Reply {
    Reply() = default;
    Reply(unsigned s, std::string b, std::vector<std::pair<std::string, std::string>> h = {},
          bool hold_back = false)
        : status(s), body(std::move(b)), headers(std::move(h)), hold(hold_back) {}

    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hold = false;  // answer only after release() (or never, if it never comes)
  };
  using Responder = std::function<Reply(const Request&)>;

  // Plain HTTP when `pki` is null, else HTTPS with its server certificate.
  // It listens on `address` ("::" for every address of the namespace, IPv4
  // included); origin() always names 127.0.0.1.
  explicit AiStandin(const phone_sim::TestPki* pki = nullptr,
                     const std::string& address = "127.0.0.1");
  ~AiStandin();
  AiStandin(const AiStandin&) = delete;
  AiStandin& operator=(const AiStandin&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string origin() const;

  void set_responder(Responder responder);
  void set_reply(Reply reply);
  // Lets every held reply go, and those held later too.
  void release();

  std::vector<Request> requests() const;
  // For each connection served to the end, the time from its accept to the
  // last byte of the reply written: the stand-in's own share of a request.
  std::vector<std::chrono::nanoseconds> service_times() const;
  // Waits until `n` requests have arrived in all.
  bool wait_requests(std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // A 2xx body whose first choice's message content is `content`.
  static std::string completion(std::string_view content);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::test
