// Test backends for the clipboard, the key injector, the bell and sleeping.
// Every call lands in one shared event list, so a test can check the whole
// sequence of a paste, sleeps included.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "x11/bell.hpp"
#include "x11/clipboard.hpp"
#include "x11/key_injector.hpp"
#include "x11/sleeper.hpp"

namespace qb::test {

// Ordered record shared by all the fakes; each one appends a short string per call, so a test can
// compare the full interleaving of clipboard, key, bell and sleep events.
struct EventLog {
  std::vector<std::string> events;
  void add(std::string e) { events.push_back(std::move(e)); }
};

// Failures queued per operation name ("connect", "read", "write", "clear"):
// each call takes the front one, if any.
using FailurePlan = std::map<std::string, std::deque<ClipboardError>>;

// Clipboard contents and scripted failures that outlive any single connection, so a reconnect sees
// the same text, image or PNG.
struct FakeClipboardState {
  explicit FakeClipboardState(EventLog& log) : log(log) {}
  EventLog& log;
  std::optional<std::string> text;
  std::optional<RgbaImage> image;
  std::shared_ptr<const std::vector<std::uint8_t>> png;  // as written, not re-encoded
  FailurePlan fail;
  // Counted before the failure check, so failed connect attempts are included.
  int connects = 0;
  std::vector<ReadBound> bounds;  // what each read was given

  // Pops the front queued error for op; a missing or empty queue means success. With fail["read"]
  // = {A, B}, the first read fails with A, the second with B, and the third succeeds.
  std::optional<ClipboardError> next_failure(const std::string& op) {
    auto it = fail.find(op);
    if (it == fail.end() || it->second.empty()) return std::nullopt;
    auto e = it->second.front();
    it->second.pop_front();
    return e;
  }
};

class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(FakeClipboardState& s) : s_(s) {}
  // The read is logged and its bound recorded before any failure, so failed reads still show up in
  // both. The selection argument is ignored. Holding only an image or PNG, or nothing, yields
  // ContentNotAvailable.
  std::expected<std::string, ClipboardError> read_text(Selection, const ReadBound& bound) override {
    s_.log.add("read");
    s_.bounds.push_back(bound);
    if (auto e = s_.next_failure("read")) return std::unexpected(*e);
    if (!s_.text) return std::unexpected(ClipboardError{ClipboardErrorKind::ContentNotAvailable});
    return *s_.text;
  }
  // Each successful write keeps exactly one kind of content and drops the other two. A failed
  // write logs the attempt but leaves the state untouched.
  std::expected<void, ClipboardError> write_text(std::string text) override {
    s_.log.add("write " + text);
    if (auto e = s_.next_failure("write")) return std::unexpected(*e);
    s_.text = std::move(text);
    s_.image.reset();
    s_.png.reset();
    return {};
  }
  std::expected<void, ClipboardError> write_image(const RgbaImage& image) override {
    s_.log.add(fmt::format("write image {}x{}", image.width, image.height));
    if (auto e = s_.next_failure("write")) return std::unexpected(*e);
    s_.image = image;
    s_.png.reset();
    s_.text.reset();
    return {};
  }
  // png must be non-null, because its size is logged before anything else.
  std::expected<void, ClipboardError> write_png(
      std::shared_ptr<const std::vector<std::uint8_t>> png) override {
    s_.log.add(fmt::format("write png {} bytes", png->size()));
    if (auto e = s_.next_failure("write")) return std::unexpected(*e);
    s_.image.reset();
    s_.text.reset();
    s_.png = std::move(png);
    return {};
  }
  // Uses its own "clear" failure queue, separate from "write".
  std::expected<void, ClipboardError> clear() override {
    s_.log.add("clear");
    if (auto e = s_.next_failure("clear")) return std::unexpected(*e);
    s_.text.reset();
    s_.image.reset();
    s_.png.reset();
    return {};
  }

 private:
  FakeClipboardState& s_;
};

class FakeConnector final : public ClipboardConnector {
 public:
  explicit FakeConnector(FakeClipboardState& s) : s_(s) {}
  // Every successful connect returns a new FakeClipboard over the same shared state.
  std::expected<std::unique_ptr<Clipboard>, ClipboardError> connect() override {
    ++s_.connects;
    if (auto e = s_.next_failure("connect")) return std::unexpected(*e);
    return std::make_unique<FakeClipboard>(s_);
  }

 private:
  FakeClipboardState& s_;
};

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(EventLog& log) : log_(log) {}
  // Never blocks; it only logs and adds to total. Two sleeps of 50 ms log "sleep 50" twice and
  // leave total at 100.
  void sleep(std::chrono::milliseconds d) override {
    log_.add(fmt::format("sleep {}", d.count()));
    total += d;
  }
  std::chrono::milliseconds total{0};

 private:
  EventLog& log_;
};

class FakeBell final : public Bell {
 public:
  explicit FakeBell(EventLog& log) : log_(log) {}
  void ring() override { log_.add("bell"); }

 private:
  EventLog& log_;
};

// Any key other than ControlL is named "v", so logs and failure keys can only tell these two
// apart.
inline const char* key_name(Key k) {
  return k == Key::ControlL ? "Ctrl" : "v";
}

// Key failures keyed "open", "down Ctrl", "down v", "up v", "up Ctrl".
class FakeKeys final : public KeyInjector {
 public:
  explicit FakeKeys(EventLog& log) : log_(log) {}
  // Maps an event string to the error message that call returns. Unlike FailurePlan, entries are
  // never consumed, so every matching call fails.
  std::map<std::string, std::string> fail;

  // A failed open is still logged, but no session exists, so no "close keys" follows it.
  std::expected<std::unique_ptr<KeySession>, std::string> open() override {
    log_.add("open keys");
    if (auto it = fail.find("open"); it != fail.end()) return std::unexpected(it->second);
    return std::make_unique<Session>(*this);
  }

 private:
  class Session final : public KeySession {
   public:
    explicit Session(FakeKeys& k) : k_(k) {}
    // Closing shows up in the log when the session is destroyed; the session refers to its
    // FakeKeys, so it must not outlive it.
    ~Session() override { k_.log_.add("close keys"); }
    std::expected<void, std::string> press(Key key) override { return send(key, "down"); }
    std::expected<void, std::string> release(Key key) override { return send(key, "up"); }

   private:
    // Builds the event string, such as "down Ctrl", which is both logged and looked up in fail;
    // the event is logged even when the call fails.
    std::expected<void, std::string> send(Key key, const std::string& dir) {
      std::string e = dir + " " + key_name(key);
      k_.log_.add(e);
      if (auto it = k_.fail.find(e); it != k_.fail.end()) return std::unexpected(it->second);
      return {};
    }
    FakeKeys& k_;
  };
  EventLog& log_;
};

}  // namespace qb::test
