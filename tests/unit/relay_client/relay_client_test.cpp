// The relay client against a scriptable TLS stand-in on 127.0.0.1: the
// registration replies and their texts, certificate checks, time-outs, the
// session's keepalive, probes and commands, and the reconnect loop.
#include "relay_client/relay_client.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "config/app_id.hpp"
#include "config/config_file.hpp"
#include "core/build_info.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "phone_sim/phone_crypto.hpp"
#include "relay_client/relay_protocol.hpp"
#include "standin_relay.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace qb::test {
namespace {

namespace net = boost::asio;
namespace ps = qb::phone_sim;
using Bytes = std::vector<std::uint8_t>;

// A 32-character token: the config's device token at start and the token the simulated phone
// completes its handshake with.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// A loopback port that nobody listens on.
std::uint16_t unused_port() {
  // Binding port 0 lets the system pick a free port. The acceptor closes when the function
  // returns, leaving no listener on that port.
  net::io_context io;
  net::ip::tcp::acceptor a(io, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

net::awaitable<RelaySessionEnd> session_on_strand(TransportHost& host, RelayHttpsClient& client,
                                                  QueueReceiver<RelayCommand>& commands,
                                                  RelayClientOptions options) {
  // The session runs on its own strand of the caller's executor, and co_spawn with use_awaitable
  // hands back its RelaySessionEnd when it finishes.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  co_return co_await net::co_spawn(strand, run_relay_session(host, client, commands, options),
                                   net::use_awaitable);
}

net::awaitable<void> client_then_signal(std::shared_ptr<App> app, QueueReceiver<RelayCommand> rx,
                                        RelayClientOptions options, std::promise<void>* done) {
  // Returns once the client loop ends, which stop_client brings about by closing the command
  // queue. The promise then lets the test thread wait for that with a time-out, so done has to
  // outlive the task.
  co_await run_relay_client(std::move(app), std::move(rx), std::move(options));
  done->set_value();
}

class RelayClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir();
    pki_ = new ps::TestPki(ps::make_test_pki({"localhost"}, {"127.0.0.1"}));
    pki_->write(pki_dir_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  void SetUp() override {
    // Config is kept in this test's temp folder, so a later Config::load reads back what the app
    // saved.
    env_.set("XDG_CONFIG_HOME", dir_.path().string());
    env_.set("SSL_CERT_FILE", (pki_dir_->path() / "ca.pem").string());
    env_.set("SSL_CERT_DIR", dir_.path().string());  // nothing from the system's store
    env_.set("LANG", "en_US.UTF-8");
    runtime_ = std::move(*Runtime::create(2));
    Config c = Config::defaults();
    c.token = std::string(kToken);
    auto [app, rx] = App::create(std::move(c), nullptr);
    app_ = std::move(app);
    // Every change of the link state, in order: set_link calls back after
    // storing the new value, and one strand makes every change.
    app_->set_ui_callback([this](UiEvent) {
      const LinkState link = app_->link();
      std::string item(link.name());
      if (link.kind == LinkState::Kind::Connecting) item += ":" + std::to_string(link.attempt);
      if (link.kind == LinkState::Kind::Offline) item += ":" + link.reason;
      std::lock_guard lock(mu_);
      // An item is added only when it differs from the last one, so repeated UI events with an
      // unchanged link leave a single entry. The mutex is needed because the callback runs on
      // runtime threads while the test thread reads states_.
      if (states_.empty() || states_.back() != item) states_.push_back(item);
    });
    // Each test gets a fresh relay serving the suite certificate on its own port.
    relay_ = std::make_unique<StandinRelay>(*pki_);
  }
  void TearDown() override {
    // The client is stopped first, closing its queue and waiting for its end, so it no longer uses
    // the relay or the runtime when they are destroyed.
    if (client_running_) stop_client();
    relay_.reset();
    runtime_.reset();
  }

  RelayClientOptions options() const {
    RelayClientOptions o;
    o.relay_host_override = fmt::format("localhost:{}", relay_->port());
    // A one-hour keepalive keeps periodic Pings out of tests that don't set their own, and
    // backoffs of 20 to 80 ms keep the reconnect loop fast.
    o.keepalive_period = std::chrono::hours(1);
    o.first_backoff = 20ms;
    o.max_backoff = 80ms;
    return o;
  }

  // One session with a fresh client and command queue; `commands` are queued
  // before it starts.
  RelaySessionEnd run_session(RelayClientOptions o, std::vector<RelayCommand> commands,
                              const TrustAnchors& anchors = system_trust_anchors()) {
    // anchors defaults to system_trust_anchors(), and a C++ default argument is evaluated anew at
    // each call, so it follows any environment change made earlier in the test.
    auto client = build_relay_https_client(anchors);
    EXPECT_TRUE(client) << (client ? "" : client.error());
    auto [tx, rx] = make_unbounded_queue<RelayCommand>();
    // Commands are queued before the session runs, so they are already waiting when it first reads
    // its queue.
    for (auto c : commands) tx.send(c);
    auto host = phone_host_for(app_);
    // Blocks the test thread until the session returns how it ended.
    return runtime_->block_on(session_on_strand(*host, **client, rx, std::move(o)));
  }

  void start_client(RelayClientOptions o) {
    auto [tx, rx] = make_unbounded_queue<RelayCommand>();
    commands_.emplace(std::move(tx));
    // A fresh promise is made at each start, since a promise's value can be set only once.
    done_ = std::promise<void>();
    client_ended_ = done_.get_future();
    // The client is spawned and not awaited, so the test can drive the relay side while it runs;
    // done_ signals its end.
    spawn_task(runtime_->executor(), client_then_signal(app_, std::move(rx), std::move(o), &done_));
    client_running_ = true;
  }
  void command(RelayCommand c) { commands_->send(c); }
  // Closes the command queue; the client ends.
  void stop_client() {
    commands_.reset();
    // The 10 s bound makes a client that never ends fail the test instead of hanging it.
    ASSERT_EQ(client_ended_.wait_for(10s), std::future_status::ready);
    client_running_ = false;
  }

  // The link states so far, as "state[:attempt|:reason]".
  std::vector<std::string> link_states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // Polls every 2 ms across the whole recorded history, so a state passed through before the call
  // still counts.
  bool wait_state(const std::string& want, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (std::find(states_.begin(), states_.end(), want) != states_.end()) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Compares only the current link, so a state that came and went between polls is missed;
  // wait_state covers those cases.
  bool wait_link(const LinkState& want, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (app_->link() == want) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Plays the phone through the stand-in: PhoneConnected, both HELLOs and the
  // first frame; the phone's keys.
  ps::PhoneKeys join_phone() {
    // 0x00 0x10 is the PhoneConnected control frame, which makes the PC send its HELLO.
    relay_->send_to_pc({0x00, 0x10});
    std::optional<StandinRelay::Message> hello;
    for (;;) {
      hello = relay_->next_from_pc();
      if (!hello || hello->data != Bytes{0x00, 0x02}) break;  // skip keepalive Pings
    }
    EXPECT_TRUE(hello);
    ps::PhoneHandshake phone;
    // The phone side checks the PC's HELLO against the shared token and derives the session keys.
    auto keys = phone.complete(hello->data, kToken);
    EXPECT_TRUE(keys);
    relay_->send_to_pc(phone.hello_frame());
    auto first = next_secure(*keys);
    // The PC's first secure frame after the handshake has to be SetSendEnable.
    EXPECT_TRUE(first && first->op == ps::op::kSetSendEnable);
    return *keys;
  }
  std::optional<ps::Opened> next_secure(const ps::PhoneKeys& keys) {
    for (;;) {
      auto m = relay_->next_from_pc();
      if (!m) return std::nullopt;
      // Keepalive Pings are plain control frames and are skipped. Any other frame is opened as a
      // secure frame with the phone's keys, and nullopt means the relay has no further frame from
      // the PC.
      if (m->data == Bytes{0x00, 0x02}) continue;
      return ps::open(keys, m->data);
    }
  }

  static inline TempDir* pki_dir_ = nullptr;
  static inline ps::TestPki* pki_ = nullptr;

  TempDir dir_;
  ScopedEnv env_;
  LogCapture log_;
  std::mutex mu_;
  std::vector<std::string> states_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<App> app_;
  std::unique_ptr<StandinRelay> relay_;
  // Holds the sender while a client runs; resetting it closes the queue.
  std::optional<QueueSender<RelayCommand>> commands_;
  std::promise<void> done_;
  std::future<void> client_ended_;
  bool client_running_ = false;
};

// ---------------------------------------------------------------------------
// Registration

TEST_F(RelayClientTest, RegistrationRepliesAndTheirTexts) {
  const std::string host = fmt::format("localhost:{}", relay_->port());
  const auto not_a_channel = [&](std::string_view why) {
    return fmt::format("{} returned something that is not a channel: {}", host, why);
  };
  struct Case {
    unsigned status;
    const char* content_type;
    std::string body;
    std::expected<void, std::string> outcome;
  };
  // Status alone refuses nothing: 500 and 404 with a channel are accepted, and so is the array
  // body. errorCode 1, 2 and 3 each map to their own text, even when a channel is present. A parse
  // failure, a duplicate key or a fractional quota is reported as "not a channel" with the
  // parser's text.
  const std::vector<Case> cases = {
      {200, "application/json", R"({"channel":"c-200","errorCode":0})", {}},
      {500, "application/json", R"({"channel":"c-500"})", {}},
      {404, "application/json", R"(["c-array"])", {}},
      {200, "text/html", "<html><body>hello</body></html>",
       std::unexpected(
           not_a_channel("syntax error while parsing value - invalid literal at line 1 column 1"))},
      {200, "application/json", "",
       std::unexpected(not_a_channel("syntax error while parsing value - unexpected end of "
                                     "input; expected '[', '{', or a literal at line 1 column 0"))},
      {200, "application/json", "{}", std::unexpected(host + " returned an empty channel id")},
      {200, "application/json", R"({"channel":"a","channel":"b"})",
       std::unexpected(not_a_channel("duplicate field `channel` at line 1 column 24"))},
      {200, "application/json", R"({"channel":"a","dailyDurationQuota":1.5})",
       std::unexpected(
           not_a_channel("invalid type: floating point `1.5`, expected i64 at line 1 column 39"))},
      {200, "application/json", R"({"errorCode":1,"reason":"too old"})",
       std::unexpected("this build is out of date: too old")},
      {200, "application/json", R"({"channel":"c","errorCode":2,"reason":"used up"})",
       std::unexpected("daily quota exceeded: used up")},
      {400, "application/json", R"({"errorCode":3,"reason":"no token"})",
       std::unexpected("relay refused the channel (error 3): no token")},
  };
  // Counts accepted channels. The relay's count of channel opens is cumulative, so each wait asks
  // for the running total.
  std::size_t opens = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    relay_->set_reply({c.status, c.content_type, c.body});
    // A Reconnect waits in the queue, so a session that opens its socket ends at once.
    const auto end = run_session(options(), {RelayCommand::Reconnect});
    // Both sides become "ok" or the error text, so a mismatch prints readable strings.
    EXPECT_EQ(end.result ? "ok" : end.result.error(), c.outcome ? "ok" : c.outcome.error());
    if (c.outcome) {
      ++opens;
      ASSERT_TRUE(relay_->wait_channel_opens(opens));
      EXPECT_TRUE(log_.wait_for("reconnecting at the user's request"));
    }
  }
  EXPECT_EQ(relay_->channel_opens().size(), opens) << "only accepted channels open a socket";

  const auto regs = relay_->registrations();
  // Every case registers once, refused ones included.
  ASSERT_EQ(regs.size(), cases.size());
  EXPECT_EQ(regs[0].target, registration_target(app_machine_id(), kToken));
  // The query carries id, ver and token in that order, with app_machine_id in place of the raw
  // machine id.
  EXPECT_NE(regs[0].target.find("?id=" + app_machine_id() + "&ver=" + std::string(kVersion) +
                                "&token=" + std::string(kToken)),
            std::string::npos);
  EXPECT_EQ(regs[0].target.find(machine_id()), std::string::npos) << "the raw machine id stays";
  EXPECT_EQ(regs[0].user_agent, build_identity());
  const auto opened = relay_->channel_opens();
  EXPECT_EQ(opened[0].target, "/channel?id=c-200&token=" + std::string(kToken));
  EXPECT_EQ(opened[0].user_agent, build_identity());
  // c-500's body carries no quotas, and the log shows each of them as 0.
  EXPECT_TRUE(log_.wait_for(
      fmt::format("registered channel c-500 on {} (quotas: duration 0, data 0, image 0)", host)));
}

TEST_F(RelayClientTest, UnreachableAndSilentRelays) {
  // A port nobody listens on.
  const std::uint16_t closed_port = unused_port();
  auto o = options();
  o.relay_host_override = fmt::format("127.0.0.1:{}", closed_port);
  // A refused connection ends the session with "could not connect".
  EXPECT_EQ(
      run_session(o, {}).result,
      std::unexpected(fmt::format("cannot reach 127.0.0.1:{}: could not connect", closed_port)));

  o = options();
  o.registration_timeout = 300ms;
  // The relay accepts the connection but never answers the registration, so after 300 ms the text
  // reads "timed out".
  relay_->set_mode(StandinRelay::Mode::SilentRegistration);
  EXPECT_EQ(run_session(o, {}).result,
            std::unexpected(fmt::format("cannot reach localhost:{}: timed out", relay_->port())));

  o = options();
  o.open_timeout = 300ms;
  // Registration succeeds but the socket upgrade never answers, and the open time-out gives its
  // own text.
  relay_->set_mode(StandinRelay::Mode::SilentUpgrade);
  relay_->set_reply({200, "application/json", R"({"channel":"c"})"});
  EXPECT_EQ(run_session(o, {}).result,
            std::unexpected(std::string("cannot open the relay socket: timed out")));
}

TEST_F(RelayClientTest, CertificatesAreVerified) {
  relay_->set_reply({200, "application/json", R"({"channel":"c"})"});
  const std::string prefix =
      fmt::format("cannot reach localhost:{}: TLS handshake failed: ", relay_->port());

  // A CA this client does not trust.
  TempDir other;
  ps::make_test_pki({"localhost"}, {}).write(other.path());
  // Only the other CA is trusted now, so the suite certificate fails in the handshake.
  env_.set("SSL_CERT_FILE", (other.path() / "ca.pem").string());
  auto end = run_session(options(), {});
  ASSERT_FALSE(end.result);
  EXPECT_TRUE(end.result.error().starts_with(prefix)) << end.result.error();

  // A trusted CA, but a certificate for another name and address: both CAs
  // are trusted, so only the name can fail.
  const auto misnamed_pki = ps::make_test_pki({"other.example"}, {"127.0.0.2"});
  StandinRelay misnamed(misnamed_pki);
  misnamed.set_reply({200, "application/json", R"({"channel":"c"})"});
  std::ofstream(other.path() / "both.pem") << pki_->ca_pem << misnamed_pki.ca_pem;
  env_.set("SSL_CERT_FILE", (other.path() / "both.pem").string());
  auto o = options();
  o.relay_host_override = fmt::format("localhost:{}", misnamed.port());
  end = run_session(o, {});
  ASSERT_FALSE(end.result);
  EXPECT_NE(end.result.error().find("TLS handshake failed"), std::string::npos)
      << end.result.error();
  // The misnamed relay received no registration, so the failure came before any HTTP request.
  EXPECT_TRUE(misnamed.registrations().empty());

  // The IP literal form checks the certificate's address.
  o.relay_host_override = fmt::format("127.0.0.1:{}", relay_->port());
  EXPECT_TRUE(run_session(o, {RelayCommand::Reconnect}).result);
}

// A folder of hashed names alone is trusted, with no bundle file: what the
// program uses when the system's CA folder has such names.
TEST_F(RelayClientTest, AHashedCaFolderAloneVerifiesTheRelay) {
  relay_->set_reply({200, "application/json", R"({"channel":"c"})"});
  const auto hashed_folder = [](const std::string& ca_pem) {
    auto folder = std::make_unique<TempDir>();
    // A length of -1 makes the memory BIO take the string's length itself.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca_pem.data(), -1), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> ca(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    EXPECT_TRUE(ca);
    int ok = 0;
    // The file is named by the hash of the CA's subject, as eight lowercase hex digits plus .0,
    // the form that OpenSSL's directory lookup searches for.
    const unsigned long hash =
        X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, &ok);
    EXPECT_EQ(ok, 1);
    std::ofstream(folder->path() / fmt::format("{:08x}.0", hash)) << ca_pem;
    return folder;
  };
  const auto trusted = hashed_folder(pki_->ca_pem);
  // Trusting only that folder is enough to verify the suite relay.
  EXPECT_TRUE(
      run_session(options(), {RelayCommand::Reconnect}, TrustAnchors{trusted->path()}).result);

  const auto other = hashed_folder(ps::make_test_pki({"localhost"}, {}).ca_pem);
  // A folder that holds only another CA under its hash name makes the handshake fail.
  auto end = run_session(options(), {}, TrustAnchors{other->path()});
  ASSERT_FALSE(end.result);
  EXPECT_NE(end.result.error().find("TLS handshake failed"), std::string::npos)
      << end.result.error();
}

TEST(TrustAnchors, TheSystemFolderAloneOnlyWhenItHasHashedNamesAndNothingIsSet) {
  TempDir hashed, bundle_only, odd_names;
  std::ofstream(hashed.path() / "9d04f354.0") << "x";
  std::ofstream(bundle_only.path() / "ca-certificates.crt") << "x";
  std::ofstream(odd_names.path() / "9D04F354.0") << "x";
  std::ofstream(odd_names.path() / "9d04f35.0") << "x";
  std::ofstream(odd_names.path() / "9d04f354.r0") << "x";
  // The empty TrustAnchors is expected whenever the folder is not chosen.
  const TrustAnchors defaults{};
  struct Case {
    const char* file_env;
    const char* dir_env;
    std::filesystem::path folder;
    TrustAnchors want;
  } cases[] = {
      {nullptr, nullptr, hashed.path(), TrustAnchors{hashed.path()}},
      {"/x/ca.pem", nullptr, hashed.path(), defaults},
      {nullptr, "/x/certs", hashed.path(), defaults},
      {"", nullptr, hashed.path(), defaults},
      {nullptr, nullptr, bundle_only.path(), defaults},
      {nullptr, nullptr, odd_names.path(), defaults},
      {nullptr, nullptr, hashed.path() / "missing", defaults},
      {nullptr, nullptr, {}, defaults},
  };
  for (const auto& c : cases) {
    // The folder is chosen only when neither variable is set (an empty SSL_CERT_FILE counts as
    // set), the folder exists, and it holds a name of eight lowercase hex digits and .0. A bundle
    // file, uppercase digits, seven digits, .r0, a missing folder or an empty path each give the
    // default.
    EXPECT_EQ(choose_trust_anchors(c.file_env, c.dir_env, c.folder), c.want)
        << (c.file_env ? c.file_env : "-") << " " << (c.dir_env ? c.dir_env : "-") << " "
        << c.folder;
  }
}

// ---------------------------------------------------------------------------
// One session

TEST_F(RelayClientTest, SessionKeepsTheSocketThroughOddFramesAndObeysCommands) {
  relay_->set_reply({200, "application/json", R"({"channel":"c1"})"});
  start_client(options());
  ASSERT_TRUE(relay_->wait_channel_opens(1));
  auto first = relay_->next_from_pc();
  ASSERT_TRUE(first);
  // Even with the one-hour keepalive, a Ping goes out as soon as the socket opens.
  EXPECT_EQ(first->data, (Bytes{0x00, 0x02})) << "the first Ping goes out at once";
  ASSERT_TRUE(log_.wait_for("relay socket open; waiting for a phone"));
  EXPECT_EQ(app_->link(), LinkState::relay());
  EXPECT_EQ(app_->session().channel, "c1");

  // A text frame and a frame of unknown class 0x07 are logged and dropped. The Pong to the Ping
  // that follows them shows the socket survived both.
  relay_->send_to_pc(ps::bytes_of("hello as text"), true);
  relay_->send_to_pc({0x07, 0x01});
  relay_->send_to_pc({0x00, 0x02});
  auto pong = relay_->next_from_pc();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, (Bytes{0x00, 0x03}));
  EXPECT_TRUE(log_.wait_for(
      "relay sent a text frame (13 bytes); this build speaks the binary protocol only"));
  EXPECT_TRUE(log_.wait_for("relay: dropping a frame: unknown frame class 0x07"));

  // Without a phone, a settings change pushes nothing; DropPhone still asks.
  app_->settings_changed.notify();
  command(RelayCommand::DropPhone);
  auto drop = relay_->next_from_pc();
  ASSERT_TRUE(drop);
  // The next frame from the PC is DisconnectPhone, so no settings frame was sent before it.
  EXPECT_EQ(drop->data, (Bytes{0x00, 0x12}));

  command(RelayCommand::Reconnect);
  ASSERT_TRUE(log_.wait_for("reconnecting at the user's request"));
  ASSERT_TRUE(relay_->wait_channel_opens(2)) << "a new registration and socket follow";
  EXPECT_EQ(relay_->registrations().size(), 2u);
  stop_client();
  const auto states = link_states();
  // The attempt count starts again at 1 after a requested reconnect.
  const std::vector<std::string> expected = {"connecting:1", "relay", "connecting:1", "relay"};
  EXPECT_EQ(states, expected);
}

TEST_F(RelayClientTest, PhoneSessionProbesDropAndPushes) {
  relay_->set_reply({200, "application/json", R"({"channel":"c1"})"});
  auto o = options();
  // A 150 ms keepalive produces probes quickly.
  o.keepalive_period = 150ms;
  start_client(o);
  ASSERT_TRUE(relay_->wait_channel_opens(1));
  const auto keys = join_phone();
  ASSERT_TRUE(wait_link(LinkState::phone()));

  // Each later Ping is followed by one SEQ probe, numbered one higher each time.
  std::vector<std::uint64_t> numbers;
  bool ping_before = false;
  while (numbers.size() < 3) {
    auto m = relay_->next_from_pc();
    ASSERT_TRUE(m);
    if (m->data == Bytes{0x00, 0x02}) {
      ping_before = true;
      continue;
    }
    auto probe = ps::open(keys, m->data);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->op, ps::op::kSeq);
    EXPECT_TRUE(ping_before);
    ping_before = false;
    ASSERT_EQ(probe->payload.size(), 8u);
    std::uint64_t n = 0;
    // The 8-byte payload is read big-endian.
    for (auto b : probe->payload) n = n << 8 | b;
    numbers.push_back(n);
    // Each probe is echoed back sealed with the same op and payload, which is what lets the client
    // measure a round trip.
    relay_->send_to_pc(ps::seal(keys, ps::kHintMeta, ps::op::kSeq, probe->payload));
  }
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3}));
  const auto until = std::chrono::steady_clock::now() + 5s;
  // round_trip_ms is set once an echoed probe has come back; this polls for it for up to 5 s.
  while (!app_->session().round_trip_ms && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(app_->session().round_trip_ms);

  // Pushes reach the phone while the session is up.
  app_->pc_clips_changed.notify();
  auto clips = next_secure(keys);
  ASSERT_TRUE(clips);
  while (clips->op == ps::op::kSeq) clips = next_secure(keys);
  EXPECT_EQ(clips->op, ps::op::kSetPcClips);
  app_->settings_changed.notify();
  auto settings = next_secure(keys);
  while (settings && settings->op == ps::op::kSeq) settings = next_secure(keys);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->op, ps::op::kSetPhoneSettings);

  // A clip list that cannot be written (a clip that is not UTF-8) is not the
  // phone's doing: the line says so and the session goes on.
  app_->add_pc_clip("\xff\xfe");
  app_->pc_clips_changed.notify();
  EXPECT_TRUE(log_.wait_for_containing("relay: cannot push the text for the phone: "));
  app_->settings_changed.notify();
  settings = next_secure(keys);
  while (settings && settings->op == ps::op::kSeq) settings = next_secure(keys);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->op, ps::op::kSetPhoneSettings);
  // The failed push left the phone session in place.
  EXPECT_EQ(app_->link(), LinkState::phone());

  command(RelayCommand::DropPhone);
  // Frames other than DisconnectPhone, such as Pings and probes, are skipped until it arrives.
  for (;;) {
    auto m = relay_->next_from_pc();
    ASSERT_TRUE(m);
    if (m->data == Bytes{0x00, 0x12}) break;
  }
  ASSERT_TRUE(wait_link(LinkState::relay()));
  EXPECT_EQ(relay_->channel_opens().size(), 1u) << "our own socket stays open";
  stop_client();
}

