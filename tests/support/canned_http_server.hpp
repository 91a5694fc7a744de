// A canned loopback HTTP server shared by tests that need a web server
// without the program's own HTTP layer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace qb::test {

// A plain HTTP/1.1 server on 127.0.0.1 for tests: answers each request with a
// canned raw response (status line, headers and body as given) and closes.
// The response is the one set for the request's whole target, else for its
// path without the query; every target asked for is counted.
class CannedHttpServer {
 public:
  CannedHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void set(const std::string& path, std::string raw_response) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(raw_response);
  }
  // A 200 answer with Content-Length, or without it (the body ends at close).
  void set_body(const std::string& path, const std::string& body, bool with_length = true) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    set(path, head + "\r\n" + body);
  }
  // A page for a browser: 200, HTML, never cached.
  void set_page(const std::string& path, const std::string& html) {
    set(path,
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
        "no-store\r\nConnection: close\r\nContent-Length: " +
            std::to_string(html.size()) + "\r\n\r\n" + html);
  }
  // How often this whole target (with its query) was asked for.
  int hits(const std::string& target) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(target);
    return it == hits_.end() ? 0 : it->second;
  }
  // Every target asked for, for a failure message.
  std::string seen() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& [target, n] : hits_) all += target + " ";
    return all;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string req;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = req.find(' ');
    const auto sp2 = req.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string response;
    {
      std::lock_guard lock(mu_);
      ++hits_[target];
      auto it = routes_.find(target);
      if (it == routes_.end()) it = routes_.find(target.substr(0, target.find('?')));
      response = it != routes_.end()
                     ? it->second
                     : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    std::size_t sent = 0;
    while (sent < response.size()) {
      ssize_t n = ::send(c, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::string> routes_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace qb::test
