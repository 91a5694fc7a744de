// What every fuzz target shares: a private config folder for the whole run,
// a silent log, and a trap for a property that does not hold (so libFuzzer
// keeps the input like any other crash).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace qb::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the run as a crash, naming the property that failed.
[[noreturn]] inline void property_failed(const char* what) {
  std::fprintf(stderr, "property does not hold: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

inline void require(bool holds, const char* what) {
  if (!holds) property_failed(what);
}

// Points the config file at a fresh folder (on /dev/shm when it is there: the
// fsyncs of config saves cost nothing on tmpfs) that goes at a normal exit,
// fixes the interface language, and keeps every log line off the console.
inline const std::filesystem::path& use_private_config() {
  // Never destroyed, so the exit handler still finds it.
  static const std::filesystem::path* const dir = [] {
    std::filesystem::path base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / "qbfuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    ::setenv("XDG_CONFIG_HOME", tmpl.c_str(), 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    set_console_threshold(0);
    set_file_threshold(0);
    return new std::filesystem::path(tmpl);
  }();
  static const bool cleanup_registered = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return true;
  }();
  (void)cleanup_registered;
  return *dir;
}

}  // namespace qb::fuzz
