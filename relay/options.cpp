/*
 * Parses the relay's command line in two stages. CLI11 fills RelayOptions directly for files,
 * folders and the flag, and fills texts in RawOptions for the listen address, the origins and the
 * whole numbers. check_options then validates those texts with parse_listen_address, parse_origin
 * and parse_count and writes the results into RelayOptions. The numeric options come from the
 * kCountOptions table, whose entries read their default to prefill the text and write the parsed
 * value back. parse_command_line returns the options, or an exit code: 0 after help or version, 2
 * for a bad option.
 */
#include "options.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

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
  A page goes with the Content-Security-Policy in the file beside it (phone.html.csp,
  written by the page build) and this relay's wss origin added; without that file
  it may run no inline code. No file of the folder may be shown in another site's frame.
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
    // Only A to Z change; the unsigned char parameter leaves bytes above 0x7f as they are.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool is_dns_name(std::string_view host) {
  // 253 characters is the DNS limit for a name in text form; `label` counts the characters of the
  // current label.
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      // A dot may not start the name, follow another dot or follow a hyphen, so "a..b", ".a" and
      // "a-.b" fail.
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Only letters, digits and hyphens are allowed, and a hyphen not as a label's first character,
    // so "_x" and "-a" fail.
    if (!alnum && !(c == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  // The name may not end in a dot or a hyphen: "example.org." leaves label at 0 and fails.
  return label > 0 && host.back() != '-';
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_count(std::string_view text, std::uint64_t min,
                                                      std::uint64_t max) {
  std::uint64_t value = 0;
  // Every character must be a digit, so signs, spaces and empty text fail; a value too big for 64
  // bits fails through ec, and "07" reads as 7.
  const bool digits =
      !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range is checked last: parse_count("0", 1, 65535) fails with a message naming 1 to 65535.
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
  // The last colon splits host from port, so "[::]:8443" gives host "[::]" and port "8443".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  // Port 0 passes, which the help text describes as picking a free port.
  const auto port = parse_count(text.substr(colon + 1), 0, 65535);
  if (!port) return bad();
  unsigned char addr[16];
  // A bracketed host must be an IPv6 address and an unbracketed one IPv4; "::1:8443" splits into
  // "::1", which fails as IPv4.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, std::string(host).c_str(), addr) != 1) return bad();
  } else if (::inet_pton(AF_INET, std::string(host).c_str(), addr) != 1) {
    return bad();
  }
  // The host is stored without brackets, e.g. "::" for "[::]:8443".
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
  // With no colon, substr(0, npos) takes the rest as the host, so a path such as "/x" fails the
  // DNS check.
  const std::size_t colon = rest.find(':');
  const std::string_view host = rest.substr(0, colon);
  if (!is_dns_name(host)) return bad();
  if (colon != std::string_view::npos && !parse_count(rest.substr(colon + 1), 1, 65535)) {
    return bad();
  }
  return origin;
}

namespace {

// A whole-number option: its text, its range and where its value goes. The
// text starts as the option's default so that --help shows it.
struct CountOption {
  const char* name;
  const char* help;
  const char* type_name;
  std::uint64_t min;
  std::uint64_t max;
  // get and set are function pointers made from capture-free lambdas, which lets the table be
  // constexpr.
  std::uint64_t (*get)(const RelayOptions&);
  void (*set)(RelayOptions&, std::uint64_t);
};

constexpr CountOption kCountOptions[] = {
    {"--idle-timeout", "Close a socket that sent nothing for this long (close code 4005)",
     "SECONDS", 1, 86400,
     [](const RelayOptions& o) -> std::uint64_t { return o.idle_timeout.count(); },
     [](RelayOptions& o, std::uint64_t v) { o.idle_timeout = std::chrono::seconds(v); }},
    {"--threads", "Worker threads", "N", 1, 256,
     [](const RelayOptions& o) -> std::uint64_t { return o.threads; },
     [](RelayOptions& o, std::uint64_t v) { o.threads = static_cast<unsigned>(v); }},
    {"--max-connections", "Open connections in total", "N", 1, 1000000,
     [](const RelayOptions& o) -> std::uint64_t { return o.max_connections; },
     [](RelayOptions& o, std::uint64_t v) { o.max_connections = v; }},
    {"--max-connections-per-ip", "Open connections from one address", "N", 1, 1000000,
     [](const RelayOptions& o) -> std::uint64_t { return o.max_connections_per_ip; },
     [](RelayOptions& o, std::uint64_t v) { o.max_connections_per_ip = v; }},
    {"--max-channels", "Channels with a computer connected, in total", "N", 1, 1000000,
     [](const RelayOptions& o) -> std::uint64_t { return o.max_channels; },
     [](RelayOptions& o, std::uint64_t v) { o.max_channels = v; }},
    {"--max-channels-per-ip", "Channels whose computer connects from one address", "N", 1, 1000000,
     [](const RelayOptions& o) -> std::uint64_t { return o.max_channels_per_ip; },
     [](RelayOptions& o, std::uint64_t v) { o.max_channels_per_ip = v; }},
    {"--max-links", "Short links kept in all; a full store makes no more", "N", 1, 10000000,
     [](const RelayOptions& o) -> std::uint64_t { return o.max_links; },
     [](RelayOptions& o, std::uint64_t v) { o.max_links = v; }},
    {"--links-per-channel", "Short links kept per live channel; its newest replaces its oldest",
     "N", 1, 100, [](const RelayOptions& o) -> std::uint64_t { return o.links_per_channel; },
     [](RelayOptions& o, std::uint64_t v) { o.links_per_channel = v; }},
    {"--link-ttl", "Lifetime of a short link", "SECONDS", 1, 30 * 86400,
     [](const RelayOptions& o) -> std::uint64_t { return o.link_ttl.count(); },
     [](RelayOptions& o, std::uint64_t v) { o.link_ttl = std::chrono::seconds(v); }},
};
constexpr std::size_t kCountOptionCount = std::size(kCountOptions);

// The texts the command line fills in, checked after CLI11 has parsed it.
struct RawOptions {
  std::string listen = "0.0.0.0:8443";
  std::string public_origin;
  std::vector<std::string> link_origins;
  // counts[i] holds the text of kCountOptions[i]; add_options and check_options both rely on that
  // index.
  std::array<std::string, kCountOptionCount> counts;
};

void add_options(CLI::App& app, RelayOptions& options, RawOptions& raw) {
  app.add_option("--cert", options.cert_file, "Certificate chain (PEM)")
      ->required()
      ->type_name("FILE");
  app.add_option("--key", options.key_file, "Private key of the certificate (PEM)")
      ->required()
      ->type_name("FILE");
  app.add_option("--public-origin", raw.public_origin,
                 "https://host[:port] under which phones and computers reach this relay")
      ->required()
      ->type_name("URL");
  app.add_option("--listen", raw.listen, "Address and port to listen on")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  app.add_option("--phone-dir", options.phone_dir,
                 "Folder of the phone page, served under /quillBOARD/phone/")
      ->type_name("DIR");
  app.add_option("--secret-file", options.secret_file,
                 "File of the secret that channel ids are derived with (made if missing)")
      ->type_name("FILE");
  app.add_option("--link-origin", raw.link_origins,
                 "Another https origin whose phone page links the shortener accepts "
                 "(repeatable)")
      ->type_name("URL");
  for (std::size_t i = 0; i < kCountOptionCount; ++i) {
    const CountOption& c = kCountOptions[i];
    // The current value becomes the text, so an option that is not given keeps its default when
    // check_options parses it back, and --help shows it.
    raw.counts[i] = std::to_string(c.get(options));
    app.add_option(c.name, raw.counts[i], c.help)->type_name(c.type_name)->capture_default_str();
  }
  app.add_flag("-v", options.verbosity, "Also log connections, TLS and HTTP errors");
}

// CLI11's own outcome: nothing when the options are parsed, else the exit
// code after help, the version or a usage error.
std::optional<int> run_parser(CLI::App& app, const std::string& version_line, int argc,
                              const char* const* argv) {
  try {
    // parse throws for help, version and usage errors alike.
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
  return std::nullopt;
}

// Checks the texts and moves them into `options`; the failing option and why.
std::optional<std::pair<std::string_view, std::string>> check_options(const RawOptions& raw,
                                                                      RelayOptions& options) {
  const auto listen_address = parse_listen_address(raw.listen);
  // The first failing option is reported; fields set before it stay in `options`, but the caller
  // then returns 2.
  if (!listen_address) return std::pair{std::string_view("--listen"), listen_address.error()};
  options.listen = *listen_address;
  const auto origin = parse_origin(raw.public_origin);
  if (!origin) return std::pair{std::string_view("--public-origin"), origin.error()};
  options.public_origin = *origin;
  // Each --link-origin is checked like --public-origin and kept lower-cased, in the order given.
  for (const std::string& extra : raw.link_origins) {
    const auto parsed = parse_origin(extra);
    if (!parsed) return std::pair{std::string_view("--link-origin"), parsed.error()};
    options.link_origins.push_back(*parsed);
  }
  for (std::size_t i = 0; i < kCountOptionCount; ++i) {
    const CountOption& c = kCountOptions[i];
    const auto value = parse_count(raw.counts[i], c.min, c.max);
    if (!value) return std::pair{std::string_view(c.name), value.error()};
    c.set(options, *value);
  }
  return std::nullopt;
}

}  // namespace

std::variant<RelayOptions, int> parse_command_line(int argc, const char* const* argv) {
  RelayOptions options;
  // hardware_concurrency may return 0 when unknown, hence at least one thread; this must come
  // before add_options, which turns the value into the --threads default text.
  options.threads = std::max(1u, std::thread::hardware_concurrency());
  RawOptions raw;
  const std::string version_line = "quillboard-relay " + std::string(kVersion);
  CLI::App app{std::string(kAbout), "quillboard-relay"};
  app.footer(std::string(kFooter));
  app.set_version_flag("-V,--version", version_line);
  add_options(app, options, raw);
  // A returned code means CLI11 has already printed help, the version or a usage error.
  if (const auto code = run_parser(app, version_line, argc, argv)) return *code;
  if (const auto bad = check_options(raw, options)) {
    std::cerr << "quillboard-relay: " << bad->first << ": " << bad->second << "\n";
    return 2;
  }
  return options;
}

}  // namespace qb::relay
