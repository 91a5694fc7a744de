// The build description read from the environment, the identity sent as
// User-Agent, and the console banner of a normal start.
#pragma once

#include <string>
#include <string_view>

namespace qb {

struct BuildInfo {
  std::string architecture;  // BUILD_ARCHITECTURE, default "x86_64"
  std::string platform;      // BUILD_PLATFORM, default "linux"
  std::string host_native;   // BUILD_HOST_NATIVE, default empty
  std::string timestamp;     // BUILD_TIMESTAMP, seconds since the epoch, default "1792126016"
  std::string profile;       // BUILD_PROFILE, default "release"

  // Reads the variables anew at every call. A variable that is unset or not
  // valid UTF-8 gives the default; a set but empty one stays empty.
  static BuildInfo from_env();
};

// "quillBOARD+{version}+{profile}+{platform}+{architecture}" of BuildInfo::from_env().
std::string build_identity();

// `timestamp` read as signed decimal seconds since the epoch (optional leading
// '+' or '-'), in local time as "%Y%m%d-%H%M%S"; "unknown" when it is not such
// a number, does not fit in 64 bits or has no calendar date.
std::string format_build_date(std::string_view timestamp);

// The banner lines, each ending with a line break; the Hostname line only
// when host_native is not empty.
std::string start_banner_text(const BuildInfo& info);

// Writes start_banner_text(BuildInfo::from_env()) to standard output.
void print_start_banner();

}  // namespace qb
