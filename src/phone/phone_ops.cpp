// The Secure ops: one table holds each op's payload limit, its handler and
// what is checked before the handler runs. The op codes and names come from
// protocol/ops.json; a static_assert holds the table to one row per op.
#include "phone/phone_ops.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fail.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "protocol/ws_limits.hpp"

namespace qb {
namespace {

constexpr std::size_t kKiB = 1024;

// A history edit may hold as many elements as the stored history (the edit
// is refused later unless it is one shorter), and this many in any case, so
// a small malformed edit still gets the reader's error text.
constexpr std::size_t kSmallEditElements = 16;

// Whether `text`, when it is a JSON array, holds more than `most` elements
// at its top level; false for anything else. Nothing is parsed or kept:
// strings and nested values are only stepped over, so the count costs no
// memory whatever the text holds (a malformed text gets a rough count and is
// refused by the reader later).
bool array_has_more_than(std::string_view text, std::size_t most) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '[') return false;
  std::size_t depth = 1, count = 0;
  bool in_string = false, escaped = false, expecting = true;
  for (++i; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    if (depth == 1 && ch == ',') {
      expecting = true;
      continue;
    }
    if (ch == ']' || ch == '}') {
      if (--depth == 0) return false;
      continue;
    }
    if (depth == 1 && expecting) {
      expecting = false;
      if (++count > most) return true;
    }
    if (ch == '"') in_string = true;
    if (ch == '[' || ch == '{') ++depth;
  }
  return false;
}

// Why `bytes` is not UTF-8, in the words of a strict decoder; nothing when it
// is.
std::optional<std::string> utf8_error(ByteView bytes) {
  const std::optional<Utf8Error> bad = find_utf8_error(as_text(bytes));
  if (!bad) return std::nullopt;
  if (bad->length == 0) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", bad->index);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad->length, bad->index);
}

// ---------------------------------------------------------------------------
// Secure ops: one handler each, found through the op table below.

// What a Secure op's handler is given.
struct SecureCall {
  PhoneHost& host;
  PhoneLink& link;
  SecureOp op;
  const Config& settings;  // the copy the frame is handled with, without the lists
  const SessionKeys& keys;
  OpenedFrame& opened;
  ByteView payload;
};
using SecureHandler = FrameResult(SecureCall&);

FrameResult on_text(SecureCall& call) {
  if (auto bad = utf8_error(call.payload))
    return fail(fmt::format("TEXT payload is not utf-8: {}", *bad));
  const std::string_view text = as_text(call.payload);
  // A text may be nearly 64 MiB: each consumer that keeps it gets one copy.
  if (call.settings.output_mode & kOutputPaste)
    call.host.enqueue_paste(PasteText{std::string(text)});
  if (call.settings.output_mode & kOutputLocalClients) {
    call.host.broadcast_phone_text(std::string(text));
  }
  call.host.add_history_entry(text);
  return {};
}

FrameResult on_image(SecureCall& call) {
  if (!(call.settings.output_mode & kOutputPaste)) {
    log_info("ignoring an image: system paste is switched off");
    return {};
  }
  Bytes png = std::move(call.opened.plaintext);
  png.erase(png.begin());  // the op byte
  call.host.enqueue_paste(PasteImage{std::move(png)});
  return {};
}

FrameResult on_chinese_conversion(SecureCall& call) {
  log_info(
      "ignoring {}: this phone page is old enough to expect the PC to convert 繁/简; current "
      "pages do it themselves",
      op_name(call.op));
  return {};
}

FrameResult on_ai_rewrite(SecureCall& call) {
  // The host's starter returns at once; the answer comes later.
  call.host.start_ai_rewrite(AiRewriteJob{call.link.sender, call.link.e2e->keys,
                                          call.link.e2e->ai_rewrite_running, call.settings,
                                          Bytes(call.payload.begin(), call.payload.end())});
  return {};
}

// The ops only this side sends.
FrameResult on_unasked(SecureCall& call) {
  log_info("ignoring {}: nothing on this side asks for it", op_name(call.op));
  return {};
}

