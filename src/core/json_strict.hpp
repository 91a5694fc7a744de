// Strict JSON reading on nlohmann-json: duplicate keys, numbers beyond 64 bits
// and anything after the value are errors, every error has a line and a
// column, and typed readers report wrong types at the value's position.
//
// Error texts never quote the content of a string, so a secret that sits in
// the wrong place of a document cannot reach a log line through them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb {

struct JsonError {
  std::string message;
  // 1-based line; the column counts the bytes of the line up to and including
  // the one where the problem was seen (0 when it is at the start of a line).
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string to_string() const;
};

struct StrictOptions {
  bool reject_duplicate_keys = true;
  // Refuse numbers with a fraction or an exponent.
  bool integers_only = false;
  // Deepest nesting of arrays and objects accepted.
  std::size_t max_depth = 128;
  // When set and the document is an object, a member whose key this refuses
  // is read for its shape and depth only and then dropped: no duplicate or
  // number checks apply within it, and it may repeat. A document written by
  // a later version keeps its known members readable.
  bool (*known_key)(std::string_view) = nullptr;
};

// An error at byte `index` of `text` (clamped to its end), with the line and
// column counted the way the reader counts them.
JsonError json_error_at(std::string_view text, std::size_t index, std::string message);

// Parses one JSON value. Only space, tab, line feed and carriage return may
// follow it. Non-negative integers become number_unsigned, negative ones
// number_integer; integers that fit in neither are an error. "-0" is kept as
// the floating-point -0.0 (it is not a non-negative integer).
std::expected<nlohmann::ordered_json, JsonError> parse_strict(std::string_view text,
                                                              StrictOptions options = {});

// Byte offsets of a value: its first character and one past its last.
struct JsonSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool container = false;
};

// A parsed value that can still say where each of its values stands in the
// text. Only a copy of the text is kept beside the value: a position is found
// again by reading the text when an error needs one, so the extra memory of a
// document is its text, however many values it holds.
class JsonDocument {
 public:
  nlohmann::ordered_json value;

  // Where the value that `pointer` names (RFC 6901; "" is the whole
  // document) stands; nothing when there is no such value.
  std::optional<JsonSpan> span(const std::string& pointer) const;

  // An error placed at the value that `pointer` names: at the last character
  // of a scalar, just before the bracket that opens a container.
  JsonError error_at(const std::string& pointer, std::string message) const;

 private:
  friend std::expected<JsonDocument, JsonError> parse_strict_document(std::string_view,
                                                                      StrictOptions);
  std::string text_;
  StrictOptions options_;
};

std::expected<JsonDocument, JsonError> parse_strict_document(std::string_view text,
                                                             StrictOptions options = {});

// Escapes one reference token of a JSON pointer ("~" -> "~0", "/" -> "~1").
std::string json_pointer_token(std::string_view key);

// How a value is named in "invalid type" messages: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string", "sequence", "map".
std::string describe_json_value(const nlohmann::ordered_json& value);

// Typed reads of the value at `pointer` (which must exist). Errors read like
// "invalid type: null, expected a string at line 1 column 12" or
// "invalid value: integer `70000`, expected u16 at line 2 column 20".
std::expected<bool, JsonError> read_json_bool(const JsonDocument& doc, const std::string& pointer);
std::expected<std::string, JsonError> read_json_string(const JsonDocument& doc,
                                                       const std::string& pointer);
std::expected<std::vector<std::string>, JsonError> read_json_string_list(
    const JsonDocument& doc, const std::string& pointer);
// `type_name` names the expected type in messages, e.g. "u16".
std::expected<std::uint64_t, JsonError> read_json_unsigned(const JsonDocument& doc,
                                                           const std::string& pointer,
                                                           std::uint64_t max,
                                                           std::string_view type_name);

template <std::unsigned_integral T>
std::expected<T, JsonError> read_json_uint(const JsonDocument& doc, const std::string& pointer) {
  static_assert(!std::is_same_v<T, bool>, "read booleans with read_json_bool");
  constexpr std::string_view name = sizeof(T) == 1   ? "u8"
                                    : sizeof(T) == 2 ? "u16"
                                    : sizeof(T) == 4 ? "u32"
                                                     : "u64";
  auto v = read_json_unsigned(doc, pointer, std::numeric_limits<T>::max(), name);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<T>(*v);
}

}  // namespace qb
