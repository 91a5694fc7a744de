// PNG decoding with limits and PNG encoding, for images on the clipboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qb {

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
  bool operator==(const RgbaImage&) const = default;
};

// A picture beyond these is refused before any pixel memory is taken: the
// phone can send any header, and a few bytes of PNG can claim gigapixels.
struct ImageLimits {
  std::uint32_t max_width = 16384;
  std::uint32_t max_height = 16384;
  std::uint64_t max_pixel_bytes = std::uint64_t{256} << 20;  // decoded RGBA
};

// Decodes `png` into 8-bit RGBA. The error is the decoder's text, or the limit
// that was exceeded.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png,
                                                 const ImageLimits& limits = {});

// Whether `png` can be handed to other programs as it is: true when it is a
// plain 8-bit RGB or RGBA picture within `limits` whose every chunk and row
// checks out (decode_png would accept it); false when it is some other kind
// of PNG, for decode_png to judge; the error decode_png would give when it is
// plain but damaged or too large.
std::expected<bool, std::string> check_png_as_is(std::span<const std::uint8_t> png,
                                                 const ImageLimits& limits = {});

namespace detail {
// The general decoder (libpng), which decode_png uses for every PNG that is
// not plain 8-bit RGB or RGBA; for comparing the two in tests.
std::expected<RgbaImage, std::string> decode_png_libpng(std::span<const std::uint8_t> png,
                                                        const ImageLimits& limits = {});
// Whether decode_png takes its own fast path for `png` rather than libpng.
bool is_plain_png(std::span<const std::uint8_t> png);
}  // namespace detail

// Encodes `image` as an RGBA PNG, favouring speed over size: it only lives on
// the clipboard for one paste.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image);

}  // namespace qb
