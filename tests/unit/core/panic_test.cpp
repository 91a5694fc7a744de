// The panic path ends the process, so each case runs in a death test.
#include "core/panic.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/channels.hpp"
#include "core/runtime.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;

// Set inside the death-test child to the hook that set_panic_hook returned, so logging_hook can
// pass the report on.
PanicHook g_previous = nullptr;

// Writes straight to descriptor 2, bypassing stream buffers, and ignores the result.
void write_err(const std::string& s) {
  (void)!::write(STDERR_FILENO, s.data(), s.size());
}

// Stands in for the program's hook: reports first, then passes on.
void logging_hook(std::string_view description) {
  write_err("hook saw <" + std::string(description) + ">\n");
  // The previous hook writes the "panic: ..." line that the expectation requires after the hook's
  // own line.
  g_previous(description);
}

void panicking_hook(std::string_view) {
  // A panic raised while the hook runs must still end with the standard report.
  panic("hook failed too");
}

// The expected text as a regular expression that matches it literally.
std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Escapes regex metacharacters, such as the dots in a file path, so they match literally.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class PanicDeath : public testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, which matters because some
  // cases start threads before dying.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The place the panic below reports, known to the parent process too.
std::source_location boom_location() {
  // The location is taken in this function, so parent and child get the same file and line.
  return std::source_location::current();
}
[[noreturn]] void panic_boom() {
  panic("boom", boom_location());
}

TEST_F(PanicDeath, HookRunsFirstThenTheStandardReportAndTheProcessEnds101) {
  const std::source_location loc = boom_location();
  const std::string where =
      literal(std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ": boom");
  // The anchors require the hook's line, then the standard report, and nothing else on stderr.
  EXPECT_EXIT(
      {
        g_previous = set_panic_hook(&logging_hook);
        panic_boom();
      },
      testing::ExitedWithCode(101), "^hook saw <" + where + ">\npanic: " + where + "\n$");
}

TEST_F(PanicDeath, APanicInsideTheHookFallsBackToTheStandardReport) {
  EXPECT_EXIT(
      {
        set_panic_hook(&panicking_hook);
        panic("first");
      },
      testing::ExitedWithCode(101), "panic: .*: hook failed too\n$");
}

TEST_F(PanicDeath, UncaughtExceptionBecomesAPanicWithItsText) {
  // The uncaught throw on another thread reaches the installed terminate handler, which reports
  // the exception's text as a panic.
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::thread([] { throw std::runtime_error("nobody caught this"); }).join();
      },
      testing::ExitedWithCode(101), "panic: .*: nobody caught this\n");
}

asio::awaitable<void> failing_task() {
  throw std::logic_error("task broke an invariant");
  co_return;
}

TEST_F(PanicDeath, ExceptionEscapingASpawnedTaskIsAPanic) {
  EXPECT_EXIT(
      {
        asio::io_context io;
        asio::co_spawn(io, failing_task(), panic_on_exception);
        io.run();
      },
      testing::ExitedWithCode(101), "panic: .*: task broke an invariant\n");
  EXPECT_EXIT(
      {
        auto rt = Runtime::create(2);
        spawn_task((*rt)->executor(), failing_task());
        (*rt)->block_on([]() -> asio::awaitable<void> {
          // The main task waits forever, so only the spawned task's panic can end the process.
          Notify never;
          co_await never.notified();
        }());
      },
      testing::ExitedWithCode(101), "panic: .*: task broke an invariant\n");
}

TEST_F(PanicDeath, ZeroCapacityBroadcastIsABrokenInvariant) {
  EXPECT_EXIT({ Broadcast<int> b(0); }, testing::ExitedWithCode(101), "capacity of at least 1");
}

TEST(Panic, SetHookReturnsThePreviousAndNullRestoresTheStandardReport) {
  // The first call returns the standard hook. Setting null returns the hook just set and puts the
  // standard one back.
  PanicHook standard = set_panic_hook(&logging_hook);
  EXPECT_NE(standard, nullptr);
  EXPECT_EQ(set_panic_hook(nullptr), &logging_hook);
  EXPECT_EQ(set_panic_hook(standard), standard);
}

TEST(Panic, ExceptionTextIsWhatOrTheCallersWordsForAnythingElse) {
  const auto std_error = std::make_exception_ptr(std::runtime_error("boom"));
  const auto other = std::make_exception_ptr(42);
  EXPECT_EQ(exception_text(std_error), "boom");
  EXPECT_EQ(exception_text(std_error, "unknown exception"), "boom");
  // Without caller's words, a non-std::exception gets a fixed description.
  EXPECT_EQ(exception_text(other), "an exception that is not a std::exception");
  EXPECT_EQ(exception_text(other, "unknown exception"), "unknown exception");
}

// When a task completes normally, with or without a value, the handler does nothing.
TEST(Panic, NormalTaskEndDoesNothing) {
  asio::io_context io;
  int value = 0;
  asio::co_spawn(
      io, []() -> asio::awaitable<int> { co_return 3; }(), panic_on_exception);
  asio::co_spawn(
      io,
      [](int& v) -> asio::awaitable<void> {
        v = 1;
        co_return;
      }(value),
      panic_on_exception);
  io.run();
  EXPECT_EQ(value, 1);
}

}  // namespace
}  // namespace qb
