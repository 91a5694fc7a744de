/*
 * Turns the name of the cursor under the pointer into a focus answer; only TextField or Unknown
 * comes out, never NoTextField.
 */
#include "focus/text_field_focus.hpp"

#include <string>

#include "x11/cursor_name.hpp"

namespace qb {

FocusState focus_from_cursor_name(std::optional<std::string_view> name) {
  if (name && (*name == "text" || *name == "xterm" || *name == "ibeam")) {
    return FocusState::TextField;
  }
  return FocusState::Unknown;
}

FocusState check_text_field_focus() {
  auto name = pointer_cursor_name();
  // A missing cursor name is passed on as no name, so the answer is Unknown.
  return focus_from_cursor_name(name ? std::optional<std::string_view>(*name) : std::nullopt);
}

}  // namespace qb
