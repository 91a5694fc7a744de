// Whether the tray icon can show: the session bus and its tray host, asked of
// a dbus-daemon of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "support/temp_env.hpp"
#include "ui/tray.hpp"

namespace qb {
namespace {

// A session bus for this test alone, ended by its pid.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char line[1024];
    if (std::fgets(line, sizeof line, out)) address_ = trimmed(line);
    if (std::fgets(line, sizeof line, out)) pid_ = std::stoi(trimmed(line));
    ::pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  bool up() const { return !address_.empty() && pid_ > 0; }

 private:
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string address_;
  int pid_ = 0;
};

TEST(TrayHost, EachMissingPieceHasItsLine) {
  test::TempDir dir;
  test::ScopedEnv env;

  // An address that leads nowhere: no tray, and the line says why.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  auto problem = tray_host_problem();
  ASSERT_TRUE(problem.has_value());
  EXPECT_TRUE(problem->fatal);
  EXPECT_TRUE(problem->text.starts_with(
      "cannot create the tray icon: cannot reach the D-Bus session bus: "))
      << problem->text;

  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());

  // A bus without a tray host (a default GNOME): the icon is made, the line
  // tells the user.
  problem = tray_host_problem();
  ASSERT_TRUE(problem.has_value());
  EXPECT_FALSE(problem->fatal);
  EXPECT_EQ(problem->text,
            "the session bus has no tray host (org.kde.StatusNotifierWatcher), so the tray icon "
            "may not show (a default GNOME needs an extension for tray icons)");

  // A tray host on the bus: nothing to say.
  GError* error = nullptr;
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(host, nullptr) << (error ? error->message : "");
  GVariant* reply = g_dbus_connection_call_sync(
      host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kStatusNotifierWatcher, 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_unref(reply);
  EXPECT_FALSE(tray_host_problem().has_value());

  // The process's shared connection must outlive the daemon quietly: by
  // default its loss would end the test program.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  g_object_unref(host);
}

}  // namespace
}  // namespace qb
