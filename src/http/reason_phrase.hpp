// The reason phrases of the registered HTTP status codes, for the messages
// that show a status ("404 Not Found").
#pragma once

#include <optional>
#include <string_view>

namespace qb {

// The phrase of a registered status code; nullopt for any other number.
std::optional<std::string_view> http_reason_phrase(long status);

}  // namespace qb
