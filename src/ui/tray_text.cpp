/*
 * Turns program state into the tray's words and pictures: the link state into status text, the
 * update status into the update item's label and enabled flag, icon colours into words, and the
 * built-in ICO files into RGBA StatusIcon buffers. decode_status_icon checks the ICO header itself
 * before gdk-pixbuf sees the bytes, then copies the pixels into a tight four-bytes-per-pixel
 * layout that tray.cpp wraps directly when it writes the PNG files.
 */
#include "ui/tray_text.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

#include "core/version.hpp"
#include "selection/hotkey.hpp"

namespace qb {

std::string_view tray_icon_id() {
  return kTrayIconId;
}

// Connecting with attempt 3 gives "quillBOARD — connecting (attempt 3)", and Offline appends
// link.reason. The return after the switch covers a value outside the enum.
std::string link_status_text(const LinkState& link) {
  switch (link.kind) {
    case LinkState::Kind::Starting:
      return "quillBOARD \u2014 starting";
    case LinkState::Kind::Connecting:
      return fmt::format("quillBOARD \u2014 connecting (attempt {})", link.attempt);
    case LinkState::Kind::Relay:
      return "quillBOARD \u2014 ready to pair";
    case LinkState::Kind::Phone:
      return "quillBOARD \u2014 phone connected";
    case LinkState::Kind::Offline:
      return fmt::format("quillBOARD \u2014 offline: {}", link.reason);
  }
  return "quillBOARD \u2014 starting";
}

const StatusIcon& tray_icon_for_link(const StatusIcons& icons, const LinkState& link) {
  return icons[icon_colour_for_link(link)];
}

// The flag is false while checking, when updates are off and while restarting, so the item cannot
// be clicked in those states.
UpdateItemLabel update_item_label(const UpdateStatus& status) {
  using K = UpdateStatus::Kind;
  switch (status.kind) {
    case K::Idle:
      return {"Check for Updates\u2026", true};
    case K::Checking:
      return {"Checking for Updates\u2026", false};
    case K::UpToDate:
      return {fmt::format("Up to Date (v{}) \u2014 Check Again", kVersion), true};
    case K::Failed:
      return {"Update Check Failed \u2014 Try Again", true};
    case K::Off:
      return {"Updates Are Off for This Copy", false};
    case K::Staged:
      return {fmt::format("Restart to Update to v{}", status.version), true};
    case K::Restarting:
      return {fmt::format("Restarting into v{}\u2026", status.version), false};
  }
  return {"Check for Updates\u2026", true};
}

std::string send_selection_label() {
  return fmt::format("Send Selection to Phone ({})", send_selection_hotkey.text());
}

// Used in the tray's file and icon names ("quillboard-orange") and in decode errors
// ("tray-orange.ico"); a value outside the enum gives "grey".
std::string_view icon_colour_word(IconColour colour) {
  switch (colour) {
    case IconColour::Grey:
      return "grey";
    case IconColour::Red:
      return "red";
    case IconColour::Orange:
      return "orange";
    case IconColour::Green:
      return "green";
  }
  return "grey";
}

namespace {

// The deleter lets the loader be unreferenced on every return path of decode_status_icon.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

}  // namespace

std::expected<StatusIcon, std::string> decode_status_icon(std::string_view colour_word,
                                                          std::span<const unsigned char> ico) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(
      gdk_pixbuf_loader_new_with_type("ico", &error));
  // The GError's message is preferred over the fallback text, and the GError is freed once its
  // text has been copied.
  auto fail = [&](std::string_view what) {
    std::string text = error ? error->message : std::string(what);
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("tray-{}.ico will not decode: {}", colour_word, text));
  };
  if (!loader) return fail("no ICO decoder");
  // The decoder takes a cut-off file for a picture with holes; the directory
  // says how long the image is, so check that it is all there first.
  auto le = [&ico](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | ico[at + static_cast<std::size_t>(i)];
    return v;
  };
  // 22 bytes is the 6-byte ICO header plus one 16-byte directory entry. The header must have
  // reserved 0, type 1 and at least one image.
  if (ico.size() < 22 || le(0, 2) != 0 || le(2, 2) != 1 || le(4, 2) == 0)
    return fail("not an icon file");
  // The first entry's image size (offset 14) and data offset (offset 18) are summed in 64 bits so
  // large values cannot wrap. For example, 1000 bytes at offset 22 need a file of at least 1022
  // bytes, and a size of 0 is refused.
  if (std::uint64_t{le(14, 4)} + le(18, 4) > ico.size() || le(14, 4) == 0)
    return fail("the file is cut off");
  // After a failed write the loader is still closed, with its error ignored, so the write's own
  // error is the one reported.
  if (!gdk_pixbuf_loader_write(loader.get(), ico.data(), ico.size(), &error)) {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return fail("bad data");
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &error)) return fail("bad data");
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return fail("no picture");

  int width = gdk_pixbuf_get_width(pixbuf);
  int height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  int src_stride = gdk_pixbuf_get_rowstride(pixbuf);
  auto unusable = [&](std::string_view why) {
    return std::unexpected(
        fmt::format("tray-{}.ico is not a usable window icon: {}", colour_word, why));
  };
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4))
    return unusable("not 8-bit RGB or RGBA");
  // Sizes from 1 to 256 pixels per side are accepted.
  if (width <= 0 || height <= 0 || width > 256 || height > 256) return unusable("bad size");

  StatusIcon icon;
  icon.width = static_cast<std::uint32_t>(width);
  icon.height = static_cast<std::uint32_t>(height);
  // The output rows are packed tightly: a 32-pixel-wide icon gives 128 bytes per row. The source
  // rowstride may include padding, so rows are copied one by one using src_stride.
  icon.stride = icon.width * 4;
  icon.rgba.resize(static_cast<std::size_t>(icon.stride) * icon.height);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    const guchar* row = src + static_cast<std::ptrdiff_t>(y) * src_stride;
    std::uint8_t* out = icon.rgba.data() + static_cast<std::size_t>(y) * icon.stride;
    for (int x = 0; x < width; ++x) {
      out[4 * x + 0] = row[channels * x + 0];
      out[4 * x + 1] = row[channels * x + 1];
      out[4 * x + 2] = row[channels * x + 2];
      // RGB sources get an alpha of 255, so every pixel is opaque.
      out[4 * x + 3] = channels == 4 ? row[channels * x + 3] : 255;
    }
  }
  return icon;
}

}  // namespace qb
