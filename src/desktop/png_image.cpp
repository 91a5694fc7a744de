#include "desktop/png_image.hpp"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace qb {
namespace {

// The simplified libpng API reports errors through the image record instead of
// longjmp, so no C++ frame is ever jumped over.
struct ImageReader {
  png_image image;
  ImageReader() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~ImageReader() { png_image_free(&image); }
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;
};

std::string message_of(const png_image& image) {
  std::string text(image.message, strnlen(image.message, sizeof image.message));
  return text.empty() ? std::string("unknown decoder error") : text;
}

// Sizes a buffer for `size` bytes, asking for huge pages first: a photo's
// pixels then cost a few dozen page faults instead of thousands.
void size_buffer(std::vector<std::uint8_t>& buffer, std::size_t size) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  buffer.reserve(size);
  if (size >= 2 * kHuge) {
    auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    auto first = (begin + kHuge - 1) & ~(kHuge - 1);
    auto last = (begin + size) & ~(kHuge - 1);
    if (last > first) {
      (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
  }
  buffer.resize(size);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Writes a chunk's length and type; the caller fills the data and then calls
// finish_chunk.
std::uint8_t* begin_chunk(std::uint8_t* p, std::uint32_t length, const char* type) {
  put32(p, length);
  std::memcpy(p + 4, type, 4);
  return p + 8;
}
std::uint8_t* finish_chunk(std::uint8_t* type_start, std::uint8_t* end) {
  const auto crc = crc32(0, type_start, static_cast<uInt>(end - type_start));
  put32(end, static_cast<std::uint32_t>(crc));
  return end + 4;
}

std::optional<std::string> over_limits(std::uint32_t w, std::uint32_t h,
                                       const ImageLimits& limits) {
  const std::uint64_t bytes = std::uint64_t{w} * h * 4;
  if (w > limits.max_width || h > limits.max_height || bytes > limits.max_pixel_bytes) {
    return fmt::format("the image is {}x{} pixels, over the limit of {}x{} pixels and {} MiB", w, h,
                       limits.max_width, limits.max_height, limits.max_pixel_bytes >> 20);
  }
  return std::nullopt;
}

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A PNG in the form phones and browsers write: 8-bit RGB or RGBA, not
// interlaced, no colour key, sRGB gamma. Such a picture is decoded here with
// libdeflate, about twice as fast as libpng with zlib; anything else, and
// anything odd (a bad checksum, a stray chunk), goes to libpng, which also
// gives the error text.
struct PlainPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;                       // 3 or 4
  std::vector<std::span<const std::uint8_t>> data;  // the IDAT chunks' data
  std::size_t data_bytes = 0;
};

std::optional<PlainPng> plain_png(std::span<const std::uint8_t> png) {
  if (png.size() < 8 + 25 + 12 || std::memcmp(png.data(), kSignature, 8) != 0) return std::nullopt;
  PlainPng out;
  std::size_t off = 8;
  bool first = true;
  bool data_ended = false;  // a chunk followed the IDAT run
  for (;;) {
    if (png.size() - off < 12) return std::nullopt;  // no IEND
    const std::uint32_t len = get32(&png[off]);
    if (len > 0x7fffffffu || len > png.size() - off - 12) return std::nullopt;
    const std::uint8_t* type = &png[off + 4];
    const std::uint8_t* data = type + 4;
    if (crc32(0, type, len + 4) != get32(data + len)) return std::nullopt;
    auto is = [type](const char* t) { return std::memcmp(type, t, 4) == 0; };
    if (first) {
      if (!is("IHDR") || len != 13) return std::nullopt;
      out.width = get32(data);
      out.height = get32(data + 4);
      const bool plain = data[8] == 8 && (data[9] == 2 || data[9] == 6) && data[10] == 0 &&
                         data[11] == 0 && data[12] == 0;
      if (!plain || out.width == 0 || out.height == 0 || out.width > 0x7fffffffu ||
          out.height > 0x7fffffffu) {
        return std::nullopt;
      }
      out.channels = data[9] == 6 ? 4 : 3;
      first = false;
    } else if (is("IDAT")) {
      if (data_ended) return std::nullopt;
      out.data.emplace_back(data, len);
      out.data_bytes += len;
    } else if (is("IEND")) {
      break;
    } else {
      if (!out.data.empty()) data_ended = true;
      // A colour key, a gamma other than sRGB's, or an unknown critical chunk:
      // libpng's business.
      if (is("tRNS")) return std::nullopt;
      if (is("gAMA") && (len != 4 || get32(data) < 45454 || get32(data) > 45456)) {
        return std::nullopt;
      }
      if ((type[0] & 0x20) == 0 && !is("PLTE")) return std::nullopt;
    }
    off += 12 + std::size_t{len};
  }
  if (out.data.empty()) return std::nullopt;
  return out;
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Undoes one row's filter: `in` the filtered bytes, `up` the row above
// (nullptr for the first), `out` the result; `bpp` bytes per pixel.
bool unfilter_row(int filter, const std::uint8_t* __restrict in, const std::uint8_t* __restrict up,
                  std::uint8_t* __restrict out, std::size_t n, std::size_t bpp) {
  switch (filter) {
    case 0:
      std::memcpy(out, in, n);
      return true;
    case 1:
      for (std::size_t i = 0; i < bpp; ++i) out[i] = in[i];
      for (std::size_t i = bpp; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(in[i] + out[i - bpp]);
      return true;
    case 2:
      if (!up) {
        std::memcpy(out, in, n);
      } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + up[i]);
      }
      return true;
    case 3:
      for (std::size_t i = 0; i < n; ++i) {
        const int left = i >= bpp ? out[i - bpp] : 0;
        const int above = up ? up[i] : 0;
        out[i] = static_cast<std::uint8_t>(in[i] + ((left + above) >> 1));
      }
      return true;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        const int left = i >= bpp ? out[i - bpp] : 0;
        const int above = up ? up[i] : 0;
        const int corner = up && i >= bpp ? up[i - bpp] : 0;
        out[i] = static_cast<std::uint8_t>(in[i] + paeth(left, above, corner));
      }
      return true;
    default:
      return false;
  }
}

struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d) libdeflate_free_decompressor(d);
  }
};

