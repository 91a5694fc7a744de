/*
 * Real blocking sleeps, with one shared instance for the whole process.
 */
#include "x11/sleeper.hpp"

#include <thread>

namespace qb {

void SystemSleeper::sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

SystemSleeper& SystemSleeper::instance() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace qb
