#include "app/app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "config/config_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace qb {
namespace {

using Strings = std::vector<std::string>;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_private_config(env_, dir_); }

  // App::create returns the app and the receiver of its relay commands. The autostart function
  // gets the wanted on/off state and returns either a message or the error set in
  // autostart_error_.
  void make_app(Config c = Config::defaults()) {
    auto [app, rx] =
        App::create(std::move(c), [this](bool enable) -> std::expected<std::string, std::string> {
          autostart_calls_.push_back(enable);
          if (autostart_error_) return std::unexpected(*autostart_error_);
          return std::string(enable ? "wrote entry" : "removed entry");
        });
    app_ = app;
    commands_.emplace(std::move(rx));
    // Cleared because loops call make_app once per case, and events from an earlier app would skew
    // the counts.
    ui_events_.clear();
    app_->set_ui_callback([this](UiEvent e) { ui_events_.push_back(e); });
  }

  // try_recv does not block, so this returns only the commands already queued.
  std::vector<RelayCommand> drain_commands() {
    std::vector<RelayCommand> out;
    while (auto c = commands_->try_recv()) out.push_back(*c);
    return out;
  }
  // The config file once every change made so far is written.
  Config stored() {
    // Waits up to 30 s for queued writes. An EXPECT rather than an ASSERT lets the load still run
    // and show what reached the disk.
    EXPECT_TRUE(app_->flush_config_saves(std::chrono::seconds(30)));
    return Config::load();
  }
  // Saves fail from now on: a file stands where the config folder must be.
  void break_saves() {
    std::filesystem::remove_all(dir_.path() / "quillBOARD");
    std::ofstream(dir_.path() / "quillBOARD") << "not a folder";
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  test::LogCapture log_;
  std::shared_ptr<App> app_;
  std::optional<QueueReceiver<RelayCommand>> commands_;
  std::vector<UiEvent> ui_events_;
  std::vector<bool> autostart_calls_;
  std::optional<std::string> autostart_error_;
};

// Drains the receiver and returns how many snapshots waited, so each call counts only what was
// published since the previous one.
std::size_t count_published(BroadcastReceiver<std::string>& rx) {
  std::size_t n = 0;
  while (rx.try_recv()) ++n;
  return n;
}

// The two changes made before any subscriber exists build no snapshot at all, and the first change
// after subscribing builds and publishes one.
TEST_F(AppTest, PublishesOnlyWhenSomebodyListens) {
  make_app();
  app_->set_round_trip_ms(12);
  app_->set_relay_channel("relay.example", "abc");
  EXPECT_EQ(app_->snapshots_built(), 0u);

  auto rx = app_->status_tx.subscribe();
  app_->set_round_trip_ms(13);
  EXPECT_EQ(app_->snapshots_built(), 1u);
  EXPECT_EQ(count_published(rx), 1u);
}

// Setting the same value twice publishes once. The second count is 1 because the first call
// drained the receiver.
TEST_F(AppTest, LanListeningPublishesOnlyOnChange) {
  make_app();
  auto rx = app_->status_tx.subscribe();
  app_->set_lan_listening(true);
  app_->set_lan_listening(true);
  EXPECT_EQ(count_published(rx), 1u);
  app_->set_lan_listening(false);
  EXPECT_EQ(count_published(rx), 1u);
}

// The log names only the variant, so connecting(1) to connecting(2) logs "connecting ->
// connecting". The third call repeats connecting(2) and gives no log line, UI refresh or snapshot.
TEST_F(AppTest, SetLinkLogsVariantNamesAndWakesUi) {
  make_app();
  auto rx = app_->status_tx.subscribe();
  app_->set_link(LinkState::connecting(1));
  app_->set_link(LinkState::connecting(2));
  app_->set_link(LinkState::connecting(2));
  EXPECT_EQ(log_.lines(),
            (Strings{"link: starting -> connecting", "link: connecting -> connecting"}));
  EXPECT_EQ(ui_events_, (std::vector<UiEvent>{UiEvent::Refresh, UiEvent::Refresh}));
  EXPECT_EQ(count_published(rx), 2u);
  EXPECT_EQ(app_->link(), LinkState::connecting(2));
}

