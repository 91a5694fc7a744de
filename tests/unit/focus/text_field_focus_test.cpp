/*
 * Checks that a cursor name means a text field only for the exact lowercase names "text", "xterm"
 * and "ibeam", and that with no DISPLAY, or one that nobody serves, the check answers Unknown.
 */
#include "focus/text_field_focus.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace qb {
namespace {

TEST(TextFieldFocus, CursorNameTable) {
  struct Case {
    std::optional<std::string_view> name;
    FocusState expected;
  };
  using F = FocusState;
  // Case, a trailing space, a longer name, an empty name and no name all give Unknown.
  const Case cases[] = {
      {"text", F::TextField}, {"xterm", F::TextField},    {"ibeam", F::TextField},
      {"Xterm", F::Unknown},  {"IBEAM", F::Unknown},      {"textfield", F::Unknown},
      {"text ", F::Unknown},  {"left_ptr", F::Unknown},   {"hand2", F::Unknown},
      {"", F::Unknown},       {std::nullopt, F::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(focus_from_cursor_name(c.name), c.expected) << (c.name ? *c.name : "(no name)");
  }
}

TEST(TextFieldFocus, NoDisplayIsUnknown) {
  test::ScopedEnv env;
  env.unset("DISPLAY");
  EXPECT_EQ(check_text_field_focus(), FocusState::Unknown);
  // A display that nobody serves.
  env.set("DISPLAY", ":65000");
  EXPECT_EQ(check_text_field_focus(), FocusState::Unknown);
}

}  // namespace
}  // namespace qb
