#include <gtest/gtest.h>

#include "unit/x11/fake_desktop.hpp"
#include "x11/shared_clipboard.hpp"

namespace qb {
namespace {

using test::EventLog;
using test::FakeClipboardState;
using test::FakeConnector;
using test::FakeSleeper;

const ClipboardError kOccupied{ClipboardErrorKind::ClipboardOccupied};
const ClipboardError kNotAvailable{ClipboardErrorKind::ContentNotAvailable};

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
      {ClipboardError::unknown("X error 3"),
       "Unknown error while interacting with the clipboard: X error 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

struct RetryCase {
  const char* name;
  test::FailurePlan fail;
  bool succeeds;
  std::string error;  // when it fails
  bool not_available;
  std::vector<std::string> expected;  // the event list
  int connects;
  bool connected_after;
};

class ClipboardRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ClipboardRetry, FollowsTheRule) {
  const RetryCase& c = GetParam();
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
  }
  EXPECT_EQ(log.events, c.expected);
  EXPECT_EQ(state.connects, c.connects);
  EXPECT_EQ(shared.connected(), c.connected_after);
}

const std::string kGaveUpOccupied =
    "gave up after 5 attempts: The native clipboard is not accessible due to being held by "
    "another party.";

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

TEST(ClipboardRetry, LastErrorIsTheOneReported) {
  EventLog log;
  FakeClipboardState state(log);
  state.fail["write"] = {kOccupied, kOccupied, kOccupied, kOccupied,
                         ClipboardError::unknown("the X connection was closed")};
  SharedClipboard shared(std::make_shared<FakeConnector>(state));
  FakeSleeper sleeper(log);
  auto done = write_clipboard_text(shared, sleeper, "x");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text,
            "gave up after 5 attempts: Unknown error while interacting with the clipboard: the X "
            "connection was closed");
  EXPECT_EQ(sleeper.total, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace qb
