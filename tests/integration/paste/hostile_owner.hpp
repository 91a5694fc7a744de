// Selection owners that misbehave the way a broken or hostile program can,
// each on an XCB connection and a thread of its own inside the test process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qb::test {

class HostileOwner {
 public:
  enum class Mode : std::uint8_t {
    // INCR, then a chunk after every delete, never the closing empty one.
    Endless,
    // INCR, then one small chunk 0.9 s after each delete: always just inside
    // a per-step wait of one second.
    Drip,
    // One property of kOversizedBytes, no INCR.
    Oversized,
  };
  // How far an owner goes before it stops by itself (then it stays silent and
  // refuses new requests), so a reader without limits ends too.
  static constexpr std::size_t kEndlessBudget = std::size_t{64} << 20;
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr int kDripChunks = 8;
  static constexpr std::size_t kOversizedBytes = std::size_t{3} << 20;

  // Owns `selection` ("CLIPBOARD", "PRIMARY") when it returns.
  static std::unique_ptr<HostileOwner> start(Mode mode, const std::string& selection);
  ~HostileOwner();
  HostileOwner(const HostileOwner&) = delete;
  HostileOwner& operator=(const HostileOwner&) = delete;

  std::size_t bytes_sent() const { return bytes_sent_.load(); }
  int chunks_sent() const { return chunks_sent_.load(); }
  // It stopped by itself: whoever read from it did not stop first.
  bool exhausted() const { return exhausted_.load(); }

 private:
  struct State;
  HostileOwner() = default;
  void run();

  Mode mode_ = Mode::Endless;
  std::unique_ptr<State> s_;
  std::vector<char> payload_;  // made before the reader's memory is measured
  int wake_[2] = {-1, -1};
  std::atomic<std::size_t> bytes_sent_{0};
  std::atomic<int> chunks_sent_{0};
  std::atomic<bool> exhausted_{false};
  std::thread thread_;
};

// The growth of this process's peak resident memory since construction.
class PeakMemory {
 public:
  PeakMemory();  // resets the kernel's peak to the present size
  std::size_t growth() const;

 private:
  std::size_t start_ = 0;
};

}  // namespace qb::test
