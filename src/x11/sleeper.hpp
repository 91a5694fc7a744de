// Blocking sleeps behind an interface, so the paste sequence and the clipboard
// retry rule are tested without waiting.
#pragma once

#include <chrono>

namespace qb {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// std::this_thread::sleep_for.
class SystemSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override;
  static SystemSleeper& instance();
};

}  // namespace qb
