// The one record that every task, handler and thread shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config_saver.hpp"
#include "app/history.hpp"
#include "app/status.hpp"
#include "app/status_icons.hpp"
#include "app/types.hpp"
#include "config/config.hpp"
#include "core/channels.hpp"

namespace qb {

using UiCallback = std::function<void(UiEvent)>;

// How many texts sent from the desktop the PC clips keep (newest first).
inline constexpr std::size_t kMaxPcClips = 5;

// Writes or removes the autostart entry: a success text to log, or an error text.
using AutostartSetter = std::function<std::expected<std::string, std::string>(bool enable)>;

// Success, or the error text of a settings change.
using SettingsResult = std::expected<void, std::string>;
using SettingsApplied = std::function<void(SettingsResult)>;

class App {
 public:
  // The App and the receiving end of the relay command queue.
  static std::pair<std::shared_ptr<App>, QueueReceiver<RelayCommand>> create(
      Config config, AutostartSetter autostart);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Channels. Their sending ends live as long as App.
  QueueSender<RelayCommand> commands;
  Broadcast<std::string> status_tx{8};
  Broadcast<PhoneText> phone_text_tx{64};
  // What the phone's settings show has changed (a settings change, a new LAN
  // listener): both transports, the relay session and each LAN socket,
  // push the settings to their phone on it.
  ChangeSignal settings_changed;
  // The PC clips have changed: both transports push them to their phone on
  // it, as they do the settings.
  ChangeSignal pc_clips_changed;
  QueueSender<PasteJob> paste_tx;

  // Kept for the update task, which defers a restart while windows are open.
  std::atomic<std::uint32_t> open_windows{0};
  std::atomic<std::uint64_t> pending_pastes{0};
  // Kept for the tray's update item, which wakes the update task with it.
  Notify update_requested;
  // Kept for the tray's Quit, which logs "shutting down" only the first time.
  std::atomic<bool> shutting_down{false};
  // Kept for send selection, which lets one worker run at a time.
  std::atomic<bool> selection_busy{false};

  // Readers: copies taken under the lock.
  LinkState link() const;
  std::string device_token() const;
  std::string previous_device_token() const;
  Config config() const;
  // The config without its two text lists (history and PC clips), which are
  // the part that grows: what a phone frame's handling needs from it.
  Config config_without_lists() const;
  std::vector<std::string> history() const;
  std::size_t history_size() const;
  // The history's list as compact JSON, kept between changes.
  std::shared_ptr<const std::string> history_list_json() const;
  std::vector<std::string> pc_clips() const;
  Settings settings() const;
  LanPreflight preflight() const;
  UpdateStatus update_status() const;
  SessionState session() const;
  std::string dashboard_url() const;
  // A copy of the picture of the current link state.
  StatusIcon link_icon(const StatusIcons& icons) const;
  std::uint16_t dashboard_port() const { return dashboard_port_.load(); }
  void set_dashboard_port(std::uint16_t port) { dashboard_port_.store(port); }
  StatusSnapshot status_snapshot() const;
  // How many snapshots publish_status has built (they carry the whole history).
  std::uint64_t snapshots_built() const { return snapshots_built_.load(); }

  // Session setters; each publishes the status afterwards.
  void set_relay_channel(std::string host, std::string channel);
  void set_round_trip_ms(std::uint64_t ms);
  void set_lan_listening(bool listening);
  void set_lan_in_use(bool in_use);
  void set_lan_probe_result(bool reachable);
  void clear_phone_state();

  void set_preflight(LanPreflight verdict);
  // The relay path's own state. The link state shown is "phone" while a
  // phone's end-to-end session is up on either path: a LAN phone keeps it
  // whatever the relay client says meanwhile.
  void set_link(LinkState link);
  // A LAN phone socket's part in the link state: opened (handshake
  // pending), its session up or not, and gone. Each socket has its own id.
  std::uint64_t lan_link_opened();
  void set_lan_link(std::uint64_t id, LinkState link);
  void set_update_status(UpdateStatus status);
  void enqueue_paste(PasteJob job);
  // Sends a command to the relay client; logs when it has ended.
  void send_command(RelayCommand cmd);

