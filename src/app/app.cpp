/*
 * Holds the program's shared state: config, history, link state, session facts, the LAN preflight
 * verdict and update status, each behind its own shared_mutex, along with the queues to the relay
 * runtime and the paster. Changes to config and history go through change_and_save, which runs the
 * change under config_mu_ and hands a settings copy and a history flag to saver_, whose callbacks
 * report the results. The setters of session, preflight and link state write under their own lock,
 * release it, then call publish_status. publish_status builds a snapshot and sends its JSON only
 * while a receiver listens. apply_link merges the relay path and the LAN paths into one link
 * state.
 */
#include "app/app.hpp"

#include <future>
#include <utility>

#include <fmt/format.h>

#include "config/config_file.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"

namespace qb {

std::pair<std::shared_ptr<App>, QueueReceiver<RelayCommand>> App::create(
    Config config, AutostartSetter autostart) {
  // The App keeps the command sender and both ends of the paste queue; the command receiver goes
  // back to the caller. The paste receiver waits in paste_rx_ until take_paste_rx is called.
  auto [cmd_tx, cmd_rx] = make_unbounded_queue<RelayCommand>();
  auto [paste_tx, paste_rx] = make_unbounded_queue<PasteJob>();
  std::shared_ptr<App> app(new App(std::move(config), std::move(autostart), std::move(cmd_tx),
                                   std::move(paste_tx), std::move(paste_rx)));
  return {std::move(app), std::move(cmd_rx)};
}

// history_ takes the list out of config_, so config_.history stays empty from here on, and
// config() adds the texts back into each copy. The saver's callback supplies the history's current
// list JSON whenever the history is written.
App::App(Config config, AutostartSetter autostart, QueueSender<RelayCommand> cmd_tx,
         QueueSender<PasteJob> paste_sender, QueueReceiver<PasteJob> paste_rx)
    : commands(std::move(cmd_tx)),
      paste_tx(std::move(paste_sender)),
      config_(std::move(config)),
      history_(std::exchange(config_.history, {})),
      paste_rx_(std::move(paste_rx)),
      dashboard_port_(config_.listen_port),
      autostart_(std::move(autostart)),
      saver_({}, kConfigSaveGather, [this] { return history_list_json(); }) {
  // The history the App starts with goes to its own file at once (a history
  // still in the config file moves there), so every later save of the
  // settings alone leaves a whole history on the disk.
  saver_.save_history();
  // left_out counts the stored entries dropped because the whole list would exceed
  // kMaxHistoryListBytes.
  if (history_.left_out() > 0) {
    log_info(
        "history: the stored list does not fit the {} bytes a phone can receive; {} entries left "
        "out whole",
        kMaxHistoryListBytes, history_.left_out());
  }
}

LinkState App::link() const {
  std::shared_lock lock(link_mu_);
  return link_;
}

std::string App::device_token() const {
  std::shared_lock lock(config_mu_);
  return config_.token;
}

std::string App::previous_device_token() const {
  std::shared_lock lock(config_mu_);
  return config_.previous_token;
}

Config App::config() const {
  std::shared_lock lock(config_mu_);
  Config c = config_;
  c.history = history_.texts();
  return c;
}

Config App::config_without_lists() const {
  // The clips are set aside for the copy under the write lock, so nobody sees
  // them missing, and put back even when the copy throws. (The history is
  // never in config_.)
  std::unique_lock lock(config_mu_);
  struct PutBack {
    Config& config;
    std::vector<std::string> pc_clips;
    ~PutBack() { config.pc_clips = std::move(pc_clips); }
  } aside{config_, std::move(config_.pc_clips)};
  // Emptied explicitly so the copy never depends on what a moved-from vector holds.
  config_.pc_clips.clear();
  return config_;
}

std::vector<std::string> App::history() const {
  std::shared_lock lock(config_mu_);
  return history_.texts();
}

std::size_t App::history_size() const {
  std::shared_lock lock(config_mu_);
  return history_.size();
}

std::shared_ptr<const std::string> App::history_list_json() const {
  std::shared_lock lock(config_mu_);
  return history_.list_json();
}

std::vector<std::string> App::pc_clips() const {
  std::shared_lock lock(config_mu_);
  return config_.pc_clips;
}

Settings App::settings() const {
  return Settings::from_config(config_without_lists());
}

LanPreflight App::preflight() const {
  std::shared_lock lock(preflight_mu_);
  return preflight_;
}

UpdateStatus App::update_status() const {
  std::shared_lock lock(update_mu_);
  return update_status_;
}

SessionState App::session() const {
  std::shared_lock lock(session_mu_);
  return session_;
}

StatusIcon App::link_icon(const StatusIcons& icons) const {
  return icons[icon_colour_for_link(link())];
}

std::string App::dashboard_url() const {
  return fmt::format("http://127.0.0.1:{}/", dashboard_port());
}

void App::fill_session_facts(StatusSnapshot& snap) const {
  // The one nesting of App's locks: session, then preflight and link.
  std::shared_lock session_lock(session_mu_);
  LanPreflight verdict = preflight();
  snap.link = link();
  snap.relay_host = session_.relay_host;
  snap.channel = session_.channel;
  snap.round_trip_ms = session_.round_trip_ms;
  snap.lan.listening = session_.lan_listening;
  snap.lan.probe_ok = session_.lan_probe_ok;
  snap.lan.in_use = session_.lan_in_use;
  snap.lan.summary = verdict.summary();
  // Binding is allowed only for a Ready verdict; every other kind reports false.
  snap.lan.may_bind = verdict.kind == LanPreflight::Kind::Ready;
}

StatusSnapshot App::status_snapshot() const {
  Config cfg = config();
  StatusSnapshot snap;
  fill_session_facts(snap);
  snap.lan.enabled = cfg.lan_enabled;
  snap.settings = Settings::from_config(cfg);
  snap.pc_clip_count = cfg.pc_clips.size();
  snap.history = std::move(cfg.history);
  snap.pending_pastes = pending_pastes.load();
  snap.version = std::string(kVersion);
  snap.capture_hotkey = std::string(kCaptureHotkeyText);
  // Each snapshot carries a default DailyUsage; nothing here counts usage.
  snap.daily_usage = DailyUsage{};
  return snap;
}

// published_ has no lock of its own here; publish_status holds publish_mu_ around its call.
StatusSnapshot App::published_snapshot() {
  StatusSnapshot snap;
  Settings settings;
  {
    // No copy of the config: the history's list is the one it keeps between
    // its changes.
    std::shared_lock lock(config_mu_);
    settings = Settings::from_config(config_);
    snap.lan.enabled = config_.lan_enabled;
    snap.pc_clip_count = config_.pc_clips.size();
    snap.history_json = history_.list_json();
  }
  // The settings JSON is serialized again only when the settings differ from the last published
  // ones. Otherwise every snapshot shares the same string.
  if (!published_.settings || *published_.settings != settings) {
    published_.settings_json = std::make_shared<const std::string>(settings.to_json());
    published_.settings = std::move(settings);
  }
  snap.settings_json = published_.settings_json;
  fill_session_facts(snap);
  snap.pending_pastes = pending_pastes.load();
  snap.version = std::string(kVersion);
  snap.capture_hotkey = std::string(kCaptureHotkeyText);
  snap.daily_usage = DailyUsage{};
  return snap;
}

void App::set_relay_channel(std::string host, std::string channel) {
  {
    std::unique_lock lock(session_mu_);
    session_.relay_host = std::move(host);
    // The registration count rises only when a channel is set, so clearing the channel leaves the
    // count as it is.
    if (!channel.empty()) ++session_.registration;
    session_.channel = std::move(channel);
  }
  publish_status();
}

void App::set_round_trip_ms(std::uint64_t ms) {
  {
    std::unique_lock lock(session_mu_);
    session_.round_trip_ms = ms;
  }
  publish_status();
}

void App::set_lan_listening(bool listening) {
  {
    std::unique_lock lock(session_mu_);
    // Unlike the other session setters, this one publishes nothing when the value is unchanged.
    if (session_.lan_listening == listening) return;
    session_.lan_listening = listening;
  }
  publish_status();
}

void App::set_lan_in_use(bool in_use) {
  {
    std::unique_lock lock(session_mu_);
    session_.lan_in_use = in_use;
  }
  publish_status();
}

void App::set_lan_probe_result(bool reachable) {
  {
    std::unique_lock lock(session_mu_);
    session_.lan_probe_ok = reachable;
  }
  log_info("phone reports the LAN-direct path is {}", reachable ? "reachable" : "blocked");
  publish_status();
}

void App::clear_phone_state() {
  {
    std::unique_lock lock(session_mu_);
    // Only the phone's facts are reset; LAN listening and the probe result stay as they are.
    session_.lan_in_use = false;
    session_.round_trip_ms.reset();
  }
  publish_status();
}

void App::set_preflight(LanPreflight verdict) {
  {
    std::unique_lock lock(preflight_mu_);
    preflight_ = std::move(verdict);
  }
  publish_status();
}

void App::set_link(LinkState next) {
  std::unique_lock lock(link_mu_);
  relay_link_ = std::move(next);
  // The lock is handed over so apply_link can release it before it notifies anyone.
  apply_link(std::move(lock));
}

std::uint64_t App::lan_link_opened() {
  std::unique_lock lock(link_mu_);
  // Ids only increase. A new LAN link starts without a session (false), so it counts as a socket
  // still in its handshake.
  const std::uint64_t id = next_lan_link_++;
  lan_links_.emplace(id, false);
  apply_link(std::move(lock));
  return id;
}

void App::set_lan_link(std::uint64_t id, LinkState next) {
  std::unique_lock lock(link_mu_);
  auto it = lan_links_.find(id);
  // An id that has already ended is ignored. Only a Phone state marks the LAN link as having a
  // session.
  if (it == lan_links_.end()) return;
  it->second = next.kind == LinkState::Kind::Phone;
  apply_link(std::move(lock));
}

void App::apply_link(std::unique_lock<std::shared_mutex> lock) {
  // A phone on either path shows "phone"; a LAN socket still in its
  // handshake shows "relay" (an open socket without a session) unless the
  // relay path has a phone; otherwise the relay path says what it is.
  bool lan_phone = false;
  for (const auto& [id, session_up] : lan_links_) lan_phone = lan_phone || session_up;
  LinkState next = relay_link_;
  if (lan_phone) {
    next = LinkState::phone();
  } else if (!lan_links_.empty() && relay_link_.kind != LinkState::Kind::Phone) {
    next = LinkState::relay();
  }
  if (link_ == next) return;
  log_info("link: {} -> {}", link_.name(), next.name());
  link_ = std::move(next);
  // Released first because publish_status reaches link(), through published_snapshot and
  // fill_session_facts, and link() takes link_mu_ shared; holding it uniquely here would block
  // that call.
  lock.unlock();
  post_ui(UiEvent::Refresh);
  publish_status();
}

void App::set_update_status(UpdateStatus status) {
  {
    std::unique_lock lock(update_mu_);
    if (update_status_ == status) return;
    update_status_ = std::move(status);
  }
  // An update status change only refreshes the UI; no status snapshot is published.
  post_ui(UiEvent::Refresh);
}

void App::enqueue_paste(PasteJob job) {
  // send fails once the receiving side is gone, so the job is logged and dropped.
  if (!paste_tx.send(std::move(job))) log_info("paste dropped: the paste queue is not running");
}

void App::send_command(RelayCommand cmd) {
  if (!commands.send(cmd)) log_info("command dropped: the async runtime has already stopped");
}

namespace {

// A saver callback that hands the result on to `saved`, when given.
ConfigSaver::Done pass_on(const char* what, SettingsApplied saved) {
  // Every failure is logged here, whether or not a `saved` callback was given.
  return [what, saved = std::move(saved)](const ConfigSaver::Result& result) {
    if (!result) log_info("cannot persist {}: {}", what, result.error());
    if (saved) saved(result);
  };
}

}  // namespace

bool App::change_and_save(const std::function<unsigned(Config&, History&)>& change,
                          ConfigSaver::Done saved, ConfigSaver::When when) {
  std::optional<Config> copy;
  std::uint64_t generation = 0;
  unsigned changed = kNothing;
  {
    std::unique_lock lock(config_mu_);
    // change returns a mask: kNothing means nothing is saved and false is returned, kSettings
    // takes a copy of the config, and kHistory asks for the history file.
    changed = change(config_, history_);
    if (changed == kNothing) return false;
    if (changed & kSettings) {
      copy = config_;
      // The copy and its generation are taken under the same lock, so generations number the
      // copies in the order they were made. The save is requested after the lock is released.
      generation = ++config_generation_;
    }
  }
  saver_.save(std::move(copy), generation, (changed & kHistory) != 0, std::move(saved), when);
  return true;
}

bool App::change_and_save(const std::function<bool(Config&)>& change, ConfigSaver::Done saved,
                          ConfigSaver::When when) {
  // The bool form counts as a settings change only; the history is never marked.
  return change_and_save(
      [&](Config& c, History&) -> unsigned { return change(c) ? kSettings : kNothing; },
      std::move(saved), when);
}

bool App::flush_config_saves(std::chrono::milliseconds timeout) {
  return saver_.flush(timeout);
}

void App::after_saved(SettingsApplied done) {
  saver_.after_saved([done = std::move(done)](const ConfigSaver::Result& r) { done(r); });
}

std::string App::rotate_device_token(SettingsApplied saved) {
  std::string token = new_device_token();
  change_and_save(
      [&](Config& c) {
        // The old token moves into previous_token. The status is published once the save has been
        // requested, not once it has finished.
        c.previous_token = std::exchange(c.token, token);
        return true;
      },
      pass_on("the new token", std::move(saved)), ConfigSaver::When::Now);
  log_info("device token rotated; existing QR codes are now invalid");
  publish_status();
  return token;
}

void App::clear_history(SettingsApplied saved) {
  // The queue is told first, so no paste that waits survives the clear.
  paste_tx.send(PasteClear{});
  change_and_save(
      [](Config& c, History& h) -> unsigned {
        h.clear();
        c.pc_clips.clear();
        // The history and the PC clips are cleared together, so both the settings and the history
        // file are written.
        return kSettings | kHistory;
      },
      pass_on("cleared history", std::move(saved)), ConfigSaver::When::Now);
  publish_status();
  pc_clips_changed.notify();
}

void App::add_history_entry(std::string_view text) {
  bool kept = true;
  // Set before the change so the save callback publishes once for every addition gathered into
  // that write. Later callbacks find the flag already cleared and skip publishing.
  status_stale_.store(true);
  change_and_save(
      [&](Config& c, History& h) -> unsigned {
        if (!text.empty()) kept = h.add_front(text, c.history_limit);
        return kept ? kHistory : kNothing;
      },
      [this](const ConfigSaver::Result& saved) {
        if (!saved) log_info("cannot persist history: {}", saved.error());
        // One snapshot for the texts this write carried.
        if (status_stale_.exchange(false)) publish_status();
      });
  // The text was too large for the history's list, so add_front did not keep it and nothing was
  // saved.
  if (!kept) {
    log_info(
        "history: a text of {} bytes takes {} bytes in the history's list, more than its {} "
        "bytes; it was pasted and delivered but is not kept",
        text.size(), History::entry_list_bytes(text), kMaxHistoryListBytes);
  }
}

void App::store_phone_settings(std::string json, SettingsApplied saved) {
  change_and_save(
      [&](Config& c) {
        c.phone_settings = std::move(json);
        return true;
      },
      pass_on("the phone's settings", std::move(saved)), ConfigSaver::When::Now);
}

bool App::delete_history_entry(const std::vector<std::string>& list, SettingsApplied saved) {
  const bool changed = change_and_save(
      [&](Config&, History& h) -> unsigned {
        std::size_t index = 0;
        // Only when h.one_left_out accepts `list` and gives an index is that entry erased.
        // Otherwise nothing changes, nothing is saved and false is returned.
        if (!h.one_left_out(list, index)) return kNothing;
        h.erase_at(index);
        return kHistory;
      },
      pass_on("the deleted history entry", saved), ConfigSaver::When::Now);
  if (!changed) return false;
  publish_status();
  return true;
}

void App::add_pc_clip(std::string text) {
  change_and_save(
      [&](Config& c) {
        // A duplicate is removed first, so re-adding a text moves it to the front: adding b to [a,
        // b, c] gives [b, a, c]. Past kMaxPcClips, entries are cut from the end.
        std::erase(c.pc_clips, text);
        c.pc_clips.insert(c.pc_clips.begin(), std::move(text));
        if (c.pc_clips.size() > kMaxPcClips) c.pc_clips.resize(kMaxPcClips);
        return true;
      },
      pass_on("the text for the phone", {}));
}

bool App::delete_pc_clip(std::string_view text, SettingsApplied saved) {
  // erase returns the number removed; zero means no change and no save.
  const bool changed = change_and_save([&](Config& c) { return std::erase(c.pc_clips, text) > 0; },
                                       pass_on("the deleted entry", saved), ConfigSaver::When::Now);
  if (!changed) return false;
  publish_status();
  return true;
}

void App::apply_settings(const Settings& s, SettingsApplied applied) {
  bool stored_start_at_login;
  {
    std::shared_lock lock(config_mu_);
    // Read under the shared lock only; autostart_ runs with no lock held.
    stored_start_at_login = config_.start_at_login;
  }
  // The entry is written before anything is stored, so that its failure
  // changes nothing.
  if (s.start_at_login != stored_start_at_login) {
    auto done = autostart_ ? autostart_(s.start_at_login)
                           : std::expected<std::string, std::string>(
                                 std::unexpected(std::string("start at login is not available")));
    // On a failed or missing autostart setter, `applied` gets the error and no setting is stored.
    if (!done) return applied(std::unexpected(done.error()));
    log_info(*done);
  }

  const auto change = [&](Config& c, History& h) -> unsigned {
    s.store_into(c);
    // A smaller limit lets the oldest entries go at once.
    return h.keep_newest(c.history_limit) ? kSettings | kHistory : kSettings;
  };
  // The dashboard's answer waits for this save: written at once.
  change_and_save(change, after_settings_saved(std::move(applied)), ConfigSaver::When::Now);
}

void App::set_send_enable(bool on, SettingsApplied applied) {
  change_and_save(
      [&](Config& c) {
        c.send_enable = on;
        return true;
      },
      after_settings_saved(std::move(applied)), ConfigSaver::When::Now);
}

ConfigSaver::Done App::after_settings_saved(SettingsApplied applied) {
  // The new values stay in memory when the save fails, and nothing follows.
  return [this, applied = std::move(applied)](const ConfigSaver::Result& saved) {
    // After a successful save, status subscribers, settings watchers and the UI are each told
    // before `applied` gets success.
    if (!saved) return applied(std::unexpected(saved.error()));
    publish_status();
    settings_changed.notify();
    post_ui(UiEvent::Refresh);
    applied({});
  };
}

SettingsResult App::apply_settings(const Settings& s) {
  auto result = std::make_shared<std::promise<SettingsResult>>();
  auto future = result->get_future();
  // Blocks the calling thread until the saver's callback sets the promise. The promise is held by
  // a shared_ptr so the copied callback keeps it alive.
  apply_settings(s, [result](SettingsResult r) { result->set_value(std::move(r)); });
  return future.get();
}

void App::lan_session_ended(std::uint64_t id) {
  // The phone's session facts are cleared and published before the link is removed. An unknown id
  // changes no link state.
  clear_phone_state();
  std::unique_lock lock(link_mu_);
  if (lan_links_.erase(id) == 0) return;
  apply_link(std::move(lock));
}

void App::publish_status() {
  std::lock_guard lock(publish_mu_);
  // With no receiver, no snapshot is built at all. publish_mu_ lets only one snapshot be built and
  // sent at a time.
  if (status_tx.receiver_count() == 0) return;
  snapshots_built_.fetch_add(1);
  auto text = published_snapshot().to_json();
  if (!text) {
    log_info("cannot serialize a status snapshot: {}", text.error());
    return;
  }
  status_tx.send(std::move(*text));
}

std::optional<QueueReceiver<PasteJob>> App::take_paste_rx() {
  std::lock_guard lock(paste_rx_mu_);
  // The first call gets the receiver; every later call gets nullopt.
  return std::exchange(paste_rx_, std::nullopt);
}

void App::set_ui_callback(UiCallback cb) {
  std::unique_lock lock(ui_mu_);
  ui_ = std::move(cb);
}

void App::post_ui(UiEvent event) const {
  std::shared_lock lock(ui_mu_);
  // The callback runs under the shared lock, so set_ui_callback waits until running callbacks have
  // returned.
  if (ui_) ui_(event);
}

}  // namespace qb
