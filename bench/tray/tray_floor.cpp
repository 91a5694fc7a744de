// The floor for the program's idle cost: a bare GTK program with the same
// tray library, the same menu (twelve items, the check item, three
// separators) and a loopback listener, and nothing else.
//   tray_floor PORT
#include <arpa/inet.h>
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using IndicatorNewFn = GObject* (*)(const char*, const char*, int);
using IndicatorSetStatusFn = void (*)(GObject*, int);
using IndicatorSetMenuFn = void (*)(GObject*, GtkMenu*);
using IndicatorSetTitleFn = void (*)(GObject*, const char*);

// Appends a labelled item at the menu's end, so menu order is call order, and returns it to be
// greyed out or connected.
GtkWidget* add_item(GtkWidget* menu, const char* label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void on_quit(GtkMenuItem*, gpointer) {
  gtk_main_quit();
}

// Accepts one pending connection and closes it at once; a failed accept is ignored, and
// G_SOURCE_CONTINUE keeps the watch for the next one.
gboolean on_accept(gint fd, GIOCondition, gpointer) {
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) ::close(c);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Exits with 2 on a wrong argument count and 1 on any setup failure; ready is printed only once
// listener, menu and indicator are in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_floor PORT\n");
    return 2;
  }
  ::setenv("GDK_GL", "disable", 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Through atoi and the uint16_t cast, text that is no number gives port 0, which bind takes as
  // any free port, and 65536 wraps to 0 too.
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  // Watched on the default main context, so accepts run on the GTK loop once gtk_main starts.
  g_unix_fd_add(fd, G_IO_IN, on_accept, nullptr);

  // The tray library is loaded at run time and its entry points cast to the signatures above; a
  // missing library or symbol ends with 1.
  void* lib = ::dlopen("libayatana-appindicator3.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return 1;
  auto create = reinterpret_cast<IndicatorNewFn>(::dlsym(lib, "app_indicator_new"));
  auto set_status =
      reinterpret_cast<IndicatorSetStatusFn>(::dlsym(lib, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<IndicatorSetMenuFn>(::dlsym(lib, "app_indicator_set_menu"));
  auto set_title = reinterpret_cast<IndicatorSetTitleFn>(::dlsym(lib, "app_indicator_set_title"));
  if (!create || !set_status || !set_menu || !set_title) return 1;

  GtkWidget* menu = gtk_menu_new();
  gtk_widget_set_sensitive(add_item(menu, "quillBOARD \u2014 offline"), FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, "Open Dashboard");
  add_item(menu, "Phone Pairing\u2026");
  add_item(menu, "Send Selection to Phone (Ctrl+Alt+Shift+C)");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, "Reconnect");
  gtk_widget_set_sensitive(add_item(menu, "Disconnect Phone"), FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* check = gtk_check_menu_item_new_with_label("Start at Login");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), check);
  add_item(menu, "Check for Updates\u2026");
  g_signal_connect(add_item(menu, "Quit quillBOARD"), "activate", G_CALLBACK(on_quit), nullptr);
  gtk_widget_show_all(menu);

  GObject* indicator = create("quillboard-floor", "dialog-information", 0);
  set_title(indicator, "quillBOARD \u2014 offline");
  set_status(indicator, 1);
  set_menu(indicator, GTK_MENU(menu));
  // Flushed at once, since stdout to a pipe is fully buffered and a reader waiting for this line
  // would otherwise not see it.
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
