// The relay client, one of the phone link's two transports: registers a
// channel with the relay service, holds the channel's WebSocket open, keeps
// it alive and hands every phone frame to the dispatcher (src/phone);
// reconnects with a back-off. Boost.Beast stays inside
// relay_client.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/types.hpp"
#include "core/channels.hpp"
#include "phone/phone_host.hpp"
#include "protocol/ws_limits.hpp"

namespace qb {

class App;

// Periods and time-outs; the defaults are the program's.
struct RelayClientOptions {
  // Keepalive Ping (and the SEQ probe while a phone is connected); the first
  // tick is due as soon as the socket opens. When nothing at all comes from
  // the relay for two periods the socket counts as failed.
  std::chrono::milliseconds keepalive_period{std::chrono::seconds(45)};
  // The most the socket's outgoing queue holds; past it the session ends.
  std::size_t max_queued_bytes = kMaxQueuedFrameBytes;
  // The whole registration, from connecting to the last byte of the reply.
  std::chrono::milliseconds registration_timeout{std::chrono::seconds(15)};
  // Opening the channel socket: connect, TLS and the WebSocket upgrade.
  std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(60)};
  // The relay host to use instead of the built-in one. Only code sets it (the
  // tests, with a stand-in relay); nothing read from outside does.
  std::optional<std::string> relay_host_override;
  // Where the phone's AI rewrites go (none: each is answered as not set up).
  AiRewriteStarter ai_rewrite;
};

// Where the relay client's trust anchors come from: OpenSSL's default paths
// (the bundle file, parsed whole and kept for the life of the context, plus
// the folder), or only a folder of hashed names, from which a handshake loads
// just the CAs it needs. The system's bundle holds the same CAs as its
// folder, and parsed it would stay in memory (over half a megabyte) all the
// time the program idles.
struct TrustAnchors {
  std::optional<std::filesystem::path> folder_only;

  friend bool operator==(const TrustAnchors&, const TrustAnchors&) = default;
};

// SSL_CERT_FILE or SSL_CERT_DIR set (the values passed here): the default
// paths, which honour them. Otherwise the default folder alone when it holds
// hashed names (such as "9d04f354.0"), else the default paths.
TrustAnchors choose_trust_anchors(const char* cert_file_env, const char* cert_dir_env,
                                  const std::filesystem::path& default_folder);
// The choice for this process's environment and OpenSSL's default folder.
TrustAnchors system_trust_anchors();

// The TLS client context shared by every session of one client: peers are
// verified against the given trust anchors.
class RelayHttpsClient;
struct RelayHttpsClientDeleter {
  void operator()(RelayHttpsClient* client) const;
};
using RelayHttpsClientPtr = std::unique_ptr<RelayHttpsClient, RelayHttpsClientDeleter>;
std::expected<RelayHttpsClientPtr, std::string> build_relay_https_client(
    const TrustAnchors& anchors = system_trust_anchors());

// Runs sessions one after another until the command queue closes (or the
// client cannot be built). The client runs on an event loop of its own, on a
// thread that ends with it; the awaiting coroutine resumes on its executor.
boost::asio::awaitable<void> run_relay_client(std::shared_ptr<App> app,
                                              QueueReceiver<RelayCommand> commands,
                                              RelayClientOptions options = {});

// How a session ended: success (orderly) or the error text, and a command it
// took from the queue but had no chance to act on, which the caller handles
// next.
struct RelaySessionEnd {
  std::expected<void, std::string> result;
  std::optional<RelayCommand> unhandled;
};

// One session, from the registration to the end of the socket. Must run on a
// one-thread context or a strand.
boost::asio::awaitable<RelaySessionEnd> run_relay_session(TransportHost& app_host,
                                                          RelayHttpsClient& client,
                                                          QueueReceiver<RelayCommand>& commands,
                                                          const RelayClientOptions& options);

}  // namespace qb
