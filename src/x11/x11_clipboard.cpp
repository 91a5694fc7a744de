// The X11 selection owner and reader.
//
// One connection per instance. A thread of its own reads every event: it
// answers other programs' requests for what this connection owns (also in
// INCR chunks) and tells the reading thread what the owner of a selection
// answered. That thread waits on the socket itself, outside XCB, so a caller
// waiting for a reply reads it from the socket directly rather than being
// woken by the event thread (one thread hop less per round trip).
//
// XCB lets one thread at a time read the socket: while a caller is inside
// XCB (waiting for a reply, or flushing, which also polls for input),
// xcb_poll_for_event reads nothing, so data that wakes the event thread's
// poll() stays in the socket until that caller runs again. Watching the
// socket then would spin, and on a busy core the spinning thread keeps the
// caller from running at all. So the event thread watches the socket only
// while no caller is inside XCB, and otherwise sleeps on an eventfd; a
// caller leaving XCB handles the events its own reads queued and wakes the
// event thread if it sleeps. Content written here is kept in memory, so
// reading our own selection needs one round trip (who owns it) and no
// transfer. A read of another program's selection stays within its
// ReadBound: the owner decides what it sends, the reader how much it holds
// and how long it waits.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/utf8.hpp"
#include "x11/clipboard.hpp"
#include "x11/xcb_handles.hpp"

namespace qb {

std::string ClipboardError::text() const {
  switch (kind) {
    case ClipboardErrorKind::ContentNotAvailable:
      return "The clipboard contents were not available in the requested format or the "
             "clipboard is empty.";
    case ClipboardErrorKind::ClipboardNotSupported:
      return "The selected clipboard is not supported with the current system configuration.";
    case ClipboardErrorKind::ClipboardOccupied:
      return "The native clipboard is not accessible due to being held by another party.";
    case ClipboardErrorKind::ConversionFailure:
      return "The image or the text that was about the be transferred to/from the clipboard "
             "could not be converted to the appropriate format.";
    case ClipboardErrorKind::TooLarge:
      return "The clipboard contents are larger than the read limit of " + description + " bytes.";
    case ClipboardErrorKind::TimedOut:
      return "The clipboard owner did not finish sending within the read deadline of " +
             description + " ms.";
    case ClipboardErrorKind::Unknown:
      break;
  }
  return "Unknown error while interacting with the clipboard: " + description;
}

namespace {

using x11::Connection;
using x11::Event;
using x11::wait_reply;
using Clock = std::chrono::steady_clock;

// How long a timestamp asked for with a read may serve the write that follows.
constexpr std::chrono::milliseconds kPrefetchFresh{1000};

ClipboardError unavailable() {
  return {ClipboardErrorKind::ContentNotAvailable, {}};
}

// What this connection offers for one selection.
struct Content {
  enum class Kind : std::uint8_t { Text, Png } kind;
  std::string text;  // Text: UTF-8
  // Png; shared, so the phone's own bytes are offered without a copy.
  std::shared_ptr<const std::vector<std::uint8_t>> png;

  std::string_view bytes() const {
    if (kind == Kind::Text) return text;
    return {reinterpret_cast<const char*>(png->data()), png->size()};
  }
};

struct Atoms {
  xcb_atom_t clipboard, targets, timestamp, utf8_string, text, text_plain_utf8, image_png, incr,
      read_property, time_property, stop;
};

// The text as ISO 8859-1, the encoding of the STRING target; characters
// outside it become '?'.
std::string to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::string text = to_utf8_lossy(utf8);
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len == 2) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    } else {
      out += len == 1 ? static_cast<char>(c) : '?';
    }
    i += len;
  }
  return out;
}

// Latin-1 bytes as UTF-8, which takes two bytes for each one above 0x7F: the
// size is known before anything is allocated, and kept within `max_bytes`.
std::expected<std::string, ClipboardError> from_latin1(std::string_view bytes,
                                                       std::size_t max_bytes) {
  const auto high = static_cast<std::size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; }));
  if (bytes.size() + high > max_bytes) return std::unexpected(ClipboardError::too_large(max_bytes));
  std::string out;
  out.reserve(bytes.size() + high);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// One incremental transfer to another program.