std::expected<RgbaImage, std::string> decode_plain(const PlainPng& png, const ImageLimits& limits) {
  if (auto over = over_limits(png.width, png.height, limits)) return std::unexpected(*over);
  const std::size_t w = png.width, h = png.height, bpp = png.channels;
  const std::size_t row_in = w * bpp;
  const std::size_t filtered = (row_in + 1) * h;
  const std::size_t rgba = w * h * 4;

  // One buffer for everything: the filtered rows are inflated into it, each
  // row is unfiltered to its final place (rows only move towards the front),
  // and RGB pixels are then widened to RGBA from the back.
  RgbaImage out;
  out.width = png.width;
  out.height = png.height;
  size_buffer(out.pixels, std::max(filtered, rgba));

  std::vector<std::uint8_t> joined;
  std::span<const std::uint8_t> stream = png.data.front();
  if (png.data.size() > 1) {
    joined.reserve(png.data_bytes);
    for (auto part : png.data) joined.insert(joined.end(), part.begin(), part.end());
    stream = joined;
  }
  Decompressor inflater;
  if (!inflater.d) return std::unexpected(std::string("out of memory"));
  // The exact size is required: short or long image data is an error.
  const auto result = libdeflate_zlib_decompress(inflater.d, stream.data(), stream.size(),
                                                 out.pixels.data(), filtered, nullptr);
  if (result != LIBDEFLATE_SUCCESS) {
    return std::unexpected(std::string("the image data is damaged or has the wrong size"));
  }
  joined = {};

  std::vector<std::uint8_t> row(row_in);
  std::uint8_t* base = out.pixels.data();
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = base + y * (row_in + 1);
    const int filter = src[0];
    std::memcpy(row.data(), src + 1, row_in);  // the destination overlaps the source
    std::uint8_t* dst = base + y * row_in;
    if (!unfilter_row(filter, row.data(), y > 0 ? dst - row_in : nullptr, dst, row_in, bpp)) {
      return std::unexpected(fmt::format("unknown row filter {}", filter));
    }
  }
  if (bpp == 3) {
    for (std::size_t i = w * h; i-- > 0;) {
      base[i * 4 + 3] = 255;
      base[i * 4 + 2] = base[i * 3 + 2];
      base[i * 4 + 1] = base[i * 3 + 1];
      base[i * 4] = base[i * 3];
    }
  }
  out.pixels.resize(rgba);
  return out;
}