TEST_F(RelayClientTest, HowTheRelayEndsASession) {
  relay_->set_reply({200, "application/json", R"({"channel":"c1"})"});
  start_client(options());
  ASSERT_TRUE(relay_->wait_channel_opens(1));
  // An orderly close is logged with its code and reason and is followed by a new registration and
  // socket.
  relay_->close_pc(4004, "bye now");
  ASSERT_TRUE(log_.wait_for("relay closed the socket: code 4004, reason \"bye now\""));
  ASSERT_TRUE(relay_->wait_channel_opens(2)) << "an orderly end reconnects";

  // An abrupt drop counts as a failure: one log line, an offline state with the reason, then
  // attempt 2.
  relay_->drop_pc();
  ASSERT_TRUE(relay_->wait_channel_opens(3));
  const std::size_t failures = log_.count_starting_with("relay: relay socket failed: ");
  EXPECT_EQ(failures, 1u);
  stop_client();
  const auto states = link_states();
  // Expected order: connecting:1, relay, connecting:1, relay, offline, connecting:2.
  ASSERT_GE(states.size(), 6u);
  EXPECT_EQ(states[2], "connecting:1") << "after an orderly end the count starts again";
  EXPECT_TRUE(states[4].starts_with("offline:relay socket failed: ")) << states[4];
  EXPECT_EQ(states[5], "connecting:2");
}

