#include "ui/window_child.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/library_symbols.hpp"
#include "ui/status_icon_files.hpp"
#include "ui/tray_text.hpp"
#include "ui/window_protocol.hpp"
#include "ui/windows.hpp"

namespace qb {
namespace {

constexpr int kParentFd = 3;
// A parent that takes no line for this long is gone or stuck.
constexpr int kWriteDeadlineMs = 5000;

constexpr std::string_view kIpcHandler = "quillboardIpc";
constexpr std::string_view kPairingFlagScript = "window.quillboardPairingWindow = true;";
// Gives the page `window.ipc.postMessage(text)`; it reaches the window's
// handler only where the window has one (the pairing window).
constexpr std::string_view kIpcBridgeScript =
    "(function () {"
    "  var h = window.webkit && window.webkit.messageHandlers &&"
    "          window.webkit.messageHandlers.quillboardIpc;"
    "  var ipc = Object.freeze({ postMessage: function (m) { if (h) h.postMessage(String(m)); } });"
    "  Object.defineProperty(window, 'ipc', { value: ipc, writable: false, configurable: false });"
    "})();";

// The injection's URL patterns cannot name a port, so each script checks the
// page's origin itself before it does anything.
std::string for_own_origin(std::string_view origin, std::string_view script) {
  return fmt::format("if (window.location.origin === '{}') {{ {} }}", origin, script);
}

struct Rgb {
  int r, g, b;
};
constexpr Rgb kDarkBackground{20, 23, 27};
constexpr Rgb kLightBackground{246, 247, 249};

std::string own_origin(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// The web engine, bound at run time: the program's binary does not link it,
// so the tray process never maps it.
struct WebKitApi {
  decltype(&webkit_web_view_get_type) web_view_get_type;
  decltype(&webkit_website_data_manager_new) data_manager_new;
  decltype(&webkit_website_data_manager_new_ephemeral) data_manager_new_ephemeral;
  decltype(&webkit_web_context_new_with_website_data_manager) context_new;
  decltype(&webkit_user_content_manager_new) content_manager_new;
  decltype(&webkit_user_script_new) user_script_new;
  decltype(&webkit_user_content_manager_add_script) add_script;
  decltype(&webkit_user_script_unref) user_script_unref;
  decltype(&webkit_user_content_manager_register_script_message_handler) register_handler;
  decltype(&webkit_web_view_set_background_color) set_background_color;
  decltype(&webkit_web_view_load_uri) load_uri;
  decltype(&webkit_web_view_get_uri) get_uri;
  decltype(&webkit_javascript_result_get_js_value) result_value;
  decltype(&jsc_value_is_string) value_is_string;
  decltype(&jsc_value_to_string) value_to_string;
};

std::expected<WebKitApi, std::string> load_webkit() {
  // Never closed: the types it registers with GLib cannot be unloaded.
  void* lib = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why ? why : "libwebkit2gtk-4.1.so.0 will not load"));
  }
  WebKitApi api{};
  LibrarySymbols symbols(lib);
  const auto bind = [&](auto& fn, const char* name) { symbols.bind(fn, name); };
  bind(api.web_view_get_type, "webkit_web_view_get_type");
  bind(api.data_manager_new, "webkit_website_data_manager_new");
  bind(api.data_manager_new_ephemeral, "webkit_website_data_manager_new_ephemeral");
  bind(api.context_new, "webkit_web_context_new_with_website_data_manager");
  bind(api.content_manager_new, "webkit_user_content_manager_new");
  bind(api.user_script_new, "webkit_user_script_new");
  bind(api.add_script, "webkit_user_content_manager_add_script");
  bind(api.user_script_unref, "webkit_user_script_unref");
  bind(api.register_handler, "webkit_user_content_manager_register_script_message_handler");
  bind(api.set_background_color, "webkit_web_view_set_background_color");
  bind(api.load_uri, "webkit_web_view_load_uri");
  bind(api.get_uri, "webkit_web_view_get_uri");
  bind(api.result_value, "webkit_javascript_result_get_js_value");
  bind(api.value_is_string, "jsc_value_is_string");
  bind(api.value_to_string, "jsc_value_to_string");
  if (const char* missing = symbols.missing())
    return std::unexpected(std::string("the web engine lacks ") + missing);
  return api;
}