// An update status refreshes the UI only when it differs from the stored one and is never
// published to status subscribers.
TEST_F(AppTest, UpdateStatusRefreshesTrayButNeverPublishes) {
  make_app();
  auto rx = app_->status_tx.subscribe();
  app_->set_update_status(UpdateStatus::staged("4.1.0"));
  app_->set_update_status(UpdateStatus::staged("4.1.0"));
  EXPECT_EQ(ui_events_.size(), 1u);
  app_->set_update_status(UpdateStatus::staged("4.1.1"));
  EXPECT_EQ(ui_events_.size(), 2u);
  EXPECT_EQ(app_->update_status(), UpdateStatus::staged("4.1.1"));
  EXPECT_EQ(count_published(rx), 0u);
}

// The point where the phone's list first differs from the stored one, or ends, names the entry to
// drop. The rest of the phone's list must match the stored entries after it, and stored entries
// beyond it stay. For example, stored a,b,c,d and phone a,c drop b and keep d. A list equal to the
// stored one leaves nothing to drop and is refused, as is an empty one.
TEST_F(AppTest, DeleteHistoryEntryAcceptsOnlyTheStoredListWithOneLeftOut) {
  struct Case {
    Strings stored, phone;
    bool accepted;
    Strings after;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"a", "c"}, true, {"a", "c"}},
      {{"a", "b", "c"}, {"b", "c"}, true, {"b", "c"}},
      {{"a", "b", "c"}, {"a", "b"}, true, {"a", "b"}},
      {{"a", "b", "c"}, {"a"}, true, {"a", "c"}},
      {{"a", "b", "c", "d"}, {"a", "c"}, true, {"a", "c", "d"}},
      {{"a", "b", "c"}, {"a", "b", "c"}, false, {"a", "b", "c"}},
      {{"a", "b", "c"}, {"c", "a"}, false, {"a", "b", "c"}},
      {{"a", "b", "c"}, {"x"}, false, {"a", "b", "c"}},
      {{"a", "b", "c"}, {"a", "b", "c", "d"}, false, {"a", "b", "c"}},
      {{}, {}, false, {}},
  };
  for (const auto& c : cases) {
    Config cfg = Config::defaults();
    cfg.history = c.stored;
    make_app(cfg);
    auto rx = app_->status_tx.subscribe();
    EXPECT_EQ(app_->delete_history_entry(c.phone), c.accepted) << ::testing::PrintToString(c.phone);
    EXPECT_EQ(app_->config().history, c.after) << ::testing::PrintToString(c.phone);
    // An accepted deletion publishes one snapshot and a refused one publishes none. The disk is
    // checked only for accepted cases.
    EXPECT_EQ(count_published(rx), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(stored().history, c.after);
    }
  }
}

