#include "ai/translate_languages.hpp"

namespace qb {
namespace {

// The rows come from protocol/translate_languages.json, which also gives the
// dashboard its list.
constexpr TranslateLanguage kLanguages[] = {
#include "protocol/translate_languages.inc"
};

}  // namespace

std::span<const TranslateLanguage> translate_languages() {
  return kLanguages;
}

const TranslateLanguage* find_translate_language(std::string_view code) {
  for (const auto& row : kLanguages) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace qb
