// The tray menu as one table: every line from top to bottom and, for each
// item with an action, the TrayItem its click reports. A new item is one
// enumerator and one row; the checks below the table refuse a row that is
// missing, doubled or out of order, so the arrays sized from the table cannot
// be written past their end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qb {

// The items that have an action, in menu order; Count stays last (it is the
// number of items, and with it the checks see an item left without a row).
enum class TrayItem : std::uint8_t {
  OpenDashboard,
  PhonePairing,
  SendSelection,
  Reconnect,
  DisconnectPhone,
  StartAtLogin,
  Update,
  Quit,
  Count,
};

enum class TrayRowKind : std::uint8_t {
  StatusLine,  // the link's state; not clickable
  Separator,
  Item,
  CheckItem,  // an item with a check mark
};

struct TrayRow {
  TrayRowKind kind;
  TrayItem item{};  // Item and CheckItem only
  // Empty where the label follows the state (the hotkey, the update's state).
  std::string_view label{};
};

inline constexpr std::array kTrayMenu = {
    TrayRow{TrayRowKind::StatusLine},
    TrayRow{TrayRowKind::Separator},
    TrayRow{TrayRowKind::Item, TrayItem::OpenDashboard, "Open Dashboard"},
    TrayRow{TrayRowKind::Item, TrayItem::PhonePairing, "Phone Pairing\u2026"},
    TrayRow{TrayRowKind::Item, TrayItem::SendSelection},
    TrayRow{TrayRowKind::Separator},
    TrayRow{TrayRowKind::Item, TrayItem::Reconnect, "Reconnect"},
    TrayRow{TrayRowKind::Item, TrayItem::DisconnectPhone, "Disconnect Phone"},
    TrayRow{TrayRowKind::Separator},
    TrayRow{TrayRowKind::CheckItem, TrayItem::StartAtLogin, "Start at Login"},
    TrayRow{TrayRowKind::Item, TrayItem::Update},
    TrayRow{TrayRowKind::Item, TrayItem::Quit, "Quit quillBOARD"},
};

constexpr bool is_tray_item_row(const TrayRow& row) {
  return row.kind == TrayRowKind::Item || row.kind == TrayRowKind::CheckItem;
}

// How many items have an action: the size of every per-item array.
inline constexpr std::size_t kTrayItemCount = [] {
  std::size_t n = 0;
  for (const TrayRow& row : kTrayMenu) n += is_tray_item_row(row) ? 1 : 0;
  return n;
}();

// The position of an item in per-item arrays (its enumerator's value).
constexpr std::size_t tray_item_index(TrayItem item) {
  return static_cast<std::size_t>(item);
}

namespace tray_menu_checks {

// The item rows name the enumerators 0, 1, 2, ... in order, each once.
constexpr bool items_in_enum_order() {
  std::size_t next = 0;
  for (const TrayRow& row : kTrayMenu) {
    if (!is_tray_item_row(row)) continue;
    if (tray_item_index(row.item) != next) return false;
    ++next;
  }
  return true;
}
static_assert(items_in_enum_order(), "kTrayMenu: each TrayItem once, in enumerator order");
static_assert(tray_item_index(TrayItem::Count) == kTrayItemCount,
              "kTrayMenu: every TrayItem needs a row (and Count stays the last enumerator)");

constexpr bool one_status_line() {
  std::size_t n = 0;
  for (const TrayRow& row : kTrayMenu) n += row.kind == TrayRowKind::StatusLine ? 1 : 0;
  return n == 1;
}
static_assert(one_status_line(), "kTrayMenu: exactly one status line");

}  // namespace tray_menu_checks

}  // namespace qb