// Sends `frames` (each standing for the whole of its op) once every change
// made so far is on the disk, so the phone is answered only with what is
// kept: at once when nothing waits (the result is the frame's), else from the
// saver's thread (a failure goes to the link's late error).
FrameResult answer_after_saved(SecureCall& call, std::vector<std::pair<SecureOp, Bytes>> frames) {
  struct Answer {
    std::mutex mu;
    bool returned = false;  // the handler has returned: report late
    std::optional<FrameResult> result;
  };
  auto answer = std::make_shared<Answer>();
  auto send = [answer, sender = call.link.sender, late = call.link.late_error,
               frames = std::make_shared<std::vector<std::pair<SecureOp, Bytes>>>(
                   std::move(frames))](const std::expected<void, std::string>&) {
    // A failed save was logged where it failed; the phone gets the PC's
    // state all the same.
    PhoneLink out(sender);
    FrameResult sent;
    for (auto& [op, frame] : *frames) {
      if (sent) sent = out.send_latest(op, std::move(frame));
    }
    std::unique_lock lock(answer->mu);
    if (!answer->returned) {
      answer->result = std::move(sent);
      return;
    }
    lock.unlock();
    if (sent) return;
    if (late) {
      late(sent.error());
    } else {
      log_info("{}", sent.error());
    }
  };
  call.host.after_saved(std::move(send));
  std::lock_guard lock(answer->mu);
  answer->returned = true;
  return answer->result ? std::move(*answer->result) : FrameResult{};
}

std::expected<std::pair<SecureOp, Bytes>, std::string> pc_clips_answer(SecureCall& call) {
  auto clips = pc_clips_frame(call.host, call.keys);
  if (!clips) return fail(std::move(clips.error()));
  return std::pair{SecureOp::SetPcClips, std::move(*clips)};
}

FrameResult answer_history_list(SecureCall& call) {
  auto clips = pc_clips_answer(call);
  if (!clips) return fail(std::move(clips.error()));
  std::vector<std::pair<SecureOp, Bytes>> frames;
  frames.emplace_back(SecureOp::SetHistoryList, history_list_frame(call.host, call.keys));
  frames.push_back(std::move(*clips));
  return answer_after_saved(call, std::move(frames));
}

FrameResult on_get_history_list(SecureCall& call) {
  return answer_history_list(call);
}

FrameResult on_set_history_list(SecureCall& call) {
  PhoneHost& host = call.host;
  const ByteView payload = call.payload;
  if (payload.empty()) {
    host.clear_history();
  } else if (array_has_more_than(as_text(payload),
                                 std::max(host.history_size(), kSmallEditElements))) {
    // Longer than what it edits: refused before the reader spends memory on it.
    log_info("ignoring SET_HISTORY_LIST: not the stored history minus one entry");
  } else {
    auto doc = parse_strict_document(as_text(payload));
    if (!doc) {
      return fail(
          fmt::format("SET_HISTORY_LIST is not a list of strings: {}", doc.error().to_string()));
    }
    auto list = read_json_string_list(*doc, "");
    if (!list) {
      return fail(
          fmt::format("SET_HISTORY_LIST is not a list of strings: {}", list.error().to_string()));
    }
    if (!host.delete_history_entry(*list)) {
      log_info("ignoring SET_HISTORY_LIST: not the stored history minus one entry");
    }
  }
  // Either way the phone gets the PC's list, so a refused edit is undone
  // there, and only once the edit is on the disk.
  std::vector<std::pair<SecureOp, Bytes>> frames;
  frames.emplace_back(SecureOp::SetHistoryList, history_list_frame(host, call.keys));
  return answer_after_saved(call, std::move(frames));
}

FrameResult on_del_pc_clip(SecureCall& call) {
  if (auto bad = utf8_error(call.payload))
    return fail(fmt::format("DEL_PC_CLIP is not utf-8: {}", *bad));
  if (!call.host.delete_pc_clip(as_text(call.payload))) {
    log_info("ignoring DEL_PC_CLIP: no entry has that text");
  }
  auto clips = pc_clips_answer(call);
  if (!clips) return fail(std::move(clips.error()));
  std::vector<std::pair<SecureOp, Bytes>> frames;
  frames.push_back(std::move(*clips));
  return answer_after_saved(call, std::move(frames));
}

