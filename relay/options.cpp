#include "options.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "core/version.hpp"

namespace qb::relay {
namespace {

constexpr std::string_view kAbout =
    "quillboard-relay: joins a quillBOARD computer and its phone over the internet "
    "(HTTPS and secure WebSockets) and serves the phone page and the link shortener.";

constexpr std::string_view kFooter = R"(How to run it:
  quillboard-relay --cert /etc/letsencrypt/live/relay.example.org/fullchain.pem \
      --key /etc/letsencrypt/live/relay.example.org/privkey.pem \
      --public-origin https://relay.example.org:8443 \
      --phone-dir /srv/quillboard/phone --secret-file /var/lib/quillboard-relay/secret

  Certificate: PEM files; --cert may hold the whole chain, server certificate first.
  It must be valid for the host name in --public-origin, which the program and the
  phones use. The key file must be readable by the relay's user only.
  Firewall: open the TCP port of --listen, e.g. "ufw allow 8443/tcp" or
  "firewall-cmd --permanent --add-port=8443/tcp && firewall-cmd --reload". To use
  port 443 without root: "setcap cap_net_bind_service=+ep quillboard-relay".
  Phone page: --phone-dir holds phone.html and js/vendor/libsodium.js and
  js/vendor/libsodium-wrappers.js; they are served under /quillBOARD/phone/.
  Channel ids: with --secret-file (created on first start, mode 0600) a computer keeps
  its channel across restarts of the relay, so phones stay paired.
  Pointing a build of quillBOARD at this relay:
    cmake -S . -B build -DQB_RELAY_HOSTS=relay.example.org:8443 \
          -DQB_RELAY_WEB_ORIGIN=https://relay.example.org:8443
  Log: one line per channel event on standard output; device tokens and links are
  never written. "--listen 127.0.0.1:0" picks a free port and names it in the first
  line ("listening on ADDR:PORT").
  Exit codes: 0 after SIGINT or SIGTERM, 1 when the port cannot be opened,
  2 for a bad option, certificate, key or folder.)";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  return label > 0 && host.back() != '-';
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_count(std::string_view text, std::uint64_t min,
                                                      std::uint64_t max) {
  std::uint64_t value = 0;
  const bool digits =
      !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    return std::unexpected("'" + std::string(text) + "' is not a whole number from " +
                           std::to_string(min) + " to " + std::to_string(max));
  }
  return value;
}

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected("'" + std::string(text) +
                           "' is not ADDR:PORT (e.g. 0.0.0.0:8443 or [::]:8443)");
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  const auto port = parse_count(text.substr(colon + 1), 0, 65535);
  if (!port) return bad();
  unsigned char addr[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, std::string(host).c_str(), addr) != 1) return bad();
  } else if (::inet_pton(AF_INET, std::string(host).c_str(), addr) != 1) {
    return bad();
  }
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::expected<std::string, std::string> parse_origin(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected("'" + std::string(text) +
                           "' is not an origin of the form https://host[:port]");
  };
  const std::string origin = lower(text);
  constexpr std::string_view kScheme = "https://";
  if (!origin.starts_with(kScheme)) return bad();
  std::string_view rest = std::string_view(origin).substr(kScheme.size());
  const std::size_t colon = rest.find(':');
  const std::string_view host = rest.substr(0, colon);
  if (!is_dns_name(host)) return bad();
  if (colon != std::string_view::npos && !parse_count(rest.substr(colon + 1), 1, 65535)) {
    return bad();
  }
  return origin;
}