// Inflates a plain PNG's image data and checks every row's filter: all a
// decoder needs to accept it, without unfiltering or widening the pixels.
// The rows are only looked at, so they go through a small buffer that stays
// in the cache, chunk by chunk as the file holds them: no copy of the image
// data and no buffer of the whole picture (48 MB for 12 MP), whose first touch
// cost this machine as much as the inflating. ISA-L's inflater streams at
// about twice zlib's speed (and faster than libdeflate into a fresh buffer).
std::expected<void, std::string> verify_plain(const PlainPng& png, const ImageLimits& limits) {
  if (auto over = over_limits(png.width, png.height, limits)) return std::unexpected(*over);
  const std::size_t row = std::size_t{png.width} * png.channels + 1;  // filter byte + pixels
  const std::size_t filtered = row * png.height;
  const auto damaged = [] {
    return std::unexpected(std::string("the image data is damaged or has the wrong size"));
  };

  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_ZLIB;  // the zlib header, and the Adler-32 checked at the end
  constexpr std::size_t kWindow = std::size_t{256} << 10;
  std::vector<std::uint8_t> out(kWindow);
  std::size_t produced = 0;     // bytes of filtered rows so far
  std::size_t next_filter = 0;  // offset of the next row's filter byte
  // One step of output; false when the stream is damaged or longer than the rows.
  const auto step = [&]() -> std::expected<std::size_t, std::string> {
    state->next_out = out.data();
    state->avail_out = static_cast<std::uint32_t>(out.size());
    if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return damaged();
    const std::size_t got = out.size() - state->avail_out;
    if (got > filtered - produced) return damaged();
    for (; next_filter < produced + got; next_filter += row) {
      const int filter = out[next_filter - produced];
      if (filter > 4) return std::unexpected(fmt::format("unknown row filter {}", filter));
    }
    produced += got;
    return got;
  };
  for (auto part : png.data) {
    state->next_in = const_cast<std::uint8_t*>(part.data());
    state->avail_in = static_cast<std::uint32_t>(part.size());
    while (state->avail_in > 0 && state->block_state != ISAL_BLOCK_FINISH) {
      const std::uint32_t before = state->avail_in;
      auto got = step();
      if (!got) return std::unexpected(got.error());
      if (*got == 0 && state->avail_in == before) return damaged();  // no progress
    }
    if (state->block_state == ISAL_BLOCK_FINISH)
      break;  // what follows is not read, as a decoder does
  }
  // Output still held inside the inflater after the last input.
  while (state->block_state != ISAL_BLOCK_FINISH) {
    auto got = step();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
  }
  if (state->block_state != ISAL_BLOCK_FINISH || produced != filtered) return damaged();
  return {};
}

}  // namespace

namespace detail {

std::expected<RgbaImage, std::string> decode_png_libpng(std::span<const std::uint8_t> png,
                                                        const ImageLimits& limits) {
  if (png.empty()) return std::unexpected(std::string("no data"));
  ImageReader reader;
  if (!png_image_begin_read_from_memory(&reader.image, png.data(), png.size())) {
    return std::unexpected(message_of(reader.image));
  }
  const std::uint32_t w = reader.image.width;
  const std::uint32_t h = reader.image.height;
  const std::uint64_t bytes = std::uint64_t{w} * h * 4;
  if (w == 0 || h == 0) return std::unexpected(std::string("the image has no pixels"));
  if (auto over = over_limits(w, h, limits)) return std::unexpected(*over);
  reader.image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = w;
  out.height = h;
  size_buffer(out.pixels, static_cast<std::size_t>(bytes));
  if (!png_image_finish_read(&reader.image, nullptr, out.pixels.data(), 0, nullptr)) {
    return std::unexpected(message_of(reader.image));
  }
  return out;
}

bool is_plain_png(std::span<const std::uint8_t> png) {
  return plain_png(png).has_value();
}

}  // namespace detail

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png,
                                                 const ImageLimits& limits) {
  auto plain = plain_png(png);
  if (!plain) return detail::decode_png_libpng(png, limits);
  return decode_plain(*plain, limits);
}

std::expected<bool, std::string> check_png_as_is(std::span<const std::uint8_t> png,
                                                 const ImageLimits& limits) {
  auto plain = plain_png(png);
  if (!plain) return false;
  auto verified = verify_plain(*plain, limits);
  if (!verified) return std::unexpected(verified.error());
  return true;
}

namespace {

// The filtered stream of an image, made on the fly as it is copied out: for
// each row a 0 byte (filter None), then its pixels; with its Adler-32.
class FilteredRows {
 public:
  explicit FilteredRows(const RgbaImage& image)
      : image_(image), row_(std::size_t{image.width} * 4), adler_(adler32(0, nullptr, 0)) {}

