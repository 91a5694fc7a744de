#include "core/json_strict.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace qb {

using Json = nlohmann::ordered_json;

namespace {

// Counts how many bytes nlohmann's lexer has taken. The parser reports its
// events without positions; the count at the moment of an event tells where
// the token behind it ended.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* base, const char* p, std::size_t* taken)
      : base_(base), p_(p), taken_(taken) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (taken_ != nullptr) *taken_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* base_ = nullptr;
  const char* p_ = nullptr;
  std::size_t* taken_ = nullptr;
};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// End of the number token that starts at `pos` (the lexer already checked it).
std::size_t number_end(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
    i += 2;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
      while (j < text.size() && is_digit(text[j])) ++j;
      i = j;
    }
  }
  return i;
}

// Line and column of the byte before offset `index`: the column is the count
// of bytes of the line before `index`. Counted on demand, so no table of line
// starts lives beside a document.
JsonError make_error(std::string_view text, std::size_t index, std::string message) {
  index = std::min(index, text.size());
  const std::string_view before = text.substr(0, index);
  const std::size_t breaks =
      static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last = before.rfind('\n');
  const std::size_t line_start = last == std::string_view::npos ? 0 : last + 1;
  return JsonError{std::move(message), breaks + 1, index - line_start};
}

}  // namespace

JsonError json_error_at(std::string_view text, std::size_t index, std::string message) {
  return make_error(text, index, std::move(message));
}

namespace {

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "1" -> "1.0"; inf/nan stay
  return s;
}

// nlohmann's parse messages end with "; last read: '<token>'", which can be
// the content of a string; only the description of the fault is kept.
std::string clean_parse_message(const nlohmann::detail::exception& ex,
                                const std::string& last_token) {
  if (ex.id == 406) return "number out of range";
  std::string msg = ex.what();
  if (msg.starts_with("[json.exception.")) {
    const auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  if (msg.starts_with("parse error")) {
    const auto colon = msg.find(": ");
    if (colon != std::string::npos) msg.erase(0, colon + 2);
  }
  const std::string marker = "; last read: '";
  const auto at = msg.find(marker);
  if (at != std::string::npos) {
    const std::string exact = marker + last_token + "'";
    if (msg.compare(at, exact.size(), exact) == 0) {
      msg.erase(at, exact.size());
    } else {
      msg.erase(at);
    }
  }
  return msg;
}

}  // namespace

// Builds the value, or, with a pointer to look for, builds nothing and only
// notes where the value that the pointer names stands.
class StrictSaxHandler {
 public:
  // `blanked`: begin and end of each number that was too large for a double
  // and now reads as 0 (see blank_huge_floats), in text order.
  StrictSaxHandler(std::string_view text, const std::size_t* taken, StrictOptions options,
                   const std::string* locate,
                   const std::vector<std::pair<std::size_t, std::size_t>>& blanked)
      : text_(text), taken_(taken), options_(options), locate_(locate), blanked_(blanked) {}

  bool null() { return scalar(nullptr, literal_span(4)); }
  bool boolean(bool v) { return scalar(v, literal_span(v ? 4 : 5)); }

  bool number_integer(std::int64_t v) {
    const JsonSpan s = number_span();
    if (skipping()) return skip_scalar(s);
    if (v == 0) {  // "-0", the only way to get 0 here, is not a non-negative integer
      if (options_.integers_only) {
        return fail(s.end, "invalid type: floating point `-0.0`, expected an integer");
      }
      return scalar(-0.0, s);
    }
    return scalar(v, s);
  }
  bool number_unsigned(std::uint64_t v) {
    const JsonSpan s = number_span();
    if (!skipping() && !blanked_.empty()) {
      const auto at = std::lower_bound(blanked_.begin(), blanked_.end(),
                                       std::pair<std::size_t, std::size_t>{s.begin, 0});
      if (at != blanked_.end() && at->first == s.begin)
        return fail(at->second, "number out of range");
    }
    return scalar(v, s);
  }
  bool number_float(double v, const std::string& raw) {
    const JsonSpan s = number_span();
    if (skipping()) return skip_scalar(s);
    if (raw.find_first_of(".eE") == std::string::npos) {
      return fail(s.end, "number out of range");  // an integer wider than 64 bits
    }
    if (options_.integers_only) {
      return fail(s.end, fmt::format("invalid type: floating point `{}`, expected an integer",
                                     float_text(v)));
    }
    return scalar(v, s);
  }
  bool string(std::string& v) {
    const JsonSpan s{skip_separators(last_end_), *taken_, false};
    return scalar(std::move(v), s);
  }
  bool binary(nlohmann::ordered_json::binary_t&) { return fail(*taken_, "unexpected binary"); }

