// Fixtures of the update tests: 7z archives made with the real 7-Zip at test
// time, and a plain loopback HTTP server that answers canned responses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "protocol/crypto.hpp"

namespace qb::test {

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that look a little like a program: some x86 call and jump opcodes
// (what BCJ and BCJ2 rewrite) among a repeating pattern.
inline std::string program_like_bytes(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = (i % 64 == 0) ? '\xE8' : (i % 97 == 0) ? '\xE9' : static_cast<char>((x % 16) + 'a');
  }
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return to_hex(ByteView(d.data(), d.size()));
}

struct ArchiveItem {
  std::string name;  // a name ending in "/" is a folder
  std::string bytes;
};

// Makes `out` with 7zz from `items` (added in the given order) and the
// method switches, e.g. {"-m0=LZMA2"}. Throws when 7zz fails.
inline std::string make_7z(const std::filesystem::path& work, const std::vector<ArchiveItem>& items,
                           const std::vector<std::string>& switches) {
  static std::atomic<int> counter{0};
  const auto dir = work / ("src" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  const auto out = dir.string() + ".7z";
  std::vector<std::string> argv{"7zz", "a", "-t7z", "-bd", "-y", out};
  argv.insert(argv.end(), switches.begin(), switches.end());
  for (const auto& item : items) {
    if (item.name.ends_with("/")) {
      std::filesystem::create_directories(dir / item.name);
    } else {
      write_file(dir / item.name, item.bytes);
    }
  }
  // Listed one by one so the archive keeps this order.
  for (const auto& item : items) {
    std::string name = item.name;
    if (name.ends_with("/")) name.pop_back();
    argv.push_back(name);
  }
  // 7zz takes the names relative to its working folder.
  std::vector<std::string> run{"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string()};
  run.insert(run.end(), argv.begin(), argv.end());
  auto r = run_process(run, std::chrono::seconds(120));
  if (!r || r->exit_code != 0) {
    throw std::runtime_error("7zz failed: " + (r ? r->out + r->err : r.error()));
  }
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A plain HTTP/1.1 server on 127.0.0.1 that answers each path with a canned
// raw response (status line, headers and body as given) and closes.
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
  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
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
    const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string response;
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      auto it = routes_.find(path);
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