// A config written by the previous release, whose history kept texts of any
// length, loads unchanged: no entry is shortened at start or at the next save.
TEST_F(AppTest, LongHistoryEntriesFromTheLastReleaseLoadUnchanged) {
  Config written = Config::defaults();
  const std::string long1 = std::string(20'000, 'x') + "€";  // 20,003 bytes
  const std::string long2 = std::string(20'000, 'x') + "y";  // the same 16 KiB start
  written.history = {long1, long2, "short"};
  ASSERT_TRUE(written.save());
  make_app(Config::load());
  EXPECT_EQ(app_->config().history, (Strings{long1, long2, "short"}));
  app_->add_history_entry("new");
  // The new entry goes first, and the 20,000-byte entries come back from the save whole and still
  // distinct.
  EXPECT_EQ(stored().history, (Strings{"new", long1, long2, "short"}));
}

// Every copy equal to the argument goes, whatever its position. The file is deleted before a miss,
// so any save the miss made would show up as a recreated file.
TEST_F(AppTest, DeletePcClipRemovesEveryEqualCopy) {
  Config cfg = Config::defaults();
  cfg.pc_clips = {"x", "y", "x", "z"};
  make_app(cfg);
  EXPECT_TRUE(app_->delete_pc_clip("x"));
  EXPECT_EQ(app_->config().pc_clips, (Strings{"y", "z"}));
  EXPECT_EQ(stored().pc_clips, (Strings{"y", "z"}));

  std::filesystem::remove(config_file_path());
  EXPECT_FALSE(app_->delete_pc_clip("absent"));
  EXPECT_FALSE(std::filesystem::exists(config_file_path())) << "nothing may be saved";
}

// Starts from the default config, not the app's current one, for tests where only the edited
// fields matter.
Settings settings_with(const std::function<void(Settings&)>& edit) {
  Settings s = Settings::from_config(Config::defaults());
  edit(s);
  return s;
}

// Each case starts from a fresh app with three history entries. history_limit is capped at 500,
// and a lower limit drops entries from the end of the list. Repeated language codes keep their
// first occurrence in order. AI texts are trimmed of blanks. A field left empty in the optional
// keeps the stored value, and here that is the default language list. dashboard_port is stored as
// listen_port.
TEST_F(AppTest, ApplySettingsNormalisesWhatItStores) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> edit;
    std::function<void(const Config&)> check;
  };
  Config start = Config::defaults();
  start.history = {"h1", "h2", "h3"};
  start.ai_base_url = "https://old.example/v1";
  const Case cases[] = {
      {"limit above 500", [](Settings& s) { s.history_limit = 1000; },
       [](const Config& c) {
         EXPECT_EQ(c.history_limit, 500u);
         EXPECT_EQ(c.history.size(), 3u);
       }},
      {"limit 0 empties the history", [](Settings& s) { s.history_limit = 0; },
       [](const Config& c) { EXPECT_TRUE(c.history.empty()); }},
      {"limit 2 cuts", [](Settings& s) { s.history_limit = 2; },
       [](const Config& c) {
         EXPECT_EQ(c.history, (Strings{"h1", "h2"}));
       }},
      {"repeated languages",
       [](Settings& s) {
         s.ai_translate_langs = Strings{"en", "en", "ja", "en"};
       },
       [](const Config& c) {
         EXPECT_EQ(c.ai_translate_langs, (Strings{"en", "ja"}));
       }},
      {"blanks around AI texts",
       [](Settings& s) {
         s.ai_base_url = "  https://api.example/v1 \t";
         s.ai_model = " m ";
         s.ai_api_key = " sk-1 ";
       },
       [](const Config& c) {
         EXPECT_EQ(c.ai_base_url, "https://api.example/v1");
         EXPECT_EQ(c.ai_model, "m");
         EXPECT_EQ(c.ai_api_key, "sk-1");
       }},
      {"absent AI texts keep the stored ones",
       [](Settings& s) {
         s.ai_base_url.reset();
         s.ai_translate_langs.reset();
       },
       [](const Config& c) {
         EXPECT_EQ(c.ai_base_url, "https://old.example/v1");
         EXPECT_EQ(c.ai_translate_langs, default_ai_translate_langs());
       }},
      {"plain fields",
       [](Settings& s) {
         s.output_mode = 3;
         s.dashboard_port = 5000;
         s.lang = "fr";
       },
       [](const Config& c) {
         EXPECT_EQ(c.output_mode, 3);
         EXPECT_EQ(c.listen_port, 5000);
         EXPECT_EQ(c.lang, "fr");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_app(start);
    const ChangeReceiver pushes = app_->settings_changed.subscribe();
    ASSERT_FALSE(pushes.has_changed());
    Settings s = Settings::from_config(app_->config());
    c.edit(s);
    // Every check runs on both the memory copy and the disk copy. Each accepted apply notifies
    // settings_changed, queues no relay command and refreshes the UI exactly once.
    ASSERT_TRUE(app_->apply_settings(s).has_value());
    c.check(app_->config());
    c.check(stored());
    EXPECT_TRUE(pushes.has_changed()) << "both transports push the phone's settings";
    EXPECT_TRUE(drain_commands().empty());
    EXPECT_EQ(ui_events_, (std::vector<UiEvent>{UiEvent::Refresh}));
  }
}

// start_at_login differs from the stored false, so autostart runs and fails. Its message is
// returned unchanged, and output_mode keeps its default of 1, so nothing is applied.
TEST_F(AppTest, ApplySettingsWhoseAutostartChangeFailsChangesNothing) {
  make_app();
  autostart_error_ = "cannot write /x: Read-only file system";
  auto s = settings_with([](Settings& s) {
    s.start_at_login = true;
    s.output_mode = 2;
  });
  auto r = app_->apply_settings(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot write /x: Read-only file system");
  EXPECT_EQ(app_->config().output_mode, 1);
  EXPECT_FALSE(app_->config().start_at_login);
  EXPECT_TRUE(drain_commands().empty());
}

// Autostart runs only when start_at_login differs from the stored value. Defaults leave it false,
// so the first apply makes no call.
TEST_F(AppTest, ApplySettingsCallsAutostartOnlyOnChange) {
  make_app();
  ASSERT_TRUE(app_->apply_settings(settings_with([](Settings&) {})).has_value());
  EXPECT_TRUE(autostart_calls_.empty());
  ASSERT_TRUE(app_->apply_settings(settings_with([](Settings& s) { s.start_at_login = true; })));
  EXPECT_EQ(autostart_calls_, (std::vector<bool>{true}));
  EXPECT_TRUE(app_->config().start_at_login);
}

// A failed save still leaves the new values in memory and returns the writer's error. It sends no
// settings push and no UI refresh.
TEST_F(AppTest, ApplySettingsWhoseSaveFailsKeepsValuesAndPushesNothing) {
  make_app();
  break_saves();
  auto r = app_->apply_settings(settings_with([](Settings& s) { s.output_mode = 2; }));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot"), std::string::npos) << r.error();
  EXPECT_EQ(app_->config().output_mode, 2);
  EXPECT_TRUE(drain_commands().empty());
  EXPECT_TRUE(ui_events_.empty());
}

// take_paste_rx hands out the paste receiver once. clear_history queues PasteClear behind the
// paste already waiting, empties both history and PC clips, saves them and notifies
// pc_clips_changed without a relay command.
TEST_F(AppTest, ClearHistoryForgetsPastesAndClipsAndPushesClips) {
  Config cfg = Config::defaults();
  cfg.history = {"a"};
  cfg.pc_clips = {"b"};
  make_app(cfg);
  auto paste_rx = app_->take_paste_rx();
  ASSERT_TRUE(paste_rx);
  EXPECT_FALSE(app_->take_paste_rx()) << "the paste queue is taken once";
  app_->enqueue_paste(PasteText{"waiting"});
  auto clips = app_->pc_clips_changed.subscribe();

  app_->clear_history();

  auto first = paste_rx->try_recv();
  auto second = paste_rx->try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<PasteText>(*first));
  EXPECT_TRUE(std::holds_alternative<PasteClear>(*second));
  EXPECT_TRUE(app_->config().history.empty());
  EXPECT_TRUE(app_->config().pc_clips.empty());
  EXPECT_TRUE(stored().history.empty());
  EXPECT_TRUE(drain_commands().empty());
  EXPECT_TRUE(clips.has_changed()) << "both transports push the emptied PC clips";
}

// The receiver is dropped at the end of this block, so the later enqueue is logged rather than
// failing.
TEST_F(AppTest, EnqueueAfterThePasteQueueIsGoneIsLogged) {
  make_app();
  { auto rx = app_->take_paste_rx(); }
  app_->enqueue_paste(PasteText{"x"});
  EXPECT_EQ(log_.lines(), (Strings{"paste dropped: the paste queue is not running"}));
}

// The token is 32 lowercase hex characters. It is saved to disk, appears in no log line, and a
// second rotation gives a different one.
TEST_F(AppTest, RotatedTokenIsSavedAndNeverLogged) {
  make_app();
  std::string token = app_->rotate_device_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(app_->device_token(), token);
  EXPECT_EQ(stored().token, token);
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
  EXPECT_NE(app_->rotate_device_token(), token);
}

// lan_session_ended takes the id from lan_link_opened. It puts the shown link back to the relay
// path's state and clears lan_in_use and the round-trip time.
TEST_F(AppTest, LanSessionEndedClearsThePhoneState) {
  make_app();
  app_->set_relay_channel("relay.example", "chan");
  app_->set_link(LinkState::relay());
  const std::uint64_t lan = app_->lan_link_opened();
  app_->set_lan_in_use(true);
  app_->set_round_trip_ms(40);
  app_->lan_session_ended(lan);
  EXPECT_EQ(app_->link(), LinkState::relay());
  EXPECT_FALSE(app_->session().lan_in_use);
  EXPECT_FALSE(app_->session().round_trip_ms);
}

// The shown link state is "phone" exactly while a phone's session is up on
// either path: the relay client's retries do not hide a LAN phone, and a LAN
// phone that leaves takes "phone" with it at once.
TEST_F(AppTest, LinkStateFollowsBothPaths) {
  make_app();
  struct Step {
    std::string what;
    std::function<void(std::vector<std::uint64_t>&)> act;
    LinkState shown;
  };
  const std::vector<Step> steps = {
      {"the relay cannot be reached",
       [this](auto&) { app_->set_link(LinkState::offline("connection refused")); },
       LinkState::offline("connection refused")},
      {"a LAN socket opens: its handshake is pending",
       [this](auto& ids) { ids.push_back(app_->lan_link_opened()); }, LinkState::relay()},
      {"its handshake completes",
       [this](auto& ids) { app_->set_lan_link(ids[0], LinkState::phone()); }, LinkState::phone()},
      {"the relay client retries", [this](auto&) { app_->set_link(LinkState::connecting(2)); },
       LinkState::phone()},
      {"and fails again",
       [this](auto&) { app_->set_link(LinkState::offline("connection refused")); },
       LinkState::phone()},
      {"a second LAN phone joins and completes its handshake",
       [this](auto& ids) {
         ids.push_back(app_->lan_link_opened());
         app_->set_lan_link(ids[1], LinkState::phone());
       },
       LinkState::phone()},
      {"the first leaves: the second is still there",
       [this](auto& ids) { app_->lan_session_ended(ids[0]); }, LinkState::phone()},
      {"the second leaves: the relay path's own state at once",
       [this](auto& ids) { app_->lan_session_ended(ids[1]); },
       LinkState::offline("connection refused")},
      {"a phone on the relay path", [this](auto&) { app_->set_link(LinkState::phone()); },
       LinkState::phone()},
      {"a LAN socket in its handshake does not hide it",
       [this](auto& ids) { ids.push_back(app_->lan_link_opened()); }, LinkState::phone()},
      {"the relay's phone leaves while the LAN handshake is pending",
       [this](auto&) { app_->set_link(LinkState::relay()); }, LinkState::relay()},
      {"an id that is gone changes nothing",
       [this](auto& ids) { app_->set_lan_link(ids[0], LinkState::phone()); }, LinkState::relay()},
  };
  // Holds the LAN ids in the order they were opened. Steps index into it, so the steps must run in
  // their listed order. The phone is shown while any LAN session or the relay path has one. A
  // pending LAN socket shows relay over an offline relay path but does not hide a relay phone, and
  // an id that has ended is ignored.
  std::vector<std::uint64_t> ids;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act(ids);
    EXPECT_EQ(app_->link(), step.shown);
  }
}

// Four threads add 25 entries each, 100 in all, under the limit of 500, so none are cut. The file
// must equal the memory copy, which fails if an older copy is written last.
TEST_F(AppTest, ConcurrentSavesLeaveTheNewestCopyOnDisk) {
  Config cfg = Config::defaults();
  cfg.history_limit = 500;
  make_app(cfg);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        app_->add_history_entry(std::to_string(t * 100 + i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored().history, app_->config().history);
  EXPECT_EQ(app_->config().history.size(), 100u);
}

// A stored history whose list the phone could not receive in one message
// (a control character takes six bytes there) loads with what fits: an entry
// that alone passes the bound, and the oldest past it, are left out whole.
TEST_F(AppTest, AStoredHistoryLoadsWithinWhatThePhoneCanReceive) {
  // A control character takes six bytes in the JSON list, so 3 MiB of them is 18 MiB, over the
  // 16,777,216-byte bound. twelve and six are 12 MiB and 6 MiB. On load, newer and twelve fit,
  // while six would pass the bound, so it and oldest are dropped along with the first entry: 3
  // left out.
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string alone_too_large(3 * kMiB, '\x01');  // 18 MiB as JSON
  const std::string twelve(2 * kMiB, '\x02'), six(kMiB, '\x03');
  Config c = Config::defaults();
  c.history = {alone_too_large, "newer", twelve, six, "oldest"};
  c.history_limit = 500;
  make_app(c);
  EXPECT_EQ(app_->history(), (Strings{"newer", twelve}));
  EXPECT_LE(app_->history_list_json()->size(), kMaxHistoryListBytes);
  EXPECT_TRUE(log_.has(
      "history: the stored list does not fit the 16777216 bytes a phone can receive; 3 entries "
      "left out whole"));
  app_->add_history_entry("new");
  // The save writes the trimmed list, so the dropped entries are gone from disk too.
  EXPECT_EQ(stored().history, (Strings{"new", "newer", twelve}));
}

}  // namespace
}  // namespace qb
