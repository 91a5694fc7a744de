// The world the phone-frame targets dispatch into: a real App over a private
// config folder, rebuilt for every input from one fixed record, and one
// PhoneLink that already holds a session under fixed keys (and a pending
// handshake, so a HELLO gets as far as the key schedule).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "app/app.hpp"
#include "fuzz_support.hpp"
#include "phone/phone_host.hpp"
#include "phone/phone_link.hpp"
#include "protocol/e2e.hpp"
#include "protocol/frame.hpp"

namespace qb::fuzz {

inline Key fixed_key(std::uint8_t fill) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// The number of the SEQ probe each input's session waits for.
inline constexpr std::uint64_t kProbeNumber = 0x0102030405060708ULL;

struct PhoneWorld {
  Config base;
  std::shared_ptr<const SessionKeys> pc_keys;
  PublicKey handshake_public;
  Key handshake_secret;

  static const PhoneWorld& get() {
    static const PhoneWorld w = [] {
      use_private_config();
      PhoneWorld w;
      w.base = Config::defaults();
      w.base.token = "0123456789abcdef0123456789abcdef";
      w.base.output_mode = 3;  // paste and local clients, so both paths run
      w.base.history = {"first", "second", "third"};
      w.base.pc_clips = {"clip one", "clip two"};
      w.base.phone_settings = R"({"Theme":"dark","Lang":"en","Nested":{"a":[1,2.5,null]}})";
      w.pc_keys = std::make_shared<const SessionKeys>(fixed_key(1), fixed_key(101));
      const PendingHandshake pair = PendingHandshake::generate();
      w.handshake_public = pair.public_key();
      w.handshake_secret = pair.secret_key();
      return w;
    }();
    return w;
  }

  // The phone's side of the fixed session: it seals with what the PC opens.
  SessionKeys phone_keys() const { return SessionKeys(pc_keys->rx_key(), pc_keys->tx_key()); }
};

// One input's App and link; every input starts from the same state.
class PhoneRound {
 public:
  PhoneRound() : PhoneRound(make_frame_queue()) {}

  FrameResult feed(ByteView frame) { return handle_phone_frame(*host_, link_, frame); }

  // Every frame the PC queued is a valid Control frame, or a Secure frame
  // that the phone's side of the link's session opens.
  void check_outgoing() {
    while (auto frame = frames_.try_recv()) {
      auto decoded = decode_frame(*frame);
      require(decoded.has_value(), "an outgoing frame decodes");
      if (std::holds_alternative<ControlFrame>(*decoded)) continue;
      require(link_.e2e.has_value(), "a sealed frame goes out only within a session");
      const SessionKeys& keys = *link_.e2e->keys;
      const SessionKeys phone(keys.rx_key(), keys.tx_key());
      require(phone.open(*frame).has_value(), "the phone opens every sealed frame");
    }
  }

 private:
  explicit PhoneRound(std::pair<FrameSender, FrameQueueReceiver> queue)
      : link_(std::move(queue.first)), frames_(std::move(queue.second)) {
    const PhoneWorld& w = PhoneWorld::get();
    auto [app, commands] = App::create(w.base, nullptr);
    app_ = std::move(app);
    host_ = phone_host_for(app_);
    commands_.emplace(std::move(commands));
    link_.e2e = E2eSession::start(w.pc_keys);
    link_.e2e->pending_probe = PendingProbe{kProbeNumber, std::chrono::steady_clock::now()};
    link_.pending_handshake.emplace(w.handshake_public, w.handshake_secret);
  }

  std::shared_ptr<App> app_;
  std::shared_ptr<TransportHost> host_;
  std::optional<QueueReceiver<RelayCommand>> commands_;
  PhoneLink link_;
  FrameQueueReceiver frames_;
};

}  // namespace qb::fuzz
