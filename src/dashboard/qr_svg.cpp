/*
 * Turns a payload into an SVG QR picture: qr_svg has libqrencode build the symbol, holds it in a
 * QrPtr so it is freed on every return, sizes it with qr_layout and writes one white background
 * plus one black path. An encoder failure becomes error text through encoder_reason, read from
 * errno as the encoder leaves it.
 */
#include "dashboard/qr_svg.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace qb {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinPicturePx = 320;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

std::string encoder_reason(int err) {
  if (err == ERANGE) return "data too long";
  if (err == EINVAL) return "invalid input";
  if (err == ENOMEM) return "out of memory";
  return std::strerror(err);
}

}  // namespace

// The module size is rounded up so the picture is never smaller than kMinPicturePx: a 21-module
// symbol gives span 29, module_px (320 + 28) / 29 = 12 and size_px 348.
QrLayout qr_layout(int modules) {
  const int span = modules + 2 * kQuietZone;
  const int module_px = (kMinPicturePx + span - 1) / span;
  return QrLayout{module_px, module_px * span};
}

std::expected<std::string, std::string> qr_svg(std::string_view payload) {
  if (payload.empty()) return std::unexpected(std::string("nothing to encode"));

  // Cleared first so that a failure which sets no errno is not blamed on an older error; such a
  // failure then falls back to EINVAL.
  errno = 0;
  QrPtr code;
  // A payload containing a NUL byte cannot go through c_str, which would stop at the first NUL, so
  // it is encoded as raw bytes instead.
  if (payload.find('\0') == std::string_view::npos) {
    // The string encoder splits the text into numeric, alphanumeric and byte
    // segments; it needs a terminated copy.
    const std::string text(payload);
    code.reset(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(payload.size()),
                                 reinterpret_cast<const unsigned char*>(payload.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (!code) {
    const int err = errno != 0 ? errno : EINVAL;
    return std::unexpected(fmt::format("cannot encode {} bytes as a QR code: {}", payload.size(),
                                       encoder_reason(err)));
  }

  const int n = code->width;
  const QrLayout layout = qr_layout(n);
  const int m = layout.module_px;
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#000000\" d=\"",
      layout.size_px);
  // One rectangle per horizontal run of dark modules.
  for (int y = 0; y < n; ++y) {
    int x = 0;
    while (x < n) {
      // Bit 0 of each libqrencode module byte marks a dark module; the other bits are ignored.
      if ((code->data[y * n + x] & 1) == 0) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < n && (code->data[y * n + x] & 1) != 0) ++x;
      const int run = x - start;
      // Each run becomes a closed rectangle one module tall, shifted by the quiet zone: a run of 3
      // at x 2, y 0 with 12-pixel modules gives M72 48h36v12h-36z.
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}h-{}z", (start + kQuietZone) * m,
                     (y + kQuietZone) * m, run * m, m, run * m);
    }
  }
  out += "\"/></svg>\n";
  return out;
}

}  // namespace qb