  void copy(std::uint8_t* dst, std::size_t n) {
    std::uint8_t* start = dst;
    while (n > 0) {
      if (x_ == 0) {
        *dst++ = 0;
        --n;
        x_ = 1;
        continue;
      }
      const std::size_t take = std::min(n, row_ + 1 - x_);
      std::memcpy(dst, image_.pixels.data() + y_ * row_ + (x_ - 1), take);
      dst += take;
      n -= take;
      x_ += take;
      if (x_ == row_ + 1) {
        x_ = 0;
        ++y_;
      }
    }
    adler_ = adler32(adler_, start, static_cast<uInt>(dst - start));
  }

  uLong adler() const { return adler_; }

 private:
  const RgbaImage& image_;
  std::size_t row_;
  std::size_t y_ = 0;  // next byte: row y_, offset x_ (x_ == 0: the filter byte)
  std::size_t x_ = 0;
  uLong adler_;
};

std::uint8_t* put_header(std::uint8_t* p, const RgbaImage& image) {
  std::uint8_t* type = p + 4;
  p = begin_chunk(p, 13, "IHDR");
  put32(p, image.width);
  put32(p + 4, image.height);
  p[8] = 8;   // bits per channel
  p[9] = 6;   // RGBA
  p[10] = 0;  // deflate
  p[11] = 0;  // adaptive filtering
  p[12] = 0;  // not interlaced
  return finish_chunk(type, p + 13);
}

// A deflate stored block of the next `n` bytes of the stream.
std::uint8_t* put_stored_block(std::uint8_t* p, FilteredRows& rows, std::size_t n, bool last) {
  *p++ = last ? 1 : 0;
  p[0] = static_cast<std::uint8_t>(n);
  p[1] = static_cast<std::uint8_t>(n >> 8);
  p[2] = static_cast<std::uint8_t>(~n);
  p[3] = static_cast<std::uint8_t>(~n >> 8);
  p += 4;
  rows.copy(p, n);
  return p + n;
}

}  // namespace

// The picture lives on the clipboard for one paste and goes to the other
// program over a local socket, so size does not matter and speed does: the
// rows are stored uncompressed (deflate's stored blocks, filter None). That
// is a copy and two checksums, where compressing a 12-megapixel photo takes
// most of a second.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
  const std::size_t row = std::size_t{image.width} * 4;
  if (image.width == 0 || image.height == 0 || image.pixels.size() != row * image.height) {
    return std::unexpected(std::string("the image has no pixels or the wrong size"));
  }
  constexpr std::size_t kBlock = 65535;              // largest stored block
  constexpr std::size_t kBlocksPerChunk = 16;        // about 1 MiB per IDAT chunk
  const std::size_t raw = (row + 1) * image.height;  // a filter byte before each row
  const std::size_t blocks = (raw + kBlock - 1) / kBlock;
  const std::size_t chunks = (blocks + kBlocksPerChunk - 1) / kBlocksPerChunk;
  const std::size_t zlib_size = 2 + raw + 5 * blocks + 4;
  const std::size_t total = 8 + 25 + zlib_size + 12 * chunks + 12;

  std::vector<std::uint8_t> out;
  size_buffer(out, total);
  std::uint8_t* p = out.data();
  p = std::copy(std::begin(kSignature), std::end(kSignature), p);
  p = put_header(p, image);

  FilteredRows rows(image);
  std::size_t left = raw;
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t n_blocks = std::min(kBlocksPerChunk, blocks - c * kBlocksPerChunk);
    const std::size_t data_bytes = std::min(left, n_blocks * kBlock);
    const bool first = c == 0;
    const bool last = c + 1 == chunks;
    const std::size_t length = data_bytes + 5 * n_blocks + (first ? 2 : 0) + (last ? 4 : 0);
    std::uint8_t* type = p + 4;
    p = begin_chunk(p, static_cast<std::uint32_t>(length), "IDAT");
    if (first) {
      *p++ = 0x78;  // deflate, 32 KiB window
      *p++ = 0x01;  // no dictionary, fastest; 0x7801 is a multiple of 31
    }
    for (std::size_t b = 0; b < n_blocks; ++b) {
      const std::size_t n = std::min(left, kBlock);
      left -= n;
      p = put_stored_block(p, rows, n, left == 0);
    }
    if (last) {
      put32(p, static_cast<std::uint32_t>(rows.adler()));
      p += 4;
    }
    p = finish_chunk(type, p);
  }
  std::uint8_t* type = p + 4;
  p = begin_chunk(p, 0, "IEND");
  p = finish_chunk(type, p);
  if (static_cast<std::size_t>(p - out.data()) != total) {
    return std::unexpected(std::string("internal size mismatch"));
  }
  return out;
}

}  // namespace qb
