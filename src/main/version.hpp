// The product's name and version, shared by the banner, the command line, the
// build identity and the log file names.
#pragma once

#include <string_view>

namespace qb {

inline constexpr std::string_view kProductName = "quillBOARD";
inline constexpr std::string_view kVersion = "4.0.174";

}  // namespace qb
