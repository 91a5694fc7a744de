// One phone socket's state and the phone op dispatcher. Both transports (the
// relay channel and the LAN socket) own one PhoneLink per socket and hand
// every binary message to handle_phone_frame; nothing here knows which
// transport carries the frames. The Secure ops are in phone_ops.*.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/types.hpp"
#include "config/config.hpp"
#include "core/channels.hpp"
#include "core/frame_queue.hpp"
#include "core/json_strict.hpp"
#include "phone/phone_host.hpp"
#include "protocol/bytes.hpp"
#include "protocol/e2e.hpp"
#include "protocol/frame.hpp"
#include "protocol/ws_limits.hpp"

namespace qb {

// Success, or the error text the socket task logs with its prefix.
using FrameResult = std::expected<void, std::string>;

inline constexpr std::string_view kSocketClosedText = "the socket is closed";

// The longest text a phone may send (Text, and the clip text of DelPcClip):
// whatever one message can carry once the frame's own bytes are counted, so
// no text that reaches the program is refused for its size. The other ops
// have limits that fit what they carry.
inline constexpr std::size_t kMaxPhoneTextBytes = kMaxMessageBytes - kSealOverheadBytes;

inline constexpr std::string_view kQueueFullText = "too many frames wait to be sent";

// How the phone's settings text is read. Equal keys may repeat (the last one
// counts); the depth limit is what matters: writing a value back out recurses
// once per level, so only text within the strict reader's nesting limit is
// taken.
inline constexpr StrictOptions kPhoneSettingsJson{.reject_duplicate_keys = false};

// The sending half of a socket's outgoing frame queue, capped in bytes
// (core/frame_queue.hpp). Pushing never waits; copies feed the same queue (an
// AI answer keeps one until it has answered).
class FrameSender {
 public:
  explicit FrameSender(FrameQueueSender tx) : tx_(std::move(tx)) {}

  FramePush push(Bytes frame) const { return tx_.push(std::move(frame)); }
  // For a frame that stands for the whole of something: it takes the place
  // of a waiting frame of the same op.
  FramePush push_latest(SecureOp op, Bytes frame) const {
    return tx_.push_replacing(static_cast<FrameKey>(op), std::move(frame));
  }
  bool is_closed() const { return tx_.is_closed(); }
  // Once over-full the socket's owner ends the socket; see wait_over_full.
  bool over_full() const { return tx_.over_full(); }
  std::size_t max_bytes() const { return tx_.max_bytes(); }
  boost::asio::awaitable<void> wait_over_full() const { return tx_.wait_over_full(); }

 private:
  FrameQueueSender tx_;
};

// The queue between a socket task and its writer task.
std::pair<FrameSender, FrameQueueReceiver> make_frame_queue(
    std::size_t max_bytes = kMaxQueuedFrameBytes);

// Logs a frame's error the way the socket task does, with its prefix.
using FrameErrorLog = std::function<void(const std::string&)>;

// One phone socket, owned by its socket task and lent to the dispatcher for
// one frame at a time; never shared, so it has no lock.
struct PhoneLink {
  explicit PhoneLink(FrameSender s, FrameErrorLog late = {})
      : sender(std::move(s)), late_error(std::move(late)) {}

  FrameSender sender;
  // For an op whose outcome comes after the frame was handled (a settings
  // change is known to have failed once its save has); it may run on another
  // thread. Empty: such errors are logged without a prefix.
  FrameErrorLog late_error;
  std::optional<E2eSession> e2e;
  std::optional<PendingHandshake> pending_handshake;