struct IncrSend {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::shared_ptr<const Content> content;
  std::size_t offset = 0;
  bool finished = false;  // the closing empty chunk has been written
  Clock::time_point deadline;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(Connection conn, UniqueFd wake, xcb_window_t window, Atoms atoms,
               X11ClipboardOptions options, std::size_t chunk)
      : conn_(std::move(conn)),
        wake_(std::move(wake)),
        window_(window),
        atoms_(atoms),
        options_(options),
        chunk_(chunk) {
    events_ = std::thread([this] { event_loop(); });
  }

  ~X11Clipboard() override {
    xcb_client_message_event_t stop{};
    stop.response_type = XCB_CLIENT_MESSAGE;
    stop.format = 32;
    stop.window = window_;
    stop.type = atoms_.stop;
    {
      InXcb in(*this);
      xcb_send_event(c(), 0, window_, XCB_EVENT_MASK_NO_EVENT,
                     reinterpret_cast<const char*>(&stop));
      xcb_flush(c());
    }
    events_.join();
  }

  std::expected<std::string, ClipboardError> read_text(Selection which,
                                                       const ReadBound& bound) override {
    {
      std::lock_guard lock(mu_);
      if (broken_) return std::unexpected(broken_error());
    }
    const xcb_atom_t selection = atom_of(which);
    auto owner = [&] {
      InXcb in(*this);
      if (which == Selection::Clipboard) prefetch_time();
      return ask(xcb_get_selection_owner(c(), selection), xcb_get_selection_owner_reply);
    }();
    if (!owner) return std::unexpected(ClipboardError::unknown(owner.error()));
    if ((*owner)->owner == XCB_NONE) return std::unexpected(unavailable());
    if ((*owner)->owner == window_) {
      // Ours by the server's word, not by a SelectionClear that may still be
      // on its way: what we keep is what we serve.
      std::lock_guard lock(mu_);
      const auto& owned = owned_[index(which)];
      if (!owned.content || owned.content->kind != Content::Kind::Text) {
        return std::unexpected(unavailable());
      }
      if (owned.content->text.size() > bound.limits.max_bytes) {
        return std::unexpected(ClipboardError::too_large(bound.limits.max_bytes));
      }
      return owned.content->text;
    }

    const std::array<xcb_atom_t, 3> forms{atoms_.utf8_string, atoms_.text_plain_utf8,
                                          XCB_ATOM_STRING};
    for (xcb_atom_t target : forms) {
      auto data = convert(selection, target, bound);
      if (!data) return std::unexpected(data.error());
      if (!*data) continue;  // refused: try the next form
      if (target == XCB_ATOM_STRING) return from_latin1(**data, bound.limits.max_bytes);
      if (!is_valid_utf8(**data)) {
        return std::unexpected(ClipboardError{ClipboardErrorKind::ConversionFailure, {}});
      }
      return std::move(**data);
    }
    return std::unexpected(unavailable());
  }

  std::expected<void, ClipboardError> write_text(std::string text) override {
    return own(std::make_shared<const Content>(Content{Content::Kind::Text, std::move(text), {}}));
  }

  std::expected<void, ClipboardError> write_image(const RgbaImage& image) override {
    auto png = encode_png(image);
    if (!png) return std::unexpected(ClipboardError{ClipboardErrorKind::ConversionFailure, {}});
    return write_png(std::make_shared<const std::vector<std::uint8_t>>(std::move(*png)));
  }

  std::expected<void, ClipboardError> write_png(
      std::shared_ptr<const std::vector<std::uint8_t>> png) override {
    if (!png || png->empty()) {
      return std::unexpected(ClipboardError{ClipboardErrorKind::ConversionFailure, {}});
    }
    return own(std::make_shared<const Content>(Content{Content::Kind::Png, {}, std::move(png)}));
  }

  std::expected<void, ClipboardError> clear() override {
    {
      std::lock_guard lock(mu_);
      if (broken_) return std::unexpected(broken_error());
      owned_[0] = {};
    }
    // Giving the selection to nobody empties it, whoever held it.
    auto done = [&] {
      InXcb in(*this);
      return x11::check(
          c(), xcb_set_selection_owner_checked(c(), XCB_NONE, atoms_.clipboard, XCB_CURRENT_TIME));
    }();
    if (!done) return std::unexpected(ClipboardError::unknown(done.error()));
    return {};
  }

 private:
  struct Owned {
    std::shared_ptr<const Content> content;
    xcb_timestamp_t time = 0;
  };

  xcb_connection_t* c() const { return conn_.get(); }

