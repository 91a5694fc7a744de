// A tiny GTK window with one entry: the paste target of the X11 tests.
//
// Standard output, one line each:
//   "ready <xid>"           the window is mapped and has the keyboard focus
//   "text <hex>"            the entry's text changed (hex of its UTF-8 bytes)
//   "image <w> <h> <hash>"  Ctrl+V found an image on the clipboard (FNV-1a 64
//                           of its RGBA rows, no padding)
//   "image none"            Ctrl+V found no image
// Standard input: "clear" empties the entry, "quit" ends the program.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

GtkWidget* entry = nullptr;
bool announced = false;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string hex(const char* text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char* p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void on_changed(GtkEditable*, gpointer) {
  say("text " + hex(gtk_entry_get_text(GTK_ENTRY(entry))));
}

void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer) {
  if (!pixbuf) return say("image none");
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](std::uint8_t b) {
    hash ^= b;
    hash *= 1099511628211ull;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      mix(p[0]);
      mix(p[1]);
      mix(p[2]);
      mix(channels == 4 ? p[3] : 255);
    }
  }
  char line[96];
  std::snprintf(line, sizeof line, "image %d %d %016llx", w, h,
                static_cast<unsigned long long>(hash));
  say(line);
}

gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer) {
  if ((ev->state & GDK_CONTROL_MASK) && (ev->keyval == GDK_KEY_v || ev->keyval == GDK_KEY_V)) {
    gtk_clipboard_request_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_image, nullptr);
  }
  return FALSE;  // the entry pastes text as usual
}

gboolean on_focus_in(GtkWidget* window, GdkEventFocus*, gpointer) {
  if (!announced) {
    announced = true;
    say("ready " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  }
  return FALSE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  // No window manager runs: take the focus directly.
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  return FALSE;
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  if (std::strncmp(line, "clear", 5) == 0) gtk_entry_set_text(GTK_ENTRY(entry), "");
  if (std::strncmp(line, "quit", 4) == 0) gtk_main_quit();
  g_free(line);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
