#include "core/panic.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

namespace qb {
namespace {

// Plain write(2): stdio could be locked by the thread whose state is broken.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing else can be done about a broken standard error
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void standard_report(std::string_view description) {
  std::string line;
  line.reserve(description.size() + 8);
  line += "panic: ";
  line += description;
  line += '\n';
  write_stderr(line);
}

std::atomic<PanicHook> g_hook{&standard_report};
thread_local bool t_in_panic = false;

[[noreturn]] void on_terminate() {
  if (std::exception_ptr error = std::current_exception()) panic_with_exception(error);
  panic("std::terminate called without an active exception");
}

}  // namespace

std::string exception_text(std::exception_ptr error, std::string_view otherwise) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(otherwise);
  }
}

PanicHook set_panic_hook(PanicHook hook) {
  return g_hook.exchange(hook != nullptr ? hook : &standard_report);
}

void panic(std::string_view message, std::source_location loc) {
  std::string description;
  try {
    description = fmt::format("{}:{}: {}", loc.file_name(), loc.line(), message);
  } catch (...) {
    description = message;  // out of memory: the message alone still helps
  }
  if (t_in_panic) {
    // The hook itself panicked: report the second one plainly and stop.
    standard_report(description);
  } else {
    t_in_panic = true;
    g_hook.load()(description);
  }
  std::fflush(nullptr);
  std::_Exit(kPanicExitCode);
}

void panic_with_exception(std::exception_ptr error, std::source_location loc) {
  panic(exception_text(error), loc);
}

void install_terminate_handler() {
  std::set_terminate(&on_terminate);
}

}  // namespace qb