  // Marks a stretch of a caller's thread that calls into XCB: while any is
  // open, the event thread leaves the socket alone (see the top of the file).
  // Stretches may nest and may run on several threads.
  class InXcb {
   public:
    explicit InXcb(X11Clipboard& self) : self_(self) { self_.callers_in_xcb_.fetch_add(1); }
    InXcb(const InXcb&) = delete;
    InXcb& operator=(const InXcb&) = delete;
    ~InXcb() { self_.leave_xcb(); }

   private:
    X11Clipboard& self_;
  };

  void leave_xcb() {
    // Events that this caller's reads put in XCB's queue are invisible to the
    // event thread's poll(): handled here, with the answers flushed (a flush
    // may read more, hence the loop; it ends with a look that found nothing).
    bool handled = false;
    while (take_queued()) {
      handled = true;
      xcb_flush(c());
    }
    const bool last = callers_in_xcb_.fetch_sub(1) == 1;
    // `handled` also covers the stop message, which the event thread must see.
    if (handled || (last && parked_.load())) nudge();
  }

  void nudge() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }
  void flush() {
    InXcb in(*this);
    xcb_flush(c());
  }
  template <class R, class Cookie>
  std::expected<x11::Reply<R>, std::string> ask(Cookie cookie,
                                                R* (*reply_fn)(xcb_connection_t*, Cookie,
                                                               xcb_generic_error_t**)) {
    InXcb in(*this);
    return wait_reply(c(), cookie, reply_fn);
  }
  static std::size_t index(Selection which) { return which == Selection::Clipboard ? 0 : 1; }
  xcb_atom_t atom_of(Selection which) const {
    return which == Selection::Clipboard ? atoms_.clipboard : xcb_atom_t{XCB_ATOM_PRIMARY};
  }
  int index_of(xcb_atom_t selection) const {
    if (selection == atoms_.clipboard) return 0;
    if (selection == XCB_ATOM_PRIMARY) return 1;
    return -1;
  }
  ClipboardError broken_error() const {
    std::string why = conn_.error();
    return ClipboardError::unknown(why.empty() ? std::string("the X connection was closed") : why);
  }

  // ---- writing ---------------------------------------------------------

  // Asks for a server timestamp: a zero-length append to our own property,
  // answered by the PropertyNotify it causes (the selection rules forbid
  // CurrentTime). Gives the number to wait for; nothing is flushed here.
  std::uint64_t request_time() {
    std::uint64_t wanted;
    {
      std::lock_guard lock(mu_);
      wanted = ++time_requests_;
    }
    InXcb in(*this);
    xcb_change_property(c(), XCB_PROP_MODE_APPEND, window_, atoms_.time_property, XCB_ATOM_INTEGER,
                        32, 0, nullptr);
    return wanted;
  }

  // The server time once the answer to request `wanted` (or a later one) is in.
  std::expected<xcb_timestamp_t, ClipboardError> wait_time(std::uint64_t wanted) {
    flush();  // leaving XCB handles what the flush read, the answer perhaps among it
    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + options_.read_timeout;
    if (!cv_.wait_until(lock, deadline, [&] { return broken_ || times_seen_ >= wanted; })) {
      return std::unexpected(ClipboardError::unknown("the X server did not answer in time"));
    }
    if (broken_) return std::unexpected(broken_error());
    return last_time_;
  }

  // A paste reads the old clipboard just before it writes the new content:
  // the timestamp the write needs is asked for with that read, so its round
  // trip overlaps the read's instead of following it. It is used only while
  // fresh; if the server still ignores the ownership because someone took the
  // selection after that time, the write asks for a new one.
  void prefetch_time() {
    const std::uint64_t wanted = request_time();
    std::lock_guard lock(mu_);
    prefetched_ = wanted;
    prefetched_at_ = Clock::now();
  }

  std::expected<void, ClipboardError> own(std::shared_ptr<const Content> content) {
    std::uint64_t wanted = 0;
    {
      std::lock_guard lock(mu_);
      if (broken_) return std::unexpected(broken_error());
      if (prefetched_ != 0 && Clock::now() - prefetched_at_ < kPrefetchFresh) wanted = prefetched_;
      prefetched_ = 0;
    }
    const bool early = wanted != 0;
    if (!early) wanted = request_time();
    auto owned = take_selection(content, wanted);
    if (!owned && early && owned.error().kind == ClipboardErrorKind::ClipboardOccupied) {
      owned = take_selection(content, request_time());
    }
    return owned;
  }

  // Takes CLIPBOARD with the time of request `wanted` and checks with the
  // server that it is ours.
  std::expected<void, ClipboardError> take_selection(const std::shared_ptr<const Content>& content,
                                                     std::uint64_t wanted) {
    auto time = wait_time(wanted);
    if (!time) return std::unexpected(time.error());
    {
      // Stored before the selection is taken, so a request that arrives at
      // once finds it.
      std::lock_guard lock(mu_);
      owned_[0] = {content, *time};
    }
    auto owner = [&] {
      InXcb in(*this);
      xcb_set_selection_owner(c(), window_, atoms_.clipboard, *time);
      return ask(xcb_get_selection_owner(c(), atoms_.clipboard), xcb_get_selection_owner_reply);
    }();
    if (!owner || (*owner)->owner != window_) {
      std::lock_guard lock(mu_);
      if (owned_[0].time == *time) owned_[0] = {};
      if (!owner) return std::unexpected(ClipboardError::unknown(owner.error()));
      return std::unexpected(ClipboardError{ClipboardErrorKind::ClipboardOccupied, {}});
    }
    return {};
  }

  // ---- reading ---------------------------------------------------------

  // Waits until `ready` holds (under mu_), for one step of the owner's answer
  // and never past the read's deadline.
  template <class Ready>
  std::expected<void, ClipboardError> wait_for_owner(std::unique_lock<std::mutex>& lock,
                                                     const ReadBound& bound, Ready ready) {
    const auto step = std::min(Clock::now() + options_.read_timeout, bound.deadline);
    if (!cv_.wait_until(lock, step, [&] { return broken_ || ready(); })) {
      if (Clock::now() >= bound.deadline) {
        return std::unexpected(ClipboardError::timed_out(bound.limits.deadline));
      }
      return std::unexpected(
          ClipboardError::unknown("timed out waiting for the clipboard owner's answer"));
    }
    if (broken_) return std::unexpected(broken_error());
    return {};
  }

  // Asks the owner of `selection` for `target`: the bytes, nullopt when the
  // owner refused that form, or an error. Never holds more than the bound's
  // bytes, never waits past its deadline.
  std::expected<std::optional<std::string>, ClipboardError> convert(xcb_atom_t selection,
                                                                    xcb_atom_t target,
                                                                    const ReadBound& bound) {
    if (Clock::now() >= bound.deadline) {
      return std::unexpected(ClipboardError::timed_out(bound.limits.deadline));
    }
    {
      std::lock_guard guard(mu_);
      read_ = ReadState{true, selection, target, std::nullopt, false};
    }
    struct StopReading {
      X11Clipboard* self;
      ~StopReading() {
        std::lock_guard guard(self->mu_);
        self->read_ = ReadState{};
      }
    } stop_reading{this};
    // Declared after stop_reading, so it is released before that one locks.
    std::unique_lock lock(mu_, std::defer_lock);

    {
      InXcb in(*this);
      xcb_delete_property(c(), window_, atoms_.read_property);
      xcb_convert_selection(c(), window_, selection, target, atoms_.read_property,
                            XCB_CURRENT_TIME);
      xcb_flush(c());
    }

    lock.lock();
    if (auto answered = wait_for_owner(lock, bound, [&] { return read_.answer.has_value(); });
        !answered) {
      return std::unexpected(answered.error());
    }
    const xcb_atom_t property = *read_.answer;
    lock.unlock();
    if (property == XCB_NONE) return std::optional<std::string>();

    const std::size_t max = bound.limits.max_bytes;
    auto first = take_property(max);
    if (!first) return std::unexpected(first.error());
    if (first->over) return std::unexpected(ClipboardError::too_large(max));
    if (first->type != atoms_.incr) return std::optional<std::string>(std::move(first->bytes));
    // The INCR value is a lower bound of the size: past the cap already, the
    // transfer is not started at all.
    if (first->bytes.size() == 4) {
      std::uint32_t at_least = 0;
      std::memcpy(&at_least, first->bytes.data(), 4);
      if (at_least > max) return std::unexpected(ClipboardError::too_large(max));
    }

    // Incremental: every new value of the property is the next chunk, and an
    // empty one ends the transfer. Deleting each chunk asks for the next.
    std::string data;
    for (;;) {
      lock.lock();
      if (auto changed = wait_for_owner(lock, bound, [&] { return read_.new_value; }); !changed) {
        return std::unexpected(changed.error());
      }
      read_.new_value = false;
      lock.unlock();
      if (Clock::now() >= bound.deadline) {
        return std::unexpected(ClipboardError::timed_out(bound.limits.deadline));
      }
      auto chunk = take_property(max - data.size());
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->over) return std::unexpected(ClipboardError::too_large(max));
      if (chunk->type == XCB_NONE) continue;  // a notice from before the last delete
      if (chunk->bytes.empty()) return std::optional<std::string>(std::move(data));
      // Grown by hand, so the capacity never passes the cap either.
      const std::size_t needed = data.size() + chunk->bytes.size();
      if (needed > data.capacity()) {
        data.reserve(std::min(max, std::max(needed, 2 * data.capacity())));
      }
      data += chunk->bytes;
    }
  }

  struct PropertyValue {
    xcb_atom_t type = XCB_NONE;
    std::string bytes;
    bool over = false;
  };

  // Reads and deletes our read property; `over` when it holds more than
  // `max_bytes` (then only a little more than that is fetched, and no bytes kept).
  std::expected<PropertyValue, ClipboardError> take_property(std::size_t max_bytes) {
    // Lengths are in 32-bit units: one more unit than the cap tells "over".
    const std::uint32_t units =
        static_cast<std::uint32_t>(std::min<std::size_t>(max_bytes / 4 + 1, UINT32_MAX / 4));
    auto reply = ask(xcb_get_property(c(), 1, window_, atoms_.read_property,
                                      XCB_GET_PROPERTY_TYPE_ANY, 0, units),
                     xcb_get_property_reply);
    if (!reply) return std::unexpected(ClipboardError::unknown(reply.error()));
    PropertyValue out;
    out.type = (*reply)->type;
    const int len = xcb_get_property_value_length(reply->get());
    if ((*reply)->bytes_after > 0 || (len > 0 && static_cast<std::size_t>(len) > max_bytes)) {
      out.over = true;
      return out;
    }
    if (len > 0) {
      const auto* p = static_cast<const char*>(xcb_get_property_value(reply->get()));
      out.bytes.assign(p, static_cast<std::size_t>(len));
    }
    return out;
  }

  // ---- the event thread ------------------------------------------------

  void event_loop() {
    const int fd = xcb_get_file_descriptor(c());
    for (;;) {
      {
        // Everything in XCB's queue first: some of it may have been read by a
        // caller, after which the socket shows nothing new.
        std::lock_guard handling(events_mu_);
        while (!stop_seen_) {
          Event ev{xcb_poll_for_event(c())};
          if (!ev) break;
          handle(ev);
        }
        if (stop_seen_) return;
        prune_sends();
      }
      if (xcb_connection_has_error(c()) != 0) break;
      xcb_flush(c());
      // Parked first, then the look at the callers: a caller that leaves XCB
      // in between sees the flag and wakes us (both are sequentially
      // consistent, so one of the two sees the other).
      parked_.store(true);
      const bool caller_inside = callers_in_xcb_.load() > 0;
      if (!caller_inside) parked_.store(false);
      // poll() skips a negative descriptor: only the eventfd then.
      pollfd fds[2] = {{caller_inside ? -1 : fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      parked_.store(false);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
      }
    }
    std::lock_guard lock(mu_);
    broken_ = true;
    cv_.notify_all();
  }

  // Handles the events a caller's own reads left in XCB's queue, on the
  // caller's thread: the answer it waits for may be among them, and the event
  // thread would need a wake-up to get to it. True when there were any.
  bool take_queued() {
    bool any = false;
    std::lock_guard handling(events_mu_);
    while (!stop_seen_) {
      Event ev{xcb_poll_for_queued_event(c())};
      if (!ev) break;
      handle(ev);
      any = true;
    }
    return any;
  }

  // One event, under events_mu_ on whichever thread took it from the queue.
  void handle(const Event& ev) {
    const std::uint8_t type = ev->response_type & 0x7F;
    switch (type) {
      case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev.get());
        if (m->window == window_ && m->type == atoms_.stop) stop_seen_ = true;
        break;
      }
      case XCB_SELECTION_REQUEST:
        answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev.get()));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev.get());
        int i = index_of(e->selection);
        std::lock_guard lock(mu_);
        // A notice older than our latest ownership is about an earlier one.
        if (i >= 0 && owned_[i].content && e->time >= owned_[i].time) owned_[i] = {};
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
        if (e->window == window_) {
          if (e->atom == atoms_.time_property) {
            std::lock_guard lock(mu_);
            last_time_ = e->time;
            ++times_seen_;
            cv_.notify_all();
          } else if (e->atom == atoms_.read_property && e->state == XCB_PROPERTY_NEW_VALUE) {
            std::lock_guard lock(mu_);
            if (read_.active) {
              read_.new_value = true;
              cv_.notify_all();
            }
          }
        } else if (e->state == XCB_PROPERTY_DELETE) {
          continue_send(e->window, e->atom);
        }
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
        std::lock_guard lock(mu_);
        if (read_.active && n->requestor == window_ && n->selection == read_.selection &&
            n->target == read_.target) {
          read_.answer = n->property;
          cv_.notify_all();
        }
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(ev.get());
        sends_.remove_if([&](const IncrSend& s) { return s.requestor == e->window; });
        break;
      }
      default:
        break;
    }
  }

  void refuse(const xcb_selection_request_event_t& req) { notify(req, XCB_NONE); }

  void notify(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = property;
    xcb_send_event(c(), 0, req.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&n));
  }

  void answer(const xcb_selection_request_event_t& req) {
    const int i = index_of(req.selection);
    Owned owned;
    if (i >= 0) {
      std::lock_guard lock(mu_);
      owned = owned_[i];
    }
    if (!owned.content || (req.time != XCB_CURRENT_TIME && req.time < owned.time)) {
      return refuse(req);
    }
    // Obsolete clients name no property: the target is used instead.
    const xcb_atom_t property = req.property != XCB_NONE ? req.property : req.target;
    const Content& content = *owned.content;
    const bool text = content.kind == Content::Kind::Text;

    if (req.target == atoms_.targets) {
      std::vector<xcb_atom_t> list{atoms_.targets, atoms_.timestamp};
      if (text) {
        list.insert(list.end(),
                    {atoms_.utf8_string, atoms_.text_plain_utf8, XCB_ATOM_STRING, atoms_.text});
      } else {
        list.push_back(atoms_.image_png);
      }
      xcb_change_property(c(), XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return notify(req, property);
    }
    if (req.target == atoms_.timestamp) {
      xcb_change_property(c(), XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_INTEGER, 32,
                          1, &owned.time);
      return notify(req, property);
    }
    if (text && (req.target == atoms_.utf8_string || req.target == atoms_.text_plain_utf8 ||
                 req.target == atoms_.text)) {
      const xcb_atom_t type = req.target == atoms_.text ? atoms_.utf8_string : req.target;
      send_data(req, property, type, owned.content);
      return notify(req, property);
    }
    if (text && req.target == XCB_ATOM_STRING) {
      auto latin1 = std::make_shared<const Content>(
          Content{Content::Kind::Text, to_latin1(content.text), {}});
      send_data(req, property, XCB_ATOM_STRING, std::move(latin1));
      return notify(req, property);
    }
    if (!text && req.target == atoms_.image_png) {
      send_data(req, property, atoms_.image_png, owned.content);
      return notify(req, property);
    }
    refuse(req);
  }

  void send_data(const xcb_selection_request_event_t& req, xcb_atom_t property, xcb_atom_t type,
                 std::shared_ptr<const Content> content) {
    const std::string_view bytes = content->bytes();
    if (bytes.size() <= chunk_) {
      xcb_change_property(c(), XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8,
                          static_cast<std::uint32_t>(bytes.size()), bytes.data());
      return;
    }
    // Too large for one request: announce the size with INCR and write a
    // chunk each time the requestor deletes the property.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c(), req.requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, req.requestor, property, atoms_.incr, 32, 1,
                        &size);
    sends_.remove_if(
        [&](const IncrSend& s) { return s.requestor == req.requestor && s.property == property; });
    sends_.push_back(IncrSend{req.requestor, property, type, std::move(content), 0, false,
                              Clock::now() + options_.send_timeout});
  }

  void continue_send(xcb_window_t window, xcb_atom_t property) {
    auto it = std::find_if(sends_.begin(), sends_.end(), [&](const IncrSend& s) {
      return s.requestor == window && s.property == property;
    });
    if (it == sends_.end()) return;
    IncrSend& s = *it;
    if (s.finished) {
      end_send(it);
      return;
    }
    const std::string_view bytes = s.content->bytes();
    const std::size_t n = std::min(chunk_, bytes.size() - s.offset);
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, window, property, s.type, 8,
                        static_cast<std::uint32_t>(n), bytes.data() + s.offset);
    s.offset += n;
    // The empty chunk that closes the transfer is itself a chunk.
    if (n == 0) s.finished = true;
    s.deadline = Clock::now() + options_.send_timeout;
  }

  void end_send(std::list<IncrSend>::iterator it) {
    const xcb_window_t window = it->requestor;
    sends_.erase(it);
    const bool more = std::any_of(sends_.begin(), sends_.end(),
                                  [&](const IncrSend& s) { return s.requestor == window; });
    if (!more) {
      const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(c(), window, XCB_CW_EVENT_MASK, &none);
    }
  }

  // Transfers whose requestor stopped reading are given up, so their content
  // does not stay in memory for ever.
  void prune_sends() {
    const auto now = Clock::now();
    for (auto it = sends_.begin(); it != sends_.end();) {
      auto next = std::next(it);
      if (it->deadline <= now) end_send(it);
      it = next;
    }
  }

  Connection conn_;
  const UniqueFd wake_;  // eventfd: a caller tells the event thread to look again
  // Callers' stretches inside XCB now open, and whether the event thread
  // sleeps on the eventfd alone because of them.
  std::atomic<int> callers_in_xcb_{0};
  std::atomic<bool> parked_{false};
  const xcb_window_t window_;
  const Atoms atoms_;
  const X11ClipboardOptions options_;
  const std::size_t chunk_;
  // Held while events are taken from XCB's queue and handled, by the event
  // thread or a caller; guards what only event handling touches.
  std::mutex events_mu_;
  std::list<IncrSend> sends_;
  bool stop_seen_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Owned, 2> owned_;  // CLIPBOARD, PRIMARY
  // What the event thread tells the reader: flags, not a queue of events, so
  // an owner that floods us with notices costs no memory.
  struct ReadState {
    bool active = false;
    xcb_atom_t selection = XCB_NONE;
    xcb_atom_t target = XCB_NONE;
    std::optional<xcb_atom_t> answer;  // the SelectionNotify's property
    bool new_value = false;            // the read property got a value since last taken
  };
  ReadState read_;
  bool broken_ = false;
  std::uint64_t time_requests_ = 0;
  std::uint64_t times_seen_ = 0;
  xcb_timestamp_t last_time_ = 0;
  std::uint64_t prefetched_ = 0;  // a timestamp request made ahead of a write; 0 = none
  Clock::time_point prefetched_at_{};

  std::thread events_;  // last: started when everything else exists
};

}  // namespace

