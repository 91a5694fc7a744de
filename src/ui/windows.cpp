#include "ui/windows.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <type_traits>

#include "app/app.hpp"
#include "core/library_symbols.hpp"
#include "core/log.hpp"

namespace qb {
namespace {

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

GdkPixbuf* icon_pixbuf(const StatusIcon& icon) {
  if (icon.rgba.empty()) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.stride));
  g_bytes_unref(bytes);
  return pixbuf;
}

void set_window_icon(GtkWidget* window, const StatusIcon& icon) {
  if (GdkPixbuf* pixbuf = icon_pixbuf(icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
}

// The web engine is loaded when the first window opens, not at start: an
// idle program with only its tray carries none of it (its libraries bring
// some 7 MB of private pages and twice that in clean ones).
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

std::expected<const WebKitApi*, std::string> webkit_api() {
  static std::optional<std::expected<WebKitApi, std::string>> loaded;
  if (!loaded) {
    loaded = []() -> std::expected<WebKitApi, std::string> {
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
    }();
  }
  if (!*loaded) return std::unexpected(loaded->error());
  return &**loaded;
}

WebKitWebView* as_view(GtkWidget* w) {
  return reinterpret_cast<WebKitWebView*>(w);
}

bool private_folder(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::string_view window_title(WindowKind kind) {
  return kind == WindowKind::Pairing ? "quillBOARD \u2014 Phone Pairing" : "quillBOARD";
}

std::string window_url(WindowKind kind, std::uint16_t dashboard_port) {
  std::string url = own_origin(dashboard_port) + "/";
  if (kind == WindowKind::Pairing) url += "pair.html";
  return url;
}

std::filesystem::path web_data_folder() {
  std::filesystem::path base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache && cache[0] == '/') {
    base = cache;
  } else if (home) {
    base = std::filesystem::path(home) / ".cache";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && tmp[0] ? tmp : "/tmp";
  }
  return base / "quillBOARD" / "webkit";
}

std::optional<std::filesystem::path> prepare_web_data_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path program = folder.parent_path();
  std::filesystem::create_directories(program.parent_path(), ec);
  if (!private_folder(program) || !private_folder(folder)) return std::nullopt;
  return folder;
}

bool is_close_message(std::string_view message) {
  return message == "close";
}

void handle_pairing_ipc(const App& app, std::string_view page_uri, std::string_view message) {
  if (!is_close_message(message)) return;
  // Only the program's own pages may close the window: the view may have
  // been sent elsewhere by a link.
  std::string prefix = own_origin(app.dashboard_port()) + "/";
  if (!page_uri.starts_with(prefix)) return;
  app.post_ui(UiEvent::ClosePairing);
}

struct WindowHost::Window {
  WindowHost* host = nullptr;
  const App* app = nullptr;
  std::uint64_t id = 0;
  WindowKind kind = WindowKind::Dashboard;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;

  ~Window() {
    // The web view first, so its web process ends with it; then the window.
    if (view) gtk_widget_destroy(view);
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
  }
};

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer data) {
  auto* w = static_cast<WindowHost::Window*>(data);
  log_info("the {} window cannot load its page: {}", window_title(w->kind),
           error ? error->message : "unknown error");
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<WindowHost::Window*>(data);
  log_info("the {} window's web process ended: {}", window_title(w->kind),
           reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "it crashed");
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<WindowHost::Window*>(data);
  const WebKitApi& api = **webkit_api();  // loaded: its window exists
  JSCValue* value = api.result_value(result);
  if (!value || !api.value_is_string(value)) return;
  char* text = api.value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  const char* uri = api.get_uri(as_view(w->view));
  handle_pairing_ipc(*w->app, uri ? uri : "", message);
}

}  // namespace

WindowHost::WindowHost(std::shared_ptr<App> app, const StatusIcons* icons, const ThemeWatch* theme)
    : app_(std::move(app)), icons_(icons), theme_(theme) {}

WindowHost::~WindowHost() {
  drop_all();
}

GtkWidget* WindowHost::window(WindowKind kind) const {
  auto k = window_kinds_.find(kind);
  if (k == window_kinds_.end()) return nullptr;
  auto w = windows_.find(k->second);
  return w == windows_.end() ? nullptr : w->second->window;
}

void WindowHost::log_open_failure(WindowKind kind, std::string_view error) const {
  log_critical(
      "cannot open the {} window: {}. On Windows this usually means the WebView2 runtime is not "
      "installed, on Linux the webkit2gtk-4.1 package; the dashboard is also reachable at {} in a "
      "browser.",
      window_title(kind), error, app_->dashboard_url());
}