// The dashboard rotates the token (and waits for its save), then sends
// RotateToken: the client registers again with it.
TEST_F(RelayClientTest, RotateTokenRegistersWithTheNewToken) {
  relay_->set_reply({200, "application/json", R"({"channel":"c1"})"});
  start_client(options());
  ASSERT_TRUE(relay_->wait_channel_opens(1));
  app_->rotate_device_token();
  command(RelayCommand::RotateToken);
  // The second socket opening shows that the new registration has completed.
  ASSERT_TRUE(relay_->wait_channel_opens(2));
  const std::string token = app_->device_token();
  EXPECT_NE(token, kToken);
  // Waits up to 30 s for pending config saves before reading the file back.
  ASSERT_TRUE(app_->flush_config_saves(30s));
  EXPECT_EQ(Config::load().token, token) << "the new token is saved";
  const auto regs = relay_->registrations();
  ASSERT_EQ(regs.size(), 2u);
  // The first registration names no previous token.
  EXPECT_TRUE(regs[0].target.ends_with("&token=" + std::string(kToken))) << "nothing given up yet";
  // The token given up goes with the new one, so the relay can tell the
  // phones that still hold it.
  EXPECT_TRUE(regs[1].target.ends_with("&token=" + token + "&prev=" + std::string(kToken)))
      << regs[1].target;
  // The saved config also keeps the old token as previous_token.
  EXPECT_EQ(Config::load().previous_token, kToken);
  EXPECT_TRUE(relay_->channel_opens()[1].target.ends_with("&token=" + token));
  stop_client();
}

