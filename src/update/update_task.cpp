/*
 * Runs the self-update loop as a coroutine. It first decides, from the manifest URL and the
 * program's folder, whether this copy may update at all; if not, it only answers tray requests
 * with an Off status. Otherwise it waits for the first-check delay or a tray request, runs the
 * check on the blocking pool, and repeats at the interval until a version is staged. The restart
 * then waits for an idle moment unless the tray asked, verifies the installed build with --version
 * (rolling it back on failure), starts it with --post-update and this pid, and posts Quit.
 */
#include "update/update_task.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/build_info.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "update/update_install.hpp"

namespace qb {
namespace asio = boost::asio;
namespace {

// Suspends only the calling coroutine, on a timer bound to its own executor, so other work on that
// executor keeps running while pastes are polled.
asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// Counts the minutes of the check interval for the "auto-update on" line.
std::uint64_t whole_minutes(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::minutes>(d).count());
}
// duration_cast truncates, so a first check of 1500 ms is logged as 1s and an interval of 90 s as
// 1 min.
std::uint64_t whole_seconds(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Fills each option left empty with the real behaviour; options a caller set are left untouched.
// The manifest URL, verify deadline and watchdog wait are captured by value now, so later changes
// to `o` do not reach these lambdas.
void complete_defaults(UpdateTaskOptions& o) {
  if (!o.check) {
    UpdateCheckOptions check;
    check.manifest_url = o.manifest_url;
    check.client.user_agent = build_identity();
    o.check = [check] { return check_and_install_update(check); };
  }
  if (!o.program) o.program = [] { return program_path(); };
  if (!o.start) {
    o.start = [](const std::vector<std::string>& argv) {
      return spawn_detached(argv, SpawnOptions{.new_process_group = true});
    };
  }
  if (!o.own_args) o.own_args = own_command_line;
  if (!o.verify) {
    o.verify = [deadline = o.verify_deadline](const std::filesystem::path& program,
                                              const std::string& version) {
      return verify_staged_program(program, version, deadline);
    };
  }
  if (!o.after_restart) {
    // The watchdog runs on its own detached thread so it can end the process even if the UI never
    // acts on Quit; if the thread cannot be created, that is only logged.
    o.after_restart = [wait = o.watchdog] {
      try {
        std::thread([wait] { post_update_watchdog(wait); }).detach();
      } catch (const std::system_error& e) {
        log_info("cannot start the post-update watchdog: {}", e.what());
      }
    };
  }
}

// Keeps the tray's update item answering while updates are off: every request gets an Off status,
// and the loop never returns normally.
asio::awaitable<void> updates_off(const UpdateHost& host) {
  for (;;) {
    co_await host.requested();
    host.set_status(UpdateStatus{UpdateStatus::Kind::Off, {}});
  }
}

// Ends the task: it returns once the restart was tried.
asio::awaitable<void> restart(const UpdateHost& host, UpdateTaskOptions& o,
                              const std::string& version) {
  while (host.pending_pastes() != 0) co_await sleep_for(o.paste_poll);
  // Reached only once no paste is pending (the loop above polls every paste_poll), so the restart
  // drops none; the tray then shows the version being restarted into.
  host.set_status(UpdateStatus::restarting(version));

  // Every failure path logs critically, marks the tray Failed and returns, leaving this process
  // running on the old version.
  auto failed = [&](const std::string& error) {
    log_critical("could not start version {} ({}); staying on the old one", version, error);
    host.set_status(UpdateStatus{UpdateStatus::Kind::Failed, {}});
  };
  // The default asks program_path() again, which gives its kept value: the program path, where the
  // new build now lies.
  auto program = o.program();
  if (!program) {
    failed(program.error());
    co_return;
  }
  // The new build must start before this copy quits for it: one that does
  // not answer --version with its own version is taken out again.
  // (The result is awaited into a variable of its own: GCC mishandles a
  // co_await inside an if condition.)
  std::function<std::optional<std::string>()> verify_call =
      [verify = o.verify, installed = *program, version] { return verify(installed, version); };
  // Verification runs the installed program as a child and may take up to verify_deadline, so it
  // runs on the blocking pool rather than on this executor.
  std::optional<std::string> broken = co_await spawn_blocking(std::move(verify_call));
  if (broken) {
    const std::filesystem::path& installed = *program;
    std::string reason = *broken;
    // A failed check puts the previous version back, and the reason records whether that worked,
    // e.g. "it cannot be run: …; the previous version is back in place".
    if (auto restored = restore_previous_version(installed); restored) {
      reason += "; the previous version is back in place";
    } else {
      reason += "; " + restored.error();
    }
    failed(reason);
    co_return;
  }
  // The new process gets the installed path as its first argument, then this process's own
  // arguments, with any earlier --post-update replaced by one carrying this pid.
  std::vector<std::string> argv{program->string()};
  for (auto& a : restart_arguments(o.own_args(), ::getpid())) argv.push_back(std::move(a));
  auto pid = o.start(argv);
  if (!pid) {
    failed(pid.error());
    co_return;
  }
  log_info("restarting into version {} (pid {})", version, *pid);
  // Quit is posted only after the child has started; after_restart then arms the watchdog in case
  // the UI does not end the process.
  host.post_ui(UiEvent::Quit);
  o.after_restart();
}

}  // namespace

UpdateTaskOptions default_update_task_options() {
  UpdateTaskOptions o;
#ifdef QB_TEST_HOOKS
  // The value is used only when it is wholly a decimal number that fits in u32: "500" is taken,
  // while "500ms", "-1" or an empty text leave the default.
  if (const char* text = std::getenv("QB_TEST_UPDATE_FIRST_CHECK_MS")) {
    std::uint32_t ms = 0;
    const std::string_view v(text);
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    if (ec == std::errc() && end == v.data() + v.size())
      o.first_check = std::chrono::milliseconds(ms);
  }
  // A stand-in update host under another name than the build's.
  if (const char* host = std::getenv("QB_TEST_UPDATE_HOST"); host != nullptr && *host != '\0')
    o.manifest_url = fmt::format("https://{}/quillBoard/manifest.json", host);
#endif
  return o;
}

asio::awaitable<UpdateTrigger> wait_for_update_trigger(const UpdateHost& host,
                                                       std::chrono::milliseconds interval) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  // Both waits race in one awaitable-operators ||, which cancels the loser; variant index 0 is the
  // timer, so a tray request yields Tray.
  auto which = co_await (timer.async_wait(asio::use_awaitable) || host.requested());
  co_return which.index() == 0 ? UpdateTrigger::Timer : UpdateTrigger::Tray;
}

