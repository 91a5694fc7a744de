// The fixed table of translation targets and its exact, case-sensitive lookup.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/translate_languages.hpp"

namespace qb {
namespace {

// Positions are fixed, so rows[1] is zh-Hant, rows[11] vi and rows[12] th. A label may be a native
// character or an uppercase code.
TEST(TranslateLanguagesTest, FourteenRowsInTheirFixedOrder) {
  std::vector<std::string> codes;
  for (const auto& row : translate_languages()) codes.emplace_back(row.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"en", "zh-Hant", "zh-Hans", "ja", "ko", "fr", "de",
                                             "es", "pt", "it", "ru", "vi", "th", "id"}));
  const auto rows = translate_languages();
  EXPECT_EQ(rows[1].name, "Traditional Chinese (繁體中文)");
  EXPECT_EQ(rows[1].label, "繁");
  EXPECT_EQ(rows[11].name, "Vietnamese (Tiếng Việt)");
  EXPECT_EQ(rows[12].label, "TH");
}

// A hit returns the address of the row inside the table itself, not a copy. There is no case
// folding, no trimming and no prefix match, so "zh" and "en " both miss.
TEST(TranslateLanguagesTest, LookupIsExactAndCaseSensitive) {
  for (const auto& row : translate_languages()) {
    EXPECT_EQ(find_translate_language(row.code), &row) << row.code;
  }
  for (const char* code : {"zh-hant", "ZH-HANT", "zh_Hant", "", "en ", "EN", "zh"}) {
    EXPECT_EQ(find_translate_language(code), nullptr) << code;
  }
}

}  // namespace
}  // namespace qb