// ---------------------------------------------------------------------------
// Hostile and dead relays

// A relay that keeps sending PhoneConnected and never reads: every one asks
// for a HELLO, which can only queue up. The session ends at the cap with one
// line, the repeated line is counted instead of written, and the client
// comes back.
TEST_F(RelayClientTest, ARelayThatNeverReadsEndsTheSessionAtTheCap) {
  relay_->set_reply({200, "application/json", R"({"channel":"c1"})"});
  relay_->set_mode(StandinRelay::Mode::NeverRead);
  auto o = options();
  // 256 KiB, which appears as 262144 in the log line.
  o.max_queued_bytes = 256 * 1024;
  start_client(o);
  ASSERT_TRUE(relay_->wait_channel_opens(1));
  // The relay keeps sending PhoneConnected frames while reading none of the client's frames.
  relay_->flood_pc({0x00, 0x10});
  const std::string over_full =
      "relay: the relay is not taking frames: more than 262144 bytes wait to be sent";
  ASSERT_TRUE(log_.wait_for(over_full, 60s));
  ASSERT_TRUE(relay_->wait_channel_opens(2)) << "the client reconnects";
  ASSERT_TRUE(wait_state("connecting:2"));
  stop_client();

  const auto states = link_states();
  // The offline reason is the log line without its "relay: " prefix, which is 7 characters long.
  EXPECT_NE(std::find(states.begin(), states.end(), "offline:" + over_full.substr(7)),
            states.end());
  EXPECT_EQ(log_.count(over_full), 1u);
  // One line and one count per burst window; a slow machine may need more
  // than one window to fill the queue.
  const std::size_t written = log_.count("a phone joined the channel; starting the handshake");
  EXPECT_GE(written, 1u);
  // Each written line has exactly one matching "(repeated ...)" count line.
  EXPECT_EQ(
      log_.count_starting_with("a phone joined the channel; starting the handshake (repeated "),
      written);
  EXPECT_LT(log_.lines().size(), 20u + 2 * written) << "the log stays small";
}