WebKitWebView* as_view(GtkWidget* w) {
  return reinterpret_cast<WebKitWebView*>(w);
}

// The one window of this process and what it needs.
struct Child {
  WebKitApi api{};
  WindowKind kind = WindowKind::Dashboard;
  std::uint16_t port = 0;
  bool dark = false;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  GtkCssProvider* css = nullptr;
  LineReader lines;
};

Child& child() {
  static Child* c = new Child;  // lives until the process ends
  return *c;
}

// One line to the parent; a parent that does not take it in time is gone.
void send_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(kParentFd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{kParentFd, POLLOUT, 0};
      if (::poll(&p, 1, kWriteDeadlineMs) > 0) continue;
    }
    std::_Exit(1);
  }
}

void send_log(std::string_view text) {
  // The parent escapes what it logs; a line feed would only end the line early.
  std::string line = "log ";
  for (char c : text.substr(0, kMaxWindowLine - 8)) line += c == '\n' ? ' ' : c;
  send_line(line);
}

// Ends the process: the web view first, so its web process ends with it.
[[noreturn]] void finish(int code) {
  Child& c = child();
  if (c.view) gtk_widget_destroy(c.view);
  if (c.window) gtk_widget_destroy(c.window);
  gdk_display_flush(gdk_display_get_default());
  std::_Exit(code);
}

void set_icon(std::string_view word) {
  for (IconColour colour :
       {IconColour::Grey, IconColour::Red, IconColour::Orange, IconColour::Green}) {
    if (icon_colour_word(colour) != word) continue;
    auto icon = decode_status_icon(word, status_icon_file(colour));
    if (!icon) return;
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                  static_cast<int>(icon->height), static_cast<int>(icon->stride));
    g_bytes_unref(bytes);
    if (pixbuf) {
      gtk_window_set_icon(GTK_WINDOW(child().window), pixbuf);
      g_object_unref(pixbuf);
    }
    return;
  }
}

// The desktop's scheme for the page (its prefers-color-scheme follows the
// toolkit's dark preference) and for what shows before the page paints.
void apply_theme(bool dark) {
  Child& c = child();
  c.dark = dark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
               nullptr);
  Rgb bg = dark ? kDarkBackground : kLightBackground;
  std::string rule = fmt::format("window {{ background-color: rgb({},{},{}); }}", bg.r, bg.g, bg.b);
  gtk_css_provider_load_from_data(c.css, rule.c_str(), -1, nullptr);
  if (c.view) {
    GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
    c.api.set_background_color(as_view(c.view), &rgba);
  }
}

