/*
 * Puts a status icon with a menu in the desktop tray through an indicator library that is opened
 * with dlopen at run time. Tray::create loads the library, checks the session bus and its tray
 * host, decodes the four built-in icons and writes them as PNG files into a private folder, builds
 * the menu from kTrayMenu, connects each item's activate signal and only then creates the
 * indicator. Parts holds every handle a Tray owns, and refresh re-reads the host's link, update
 * and settings state into the icon, title and menu. Clicks pass through handle_menu_event to
 * run_tray_item, which turns each item into one host call inside guard_callback so no exception
 * reaches GTK.
 */
#include "ui/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/library_symbols.hpp"
#include "core/log.hpp"
#include "ui/callback_guard.hpp"
#include "ui/status_icon_files.hpp"
#include "ui/tray_text.hpp"
#include "ui/windows.hpp"

namespace qb {
namespace {

// The few entry points of libayatana-appindicator3 (and its older namesake)
// that the tray uses, declared here because the library is optional.
using IndicatorNewFn = GObject* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatusFn = void (*)(GObject* self, int status);
using IndicatorSetMenuFn = void (*)(GObject* self, GtkMenu* menu);
using IndicatorSetThemePathFn = void (*)(GObject* self, const char* path);
using IndicatorSetIconFullFn = void (*)(GObject* self, const char* name, const char* desc);
using IndicatorSetTitleFn = void (*)(GObject* self, const char* title);

// Plain values for the indicator's constructor and set_status, since the library's own headers are
// not included when it is only reached through dlopen.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Tried in this order and the first that opens is kept, so the versioned names are preferred over
// the unversioned ones.
constexpr std::array<const char*, 4> kTrayLibraries = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};

constexpr std::string_view kNotInstalled =
    "libayatana-appindicator3 is not installed (Debian/Ubuntu: libayatana-appindicator3-1, "
    "Fedora: libayatana-appindicator-gtk3); launching quillBOARD again opens the dashboard";

// The library handle and the function pointers bound from it; once loading succeeds the handle is
// never closed, and Parts keeps a copy of the whole struct.
struct IndicatorApi {
  void* library = nullptr;
  IndicatorNewFn create = nullptr;
  IndicatorSetStatusFn set_status = nullptr;
  IndicatorSetMenuFn set_menu = nullptr;
  IndicatorSetThemePathFn set_theme_path = nullptr;
  IndicatorSetIconFullFn set_icon = nullptr;
  IndicatorSetTitleFn set_title = nullptr;
};

// RTLD_LOCAL keeps the library's symbols out of global lookup. When any of the six symbols is
// missing, the library is closed again and the error names the symbol that symbols.missing()
// reports.
std::expected<IndicatorApi, std::string> load_indicator_library() {
  IndicatorApi api;
  for (const char* name : kTrayLibraries) {
    api.library = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (api.library) break;
  }
  if (!api.library) return std::unexpected(std::string(kNotInstalled));
  LibrarySymbols symbols(api.library);
  symbols.bind(api.create, "app_indicator_new");
  symbols.bind(api.set_status, "app_indicator_set_status");
  symbols.bind(api.set_menu, "app_indicator_set_menu");
  symbols.bind(api.set_theme_path, "app_indicator_set_icon_theme_path");
  symbols.bind(api.set_icon, "app_indicator_set_icon_full");
  symbols.bind(api.set_title, "app_indicator_set_title");
  if (const char* missing = symbols.missing()) {
    ::dlclose(api.library);
    return std::unexpected(
        fmt::format("cannot create the tray icon: the tray library lacks {}", missing));
  }
  return api;
}

// A folder that only this user can enter, made fresh for this run: the
// indicator library hands the icon to the tray host as a file name, and a
// fixed name in a shared folder would let another user plant a picture or a
// link there.
std::expected<std::filesystem::path, std::string> make_icon_folder() {
  // A base folder is accepted only if its path is absolute, lstat shows a real directory and not a
  // link, the effective user owns it, and no group or other permission bits are set. For example,
  // mode 0700 passes, while 0755 leaves 055 after the mask and is refused.
  auto usable_base = [](const char* value) -> std::optional<std::string> {
    if (!value || value[0] != '/') return std::nullopt;
    struct stat st {};
    if (::lstat(value, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
      return std::nullopt;
    return std::string(value);
  };
  std::string base;
  if (auto runtime = usable_base(std::getenv("XDG_RUNTIME_DIR"))) {
    base = *runtime;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    // A relative or unset TMPDIR falls back to /tmp.
    base = tmp && tmp[0] == '/' ? tmp : "/tmp";
  }
  std::string pattern = base + "/quillBOARD-tray-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in the buffer itself and creates the folder with mode
  // 0700, so after success `pattern` holds the real path.
  if (!::mkdtemp(pattern.data())) {
    return std::unexpected(
        fmt::format("cannot create the tray icon: cannot make a folder in {}: {}", base,
                    std::generic_category().message(errno)));
  }
  return std::filesystem::path(pattern);
}

// The name the indicator looks up in its theme path, matching the file stem that write_icon_file
// uses: Green gives "quillboard-green" and the file "quillboard-green.png".
std::string icon_name(IconColour colour) {
  return fmt::format("quillboard-{}", icon_colour_word(colour));
}

std::expected<void, std::string> write_icon_file(const std::filesystem::path& folder,
                                                 IconColour colour, const StatusIcon& icon) {
  // The pixbuf wraps icon.rgba without copying and without a destroy function, so the pixels must
  // be 8-bit RGBA with `stride` bytes per row, as decode_status_icon builds them, and the pixbuf
  // is released right after the save.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.stride), nullptr, nullptr);
  if (!pixbuf) return std::unexpected(std::string("cannot wrap the picture"));
  auto file = folder / (icon_name(colour) + ".png");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    // The message is copied before the GError is freed; a failure without a GError still yields
    // text.
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace

// Everything one Tray owns; the destructor releases the indicator, the menu and the icon folder.
struct Tray::Parts {
  std::shared_ptr<const UiHost> host;
  IndicatorApi api;
  StatusIcons icons;
  std::filesystem::path icon_folder;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* status_line = nullptr;
  // The widget of each item, at tray_item_index.
  std::array<GtkWidget*, kTrayItemCount> items{};
  gulong start_at_login_handler = 0;
  // One per item: what the "activate" handler is given.
  struct Click {
    Tray* tray;
    TrayItem item;
  };
  // Each Click's address is handed to g_signal_connect as user data, so these entries must keep
  // their place for as long as the menu lives; they sit inside the heap-held Parts for that
  // reason.
  std::array<Click, kTrayItemCount> clicks{};

  // Indexes by the enumerator's value, which the static_asserts in tray_menu.hpp keep below
  // kTrayItemCount for every item except Count.
  GtkWidget* item(TrayItem which) const { return items[tray_item_index(which)]; }
};

namespace {

// `data` is an entry of Parts::clicks, filled in by create with the owning Tray and the row's
// item.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* click = static_cast<Tray::Parts::Click*>(data);
  click->tray->handle_menu_event(click->item);
}

// A row's label, or for the rows whose label follows the state, the label now.
std::string starting_label(const TrayRow& row, const UpdateItemLabel& update) {
  // A table label wins. Of the empty-label rows, only SendSelection (hotkey text) and Update
  // (update state) get computed text, and any other row gets an empty label.
  if (!row.label.empty()) return std::string(row.label);
  switch (row.item) {
    case TrayItem::SendSelection:
      return send_selection_label();
    case TrayItem::Update:
      return update.text;
    default:
      return {};
  }
}

// The label is copied into a std::string because a string_view need not end with a null character.
GtkWidget* add_item(GtkWidget* menu, std::string_view label) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void add_separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// The four status icons, decoded and written where the tray host reads them.
std::expected<void, std::string> prepare_icons(Tray::Parts& parts) {
  // All four icons are decoded before the folder is made, so a decode failure leaves nothing on
  // disk to clean up. A write failure removes the whole folder, including any icons already
  // written.
  constexpr IconColour kColours[] = {IconColour::Grey, IconColour::Red, IconColour::Orange,
                                     IconColour::Green};
  for (IconColour colour : kColours) {
    auto icon = decode_status_icon(icon_colour_word(colour), status_icon_file(colour));
    if (!icon) return std::unexpected(icon.error());
    parts.icons.icons[static_cast<std::size_t>(colour)] = std::move(*icon);
  }
  auto folder = make_icon_folder();
  if (!folder) return std::unexpected(folder.error());
  parts.icon_folder = *folder;
  for (IconColour colour : kColours) {
    if (auto written = write_icon_file(parts.icon_folder, colour, parts.icons[colour]); !written) {
      std::error_code ec;
      std::filesystem::remove_all(parts.icon_folder, ec);
      return std::unexpected(fmt::format("cannot create the tray icon: {}", written.error()));
    }
  }
  return {};
}

}  // namespace

// Synchronous: it blocks the caller while it connects to the session bus and then for up to
// kTrayHostAskMs on NameHasOwner. The result is fatal only when no connection can be made, empty
// when the query fails or the watcher name has an owner, and non-fatal when nobody owns it.
std::optional<TrayHostProblem> tray_host_problem() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text =
        fmt::format("cannot create the tray icon: cannot reach the D-Bus session bus: {}",
                    error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return TrayHostProblem{true, std::move(text)};
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kStatusNotifierWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kTrayHostAskMs, nullptr, &error);
  // g_bus_get_sync hands back a reference to the shared session connection; this drops only that
  // reference.
  g_object_unref(bus);
  if (!reply) {
    // The bus did not answer in time: the indicator finds out for itself.
    if (error) g_error_free(error);
    return std::nullopt;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (owned) return std::nullopt;
  return TrayHostProblem{
      false, fmt::format("the session bus has no tray host ({}), so the tray icon may not show "
                         "(a default GNOME needs an extension for tray icons)",
                         kStatusNotifierWatcher)};
}

namespace {

// The menu from the table, each item in the state the program is in now.
void build_menu(Tray::Parts& parts, const UiHost& host, const LinkState& link) {
  // Both values are read once, so every label and check mark in the new menu comes from the same
  // snapshot.
  const UpdateItemLabel update = update_item_label(host.update_status());
  const bool start_at_login = host.settings().start_at_login;

  GtkWidget* menu = gtk_menu_new();
  parts.menu = menu;
  // The menu's floating reference is sunk so that Parts owns it; the destructor destroys the menu
  // and then drops this reference.
  g_object_ref_sink(menu);
  for (const TrayRow& row : kTrayMenu) {
    switch (row.kind) {
      case TrayRowKind::StatusLine:
        parts.status_line = add_item(menu, link_status_text(link));
        gtk_widget_set_sensitive(parts.status_line, FALSE);
        break;
      case TrayRowKind::Separator:
        add_separator(menu);
        break;
      case TrayRowKind::Item:
        parts.items[tray_item_index(row.item)] = add_item(menu, starting_label(row, update));
        break;
      case TrayRowKind::CheckItem: {
        GtkWidget* item = gtk_check_menu_item_new_with_label(std::string(row.label).c_str());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        parts.items[tray_item_index(row.item)] = item;
        break;
      }
    }
  }
  // Set while no activate handler is connected yet (create connects them after build_menu), so
  // this does not count as a click, unlike in refresh where the handler has to be blocked.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(parts.item(TrayItem::StartAtLogin)),
                                 start_at_login);
  // Reconnect is offered only while the link is offline.
  gtk_widget_set_sensitive(parts.item(TrayItem::Reconnect), link.kind == LinkState::Kind::Offline);
  // Enabled by the first Refresh that sees a phone.
  gtk_widget_set_sensitive(parts.item(TrayItem::DisconnectPhone), FALSE);
  gtk_widget_set_sensitive(parts.item(TrayItem::Update), update.enabled);
  gtk_widget_show_all(menu);
}

}  // namespace

// The steps run in order. The library check comes first, so a missing library gives the install
// hint. The bus checks run before any files are written. The Tray exists before signals are
// connected, because each Click needs its pointer. If the indicator cannot be made, returning
// destroys the Tray, and its destructor removes the menu and the icon folder.
std::expected<std::unique_ptr<Tray>, std::string> Tray::create(std::shared_ptr<const UiHost> host) {
  auto api = load_indicator_library();
  if (!api) return std::unexpected(api.error());
  // The indicator reaches the tray over the session bus. Without one GLib
  // would try to launch a bus daemon of its own; there is no tray to show.
  if (!session_bus_known())
    return std::unexpected(
        std::string("cannot create the tray icon: there is no D-Bus session bus to show it on"));

  // A bus address that leads nowhere would only show as the library's
  // warnings; a bus without a tray host shows nothing at all. Either says so.
  if (auto problem = tray_host_problem()) {
    // A fatal problem means no tray at all; otherwise the problem is logged together with the
    // dashboard address, and creation goes on.
    if (problem->fatal) return std::unexpected(std::move(problem->text));
    log_info("{}; the dashboard is at {}", problem->text, host->dashboard_url());
  }

  auto parts = std::make_unique<Parts>();
  parts->host = host;
  parts->api = *api;

  if (auto icons = prepare_icons(*parts); !icons) return std::unexpected(icons.error());
  const LinkState link = host->link();
  build_menu(*parts, *host, link);

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Tray> tray(new Tray(std::move(parts)));
  Parts& p = *tray->parts_;
  for (const TrayRow& row : kTrayMenu) {
    if (!is_tray_item_row(row)) continue;
    // The Click is written before its address is given to GTK; tray.get() stays valid because the
    // Tray is held on the heap by the returned unique_ptr.
    Parts::Click& click = p.clicks[tray_item_index(row.item)];
    click = {tray.get(), row.item};
    gulong id =
        g_signal_connect(p.item(row.item), "activate", G_CALLBACK(on_item_activate), &click);
    // Only this handler's id is kept, because refresh must block it while it sets the check mark.
    if (row.item == TrayItem::StartAtLogin) p.start_at_login_handler = id;
  }

  // The first icon already matches the link state at creation, before any refresh.
  std::string icon = icon_name(icon_colour_for_link(link));
  p.indicator =
      p.api.create(std::string(tray_icon_id()).c_str(), icon.c_str(), kCategoryApplicationStatus);
  if (!p.indicator)
    return std::unexpected(std::string("cannot create the tray icon: no indicator"));
  // Points the library at the private folder, where the PNGs named by icon_name are written.
  p.api.set_theme_path(p.indicator, p.icon_folder.c_str());
  p.api.set_icon(p.indicator, icon.c_str(), "quillBOARD");
  // The indicator protocol has no tooltip; its title is what hosts show on hover.
  p.api.set_title(p.indicator, link_status_text(link).c_str());
  // The indicator is made active and then given the menu that build_menu built.
  p.api.set_status(p.indicator, kStatusActive);
  p.api.set_menu(p.indicator, GTK_MENU(p.menu));
  return tray;
}

Tray::Tray(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Tray::~Tray() {
  // The menu is destroyed and then unreferenced to drop the reference taken by g_object_ref_sink;
  // errors from removing the folder are swallowed through `ec`.
  if (parts_->indicator) g_object_unref(parts_->indicator);
  if (parts_->menu) {
    gtk_widget_destroy(parts_->menu);
    g_object_unref(parts_->menu);
  }
  std::error_code ec;
  std::filesystem::remove_all(parts_->icon_folder, ec);
  // The library stays loaded: GLib types it registered cannot be unloaded.
}

const StatusIcons& Tray::icons() const {
  return parts_->icons;
}

// Re-reads the link, update status and settings from the host on each call; nothing is cached
// between refreshes except the decoded icons.
void Tray::refresh() {
  Parts& p = *parts_;
  LinkState link = p.host->link();
  IconColour colour = icon_colour_for_link(link);
  std::string icon = icon_name(colour);
  std::error_code ec;
  auto file = p.icon_folder / (icon + ".png");
  // A stat error is treated like a missing file, so the picture is written again.
  if (!std::filesystem::exists(file, ec)) {
    // Something removed the runtime folder's content (a logout cleaner, say):
    // write the picture again before pointing the tray at it.
    std::filesystem::create_directories(p.icon_folder, ec);
    if (auto written = write_icon_file(p.icon_folder, colour, p.icons[colour]); !written)
      log_info("cannot update the tray icon: {}", written.error());
  }
  // The icon is set even when rewriting failed; the failure is only logged.
  p.api.set_icon(p.indicator, icon.c_str(), "quillBOARD");

  std::string text = link_status_text(link);
  p.api.set_title(p.indicator, text.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(p.status_line), text.c_str());

  // Reconnect is enabled only while offline, and Disconnect Phone only while the link kind is
  // Phone.
  gtk_widget_set_sensitive(p.item(TrayItem::Reconnect), link.kind == LinkState::Kind::Offline);
  gtk_widget_set_sensitive(p.item(TrayItem::DisconnectPhone), link.kind == LinkState::Kind::Phone);

  UpdateItemLabel update = update_item_label(p.host->update_status());
  gtk_menu_item_set_label(GTK_MENU_ITEM(p.item(TrayItem::Update)), update.text.c_str());
  gtk_widget_set_sensitive(p.item(TrayItem::Update), update.enabled);

  // Setting the check mark activates the item; that must not count as a click.
  bool start_at_login = p.host->settings().start_at_login;
  GtkWidget* check = p.item(TrayItem::StartAtLogin);
  g_signal_handler_block(check, p.start_at_login_handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(check), start_at_login);
  g_signal_handler_unblock(check, p.start_at_login_handler);
}

// The host is shared with run_tray_item, which may hand it to a thread of its own.
void Tray::handle_menu_event(TrayItem item) {
  run_tray_item(parts_->host, item);
}

namespace {

// Each item becomes one host call. Start at Login runs on a detached thread that holds its own
// copy of the shared_ptr, so the host outlives the thread. That thread has its own guard, because
// the outer guard covers only the calling thread. Count has no action.
void run_tray_item_unguarded(const std::shared_ptr<const UiHost>& host, TrayItem item) {
  switch (item) {
    case TrayItem::OpenDashboard:
      host->post_ui(UiEvent::OpenDashboard);
      break;
    case TrayItem::PhonePairing:
      host->post_ui(UiEvent::OpenPairing);
      break;
    case TrayItem::SendSelection:
      host->send_selection();
      break;
    case TrayItem::Reconnect:
      host->send_command(RelayCommand::Reconnect);
      break;
    case TrayItem::DisconnectPhone:
      host->send_command(RelayCommand::DropPhone);
      break;
    case TrayItem::StartAtLogin: {
      std::thread([host] {
        guard_callback("changing start at login", [&] { toggle_start_at_login(*host); });
      }).detach();
      break;
    }
    case TrayItem::Update:
      host->request_update();
      break;
    case TrayItem::Quit:
      log_info("quit requested from the tray menu");
      host->post_ui(UiEvent::Quit);
      break;
    case TrayItem::Count:
      break;
  }
}

}  // namespace

void run_tray_item(const std::shared_ptr<const UiHost>& host, TrayItem item) {
  // Called from GTK's signal: an exception must not reach it.
  guard_callback("a tray menu click", [&] { run_tray_item_unguarded(host, item); });
}

// Flips the stored setting rather than the menu's check mark. On failure it posts Refresh, and
// refresh re-reads the settings and puts the check mark back to the stored value.
void toggle_start_at_login(const UiHost& host) {
  Settings s = host.settings();
  s.start_at_login = !s.start_at_login;
  if (auto result = host.apply_settings(s); !result) {
    log_info("cannot change start at login: {}", result.error());
    host.post_ui(UiEvent::Refresh);
  }
}

}  // namespace qb
