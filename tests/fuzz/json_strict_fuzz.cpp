// The strict JSON reader on any bytes: plain and document reads must agree,
// an accepted value must come back unchanged through its compact text, and
// every typed read and error position must stay inside the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_strict.hpp"
#include "fuzz_support.hpp"

namespace {

using qb::fuzz::require;
using Json = nlohmann::ordered_json;

void check_position(const qb::JsonError& e, std::string_view text) {
  require(e.line >= 1, "an error line starts at 1");
  require(e.column <= text.size(), "an error column lies inside the text");
}

// Typed reads of the root and of each member or element below it, the way
// the config, settings and relay readers use them.
void read_members(const qb::JsonDocument& doc, std::string_view text) {
  const auto try_reads = [&](const std::string& pointer) {
    if (auto r = qb::read_json_bool(doc, pointer); !r) check_position(r.error(), text);
    if (auto r = qb::read_json_string(doc, pointer); !r) check_position(r.error(), text);
    if (auto r = qb::read_json_string_list(doc, pointer); !r) check_position(r.error(), text);
    if (auto r = qb::read_json_uint<std::uint16_t>(doc, pointer); !r) {
      check_position(r.error(), text);
    }
    const auto span = doc.span(pointer);
    require(span.has_value(), "every value has a span");
    require(span->begin <= span->end && span->end <= text.size(), "a span lies inside the text");
    check_position(doc.error_at(pointer, "x"), text);
  };
  try_reads("");
  std::size_t n = 0;
  if (doc.value.is_object()) {
    for (const auto& [key, value] : doc.value.items()) {
      if (++n > 4) break;
      try_reads("/" + qb::json_pointer_token(key));
    }
  } else if (doc.value.is_array()) {
    for (std::size_t i = 0; i < doc.value.size() && i < 4; ++i) {
      try_reads("/" + std::to_string(i));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qb::fuzz::text_of(data, size);

  const auto plain = qb::parse_strict(text);
  auto doc = qb::parse_strict_document(text);
  require(plain.has_value() == doc.has_value(), "plain and document reads agree");
  if (!plain) {
    require(plain.error().to_string() == doc.error().to_string(), "both give the same error");
    check_position(plain.error(), text);
  } else {
    require(*plain == doc->value, "both give the same value");
    // What the reader accepted, written compactly, reads back the same.
    const std::string again = plain->dump();
    const auto reread = qb::parse_strict(again);
    require(reread.has_value(), "a dumped value reads back");
    require(*reread == *plain, "a dumped value reads back unchanged");
    read_members(*doc, text);
  }

  // The looser and stricter option sets agree with the defaults where they
  // overlap.
  const auto lenient = qb::parse_strict(text, {.reject_duplicate_keys = false});
  if (plain) require(lenient.has_value() && *lenient == *plain, "no duplicates: same value");
  const auto deep = qb::parse_strict(text, {.max_depth = 512});
  const auto integers = qb::parse_strict(text, {.integers_only = true, .max_depth = 512});
  if (integers) require(deep.has_value() && *deep == *integers, "integers-only adds no value");
  if (plain) require(deep.has_value() && *deep == *plain, "a deeper limit keeps the value");
  return 0;
}
