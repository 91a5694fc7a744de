// The pages the dashboard server serves, built into the program, and the
// content type of each by its name's extension.
#pragma once

#include <span>
#include <string_view>

namespace qb {

struct DashboardPage {
  std::string_view name;   // e.g. "index.html"
  std::string_view bytes;  // served exactly as stored
};

// The built-in pages: "index.html" (the dashboard) and "pair.html" (pairing).
std::span<const DashboardPage> dashboard_pages();

// The Content-Security-Policy of a built-in page, made by the page build
// (its inline scripts and styles by hash, framing refused); empty for a
// name that is no built-in page.
std::string_view dashboard_page_policy(std::string_view name);

// The Content-Type for a page name, by the text after its last "." (exact,
// case-sensitive); "application/octet-stream" when unknown or absent.
std::string_view page_content_type(std::string_view name);

}  // namespace qb
