/*
 * Serves the pages embedded at build time. A static table pairs each name with its bytes, policies
 * are looked up by exact name, and content types come from the extension after the last dot.
 */
#include "dashboard/dashboard_pages.hpp"

#include <array>
#include <utility>

namespace qb {
namespace embedded {
// The built pages of web/dashboard, embedded at build time.
std::string_view dashboard_index_html();
std::string_view dashboard_pair_html();
std::string_view dashboard_favicon_ico();
}  // namespace embedded

namespace {

// The function-local static is built once, on the first call. The span from dashboard_pages()
// points into it, so it stays valid for the rest of the program.
const std::array<DashboardPage, 3>& pages() {
  // The browser asks for the icon by itself; it is the tray's "phone
  // connected" picture.
  static const std::array<DashboardPage, 3> table{
      DashboardPage{"index.html", embedded::dashboard_index_html()},
      DashboardPage{"pair.html", embedded::dashboard_pair_html()},
      DashboardPage{"favicon.ico", embedded::dashboard_favicon_ico()},
  };
  return table;
}

// Searched front to back, and the first exact match wins.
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
  return pages();
}

namespace embedded {
std::string_view dashboard_index_csp();
std::string_view dashboard_pair_csp();
}  // namespace embedded

std::string_view dashboard_page_policy(std::string_view name) {
  if (name == "index.html") return embedded::dashboard_index_csp();
  if (name == "pair.html") return embedded::dashboard_pair_csp();
  // This covers "favicon.ico" as well as any unknown name.
  return {};
}

std::string_view page_content_type(std::string_view name) {
  // The last dot decides: "app.min.js" gives "js". "README" has no dot, and "file." gives an empty
  // extension, so both fall through to octet-stream.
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
