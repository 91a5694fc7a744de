// UTF-8 validation, lossy repair, trimming and truncation.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/utf8.hpp"

namespace qb {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Test, ValidationFollowsTheWellFormedTable) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9D\x84\x9E", true},   // U+1D11E
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xEF\xBB\xBF", true},       // U+FEFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},   // lone continuation
      {"a\xC3", false},  // cut short at the end
      {"\xE2\x82", false},
      {"\xE2\x82x", false},
      {"\xFF", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8Test, FirstErrorGivesItsPlaceAndLength) {
  const struct {
    std::string text;
    std::optional<Utf8Error> error;
  } cases[] = {
      {"caf\xC3\xA9", std::nullopt},
      {"ab\xFF", Utf8Error{2, 1}},
      {"\x80", Utf8Error{0, 1}},
      {"a\xC0\x80", Utf8Error{1, 1}},      // overlong: the lead byte is never valid
      {"\xE0\x80\x80", Utf8Error{0, 1}},   // overlong: the second byte is out of range
      {"\xE2\x82x\xFF", Utf8Error{0, 2}},  // the first fault counts, not the last
      {"\xF0\x9D\x84x", Utf8Error{0, 3}},
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},  // above U+10FFFF
      {"ok\xF0\x9D\x84", Utf8Error{2, 0}},    // the text ends inside a character
      {"\xE2", Utf8Error{0, 0}},
      {"\xE2\xFF", Utf8Error{0, 1}},  // a bad byte before the end is not "incomplete"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const std::optional<Utf8Error> got = find_utf8_error(c.text);
    ASSERT_EQ(got.has_value(), c.error.has_value());
    if (!got) continue;
    EXPECT_EQ(got->index, c.error->index);
    EXPECT_EQ(got->length, c.error->length);
  }
}

TEST(Utf8Test, LossyRepairReplacesEachMaximalSubpart) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // a surrogate is three faults
      {"\xC0\xAF", kFffd + kFffd},
      {"\xF0\x9D\x84", kFffd},  // one truncated character
      {"\xE2\x82\x41", kFffd + "A"},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.in)));
  }
}

TEST(Utf8Test, UnicodeTrimRemovesWhiteSpacePropertyOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xE3\x80\x80\xC2\xA0x\xE2\x80\xA9\xC2\x85", "x"},          // U+3000 U+00A0 .. U+2029 U+0085
      {"\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F", "x"},              // U+200A .. U+202F U+205F
      {"\xE1\x9A\x80x\xE2\x80\xA8", "x"},                          // U+1680 .. U+2028
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // nor is U+180E
      {" \xFF ", "\xFF"},
      {" \xA0", "\xA0"},  // a stray continuation byte is not U+00A0
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, AsciiTrimAndLowerCase) {
  EXPECT_EQ(trim_ascii_whitespace(" \t\n\f\rx\v "), "x\v");
  EXPECT_EQ(trim_ascii_whitespace("\xC2\xA0x"), "\xC2\xA0x");
  EXPECT_EQ(trim_ascii_whitespace("   "), "");
  // Header values: only spaces and tabs go, a line break stays visible.
  EXPECT_EQ(trim_blanks(" \t13\t "), "13");
  EXPECT_EQ(trim_blanks("\r\n13 "), "\r\n13");
  EXPECT_EQ(trim_blanks(" \t "), "");
  EXPECT_EQ(to_lower_ascii("\xC3\x84QuILL_BOARD-\xC3\x9C"), "\xC3\x84quill_board-\xC3\x9C");
}

TEST(Utf8Test, TruncationNeverSplitsACharacter) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"a\xE2\x82\xAC"
       "b",
       2, "a"},
      {"a\xE2\x82\xAC"
       "b",
       3, "a"},
      {"a\xE2\x82\xAC"
       "b",
       4, "a\xE2\x82\xAC"},
      {"\xF0\x9D\x84\x9E", 3, ""},
      {"a\x80\x80\x80\x80"
       "b",
       3, "a\x80\x80"},  // stray bytes are cut where the limit is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_utf8(c.in, c.max), c.out) << testing::PrintToString(c.in) << " " << c.max;
  }
}

}  // namespace
}  // namespace qb
