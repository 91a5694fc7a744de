// The relay's replies and texts on any bytes: the registration reply, the
// link shortener's reply, the relay host text, the request targets and header checks built from
// relay and config texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dashboard/connect_url.hpp"
#include "fuzz_support.hpp"
#include "relay_client/relay_protocol.hpp"

namespace {

using qb::fuzz::require;

bool is_request_target_safe(std::string_view target) {
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qb::fuzz::text_of(data, size);

  if (auto reply = qb::parse_new_channel(text)) {
    auto judged = qb::judge_new_channel(*reply, "relay.example:8443");
    if (judged) require(!judged->empty(), "a registered channel has a name");
  } else {
    require(!reply.error().empty(), "a refused reply says why");
  }

  // The link shortener's reply: only a path on the relay host becomes a link.
  const qb::HttpResponse shortener{200, {}, std::string(text)};
  if (auto link = qb::short_link_from_reply("relay.example", shortener)) {
    require(link->starts_with("https://relay.example/"), "a short link stays on the relay");
  }

  if (auto endpoint = qb::parse_relay_endpoint(text)) {
    require(!endpoint->host.empty() && !endpoint->port.empty(), "an endpoint names host and port");
  }

  // The two halves as id or channel and token: whatever they hold, the
  // target stays one request-line token with no fragment.
  const std::string_view first = text.substr(0, size / 2);
  const std::string_view second = text.substr(size / 2);
  require(is_request_target_safe(qb::registration_target(first, second)),
          "the registration target is one token");
  require(is_request_target_safe(qb::channel_target(first, second)),
          "the channel target is one token");

  (void)qb::is_valid_header_value(text);
  const std::uint16_t code = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  const std::string closed =
      qb::describe_close(size >= 2 ? std::optional<std::uint16_t>(code) : std::nullopt, second);
  require(closed.find_first_of("\r\n") == std::string::npos, "a close reason stays on one line");
  return 0;
}