std::expected<std::unique_ptr<Clipboard>, ClipboardError> open_x11_clipboard(
    const X11ClipboardOptions& options) {
  auto conn = Connection::open();
  if (!conn) return std::unexpected(ClipboardError::unknown(conn.error()));
  xcb_connection_t* c = conn->get();

  constexpr std::array<std::string_view, 11> kNames{
      "CLIPBOARD", "TARGETS", "TIMESTAMP",    "UTF8_STRING",  "TEXT",   "text/plain;charset=utf-8",
      "image/png", "INCR",    "QB_SELECTION", "QB_TIMESTAMP", "QB_STOP"};
  std::array<xcb_intern_atom_cookie_t, kNames.size()> cookies;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    cookies[i] =
        xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kNames[i].size()), kNames[i].data());
  }
  std::array<xcb_atom_t, kNames.size()> values{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto reply = wait_reply(c, cookies[i], xcb_intern_atom_reply);
    if (!reply) return std::unexpected(ClipboardError::unknown(reply.error()));
    values[i] = (*reply)->atom;
  }
  const Atoms atoms{values[0], values[1], values[2], values[3], values[4], values[5],
                    values[6], values[7], values[8], values[9], values[10]};

  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  auto made =
      x11::check(c, xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window, conn->root(), -10,
                                              -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                              XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask));
  if (!made) return std::unexpected(ClipboardError::unknown(made.error()));

  // The largest ChangeProperty the server takes, less its header.
  const std::size_t max_request = std::size_t{xcb_get_maximum_request_length(c)} * 4;
  const std::size_t chunk =
      std::max<std::size_t>(1024, std::min(options.chunk_bytes, max_request - 64));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(ClipboardError::unknown("cannot make an eventfd"));
  return std::make_unique<X11Clipboard>(std::move(*conn), std::move(wake), window, atoms, options,
                                        chunk);
}

}  // namespace qb
