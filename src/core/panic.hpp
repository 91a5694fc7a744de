// The panic path: a broken invariant ends the process at once, after the
// installed hook has reported it. Nothing catches or survives a panic.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace qb {

// Exit code of a process ended by a panic.
inline constexpr int kPanicExitCode = 101;

// Receives the panic's description ("{file}:{line}: {message}"). A hook that
// replaces another is expected to pass the description on to the one it
// replaced (set_panic_hook returns it).
using PanicHook = void (*)(std::string_view description);

// Installs `hook` (nullptr restores the standard report) and returns the hook
// installed before. The standard report writes "panic: {description}" and a line
// break to standard error.
PanicHook set_panic_hook(PanicHook hook);

// Reports the panic through the installed hook, flushes stdio and ends the
// process with kPanicExitCode. A panic raised while the hook itself runs on the
// same thread goes straight to the standard report.
[[noreturn]] void panic(std::string_view message,
                        std::source_location loc = std::source_location::current());

// An exception's what(), or `otherwise` for one that is not a std::exception.
std::string exception_text(
    std::exception_ptr error,
    std::string_view otherwise = "an exception that is not a std::exception");

// Turns an exception into a panic carrying its what() (or a fixed text for an
// exception that is not a std::exception).
[[noreturn]] void panic_with_exception(std::exception_ptr error,
                                       std::source_location loc = std::source_location::current());

// Routes std::terminate (an exception nobody caught, a throwing noexcept
// function) into the panic path.
void install_terminate_handler();

// Completion handler for co_spawn: an exception escaping the task becomes a
// panic; a normal end (with or without a value) does nothing.
//   co_spawn(ex, task(), qb::panic_on_exception);
struct PanicOnException {
  template <class... Result>
  void operator()(std::exception_ptr error, Result&&...) const {
    if (error) panic_with_exception(error);
  }
};
inline constexpr PanicOnException panic_on_exception{};

}  // namespace qb
