// The self-update task: when to check, and the restart into a staged version.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/types.hpp"
#include "update/update_check.hpp"

namespace qb {

class App;

// What the update task needs from the rest of the program. App stands behind
// it in the running program (update_host_for); a test may put a fake in its
// place. Every call is pure virtual, so a host that leaves one out does not
// build; the calls act on the program behind the host, not on the host.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;

  // Shown by the tray's update item.
  virtual void set_status(UpdateStatus status) const = 0;
  // Returns at the tray's next request (one made while nobody waited is kept).
  virtual boost::asio::awaitable<void> requested() const = 0;
  // What keeps a staged version from restarting on its own: a phone's
  // session, an open window, a paste still waiting.
  virtual LinkState link() const = 0;
  virtual std::uint32_t open_windows() const = 0;
  virtual std::uint64_t pending_pastes() const = 0;
  // Quit, once the new version runs.
  virtual void post_ui(UiEvent event) const = 0;
};

// The host over the program's App.
std::shared_ptr<const UpdateHost> update_host_for(std::shared_ptr<App> app);

struct UpdateTaskOptions {
  std::chrono::milliseconds first_check{std::chrono::seconds(120)};
  std::chrono::milliseconds interval{std::chrono::seconds(900)};
  std::chrono::milliseconds idle_retry{std::chrono::seconds(30)};
  std::chrono::milliseconds paste_poll{std::chrono::seconds(1)};
  std::chrono::milliseconds watchdog{std::chrono::seconds(10)};
  std::string manifest_url = update_manifest_url();
  // One check; by default check_and_install_update on the blocking pool.
  std::function<UpdateCheckResult()> check;
  // This program's path; by default program_path().
  std::function<std::expected<std::filesystem::path, std::string>()> program;
  // Starts the new version; by default a detached child in a process group of
  // its own that inherits no descriptor of ours.
  std::function<std::expected<pid_t, std::string>(const std::vector<std::string>& argv)> start;
  // Whether the installed program answers --version with "quillBOARD {version}";
  // nothing when it does, else why not. By default it is run (verify_staged_program).
  std::function<std::optional<std::string>(const std::filesystem::path& program,
                                           const std::string& version)>
      verify;
  std::chrono::milliseconds verify_deadline{std::chrono::seconds(30)};
  // This process's arguments without the program name; by default /proc/self/cmdline.
  std::function<std::vector<std::string>()> own_args;
  // Called once the new version runs; by default starts post_update_watchdog.
  std::function<void()> after_restart;
};

// The options of a normal run. A test build (QB_TEST_HOOKS) may shorten the
// first wait through QB_TEST_UPDATE_FIRST_CHECK_MS and name another update
// host through QB_TEST_UPDATE_HOST.
UpdateTaskOptions default_update_task_options();

boost::asio::awaitable<void> run_update_task(
    std::shared_ptr<const UpdateHost> host,
    UpdateTaskOptions options = default_update_task_options());

enum class UpdateTrigger { Timer, Tray };

// Whichever comes first: `interval`, or a request from the tray.
boost::asio::awaitable<UpdateTrigger> wait_for_update_trigger(const UpdateHost& host,
                                                              std::chrono::milliseconds interval);

// Whether the manifest URL names a host under ".invalid", the placeholder of
// a build made without an update host.
bool is_placeholder_update_url(std::string_view url);

// Why this copy cannot replace itself, or nothing when it can.
std::optional<std::string> update_off_reason(
    const std::expected<std::filesystem::path, std::string>& program);

// The new process's arguments: ours without any --post-update (with its value)
// or --post-update=…, then "--post-update" and `pid`.
std::vector<std::string> restart_arguments(const std::vector<std::string>& own_args, pid_t pid);

// Runs `program --version` within `deadline`: nothing when it answers
// "quillBOARD {version}" and exits with 0, else what it did instead.
std::optional<std::string> verify_staged_program(const std::filesystem::path& program,
                                                 const std::string& version,
                                                 std::chrono::milliseconds deadline);

// This process's arguments after the program name.
std::vector<std::string> own_command_line();

// Sleeps `wait`, logs that the UI did not end the process, and exits with 0.
[[noreturn]] void post_update_watchdog(std::chrono::milliseconds wait);

}  // namespace qb
