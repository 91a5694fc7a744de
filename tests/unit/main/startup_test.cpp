// The instance claim and --quit against stand-ins on loopback, with short
// injected timings: the post-update wait that ends in a hand-off, a holder
// that never answers the probe, and each exit code of --quit.
#include "main/startup.hpp"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "dashboard_harness.hpp"
#include "main/one_shot.hpp"

namespace qb::test {
namespace {

using http::Request;
using http::Response;

// What a stand-in does with POST /api/terminate.
enum class OnTerminate {
  Quit,    // answers 202 and stops answering /api/info like a copy
  Ignore,  // answers 202 and goes on
  Stall,   // never answers
};

// Answers /api/info as a running copy does, on a runtime of its own.
class CopyStandIn {
 public:
  explicit CopyStandIn(OnTerminate on_terminate = OnTerminate::Ignore) {
    auto router = std::make_shared<http::Router>();
    router->add("GET", "/api/info", [this](Request&) -> boost::asio::awaitable<Response> {
      if (quit_) co_return Response::text(404, "gone");
      co_return Response::json(
          200, R"({"version":"4.0.174","link":{"state":"relay"},"lan":{},"settings":{}})");
    });
    router->add("POST", "/api/terminate",
                [this, on_terminate](Request&) -> boost::asio::awaitable<Response> {
                  if (on_terminate == OnTerminate::Stall) {
                    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                                std::chrono::hours(1));
                    co_await t.async_wait(boost::asio::use_awaitable);
                  }
                  if (on_terminate == OnTerminate::Quit) quit_ = true;
                  co_return Response::empty(202);
                });
    UniqueFd listener = listen_loopback(port_);
    runtime_ = std::move(*Runtime::create(2));
    spawn_task(runtime_->executor(), serve(std::move(listener), router));
  }
  ~CopyStandIn() { runtime_->shutdown(); }
  std::uint16_t port() const { return port_; }

 private:
  static boost::asio::awaitable<void> serve(UniqueFd fd, std::shared_ptr<http::Router> router) {
    co_await http::serve(std::move(fd), router);
  }

  std::uint16_t port_ = 0;
  std::atomic<bool> quit_{false};
  std::unique_ptr<Runtime> runtime_;
};

// Records the log, and keeps a browser opener from being found.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() : path_("PATH", empty_bin_.path().string()) {
    set_log_observer([this](std::uint8_t, std::string_view m) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(m);
    });
  }
  ~StartupTest() override { set_log_observer(nullptr); }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  TempDir empty_bin_;
  ScopedEnv path_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

ClaimOptions quick(std::uint16_t port, std::uint16_t fallback) {
  ClaimOptions o;
  o.port = port;
  o.fallback_port = fallback;
  o.retry_interval = 10ms;
  o.post_update_wait = 200ms;
  o.probe_timeout = 300ms;
  return o;
}

TEST_F(StartupTest, PostUpdateWaitEndsByHandingOffToTheCopyThatStillHoldsThePort) {
  CopyStandIn copy;
  ClaimOptions options = quick(copy.port(), copy.port());
  options.post_update_pid = 1234;
  const ClaimResult result = claim_instance(options);
  ASSERT_TRUE(std::holds_alternative<InstanceExit>(result));
  EXPECT_EQ(std::get<InstanceExit>(result).code, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(copy.port()) + "/";
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "waiting for the pre-update process 1234 to exit",
                        "the pre-update process is still holding the port; handing off to it",
                        "quillBOARD is already running; opening " + url,
                        "cannot open a browser; the dashboard is at " + url,
                    }));
}

TEST_F(StartupTest, AHolderThatNeverAnswersTheProbeIsTreatedAsAnotherProgram) {
  // Listening, never accepting: connections complete and then hear nothing.
  std::uint16_t silent_port = 0;
  UniqueFd silent = listen_loopback(silent_port);
  const ClaimResult moved = claim_instance(quick(silent_port, 0));
  ASSERT_TRUE(std::holds_alternative<InstanceListener>(moved));
  EXPECT_NE(std::get<InstanceListener>(moved).port, silent_port);
  EXPECT_EQ(logs().back(),
            "127.0.0.1:" + std::to_string(silent_port) +
                " is held by another program or another user's quillBOARD; using 0 for "
                "this run");

  // Held on the fallback too: the start ends with 1.
  std::uint16_t other_port = 0;
  UniqueFd other = listen_loopback(other_port);
  const ClaimResult refused = claim_instance(quick(silent_port, other_port));
  ASSERT_TRUE(std::holds_alternative<InstanceExit>(refused));
  EXPECT_EQ(std::get<InstanceExit>(refused).code, 1);
}

TEST_F(StartupTest, QuitExitCodes) {
  const QuitTimings timings{.wait = 300ms, .poll = 20ms, .request_timeout = 500ms};
  struct Case {
    const char* what;
    std::optional<OnTerminate> copy;  // nullopt: nobody on the port
    int code;
  };
  const Case cases[] = {
      {"the copy quits", OnTerminate::Quit, 0},
      {"nobody on the port", std::nullopt, 1},
      {"the copy goes on", OnTerminate::Ignore, 2},
      {"the terminate is never answered", OnTerminate::Stall, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.copy) {
      CopyStandIn copy(*c.copy);
      EXPECT_EQ(request_running_copy_quit(copy.port(), timings), c.code);
    } else {
      std::uint16_t port = 0;
      listen_loopback(port);  // closed again: a port with nobody on it
      EXPECT_EQ(request_running_copy_quit(port, timings), c.code);
    }
  }
}

}  // namespace
}  // namespace qb::test
