/*
 * Writes text as a quoted JSON string literal onto the end of a buffer. Quotes, backslashes and
 * bytes below 0x20 are escaped, and every other byte is copied in runs. Text that is not valid
 * UTF-8 goes through nlohmann's dump with its replacement rules instead. The list helper writes a
 * bracketed, comma-separated array of such literals with no spaces.
 */
#include "core/json_text.hpp"

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace qb {

void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    // Rare (a broken text from outside): the library's own replacement rules.
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, including every byte of a multibyte UTF-8 sequence, stay in the current
    // plain run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
  }
  // Copies the run after the last escaped byte, or the whole text when nothing was escaped.
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void append_json_string_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, list[i]);
  }
  out += ']';
}

}  // namespace qb