  bool start_object(std::size_t) { return open(Json::object(), false); }
  bool start_array(std::size_t) { return open(Json::array(), true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    last_end_ = *taken_;
    if (skip_depth_ > 0) return true;
    if (stack_.size() == 1 && options_.known_key && !options_.known_key(k)) {
      skip_next_ = true;
      return true;
    }
    if (locate_ != nullptr) {
      // The text was read once already: only the pointer matters now.
      pending_pointer_ = f.pointer + "/" + json_pointer_token(k);
      return true;
    }
    auto& items = static_cast<Json::object_t::Container&>(f.node->get_ref<Json::object_t&>());
    const auto [at, added] = f.keys.try_emplace(k, items.size());
    if (!added && options_.reject_duplicate_keys) {
      return fail(*taken_, fmt::format("duplicate field `{}`", k));
    }
    if (added) {
      items.emplace_back(k, nullptr);
      pending_ = &items.back().second;
    } else {
      // The last of equal keys wins, in the place of the first; found by its
      // index, as the object's own lookup walks every member.
      pending_ = &items[at->second].second;
      *pending_ = nullptr;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error_ = make_error(text_, position, clean_parse_message(ex, last_token));
    return false;
  }

  std::optional<JsonError> take_error() { return std::move(error_); }
  std::size_t end_of_value() const { return last_end_; }
  Json take_root() { return std::move(root_); }
  const std::optional<JsonSpan>& located() const { return located_; }

 private:
  struct Frame {
    Json* node;  // null while locating
    bool array;
    std::string pointer;  // kept only while locating
    std::size_t next_index = 0;
    std::size_t begin = 0;
    // The object's keys so far and where each stands, while building.
    std::unordered_map<std::string, std::size_t> keys;
  };

  // Between two values there is only white space, "," and ":".
  std::size_t skip_separators(std::size_t i) const {
    while (i < text_.size() && (is_json_space(text_[i]) || text_[i] == ',' || text_[i] == ':')) {
      ++i;
    }
    return i;
  }
  JsonSpan literal_span(std::size_t len) const { return {*taken_ - len, *taken_, false}; }
  JsonSpan number_span() const {
    const std::size_t begin = skip_separators(last_end_);
    return {begin, number_end(text_, begin), false};
  }

  bool fail(std::size_t index, std::string message) {
    error_ = make_error(text_, index, std::move(message));
    return false;
  }

  // The JSON pointer of the value that comes next (only while locating).
  std::string next_pointer() {
    if (stack_.empty()) return {};
    Frame& f = stack_.back();
    if (f.array) return f.pointer + "/" + std::to_string(f.next_index++);
    return std::move(pending_pointer_);
  }

  void note(const std::string& pointer, JsonSpan s) {
    if (pointer == *locate_) located_ = s;  // the last of equal keys wins, as in the value
  }

  // Places a new value in its parent.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      auto& arr = f.node->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool skipping() const { return skip_next_ || skip_depth_ > 0; }
  bool skip_scalar(JsonSpan s) {
    last_end_ = s.end;
    skip_next_ = false;
    return true;
  }

  bool scalar(Json v, JsonSpan s) {
    if (skipping()) return skip_scalar(s);
    last_end_ = s.end;
    if (locate_ != nullptr) {
      note(next_pointer(), s);
    } else {
      place(std::move(v));
    }
    return true;
  }

  bool open(Json v, bool array) {
    const std::size_t begin = *taken_ - 1;
    if (stack_.size() + skip_depth_ >= options_.max_depth) {
      return fail(*taken_, "recursion limit exceeded");
    }
    if (skipping()) {
      skip_next_ = false;
      ++skip_depth_;
      last_end_ = *taken_;
      return true;
    }
    if (locate_ != nullptr) {
      stack_.push_back(Frame{nullptr, array, next_pointer(), 0, begin, {}});
    } else {
      stack_.push_back(Frame{place(std::move(v)), array, {}, 0, begin, {}});
    }
    last_end_ = *taken_;
    return true;
  }

  bool close() {
    last_end_ = *taken_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (locate_ != nullptr)
      note(stack_.back().pointer, JsonSpan{stack_.back().begin, *taken_, true});
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* taken_;
  StrictOptions options_;
  const std::string* locate_;
  const std::vector<std::pair<std::size_t, std::size_t>>& blanked_;
  std::optional<JsonSpan> located_;

  Json root_;
  std::vector<Frame> stack_;
  Json* pending_ = nullptr;
  std::string pending_pointer_;
  std::size_t last_end_ = 0;
  std::optional<JsonError> error_;
  // Within a member that is not kept: the next value, or how deep inside.
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
};

namespace {

// nlohmann's reader stops at a number beyond a double's range even where the
// value would be dropped, so a member that is skipped could not hold one.
// Such numbers (outside strings) are written as "0" and spaces, keeping every
// position; the handler refuses them again wherever a value is kept.
std::optional<std::string> blank_huge_floats(std::string_view text,
                                             std::vector<std::pair<std::size_t, std::size_t>>& at) {
  std::optional<std::string> out;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    const std::size_t begin = i;
    std::size_t j = c == '-' ? i + 1 : i;
    std::size_t int_digits = 0;  // significant digits before the point
    while (j < text.size() && is_digit(text[j])) {
      if (int_digits > 0 || text[j] != '0') ++int_digits;
      ++j;
    }
    bool is_float = false;
    if (j < text.size() && text[j] == '.') {
      is_float = true;
      ++j;
      while (j < text.size() && is_digit(text[j])) ++j;
    }
    long long exponent = 0;
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
      is_float = true;
      ++j;
      bool negative = false;
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
      while (j < text.size() && is_digit(text[j])) {
        if (exponent < 1'000'000) exponent = exponent * 10 + (text[j] - '0');
        ++j;
      }
      if (negative) exponent = -exponent;
    }
    i = j - 1;
    // Integers wider than 64 bits come to the handler as floats already;
    // only a float can stop the reader. An underflow reads as 0 there.
    if (!is_float || int_digits == 0 || static_cast<long long>(int_digits) + exponent <= 300) {
      continue;
    }
    double value = 0;
    const auto r = std::from_chars(text.data() + begin, text.data() + j, value);
    if (r.ec != std::errc::result_out_of_range) continue;
    if (!out) out.emplace(text);
    (*out)[begin] = '0';
    std::fill(out->begin() + static_cast<std::ptrdiff_t>(begin) + 1,
              out->begin() + static_cast<std::ptrdiff_t>(j), ' ');
    at.emplace_back(begin, j);
  }
  return out;
}

// Reads `text` whole. With `locate`, nothing is built: the span of the value
// that pointer names goes to `located`.
std::expected<Json, JsonError> run_parse(std::string_view text, StrictOptions options,
                                         const std::string* locate = nullptr,
                                         std::optional<JsonSpan>* located = nullptr) {
  auto error_at = [&](std::size_t index, std::string message) {
    return std::unexpected(make_error(text, index, std::move(message)));
  };
  // A byte-order mark is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return error_at(1, "expected value");

  std::vector<std::pair<std::size_t, std::size_t>> blanked;
  std::optional<std::string> blanked_text;
  if (options.known_key) {
    blanked_text = blank_huge_floats(text, blanked);
    if (blanked_text) text = *blanked_text;
  }

  std::size_t taken = 0;
  StrictSaxHandler handler(text, &taken, options, locate, blanked);
  CountingIterator first(text.data(), text.data(), &taken);
  CountingIterator last(text.data(), text.data() + text.size(), nullptr);
  // Not nlohmann's own end check: its message would quote the text, and it
  // accepts less than this reader's rule for what may follow.
  const bool ok = Json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                                  /*strict=*/false);
  if (!ok) {
    if (auto e = handler.take_error()) return std::unexpected(std::move(*e));
    return error_at(taken, "invalid JSON");
  }
  for (std::size_t i = handler.end_of_value(); i < text.size(); ++i) {
    if (!is_json_space(text[i])) return error_at(i + 1, "trailing characters");
  }
  if (located != nullptr) *located = handler.located();
  return handler.take_root();
}

}  // namespace

