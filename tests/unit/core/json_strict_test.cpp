// The strict JSON reader: what it refuses, where it says the fault is, the
// number kinds it keeps, and the typed reads with their positions.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/json_strict.hpp"

namespace qb {
namespace {

// One refused input: the name used as the test's suffix, the text, the reader options, and the
// exact error text with its position.
struct RefusedCase {
  const char* name;
  std::string text;
  StrictOptions options;
  const char* error;
};

class StrictRefusesTest : public ::testing::TestWithParam<RefusedCase> {};

// Each case must fail, and to_string() must give the message followed by " at line L column C".
TEST_P(StrictRefusesTest, ErrorTextWithLineAndColumn) {
  auto r = parse_strict(GetParam().text, GetParam().options);
  // If the parse succeeds anyway, the dump shows what was read.
  ASSERT_FALSE(r.has_value()) << r->dump();
  EXPECT_EQ(r.error().to_string(), GetParam().error);
}

// Options for the cases that also refuse every floating-point number, even one with an integral
// value such as 1E2 or -0.
const StrictOptions kIntegers{.reject_duplicate_keys = true, .integers_only = true};

// A duplicate is reported at the last character of the repeated key. In {"token":"a","token":"b"},
// column 20 is the closing quote of the second key. The escaped key is compared after unescaping
// and reported at its quote, column 15. A number error points at its last character, for example
// column 21 in the I64 case. Trailing-character errors point at the first character that is
// refused, and a form feed counts as one. The depth error lands on the 129th bracket.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictRefusesTest,
    ::testing::Values(
        RefusedCase{"DuplicateKey",
                    R"({"token":"a","token":"b"})",
                    {},
                    "duplicate field `token` at line 1 column 20"},
        RefusedCase{"DuplicateInNestedObject",
                    R"([{"a":1},{"b":1,"b":2}])",
                    {},
                    "duplicate field `b` at line 1 column 19"},
        RefusedCase{"DuplicateThroughEscape",
                    R"({"a":1,"\u0061":2})",
                    {},
                    "duplicate field `a` at line 1 column 15"},
        RefusedCase{"TrailingCharacter", "{}  x", {}, "trailing characters at line 1 column 5"},
        RefusedCase{"SecondValue", "1 2", {}, "trailing characters at line 1 column 3"},
        RefusedCase{"FormFeedAfterValue", "{}\f", {}, "trailing characters at line 1 column 3"},
        RefusedCase{
            "TrailingOnLaterLine", "\"a\"\n\n}", {}, "trailing characters at line 3 column 1"},
        RefusedCase{"ByteOrderMark", "\xEF\xBB\xBF{}", {}, "expected value at line 1 column 1"},
        RefusedCase{
            "BeyondU64", "18446744073709551616", {}, "number out of range at line 1 column 20"},
        RefusedCase{
            "BelowI64", "[-9223372036854775809]", {}, "number out of range at line 1 column 21"},
        RefusedCase{"HugeFloat", "[1e999]", {}, "number out of range at line 1 column 6"},
        RefusedCase{"FloatWhenIntegersOnly", "[1.5]", kIntegers,
                    "invalid type: floating point `1.5`, expected an integer at line 1 column 4"},
        RefusedCase{"ExponentWhenIntegersOnly", "{\"a\":\n 1E2}", kIntegers,
                    "invalid type: floating point `100.0`, expected an integer at line 2 column 4"},
        RefusedCase{"NegativeZeroWhenIntegersOnly", "-0", kIntegers,
                    "invalid type: floating point `-0.0`, expected an integer at line 1 column 2"},
        RefusedCase{"TooDeep",
                    std::string(129, '[') + std::string(129, ']'),
                    {},
                    "recursion limit exceeded at line 1 column 129"},
        RefusedCase{"Empty",
                    "",
                    {},
                    "syntax error while parsing value - unexpected end of input; expected '[', "
                    "'{', or a literal at line 1 column 0"},
        RefusedCase{"UnclosedArray",
                    "[1,2",
                    {},
                    "syntax error while parsing array - unexpected end of input; expected ']' at "
                    "line 1 column 4"},
        RefusedCase{"BadUtf8InString",
                    "[\"a\xFF\"]",
                    {},
                    "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at "
                    "line 1 column 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each text fails for a different reason: a bad escape, an unterminated string, a raw control byte
// inside a string, or a duplicate key. Apart from the duplicate key, no message may contain the
// marker text.
TEST(StrictParseTest, ErrorsNeverQuoteStringContent) {
  for (const char* text : {R"({"k":"s3cret\q"})", R"({"k":"s3cret)", "[\"s3cret\x01\"]",
                           R"({"s3cret":1,"s3cret":2})"}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r.has_value()) << text;
    const std::string message = r.error().to_string();
    // A duplicate names its key; that is the one place a text appears.
    if (message.starts_with("duplicate field")) continue;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
}

// All four JSON white-space characters are accepted around the value. Non-negative integers, even
// 0, are kept unsigned and negative ones signed. A fraction or -0 makes a floating-point number.
TEST(StrictParseTest, KeepsNumberKindsKeyOrderAndAllowedWhiteSpace) {
  auto r = parse_strict(
      " \t\r\n{\"b\":[0,18446744073709551615,-1,-9223372036854775808,1.5,-0],\"a\":{}} \t\r\n");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& arr = (*r)["b"];
  EXPECT_TRUE(arr[0].is_number_unsigned());
  EXPECT_EQ(arr[1].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(arr[1].is_number_unsigned());
  EXPECT_EQ(arr[2].type(), nlohmann::ordered_json::value_t::number_integer);
  EXPECT_EQ(arr[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(arr[4].is_number_float());
  EXPECT_TRUE(arr[5].is_number_float());
  // -0 keeps its sign bit as a double, and dump writes it back as -0.0.
  EXPECT_TRUE(std::signbit(arr[5].get<double>()));
  // Members keep their input order, so "b" stays before "a".
  EXPECT_EQ(r->dump(), R"({"b":[0,18446744073709551615,-1,-9223372036854775808,1.5,-0.0],"a":{}})");
}

TEST(StrictParseTest, DuplicatesMayBeAllowedLastOneWins) {
  // With duplicates allowed, the last value replaces the earlier one but the key keeps its first
  // position, so "a" still leads the dump.
  auto r = parse_strict(R"({"a":1,"b":2,"a":3})", {.reject_duplicate_keys = false});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->dump(), R"({"a":3,"b":2})");
}

// Members under keys the reader does not know are read for their shape and
// depth only; the known ones keep every check.
TEST(StrictParseTest, UnknownMembersAreSkippedKnownOnesChecked) {
  // Only "a" is a known key. At most four levels of nesting are allowed, and floating-point
  // numbers are refused.
  const StrictOptions options{.integers_only = true,
                              .max_depth = 4,
                              .known_key = [](std::string_view k) { return k == "a"; }};
  // Worked trace: the unknown top-level "z" is dropped from the result, so its duplicate "x", its
  // out-of-range numbers and its floats pass. The depth case fails because the object and four
  // arrays around 1 make five levels, one past max_depth.
  const struct {
    std::string text;
    std::string result;  // the parsed value, or the error's beginning
  } cases[] = {
      {R"({"z":{"x":1,"x":2},"a":1})", R"({"a":1})"},
      {R"({"z":1e400,"z":123456789012345678901234567890,"a":2})", R"({"a":2})"},
      {"{\"z\":[-0,1.5,{\"q\":\"\\u0000\"}],\"a\":[3]}", R"({"a":[3]})"},
      {R"({"z":[[[[1]]]],"a":1})", "recursion limit exceeded"},
      {R"({"z":[1,],"a":1})", "syntax error"},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":123456789012345678901234567890})", "number out of range"},
      {R"({"a":1.5})", "invalid type: floating point"},
      {R"({"a":{"z":1,"z":2}})", "duplicate field `z`"},  // only the top level is skipped
      {R"([{"z":1,"z":2}])", "duplicate field `z`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_strict(c.text, options);
    // An expected result starting with a brace is a value to compare; anything else is the start
    // of the error message.
    if (c.result.starts_with("{")) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->dump(), c.result);
    } else {
      ASSERT_FALSE(r.has_value()) << r->dump();
      // message is the text alone, without the position that to_string() appends.
      EXPECT_TRUE(r.error().message.starts_with(c.result)) << r.error().to_string();
    }
  }
  // Positions of the known members stay right after a skipped one.
  auto doc = parse_strict_document(R"({"z": {"y": [1, 2]},
 "a": "no"})",
                                   options);
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(read_json_bool(*doc, "/a").error().to_string(),
            "invalid type: string, expected a boolean at line 2 column 10");
}

TEST(StrictParseTest, NestingUpToTheLimitIsAccepted) {
  // The default limit admits 128 nested arrays. Each array counts as a level, so max_depth 2
  // admits [[1]] but not [[[1]]].
  EXPECT_TRUE(parse_strict(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_TRUE(parse_strict("[[1]]", {.max_depth = 2}).has_value());
  EXPECT_FALSE(parse_strict("[[[1]]]", {.max_depth = 2}).has_value());
}

// Positions of typed-read errors: the last character of a scalar, the
// character before the bracket of a container.
class JsonDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = parse_strict_document(
        "{\n"
        "  \"port\": 70000,\n"
        "  \"neg\": -1,\n"
        "  \"flag\": null,\n"
        "  \"list\": [\"a\", 2],\n"
        "  \"a/b\": {\"x~y\": true},\n"
        "  \"small\": 255\n"
        "}");
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    doc_ = std::move(*d);
  }
  // The parsed document with the source positions that the typed reads and span() report.
  JsonDocument doc_;
};

TEST_F(JsonDocumentTest, TypedReadErrorsPointAtTheValue) {
  const struct {
    std::string error;
    std::string expected;
  } cases[] = {
      {read_json_uint<std::uint16_t>(doc_, "/port").error().to_string(),
       "invalid value: integer `70000`, expected u16 at line 2 column 15"},
      {read_json_uint<std::uint64_t>(doc_, "/neg").error().to_string(),
       "invalid value: integer `-1`, expected u64 at line 3 column 11"},
      {read_json_string(doc_, "/flag").error().to_string(),
       "invalid type: null, expected a string at line 4 column 14"},
      {read_json_string_list(doc_, "/list").error().to_string(),
       "invalid type: integer `2`, expected a string at line 5 column 17"},
      {read_json_bool(doc_, "/list").error().to_string(),
       "invalid type: sequence, expected a boolean at line 5 column 10"},
      {read_json_string(doc_, "/a~1b").error().to_string(),
       "invalid type: map, expected a string at line 6 column 9"},
      {read_json_uint<std::uint8_t>(doc_, "/flag").error().to_string(),
       "invalid type: null, expected u8 at line 4 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST_F(JsonDocumentTest, TypedReadsOfGoodValues) {
  // 255 is the largest value a u8 holds and is accepted; 70000 fits a u32 though not a u16.
  EXPECT_EQ(read_json_uint<std::uint8_t>(doc_, "/small"), std::uint8_t{255});
  EXPECT_EQ(read_json_uint<std::uint32_t>(doc_, "/port"), 70000u);
  // In a JSON Pointer, ~1 stands for / and ~0 for ~, so this path reaches key "x~y" inside key
  // "a/b".
  EXPECT_EQ(read_json_bool(doc_, "/a~1b/x~0y"), true);
  const auto s = doc_.span("/a~1b");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->container);
  // The span covers the object text exactly, from its opening to its closing brace.
  EXPECT_EQ(s->end - s->begin, std::string_view(R"({"x~y": true})").size());
  // json_pointer_token applies the same escaping in the other direction, to turn a key into one
  // pointer segment.
  EXPECT_EQ(json_pointer_token("a/b~c"), "a~1b~0c");
}

}  // namespace
}  // namespace qb
