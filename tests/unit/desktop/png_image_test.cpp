#include "desktop/png_image.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <functional>

namespace qb {
namespace {

RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    img.pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  }
  return img;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A PNG whose header claims `w` x `h` with a valid CRC, followed by a tiny
// image body: what a hostile sender needs to ask for gigabytes.
std::vector<std::uint8_t> png_claiming(std::uint32_t w, std::uint32_t h) {
  auto png = encode_png(gradient(1, 1)).value();
  // Signature (8), IHDR length (4), "IHDR" (4), width, height.
  std::vector<std::uint8_t> ihdr(png.begin() + 12, png.begin() + 29);  // type + 13 bytes of data
  std::vector<std::uint8_t> dims;
  put_be32(dims, w);
  put_be32(dims, h);
  std::memcpy(ihdr.data() + 4, dims.data(), 8);
  std::vector<std::uint8_t> crc;
  put_be32(crc, static_cast<std::uint32_t>(crc32(0, ihdr.data(), static_cast<uInt>(ihdr.size()))));
  std::copy(ihdr.begin(), ihdr.end(), png.begin() + 12);
  std::copy(crc.begin(), crc.end(), png.begin() + 29);
  return png;
}

TEST(PngImage, RoundTripKeepsEveryPixel) {
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{37u, 5u}, std::pair{640u, 480u}}) {
    auto img = gradient(w, h);
    auto png = encode_png(img);
    ASSERT_TRUE(png) << png.error();
    auto back = decode_png(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, img) << w << "x" << h;
  }
}

TEST(PngImage, RefusesWhatIsNotAPng) {
  for (std::string bad : {std::string(), std::string("GIF89a......"), std::string("\x89PNG\r\n")}) {
    std::vector<std::uint8_t> bytes(bad.begin(), bad.end());
    auto r = decode_png(bytes);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(PngImage, LimitsRefuseBeforeDecoding) {
  struct Case {
    std::vector<std::uint8_t> png;
    ImageLimits limits;
  };
  const Case cases[] = {
      {png_claiming(100000, 100000), ImageLimits{}},  // 40 GB of pixels claimed
      {png_claiming(16385, 1), ImageLimits{}},
      {png_claiming(1, 16385), ImageLimits{}},
      {encode_png(gradient(9, 2)).value(), ImageLimits{8, 100, 1 << 20}},
      {encode_png(gradient(64, 64)).value(), ImageLimits{1000, 1000, 64 * 64 * 4 - 1}},
  };
  for (const auto& c : cases) {
    auto r = decode_png(c.png, c.limits);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("over the limit"), std::string::npos) << r.error();
  }
  auto fits = decode_png(encode_png(gradient(64, 64)).value(), ImageLimits{64, 64, 64 * 64 * 4});
  EXPECT_TRUE(fits);
}

// A PNG written by hand: `channels` 3 or 4, the row filter chosen per row,
// the compressed stream split over IDAT chunks of `idat_size` bytes, and
// `extra` chunks (type + data) put before the image data.
std::vector<std::uint8_t> hand_png(const RgbaImage& img, int channels,
                                   const std::function<int(std::uint32_t)>& filter_of_row,
                                   std::size_t idat_size,
                                   std::vector<std::pair<std::string, std::string>> extra = {}) {
  const std::size_t bpp = static_cast<std::size_t>(channels), row = img.width * bpp;
  std::vector<std::uint8_t> raw, prev(row, 0), cur(row);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      for (std::size_t c = 0; c < bpp; ++c)
        cur[x * bpp + c] = img.pixels[(y * img.width + x) * 4 + c];
    }
    const int f = filter_of_row(y);
    raw.push_back(static_cast<std::uint8_t>(f));
    for (std::size_t i = 0; i < row; ++i) {
      const int a = i >= bpp ? cur[i - bpp] : 0, b = y ? prev[i] : 0,
                c = (y && i >= bpp) ? prev[i - bpp] : 0;
      int pred = 0;
      if (f == 1) pred = a;
      if (f == 2) pred = b;
      if (f == 3) pred = (a + b) / 2;
      if (f == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      }
      raw.push_back(static_cast<std::uint8_t>(cur[i] - pred));
    }
    prev = cur;
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> z(zlen);
  compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 6);
  z.resize(zlen);

  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto chunk = [&out](const std::string& type, const std::uint8_t* data, std::size_t n) {
    put_be32(out, static_cast<std::uint32_t>(n));
    std::vector<std::uint8_t> body(type.begin(), type.end());
    body.insert(body.end(), data, data + n);
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out,
             static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, img.width);
  put_be32(ihdr, img.height);
  ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(channels == 4 ? 6 : 2), 0, 0, 0});
  chunk("IHDR", ihdr.data(), ihdr.size());
  for (auto& [type, data] : extra) {
    chunk(type, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  for (std::size_t off = 0; off < z.size(); off += idat_size) {
    chunk("IDAT", z.data() + off, std::min(idat_size, z.size() - off));
  }
  chunk("IEND", nullptr, 0);
  return out;
}

RgbaImage opaque(RgbaImage img) {
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

// The fast decoder must give exactly what libpng gives, for every filter,
// RGB and RGBA, one or many IDAT chunks, and the chunks it hands to libpng.
TEST(PngImage, PlainDecoderAgreesWithLibpng) {
  const RgbaImage img = gradient(33, 17);
  struct Case {
    std::string name;
    int channels;
    std::function<int(std::uint32_t)> filter;
    std::size_t idat;
    std::vector<std::pair<std::string, std::string>> extra;
    bool plain = true;  // decoded by the fast path
  };
  std::vector<Case> cases;
  for (int f = 0; f <= 4; ++f) {
    for (int ch : {3, 4}) {
      cases.push_back(
          {"filter " + std::to_string(f), ch, [f](std::uint32_t) { return f; }, 1 << 20, {}});
    }
  }
  cases.push_back({"mixed filters, tiny IDATs", 4, [](std::uint32_t y) { return y % 5; }, 7, {}});
  cases.push_back({"mixed filters RGB", 3, [](std::uint32_t y) { return (y * 3) % 5; }, 100, {}});
  cases.push_back({"sRGB gamma",
                   4,
                   [](std::uint32_t) { return 4; },
                   1 << 20,
                   {{"gAMA", std::string("\0\0\xb1\x8f", 4)}}});
  cases.push_back({"other gamma (libpng converts)",
                   4,
                   [](std::uint32_t) { return 1; },
                   1 << 20,
                   {{"gAMA", std::string("\0\x01\x86\xa0", 4)}},
                   false});
  cases.push_back({"colour key (libpng applies)",
                   3,
                   [](std::uint32_t) { return 0; },
                   1 << 20,
                   {{"tRNS", std::string("\0\x07\0\x0e\0\x15", 6)}},
                   false});
  cases.push_back({"text chunk",
                   4,
                   [](std::uint32_t) { return 2; },
                   64,
                   {{"tEXt", std::string("Comment\0hello", 13)}}});
  for (const auto& c : cases) {
    const RgbaImage src = c.channels == 4 ? img : opaque(img);
    auto png = hand_png(src, c.channels, c.filter, c.idat, c.extra);
    auto fast = decode_png(png);
    auto reference = detail::decode_png_libpng(png);
    ASSERT_TRUE(reference) << c.name << ": " << reference.error();
    ASSERT_TRUE(fast) << c.name << ": " << fast.error();
    EXPECT_EQ(*fast, *reference) << c.name;
    EXPECT_EQ(detail::is_plain_png(png), c.plain) << c.name;
    if (c.plain) {
      EXPECT_EQ(*fast, src) << c.name;
    }
  }
}

TEST(PngImage, OtherFormatsGoToLibpng) {
  // Grey and 16-bit pictures, as libpng writes them.
  for (std::uint32_t format :
       {std::uint32_t{PNG_FORMAT_GRAY}, std::uint32_t{PNG_FORMAT_LINEAR_RGB_ALPHA}}) {
    png_image desc{};
    desc.version = PNG_IMAGE_VERSION;
    desc.width = 4;
    desc.height = 3;
    desc.format = format;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(desc), 100);
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(desc);
    std::vector<std::uint8_t> png(size);
    ASSERT_TRUE(png_image_write_to_memory(&desc, png.data(), &size, 0, pixels.data(), 0, nullptr));
    png.resize(size);
    EXPECT_FALSE(detail::is_plain_png(png));
    auto img = decode_png(png);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 4u);
  }
  // Our own encoder writes plain PNGs.
  EXPECT_TRUE(detail::is_plain_png(encode_png(gradient(3, 3)).value()));
}