FrameResult on_get_phone_settings(SecureCall& call) {
  // The settings the phone stored last are on the disk before it sees them.
  std::vector<std::pair<SecureOp, Bytes>> frames;
  frames.emplace_back(SecureOp::SetPhoneSettings, phone_settings_frame(call.host, call.keys));
  return answer_after_saved(call, std::move(frames));
}

FrameResult on_set_phone_settings(SecureCall& call) {
  if (auto bad = utf8_error(call.payload))
    return fail(fmt::format("phone settings are not utf-8: {}", *bad));
  const std::string_view text = as_text(call.payload);
  if (!parse_strict(text, kPhoneSettingsJson)) return fail("phone settings are not valid JSON");
  call.host.store_phone_settings(strip_pc_owned_settings(text));
  return {};
}

FrameResult on_set_send_enable(SecureCall& call) {
  const bool on = !call.payload.empty() && call.payload[0] != 0;
  // Only the switch: the rest of the settings may have changed on the
  // dashboard since this frame's copy was taken.
  // The outcome is known once the save is done; the reader goes on meanwhile.
  call.host.set_send_enable(on, [on, late = call.link.late_error](FrameResult applied) {
    if (applied) {
      log_info("phone set sending to {}", on);
    } else if (late) {
      late(applied.error());
    } else {
      log_info("{}", applied.error());
    }
  });
  return {};
}

FrameResult on_get_phone_info(SecureCall& call) {
  const std::string info = phone_info_json(call.settings, call.host.dashboard_port());
  return call.link.send(call.keys.seal(Hint::Meta, SecureOp::ReplyPhoneInfo, as_bytes(info)));
}

FrameResult on_seq(SecureCall& call) {
  const ByteView payload = call.payload;
  if (payload.size() < 8) return fail("SEQ reply is shorter than 8 bytes");
  auto& probe = call.link.e2e->pending_probe;
  if (!probe) return {};
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < 8; ++i) number = (number << 8) | payload[i];
  if (number != probe->number) return {};  // an older probe's echo: keep waiting
  const auto elapsed = std::chrono::steady_clock::now() - probe->sent_at;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  probe.reset();
  call.host.set_round_trip_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
  return {};
}

FrameResult on_echo(SecureCall& call) {
  return call.link.send(call.keys.seal(Hint::Meta, SecureOp::EchoReply, call.payload));
}

// What is checked before a handler runs.
enum class OpGate : std::uint8_t {
  none,
  send_switch,  // ignored while sending is switched off (Text, Image)
};

// What a frame over its op's payload limit gets.
enum class OpRefusal : std::uint8_t {
  error,     // an error for the socket's log
  ai_error,  // the phone waits for an answer, so it gets the error too
};

struct SecureOpRow {
  SecureOp op;
  // The most payload bytes the op takes, checked before anything reads the
  // payload.
  std::size_t payload_limit;
  // A reference, so that a row cannot lack its handler: the table is then
  // checked at compile time without comparing a function's address, which
  // the undefined-behaviour sanitizer does not allow in a constant.
  SecureHandler& handle;
  OpGate gate = OpGate::none;
  OpRefusal refusal = OpRefusal::error;
};

