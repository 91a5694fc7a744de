// Whether the place under the user's pointer takes text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qb {

enum class FocusState : std::uint8_t { TextField = 0, NoTextField = 1, Unknown = 2 };

// The answer for a cursor name: the text cursors "text", "xterm" and "ibeam"
// (exactly, case-sensitive) give TextField; anything else, and no name, Unknown.
FocusState focus_from_cursor_name(std::optional<std::string_view> name);

// Asks the X server for the pointer's cursor name on a connection of its own.
// Blocking; never fails (every error is Unknown) and logs nothing.
FocusState check_text_field_focus();

}  // namespace qb
