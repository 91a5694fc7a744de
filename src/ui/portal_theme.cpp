// The desktop's light or dark preference from the settings portal.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ui/callback_guard.hpp"
#include "ui/windows.hpp"

namespace qb {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourScheme = "color-scheme";
constexpr int kCallTimeoutMs = 2000;

// True when the value (possibly wrapped in variants) is 1, "prefer dark".
bool is_prefer_dark(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  for (int depth = 0; depth < 4 && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  bool dark = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(v) == 1;
  g_variant_unref(v);
  return dark;
}

class PortalTheme final : public ThemeWatch {
 public:
  PortalTheme() : cancel_(g_cancellable_new()) {
    g_bus_get(G_BUS_TYPE_SESSION, cancel_, on_bus, this);
  }
  ~PortalTheme() override {
    g_cancellable_cancel(cancel_);
    if (bus_) {
      if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_object_unref(bus_);
    }
    g_object_unref(cancel_);
  }
  bool prefers_dark() const override { return dark_; }
  void on_change(std::function<void()> callback) override { changed_ = std::move(callback); }

 private:
  void set_dark(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    if (changed_) guard_callback("following the desktop's colour scheme", [this] { changed_(); });
  }

  static void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(res, &error);
    if (!bus) {
      // Cancelled (the watch is gone) or no bus: light it is.
      g_error_free(error);
      return;
    }
    auto* self = static_cast<PortalTheme*>(data);
    self->bus_ = bus;
    self->subscription_ = g_dbus_connection_signal_subscribe(
        bus, kPortal, kSettings, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE, on_changed, self, nullptr);
    // A portal that is not running is not started for this: no answer is light.
    g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "ReadOne",
                           g_variant_new("(ss)", kAppearance, kColourScheme), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, self->cancel_, on_read,
                           self);
  }

  static void on_read(GObject* source, GAsyncResult* res, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (!reply) {
      bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      bool unknown_method = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
      g_error_free(error);
      if (cancelled) return;
      auto* self = static_cast<PortalTheme*>(data);
      if (unknown_method && !self->tried_read_) {
        // Portals before version 2 have only Read.
        self->tried_read_ = true;
        g_dbus_connection_call(self->bus_, kPortal, kPortalPath, kSettings, "Read",
                               g_variant_new("(ss)", kAppearance, kColourScheme), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, self->cancel_,
                               on_read, self);
      }
      return;
    }
    auto* self = static_cast<PortalTheme*>(data);
    if (g_variant_n_children(reply) == 1) {
      GVariant* value = g_variant_get_child_value(reply, 0);
      self->set_dark(is_prefer_dark(value));
      g_variant_unref(value);
    }
    g_variant_unref(reply);
  }

  static void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant* params, gpointer data) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (std::string_view(ns) == kAppearance && std::string_view(key) == kColourScheme)
      static_cast<PortalTheme*>(data)->set_dark(is_prefer_dark(value));
    g_variant_unref(value);
  }

  GCancellable* cancel_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  bool tried_read_ = false;
  bool dark_ = false;
  std::function<void()> changed_;
};

class LightTheme final : public ThemeWatch {
 public:
  bool prefers_dark() const override { return false; }
};

}  // namespace

bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && runtime[0] == '/' &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

std::unique_ptr<ThemeWatch> watch_portal_theme() {
  if (!session_bus_known()) return std::make_unique<LightTheme>();
  return std::make_unique<PortalTheme>();
}

}  // namespace qb