std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<nlohmann::ordered_json, JsonError> parse_strict(std::string_view text,
                                                              StrictOptions options) {
  return run_parse(text, options, nullptr);
}

std::expected<JsonDocument, JsonError> parse_strict_document(std::string_view text,
                                                             StrictOptions options) {
  auto value = run_parse(text, options);
  if (!value) return std::unexpected(std::move(value.error()));
  JsonDocument doc;
  doc.value = std::move(*value);
  doc.text_ = std::string(text);
  doc.options_ = options;
  return doc;
}

std::optional<JsonSpan> JsonDocument::span(const std::string& pointer) const {
  // The text was accepted before with the same options, so it reads again.
  std::optional<JsonSpan> located;
  if (!run_parse(text_, options_, &pointer, &located)) return std::nullopt;
  return located;
}

JsonError JsonDocument::error_at(const std::string& pointer, std::string message) const {
  const auto s = span(pointer);
  const std::size_t index = !s ? 0 : (s->container ? s->begin : s->end);
  return make_error(text_, index, std::move(message));
}

std::string json_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string describe_json_value(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

const Json* value_at(const JsonDocument& doc, const std::string& pointer) {
  const Json::json_pointer ptr(pointer);
  if (!doc.value.contains(ptr)) return nullptr;
  return &doc.value.at(ptr);
}

JsonError invalid_type(const JsonDocument& doc, const std::string& pointer, const Json* v,
                       std::string_view expected) {
  const std::string found = v == nullptr ? "nothing" : describe_json_value(*v);
  return doc.error_at(pointer, fmt::format("invalid type: {}, expected {}", found, expected));
}

}  // namespace

