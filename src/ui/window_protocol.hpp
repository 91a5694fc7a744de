// The lines that the program and a window's process exchange over their
// socket pair. Each line is one message, at most kMaxWindowLine bytes with
// its line feed.
//
// Program to window:  "raise", "icon <grey|red|orange|green>",
//                     "theme <dark|light>"; the end of the stream means close.
// Window to program:  "opened", "failed <text>", "close-request",
//                     "ipc <page uri> <message>", "log <text>".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ui/windows.hpp"

namespace qb {

// Far above the longest line either side writes (the ipc line carries at
// most kMaxIpcUri + kMaxIpcMessage bytes).
inline constexpr std::size_t kMaxWindowLine = 4096;
// Of a page's URI, the ipc line carries this much: enough to tell the
// program's own origin, which is all the program checks.
inline constexpr std::size_t kMaxIpcUri = 512;
// Longer page messages are not passed on: the only one that does anything
// is "close".
inline constexpr std::size_t kMaxIpcMessage = 64;

// Splits a byte stream into lines; a line longer than the cap spoils the
// stream for good (the peer is not the program's own).
class LineReader {
 public:
  explicit LineReader(std::size_t cap = kMaxWindowLine) : cap_(cap) {}
  void append(std::string_view bytes);
  // The next whole line without its line feed, or nullopt.
  std::optional<std::string> next();
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t cap_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool overflowed_ = false;
};

std::string_view window_kind_word(WindowKind kind);
std::optional<WindowKind> window_kind_from_word(std::string_view word);

// A message's word and the rest of the line after one space.
struct WindowLine {
  std::string_view word;
  std::string_view rest;
};
WindowLine split_window_line(std::string_view line);

// The ipc line for a page message, or nullopt when it cannot matter (too
// long, or more than one line).
std::optional<std::string> ipc_line(std::string_view page_uri, std::string_view message);

}  // namespace qb
