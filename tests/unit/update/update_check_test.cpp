// One update check: versions, the manifest, the choice of a build, checksums,
// the download limits, and whole checks against a loopback server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "support/log_capture.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_env.hpp"
#include "unit/update/update_fixtures.hpp"
#include "update/update_check.hpp"
#include "update/update_install.hpp"
#include "update/update_task.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

TEST(UpdateVersion, ParsesThreeNumbersAndZeroesTheRest) {
  struct Case {
    const char* text;
    VersionTriple want;
  };
  const Case cases[] = {
      {"4.0.175", {4, 0, 175}},
      {"4.0.175-beta.2", {4, 0, 175}},
      {"4.1", {4, 1, 0}},
      {"  5.2.1+build7 \n", {5, 2, 1}},
      {"v4.0.175", {0, 0, 175}},
      {"4..9", {4, 0, 9}},
      {"4.x.9", {4, 0, 9}},
      {"18446744073709551615.1.1", {18446744073709551615ull, 1, 1}},
      {"18446744073709551616.1.1", {0, 1, 1}},
      {"+4.5.6", {0, 4, 5}},
      {"", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.want);
  }
  EXPECT_LT(parse_version("4.0.174"), parse_version("4.0.175"));
  EXPECT_LT(parse_version("4.9.9"), parse_version("5"));
}

std::string asset_json(std::string_view extra = "") {
  return fmt::format(R"({{"platform":"linux-x86_64","version":"9.0.0","profile":"release",)"
                     R"("download_url":"https://h/a.7z","checksum":"ab"{}}})",
                     extra);
}

