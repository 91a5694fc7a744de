// The relay service this build talks to. Both values are fixed when the
// program is built (CMake cache variables QB_RELAY_HOSTS, QB_RELAY_WEB_ORIGIN).
#pragma once

#include <string>
#include <string_view>

namespace qb {

// The built-in comma-separated list of relay hosts; a host may carry ":port".
std::string_view relay_hosts();

// The list's first entry without surrounding white space; when that is empty,
// the whole text. Recomputed at every call.
std::string relay_host();
std::string relay_host_of(std::string_view hosts);

// The https origin of the relay service's web site, e.g. "https://example.org".
std::string_view relay_web_origin();

// Where the relay form of the pairing link sends the phone: the web origin
// followed by "/quillBOARD/phone" (the page is "phone.html" below it).
std::string phone_web_base();

}  // namespace qb
