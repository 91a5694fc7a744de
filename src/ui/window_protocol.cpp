/*
 * Buffers socket bytes into capped lines, maps window kinds to and from their words, splits a line
 * at its first space and builds the line a window sends for a page message.
 */
#include "ui/window_protocol.hpp"

namespace qb {

void LineReader::append(std::string_view bytes) {
  if (overflowed_) return;
  buffer_.append(bytes);
}

std::optional<std::string> LineReader::next() {
  if (overflowed_) return std::nullopt;
  // Searching from scanned_ skips bytes already known to hold no line feed, so a long partial line
  // is not scanned again on every call.
  std::size_t end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    if (buffer_.size() >= cap_) {
      overflowed_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    return std::nullopt;
  }
  // The cap counts the line feed: with a cap of 4096, 4095 bytes and a feed pass, but 4096 bytes
  // and a feed spoil the stream.
  if (end + 1 > cap_) {
    overflowed_ = true;
    buffer_.clear();
    return std::nullopt;
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  scanned_ = 0;
  return line;
}

std::string_view window_kind_word(WindowKind kind) {
  return kind == WindowKind::Pairing ? "pairing" : "dashboard";
}

std::optional<WindowKind> window_kind_from_word(std::string_view word) {
  if (word == "dashboard") return WindowKind::Dashboard;
  if (word == "pairing") return WindowKind::Pairing;
  return std::nullopt;
}

WindowLine split_window_line(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

std::optional<std::string> ipc_line(std::string_view page_uri, std::string_view message) {
  if (message.size() > kMaxIpcMessage || message.find('\n') != std::string_view::npos)
    return std::nullopt;
  // A URI has no spaces or line feeds of its own; one that has is no page of ours.
  std::string_view uri = page_uri.substr(0, kMaxIpcUri);
  // A blanked URI still leaves both spaces, so "ipc  close" splits into an empty URI and "close".
  if (uri.find_first_of(" \n") != std::string_view::npos) uri = {};
  std::string line = "ipc ";
  line.append(uri);
  line += ' ';
  line.append(message);
  return line;
}

}  // namespace qb
