/*
 * Checks the text of each clipboard error kind, and the retry rule that read_clipboard_text,
 * read_selection_text and write_clipboard_text follow over a SharedClipboard. A fake connector
 * fails the planned steps in order, and a fake sleeper logs each wait instead of sleeping. The
 * cases show that after a failure the connection is rebuilt and the next wait grows by 20 ms, up
 * to five attempts (20+40+60+80+100 = 300 ms in all). Content not available stops at once; the
 * byte cap and the deadline stop at once and drop the connection. All attempts of a read share one
 * deadline, and a final failure reports the last error.
 */
#include <gtest/gtest.h>

#include "unit/x11/fake_desktop.hpp"
#include "x11/shared_clipboard.hpp"

namespace qb {
namespace {

using test::EventLog;
using test::FakeClipboardState;
using test::FakeConnector;
using test::FakeSleeper;

// The kind a retry keeps going on, and the kind that ends a read at once with the connection kept.
const ClipboardError kOccupied{ClipboardErrorKind::ClipboardOccupied};
const ClipboardError kNotAvailable{ClipboardErrorKind::ContentNotAvailable};
// Only the text of timed_out(kDeadline) is compared; the fake sleeper never waits for it.
constexpr std::chrono::milliseconds kDeadline{3000};

TEST(ClipboardErrorText, EachKindHasItsText) {
  struct Case {
    ClipboardError error;
    std::string text;
  };
  const Case cases[] = {
      {kNotAvailable,
       "The clipboard contents were not available in the requested format or the clipboard is "
       "empty."},
      {{ClipboardErrorKind::ClipboardNotSupported},
       "The selected clipboard is not supported with the current system configuration."},
      {kOccupied, "The native clipboard is not accessible due to being held by another party."},
      {{ClipboardErrorKind::ConversionFailure},
       "The image or the text that was about the be transferred to/from the clipboard could not "
       "be converted to the appropriate format."},
      {ClipboardError::too_large(4096),
       "The clipboard contents are larger than the read limit of 4096 bytes."},
      {ClipboardError::timed_out(std::chrono::milliseconds(2500)),
       "The clipboard owner did not finish sending within the read deadline of 2500 ms."},
      {ClipboardError::unknown("X error 3"),
       "Unknown error while interacting with the clipboard: X error 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// One scripted run: the planned failures per step, the result or error text, the events logged,
// how many connects the fake saw and whether the shared connection is still up afterwards.
struct RetryCase {
  const char* name;
  test::FailurePlan fail;
  bool succeeds;
  std::string error;  // when it fails
  // Expected value of the error's content_not_available flag; only the ContentNotAvailable cases
  // set it.
  bool not_available;
  std::vector<std::string> expected;  // the event list
  int connects;
  bool connected_after;
  // Expected value of the error's read_limit flag; set for the byte-cap and deadline stops.
  bool read_limit = false;
};

class ClipboardRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ClipboardRetry, FollowsTheRule) {
  const RetryCase& c = GetParam();
  // The log holds only reads and sleeps, not connects, so a failed connect shows up as a sleep
  // with no read before it.
  EventLog log;
  FakeClipboardState state(log);
  state.text = "kept";
  state.fail = c.fail;
  SharedClipboard shared(std::make_shared<FakeConnector>(state));
  FakeSleeper sleeper(log);

  auto read = read_clipboard_text(shared, sleeper);
  if (c.succeeds) {
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, "kept");
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, c.error);
    EXPECT_EQ(read.error().content_not_available, c.not_available);
    EXPECT_EQ(read.error().read_limit, c.read_limit);
  }
  EXPECT_EQ(log.events, c.expected);
  EXPECT_EQ(state.connects, c.connects);
  EXPECT_EQ(shared.connected(), c.connected_after);
}

// Five occupied failures: the give-up text wraps the last error and counts the attempts.
const std::string kGaveUpOccupied =
    "gave up after 5 attempts: The native clipboard is not accessible due to being held by "
    "another party.";

// Each case is named after its name field in the test output.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipboardRetry,
    ::testing::Values(RetryCase{"FirstAttempt", {}, true, "", false, {"read"}, 1, true},
                      RetryCase{"TwoFailuresThenSuccessReconnectEachTime",
                                {{"read", {kOccupied, ClipboardError::unknown("x")}}},
                                true,
                                "",
                                false,
                                {"read", "sleep 20", "read", "sleep 40", "read"},
                                3,
                                true},
                      RetryCase{"NotAvailableStopsAtOnceAndKeepsTheConnection",
                                {{"read", {kNotAvailable}}},
                                false,
                                kNotAvailable.text(),
                                true,
                                {"read"},
                                1,
                                true},
                      RetryCase{"NotAvailableWhileConnectingStopsToo",
                                {{"connect", {kNotAvailable}}},
                                false,
                                kNotAvailable.text(),
                                true,
                                {},
                                1,
                                false},
                      // The owner may still be writing into the reader's window: the
                      // connection goes, and nothing is asked again.
                      RetryCase{"ByteCapStopsAtOnceAndDropsTheConnection",
                                {{"read", {ClipboardError::too_large(10)}}},
                                false,
                                ClipboardError::too_large(10).text(),
                                false,
                                {"read"},
                                1,
                                false,
                                true},
                      RetryCase{"DeadlineStopsAtOnceAndDropsTheConnection",
                                {{"read", {kOccupied, ClipboardError::timed_out(kDeadline)}}},
                                false,
                                ClipboardError::timed_out(kDeadline).text(),
                                false,
                                {"read", "sleep 20", "read"},
                                2,
                                false,
                                true},
                      RetryCase{"FiveFailuresGiveUpAfter300ms",
                                {{"read", {kOccupied, kOccupied, kOccupied, kOccupied, kOccupied}}},
                                false,
                                kGaveUpOccupied,
                                false,
                                {"read", "sleep 20", "read", "sleep 40", "read", "sleep 60", "read",
                                 "sleep 80", "read", "sleep 100"},
                                5,
                                false},
                      RetryCase{"ConnectFailuresCountAsAttempts",
                                {{"connect",
                                  {ClipboardError::unknown("no display"),
                                   ClipboardError::unknown("no display")}}},
                                true,
                                "",
                                false,
                                {"sleep 20", "sleep 40", "read"},
                                3,
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// The deadline is fixed once for the whole read, so failing attempts cannot
// stretch it five times over.
TEST(ClipboardRetry, AttemptsShareOneReadBound) {
  // Two occupied failures give three attempts, and each records the absolute deadline and limits
  // it was handed. All three deadlines match the first one, fixed within 700 ms of the call, so
  // later attempts get no fresh 700 ms.
  EventLog log;
  FakeClipboardState state(log);
  state.text = "kept";
  state.fail["read"] = {kOccupied, kOccupied};
  SharedClipboard shared(std::make_shared<FakeConnector>(state));
  FakeSleeper sleeper(log);
  const ClipboardReadLimits limits{std::chrono::milliseconds(700), 12345};
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(read_selection_text(shared, sleeper, Selection::Primary, limits));
  ASSERT_EQ(state.bounds.size(), 3u);
  for (const ReadBound& b : state.bounds) {
    EXPECT_EQ(b.deadline, state.bounds[0].deadline);
    EXPECT_EQ(b.limits.max_bytes, 12345u);
    EXPECT_EQ(b.limits.deadline, limits.deadline);
  }
  EXPECT_GE(state.bounds[0].deadline, before + limits.deadline);
  EXPECT_LE(state.bounds[0].deadline, std::chrono::steady_clock::now() + limits.deadline);
}

TEST(ClipboardRetry, LastErrorIsTheOneReported) {
  EventLog log;
  FakeClipboardState state(log);
  // The fifth failure differs from the first four, and its text is the one wrapped in the give-up
  // message.
  state.fail["write"] = {kOccupied, kOccupied, kOccupied, kOccupied,
                         ClipboardError::unknown("the X connection was closed")};
  SharedClipboard shared(std::make_shared<FakeConnector>(state));
  FakeSleeper sleeper(log);
  auto done = write_clipboard_text(shared, sleeper, "x");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text,
            "gave up after 5 attempts: Unknown error while interacting with the clipboard: the X "
            "connection was closed");
  // The sleeps follow every one of the five failures, the last included: 20 + 40 + 60 + 80 + 100 =
  // 300 ms.
  EXPECT_EQ(sleeper.total, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace qb
