#include "dashboard/dashboard_pages.hpp"

#include <array>
#include <utility>

namespace qb {
namespace {

// Stand-ins until the web build embeds the real pages: each names itself and
// points at the API, so the windows and a browser show something useful.
constexpr std::string_view kIndexPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>quillBOARD</title></head><body><h1>quillBOARD</h1>"
    "<p>Use your phone as a text and image input device for this PC.</p>"
    "<p><a href=\"pair.html\">Show pairing code</a> &middot; "
    "<a href=\"api/info\">Status</a></p></body></html>\n";

constexpr std::string_view kPairPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>quillBOARD \xE2\x80\x94 Phone Pairing</title></head><body>"
    "<h1>Scan with your phone</h1>"
    "<p><img alt=\"Pairing QR code\" width=\"280\" height=\"280\" "
    "src=\"api/qrcodeConnect\"></p>"
    "<p><a href=\"index.html\">Back to dashboard</a></p></body></html>\n";

constexpr std::array kPages{
    DashboardPage{"index.html", kIndexPage},
    DashboardPage{"pair.html", kPairPage},
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"json", "application/json"},
}};

}  // namespace

std::span<const DashboardPage> dashboard_pages() {
  return kPages;
}

std::string_view page_content_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& [e, type] : kContentTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace qb