std::variant<RelayOptions, int> parse_command_line(int argc, const char* const* argv) {
  RelayOptions options;
  std::string listen = "0.0.0.0:8443";
  std::string public_origin;
  std::vector<std::string> link_origins;
  std::string idle_timeout = std::to_string(options.idle_timeout.count());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::string threads = std::to_string(cores);
  std::string max_connections = std::to_string(options.max_connections);
  std::string max_connections_per_ip = std::to_string(options.max_connections_per_ip);
  std::string max_channels = std::to_string(options.max_channels);
  std::string max_channels_per_ip = std::to_string(options.max_channels_per_ip);
  std::string max_links = std::to_string(options.max_links);
  std::string max_links_per_ip = std::to_string(options.max_links_per_ip);
  std::string link_ttl = std::to_string(options.link_ttl.count());

  const std::string version_line = "quillboard-relay " + std::string(kVersion);
  CLI::App app{std::string(kAbout), "quillboard-relay"};
  app.footer(std::string(kFooter));
  app.set_version_flag("-V,--version", version_line);
  app.add_option("--cert", options.cert_file, "Certificate chain (PEM)")
      ->required()
      ->type_name("FILE");
  app.add_option("--key", options.key_file, "Private key of the certificate (PEM)")
      ->required()
      ->type_name("FILE");
  app.add_option("--public-origin", public_origin,
                 "https://host[:port] under which phones and computers reach this relay")
      ->required()
      ->type_name("URL");
  app.add_option("--listen", listen, "Address and port to listen on")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  app.add_option("--phone-dir", options.phone_dir,
                 "Folder of the phone page, served under /quillBOARD/phone/")
      ->type_name("DIR");
  app.add_option("--secret-file", options.secret_file,
                 "File of the secret that channel ids are derived with (made if missing)")
      ->type_name("FILE");
  app.add_option("--idle-timeout", idle_timeout,
                 "Close a socket that sent nothing for this long (close code 4005)")
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_option("--threads", threads, "Worker threads")->type_name("N")->capture_default_str();
  app.add_option("--link-origin", link_origins,
                 "Another https origin whose phone page links the shortener accepts "
                 "(repeatable)")
      ->type_name("URL");
  app.add_option("--max-connections", max_connections, "Open connections in total")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--max-connections-per-ip", max_connections_per_ip,
                 "Open connections from one address")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--max-channels", max_channels, "Channels with a computer connected, in total")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--max-channels-per-ip", max_channels_per_ip,
                 "Channels whose computer connects from one address")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--max-links", max_links, "Short links kept; the oldest make room")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--max-links-per-ip", max_links_per_ip,
                 "Short links kept per requesting address; its oldest make room")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--link-ttl", link_ttl, "Lifetime of a short link")
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_flag("-v", options.verbosity, "Also log connections, TLS and HTTP errors");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << version_line << "\n" << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "quillboard-relay: " << e.what() << " (see --help)\n";
    return 2;
  }

  const auto fail = [](std::string_view option, std::string_view why) {
    std::cerr << "quillboard-relay: " << option << ": " << why << "\n";
    return 2;
  };
  const auto listen_address = parse_listen_address(listen);
  if (!listen_address) return fail("--listen", listen_address.error());
  options.listen = *listen_address;
  const auto origin = parse_origin(public_origin);
  if (!origin) return fail("--public-origin", origin.error());
  options.public_origin = *origin;
  for (const std::string& extra : link_origins) {
    const auto parsed = parse_origin(extra);
    if (!parsed) return fail("--link-origin", parsed.error());
    options.link_origins.push_back(*parsed);
  }

  struct Count {
    std::string_view option;
    const std::string& text;
    std::uint64_t min;
    std::uint64_t max;
    std::uint64_t value = 0;
  };
  Count counts[] = {
      {"--idle-timeout", idle_timeout, 1, 86400},
      {"--threads", threads, 1, 256},
      {"--max-connections", max_connections, 1, 1000000},
      {"--max-connections-per-ip", max_connections_per_ip, 1, 1000000},
      {"--max-channels", max_channels, 1, 1000000},
      {"--max-channels-per-ip", max_channels_per_ip, 1, 1000000},
      {"--max-links", max_links, 1, 10000000},
      {"--max-links-per-ip", max_links_per_ip, 1, 10000000},
      {"--link-ttl", link_ttl, 1, 30 * 86400},
  };
  for (Count& c : counts) {
    const auto value = parse_count(c.text, c.min, c.max);
    if (!value) return fail(c.option, value.error());
    c.value = *value;
  }
  options.idle_timeout = std::chrono::seconds(counts[0].value);
  options.threads = static_cast<unsigned>(counts[1].value);
  options.max_connections = counts[2].value;
  options.max_connections_per_ip = counts[3].value;
  options.max_channels = counts[4].value;
  options.max_channels_per_ip = counts[5].value;
  options.max_links = counts[6].value;
  options.max_links_per_ip = counts[7].value;
  options.link_ttl = std::chrono::seconds(counts[8].value);
  return options;
}

}  // namespace qb::relay