void raise_window() {
  GtkWidget* window = child().window;
  gtk_widget_show(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  bool minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  if (!minimized && gtk_widget_get_visible(window)) gtk_window_present(GTK_WINDOW(window));
}

void handle_parent_line(std::string_view line) {
  auto [word, rest] = split_window_line(line);
  if (word == "raise") {
    raise_window();
  } else if (word == "icon") {
    set_icon(rest);
  } else if (word == "theme") {
    apply_theme(rest == "dark");
  }
}

gboolean on_parent_readable(gint fd, GIOCondition, gpointer) {
  Child& c = child();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      c.lines.append(std::string_view(buf, static_cast<std::size_t>(n)));
      while (auto line = c.lines.next()) handle_parent_line(*line);
      if (c.lines.overflowed()) finish(1);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    // The end of the stream: the program closed the window, or it is gone.
    finish(0);
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  // The program decides: it forgets the window and then closes it here.
  send_line("close-request");
  return TRUE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer) {
  send_log(fmt::format("the {} window cannot load its page: {}", window_title(child().kind),
                       error ? error->message : "unknown error"));
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  send_log(fmt::format(
      "the {} window's web process ended: {}", window_title(child().kind),
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "it crashed"));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  Child& c = child();
  JSCValue* value = c.api.result_value(result);
  if (!value || !c.api.value_is_string(value)) return;
  char* text = c.api.value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  const char* uri = c.api.get_uri(as_view(c.view));
  if (auto line = ipc_line(uri ? uri : "", message)) send_line(*line);
}

// Builds the window and its web view and starts loading the page.
std::expected<void, std::string> create_window(std::string_view icon_word) {
  Child& c = child();
  auto loaded = load_webkit();
  if (!loaded) return std::unexpected("cannot create the WebView: " + loaded.error());
  c.api = *loaded;
  const WebKitApi& api = c.api;
  bool pairing = c.kind == WindowKind::Pairing;

  c.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(c.window), std::string(window_title(c.kind)).c_str());
  if (pairing)
    gtk_window_set_default_size(GTK_WINDOW(c.window), 460, 700);
  else
    gtk_window_set_default_size(GTK_WINDOW(c.window), 860, 640);
  if (icon_word != "none") set_icon(icon_word);

  c.css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(c.window), GTK_STYLE_PROVIDER(c.css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  apply_theme(c.dark);

  WebKitWebsiteDataManager* data = nullptr;
  auto folder = web_data_folder();
  if (auto ready = prepare_web_data_folder(folder)) {
    data = api.data_manager_new("base-data-directory", ready->c_str(), "base-cache-directory",
                                ready->c_str(), nullptr);
  } else {
    send_log(
        fmt::format("web views keep no data on disk: {} is not a private folder", folder.string()));
    data = api.data_manager_new_ephemeral();
  }
  WebKitWebContext* context = api.context_new(data);
  g_object_unref(data);

  WebKitUserContentManager* content = api.content_manager_new();
  // The scripts go only into the top frame of the program's own pages.
  std::string origin = own_origin(c.port);
  const char* allow[] = {"http://127.0.0.1/*", nullptr};
  auto add_script = [&](std::string_view source) {
    std::string guarded = for_own_origin(origin, source);
    WebKitUserScript* script =
        api.user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    api.add_script(content, script);
    api.user_script_unref(script);
  };
  if (pairing) {
    add_script(kPairingFlagScript);
    std::string signal = fmt::format("script-message-received::{}", kIpcHandler);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), nullptr);
    api.register_handler(content, std::string(kIpcHandler).c_str());
  }
  add_script(kIpcBridgeScript);

  c.view = GTK_WIDGET(g_object_new(api.web_view_get_type(), "web-context", context,
                                   "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  if (!c.view)
    return std::unexpected(std::string("cannot create the WebView: the web engine made no view"));
  apply_theme(c.dark);
  gtk_container_add(GTK_CONTAINER(c.window), c.view);
  g_signal_connect(c.window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(c.view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(c.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   nullptr);
  api.load_uri(as_view(c.view), window_url(c.kind, c.port).c_str());
  gtk_widget_show_all(c.window);
  return {};
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void run_window_child(int argc, char** argv) {
  // Ends with the program: a signal when it dies, the end of the socket when
  // it closes the window.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 7) std::_Exit(2);
  auto kind = window_kind_from_word(argv[2]);
  auto port = number<std::uint16_t>(argv[3]);
  std::string_view theme = argv[4];
  std::string_view icon = argv[5];
  auto parent = number<pid_t>(argv[6]);
  if (!kind || !port || !parent || (theme != "dark" && theme != "light")) std::_Exit(2);
  // The parent may have died before the death signal was asked for.
  if (::getppid() != *parent) std::_Exit(1);
  // Our end of the socket must not reach the web engine's own processes.
  if (::fcntl(kParentFd, F_SETFD, FD_CLOEXEC) != 0) std::_Exit(2);
  ::fcntl(kParentFd, F_SETFL, ::fcntl(kParentFd, F_GETFL) | O_NONBLOCK);

  // The window needs no GL; the web engine draws without it too.
  ::setenv("GDK_GL", "disable", 0);
  Child& c = child();
  c.kind = *kind;
  c.port = *port;
  c.dark = theme == "dark";
  if (!gtk_init_check(nullptr, nullptr)) {
    send_line("failed no usable X11 display");
    std::_Exit(1);
  }
  if (auto made = create_window(icon); !made) {
    send_line("failed " + made.error());
    finish(1);
  }
  // The window exists on the X server before the program says it opened
  // (a round trip: the server has handled every request made so far).
  gdk_display_sync(gdk_display_get_default());
  send_line("opened");
  g_unix_fd_add(kParentFd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                on_parent_readable, nullptr);
  gtk_main();
  finish(0);
}

}  // namespace qb
