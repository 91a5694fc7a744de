// UTF-8 helpers shared by every area: validation, lossy repair, trimming and
// truncation that never splits a character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Where a text stops being well-formed UTF-8.
struct Utf8Error {
  std::size_t index = 0;  // where the ill-formed sequence starts
  // Its length in bytes (its maximal subpart, 1 to 3); 0 when the text ends
  // inside a character that was well-formed so far.
  std::size_t length = 0;
};

// The first ill-formed sequence of `text` (by the rules of is_valid_utf8),
// or nothing when there is none.
std::optional<Utf8Error> find_utf8_error(std::string_view text);

// Copies `text`, replacing every ill-formed sequence by U+FFFD. Each maximal
// subpart of an ill-formed sequence becomes one U+FFFD (the practice the
// Unicode standard recommends), so "\xF1\x80\x80\xE1\x80\xC2" gives three.
std::string to_utf8_lossy(std::string_view text);

// Removes ASCII white space (space, tab, line feed, form feed, carriage
// return) at both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

// Removes spaces and tabs at both ends: the optional white space around
// HTTP header values and list items.
std::string_view trim_blanks(std::string_view text);

// Removes characters with the Unicode White_Space property at both ends
// (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Ill-formed bytes count as non-space.
std::string_view trim_unicode_whitespace(std::string_view text);

// ASCII letters A-Z turned into a-z; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace qb
