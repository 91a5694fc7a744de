// The system's text for an errno value ("No such file or directory"), for the
// messages of every area and of the relay service.
#pragma once

#include <string>
#include <system_error>

namespace qb {

inline std::string errno_text(int error) {
  return std::generic_category().message(error);
}

}  // namespace qb
