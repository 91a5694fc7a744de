// Hand-made 7z archives whose headers state what a hostile archive would:
// huge entry counts, huge side streams, huge name tables, huge link targets.
// Large contents are runs of zeros packed as LZMA2 (a few hundred KiB for a
// GiB), so each archive is small and made in a moment.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace qb::test::sevenzip {

inline std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The format's variable-length number: the leading one bits of the first
// byte count the bytes that follow (little-endian), the rest are high bits.
inline std::string number(std::uint64_t v) {
  for (int extra = 0; extra < 8; ++extra) {
    const int high_bits = 7 - extra;
    if (v < (std::uint64_t{1} << (8 * extra + high_bits))) {
      const auto mask = static_cast<unsigned>((0xFF00u >> extra) & 0xFFu);
      std::string out(1, static_cast<char>(mask | (v >> (8 * extra))));
      return out + le(v, extra);
    }
  }
  return std::string(1, '\xFF') + le(v, 8);
}

// Signature header, packed streams, then the (next) header, with every CRC right.
inline std::string archive(std::string_view packed, std::string_view header) {
  std::string start = le(packed.size(), 8) + le(header.size(), 8) + le(crc32(header), 4);
  std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  out += le(crc32(start), 4) + start;
  out += packed;
  out += header;
  return out;
}

struct Coder {
  std::string id;
  std::string props;
  int in = 1;
  int out = 1;
};

inline std::string folder(const std::vector<Coder>& coders,
                          const std::vector<std::pair<int, int>>& bind_pairs,
                          const std::vector<int>& packed_in_streams) {
  std::string f = number(coders.size());
  for (const auto& c : coders) {
    const bool complex = c.in != 1 || c.out != 1;
    unsigned flags = static_cast<unsigned>(c.id.size());
    if (complex) flags |= 0x10;
    if (!c.props.empty()) flags |= 0x20;
    f.push_back(static_cast<char>(flags));
    f += c.id;
    if (complex)
      f += number(static_cast<std::uint64_t>(c.in)) + number(static_cast<std::uint64_t>(c.out));
    if (!c.props.empty()) f += number(c.props.size()) + c.props;
  }
  for (const auto& [in, out] : bind_pairs)
    f += number(static_cast<std::uint64_t>(in)) + number(static_cast<std::uint64_t>(out));
  if (packed_in_streams.size() > 1) {
    for (int i : packed_in_streams) f += number(static_cast<std::uint64_t>(i));
  }
  return f;
}

// Pack info (streams from offset 0), one folder with its out-stream sizes,
// and default sub-streams (one per folder).
inline std::string streams_info(const std::vector<std::uint64_t>& pack_sizes,
                                const std::string& one_folder,
                                const std::vector<std::uint64_t>& unpack_sizes) {
  std::string s = "\x06" + number(0) + number(pack_sizes.size()) + "\x09";
  for (auto size : pack_sizes) s += number(size);
  s.push_back('\0');
  s += "\x07\x0B" + number(1) + std::string(1, '\0') + one_folder + "\x0C";
  for (auto size : unpack_sizes) s += number(size);
  s.push_back('\0');
  return s;
}

inline const Coder kLzma2{"\x21", std::string(1, '\x10')};  // dictionary 1 MiB
inline const Coder kCopy{std::string(1, '\0'), ""};
inline const Coder kBcj2{"\x03\x03\x01\x1B", "", 4, 1};

// An LZMA2 chunk that stores `bytes` as they are (at most 64 KiB), resetting
// the dictionary.
inline std::string lzma2_stored(std::string_view bytes) {
  const std::size_t n = bytes.size() - 1;
  return std::string(1, '\x01') + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF) +
         std::string(bytes);
}

// LZMA2 chunks (no end mark) that unpack to `gib` GiB of zeros: 64 MiB packed
// once by xz, then repeated, each copy starting with a dictionary reset.
inline std::string lzma2_zero_chunks(unsigned gib) {
  static const std::string block = [] {
    auto r = run_process({"sh", "-c",
                          "head -c 67108864 /dev/zero | xz --format=raw "
                          "--lzma2=preset=0,dict=1MiB -T1"},
                         std::chrono::seconds(120));
    if (!r || r->exit_code != 0 || r->out.empty() || r->out.back() != '\0')
      throw std::runtime_error("xz failed");
    return r->out.substr(0, r->out.size() - 1);
  }();
  std::string out;
  for (unsigned i = 0; i < gib * 16; ++i) out += block;
  return out;
}

inline std::string utf16_name(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out + std::string(2, '\0');
}

// One file named "n" (optional attributes), from the folder of the main streams.
inline std::string files_info(std::uint64_t count, std::string_view extra_properties = "") {
  const std::string name = std::string(1, '\0') + utf16_name("n");
  return "\x05" + number(count) + "\x11" + number(name.size()) + name +
         std::string(extra_properties) + std::string(1, '\0');
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A header that announces `count` entries and nothing else.
inline std::string many_entries(std::uint64_t count) {
  const std::string header = "\x01\x05" + number(count) + std::string(2, '\0');
  return archive("", header);
}

// BCJ2 in the form 7zr writes: three LZMA2 coders and BCJ2; the jump side
// stream states (and unpacks to) 1 GiB.
inline std::string bcj2_huge_side_stream() {
  const std::string main = lzma2_stored("main-stream-byte") + std::string(1, '\0');
  const std::string range = std::string(8, '\0');
  const std::string call = lzma2_stored("call") + std::string(1, '\0');
  const std::string jump = lzma2_zero_chunks(1) + std::string(1, '\0');
  const std::string f =
      folder({kLzma2, kLzma2, kLzma2, kBcj2}, {{5, 0}, {4, 1}, {3, 2}}, {2, 6, 1, 0});
  const std::string header =
      "\x01\x04" +
      streams_info({main.size(), range.size(), call.size(), jump.size()}, f, {kGiB, 4, 16, 16}) +
      "\x08" + std::string(1, '\0') + std::string(1, '\0') + files_info(1) + std::string(1, '\0');
  return archive(main + range + call + jump, header);
}

// A header packed with LZMA2 that unpacks to a 1 GiB table of names.
inline std::string huge_name_table() {
  const std::uint64_t names = kGiB;
  const std::string head =
      "\x01\x05" + number(1) + "\x11" + number(names + 1) + std::string(1, '\0');
  const std::string packed = lzma2_stored(head) + lzma2_zero_chunks(1) +
                             lzma2_stored(std::string(2, '\0')) + std::string(1, '\0');
  const std::uint64_t unpacked = head.size() + names + 2;
  const std::string encoded = "\x17" +
                              streams_info({packed.size()}, folder({kLzma2}, {}, {0}), {unpacked}) +
                              std::string(1, '\0');
  return archive(packed, encoded);
}

// One entry marked as a symbolic link whose target (its data) is 1 GiB.
inline std::string symlink_huge_target() {
  const std::string data = lzma2_zero_chunks(1) + std::string(1, '\0');
  const std::uint32_t attributes = 0x8000u | (0120777u << 16);
  const std::string attr_property =
      "\x15" + number(2 + 4) + "\x01" + std::string(1, '\0') + le(attributes, 4);
  const std::string header = "\x01\x04" +
                             streams_info({data.size()}, folder({kLzma2}, {}, {0}), {kGiB}) +
                             "\x08" + std::string(1, '\0') + std::string(1, '\0') +
                             files_info(1, attr_property) + std::string(1, '\0');
  return archive(data, header);
}

}  // namespace qb::test::sevenzip