TEST(UpdateManifest, ReadsOurAssetsAndRefusesBadDocuments) {
  // Valid: optional keys absent or null, unknown keys ignored, other products read too.
  auto ok = parse_update_manifest(fmt::format(
      R"({{"other":[{}],"quillBOARD":[{},{}]}})", asset_json(),
      asset_json(R"(,"size":12,"format":null,"hostname":"pc","archive_checksum":"cd","x":[1])"),
      asset_json(R"(,"signature_url":"https://h/a.sig")")));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].size, std::optional<std::uint64_t>(12));
  EXPECT_FALSE((*ok)[0].format.has_value());
  EXPECT_EQ((*ok)[0].hostname, std::optional<std::string>("pc"));
  EXPECT_EQ((*ok)[0].archive_checksum, std::optional<std::string>("cd"));
  EXPECT_EQ((*ok)[1].signature_url, std::optional<std::string>("https://h/a.sig"));
  EXPECT_EQ((*ok)[1].download_url, "https://h/a.7z");

  auto empty = parse_update_manifest(R"({"quillBOARD":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* name;
    std::string text;
    const char* error_start;
  };
  std::string deep = R"({"quillBOARD":[{"x":)";
  for (int i = 0; i < 20; ++i) deep += "[";
  const Case bad[] = {
      {"no product", R"({"other":[]})", "no 'quillBOARD' entry in the manifest"},
      {"first missing key in fixed order",
       R"({"quillBOARD":[{"platform":"p","download_url":"u"}]})", "missing field `version`"},
      {"checksum missing",
       R"({"quillBOARD":[{"platform":"p","version":"1","profile":"r","download_url":"u"}]})",
       "missing field `checksum`"},
      {"duplicate key",
       fmt::format(R"({{"quillBOARD":[{}]}})", asset_json(R"(,"version":"9.0.1")")),
       "duplicate field `version`"},
      {"another product's asset lacks its checksum",
       fmt::format(
           R"({{"quillBOARD":[{}],"x":[{{"platform":"p","version":"1","profile":"r","download_url":"u"}}]}})",
           asset_json()),
       "missing field `checksum`"},
      {"member not an array", R"({"quillBOARD":[],"x":{}})", "invalid type"},
      {"asset not an object", R"({"quillBOARD":[1]})", "invalid type"},
      {"wrong type", fmt::format(R"({{"quillBOARD":[{}]}})", asset_json(R"(,"size":"12")")),
       "invalid type"},
      {"negative size", fmt::format(R"({{"quillBOARD":[{}]}})", asset_json(R"(,"size":-1)")),
       "invalid"},
      {"not an object", "[]", "invalid type"},
      {"nested too deep", deep, ""},
      {"not JSON", "{", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = parse_update_manifest(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
}

Asset asset(std::string version, std::optional<std::string> hostname = std::nullopt,
            std::string url = "u") {
  Asset a;
  a.platform = "linux-x86_64";
  a.profile = "release";
  a.version = std::move(version);
  a.hostname = std::move(hostname);
  a.download_url = std::move(url);
  a.checksum = "c";
  return a;
}

TEST(UpdateChoice, MatchingAndTheWinner) {
  UpdateTarget target;
  target.platform_key = "linux-x86_64";
  target.profile = "release";
  target.running = parse_version("4.0.174");

  struct Match {
    const char* name;
    Asset a;
    bool want;
  };
  auto with = [](Asset a, auto edit) {
    edit(a);
    return a;
  };
  const Match matches[] = {
      {"newer patch", asset("4.0.175"), true},
      {"same version", asset("4.0.174"), false},
      {"older", asset("3.9.999"), false},
      {"letter before the major number", asset("v5.0.0"), false},
      {"other platform", with(asset("5"), [](Asset& a) { a.platform = "linux-aarch64"; }), false},
      {"other profile", with(asset("5"), [](Asset& a) { a.profile = "debug"; }), false},
      {"format binary", with(asset("5"), [](Asset& a) { a.format = "binary"; }), true},
      {"format Binary", with(asset("5"), [](Asset& a) { a.format = "Binary"; }), false},
      {"format msi", with(asset("5"), [](Asset& a) { a.format = "msi"; }), false},
      {"empty hostname", asset("5", ""), true},
      {"another host's build", asset("5", "other-pc"), false},
  };
  for (const auto& m : matches) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(asset_matches(target, m.a), m.want);
  }

  struct Choice {
    const char* name;
    std::vector<Asset> assets;
    std::optional<std::string> want_url;
  };
  const Choice choices[] = {
      {"nothing", {}, std::nullopt},
      {"none newer",
       {asset("4.0.174", std::nullopt, "a"), asset("1", std::nullopt, "b")},
       std::nullopt},
      {"highest version",
       {asset("4.0.175", std::nullopt, "a"), asset("4.2", std::nullopt, "b"),
        asset("4.1", std::nullopt, "c")},
       "b"},
      {"equal versions: the later",
       {asset("5", std::nullopt, "a"), asset("5.0.0", std::nullopt, "b")},
       "b"},
      {"hostname key beats a newer build",
       {asset("9", std::nullopt, "a"), asset("5", "", "b")},
       "b"},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_asset(target, c.assets);
    ASSERT_EQ(chosen.has_value(), c.want_url.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->download_url, *c.want_url);
    }
  }

  UpdateTarget mine = target;
  mine.host_name = "my-pc";
  auto own = choose_asset(mine, {asset("9"), asset("5", "my-pc", "own"), asset("7", "other")});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->download_url, "own");
}

TEST(UpdateChecksum, FormsThatVerifyAndThatFail) {
  LogCapture log(LogCapture::QuietConsole{});
  const std::string bytes = "the program";
  const std::string hex = test::sha256_hex(bytes);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string expected;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"plain", hex, std::nullopt},
      {"upper case", upper, std::nullopt},
      {"prefix and blanks after", "sha256:" + hex + " \t", std::nullopt},
      {"blank before the prefix", " sha256:" + hex,
       fmt::format("binary SHA-256 mismatch: got {}, expected sha256:{}", hex, hex)},
      {"prefix in capitals", "SHA256:" + hex,
       fmt::format("binary SHA-256 mismatch: got {}, expected SHA256:{}", hex, hex)},
      {"empty", "", "manifest has no binary checksum"},
      {"prefix only", "sha256:  ", "manifest has no binary checksum"},
      {"other digest", std::string(64, '0'),
       fmt::format("binary SHA-256 mismatch: got {}, expected {}", hex, std::string(64, '0'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_sha256(bytes, c.expected, "binary");
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
  EXPECT_EQ(log.count(fmt::format("binary SHA-256 verified ({})", hex)), 3u);
}

TEST(UpdateDownload, LimitsStatusAndRedirects) {
  test::CannedHttpServer server;
  DownloadClient client;
  client.https_only = false;
  client.total_timeout = std::chrono::seconds(30);
  const std::string ten(10, 'x');
  server.set_body("/exact", ten);
  server.set_body("/exact-unstated", ten, false);
  server.set_body("/stated-over", ten + "y");
  server.set_body("/unstated-over", ten + "y", false);
  server.set("/lying-length",
             "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" + ten);
  server.set("/big-stated",
             "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\nConnection: close\r\n\r\nabc");
  server.set("/chunked",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
             "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n");
  server.set("/moved", "HTTP/1.1 302 Found\r\nLocation: /exact\r\nContent-Length: 0\r\n\r\n");
  // A chain of redirects: /hop/N sends on to /hop/N-1, /hop/0 to the body.
  server.set("/hop/0", "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + server.url("/exact") +
                           "\r\nContent-Length: 0\r\n\r\n");
  for (int i = 1; i <= 5; ++i) {
    server.set("/hop/" + std::to_string(i),
               "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::to_string(i - 1) +
                   "\r\nContent-Length: 0\r\n\r\n");
  }
  server.set("/no-location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
  server.set("/odd", "HTTP/1.1 799 Whatever\r\nContent-Length: 0\r\n\r\n");

  struct Case {
    const char* path;
    std::expected<std::string, std::string> want;
  };
  auto url = [&](const char* p) { return server.url(p); };
  const Case cases[] = {
      {"/exact", ten},
      {"/exact-unstated", ten},
      {"/stated-over",
       std::unexpected(fmt::format("{} is 11 bytes, over the 10 byte limit", url("/stated-over")))},
      {"/unstated-over", std::unexpected(fmt::format("{} exceeded the 10 byte limit mid-download",
                                                     url("/unstated-over")))},
      {"/big-stated", std::unexpected(fmt::format("{} is 99999999999 bytes, over the 10 byte limit",
                                                  url("/big-stated")))},
      {"/chunked",
       std::unexpected(fmt::format("{} exceeded the 10 byte limit mid-download", url("/chunked")))},
      {"/missing", std::unexpected(fmt::format("GET {} -> HTTP 404 Not Found", url("/missing")))},
      {"/moved", ten},
      {"/hop/4", ten},  // five redirects
      {"/hop/5", std::unexpected(fmt::format("GET {} -> more than 5 redirects", url("/hop/5")))},
      {"/no-location",
       std::unexpected(fmt::format("GET {} -> HTTP 302 Found", url("/no-location")))},
      {"/odd",
       std::unexpected(fmt::format("GET {} -> HTTP 799 <unknown status code>", url("/odd")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = download_with_limit(client, server.url(c.path), 10);
    EXPECT_EQ(got, c.want);
  }
  // Delivered through /moved and through the chain of five; the chain of six
  // stopped before the body.
  EXPECT_EQ(server.hits("/exact"), 3);
  EXPECT_EQ(server.hits("/hop/0"), 2);
  // Bytes past a stated length are not read.
  EXPECT_EQ(download_with_limit(client, server.url("/lying-length"), 10), std::string(5, 'x'));

  // Only https, unless a test says otherwise.
  DownloadClient strict;
  auto refused = download_with_limit(strict, server.url("/exact"), 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fmt::format("refusing {}: not an https URL", server.url("/exact")));
  EXPECT_EQ(server.hits("/exact"), 3);
}

// Serves one body per connection: a stated length and that many bytes, or
// (without a length) bytes until the client hangs up.
class EndlessServer {
 public:
  explicit EndlessServer(std::optional<std::size_t> length) : length_(length) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body"; }

 private:
  void serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (length_) head += "Content-Length: " + std::to_string(*length_) + "\r\n";
    head += "\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(65536, 'z');
    std::size_t sent = 0;
    while (!length_ || sent < *length_) {
      const std::size_t n = length_ ? std::min(chunk.size(), *length_ - sent) : chunk.size();
      const ssize_t w = ::send(c, chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
    }
    ::close(c);
  }
  std::optional<std::size_t> length_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

long max_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Downloads in a fresh copy of this test binary (update_test_main.cpp hands
// the probe argument here) and reports its outcome and the growth of that
// copy's own peak resident size. A fresh process, not a fork: this one has
// threads (the server's), and a forked child that allocates could find a
// lock held by a thread that does not exist there.
std::pair<std::string, long> download_in_child(const std::string& url, std::size_t limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"no pipe", 0};
  const std::string limit_text = std::to_string(limit);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const char* argv[] = {self.c_str(), kDownloadProbeArg, url.c_str(), limit_text.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, self.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {"cannot start the probe", 0};
  }
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  const auto nl = report.find('\n');
  if (nl == std::string::npos) return {"the probe's download died", 0};
  return {report.substr(nl + 1), std::stol(report.substr(0, nl))};
}

}  // namespace

int run_download_probe(const char* url, const char* limit) {
  DownloadClient client;
  client.https_only = false;
  client.total_timeout = std::chrono::seconds(240);
  const long before = max_rss_kib();
  auto got = download_with_limit(client, url, std::stoull(limit));
  const long growth = max_rss_kib() - before;
  const std::string report =
      std::to_string(growth) + "\n" + (got ? "ok " + std::to_string(got->size()) : got.error());
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}

namespace {

TEST(UpdateDownload, TheBufferStaysWithinTheLimit) {
  // The largest archive there may be, with its length stated: one buffer of
  // exactly that size.
  {
    EndlessServer exact(kArchiveLimit);
    const auto [outcome, growth_kib] = download_in_child(exact.url(), kArchiveLimit);
    EXPECT_EQ(outcome, "ok " + std::to_string(kArchiveLimit));
    if (!test::kUnderSanitizer) {
      EXPECT_LT(growth_kib, static_cast<long>((kArchiveLimit + (24u << 20)) / 1024));
    }
  }
  // A body that never ends stops at the limit, and the buffer never grew past it.
  {
    EndlessServer endless(std::nullopt);
    const auto [outcome, growth_kib] = download_in_child(endless.url(), kArchiveLimit);
    EXPECT_EQ(outcome, fmt::format("{} exceeded the {} byte limit mid-download", endless.url(),
                                   kArchiveLimit));
    if (!test::kUnderSanitizer) {
      EXPECT_LT(growth_kib, static_cast<long>((kArchiveLimit + (24u << 20)) / 1024));
    }
  }
  if (test::kUnderSanitizer)
    GTEST_SKIP() << "the outcomes hold; the memory growth is not measured under a sanitizer";
}

std::string newer_version() {
  const auto v = parse_version(kVersion);
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch + 1);
}

// A program folder, a loopback server with a manifest, and the check's options.
class UpdateCheckWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"BUILD_PLATFORM", "BUILD_ARCHITECTURE", "BUILD_PROFILE", "BUILD_HOST_NATIVE"})
      env_.unset(name);
    program_ = dir_.path() / "bin" / "quillBOARD";
    fs::create_directories(program_.parent_path());
    test::write_file(program_, old_bytes_);
    options_.manifest_url = server_.url("/quillBoard/manifest.json");
    options_.client.https_only = false;
    options_.client.total_timeout = std::chrono::seconds(60);
    options_.program = [this]() -> std::expected<fs::path, std::string> { return program_; };
    // The builds here are bytes, not programs: the staged build answers as
    // asked unless a test says otherwise.
    options_.verify_staged = [this](const fs::path& staged,
                                    const std::string& version) -> std::optional<std::string> {
      staged_checks_.emplace_back(staged, version);
      EXPECT_EQ(test::read_file(program_), old_bytes_) << "run before it is installed";
      return staged_verdict_;
    };
    archive_ = test::make_7z(dir_.path(), {{"quillBOARD", new_bytes_}}, {"-m0=LZMA2"});
    server_.set_body("/a.7z", archive_);
  }

  // The manifest with one asset for this build; `extra` adds or replaces keys.
  void offer(std::string_view extra = "", std::string version = newer_version()) {
    server_.set_body(
        "/quillBoard/manifest.json",
        fmt::format(R"({{"quillBOARD":[{{"platform":"linux-x86_64","profile":"release",)"
                    R"("version":"{}","download_url":"{}","checksum":"{}"{}}}]}})",
                    version, server_.url("/a.7z"), test::sha256_hex(new_bytes_), extra));
  }

  void expect_program_unchanged() {
    EXPECT_EQ(test::read_file(program_), old_bytes_);
    EXPECT_FALSE(fs::exists(previous_version_path(program_)));
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  LogCapture log_{LogCapture::QuietConsole{}};
  test::CannedHttpServer server_;
  fs::path program_;
  std::string old_bytes_ = test::program_like_bytes(3000, 10);
  std::string new_bytes_ = test::program_like_bytes(5000, 11);
  std::string archive_;
  UpdateCheckOptions options_;
  std::vector<std::pair<fs::path, std::string>> staged_checks_;
  std::optional<std::string> staged_verdict_;
};

// The staged build runs before it is installed; one that does not answer as
// the version it claims never reaches the program path, and leaves nothing
// in the update folder.
TEST_F(UpdateCheckWorld, AStagedBuildThatDoesNotStartIsNeverInstalled) {
  offer();
  staged_verdict_ = "it answered --version with \"\" and exit code 1, not \"quillBOARD x\"";
  auto r = check_and_install_update(options_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "the new build does not start (" + *staged_verdict_ + "); it was not installed");
  ASSERT_EQ(staged_checks_.size(), 1u);
  EXPECT_EQ(staged_checks_[0].first, staged_file_path(program_, newer_version()));
  EXPECT_EQ(staged_checks_[0].second, newer_version());
  expect_program_unchanged();
  EXPECT_FALSE(fs::exists(staged_file_path(program_, newer_version())));

  // The real check runs the file: a build that exits at once, and one that
  // answers with another version, are both refused.
  for (const std::string& script :
       {std::string("#!/bin/sh\nexit 3\n"), std::string("#!/bin/sh\necho 'quillBOARD 0.0.1'\n")}) {
    SCOPED_TRACE(script);
    const fs::path staged = dir_.path() / "staged-script";
    test::write_file(staged, script);
    fs::permissions(staged, fs::perms::owner_all);
    EXPECT_TRUE(verify_staged_program(staged, newer_version(), std::chrono::seconds(30)));
  }
  const fs::path good = dir_.path() / "good-script";
  test::write_file(good, "#!/bin/sh\necho 'quillBOARD " + newer_version() + "'\n");
  fs::permissions(good, fs::perms::owner_all);
  EXPECT_EQ(verify_staged_program(good, newer_version(), std::chrono::seconds(30)), std::nullopt);
}

TEST_F(UpdateCheckWorld, InstallsANewerBuildBesideTheProgram) {
  offer(fmt::format(R"(,"size":{},"archive_checksum":"sha256:{}")", archive_.size(),
                    test::sha256_hex(archive_)));
  auto r = check_and_install_update(options_);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, newer_version());

  EXPECT_EQ(test::read_file(program_), new_bytes_);
  EXPECT_EQ(test::read_file(previous_version_path(program_)), old_bytes_);
  EXPECT_TRUE(fs::is_empty(update_dir_of(program_)));
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);

  const std::vector<std::string> want{
      fmt::format("update available: {} -> {} ({})", kVersion, newer_version(),
                  server_.url("/a.7z")),
      fmt::format("archive SHA-256 verified ({})", test::sha256_hex(archive_)),
      fmt::format("decompressed {} bytes -> {} bytes", archive_.size(), new_bytes_.size()),
      "update is unsigned; verifying by SHA-256 only",
      fmt::format("binary SHA-256 verified ({})", test::sha256_hex(new_bytes_)),
      fmt::format("version {} installed at {}; previous version kept at {}.old", newer_version(),
                  program_.string(), program_.string()),
  };
  EXPECT_EQ(log_.lines(), want);

  // The next start clears both leftovers.
  auto messages = remove_update_leftovers_at(program_);
  EXPECT_EQ(messages, std::vector<std::string>{
                          fmt::format("removed {}.old (the previous version)", program_.string())});
  EXPECT_FALSE(fs::exists(update_dir_of(program_)));
  EXPECT_TRUE(remove_update_leftovers_at(program_).empty());
}

TEST_F(UpdateCheckWorld, NothingNewerIsNotAFailure) {
  offer("", std::string(kVersion));
  auto r = check_and_install_update(options_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(
      log_.has(fmt::format("no newer build for linux-x86_64 release (current {})", kVersion)));
  EXPECT_EQ(server_.hits("/a.7z"), 0);
  expect_program_unchanged();
}

TEST_F(UpdateCheckWorld, SignedManifestInstallsAfterTheWarning) {
  offer(R"(,"signature_url":"https://nowhere.invalid/a.sig")");
  auto r = check_and_install_update(options_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(
      log_.has("the manifest is signed but no UPDATE_PUBLIC_KEY was compiled in; falling back to "
               "checksum-only verification"));
  EXPECT_EQ(test::read_file(program_), new_bytes_);
}

TEST_F(UpdateCheckWorld, EveryFailureLeavesTheProgramAlone) {
  std::string flipped = test::make_7z(dir_.path(), {{"quillBOARD", new_bytes_}}, {"-m0=Copy"});
  flipped[flipped.find(new_bytes_.substr(0, 64)) + 100] ^= 0x01;
  server_.set_body("/flipped.7z", flipped);
  server_.set_body("/not7z", "PK\x03\x04 this is a zip");
  server_.set_body("/nofiles.7z", test::make_7z(dir_.path(), {{"d/", ""}}, {}));
  const std::string other_hex = std::string(64, 'a');

  struct Case {
    const char* name;
    std::string manifest_extra;  // keys replacing the offered ones
    std::string version;
    std::string error_start;
  };
  const Case cases[] = {
      {"size differs", R"(,"size":1)", newer_version(),
       fmt::format("archive is {} bytes, manifest says 1", archive_.size())},
      {"archive checksum differs", fmt::format(R"(,"archive_checksum":"{}")", other_hex),
       newer_version(), "archive SHA-256 mismatch"},
      {"binary checksum differs", fmt::format(R"(,"checksum":"{}")", other_hex), newer_version(),
       "binary SHA-256 mismatch"},
      {"binary checksum empty", R"(,"checksum":" ")", newer_version(),
       "manifest has no binary checksum"},
      {"not a 7z archive", fmt::format(R"(,"download_url":"{}")", server_.url("/not7z")),
       newer_version(), "downloaded file is not a 7z archive"},
      {"flipped CRC", fmt::format(R"(,"download_url":"{}")", server_.url("/flipped.7z")),
       newer_version(), "7-Zip bad CRC"},
      {"no files", fmt::format(R"(,"download_url":"{}")", server_.url("/nofiles.7z")),
       newer_version(), "the archive contains no files"},
      {"archive missing", fmt::format(R"(,"download_url":"{}")", server_.url("/gone.7z")),
       newer_version(), "GET "},
      {"version text unusable as a file name", "", "99.0.0/../../x",
       "the build's version text cannot name a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Later keys replace earlier ones only through this rewrite: build the
    // manifest by hand so no key appears twice.
    nlohmann::json a = {{"platform", "linux-x86_64"},
                        {"profile", "release"},
                        {"version", c.version},
                        {"download_url", server_.url("/a.7z")},
                        {"checksum", test::sha256_hex(new_bytes_)}};
    if (!c.manifest_extra.empty())
      a.update(nlohmann::json::parse("{" + c.manifest_extra.substr(1) + "}"));
    server_.set_body("/quillBoard/manifest.json", nlohmann::json{{"quillBOARD", {a}}}.dump());
    auto r = check_and_install_update(options_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    expect_program_unchanged();
  }

  server_.set_body("/quillBoard/manifest.json", "{}");
  auto r = check_and_install_update(options_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no 'quillBOARD' entry in the manifest");
  expect_program_unchanged();
}

TEST_F(UpdateCheckWorld, AFailedSwapIsRolledBack) {
  offer();
  // The new file cannot be moved into place: the previous one comes back.
  int into_place = 0;
  options_.fail_rename = [&](const fs::path&, const fs::path& to) -> std::optional<int> {
    if (to == program_ && into_place++ == 0) return EIO;
    return std::nullopt;
  };
  auto r = check_and_install_update(options_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot move the new binary into place: Input/output error");
  expect_program_unchanged();
}

}  // namespace
}  // namespace qb
