// A stand-in tray host for the tests: owns org.kde.StatusNotifierWatcher on
// the session bus, reports the items that register, and on request reads an
// item's properties and menu (com.canonical.dbusmenu) or clicks a menu item.
//
// Commands on standard input, one a line: "item", "layout", "click <id>".
// Answers on standard output, one JSON object a line.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Introspection data for the watcher interface that main registers at /StatusNotifierWatcher.
// on_method and on_get_property answer its methods and property reads, and the vtable has no
// setter, so every property stays read-only.
const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Session bus connection, set once in main before any callback or command can run.
GDBusConnection* g_bus = nullptr;
// Bus name and object path of the last item that registered. Each registration replaces the
// previous one, and an empty g_item_bus means none has registered yet.
std::string g_item_bus;
std::string g_item_path;

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Flushing after every line lets the reader get each answer as soon as it is written, even when
// stdout is a pipe and would otherwise be fully buffered.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Takes ownership of the error and frees it; a null error prints "?" as its message.
void say_error(std::string_view what, GError* error) {
  say("{\"error\":" + json_text(std::string(what) + ": " + (error ? error->message : "?")) + "}");
  if (error) g_error_free(error);
}

// Every method call gets an empty reply, so RegisterStatusNotifierHost is acknowledged without
// effect; only item registration is recorded and announced.
void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // The argument may be an object path or a bus name. "/org/x/Item" gives the sender's unique
    // name with that path; "org.x.Item" gives that name with the default path
    // "/StatusNotifierItem"; an empty string keeps the sender with the default path.
    g_item_bus = sender;
    g_item_path = service[0] == '/' ? service : "/StatusNotifierItem";
    if (service[0] != '/' && service[0] != '\0') g_item_bus = service;
    say("{\"event\":\"registered\",\"bus\":" + json_text(g_item_bus) +
        ",\"path\":" + json_text(g_item_path) + "}");
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Names other than the two answered first fall through to the item list. It holds at most one
// entry, bus name and path joined such as ":1.42/StatusNotifierItem", or none before any
// registration.
GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                          GError**, gpointer) {
  std::string_view n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  if (!g_item_bus.empty()) g_variant_builder_add(&b, "s", (g_item_bus + g_item_path).c_str());
  return g_variant_builder_end(&b);
}

// Reads one StatusNotifierItem property of the registered item through the Properties interface
// and returns the unboxed value, which the caller must unref. Any failure of the call yields
// nullptr and its error is dropped.
GVariant* item_property(const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_bus, g_item_bus.c_str(), g_item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Gives the property as JSON: a string or object path becomes a quoted string, and a failed read
// or any other type becomes null.
std::string property_text(const char* name) {
  GVariant* v = item_property(name);
  if (!v) return "null";
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? json_text(g_variant_get_string(v, nullptr))
                        : "null";
  g_variant_unref(v);
  return out;
}

// Six blocking property reads, one after another, assembled into a single JSON line.
void report_item() {
  say(std::string("{\"id\":") + property_text("Id") + ",\"title\":" + property_text("Title") +
      ",\"iconName\":" + property_text("IconName") +
      ",\"iconThemePath\":" + property_text("IconThemePath") +
      ",\"menu\":" + property_text("Menu") + ",\"status\":" + property_text("Status") + "}");
}

// Empty when the Menu property cannot be read.
std::string menu_path() {
  GVariant* v = item_property("Menu");
  if (!v) return {};
  std::string path = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return path;
}

void report_layout() {
  std::string path = menu_path();
  GError* error = nullptr;
  const char* none[] = {nullptr};
  // Asks for the whole tree from the root: parent id 0, depth -1, and an empty name list (the
  // null-terminated none array) for all properties.
  GVariant* reply =
      g_dbus_connection_call_sync(g_bus, g_item_bus.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii^as)", 0, -1, none), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return say_error("GetLayout", error);
  // The reply is (u(ia{sv}av)); child 1 is the root node, and its child 2 holds the top-level
  // entries, each boxed in a variant.
  GVariant* layout = g_variant_get_child_value(reply, 1);  // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::string out = "{\"items\":[";
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    // Only the top-level entries are reported; their own children are read to match the type and
    // then released.
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
    auto str = [&](const char* key) -> std::string {
      GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_STRING);
      if (!v) return "null";
      std::string s = json_text(g_variant_get_string(v, nullptr));
      g_variant_unref(v);
      return s;
    };
    // A missing enabled or visible flag counts as true, while a missing string property or
    // toggle-state is reported as null.
    auto flag = [&](const char* key, bool fallback) -> std::string {
      GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_BOOLEAN);
      bool value = v ? g_variant_get_boolean(v) : fallback;
      if (v) g_variant_unref(v);
      return value ? "true" : "false";
    };
    GVariant* ts = g_variant_lookup_value(props, "toggle-state", G_VARIANT_TYPE_INT32);
    std::string toggle_state = ts ? std::to_string(g_variant_get_int32(ts)) : "null";
    if (ts) g_variant_unref(ts);
    if (i) out += ",";
    out += "{\"id\":" + std::to_string(id) + ",\"type\":" + str("type") +
           ",\"label\":" + str("label") + ",\"enabled\":" + flag("enabled", true) +
           ",\"visible\":" + flag("visible", true) + ",\"toggleType\":" + str("toggle-type") +
           ",\"toggleState\":" + toggle_state + "}";
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  out += "]}";
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  say(out);
}

// Sends the dbusmenu "clicked" event with an int32 0 payload and timestamp 0, and reports the
// click only after the item replied.
void click(int id) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_bus, g_item_bus.c_str(), menu_path().c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return say_error("Event", error);
  g_variant_unref(reply);
  say("{\"event\":\"clicked\",\"id\":" + std::to_string(id) + "}");
}

// Called by the watch set up in main when input is readable or the pipe hung up.
gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  // End of input or a read error stops the main loop, so main returns and the process exits.
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  std::string command(line ? line : "");
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  // Until an item registers, every command answers with this error, whatever the command is.
  if (g_item_bus.empty()) {
    say("{\"error\":\"no item registered\"}");
  } else if (command == "item") {
    report_item();
  } else if (command == "layout") {
    report_layout();
  } else if (command.starts_with("click ")) {
    click(std::stoi(command.substr(6)));
  } else {
    say("{\"error\":\"unknown command\"}");
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    say_error("session bus", error);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // The object is registered before the name is requested, so a client that sees the name owned
  // can already call it.
  static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
  g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!owned) {
    say_error("RequestName", error);
    return 1;
  }
  g_variant_unref(owned);
  // Printed only after RequestName has succeeded.
  say("{\"event\":\"ready\"}");

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  // HUP is watched along with IN so that a closed stdin still wakes on_stdin, which then sees EOF
  // and quits.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