// Checks in order that the path was found, that it has a parent folder, that it holds no NUL
// (which would cut the C string passed to access short), and that the real user may write to and
// search that folder.
std::optional<std::string> update_off_reason(
    const std::expected<std::filesystem::path, std::string>& program) {
  if (!program) return fmt::format("cannot locate this program: {}", program.error());
  const std::filesystem::path dir = program->parent_path();
  if (dir.empty()) return std::string("this program has no directory");
  const std::string text = dir.string();
  if (text.find('\0') != std::string::npos)
    return std::string("the program's path holds a NUL byte");
  if (::access(text.c_str(), W_OK | X_OK) != 0) {
    return fmt::format(
        "{} is not writable by this user, so this copy cannot replace itself; put quillBOARD "
        "somewhere of your own, such as ~/.local/bin",
        text);
  }
  return std::nullopt;
}

// Walks the arguments once. For example, {"-v", "--post-update", "123", "x"} with pid 456 gives
// {"-v", "x", "--post-update", "456"}; a bare --post-update as the last argument is simply
// dropped.
std::vector<std::string> restart_arguments(const std::vector<std::string>& own_args, pid_t pid) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < own_args.size(); ++i) {
    if (own_args[i] == "--post-update") {
      ++i;  // and its value
      continue;
    }
    // The prefix is tested on the argument's to_utf8_lossy form, while the argument itself is
    // copied unchanged.
    if (to_utf8_lossy(own_args[i]).starts_with("--post-update=")) continue;
    out.push_back(own_args[i]);
  }
  out.emplace_back("--post-update");
  out.push_back(std::to_string(pid));
  return out;
}