// Every Secure op, in the order of protocol/ops.json. A text may be long (the
// paste gets all of it); JSON, probes and requests are sized for what they
// carry.
// clang-format off
constexpr SecureOpRow kSecureOpTable[] = {
    {SecureOp::Text,             kMaxPhoneTextBytes, on_text, OpGate::send_switch},
    // The page's PNG; decoding applies limits of its own.
    {SecureOp::Image,            kMaxMessageBytes,   on_image, OpGate::send_switch},
    {SecureOp::ChiTradSimp,      kMaxPhoneTextBytes, on_chinese_conversion},
    {SecureOp::ChiSimpTrad,      kMaxPhoneTextBytes, on_chinese_conversion},
    // A text to rework and a few words of instruction.
    {SecureOp::AiRewrite,        256 * kKiB,         on_ai_rewrite, OpGate::none, OpRefusal::ai_error},
    {SecureOp::AiError,          64 * kKiB,          on_unasked},
    // Empty, or a byte or an identifier.
    {SecureOp::GetHistoryList,   kKiB,               on_get_history_list},
    // Bounded again by the stored list it edits.
    {SecureOp::SetHistoryList,   kMaxMessageBytes,   on_set_history_list},
    {SecureOp::SetPcClips,       64 * kKiB,          on_unasked},
    // The text of one PC clip.
    {SecureOp::DelPcClip,        kMaxPhoneTextBytes, on_del_pc_clip},
    {SecureOp::GetPhoneSettings, kKiB,               on_get_phone_settings},
    // An object of page settings, kept as it came.
    {SecureOp::SetPhoneSettings, 256 * kKiB,         on_set_phone_settings},
    {SecureOp::SetSendEnable,    kKiB,               on_set_send_enable},
    {SecureOp::SetValue,         64 * kKiB,          on_unasked},
    {SecureOp::GetPhoneInfo,     kKiB,               on_get_phone_info},
    {SecureOp::ReplyPhoneInfo,   64 * kKiB,          on_unasked},
    {SecureOp::Seq,              kKiB,               on_seq},
    // A round-trip probe.
    {SecureOp::Echo,             64 * kKiB,          on_echo},
    {SecureOp::EchoReply,        64 * kKiB,          on_unasked},
};
// clang-format on

// One row for every op of ops.json, in its order, each reachable from its
// byte: an op added there without a row here (or a row without its op) does
// not build.
consteval bool table_matches_ops() {
  if (std::size(kSecureOpTable) != kSecureOps.size()) return false;
  for (std::size_t i = 0; i < kSecureOps.size(); ++i) {
    const SecureOpRow& row = kSecureOpTable[i];
    if (row.op != kSecureOps[i].op || row.payload_limit == 0) return false;
    // Reachable from its byte: no earlier op has it. Indexes, not the
    // pointer lookup of secure_op_from_byte, whose comparison with null is
    // not a constant expression under the undefined-behaviour sanitizer.
    for (std::size_t j = 0; j < i; ++j) {
      if (kSecureOps[j].op == row.op) return false;
    }
  }
  return true;
}
static_assert(table_matches_ops(), "kSecureOpTable must have one row per op of protocol/ops.json");

// The row of an op's byte; none for a byte that is no Secure op.
const SecureOpRow* find_secure_op_row(std::uint8_t code) {
  for (const SecureOpRow& row : kSecureOpTable) {
    if (static_cast<std::uint8_t>(row.op) == code) return &row;
  }
  return nullptr;
}

}  // namespace

FrameResult handle_secure_op(PhoneHost& host, PhoneLink& link, OpenedFrame& opened) {
  const SecureOpRow* row = find_secure_op_row(opened.op);
  if (!row) return fail(fmt::format("unknown secure op 0x{:02x}", unsigned{opened.op}));
  const SecureOp op = row->op;
  if (opened.payload().size() > row->payload_limit) {
    std::string error = fmt::format("{} payload is {} bytes, over the op's limit of {} bytes",
                                    op_name(op), opened.payload().size(), row->payload_limit);
    if (row->refusal == OpRefusal::ai_error) {
      deliver_ai_answer(
          link.e2e->keys, link.sender,
          std::unexpected(fmt::format("AI_REWRITE is not a valid request: {}", error)));
      return {};
    }
    return fail(std::move(error));
  }
  const Config settings = host.config_without_lists();
  if (row->gate == OpGate::send_switch && !settings.send_enable) {
    log_info("ignoring {}: sending is switched off", op_name(op));
    return {};
  }
  SecureCall call{host, link, op, settings, *link.e2e->keys, opened, opened.payload()};
  return row->handle(call);
}

}  // namespace qb
