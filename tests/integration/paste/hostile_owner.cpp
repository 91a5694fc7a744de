/*
 * Runs an X selection owner on its own XCB connection and thread that answers text requests so as
 * to hold up a reader: one oversized property, or INCR followed by chunks after every delete
 * (Endless) or by one 5-byte chunk a while after each delete (Drip), until a budget makes it stop
 * by itself. start() sets up the connection, atoms, window, payload, ownership and wake pipe
 * before the thread begins; run() then works on State while the test reads the atomic counters.
 * The destructor wakes run() through the pipe and joins it. PeakMemory resets the kernel's peak
 * resident size and reports the growth since.
 */
#include "hostile_owner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "x11/xcb_handles.hpp"

namespace qb::test {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kDripGap{900};
}  // namespace

// Transfer is the requestor window and property of the INCR in progress; next_drip is set only in
// Drip mode, after a delete, and holds when the next chunk is due.
struct HostileOwner::State {
  explicit State(x11::Connection c) : conn(std::move(c)) {}
  x11::Connection conn;
  xcb_window_t window = 0;
  xcb_atom_t selection = 0, incr = 0, utf8 = 0, text_plain = 0, text = 0;
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
  };
  std::optional<Transfer> transfer;
  std::optional<Clock::time_point> next_drip;
};