  // Pushes one frame; "the socket is closed" once the writer has gone, "too
  // many frames wait to be sent" once the queue is over-full.
  FrameResult send(Bytes frame) const;
  // As send, for the history list, the PC clips and the phone settings: the
  // newest replaces a copy that still waits to be written.
  FrameResult send_latest(SecureOp op, Bytes frame) const;
};

// Logs a frame that could not be handled or sent ("{transport}: dropping a
// frame: {error}"); the socket stays open.
void log_dropped_frame(std::string_view transport, const std::string& error);
// The same as a link's late_error.
FrameErrorLog dropped_frame_log(std::string_view transport);

// Decodes one binary message and performs its op against `host`. Never closes
// the socket: an error is returned for the caller to log, and the link keeps
// its state.
FrameResult handle_phone_frame(PhoneHost& host, PhoneLink& link, ByteView frame);

// The Control ops, including the handshake.
FrameResult handle_control_op(PhoneHost& host, PhoneLink& link, ControlOp op, ByteView fields);

// Starts the end-to-end handshake on a link whose phone just came: a fresh
// key pair, the link state Relay until the phone answers, and the PC's HELLO.
// What the relay's PhoneConnected does, without its line about the channel;
// the LAN socket calls it as soon as it opens.
FrameResult start_phone_handshake(PhoneHost& host, PhoneLink& link);

// Sends SetHistoryList built from the host's history. Needs the link's session.
FrameResult send_history_list(PhoneHost& host, PhoneLink& link);
// The SetHistoryList frame; the caller sends it.
Bytes history_list_frame(const PhoneHost& host, const SessionKeys& keys);

// The SetPcClips frame built from Config `pc_clips`; the caller sends it.
std::expected<Bytes, std::string> pc_clips_frame(const PhoneHost& host, const SessionKeys& keys);

// The SetPhoneSettings frame: the phone's stored settings with the PC-owned
// keys set from this side.
Bytes phone_settings_frame(const PhoneHost& host, const SessionKeys& keys);

// What changed on the PC that a phone with a session up is sent at once.
enum class PhoneChange : std::uint8_t { Settings, PcClips };

// Pushes the phone's settings or the PC clips in place of a copy still
// waiting to be written; nothing without a session. Both transports push
// through here, under one rule: a frame the queue does not take (over-full:
// the phone does not read; closed: the writer has gone) is returned as an
// error, and the caller ends the session; a list that cannot be written (a
// clip that is not UTF-8) is not the phone's doing: it is logged
// ("{transport}: cannot push the text for the phone: …") and the session
// goes on.
FrameResult push_change(PhoneHost& host, PhoneLink& link, PhoneChange change,
                        std::string_view transport);

// The phone's settings text without the PC-owned keys when it is a JSON
// object (written again compactly, keys in byte order); any other text is
// returned unchanged.
std::string strip_pc_owned_settings(std::string_view text);

// The pieces behind phone_settings_frame, without a host or a clock, so each
// rule can be checked alone.
struct PhoneSettingsInputs {
  Config config;
  SessionState session;
  LanPreflight preflight;
  std::string node_name;  // as uname reports it
};
std::string phone_settings_json(const PhoneSettingsInputs& in);

// The host name up to its first "." (invalid UTF-8 repaired); nothing when
// that is empty.
std::optional<std::string> pc_name_from_node_name(std::string_view node_name);

// The JSON of ReplyPhoneInfo.
std::string phone_info_json(const Config& config, std::uint16_t lan_port);

// ---------------------------------------------------------------------------
// AI rewrites. The dispatcher hands each AiRewrite op to its host's starter
// (PhoneHost::start_ai_rewrite), which must return at once; the answer goes
// back later through deliver_ai_answer.

struct AiRewriteJob {
  FrameSender sender;
  std::shared_ptr<const SessionKeys> keys;
  std::shared_ptr<std::atomic<bool>> running;  // one rewrite at a time per session
  Config settings;                             // the snapshot the op was handled with
  Bytes payload;
};

// Seals the answer (SetValue) or the error (AiError, logged first) for the
// session the request came from and queues it; drops it with a log line when
// that session has gone, and silently when the socket has.
void deliver_ai_answer(const std::weak_ptr<const SessionKeys>& keys, const FrameSender& sender,
                       const std::expected<std::string, std::string>& result);

}  // namespace qb
