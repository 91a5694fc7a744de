// Writing JSON text by hand where a document is built often and mostly from
// parts kept from the last time (the published status): the same bytes as
// nlohmann's compact dump, without building a value tree first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Appends `text` as a JSON string: quotes, the two-character escapes for
// " \ \b \f \n \r \t, \u00xx (lower-case hex) for the other control
// characters, everything else as it is; invalid UTF-8 is written with U+FFFD
// in place of the bad bytes, as nlohmann's replacing error handler does.
void append_json_string(std::string& out, std::string_view text);

// Appends `list` as a compact JSON array of such strings.
void append_json_string_list(std::string& out, const std::vector<std::string>& list);

}  // namespace qb
