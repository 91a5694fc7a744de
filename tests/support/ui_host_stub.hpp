// A UI host for tests that fail on any call they did not expect: a test's
// fake overrides the calls its case makes and leaves the rest here.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "ui/ui_host.hpp"

namespace qb::test {

// Every override records a non-fatal gtest failure naming the call, then returns an empty result,
// so a test keeps running past an unexpected call and reports each one. A test's fake derives from
// this class and overrides only the calls its case is meant to make.
class UiHostStub : public UiHost {
 public:
  LinkState link() const override { return unexpected<LinkState>("link"); }
  UpdateStatus update_status() const override { return unexpected<UpdateStatus>("update_status"); }
  Settings settings() const override { return unexpected<Settings>("settings"); }
  std::uint16_t dashboard_port() const override {
    return unexpected<std::uint16_t>("dashboard_port");
  }
  std::string dashboard_url() const override { return unexpected<std::string>("dashboard_url"); }
  void send_command(RelayCommand) const override { unexpected<void>("send_command"); }
  void request_update() const override { unexpected<void>("request_update"); }
  void send_selection() const override { unexpected<void>("send_selection"); }
  // The failure is reported twice here: once through ADD_FAILURE and once in the returned error. A
  // caller that checks the result therefore takes its error path instead of acting on settings
  // that were never applied.
  std::expected<void, std::string> apply_settings(const Settings&) const override {
    unexpected<void>("apply_settings");
    return std::unexpected(std::string("not expected"));
  }
  void post_ui(UiEvent) const override { unexpected<void>("post_ui"); }
  void set_ui_callback(std::function<void(UiEvent)>) const override {
    unexpected<void>("set_ui_callback");
  }
  void set_open_windows(std::uint32_t) const override { unexpected<void>("set_open_windows"); }
  bool begin_shutdown() const override { return unexpected<bool>("begin_shutdown"); }
  bool flush_config_saves(std::chrono::milliseconds) const override {
    return unexpected<bool>("flush_config_saves");
  }
  HotkeyRegistration start_hotkey() const override {
    return unexpected<HotkeyRegistration>("start_hotkey");
  }
  void sync_hotkey(HotkeyRegistration&) const override { unexpected<void>("sync_hotkey"); }

 private:
  // For void T the if constexpr drops the return, so one template serves every override. Otherwise
  // T{} is value-initialised: zero, false or an empty string.
  template <class T>
  static T unexpected(const char* call) {
    ADD_FAILURE() << "the UI host was not expected to get " << call;
    if constexpr (!std::is_void_v<T>) return T{};
  }
};

}  // namespace qb::test