// Nothing comes back from a relay whose path has died: after two keepalive
// periods of silence the socket counts as failed. A relay that reads answers
// the stream's own pings, so an idle channel with no phone stays up.
TEST_F(RelayClientTest, SilenceForTwoKeepalivePeriodsEndsTheSession) {
  relay_->set_reply({200, "application/json", R"({"channel":"c1"})"});
  auto o = options();
  // With a 100 ms period, two periods of silence make the 200 ms shown in the log line.
  o.keepalive_period = 100ms;
  start_client(o);
  ASSERT_TRUE(relay_->wait_channel_opens(1));
  // Ten of our Pings: a second, ten periods, with no frame from the relay.
  for (int pings = 0; pings < 10;) {
    auto m = relay_->next_from_pc();
    ASSERT_TRUE(m);
    if (m->data == Bytes{0x00, 0x02}) ++pings;
  }
  EXPECT_EQ(relay_->channel_opens().size(), 1u) << "a relay that answers pings is alive";

  // From here on the relay reads nothing, so the next socket hears nothing back.
  relay_->set_mode(StandinRelay::Mode::NeverRead);
  command(RelayCommand::Reconnect);
  ASSERT_TRUE(relay_->wait_channel_opens(2));
  const std::string silent = "relay: nothing came from the relay for 200 ms";
  ASSERT_TRUE(log_.wait_for(silent));
  ASSERT_TRUE(relay_->wait_channel_opens(3)) << "the client reconnects";
  stop_client();
  // Each silent socket ends with that one line (later ones may be silent too).
  for (const auto& l : log_.lines()) {
    // Lines about dropped frames are allowed, but every other relay line has to be the silence
    // text.
    if (l.starts_with("relay: ") && !l.starts_with("relay: dropping")) {
      EXPECT_EQ(l, silent);
    }
  }
}