std::unique_ptr<HostileOwner> HostileOwner::start(Mode mode, const std::string& selection) {
  auto conn = x11::Connection::open();
  if (!conn) throw std::runtime_error(conn.error());
  std::unique_ptr<HostileOwner> o(new HostileOwner());
  o->mode_ = mode;
  o->s_ = std::make_unique<State>(std::move(*conn));
  State& s = *o->s_;
  xcb_connection_t* c = s.conn.get();
  auto atom = [&](std::string_view name) {
    auto a = s.conn.intern(name);
    if (!a) throw std::runtime_error(a.error());
    return *a;
  };
  s.selection = atom(selection);
  s.incr = atom("INCR");
  s.utf8 = atom("UTF8_STRING");
  s.text_plain = atom("text/plain;charset=utf-8");
  s.text = atom("TEXT");
  // Big requests: the oversized value goes in one ChangeProperty.
  xcb_get_maximum_request_length(c);
  // Oversized sends all 3 MiB at once; the other modes send prefixes of this 64 KiB buffer.
  o->payload_.assign(mode == Mode::Oversized ? kOversizedBytes : kChunkBytes, 'x');

  s.window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, s.window, s.conn.root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  // Taking ownership can be silently refused, so the owner is read back before the thread starts.
  xcb_set_selection_owner(c, s.window, s.selection, XCB_CURRENT_TIME);
  auto owner =
      x11::wait_reply(c, xcb_get_selection_owner(c, s.selection), xcb_get_selection_owner_reply);
  if (!owner || (*owner)->owner != s.window)
    throw std::runtime_error("could not own the selection");

  // If this throws, the thread is not yet joinable and the destructor only closes descriptors that
  // are not -1.
  if (pipe2(o->wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  o->thread_ = std::thread([p = o.get()] { p->run(); });
  return o;
}

HostileOwner::~HostileOwner() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)::write(wake_[1], &stop, 1);
    // Joining before closing keeps run() from polling a closed descriptor.
    thread_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void HostileOwner::run() {
  State& s = *s_;
  xcb_connection_t* c = s.conn.get();
  // Replacing the property hands one chunk to the reader, which deletes the property to ask for
  // the next.
  auto write_chunk = [&](std::size_t n) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, s.transfer->requestor, s.transfer->property,
                        s.utf8, 8, static_cast<std::uint32_t>(n), payload_.data());
    bytes_sent_ += n;
    ++chunks_sent_;
  };
  // Afterwards no chunk is written and every later text request is refused with property None.
  auto stop_by_itself = [&] {
    exhausted_ = true;
    s.transfer.reset();
    s.next_drip.reset();
  };

  for (;;) {
    bool busy = false;
    while (x11::Event ev{xcb_poll_for_event(c)}) {
      busy = true;
      // Clearing the top bit makes events delivered through SendEvent match as well.
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_SELECTION_REQUEST) {
        const auto& req = *reinterpret_cast<xcb_selection_request_event_t*>(ev.get());
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = req.time;
        n.requestor = req.requestor;
        n.selection = req.selection;
        n.target = req.target;
        n.property = XCB_NONE;
        const bool text_target = req.target == s.utf8 || req.target == s.text_plain ||
                                 req.target == s.text || req.target == XCB_ATOM_STRING;
        // Other targets, TARGETS included, and requests after exhaustion get the refusal with
        // property None.
        if (text_target && !exhausted_) {
          n.property = req.property;
          if (mode_ == Mode::Oversized) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, req.property, s.utf8, 8,
                                static_cast<std::uint32_t>(payload_.size()), payload_.data());
            bytes_sent_ += payload_.size();
          } else {
            const std::uint32_t mask =
                XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            // Without this selection the requestor's deletes and its destruction would never reach
            // this loop.
            xcb_change_window_attributes(c, req.requestor, XCB_CW_EVENT_MASK, &mask);
            const std::uint32_t claimed = 1024;  // a lower bound, as INCR allows
            // The INCR announcement holds only the size; no data goes out until the reader's first
            // delete.
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, req.property, s.incr, 32,
                                1, &claimed);
            // A newer request replaces the transfer in progress.
            s.transfer = State::Transfer{req.requestor, req.property};
            s.next_drip.reset();
          }
        }
        xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&n));
      } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto& e = *reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
        if (s.transfer && e.window == s.transfer->requestor && e.atom == s.transfer->property &&
            e.state == XCB_PROPERTY_DELETE) {
          if (mode_ == Mode::Endless) {
            // The budget is reached after 1024 chunks of 64 KiB, 64 MiB in all.
            write_chunk(kChunkBytes);
            if (bytes_sent_ >= kEndlessBudget) stop_by_itself();
          } else {
            // A second delete before the chunk is due only pushes the time back.
            s.next_drip = Clock::now() + kDripGap;
          }
        }
      } else if (type == XCB_DESTROY_NOTIFY) {
        const auto& e = *reinterpret_cast<xcb_destroy_notify_event_t*>(ev.get());
        if (s.transfer && e.window == s.transfer->requestor) s.transfer.reset();
      }
      // Errors (the requestor's window went away) and the rest: nothing to do.
    }
    if (s.next_drip && Clock::now() >= *s.next_drip) {
      s.next_drip.reset();
      if (s.transfer) {
        busy = true;
        write_chunk(5);
        // Eight chunks at 0.9 s intervals take at least 7.2 s.
        if (chunks_sent_ >= kDripChunks) stop_by_itself();
      }
    }
    xcb_flush(c);
    // A broken connection ends the thread; the destructor still joins it.
    if (xcb_connection_has_error(c)) return;
    // Writing may have read events into XCB's queue, where poll cannot see them.
    if (busy) continue;

    int timeout = -1;
    if (s.next_drip) {
      // Rounding up avoids waking early: 250.3 ms left gives 251, and an overdue time gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*s.next_drip - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0},
                              pollfd{wake_[0], POLLIN, 0}};
    // An interrupted poll loops again, and any byte on the wake pipe ends run().
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

namespace {
// Returns bytes from a "Key: value kB" line, so "VmRSS: 2048 kB" gives 2097152; ignore skips the
// rest of other lines, and an absent key throws.
std::size_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string name;
  std::size_t kb = 0;
  while (in >> name) {
    if (name == key) {
      in >> kb;
      return kb * 1024;
    }
    in.ignore(1 << 16, '\n');
  }
  throw std::runtime_error(std::string("no ") + key + " in /proc/self/status");
}
}  // namespace

PeakMemory::PeakMemory() {
  // Writing 5 to clear_refs makes the kernel reset VmHWM to the present resident size; a peak
  // still more than 1 MiB above it means the reset had no effect.
  std::ofstream("/proc/self/clear_refs") << "5";
  start_ = status_kb("VmRSS:");
  if (status_kb("VmHWM:") > start_ + (std::size_t{1} << 20)) {
    throw std::runtime_error("the peak resident size cannot be reset here");
  }
}

std::size_t PeakMemory::growth() const {
  const std::size_t peak = status_kb("VmHWM:");
  // A peak below the start counts as no growth.
  return peak > start_ ? peak - start_ : 0;
}

}  // namespace qb::test
