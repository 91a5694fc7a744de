#include "core/json_strict.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>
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

std::vector<std::size_t> line_starts_of(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

// Line and column of the byte before offset `index`: the column is the count
// of bytes of the line before `index`.
JsonError make_error(const std::vector<std::size_t>& line_starts, std::size_t index,
                     std::string message) {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), index);
  const std::size_t line_index = static_cast<std::size_t>(it - line_starts.begin()) - 1;
  return JsonError{std::move(message), line_index + 1, index - line_starts[line_index]};
}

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

class StrictSaxHandler {
 public:
  StrictSaxHandler(std::string_view text, const std::size_t* taken, StrictOptions options,
                   JsonDocument* doc, bool keep_spans)
      : text_(text), taken_(taken), options_(options), doc_(doc), keep_spans_(keep_spans) {
    if (keep_spans_) doc_->line_starts_ = lines();
  }

  bool null() { return scalar(nullptr, literal_span(4)); }
  bool boolean(bool v) { return scalar(v, literal_span(v ? 4 : 5)); }

  bool number_integer(std::int64_t v) {
    const JsonSpan s = number_span();
    if (v == 0) {  // "-0", the only way to get 0 here, is not a non-negative integer
      if (options_.integers_only) {
        return fail(s.end, "invalid type: floating point `-0.0`, expected an integer");
      }
      return scalar(-0.0, s);
    }
    return scalar(v, s);
  }
  bool number_unsigned(std::uint64_t v) { return scalar(v, number_span()); }
  bool number_float(double v, const std::string& raw) {
    const JsonSpan s = number_span();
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

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    last_end_ = *taken_;
    const bool seen = !f.keys.insert(k).second;
    if (seen && options_.reject_duplicate_keys) {
      return fail(*taken_, fmt::format("duplicate field `{}`", k));
    }
    auto& obj = f.node->get_ref<Json::object_t&>();
    if (seen) {
      pending_ = &obj.find(k)->second;
      *pending_ = nullptr;
    } else {
      auto& items = static_cast<Json::object_t::Container&>(obj);
      items.emplace_back(k, nullptr);
      pending_ = &items.back().second;
    }
    if (keep_spans_) pending_pointer_ = f.pointer + "/" + json_pointer_token(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error_ =
        make_error(lines(), std::min(position, text_.size()), clean_parse_message(ex, last_token));
    return false;
  }

  std::optional<JsonError> take_error() { return std::move(error_); }
  std::size_t end_of_value() const { return last_end_; }
  Json take_root() { return std::move(root_); }

 private:
  struct Frame {
    Json* node;
    std::string pointer;
    std::size_t next_index = 0;
    std::size_t begin = 0;
    std::unordered_set<std::string> keys;
  };

  const std::vector<std::size_t>& lines() {
    if (line_starts_.empty()) line_starts_ = line_starts_of(text_);
    return line_starts_;
  }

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
    error_ = make_error(lines(), std::min(index, text_.size()), std::move(message));
    return false;
  }

  // Places a new value in its parent and gives its JSON pointer.
  Json* place(Json&& v, std::string* pointer) {
    if (stack_.empty()) {
      root_ = std::move(v);
      if (pointer != nullptr) pointer->clear();
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      auto& arr = f.node->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      if (pointer != nullptr) *pointer = f.pointer + "/" + std::to_string(f.next_index);
      ++f.next_index;
      return &arr.back();
    }
    *pending_ = std::move(v);
    if (pointer != nullptr) *pointer = std::move(pending_pointer_);
    return pending_;
  }

  bool scalar(Json v, JsonSpan s) {
    last_end_ = s.end;
    if (keep_spans_) {
      std::string pointer;
      place(std::move(v), &pointer);
      doc_->spans_[std::move(pointer)] = s;
    } else {
      place(std::move(v), nullptr);
    }
    return true;
  }

  bool open(Json v) {
    const std::size_t begin = *taken_ - 1;
    if (stack_.size() >= options_.max_depth) return fail(*taken_, "recursion limit exceeded");
    std::string pointer;
    Json* node = place(std::move(v), keep_spans_ ? &pointer : nullptr);
    stack_.push_back(Frame{node, std::move(pointer), 0, begin, {}});
    last_end_ = *taken_;
    return true;
  }

  bool close() {
    last_end_ = *taken_;
    if (keep_spans_) {
      doc_->spans_[stack_.back().pointer] = JsonSpan{stack_.back().begin, *taken_, true};
    }
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* taken_;
  StrictOptions options_;
  JsonDocument* doc_;
  bool keep_spans_;
  std::vector<std::size_t> line_starts_;

  Json root_;
  std::vector<Frame> stack_;
  Json* pending_ = nullptr;
  std::string pending_pointer_;
  std::size_t last_end_ = 0;
  std::optional<JsonError> error_;
};

namespace {

std::expected<Json, JsonError> run_parse(std::string_view text, StrictOptions options,
                                         JsonDocument* doc) {
  std::vector<std::size_t> lines;
  auto error_at = [&](std::size_t index, std::string message) {
    if (lines.empty()) lines = line_starts_of(text);
    return std::unexpected(make_error(lines, std::min(index, text.size()), std::move(message)));
  };
  // A byte-order mark is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return error_at(1, "expected value");

  std::size_t taken = 0;
  StrictSaxHandler handler(text, &taken, options, doc, doc != nullptr);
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
  JsonDocument doc;
  auto value = run_parse(text, options, &doc);
  if (!value) return std::unexpected(std::move(value.error()));
  doc.value = std::move(*value);
  return doc;
}

const JsonSpan* JsonDocument::span(const std::string& pointer) const {
  auto it = spans_.find(pointer);
  return it == spans_.end() ? nullptr : &it->second;
}

JsonError JsonDocument::error_at(const std::string& pointer, std::string message) const {
  const JsonSpan* s = span(pointer);
  const std::size_t index = s == nullptr ? 0 : (s->container ? s->begin : s->end);
  if (line_starts_.empty()) return JsonError{std::move(message), 1, index};
  return make_error(line_starts_, index, std::move(message));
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
