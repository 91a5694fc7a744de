// The fixed table of AI translation targets: codes the settings accept,
// labels the phone shows, English names the translate instruction uses. The
// rows come from protocol/translate_languages.json, which also gives the
// dashboard its list.
#pragma once

#include <span>
#include <string_view>

namespace qb {

struct TranslateLanguage {
  std::string_view code;   // e.g. "zh-Hant"
  std::string_view name;   // English name for the translate instruction
  std::string_view label;  // short label on the phone's buttons
};

// The 14 rows in their fixed order; the first three are the default choice.
std::span<const TranslateLanguage> translate_languages();

// The row whose code equals `code` byte for byte (case-sensitive), or null.
const TranslateLanguage* find_translate_language(std::string_view code);

}  // namespace qb
