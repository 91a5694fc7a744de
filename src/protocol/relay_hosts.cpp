/*
 * Returns the relay hosts and web origin fixed by build macros, stopping the build when either is
 * missing; relay_host takes the first comma-separated entry without surrounding white space.
 */
#include "protocol/relay_hosts.hpp"

#ifndef QB_RELAY_HOSTS
#error "QB_RELAY_HOSTS must be defined by the build"
#endif
#ifndef QB_RELAY_WEB_ORIGIN
#error "QB_RELAY_WEB_ORIGIN must be defined by the build"
#endif

namespace qb {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view relay_hosts() {
  return QB_RELAY_HOSTS;
}

std::string relay_host_of(std::string_view hosts) {
  // With no comma, find gives npos and substr keeps the whole text; " h1:443 , h2" yields
  // "h1:443".
  const std::string_view first = trim(hosts.substr(0, hosts.find(',')));
  // An empty first entry, as in ", h2", returns the whole untrimmed text.
  return std::string(first.empty() ? hosts : first);
}

std::string relay_host() {
  return relay_host_of(relay_hosts());
}

std::string_view relay_web_origin() {
  return QB_RELAY_WEB_ORIGIN;
}

std::string phone_web_base() {
  return std::string(relay_web_origin()) + "/quillBOARD/phone";
}

}  // namespace qb
