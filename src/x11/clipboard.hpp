// The clipboard facility: one connection that reads and writes the X11
// CLIPBOARD and PRIMARY selections and keeps serving what it wrote.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/png_image.hpp"

namespace qb {

enum class ClipboardErrorKind : std::uint8_t {
  ContentNotAvailable,
  ClipboardNotSupported,
  ClipboardOccupied,
  ConversionFailure,
  // Another program's content passed the read's byte cap or its deadline.
  TooLarge,
  TimedOut,
  Unknown,
};

struct ClipboardError {
  ClipboardError() = default;
  ClipboardError(ClipboardErrorKind k, std::string d = {}) : kind(k), description(std::move(d)) {}

  ClipboardErrorKind kind = ClipboardErrorKind::Unknown;
  // Unknown: what the facility reported; TooLarge and TimedOut: the limit
  // that was passed (bytes, milliseconds).
  std::string description;

  static ClipboardError unknown(std::string description) {
    return {ClipboardErrorKind::Unknown, std::move(description)};
  }
  static ClipboardError too_large(std::size_t max_bytes) {
    return {ClipboardErrorKind::TooLarge, std::to_string(max_bytes)};
  }
  static ClipboardError timed_out(std::chrono::milliseconds deadline) {
    return {ClipboardErrorKind::TimedOut, std::to_string(deadline.count())};
  }
  // A read limit was passed: asking again would cost as much and end the same.
  bool is_read_limit() const {
    return kind == ClipboardErrorKind::TooLarge || kind == ClipboardErrorKind::TimedOut;
  }
  // The text that the log and the paste errors show.
  std::string text() const;
  bool operator==(const ClipboardError&) const = default;
};

enum class Selection : std::uint8_t { Clipboard, Primary };

// How far a read of another program's selection goes. The owner decides how
// much it sends and how slowly (an INCR transfer may never end, or drip), so
// the reader decides when to stop: past either limit the read fails with
// TooLarge or TimedOut.
struct ClipboardReadLimits {
  // For the whole read: every target tried, every INCR chunk, and, under
  // clipboard_retry, every attempt. Common owners hand over a text of ten
  // megabytes or so in that time (xclip about 14 MB/s, xsel about 4 MB/s on a
  // local server); a paste waits no longer than this for the old clipboard.
  std::chrono::milliseconds deadline{3000};
  // The largest text kept: the largest a phone may send in one message. No
  // common owner delivers more within the deadline, so a larger cap would
  // only let a fast hostile owner take more memory.
  std::size_t max_bytes = std::size_t{64} << 20;
};

// One read's limits with the deadline fixed when the read began, so attempts
// and targets share one clock.
struct ReadBound {
  explicit ReadBound(const ClipboardReadLimits& l)
      : limits(l), deadline(std::chrono::steady_clock::now() + l.deadline) {}
  ClipboardReadLimits limits;
  std::chrono::steady_clock::time_point deadline;
};

// One connection of the facility. Not for concurrent use: callers serialize
// (the shared connection is behind a lock). Content written stays available to
// other programs until something else is written, the selection is taken over,
// or the connection is destroyed.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The selection's text; ContentNotAvailable when it holds none, TooLarge or
  // TimedOut past `bound`.
  virtual std::expected<std::string, ClipboardError> read_text(Selection which,
                                                               const ReadBound& bound) = 0;
  virtual std::expected<void, ClipboardError> write_text(std::string text) = 0;
  // Offered to other programs as image/png.
  virtual std::expected<void, ClipboardError> write_image(const RgbaImage& image) = 0;
  // Offered to other programs as image/png byte for byte; the caller has
  // checked that they are a sound PNG.
  virtual std::expected<void, ClipboardError> write_png(
      std::shared_ptr<const std::vector<std::uint8_t>> png) = 0;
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
  // How long a read waits for the selection owner at each step (a read's
  // ReadBound bounds the whole).
  std::chrono::milliseconds read_timeout{1000};
  // How long an incremental transfer to another program may stall before it is dropped.
  std::chrono::milliseconds send_timeout{5000};
  // Data larger than this goes to other programs in INCR chunks of this size
  // (never more than the server's request limit allows). Chunks as large as
  // the server takes (16 MiB) made xclip fetch a 23 MB photo in 0.85 s
  // against 0.39 s with these: the receiver regrows its buffer per piece.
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
