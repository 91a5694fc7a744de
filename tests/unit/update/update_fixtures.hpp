// Fixtures of the update tests: 7z archives made with the real 7-Zip at test
// time; the loopback HTTP server is tests/support/canned_http_server.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "protocol/crypto.hpp"
#include "support/canned_http_server.hpp"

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

}  // namespace qb::test

namespace qb {

// The test binary started with this argument, a URL and a byte limit
// downloads the URL within the limit and prints the growth of its peak
// resident size in KiB, a line break and the outcome ("ok SIZE" or the
// error). Defined in update_check_test.cpp.
inline constexpr const char* kDownloadProbeArg = "--download-probe";
int run_download_probe(const char* url, const char* limit);

}  // namespace qb
