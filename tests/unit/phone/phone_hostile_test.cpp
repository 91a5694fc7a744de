// Hostile input for the phone op dispatcher: oversized payloads, huge
// element counts, deep nesting and control characters, each refused before
// it costs memory or time, and never at the cost of the session.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "phone_link_fixture.hpp"

namespace qb::test {
namespace {

using Strings = std::vector<std::string>;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

std::string nested_array(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

class PhoneHostileTest : public PhoneLinkTest {
 protected:
  // The session answers the next frame as usual.
  void expect_alive(const ps::PhoneKeys& keys) {
    ASSERT_TRUE(send_secure(keys, ps::op::kEcho, "still here"));
    auto reply = next_secure(keys);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->op, ps::op::kEchoReply);
    EXPECT_EQ(reply->text(), "still here");
  }
};

// Each op's limit: one byte over is refused with the op's error, before the
// op does anything; at the limit the op runs.
TEST_F(PhoneHostileTest, EachOpRefusesAPayloadOverItsLimit) {
  struct Case {
    const char* name;
    std::uint8_t op;
    std::size_t limit;
    std::string error;  // empty: answered with an AiError instead
  };
  const Case cases[] = {
      // A text may fill a whole message: one byte more no longer fits one.
      {"text", ps::op::kText, 64 * kMiB - 43,
       "Text payload is 67108822 bytes, over the op's limit of 67108821 bytes"},
      {"clip deletion", ps::op::kDelPcClip, 64 * kMiB - 43,
       "DelPcClip payload is 67108822 bytes, over the op's limit of 67108821 bytes"},
      {"phone settings", ps::op::kSetPhoneSettings, 256 * kKiB,
       "SetPhoneSettings payload is 262145 bytes, over the op's limit of 262144 bytes"},
      {"echo", ps::op::kEcho, 64 * kKiB,
       "Echo payload is 65537 bytes, over the op's limit of 65536 bytes"},
      {"phone's own clip list", ps::op::kSetPcClips, 64 * kKiB,
       "SetPcClips payload is 65537 bytes, over the op's limit of 65536 bytes"},
      {"history request", ps::op::kGetHistoryList, kKiB,
       "GetHistoryList payload is 1025 bytes, over the op's limit of 1024 bytes"},
      {"phone info request", ps::op::kGetPhoneInfo, kKiB,
       "GetPhoneInfo payload is 1025 bytes, over the op's limit of 1024 bytes"},
      {"SEQ echo", ps::op::kSeq, kKiB,
       "Seq payload is 1025 bytes, over the op's limit of 1024 bytes"},
      {"send switch", ps::op::kSetSendEnable, kKiB,
       "SetSendEnable payload is 1025 bytes, over the op's limit of 1024 bytes"},
      {"AI rewrite", ps::op::kAiRewrite, 256 * kKiB, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_app([](Config& cfg) {
      cfg.history = {"kept"};
      cfg.pc_clips = {"clip"};
      cfg.phone_settings = R"({"Theme":"dark"})";
    });
    const auto keys = connect();
    // JSON-looking filler, so nothing but the size can be the reason.
    std::string payload(c.limit + 1, ' ');
    payload.front() = '{';
    payload.back() = '}';
    const auto result = send_secure(keys, c.op, payload);
    if (c.error.empty()) {
      ASSERT_TRUE(result);
      auto reply = next_secure(keys);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->op, ps::op::kAiError);
      EXPECT_EQ(reply->text(),
                "AI_REWRITE is not a valid request: AiRewrite payload is 262145 bytes, over the "
                "op's limit of 262144 bytes");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_FALSE(next_frame()) << "nothing else is sent for a refused frame";
    EXPECT_TRUE(pastes().empty());
    settle();
    EXPECT_EQ(app_->config().history, Strings{"kept"});
    EXPECT_EQ(app_->config().pc_clips, Strings{"clip"});
    EXPECT_EQ(app_->config().phone_settings, R"({"Theme":"dark"})");
    expect_alive(keys);
  }
}

// The largest text one message can carry (more than the old 32 MiB limit).
TEST_F(PhoneHostileTest, ATextAtTheLimitIsPastedWhole) {
  make_app();
  const auto keys = connect();
  const std::string text(64 * kMiB - 43, 'x');
  ASSERT_TRUE(send_secure(keys, ps::op::kText, text, ps::kHintText));
  const auto jobs = pastes();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::get<PasteText>(jobs[0]).text.size(), text.size());
}

// Four million empty strings: refused by counting before the reader runs, so
// the reader's memory never comes into it. The unclosed list tells the two
// apart: the reader would refuse it as malformed and send nothing back.
TEST_F(PhoneHostileTest, AnEditLongerThanTheHistoryIsRefusedBeforeItIsRead) {
  make_app([](Config& c) { c.history = {"a", "b", "c"}; });
  const auto keys = connect();
  std::string edit = "[";
  edit.reserve(12 * kMiB);
  for (std::size_t i = 0; i < 4'000'000; ++i) edit += "\"\",";
  edit += "\"\"";  // no closing bracket
  ASSERT_TRUE(send_secure(keys, ps::op::kSetHistoryList, edit));
  EXPECT_TRUE(log_.has("ignoring SET_HISTORY_LIST: not the stored history minus one entry"));
  const auto frames = all_secure(keys);
  ASSERT_EQ(frames.size(), 1u) << "the phone gets the PC's list back";
  EXPECT_EQ(frames[0].text(), R"(["a","b","c"])");
  EXPECT_EQ(app_->config().history, (Strings{"a", "b", "c"}));
}

// Shapes that must neither crash nor reach the history, each within its op's
// limit; the session goes on after each.
TEST_F(PhoneHostileTest, HostileShapesWithinTheLimits) {
  struct Case {
    const char* name;
    std::uint8_t op;
    std::string payload;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"history edit nested 100000 deep", ps::op::kSetHistoryList, nested_array(100'000),
       "SET_HISTORY_LIST is not a list of strings: recursion limit exceeded at line 1 column 129"},
      {"history edit of nested lists", ps::op::kSetHistoryList, "[" + nested_array(50) + "]",
       "SET_HISTORY_LIST is not a list of strings: invalid type: sequence, expected a string at "
       "line 1 column 1"},
      {"history edit with a string that never ends", ps::op::kSetHistoryList,
       "[\"" + std::string(1 * kMiB, 'q'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_app([](Config& cfg) { cfg.history = {"a", "b"}; });
    const auto keys = connect();
    const auto result = send_secure(keys, c.op, c.payload);
    if (c.error.empty()) {
      EXPECT_FALSE(result) << "refused by the reader";
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(app_->config().history, (Strings{"a", "b"}));
    all_secure(keys);
    expect_alive(keys);
  }
}

// Control characters are data: pasted, broadcast and kept byte for byte;
// only log lines escape them.
TEST_F(PhoneHostileTest, ControlCharactersAreKeptAsData) {
  make_app([](Config& c) { c.output_mode = 3; });
  const auto keys = connect();
  const std::string text("line\n[2099-01-01 00:00:00] CRITICAL: forged\r\x1b[31m\x00\x7f", 48);
  ASSERT_TRUE(send_secure(keys, ps::op::kText, text, ps::kHintText));
  const auto jobs = pastes();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::get<PasteText>(jobs[0]).text, text);
  EXPECT_EQ(broadcast_texts(), Strings{text});
  EXPECT_EQ(app_->config().history, Strings{text});
  expect_alive(keys);
}

TEST_F(PhoneHostileTest, ALongRedirectTargetIsLoggedShortened) {
  make_app();
  const std::string target = "wss://x/" + std::string(100 * kKiB, 'r');
  ASSERT_TRUE(handle_control_op(*host_, *link_, ControlOp::Redirect, ps::view(target)));
  bool found = false;
  for (const auto& line : log_.lines()) {
    if (line.starts_with("relay asked us to move to wss://x/")) {
      found = true;
      EXPECT_LT(line.size(), 1024u);
    }
  }
  EXPECT_TRUE(found);
}

// The history keeps whole texts, bounded by whole entries: the oldest leave
// once the total passes its bound, a text larger than the whole bound is
// pasted and delivered but not kept, and two texts that share a long start
// stay two entries.
TEST_F(PhoneHostileTest, TheHistoryKeepsWholeTextsWithinItsTotal) {
  make_app([](Config& c) { c.output_mode = 3; });
  const auto keys = connect();
  std::string text(16 * kKiB - 1, 'a');
  text += "€";
  text += std::string(100 * kKiB, 'b');
  const std::string twin = text.substr(0, 20 * kKiB) + "c";
  ASSERT_TRUE(send_secure(keys, ps::op::kText, text, ps::kHintText));
  ASSERT_TRUE(send_secure(keys, ps::op::kText, twin, ps::kHintText));
  EXPECT_EQ(broadcast_texts(), (Strings{text, twin}));
  EXPECT_EQ(app_->config().history, (Strings{twin, text}));
  settle();
  EXPECT_EQ(stored_config().history, (Strings{twin, text}));

  // The same text again moves its entry to the front instead of adding one.
  ASSERT_TRUE(send_secure(keys, ps::op::kText, text, ps::kHintText));
  EXPECT_EQ(app_->config().history, (Strings{text, twin}));

  // The page's own list less one entry, whole texts and all, is accepted.
  all_secure(keys);
  ASSERT_TRUE(send_secure(keys, ps::op::kSetHistoryList, nlohmann::json(Strings{twin}).dump()));
  EXPECT_EQ(app_->config().history, Strings{twin});

  // Past the total, the oldest entries leave whole.
  const std::string big1(6 * kMiB, '1'), big2(6 * kMiB, '2'), big3(6 * kMiB, '3');
  for (const auto* t : {&big1, &big2, &big3}) {
    ASSERT_TRUE(send_secure(keys, ps::op::kText, *t, ps::kHintText));
  }
  EXPECT_EQ(app_->config().history, (Strings{big3, big2}));

  // A text over the whole bound is pasted and delivered, not kept, and said so.
  pastes();
  broadcast_texts();
  const std::string huge(16 * kMiB + 1, 'h');
  ASSERT_TRUE(send_secure(keys, ps::op::kText, huge, ps::kHintText));
  const auto jobs = pastes();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::get<PasteText>(jobs[0]).text.size(), huge.size());
  EXPECT_EQ(broadcast_texts().at(0).size(), huge.size());
  EXPECT_EQ(app_->config().history, (Strings{big3, big2}));
  EXPECT_TRUE(log_.has(
      "history: a text of 16777217 bytes takes 16777221 bytes in the history's list, more than "
      "its 16777216 bytes; it was pasted and delivered but is not kept"));

  // The bound is on the list the phone receives: a control character takes
  // six bytes there. 3 MiB of them could never fit; 2 MiB fit alone.
  const std::string control3(3 * kMiB, '\x01'), control2(2 * kMiB, '\x02');
  ASSERT_TRUE(send_secure(keys, ps::op::kText, control3, ps::kHintText));
  EXPECT_EQ(app_->config().history, (Strings{big3, big2}));
  EXPECT_TRUE(log_.has(
      "history: a text of 3145728 bytes takes 18874372 bytes in the history's list, more than "
      "its 16777216 bytes; it was pasted and delivered but is not kept"));
  ASSERT_TRUE(send_secure(keys, ps::op::kText, control2, ps::kHintText));
  EXPECT_EQ(app_->config().history, Strings{control2});
  all_secure(keys);
  ASSERT_TRUE(send_secure(keys, ps::op::kGetHistoryList, ""));
  auto list = next_secure(keys);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->op, ps::op::kSetHistoryList);
  EXPECT_LE(list->text().size(), 16 * kMiB);
  EXPECT_EQ(nlohmann::json::parse(list->text()), nlohmann::json(Strings{control2}));
  EXPECT_EQ(stored_config().history, Strings{control2});
}

// The dispatcher's view alone, without what the transports add: the ops must
// need nothing more.
// `after_read`, when given, runs each time the settings are read: another
// change made just after the frame took its copy.
class DispatcherOnlyHost final : public PhoneHost {
 public:
  explicit DispatcherOnlyHost(std::shared_ptr<TransportHost> inner,
                              std::function<void()> after_read = {})
      : inner_(std::move(inner)), after_read_(std::move(after_read)) {}