// At most 4096 bytes of output are kept. Success needs exit code 0 and trimmed output equal to
// kProductName, a space, then the version.
std::optional<std::string> verify_staged_program(const std::filesystem::path& program,
                                                 const std::string& version,
                                                 std::chrono::milliseconds deadline) {
  ProcessOptions options;
  options.timeout = deadline;
  options.output_cap = 4096;
  auto run = run_process_with({program.string(), "--version"}, options);
  if (!run) {
    // A timeout is told apart from other run failures, so its reason names the deadline in whole
    // seconds.
    if (run.error().kind == ProcessFailure::Kind::TimedOut) {
      return fmt::format("it did not answer --version within {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
    }
    return fmt::format("it cannot be run: {}", run.error().text);
  }
  const std::string want = fmt::format("{} {}", kProductName, version);
  const std::string_view said = trim_unicode_whitespace(run->out);
  if (run->exit_code == 0 && said == want) return std::nullopt;
  // At most 200 bytes of what the program said are quoted in the reason.
  std::string shown(said.substr(0, 200));
  return fmt::format("it answered --version with \"{}\" and {}, not \"{}\"", shown,
                     exit_status_text(*run), want);
}

// /proc/self/cmdline ends each argument with a NUL, so splitting on NUL rebuilds them, and an
// empty argument in the middle stays as an empty string. The first entry, the program name, is
// dropped; an unreadable file gives no arguments.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void post_update_watchdog(std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  log_info("the UI did not shut down after an update; exiting");
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit ends the process at once, without destructors or atexit handlers, and need not flush
  // stdio, so both streams are flushed first.
  std::_Exit(0);
}

bool is_placeholder_update_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos)
    url.remove_prefix(at + 1);
  if (!url.starts_with('[')) url = url.substr(0, url.find(':'));
  std::string host = to_lower_ascii(url);
  while (host.ends_with('.')) host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

asio::awaitable<void> run_update_task(std::shared_ptr<const UpdateHost> owned,
                                      UpdateTaskOptions o) {
  // The reference stays valid because `owned`, held in this coroutine's frame, keeps the host
  // alive for the whole task.
  const UpdateHost& host = *owned;
  // A name under .invalid never resolves, by rule: a build made with the
  // placeholder host has nowhere to look, so it never tries (and never
  // shows a failed check for it). Decided from the name here, so a build
  // given a real host checks without any other change.
  if (is_placeholder_update_url(o.manifest_url)) {
    log_info("auto-update is off: this build has no update host");
    co_await updates_off(host);
    co_return;
  }
  // Defaults are filled only after the placeholder test, which needs nothing but the URL.
  complete_defaults(o);
  if (auto reason = update_off_reason(o.program())) {
    log_info("auto-update is off: {}", *reason);
    co_await updates_off(host);
    co_return;
  }
  log_info("auto-update on: {} (first check in {}s, then every {} min)", o.manifest_url,
           whole_seconds(o.first_check), whole_minutes(o.interval));

  std::optional<std::string> staged;
  bool asked = false;
  std::chrono::milliseconds wait = o.first_check;
  // Runs until one check stages a version. Failures and up-to-date answers reach the tray only
  // when the tray asked, so timer checks stay silent there.
  while (!staged) {
    asked = co_await wait_for_update_trigger(host, wait) == UpdateTrigger::Tray;
    // Only the first wait uses first_check; every later wait, after either trigger, is the full
    // interval.
    wait = o.interval;
    if (asked) {
      log_info("update check requested from the tray");
      host.set_status(UpdateStatus{UpdateStatus::Kind::Checking, {}});
    }
    // A copy of the check is moved into spawn_blocking, so o.check remains usable for the next
    // round.
    auto check = o.check;
    auto result = co_await spawn_blocking(std::move(check));
    if (!result) {
      log_info("update check failed: {}", result.error());
      if (asked) host.set_status(UpdateStatus{UpdateStatus::Kind::Failed, {}});
    } else if (!*result) {
      if (asked) host.set_status(UpdateStatus{UpdateStatus::Kind::UpToDate, {}});
    } else {
      // A staged version is shown whoever triggered the check, and it ends the loop; `asked` keeps
      // how that last check was triggered.
      staged = (*result)->version;
      host.set_status(UpdateStatus::staged(*staged));
    }
  }

  // A tray-triggered staging restarts at once. Otherwise the restart waits until there is no phone
  // link, no open window and no pending paste, rechecking every idle_retry, and a tray request in
  // between forces it.
  if (asked) {
    log_info("version {} is staged; restarting as asked", *staged);
  } else {
    log_info("version {} is staged; waiting for an idle moment", *staged);
    for (;;) {
      const LinkState link = host.link();
      const auto windows = host.open_windows();
      const auto pastes = host.pending_pastes();
      if (link.kind != LinkState::Kind::Phone && windows == 0 && pastes == 0) break;
      log_info("deferring the post-update restart (link: {}, open windows: {}, pending pastes: {})",
               link.debug(), windows, pastes);
      if (co_await wait_for_update_trigger(host, o.idle_retry) == UpdateTrigger::Tray) {
        log_info("restart requested from the tray");
        break;
      }
    }
  }
  co_await restart(host, o, *staged);
}

}  // namespace qb
