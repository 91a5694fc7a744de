#include "ai/translate_languages.hpp"

#include <array>

namespace qb {
namespace {

constexpr std::array<TranslateLanguage, 14> kLanguages{{
    {"en", "English", "EN"},
    {"zh-Hant", "Traditional Chinese (繁體中文)", "繁"},
    {"zh-Hans", "Simplified Chinese (简体中文)", "简"},
    {"ja", "Japanese (日本語)", "日"},
    {"ko", "Korean (한국어)", "한"},
    {"fr", "French", "FR"},
    {"de", "German", "DE"},
    {"es", "Spanish", "ES"},
    {"pt", "Portuguese", "PT"},
    {"it", "Italian", "IT"},
    {"ru", "Russian", "RU"},
    {"vi", "Vietnamese (Tiếng Việt)", "VI"},
    {"th", "Thai (ไทย)", "TH"},
    {"id", "Indonesian", "ID"},
}};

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
