/*
 * Handles frames that come from the phone and builds the frames sent back to it.
 * handle_phone_frame decodes each frame: control frames go to handle_control_op, which runs the
 * handshake and the link's life cycle, and secure frames are opened with the E2E session's keys
 * and passed to handle_secure_op. A handshake starts when the relay reports a phone, and the
 * phone's HELLO completes it. Secure frames and pushes need the session this leaves in link.e2e.
 * Outgoing frames go through the link's bounded frame queue, whose push results become the shared
 * error texts, and the settings JSON merges the phone's stored settings with the keys the PC owns.
 */
#include "phone/phone_link.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/translate_languages.hpp"
#include "app/app.hpp"
#include "core/fail.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "phone/phone_ops.hpp"
#include "protocol/pairing_link.hpp"
#include "protocol/ws_limits.hpp"

namespace qb {
namespace {

using json = nlohmann::json;  // std::map: members come out in byte order of their keys

constexpr std::string_view kNoSessionText = "a SECURE frame arrived with no session to open it";

// The PC-owned keys of the phone settings, in the order they are set.
constexpr std::string_view kPcOwnedKeys[] = {
    "ShowChineseConvert", "Lang", "HistoryLimit", "AiEnabled", "PcName", "AiLangs", "LanUrl"};
// ai_langs offers the phone at most this many configured languages.
constexpr std::size_t kMaxOfferedAiLangs = 3;

// The redirect target a log line shows at most.
constexpr std::size_t kMaxLoggedTargetBytes = 512;

// A compact JSON array of strings; nlohmann refuses text that is not UTF-8.
std::expected<std::string, std::string> string_list_json(const std::vector<std::string>& list) {
  try {
    // nlohmann's default dump throws when a string is not valid UTF-8, and that exception becomes
    // the error text here.
    return json(list).dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

std::string dump_lossy(const json& value) {
  // Unlike string_list_json, this never throws: bytes that are not UTF-8 are replaced, so stored
  // settings with bad bytes still yield a frame. An indent of -1 gives compact output, and
  // ensure_ascii false leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The phone's settings text as a value; discarded when it is not JSON or
// nested deeper than the limit.
json parse_phone_settings(std::string_view text) {
  // parse_strict first checks the text against the limits of kPhoneSettingsJson. The second parse
  // has exceptions turned off, so any syntax error also comes back as discarded.
  if (!parse_strict(text, kPhoneSettingsJson)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

json ai_langs(const Config& c) {
  // Duplicates are compared by pointer, so two codes that resolve to the same language count once.
  // Example with all codes known: "a","a","b","c","d" keeps a, b and c, and the loop stops before
  // d.
  std::vector<const TranslateLanguage*> taken;
  for (const auto& code : c.ai_translate_langs) {
    if (taken.size() == kMaxOfferedAiLangs) break;
    const TranslateLanguage* lang = find_translate_language(code);
    if (lang && std::find(taken.begin(), taken.end(), lang) == taken.end()) taken.push_back(lang);
  }
  // This fallback applies only when none of the configured codes is known. It then takes every
  // default that resolves, with no duplicate check.
  if (taken.empty()) {
    for (const auto& code : default_ai_translate_langs()) {
      if (const TranslateLanguage* lang = find_translate_language(code)) taken.push_back(lang);
    }
  }
  json out = json::array();
  for (const TranslateLanguage* lang : taken) {
    out.push_back({{"code", std::string(lang->code)}, {"label", std::string(lang->label)}});
  }
  return out;
}

// The LAN pairing link when a phone that came through the relay should move
// to the LAN; the conditions are tested in this order.
std::optional<std::string> lan_url(const PhoneSettingsInputs& in) {
  const Config& c = in.config;
  if (!c.lan_enabled || !c.lan_auto_switch) return std::nullopt;
  if (!in.session.lan_listening || in.session.lan_in_use) return std::nullopt;
  // Compared with false, so only a probe known to have failed stops the switch.
  if (in.session.lan_probe_ok == false) return std::nullopt;
  if (in.preflight.kind != LanPreflight::Kind::Ready) return std::nullopt;
  if (in.session.channel.empty()) return std::nullopt;
  return lan_pairing_link(in.preflight.ip, in.preflight.port, in.session.channel, c.token, c.lang);
}

std::string node_name() {
  struct utsname u {};
  // A failed uname gives an empty name, which pc_name_from_node_name turns into no PcName.
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

}  // namespace

std::pair<FrameSender, FrameQueueReceiver> make_frame_queue(std::size_t max_bytes) {
  auto [tx, rx] = make_bounded_frame_queue(max_bytes);
  return {FrameSender(std::move(tx)), std::move(rx)};
}

namespace {

FrameResult push_result(FramePush pushed) {
  // Maps a queue push to the shared error texts, so every sender reports a closed socket or a full
  // queue the same way.
  switch (pushed) {
    case FramePush::Queued:
      return {};
    case FramePush::Closed:
      return fail(std::string(kSocketClosedText));
    case FramePush::OverFull:
      return fail(std::string(kQueueFullText));
  }
  return {};
}

}  // namespace

FrameResult PhoneLink::send_latest(SecureOp op, Bytes frame) const {
  return push_result(sender.push_latest(op, std::move(frame)));
}

void log_dropped_frame(std::string_view transport, const std::string& error) {
  log_info("{}: dropping a frame: {}", transport, error);
}

FrameErrorLog dropped_frame_log(std::string_view transport) {
  return [transport](const std::string& error) { log_dropped_frame(transport, error); };
}

FrameResult PhoneLink::send(Bytes frame) const {
  return push_result(sender.push(std::move(frame)));
}

// A SECURE frame that arrives before a HELLO completes fails with kNoSessionText. A frame that
// does not open is reported as an error and leaves the session in place.
FrameResult handle_phone_frame(PhoneHost& host, PhoneLink& link, ByteView frame) {
  auto decoded = decode_frame(frame);
  if (!decoded) return fail(decoded.error().display());
  if (const auto* control = std::get_if<ControlFrame>(&*decoded)) {
    return handle_control_op(host, link, control->op, control->fields);
  }
  const auto& secure = std::get<SecureFrame>(*decoded);
  if (!link.e2e) return fail(std::string(kNoSessionText));
  auto opened = link.e2e->keys->open(secure.frame);
  if (!opened) return fail(opened.error().display());
  return handle_secure_op(host, link, *opened);
}

FrameResult start_phone_handshake(PhoneHost& host, PhoneLink& link) {
  // A fresh key pair is generated and any old session dropped, so frames sealed for a previous
  // session no longer open. The link shows relay-only until HELLO completes.
  link.pending_handshake = PendingHandshake::generate();
  link.e2e.reset();
  host.set_link(LinkState::relay());
  return link.send(hello_frame(link.pending_handshake->public_key()));
}

FrameResult handle_control_op(PhoneHost& host, PhoneLink& link, ControlOp op, ByteView fields) {
  switch (op) {
    case ControlOp::Hello: {
      // A malformed HELLO leaves the pending handshake in place.
      auto peer = parse_hello(fields);
      if (!peer) return fail(peer.error().display());
      if (!link.pending_handshake) return fail("unexpected HELLO: no handshake is in progress");
      // The pending handshake is used up before the keys are derived. A HELLO whose derivation
      // fails therefore leaves no handshake in progress, and a later HELLO is refused until the
      // relay reports a phone again.
      const PendingHandshake ours = std::move(*link.pending_handshake);
      link.pending_handshake.reset();
      auto keys = derive_session_keys(ours, *peer, host.device_token());
      if (!keys) return fail(keys.error().display());
      log_info("E2E session established with the phone");
      link.e2e = E2eSession::start(*keys);
      host.set_link(LinkState::phone());
      // The phone learns the send switch first thing.
      const std::uint8_t on = host.config_without_lists().send_enable ? 1 : 0;
      // The frame is sealed with the new session's keys, so this is the first secure frame of the
      // session.
      return link.send((*keys)->seal(Hint::Meta, SecureOp::SetSendEnable, ByteView(&on, 1)));
    }
    case ControlOp::Ping:
      return link.send(pong_frame());
    case ControlOp::Pong:
      return {};
    case ControlOp::PhoneConnected:
      log_info("a phone joined the channel; starting the handshake");
      return start_phone_handshake(host, link);
    case ControlOp::PhoneDisconnected:
      log_info("the phone disconnected");
      // Both the session and any half-finished handshake are dropped, so a late HELLO from the
      // departed phone is refused.
      link.e2e.reset();
      link.pending_handshake.reset();
      host.clear_phone_state();
      host.set_link(LinkState::relay());
      return {};
    case ControlOp::DisconnectPhone:
      log_info("relay sent DISCONNECT_PHONE to the host; ignoring");
      return {};
    case ControlOp::Redirect:
      log_info("relay asked us to move to {} (not implemented; staying put)",
               to_utf8_lossy(truncate_utf8(as_text(fields), kMaxLoggedTargetBytes)));
      return {};
    case ControlOp::LanProbeResult:
      if (fields.empty()) {
        log_info("LAN_PROBE_RESULT arrived with no result byte");
      } else {
        // Any nonzero first byte counts as reachable, and extra bytes are ignored.
        host.set_lan_probe_result(fields[0] != 0);
      }
      return {};
    case ControlOp::GetDailyUsage:
    case ControlOp::DailyUsage:
    case ControlOp::QuotaExcess:
      log_info("ignoring {}: quotas are deferred in this milestone", op_name(op));
      return {};
  }
  return {};
}

FrameResult send_history_list(PhoneHost& host, PhoneLink& link) {
  if (!link.e2e) return fail(std::string(kNoSessionText));
  return link.send_latest(SecureOp::SetHistoryList, history_list_frame(host, *link.e2e->keys));
}

Bytes history_list_frame(const PhoneHost& host, const SessionKeys& keys) {
  // The list as the history keeps it: written once per change, every entry
  // checked for UTF-8 when it came in.
  const auto list = host.history_list_json();
  // This seals the JSON the history already keeps, so a push does not serialize the history again.
  return keys.seal(Hint::Meta, SecureOp::SetHistoryList, as_bytes(*list));
}

std::expected<Bytes, std::string> pc_clips_frame(const PhoneHost& host, const SessionKeys& keys) {
  // Unlike the history, the PC clips are serialized on each call, and this fails on text that is
  // not UTF-8.
  auto list = string_list_json(host.pc_clips());
  if (!list) return fail(fmt::format("cannot serialize the text for the phone: {}", list.error()));
  return keys.seal(Hint::Text, SecureOp::SetPcClips, as_bytes(*list));
}

Bytes phone_settings_frame(const PhoneHost& host, const SessionKeys& keys) {
  PhoneSettingsInputs in{host.config_without_lists(), host.session(), host.preflight(),
                         node_name()};
  const std::string text = phone_settings_json(in);
  return keys.seal(Hint::Meta, SecureOp::SetPhoneSettings, as_bytes(text));
}

FrameResult push_change(PhoneHost& host, PhoneLink& link, PhoneChange change,
                        std::string_view transport) {
  // With no session there is nothing to push to, and that is not an error.
  if (!link.e2e) return {};
  switch (change) {
    case PhoneChange::Settings:
      if (auto sent = link.send_latest(SecureOp::SetPhoneSettings,
                                       phone_settings_frame(host, *link.e2e->keys));
          !sent) {
        return fail(fmt::format("cannot push the phone's settings: {}", sent.error()));
      }
      return {};
    case PhoneChange::PcClips: {
      auto frame = pc_clips_frame(host, *link.e2e->keys);
      if (!frame) {
        // A clip list that cannot be serialized is only logged and the push reports success. A
        // failed queue push, by contrast, is returned as an error.
        log_info("{}: cannot push the text for the phone: {}", transport, frame.error());
        return {};
      }
      if (auto sent = link.send_latest(SecureOp::SetPcClips, std::move(*frame)); !sent) {
        return fail(fmt::format("cannot push the text for the phone: {}", sent.error()));
      }
      return {};
    }
  }
  return {};
}

std::string phone_settings_json(const PhoneSettingsInputs& in) {
  const Config& c = in.config;
  // Starts from the phone's own stored settings, or an empty object when they are missing,
  // malformed or not an object. It then overwrites the PC-owned keys. PcName and LanUrl are erased
  // when they do not apply, so stale values from the stored text never reach the phone.
  json obj = parse_phone_settings(c.phone_settings);
  if (!obj.is_object()) obj = json::object();
  obj["ShowChineseConvert"] = c.show_chinese_convert;
  obj["Lang"] = c.lang;
  obj["HistoryLimit"] = c.history_limit;
  obj["AiEnabled"] = ai_is_set_up(c);
  if (auto name = pc_name_from_node_name(in.node_name)) {
    obj["PcName"] = *name;
  } else {
    obj.erase("PcName");
  }
  obj["AiLangs"] = ai_langs(c);
  if (auto url = lan_url(in)) {
    obj["LanUrl"] = *url;
  } else {
    obj.erase("LanUrl");
  }
  return dump_lossy(obj);
}

std::optional<std::string> pc_name_from_node_name(std::string_view node_name) {
  std::string name = to_utf8_lossy(node_name);
  // Keeps the part before the first dot; when there is no dot, find gives npos and min keeps the
  // whole name. Example: "desk.local" becomes "desk", and ".local" becomes empty, which gives
  // nullopt.
  name.resize(std::min(name.size(), name.find('.')));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string strip_pc_owned_settings(std::string_view text) {
  json obj = parse_phone_settings(text);
  // Text that does not parse as an object is returned as it came.
  if (!obj.is_object()) return std::string(text);
  // Removes exactly the keys that phone_settings_json sets, so what the phone stores holds only
  // its own settings.
  for (std::string_view key : kPcOwnedKeys) obj.erase(std::string(key));
  return dump_lossy(obj);
}

std::string phone_info_json(const Config& config, std::uint16_t lan_port) {
  json info = {
      {"app", std::string(kProductName)},
      {"version", std::string(kVersion)},
      {"os", "linux"},
      {"sendEnable", config.send_enable},
      {"outputMode", config.output_mode},
      {"lanEnabled", config.lan_enabled},
      {"lanPort", lan_port},
  };
  return info.dump();
}

void deliver_ai_answer(const std::weak_ptr<const SessionKeys>& weak_keys, const FrameSender& sender,
                       const std::expected<std::string, std::string>& result) {
  // Locking the weak reference decides delivery: if the session's owner has dropped the keys, the
  // answer is discarded.
  const auto keys = weak_keys.lock();
  if (!keys) {
    log_info("dropping an AI answer: the phone it was for has gone");
    return;
  }
  Bytes frame;
  if (result) {
    // A success is sent as SetValue with the Text hint, and a failure as AiError with the Meta
    // hint.
    frame = keys->seal(Hint::Text, SecureOp::SetValue, as_bytes(*result));
  } else {
    log_info("AI rewrite failed: {}", result.error());
    frame = keys->seal(Hint::Meta, SecureOp::AiError, as_bytes(result.error()));
  }
  sender.push(std::move(frame));  // a socket that has gone drops it
}

}  // namespace qb