void WindowHost::open(WindowKind kind) {
  if (auto k = window_kinds_.find(kind); k != window_kinds_.end()) {
    if (auto w = windows_.find(k->second); w != windows_.end()) {
      GtkWidget* window = w->second->window;
      gtk_widget_show(window);
      GdkWindow* gdk = gtk_widget_get_window(window);
      bool minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
      if (!minimized && gtk_widget_get_visible(window)) gtk_window_present(GTK_WINDOW(window));
      return;
    }
    window_kinds_.erase(k);
  }

  auto loaded = webkit_api();
  if (!loaded) {
    log_open_failure(kind, "cannot create the WebView: " + loaded.error());
    return;
  }
  const WebKitApi& api = **loaded;

  auto w = std::make_unique<Window>();
  w->host = this;
  w->app = app_.get();
  w->id = next_id_++;
  w->kind = kind;
  bool pairing = kind == WindowKind::Pairing;
  std::uint16_t port = app_->dashboard_port();

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), std::string(window_title(kind)).c_str());
  if (pairing)
    gtk_window_set_default_size(GTK_WINDOW(w->window), 460, 700);
  else
    gtk_window_set_default_size(GTK_WINDOW(w->window), 860, 640);
  if (icons_) set_window_icon(w->window, app_->link_icon(*icons_));

  Rgb bg = theme_ && theme_->prefers_dark() ? kDarkBackground : kLightBackground;
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: rgb({},{},{}); }}", bg.r, bg.g, bg.b);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitWebsiteDataManager* data = nullptr;
  auto folder = web_data_folder();
  if (auto ready = prepare_web_data_folder(folder)) {
    data = api.data_manager_new("base-data-directory", ready->c_str(), "base-cache-directory",
                                ready->c_str(), nullptr);
  } else {
    log_info("web views keep no data on disk: {} is not a private folder", folder.string());
    data = api.data_manager_new_ephemeral();
  }
  w->context = api.context_new(data);
  g_object_unref(data);

  w->content = api.content_manager_new();
  // The scripts go only into the top frame of the program's own pages.
  std::string origin = own_origin(port);
  const char* allow[] = {"http://127.0.0.1/*", nullptr};
  auto add_script = [&](std::string_view source) {
    std::string guarded = for_own_origin(origin, source);
    WebKitUserScript* script =
        api.user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    api.add_script(w->content, script);
    api.user_script_unref(script);
  };
  if (pairing) {
    add_script(kPairingFlagScript);
    std::string signal = fmt::format("script-message-received::{}", kIpcHandler);
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_script_message), w.get());
    api.register_handler(w->content, std::string(kIpcHandler).c_str());
  }
  add_script(kIpcBridgeScript);

  w->view = GTK_WIDGET(g_object_new(api.web_view_get_type(), "web-context", w->context,
                                    "user-content-manager", w->content, nullptr));
  if (!w->view) {
    log_open_failure(kind, "cannot create the WebView: the web engine made no view");
    return;
  }
  GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
  api.set_background_color(as_view(w->view), &rgba);
  gtk_container_add(GTK_CONTAINER(w->window), w->view);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   w.get());
  api.load_uri(as_view(w->view), window_url(kind, port).c_str());
  gtk_widget_show_all(w->window);

  std::uint64_t id = w->id;
  window_kinds_[kind] = id;
  windows_[id] = std::move(w);
  app_->open_windows.store(static_cast<std::uint32_t>(windows_.size()));
  log_info("{} window opened", window_title(kind));
}

void WindowHost::close(WindowKind kind) {
  if (auto k = window_kinds_.find(kind); k != window_kinds_.end()) close_window(k->second);
}

void WindowHost::close_window(std::uint64_t id) {
  auto w = windows_.find(id);
  if (w == windows_.end()) return;
  std::unique_ptr<Window> window = std::move(w->second);
  windows_.erase(w);
  window_kinds_.erase(window->kind);
  app_->open_windows.store(static_cast<std::uint32_t>(windows_.size()));
  log_info("{} window closed", window_title(window->kind));
  window.reset();
  // The web engine frees much of what the window used a moment later; give
  // the freed heap back then, so an idle program is as small as before.
  g_timeout_add_seconds(
      2,
      [](gpointer) {
        ::malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void WindowHost::drop_all() {
  window_kinds_.clear();
  windows_.clear();
}

void WindowHost::refresh_icons() {
  if (!icons_ || windows_.empty()) return;
  StatusIcon icon = app_->link_icon(*icons_);
  for (auto& [id, w] : windows_) set_window_icon(w->window, icon);
}

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowHost::Window*>(data);
  // The close request: the window is destroyed, never hidden.
  w->host->close_window(w->id);
  return TRUE;
}

}  // namespace

}  // namespace qb