TEST(PngImage, DamagedPlainPngsAreRefused) {
  const RgbaImage img = gradient(20, 10);
  auto good = hand_png(
      img, 4, [](std::uint32_t y) { return y % 5; }, 1 << 20);
  ASSERT_TRUE(decode_png(good));
  std::vector<std::vector<std::uint8_t>> bad;
  // A flipped byte inside the image data (the checksum then no longer matches).
  bad.push_back(good);
  bad.back()[60] ^= 0x40;
  // Cut short in the middle of the image data.
  bad.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // A row filter that does not exist.
  bad.push_back(hand_png(
      img, 4, [](std::uint32_t y) { return y == 3 ? 9 : 0; }, 1 << 20));
  // More rows in the data than the header announces.
  {
    auto taller = hand_png(
        gradient(20, 11), 4, [](std::uint32_t) { return 0; }, 1 << 20);
    taller[8 + 8 + 7] = 10;  // height 11 -> 10 in IHDR; its CRC is fixed below
    const auto crc = crc32(0, taller.data() + 12, 17);
    taller[29] = static_cast<std::uint8_t>(crc >> 24);
    taller[30] = static_cast<std::uint8_t>(crc >> 16);
    taller[31] = static_cast<std::uint8_t>(crc >> 8);
    taller[32] = static_cast<std::uint8_t>(crc);
    bad.push_back(taller);
  }
  // Fewer rows in the data than the header announces.
  {
    auto shorter = hand_png(
        gradient(20, 9), 4, [](std::uint32_t) { return 0; }, 1 << 20);
    shorter[8 + 8 + 7] = 10;  // height 9 -> 10 in IHDR
    const auto crc = crc32(0, shorter.data() + 12, 17);
    shorter[29] = static_cast<std::uint8_t>(crc >> 24);
    shorter[30] = static_cast<std::uint8_t>(crc >> 16);
    shorter[31] = static_cast<std::uint8_t>(crc >> 8);
    shorter[32] = static_cast<std::uint8_t>(crc);
    bad.push_back(shorter);
  }
  for (std::size_t i = 0; i < bad.size(); ++i) {
    auto r = decode_png(bad[i]);
    EXPECT_FALSE(r) << "case " << i;
    // Never offered as it is: refused, or left to the decoder, which refuses it.
    auto as_is = check_png_as_is(bad[i]);
    EXPECT_FALSE(as_is && *as_is) << "case " << i;
  }
  // The image data split over many small chunks, and in one: both offered as they are.
  for (std::size_t idat : {std::size_t{7}, std::size_t{1} << 20}) {
    auto split = hand_png(
        img, 4, [](std::uint32_t y) { return y % 5; }, idat);
    EXPECT_EQ(check_png_as_is(split), true) << idat;
  }
}

}  // namespace
}  // namespace qb