// ---------------------------------------------------------------------------
// The loop between sessions

TEST_F(RelayClientTest, UnreachableRelayCountsAttemptsAndShowsWhy) {
  const std::uint16_t closed_port = unused_port();
  auto o = options();
  o.relay_host_override = fmt::format("127.0.0.1:{}", closed_port);
  start_client(o);
  const std::string why = fmt::format("cannot reach 127.0.0.1:{}: could not connect", closed_port);
  // Waiting for attempt 4 makes sure three full failures have been recorded.
  ASSERT_TRUE(wait_state("connecting:4"));
  stop_client();
  auto states = link_states();
  // More states may follow before the client stops, so only the first seven are compared.
  states.resize(std::min<std::size_t>(states.size(), 7));
  const std::vector<std::string> expected = {"connecting:1",   "offline:" + why, "connecting:2",
                                             "offline:" + why, "connecting:3",   "offline:" + why,
                                             "connecting:4"};
  EXPECT_EQ(states, expected);
  // Each failed attempt logs its reason with the "relay: " prefix.
  EXPECT_GE(log_.count("relay: " + why), 3u);
  // No channel was ever registered, so the session's channel stays empty.
  EXPECT_EQ(app_->session().channel, "");
}

TEST_F(RelayClientTest, CommandsDuringTheWait) {
  const std::uint16_t closed_port = unused_port();
  auto o = options();
  o.relay_host_override = fmt::format("127.0.0.1:{}", closed_port);
  o.first_backoff = std::chrono::hours(1);  // only a command can end the wait
  o.max_backoff = std::chrono::hours(2);
  start_client(o);
  const std::string offline =
      fmt::format("offline:cannot reach 127.0.0.1:{}: could not connect", closed_port);
  ASSERT_TRUE(wait_state(offline));
  // DropPhone and the two change notices arrive during the wait and must not end it.
  command(RelayCommand::DropPhone);
  app_->settings_changed.notify();
  app_->pc_clips_changed.notify();
  command(RelayCommand::Reconnect);
  ASSERT_TRUE(wait_state("connecting:2"));
  // RotateToken starts a new attempt too.
  command(RelayCommand::RotateToken);
  ASSERT_TRUE(wait_state("connecting:3"));
  stop_client();
  // Every attempt still fails, so an offline state follows each connecting state.
  const std::vector<std::string> expected = {"connecting:1", offline,        "connecting:2",
                                             offline,        "connecting:3", offline};
  EXPECT_EQ(link_states(), expected) << "only Reconnect and RotateToken end the wait";
}

}  // namespace
}  // namespace qb::test
