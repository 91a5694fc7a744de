// What the phone op dispatcher and its two transports use of the rest of the
// program. App stands behind it in the running program (phone_host_for), with
// the AI rewrite starter the program wires in; a test may put a small fake in
// its place.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/status.hpp"
#include "app/types.hpp"
#include "config/config.hpp"
#include "core/channels.hpp"

namespace qb {

class App;

// An AiRewrite op (phone_link.hpp) and where it goes. The starter must
// return at once; the answer goes back later through deliver_ai_answer.
// Declared only, so that the program's wiring needs no protocol names.
struct AiRewriteJob;
using AiRewriteStarter = std::function<void(AiRewriteJob)>;

// The phone op dispatcher's view. Nothing here waits for the disk: the
// methods that change stored settings hand the save over and return, and an
// answer that must follow the save goes out from after_saved.
class PhoneHost {
 public:
  using SettingsDone = std::function<void(std::expected<void, std::string>)>;

  virtual ~PhoneHost() = default;

  // Copies, taken under App's locks. There is no whole config here: the
  // history may hold megabytes, and no frame needs it with the rest.
  // Without the history and the PC clips: the settings a frame is handled
  // with, at a cost that does not grow with the lists.
  virtual Config config_without_lists() const = 0;
  virtual std::vector<std::string> history() const = 0;
  // The history's list as JSON, kept between its changes.
  virtual std::shared_ptr<const std::string> history_list_json() const = 0;
  virtual std::size_t history_size() const = 0;
  virtual std::vector<std::string> pc_clips() const = 0;
  virtual Settings settings() const = 0;
  virtual std::string device_token() const = 0;
  virtual SessionState session() const = 0;
  virtual LanPreflight preflight() const = 0;
  virtual std::uint16_t dashboard_port() const = 0;

  // The link and the session's facts.
  virtual void set_link(LinkState link) = 0;
  virtual void set_round_trip_ms(std::uint64_t ms) = 0;
  virtual void set_lan_probe_result(bool reachable) = 0;
  virtual void clear_phone_state() = 0;

  // What the phone's ops do.
  virtual void enqueue_paste(PasteJob job) = 0;
  // To the local clients; nobody listening is fine.
  virtual void broadcast_phone_text(std::string text) = 0;
  virtual void add_history_entry(std::string_view text) = 0;
  // The changes a phone sees answered are written at once (not gathered).
  virtual void clear_history() = 0;
  virtual bool delete_history_entry(const std::vector<std::string>& phone_list) = 0;
  virtual bool delete_pc_clip(std::string_view text) = 0;
  virtual void store_phone_settings(std::string json) = 0;
  // The new settings are in place at once; `done` gets the result after the
  // save, possibly on another thread.
  virtual void apply_settings(const Settings& s, SettingsDone done) = 0;
  // Switches sending alone, as apply_settings does the whole settings.
  virtual void set_send_enable(bool on, SettingsDone done) = 0;
  // Calls `done` once every change made so far is on the disk: at once when
  // nothing waits, else on the saver's thread.
  virtual void after_saved(SettingsDone done) = 0;
  // Takes an AiRewrite op and returns at once.
  virtual void start_ai_rewrite(AiRewriteJob job) = 0;
};

// A transport's view (the relay client's, each LAN socket's): the
// dispatcher's, the changes both push to their phone, and the relay's channel
// and token.
class TransportHost : public PhoneHost {
 public:
  // Fire when what the phone's settings show, or the PC clips, have changed
  // (App's settings_changed and pc_clips_changed).
  virtual ChangeReceiver phone_settings_changes() const = 0;
  virtual ChangeReceiver pc_clips_changes() const = 0;
  virtual void set_relay_channel(std::string host, std::string channel) = 0;
  virtual std::string rotate_device_token() = 0;
  virtual std::string previous_device_token() const = 0;
};

// The host over the program's App. The AI rewrites go to `ai_rewrite`; with
// none, each is answered with kAiNotSetUpText.
std::shared_ptr<TransportHost> phone_host_for(std::shared_ptr<App> app,
                                              AiRewriteStarter ai_rewrite = {});
// The same for the LAN socket `lan_link` (App::lan_link_opened): the link
// state it sets is that socket's part, not the relay path's.
std::shared_ptr<TransportHost> lan_phone_host_for(std::shared_ptr<App> app, std::uint64_t lan_link,
                                                  AiRewriteStarter ai_rewrite = {});

}  // namespace qb
