// The QR Code picture of the pairing link: libqrencode for the symbol (error
// correction M, smallest version, segments and mask chosen by the encoder),
// our own SVG around it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qb {

// The picture's geometry for a symbol `modules` wide: a quiet zone of 4
// modules on every side, modules of ceil(320 / (modules + 8)) pixels.
struct QrLayout {
  int module_px = 0;
  int size_px = 0;  // width and height
};
QrLayout qr_layout(int modules);

// The SVG document for `payload`, or the error text of the 500 reply:
// "nothing to encode" for an empty payload, "cannot encode {} bytes as a QR
// code: {}" when the encoder refuses it.
std::expected<std::string, std::string> qr_svg(std::string_view payload);

}  // namespace qb
