/*
 * Adapts the program's App to the TransportHost interface that the phone dispatcher and its
 * transports use. Nearly every method forwards to the App member of the same name. The exceptions
 * are set_link, which picks the LAN socket's part of the link state when the host was made for
 * one; the two change receivers, which subscribe to App's change signals; and start_ai_rewrite,
 * which answers at once when no starter was wired in. The two factory functions differ only in
 * whether a LAN link id is set.
 */
#include "phone/phone_host.hpp"

#include <optional>
#include <utility>

#include "app/app.hpp"
#include "phone/phone_link.hpp"

namespace qb {
namespace {

// Holds a shared reference to App, so App stays alive at least as long as any host made for it.
class AppPhoneHost final : public TransportHost {
 public:
  AppPhoneHost(std::shared_ptr<App> app, std::optional<std::uint64_t> lan_link,
               AiRewriteStarter ai_rewrite)
      : app_(std::move(app)), lan_link_(lan_link), ai_rewrite_(std::move(ai_rewrite)) {}

  Config config_without_lists() const override { return app_->config_without_lists(); }
  std::vector<std::string> history() const override { return app_->history(); }
  std::shared_ptr<const std::string> history_list_json() const override {
    return app_->history_list_json();
  }
  std::size_t history_size() const override { return app_->history_size(); }
  std::vector<std::string> pc_clips() const override { return app_->pc_clips(); }
  Settings settings() const override { return app_->settings(); }
  std::string device_token() const override { return app_->device_token(); }
  SessionState session() const override { return app_->session(); }
  LanPreflight preflight() const override { return app_->preflight(); }
  std::uint16_t dashboard_port() const override { return app_->dashboard_port(); }

  // Which path this changes depends on how the host was made: a LAN host updates its own socket's
  // entry through set_lan_link, and the relay host updates App's single link state through
  // set_link.
  void set_link(LinkState link) override {
    if (lan_link_) {
      app_->set_lan_link(*lan_link_, std::move(link));
    } else {
      app_->set_link(std::move(link));
    }
  }
  void set_round_trip_ms(std::uint64_t ms) override { app_->set_round_trip_ms(ms); }
  void set_lan_probe_result(bool reachable) override { app_->set_lan_probe_result(reachable); }
  void clear_phone_state() override { app_->clear_phone_state(); }

  void enqueue_paste(PasteJob job) override { app_->enqueue_paste(std::move(job)); }
  void broadcast_phone_text(std::string text) override {
    app_->phone_text_tx.send(std::make_shared<const std::string>(std::move(text)));
  }
  void add_history_entry(std::string_view text) override { app_->add_history_entry(text); }
  void clear_history() override { app_->clear_history(); }
  bool delete_history_entry(const std::vector<std::string>& phone_list) override {
    return app_->delete_history_entry(phone_list);
  }
  bool delete_pc_clip(std::string_view text) override { return app_->delete_pc_clip(text); }
  void store_phone_settings(std::string json) override {
    app_->store_phone_settings(std::move(json));
  }
  void apply_settings(const Settings& s, SettingsDone done) override {
    app_->apply_settings(s, std::move(done));
  }
  void set_send_enable(bool on, SettingsDone done) override {
    app_->set_send_enable(on, std::move(done));
  }
  void after_saved(SettingsDone done) override { app_->after_saved(std::move(done)); }
  void start_ai_rewrite(AiRewriteJob job) override {
    if (ai_rewrite_) {
      ai_rewrite_(std::move(job));
    } else {
      // Even with no starter, the phone gets an answer. deliver_ai_answer seals kAiNotSetUpText as
      // an AiError for the session whose keys the job carries, or drops it if those keys have
      // gone.
      deliver_ai_answer(job.keys, job.sender, std::unexpected(std::string(kAiNotSetUpText)));
    }
  }

  void set_relay_channel(std::string host, std::string channel) override {
    app_->set_relay_channel(std::move(host), std::move(channel));
  }
  std::string rotate_device_token() override { return app_->rotate_device_token(); }
  std::string previous_device_token() const override { return app_->previous_device_token(); }
  // Each call makes a fresh subscription, so every transport that asks gets a receiver of its own.
  ChangeReceiver phone_settings_changes() const override {
    return app_->settings_changed.subscribe();
  }
  ChangeReceiver pc_clips_changes() const override { return app_->pc_clips_changed.subscribe(); }

 private:
  std::shared_ptr<App> app_;
  // The LAN socket this host serves, whose part of the link state it sets.
  std::optional<std::uint64_t> lan_link_;
  AiRewriteStarter ai_rewrite_;
};

}  // namespace

std::shared_ptr<TransportHost> phone_host_for(std::shared_ptr<App> app,
                                              AiRewriteStarter ai_rewrite) {
  // This is the relay path's host: with no LAN id, set_link writes App's main link state.
  return std::make_shared<AppPhoneHost>(std::move(app), std::nullopt, std::move(ai_rewrite));
}

std::shared_ptr<TransportHost> lan_phone_host_for(std::shared_ptr<App> app, std::uint64_t lan_link,
                                                  AiRewriteStarter ai_rewrite) {
  return std::make_shared<AppPhoneHost>(std::move(app), lan_link, std::move(ai_rewrite));
}

}  // namespace qb
