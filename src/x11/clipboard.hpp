// The clipboard facility: one connection that reads and writes the X11
// CLIPBOARD and PRIMARY selections and keeps serving what it wrote.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "desktop/png_image.hpp"

namespace qb {

enum class ClipboardErrorKind : std::uint8_t {
  ContentNotAvailable,
  ClipboardNotSupported,
  ClipboardOccupied,
  ConversionFailure,
  Unknown,
};

struct ClipboardError {
  ClipboardError() = default;
  ClipboardError(ClipboardErrorKind k, std::string d = {}) : kind(k), description(std::move(d)) {}

  ClipboardErrorKind kind = ClipboardErrorKind::Unknown;
  std::string description;  // Unknown only: what the facility reported

  static ClipboardError unknown(std::string description) {
    return {ClipboardErrorKind::Unknown, std::move(description)};
  }
  // The text that the log and the paste errors show.
  std::string text() const;
  bool operator==(const ClipboardError&) const = default;
};

enum class Selection : std::uint8_t { Clipboard, Primary };

// One connection of the facility. Not for concurrent use: callers serialize
// (the shared connection is behind a lock). Content written stays available to
// other programs until something else is written, the selection is taken over,
// or the connection is destroyed.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The selection's text; ContentNotAvailable when it holds none.
  virtual std::expected<std::string, ClipboardError> read_text(Selection which) = 0;
  virtual std::expected<void, ClipboardError> write_text(std::string text) = 0;
  // Offered to other programs as image/png.
  virtual std::expected<void, ClipboardError> write_image(const RgbaImage& image) = 0;
  // Leaves the CLIPBOARD without content.
  virtual std::expected<void, ClipboardError> clear() = 0;
};

// Makes new connections of the facility.
class ClipboardConnector {
 public:
  virtual ~ClipboardConnector() = default;
  virtual std::expected<std::unique_ptr<Clipboard>, ClipboardError> connect() = 0;
};

struct X11ClipboardOptions {
  // How long a read waits for the selection owner at each step.
  std::chrono::milliseconds read_timeout{1000};
  // How long an incremental transfer to another program may stall before it is dropped.
  std::chrono::milliseconds send_timeout{5000};
  // Data larger than this goes to other programs in INCR chunks of this size
  // (never more than the server's request limit allows).
  std::size_t chunk_bytes = 256 * 1024;
};

// A connection to the default display (DISPLAY).
std::expected<std::unique_ptr<Clipboard>, ClipboardError> open_x11_clipboard(
    const X11ClipboardOptions& options = {});

class X11ClipboardConnector final : public ClipboardConnector {
 public:
  explicit X11ClipboardConnector(X11ClipboardOptions options = {}) : options_(options) {}
  std::expected<std::unique_ptr<Clipboard>, ClipboardError> connect() override {
    return open_x11_clipboard(options_);
  }

 private:
  X11ClipboardOptions options_;
};

}  // namespace qb
