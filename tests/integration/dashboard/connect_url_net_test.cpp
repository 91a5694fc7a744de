// The connect URL against the real quillboard-relay over loopback TLS (a test
// CA made with openssl), and the QR picture read back by a real decoder
// (rsvg-convert, then zbarimg).
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "core/process.hpp"
#include "dashboard_harness.hpp"

extern char** environ;

namespace qb::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void run_ok(const std::vector<std::string>& argv) {
  const auto out = run_process(argv, 30s);
  if (!out || out->exit_code != 0) {
    throw std::runtime_error(argv[0] + " failed: " + (out ? out->err : out.error()));
  }
}

// A CA, a server certificate for localhost and 127.0.0.1 signed by it, and an
// unrelated CA.
struct Pki {
  TempDir dir;
  std::string ca, chain, key, other_ca;

  Pki() {
    const auto p = [&](const char* n) { return (dir.path() / n).string(); };
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes"};
    for (const auto& [k, c] : {std::pair{"ca.key", "ca.pem"}, std::pair{"o.key", "o.pem"}}) {
      std::vector<std::string> a{"openssl", "req", "-x509"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(),
               {"-keyout", p(k), "-out", p(c), "-days", "2", "-subj", "/CN=test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
      run_ok(a);
    }
    std::vector<std::string> csr{"openssl", "req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", p("s.key"), "-out", p("s.csr"), "-subj", "/CN=localhost"});
    run_ok(csr);
    std::ofstream(p("s.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                 "extendedKeyUsage=serverAuth\n";
    run_ok({"openssl", "x509", "-req", "-in", p("s.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("s.pem"), "-days", "2", "-extfile", p("s.ext")});
    std::ofstream(p("chain.pem"), std::ios::binary)
        << read_file(p("s.pem")) << read_file(p("ca.pem"));
    ca = p("ca.pem");
    chain = p("chain.pem");
    key = p("s.key");
    other_ca = p("o.pem");
  }
};

// quillboard-relay on 127.0.0.1 with a port of its own, phone pages of
// https://localhost.
class Relay {
 public:
  explicit Relay(const Pki& pki) {
    const std::string log = (dir_.path() / "relay.log").string();
    std::vector<std::string> args{QB_RELAY_BIN,  "--cert",          pki.chain,
                                  "--key",       pki.key,           "--listen",
                                  "127.0.0.1:0", "--public-origin", "https://localhost"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start the relay");
    static const std::regex kPort("listening on 127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      std::smatch m;
      const std::string text = read_file(log);
      if (std::regex_search(text, m, kPort)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the relay did not start: " + read_file(log));
  }
  ~Relay() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  body->append(data, size * n);
  return size * n;
}

// The shortener's transport for these tests: libcurl as the program uses it,
// but trusting the given CA file instead of the system's store.
HttpFetch fetch_trusting(std::string ca_file) {
  return [ca_file](const HttpRequest& req) -> std::expected<HttpResponse, std::string> {
    CURL* h = curl_easy_init();
    HttpResponse resp;
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) resp.headers.emplace_back("location", location);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    if (resp.body.size() > req.max_body) return std::unexpected(std::string("too long"));
    return resp;
  };
}

// Reads the QR code in an SVG picture: rendered to PNG, then decoded.
std::string decode_qr(const std::string& svg) {
  TempDir dir;
  const auto svg_path = dir.path() / "code.svg";
  const auto png_path = dir.path() / "code.png";
  std::ofstream(svg_path) << svg;
  run_ok({"rsvg-convert", "-o", png_path.string(), svg_path.string()});
  const auto out = run_process({"zbarimg", "--raw", "-q", png_path.string()}, 30s);
  if (!out || out->exit_code != 0) return "(no code found)";
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class ConnectUrlNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki();
    relay_ = new Relay(*pki_);
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete pki_;
  }

  static DashboardOptions options(std::string host, std::string web_base, std::string ca,
                                  std::chrono::milliseconds timeout = 5s) {
    DashboardOptions o;
    o.connect.relay_host = [host] { return host; };
    o.connect.web_base = [web_base] { return web_base; };
    o.connect.fetch = fetch_trusting(std::move(ca));
    o.connect.shortener_timeout = timeout;
    return o;
  }
  static std::string relay_host() { return "localhost:" + std::to_string(relay_->port()); }

  static Pki* pki_;
  static Relay* relay_;
};
Pki* ConnectUrlNet::pki_ = nullptr;
Relay* ConnectUrlNet::relay_ = nullptr;

TEST_F(ConnectUrlNet, RelayFormGetsAShortLinkThatLeadsToTheLongOne) {
  DashboardHarness server(options(relay_host(), "https://localhost/quillBOARD/phone", pki_->ca));
  server.app().set_relay_channel(relay_host(), "chan-net-1");
  const HttpReply r = http(server.port(), "GET", "/api/phoneConnectUrl");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto doc = nlohmann::json::parse(r.body);
  ASSERT_TRUE(doc.at("shortUrl").is_string()) << r.body;
  const std::string short_url = doc.at("shortUrl");
  const std::string url = doc.at("url");
  EXPECT_TRUE(short_url.starts_with("https://" + relay_host() + "/s/")) << short_url;
  EXPECT_EQ(doc.at("qrPayload"), short_url);

  // The relay accepted our key and check value and stored the long link.
  HttpRequest follow;
  follow.url = short_url;
  follow.total_timeout = 5s;
  const auto hop = fetch_trusting(pki_->ca)(follow);
  ASSERT_TRUE(hop.has_value()) << hop.error();
  EXPECT_EQ(hop->status, 302);
  EXPECT_EQ(hop->header("location"), url);

  // The picture carries the short link.
  const HttpReply qr = http(server.port(), "GET", "/api/qrcodeConnect?t=5");
  ASSERT_EQ(qr.status, 200u);
  const std::string decoded = decode_qr(qr.body);
  EXPECT_TRUE(decoded.starts_with("https://" + relay_host() + "/s/")) << decoded;
}

TEST_F(ConnectUrlNet, TheLongLanLinkSurvivesTheQrRoundTrip) {
  DashboardHarness server(options(relay_host(), "https://localhost/quillBOARD/phone", pki_->ca));
  server.app().set_relay_channel(relay_host(), "chan-net-2");
  server.app().set_preflight(LanPreflight::ready({192, 168, 40, 7}, 28899, "home"));
  const HttpReply r = http(server.port(), "GET", "/api/phoneConnectUrl?mode=lan");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string url = nlohmann::json::parse(r.body).at("url");
  const HttpReply qr = http(server.port(), "GET", "/api/qrcodeConnect?mode=lan&t=1");
  ASSERT_EQ(qr.status, 200u);
  // Each request makes its own link (its own time), so only the time differs.
  const std::string decoded = decode_qr(qr.body);
  const std::regex time_and_check("&t=[0-9]+&(.*)&h=[^&]+$");
  EXPECT_EQ(std::regex_replace(decoded, time_and_check, "&$1"),
            std::regex_replace(url, time_and_check, "&$1"));
  EXPECT_TRUE(decoded.starts_with("http://192.168.40.7:28899/phone?id=chan-net-2&token="))
      << decoded;
}

TEST_F(ConnectUrlNet, LanRefusalsAnswer503OnBothRoutes) {
  DashboardHarness server(options(relay_host(), "https://localhost/quillBOARD/phone", pki_->ca));
  server.app().set_relay_channel(relay_host(), "chan-net-3");
  server.app().set_preflight(LanPreflight::no_lan_ip());
  for (const char* path : {"/api/phoneConnectUrl?mode=lan", "/api/qrcodeConnect?mode=lan&t=2"}) {
    const HttpReply r = http(server.port(), "GET", path);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(
        r.body,
        R"({"error":"LAN-direct pairing is not available: no private LAN address — using relay"})");
  }
}

TEST_F(ConnectUrlNet, ARefusingShortenerLeavesTheLongLinkAndIsLogged) {
  // The relay shortens only links to its own phone page.
  DashboardHarness server(
      options(relay_host(), "https://elsewhere.example/quillBOARD/phone", pki_->ca));
  server.app().set_relay_channel(relay_host(), "chan-net-4");
  const HttpReply r = http(server.port(), "GET", "/api/phoneConnectUrl");
  ASSERT_EQ(r.status, 200u);
  const auto doc = nlohmann::json::parse(r.body);
  EXPECT_TRUE(doc.at("shortUrl").is_null());
  EXPECT_EQ(doc.at("qrPayload"), doc.at("url"));
  EXPECT_TRUE(server.wait_for_log(
      "shortener refused: only links to this relay's phone page are shortened"));
}

TEST_F(ConnectUrlNet, AnUntrustedOrSilentShortenerLeavesTheLongLinkSilently) {
  // A listener that takes connections and never answers.
  std::uint16_t silent_port = 0;
  UniqueFd silent = listen_loopback(silent_port);
  const struct {
    const char* what;
    std::string host;
    std::string ca;
  } cases[] = {
      {"certificate of another CA", relay_host(), pki_->other_ca},
      {"no answer within the time-out", "127.0.0.1:" + std::to_string(silent_port), pki_->ca},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DashboardHarness server(options(c.host, "https://localhost/quillBOARD/phone", c.ca,
                                    std::chrono::milliseconds(300)));
    server.app().set_relay_channel(relay_host(), "chan-net-5");
    const HttpReply r = http(server.port(), "GET", "/api/phoneConnectUrl");
    ASSERT_EQ(r.status, 200u);
    EXPECT_TRUE(nlohmann::json::parse(r.body).at("shortUrl").is_null());
    for (const auto& line : server.logs()) EXPECT_FALSE(line.starts_with("shortener")) << line;
  }
}

}  // namespace
}  // namespace qb::test