  Config config_without_lists() const override { return read(inner_->config_without_lists()); }
  std::vector<std::string> history() const override { return inner_->history(); }
  std::shared_ptr<const std::string> history_list_json() const override {
    return inner_->history_list_json();
  }
  std::size_t history_size() const override { return inner_->history_size(); }
  std::vector<std::string> pc_clips() const override { return inner_->pc_clips(); }
  Settings settings() const override { return read(inner_->settings()); }
  std::string device_token() const override { return inner_->device_token(); }
  SessionState session() const override { return inner_->session(); }
  LanPreflight preflight() const override { return inner_->preflight(); }
  std::uint16_t dashboard_port() const override { return inner_->dashboard_port(); }
  void set_link(LinkState link) override { inner_->set_link(std::move(link)); }
  void set_round_trip_ms(std::uint64_t ms) override { inner_->set_round_trip_ms(ms); }
  void set_lan_probe_result(bool ok) override { inner_->set_lan_probe_result(ok); }
  void clear_phone_state() override { inner_->clear_phone_state(); }
  void enqueue_paste(PasteJob job) override { inner_->enqueue_paste(std::move(job)); }
  void broadcast_phone_text(std::string t) override { inner_->broadcast_phone_text(std::move(t)); }
  void add_history_entry(std::string_view t) override { inner_->add_history_entry(t); }
  void clear_history() override { inner_->clear_history(); }
  bool delete_history_entry(const std::vector<std::string>& l) override {
    return inner_->delete_history_entry(l);
  }
  bool delete_pc_clip(std::string_view t) override { return inner_->delete_pc_clip(t); }
  void store_phone_settings(std::string j) override { inner_->store_phone_settings(std::move(j)); }
  void apply_settings(const Settings& s, SettingsDone d) override {
    inner_->apply_settings(s, std::move(d));
  }
  void set_send_enable(bool on, SettingsDone d) override {
    inner_->set_send_enable(on, std::move(d));
  }
  void after_saved(SettingsDone d) override { inner_->after_saved(std::move(d)); }
  void start_ai_rewrite(AiRewriteJob job) override { inner_->start_ai_rewrite(std::move(job)); }