std::expected<bool, JsonError> read_json_bool(const JsonDocument& doc, const std::string& pointer) {
  const Json* v = value_at(doc, pointer);
  if (v == nullptr || !v->is_boolean()) {
    return std::unexpected(invalid_type(doc, pointer, v, "a boolean"));
  }
  return v->get<bool>();
}

std::expected<std::string, JsonError> read_json_string(const JsonDocument& doc,
                                                       const std::string& pointer) {
  const Json* v = value_at(doc, pointer);
  if (v == nullptr || !v->is_string()) {
    return std::unexpected(invalid_type(doc, pointer, v, "a string"));
  }
  return v->get<std::string>();
}

std::expected<std::vector<std::string>, JsonError> read_json_string_list(
    const JsonDocument& doc, const std::string& pointer) {
  const Json* v = value_at(doc, pointer);
  if (v == nullptr || !v->is_array()) {
    return std::unexpected(invalid_type(doc, pointer, v, "a sequence"));
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto item = read_json_string(doc, pointer + "/" + std::to_string(i));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

std::expected<std::uint64_t, JsonError> read_json_unsigned(const JsonDocument& doc,
                                                           const std::string& pointer,
                                                           std::uint64_t max,
                                                           std::string_view type_name) {
  const Json* v = value_at(doc, pointer);
  if (v != nullptr && v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= max) return n;
  } else if (v == nullptr || !v->is_number_integer()) {
    return std::unexpected(invalid_type(doc, pointer, v, type_name));
  }
  // A negative integer, or an unsigned one above the range.
  return std::unexpected(doc.error_at(
      pointer, fmt::format("invalid value: {}, expected {}", describe_json_value(*v), type_name)));
}

}  // namespace qb
