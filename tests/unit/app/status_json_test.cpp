/*
 * Pins byte for byte the JSON the app writes for its status: the settings record, the full status
 * snapshot of a fresh and of a configured app, the hand-written string escaper measured against
 * nlohmann's output, and the LAN preflight texts. Each fixture test gets a private config folder
 * through use_private_config, so App::create and its saves stay inside it. The publishing test
 * drives the app through each kind of change. It flushes pending config saves, then checks that
 * the last text publish_status sent equals a snapshot built afresh.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/status.hpp"
#include "core/json_text.hpp"
#include "core/version.hpp"
#include "support/temp_env.hpp"

namespace qb {
namespace {

// Key order is part of what is checked: to_json writes the fields in exactly this order, and the
// API key appears only as the aiApiKeySet flag.
const std::string kDefaultSettingsJson =
    R"({"outputMode":1,"copyToClipboard":false,"keepImageOnClipboard":false,"beepOnPaste":false,)"
    R"("sendEnable":true,"lang":"en","newTokenWhenStart":true,"lanEnabled":false,)"
    R"("lanFirewallRule":true,"lanAutoSwitch":false,"dashboardPort":28899,)"
    R"("showChineseConvert":true,"pasteWaitForTextField":true,"captureHotkeyEnabled":true,)"
    R"("startAtLogin":false,"historyLimit":50,"aiBaseUrl":"","aiModel":"",)"
    R"("aiTranslateLangs":["en","zh-Hant","zh-Hans"],"aiApiKeySet":false})";

class StatusJsonTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_private_config(env_, dir_); }
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(StatusJsonTest, DefaultSettingsAreWrittenByteForByte) {
  EXPECT_EQ(Settings::from_config(Config::defaults()).to_json(), kDefaultSettingsJson);
}

TEST_F(StatusJsonTest, TheAiKeyIsReducedToWhetherOneIsSet) {
  struct Case {
    std::string key;
    bool set;
  };
  // A key of only white space counts as unset, while one padded with spaces counts as set.
  for (const Case& c : {Case{"", false}, Case{"   \t", false}, Case{" sk-secret ", true}}) {
    Config cfg = Config::defaults();
    cfg.ai_api_key = c.key;
    Settings s = Settings::from_config(cfg);
    // Changing the key after from_config does not change ai_api_key_set, and neither the old key
    // nor the new one reaches the JSON.
    s.ai_api_key = "sk-new-from-a-post";
    EXPECT_EQ(s.ai_api_key_set, c.set);
    std::string json = s.to_json();
    EXPECT_EQ(json.find("sk-"), std::string::npos) << json;
    EXPECT_EQ(json.find("aiApiKey\""), std::string::npos) << json;
  }
}

TEST_F(StatusJsonTest, AbsentOptionalsAreWrittenAsNull) {
  Settings s = Settings::from_config(Config::defaults());
  // Clearing the three optionals writes each one as a JSON null rather than dropping its key.
  s.ai_base_url.reset();
  s.ai_model.reset();
  s.ai_translate_langs.reset();
  std::string json = s.to_json();
  EXPECT_NE(json.find(R"("aiBaseUrl":null,"aiModel":null,"aiTranslateLangs":null,"aiApiKeySet")"),
            std::string::npos)
      << json;
}

TEST_F(StatusJsonTest, FreshAppSnapshotIsWrittenByteForByte) {
  auto [app, rx] = App::create(Config::defaults(), nullptr);
  auto json = app->status_snapshot().to_json();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"version":")" + std::string(kVersion) +
                R"(","link":{"state":"starting"},"relayHost":"","channel":"",)"
                R"("lan":{"enabled":false,"summary":"no private LAN address — using relay",)"
                R"("mayBind":false,"listening":false,"probeOk":null,"inUse":false},"settings":)" +
                kDefaultSettingsJson +
                R"(,"history":[],"roundTripMs":null,"pendingPastes":0,"pcClipCount":0,)"
                R"("captureHotkey":"Ctrl+Alt+Shift+C",)"
                R"("dailyUsage":{"seconds":0,"bytes":0,"imageBytes":0,"deferred":true}})");
}

TEST_F(StatusJsonTest, SnapshotCarriesTheSessionFacts) {
  Config cfg = Config::defaults();
  cfg.history = {"new", "old \"quoted\""};
  cfg.pc_clips = {"a", "b", "c"};
  cfg.lan_enabled = true;
  auto [app, rx] = App::create(cfg, nullptr);
  // These session facts stay fixed across the link cases below, so each pass also checks that they
  // survive a link change.
  app->set_relay_channel("relay.example:8443", "ch1");
  app->set_round_trip_ms(42);
  app->set_lan_probe_result(false);
  // A ready preflight makes mayBind true and fills the summary with address, port and firewall
  // profile. The probe result set just before shows as probeOk false.
  app->set_preflight(LanPreflight::ready({192, 168, 1, 5}, 28899, "public"));
  app->pending_pastes = 2;

  struct Case {
    LinkState link;
    std::string expected;
  };
  // Each link variant writes its own fields after "state": connecting carries the attempt number,
  // offline the escaped reason, and phone nothing.
  const Case cases[] = {
      {LinkState::connecting(3), R"("link":{"state":"connecting","attempt":3})"},
      {LinkState::offline("no \"net\""), R"("link":{"state":"offline","reason":"no \"net\""})"},
      {LinkState::phone(), R"("link":{"state":"phone"})"},
  };
  for (const auto& c : cases) {
    app->set_link(c.link);
    auto json = app->status_snapshot().to_json();
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(c.expected), std::string::npos) << *json;
    EXPECT_NE(json->find(R"("relayHost":"relay.example:8443","channel":"ch1",)"
                         R"("lan":{"enabled":true,"summary":"LAN ready on 192.168.1.5:28899 )"
                         R"x((firewall profile: public)","mayBind":true,"listening":false,)x"
                         R"("probeOk":false,"inUse":false})"),
              std::string::npos)
        << *json;
    // pcClipCount is the number of clips, 3, not their text. The quotes inside a history entry are
    // escaped.
    EXPECT_NE(json->find(R"("history":["new","old \"quoted\""],"roundTripMs":42,)"
                         R"("pendingPastes":2,"pcClipCount":3,)"),
              std::string::npos)
        << *json;
  }
}

// The hand-written string writer gives nlohmann's bytes, broken UTF-8 included.
TEST(JsonText, StringsAreWrittenAsNlohmannWritesThem) {
  // The inputs are: empty text, the JSON escapes, control bytes, valid multi-byte UTF-8, and
  // malformed UTF-8 (a stray byte, a cut sequence, an encoded surrogate and an overlong form). The
  // explicit length of 16 keeps the embedded NUL and also takes in the literal's closing NUL.
  const std::string cases[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 and \x01 \x1f \x7f", 16),
      "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80 \xe2\x80\xa8",
      "bad \xff byte",
      "cut \xe2\x9c",
      "surrogate \xed\xa0\x80 overlong \xc0\xaf",
  };
  for (const auto& text : cases) {
    std::string ours;
    append_json_string(ours, text);
    // No indentation and ensure_ascii false keep non-ASCII bytes raw. error_handler_t::replace
    // writes each invalid UTF-8 sequence as U+FFFD instead of throwing.
    EXPECT_EQ(ours,
              nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << text;
  }
}

// What publish_status sends (the settings and the history kept as text between
// snapshots) is byte for byte the snapshot built afresh, after every kind of
// change: the history, the settings, the session only.
TEST_F(StatusJsonTest, PublishedSnapshotsEqualFreshOnes) {
  Config cfg = Config::defaults();
  cfg.history = {"old \"quoted\"", "bad \xff byte", "line\nbreak"};
  auto [app, rx] = App::create(cfg, nullptr);
  auto status = app->status_tx.subscribe();
  // Checks the last message published after a change against a snapshot built now. The argument
  // only labels a failure.
  const auto expect_fresh = [&](const char* after) {
    // A text's snapshot follows its save.
    ASSERT_TRUE(app->flush_config_saves(std::chrono::seconds(30))) << after;
    std::optional<std::string> last;
    while (auto sent = status.try_recv()) {
      // The channel can carry other variants. Only text messages count, and only the last one is
      // kept.
      if (auto* text = std::get_if<std::string>(&*sent)) last = *text;
    }
    ASSERT_TRUE(last) << after;
    auto fresh = app->status_snapshot().to_json();
    ASSERT_TRUE(fresh) << after;
    EXPECT_EQ(*last, *fresh) << after;
  };
  app->publish_status();
  expect_fresh("the first");
  app->set_round_trip_ms(7);
  expect_fresh("a session change");
  app->add_history_entry("new text");
  expect_fresh("a text");
  // A limit of 2 cuts the four stored texts (three from the config plus "new text") down to two,
  // so the published history must show the cut.
  Settings s = app->settings();
  s.beep_on_paste = true;
  s.history_limit = 2;
  ASSERT_TRUE(app->apply_settings(s));
  expect_fresh("a settings change that cuts the history");
  app->set_link(LinkState::offline("no \"net\""));
  expect_fresh("a link change");
  app->clear_history();
  expect_fresh("the history cleared");
  EXPECT_TRUE(app->flush_config_saves(std::chrono::seconds(30)));
}

TEST(LanPreflightText, SummaryAndDetail) {
  struct Case {
    LanPreflight verdict;
    std::string summary, detail;
  };
  // summary places the reason raw after a dash. detail prints a field listing with the reason's
  // quotes and newline escaped. NoLanIp has no fields, so its detail is just the name.
  const Case cases[] = {
      {LanPreflight::ready({10, 0, 0, 2}, 28899, "home"),
       "LAN ready on 10.0.0.2:28899 (firewall profile: home)",
       "Ready {\n    ip: 10.0.0.2,\n    port: 28899,\n    profile: \"home\",\n}"},
      {LanPreflight::needs_grant({192, 168, 0, 9}, 5000, "ufw blocks \"5000\"\n"),
       "LAN needs permission for 192.168.0.9:5000 \u2014 ufw blocks \"5000\"\n",
       "NeedsGrant {\n    ip: 192.168.0.9,\n    port: 5000,\n    reason: \"ufw blocks "
       "\\\"5000\\\"\\n\",\n}"},
      {LanPreflight::no_lan_ip(), "no private LAN address \u2014 using relay", "NoLanIp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.verdict.summary(), c.summary);
    EXPECT_EQ(c.verdict.detail(), c.detail);
  }
}

}  // namespace
}  // namespace qb