  // The methods that change the stored config change it at once and hand the
  // change to the saver: the file is written on the blocking pool, and a
  // failure is logged there. None of them waits for the disk. A change that
  // is answered (a token rotation, a clear, the phone's history edit, its
  // settings and send switch) is written at once, and `saved` gets the
  // result once it is on the disk: the answer goes out from there.
  std::string rotate_device_token(SettingsApplied saved = {});
  void clear_history(SettingsApplied saved = {});
  // A phone's text goes first in the history, whole; the oldest entries leave
  // past `history_limit` entries or kMaxHistoryListBytes of list. A text
  // whose entry alone passes that is not kept, with a log line (an empty text
  // changes nothing but is saved and published all the same). Texts in a
  // burst are gathered into one write, and the status is published once the
  // history is on the disk.
  void add_history_entry(std::string_view text);
  void store_phone_settings(std::string json, SettingsApplied saved = {});
  bool delete_history_entry(const std::vector<std::string>& phone_list, SettingsApplied saved = {});
  bool delete_pc_clip(std::string_view text, SettingsApplied saved = {});
  // Switches sending on or off and nothing else, so a settings change made
  // meanwhile elsewhere stays; `applied` as for apply_settings.
  void set_send_enable(bool on, SettingsApplied applied);
  // Calls `done` once every change made before the call is on the disk (at
  // once when nothing waits): what an answer that shows the stored state
  // waits for.
  void after_saved(SettingsApplied done);
  // Puts a text from the desktop first in the PC clips, once, keeping at
  // most kMaxPcClips, and saves; a failed save is logged as "cannot persist
  // the text for the phone: {}". Publishing and pc_clips_changed are the
  // caller's.
  void add_pc_clip(std::string text);
  // The new settings are in place when this returns; `applied` gets the
  // result once they are saved (on the saver's thread), or at once when the
  // autostart entry cannot be changed. Publishing, the push to the phone and
  // the UI refresh follow a successful save, before `applied`.
  void apply_settings(const Settings& s, SettingsApplied applied);
  // The same, waiting for the save: for threads that may block, never an
  // event loop or a saver callback.
  SettingsResult apply_settings(const Settings& s);
  // The LAN socket `id` has ended: its part in the link state goes at once.
  void lan_session_ended(std::uint64_t id);
  void publish_status();

  // Waits until every change made so far is written (at the end of the
  // process); false when `timeout` passed first.
  bool flush_config_saves(std::chrono::milliseconds timeout);

  // Takes the receiving end of the paste queue; the second call finds none.
  std::optional<QueueReceiver<PasteJob>> take_paste_rx();

  void set_ui_callback(UiCallback cb);
  // Posts an event to the UI loop when one is installed.
  void post_ui(UiEvent event) const;

 private:
  App(Config config, AutostartSetter autostart, QueueSender<RelayCommand> commands,
      QueueSender<PasteJob> paste_tx, QueueReceiver<PasteJob> paste_rx);

  // What a change touched.
  enum Changed : unsigned { kNothing = 0, kSettings = 1, kHistory = 2 };
  // Takes the config write lock, lets `change` edit, copies the settings
  // when they changed, releases, and hands the change to the saver; false
  // when `change` changed nothing. `when`: Soon gathers a burst of changes
  // into one write (see ConfigSaver).
  bool change_and_save(const std::function<unsigned(Config&, History&)>& change,
                       ConfigSaver::Done saved, ConfigSaver::When when = ConfigSaver::When::Soon);
  // What a settings change's save is followed by: the status, the push to
  // the phone, the UI refresh, then `applied` (only the last when it failed).
  ConfigSaver::Done after_settings_saved(SettingsApplied applied);
  // The same for a change of the settings alone.
  bool change_and_save(const std::function<bool(Config&)>& change, ConfigSaver::Done saved,
                       ConfigSaver::When when = ConfigSaver::When::Soon);

  // The snapshot publish_status sends: the settings and the history come as
  // the JSON text kept in published_, written again only when changed.
  StatusSnapshot published_snapshot();
  // The session, LAN and link facts of a snapshot (the nested locks).
  void fill_session_facts(StatusSnapshot& snap) const;

  mutable std::shared_mutex config_mu_;
  // Its `history` stays empty (the entries live in history_); mutable for
  // config_without_lists, which sets the PC clips aside for its copy.
  mutable Config config_;
  History history_;
  // A text's snapshot waits for its save: the first save callback after it
  // publishes, once for a whole burst.
  std::atomic<bool> status_stale_{false};
  // The number of the last change of config_, counted under config_mu_; the
  // saver orders its copies by it.
  std::uint64_t config_generation_ = 0;

  // Stores `next` as the shown link state when it differs; logs and tells
  // the UI and the status listeners.
  void apply_link(std::unique_lock<std::shared_mutex> lock);

  mutable std::shared_mutex link_mu_;
  LinkState link_;        // what is shown: the two paths together
  LinkState relay_link_;  // what the relay client (and the relay's phone) said last
  // The open LAN phone sockets by id: whether each has its session up.
  std::map<std::uint64_t, bool> lan_links_;
  std::uint64_t next_lan_link_ = 1;
  mutable std::shared_mutex session_mu_;
  SessionState session_;
  mutable std::shared_mutex preflight_mu_;
  LanPreflight preflight_;
  mutable std::shared_mutex ui_mu_;
  UiCallback ui_;
  mutable std::shared_mutex update_mu_;
  UpdateStatus update_status_;

  // Keeps snapshots leaving in the order they were built.
  std::mutex publish_mu_;
  std::atomic<std::uint64_t> snapshots_built_{0};
  // Under publish_mu_: the settings' part of the last published snapshot,
  // kept as JSON while the settings are equal (the history's is kept by
  // history_ between its changes).
  struct PublishedParts {
    std::optional<Settings> settings;
    std::shared_ptr<const std::string> settings_json;
  };
  PublishedParts published_;

  std::mutex paste_rx_mu_;
  std::optional<QueueReceiver<PasteJob>> paste_rx_;

  std::atomic<std::uint16_t> dashboard_port_;
  AutostartSetter autostart_;

  // Last, so it is destroyed first: its callbacks use the members above.
  ConfigSaver saver_;
};

}  // namespace qb
