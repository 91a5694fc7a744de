// A real App (behind the dispatcher's host) under a temporary config folder,
// one PhoneLink whose outgoing frames and late errors the test reads, and a
// phone that runs the handshake with its own crypto.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "config/config_file.hpp"
#include "phone/phone_host.hpp"
#include "phone/phone_link.hpp"
#include "phone_sim/phone_crypto.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace qb::test {

namespace ps = qb::phone_sim;

inline constexpr std::string_view kTestToken = "0123456789abcdef0123456789abcdef";

class PhoneLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { use_private_config(env_, dir_); }

  // A fresh App (config adjusted by `edit`) and a fresh link.
  template <class Edit>
  void make_app(Edit edit) {
    Config c = Config::defaults();
    c.token = std::string(kTestToken);
    edit(c);
    auto [app, rx] = App::create(std::move(c), nullptr);
    app_ = app;
    host_ = phone_host_for(app_, ai_rewrite_);
    commands_.emplace(std::move(rx));
    pastes_ = app_->take_paste_rx();
    status_.emplace(app_->status_tx.subscribe());
    texts_.emplace(app_->phone_text_tx.subscribe());
    auto [sender, frames] = make_frame_queue();
    link_.emplace(std::move(sender), [this](const std::string& error) {
      std::lock_guard lock(mu_);
      late_errors_.push_back(error);
    });
    frames_.emplace(std::move(frames));
  }
  void make_app() {
    make_app([](Config&) {});
  }

  FrameResult feed(const ps::Bytes& frame) { return handle_phone_frame(*host_, *link_, frame); }

  // Waits until every change made so far is saved and its outcome is out.
  void settle() { EXPECT_TRUE(app_->flush_config_saves(std::chrono::seconds(30))); }

  // PhoneConnected, both HELLOs, and the SetSendEnable that follows; the
  // phone's keys, or a test failure.
  ps::PhoneKeys connect() {
    EXPECT_TRUE(handle_control_op(*host_, *link_, ControlOp::PhoneConnected, {}));
    auto pc_hello = next_frame();
    EXPECT_TRUE(pc_hello.has_value());
    ps::PhoneHandshake phone;
    auto keys = phone.complete(*pc_hello, kTestToken);
    EXPECT_TRUE(keys.has_value());
    EXPECT_TRUE(feed(phone.hello_frame()));
    auto first = next_secure(*keys);
    EXPECT_TRUE(first.has_value());
    if (first) {
      EXPECT_EQ(first->op, ps::op::kSetSendEnable);
    }
    return *keys;
  }

  FrameResult send_secure(const ps::PhoneKeys& keys, std::uint8_t op, std::string_view payload,
                          std::uint8_t hint = ps::kHintMeta) {
    return feed(ps::seal(keys, hint, op, ps::view(payload)));
  }

  // An answer that follows a save is sent from the saver's thread: the saves
  // made so far are waited for first.
  std::optional<ps::Bytes> next_frame() {
    settle();
    return frames_->try_recv();
  }
  std::optional<ps::Opened> next_secure(const ps::PhoneKeys& keys) {
    auto f = next_frame();
    if (!f) return std::nullopt;
    auto opened = ps::open(keys, *f);
    EXPECT_TRUE(opened.has_value()) << "a frame the phone cannot open";
    return opened;
  }
  std::vector<ps::Opened> all_secure(const ps::PhoneKeys& keys) {
    std::vector<ps::Opened> out;
    while (auto o = next_secure(keys)) out.push_back(std::move(*o));
    return out;
  }

  // What the config file (and beside it the history file, once written)
  // holds now, read without Config::load's start-up rules.
  Config stored_config() {
    settle();
    const auto plaintext = [](const std::filesystem::path& path) {
      std::ifstream in(path, std::ios::binary);
      std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
      return open_config(bytes, machine_key());
    };
    // A text writes the history file alone: the config file may not exist yet.
    std::optional<std::string> plain = "{}";
    if (std::filesystem::exists(config_file_path())) plain = plaintext(config_file_path());
    EXPECT_TRUE(plain.has_value());
    auto parsed = Config::from_json(plain.value_or("{}"));
    EXPECT_TRUE(parsed.has_value());
    Config c = parsed.value_or(Config{});
    if (std::filesystem::exists(history_file_path())) {
      c.history = nlohmann::json::parse(plaintext(history_file_path()).value_or("[]"))
                      .get<std::vector<std::string>>();
    }
    return c;
  }

  std::vector<PasteJob> pastes() {
    std::vector<PasteJob> out;
    while (auto j = pastes_->try_recv()) out.push_back(std::move(*j));
    return out;
  }
  std::vector<std::string> broadcast_texts() {
    std::vector<std::string> out;
    while (auto t = texts_->try_recv()) {
      if (auto* s = std::get_if<PhoneText>(&*t)) out.push_back(**s);
    }
    return out;
  }
  // A text's snapshot is published once its save is written.
  std::size_t published() {
    settle();
    std::size_t n = 0;
    while (status_->try_recv()) ++n;
    return n;
  }
  std::vector<std::string> late_errors() {
    std::lock_guard lock(mu_);
    return std::exchange(late_errors_, {});
  }

  // The AI rewrite starter of the next make_app's host.
  AiRewriteStarter ai_rewrite_;
  TempDir dir_;
  ScopedEnv env_;
  LogCapture log_;
  std::mutex mu_;
  std::vector<std::string> late_errors_;
  std::shared_ptr<App> app_;
  std::shared_ptr<TransportHost> host_;
  std::optional<QueueReceiver<RelayCommand>> commands_;
  std::optional<QueueReceiver<PasteJob>> pastes_;
  std::optional<BroadcastReceiver<std::string>> status_;
  std::optional<BroadcastReceiver<PhoneText>> texts_;
  std::optional<PhoneLink> link_;
  std::optional<FrameQueueReceiver> frames_;
};

}  // namespace qb::test
