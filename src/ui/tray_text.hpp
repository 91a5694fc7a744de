// The tray's texts: pure functions of the state they show.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/status_icons.hpp"
#include "app/types.hpp"

namespace qb {

inline constexpr std::string_view kTrayIconId = "quillboard-tray";

std::string_view tray_icon_id();
// The status line and the tooltip.
std::string link_status_text(const LinkState& link);
const StatusIcon& tray_icon_for_link(const StatusIcons& icons, const LinkState& link);

struct UpdateItemLabel {
  std::string text;
  bool enabled = false;
  bool operator==(const UpdateItemLabel&) const = default;
};
UpdateItemLabel update_item_label(const UpdateStatus& status);

// The label of the menu item that sends the selection.
std::string send_selection_label();

// The four colour words, in IconColour order: grey, red, orange, green.
std::string_view icon_colour_word(IconColour colour);

// One picture from its ICO file, or the reason it cannot be used.
std::expected<StatusIcon, std::string> decode_status_icon(std::string_view colour_word,
                                                          std::span<const unsigned char> ico);

}  // namespace qb
