#include "core/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "support/temp_env.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kGenerous = 20s;  // a limit for programs that end at once

// Polls `done` for up to 10 s; correctness does not depend on the speed.
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class ProcessTest : public testing::Test {
 protected:
  test::TempDir dir_;
};

struct ExitCase {
  std::vector<std::string> argv;
  int code;
};

class ProcessExitCode : public testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExitCode, IsReported) {
  auto r = run_process(GetParam().argv, kGenerous);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessExitCode,
                         testing::Values(ExitCase{{"true"}, 0}, ExitCase{{"false"}, 1},
                                         ExitCase{{"sh", "-c", "exit 7"}, 7},
                                         ExitCase{{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM}));

TEST_F(ProcessTest, CapturesStdoutAndStderrApart) {
  auto r = run_process({"sh", "-c", "echo out; echo err >&2; echo more"}, kGenerous);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "out\nmore\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST_F(ProcessTest, ArgumentsReachTheChildLiterally) {
  const std::vector<std::string> tricky = {"a b",  "'single'", "\"double\"", "$HOME", "x;y",
                                           "`id`", "*",        "",           "-n",    "\\n"};
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), tricky.begin(), tricky.end());
  auto r = run_process(argv, kGenerous);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::string expected;
  for (const auto& a : tricky) expected += "[" + a + "]\n";
  EXPECT_EQ(r->out, expected);
}

TEST_F(ProcessTest, LargeInputAndOutputDoNotDeadlock) {
  std::string input;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  auto r = run_process({"cat"}, kGenerous, input);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, input);
}

TEST_F(ProcessTest, ChildThatIgnoresItsInputDoesNotEndUs) {
  // Writing into a pipe nobody reads raises SIGPIPE; this process must live on.
  std::string input(4 * 1024 * 1024, 'x');
  auto r = run_process({"true"}, kGenerous, input);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(ProcessTest, TimeoutKillsAndReapsTheChild) {
  fs::path pid_file = dir_.path() / "pid";
  auto r = run_process({"sh", "-c", "echo $$ > \"$0\"; exec sleep 600", pid_file.string()}, 1500ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "timed out");
  // Killed and reaped, not a zombie: no child of this process is left. (On a
  // busy machine the shell may not have run far enough to write its pid.)
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::ifstream in(pid_file);
  if (pid_t pid = 0; in >> pid) {
    EXPECT_TRUE(process_gone(pid));
  }
}

TEST_F(ProcessTest, DoesNotWaitForGrandchildrenHoldingThePipes) {
  // The grandchild keeps the pipes open far longer than the limit: a wait for
  // the pipes to close would end in "timed out".
  auto r = run_process({"sh", "-c", "(exec sleep 600) & echo $!; echo done"}, kGenerous);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::istringstream out(r->out);
  pid_t grandchild = 0;
  std::string rest;
  ASSERT_TRUE(out >> grandchild) << r->out;
  ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(out >> rest);
  EXPECT_EQ(rest, "done");
}

TEST_F(ProcessTest, StartFailuresAreErrors) {
  auto missing = run_process({"qb-no-such-program-here"}, kGenerous);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("cannot start qb-no-such-program-here"), std::string::npos);
  EXPECT_FALSE(run_process({}, kGenerous).has_value());
  EXPECT_FALSE(spawn_detached({"/nonexistent/program"}).has_value());
}

TEST_F(ProcessTest, OutputBeyondTheCapIsReadAndDropped) {
  ProcessOptions options;
  options.timeout = kGenerous;
  options.output_cap = 1000;
  // 32 MiB on each stream: the child is never blocked on a full pipe and ends
  // with its own exit code, while each stream keeps only its first 1000 bytes.
  auto r = run_process_with({"sh", "-c",
                             "printf 'head'; head -c 33554432 /dev/zero; "
                             "printf 'err' >&2; head -c 33554432 /dev/zero >&2; exit 4"},
                            options);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out.starts_with("head"));
  EXPECT_EQ(r->err.size(), 1000u);
  EXPECT_TRUE(r->err.starts_with("err"));
}

TEST_F(ProcessTest, FailuresTellTheirKindAndStatusHasItsTextForm) {
  ProcessOptions options;
  options.timeout = kGenerous;
  auto missing = run_process_with({"qb-no-such-program-here"}, options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProcessFailure::Kind::Start);
  EXPECT_EQ(missing.error().system_error, "No such file or directory");
  EXPECT_EQ(missing.error().text,
            "cannot start qb-no-such-program-here: No such file or directory");

  options.timeout = 200ms;
  auto slow = run_process_with({"sleep", "30"}, options);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, ProcessFailure::Kind::TimedOut);

  options.timeout = kGenerous;
  auto exited = run_process_with({"sh", "-c", "exit 3"}, options);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exit_status_text(*exited), "exit status: 3");
  auto killed = run_process_with({"sh", "-c", "kill -KILL $$"}, options);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_EQ(exit_status_text(*killed), "signal: 9 (SIGKILL)");
}

TEST_F(ProcessTest, NoDescriptorOfOursLeaksIntoAChild) {
  // A descriptor without FD_CLOEXEC, at a number the child would not open
  // itself (ls reuses low numbers for its own directory handle).
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  ASSERT_EQ(::dup2(leaky.get(), 97), 97);
  UniqueFd high(97);
  ASSERT_EQ(::fcntl(high.get(), F_GETFD) & FD_CLOEXEC, 0);

  auto r = run_process({"ls", "/proc/self/fd"}, kGenerous);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::istringstream lines(r->out);
  std::vector<std::string> fds;
  for (std::string line; std::getline(lines, line);) fds.push_back(line);
  EXPECT_NE(std::find(fds.begin(), fds.end(), "0"), fds.end());
  EXPECT_NE(std::find(fds.begin(), fds.end(), "2"), fds.end());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "97"), fds.end()) << r->out;
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  auto r = run_process({"grep", "^SigIgn:", "/proc/self/status"}, kGenerous);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
  // SigIgn is a hexadecimal mask; SIGPIPE is bit 13 - 1.
  unsigned long long mask = std::stoull(r->out.substr(r->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST_F(ProcessTest, DetachedChildRunsAndIsReaped) {
  fs::path marker = dir_.path() / "ran";
  auto pid = spawn_detached({"sh", "-c", "echo ok > \"$0\"", marker.string()});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_TRUE(eventually([&] { return fs::exists(marker) && fs::file_size(marker) == 3; }));
  // A zombie still answers kill(pid, 0); a reaped child does not.
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
}

TEST_F(ProcessTest, DetachedChildCanLeadAGroupOfItsOwn) {
  // Field 5 of /proc/PID/stat is the process group; the pid is written too.
  const std::string script = "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > \"$0\"";
  for (bool own_group : {false, true}) {
    SCOPED_TRACE(own_group);
    fs::path out = dir_.path() / (own_group ? "own" : "ours");
    auto pid = spawn_detached({"sh", "-c", script, out.string()},
                              SpawnOptions{.new_process_group = own_group});
    ASSERT_TRUE(pid.has_value()) << pid.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) > 2; }));
    std::istringstream in(test::read_file(out));
    long child = 0, group = 0;
    in >> child >> group;
    EXPECT_EQ(child, *pid);
    EXPECT_EQ(group, own_group ? static_cast<long>(*pid) : static_cast<long>(::getpgrp()));
  }
}

TEST(Fd, SetCloexecAndUniqueFdOwnership) {
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);
  set_cloexec(raw);
  EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);

  UniqueFd a(raw);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  b.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace qb