 private:
  template <class T>
  T read(T copy) const {
    if (after_read_) after_read_();
    return copy;
  }

  std::shared_ptr<TransportHost> inner_;
  std::function<void()> after_read_;
};

// The history is what grows; the dispatcher's host has no whole-config copy
// to offer, so no frame copies it along with the rest of the config (the lists
// themselves are copied only to be sent). The ops still do their work.
TEST_F(PhoneHostileTest, NoFrameCopiesTheWholeConfig) {
  make_app([](Config& c) {
    c.history = {"a", "b"};
    c.pc_clips = {"p"};
  });
  const auto keys = connect();
  DispatcherOnlyHost dispatcher_only(host_);
  const auto feed_counted = [&](std::uint8_t op, std::string_view payload) {
    return handle_phone_frame(dispatcher_only, *link_,
                              ps::seal(keys, ps::kHintMeta, op, ps::view(payload)));
  };
  ASSERT_TRUE(feed_counted(ps::op::kEcho, "12345678"));
  ASSERT_TRUE(feed_counted(ps::op::kGetHistoryList, ""));
  ASSERT_TRUE(feed_counted(ps::op::kGetPhoneSettings, ""));
  ASSERT_TRUE(feed_counted(ps::op::kText, "new"));
  ASSERT_TRUE(feed_counted(ps::op::kDelPcClip, "p"));
  ASSERT_TRUE(feed_counted(ps::op::kSetHistoryList, R"(["new","a"])"));
  EXPECT_EQ(app_->config().history, (Strings{"new", "a"}));
  EXPECT_TRUE(app_->config().pc_clips.empty());
}

// SetSendEnable changes the switch alone: a dashboard change made while the
// frame was handled (after the frame's copy of the settings was taken) stays.
TEST_F(PhoneHostileTest, TheSendSwitchLeavesADashboardChangeMadeMeanwhile) {
  make_app();
  const auto keys = connect();
  int dashboard_changes = 0;
  DispatcherOnlyHost racing(host_, [&] {
    Settings s = app_->settings();
    s.history_limit = 10 + static_cast<std::uint64_t>(++dashboard_changes);
    ASSERT_TRUE(app_->apply_settings(s));
  });
  const std::string off(1, '\0');
  ASSERT_TRUE(handle_phone_frame(
      racing, *link_, ps::seal(keys, ps::kHintMeta, ps::op::kSetSendEnable, ps::view(off))));
  settle();
  ASSERT_GE(dashboard_changes, 1);
  const Config stored = stored_config();
  EXPECT_FALSE(stored.send_enable);
  EXPECT_EQ(stored.history_limit, 10u + static_cast<std::uint64_t>(dashboard_changes))
      << "the dashboard's last change is kept";
  EXPECT_FALSE(app_->config().send_enable);
  EXPECT_EQ(app_->config().history_limit, stored.history_limit);
}

}  // namespace
}  // namespace qb::test
