// Staging beside the program, the install (a second name, then one atomic
// rename), and the clean-up at the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "support/temp_env.hpp"
#include "unit/update/update_fixtures.hpp"
#include "update/update_install.hpp"
#include "update/update_task.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;

TEST(UpdatePaths, NamesDerivedFromTheProgram) {
  EXPECT_EQ(program_path_from_link("/opt/qb/quillBOARD (deleted)"), fs::path("/opt/qb/quillBOARD"));
  EXPECT_EQ(program_path_from_link("/opt/qb/quillBOARD"), fs::path("/opt/qb/quillBOARD"));
  EXPECT_EQ(program_path_from_link("/x/\xff (deleted)"), fs::path("/x/\xff (deleted)"));
  EXPECT_EQ(program_path_from_link("a (deleted)"), fs::path("a"));

  EXPECT_EQ(previous_version_path("/opt/qb/quillBOARD"), fs::path("/opt/qb/quillBOARD.old"));
  EXPECT_EQ(update_dir_of("/opt/qb/quillBOARD"), fs::path("/opt/qb/update"));
  EXPECT_EQ(staged_file_path("/opt/qb/quillBOARD", "4.1.0-rc.1+b7"),
            fs::path("/opt/qb/update/quillBOARD-4.1.0-rc.1+b7"));

  // The running program's path is kept: the same value every time.
  auto first = program_path();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(program_path(), first);
}

TEST(UpdatePaths, VersionTextsUsableInAFileName) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"4.0.175", true},
      {"4.1.0-beta_2+build.7", true},
      {"", false},
      {".", false},
      {"..", false},
      {"4.0/../x", false},
      {"4.0 1", false},
      {"4.0\n", false},
      {std::string("4\0", 2), false},
      {"é", false},
      {std::string(64, '1'), true},
      {std::string(65, '1'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_usable_version_text(c.text), c.ok);
  }
}

class UpdateSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.path() / "quillBOARD";
    test::write_file(program_, "old program");
  }
  test::TempDir dir_;
  fs::path program_;
};

TEST_F(UpdateSwap, RenameFailuresAtEachStep) {
  struct Case {
    const char* name;
    // Which steps fail: the second name for the program, the move into place.
    bool fail_aside, fail_into_place;
    std::string error;       // empty: success
    std::string at_program;  // what the program path holds afterwards
    bool old_kept;           // the previous version is at .old
  };
  const std::string old_path = program_.string() + ".old";
  const Case cases[] = {
      {"no failure", false, false, "", "new program", true},
      {"cannot move aside", true, false, "cannot move the current binary aside: Permission denied",
       "old program", false},
      {"cannot move into place", false, true,
       "cannot move the new binary into place: Input/output error", "old program", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    test::write_file(program_, "old program");
    RenameFault fault = [&](const fs::path& from, const fs::path& to) -> std::optional<int> {
      if (from == program_ && c.fail_aside) return EACCES;
      if (to == program_ && c.fail_into_place) return EIO;
      return std::nullopt;
    };
    auto r = stage_and_swap(program_, "9.9.9", "new program", fault);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(test::read_file(program_), c.at_program);
    EXPECT_EQ(fs::exists(old_path), c.old_kept);
    if (c.old_kept) {
      EXPECT_EQ(test::read_file(old_path), "old program");
    }
  }
}

TEST_F(UpdateSwap, MissingProgramFileAndLeftovers) {
  // Nothing to move aside: the new file is put in place all the same.
  fs::remove(program_);
  ASSERT_TRUE(stage_and_swap(program_, "9.9.9", "new program").has_value());
  EXPECT_EQ(test::read_file(program_), "new program");
  EXPECT_FALSE(fs::exists(previous_version_path(program_)));

  // An older leftover .old is replaced by the current program.
  test::write_file(previous_version_path(program_), "ancient");
  ASSERT_TRUE(stage_and_swap(program_, "9.9.10", "newer program").has_value());
  EXPECT_EQ(test::read_file(previous_version_path(program_)), "new program");

  // A staged file left by a failed check is overwritten.
  test::write_file(staged_file_path(program_, "9.9.11"),
                   "half written garbage, longer than the rest");
  ASSERT_TRUE(stage_and_swap(program_, "9.9.11", "newest").has_value());
  EXPECT_EQ(test::read_file(program_), "newest");

  // A staging that a failed rename left behind, and the user's own files in
  // the folder beside it, two of them named like a staged build: only what
  // the staging wrote goes; the folder and the user's files stay, and are
  // named.
  const fs::path dir = update_dir_of(program_);
  const RenameFault no_rename = [](const fs::path&, const fs::path&) -> std::optional<int> {
    return EIO;
  };
  ASSERT_FALSE(stage_and_swap(program_, "9.9.12", "a staged build", no_rename).has_value());
  ASSERT_TRUE(fs::exists(staged_file_path(program_, "9.9.12")));
  const std::vector<std::string> users = {"notes.txt", "quillBOARD-backup.tar.gz",
                                          "quillBOARD-9.9.1"};
  for (const std::string& name : users) test::write_file(dir / name, "the user's own");
  auto messages = remove_update_leftovers_at(program_);
  // (The failed swap took its ".old" name away again.)
  EXPECT_EQ(messages.size(), users.size());
  for (const std::string& name : users) {
    EXPECT_NE(
        std::find(messages.begin(), messages.end(),
                  fmt::format("kept {} in {}: an update did not make it", name, dir.string())),
        messages.end())
        << name;
    EXPECT_EQ(test::read_file(dir / name), "the user's own") << name;
  }
  EXPECT_FALSE(fs::exists(staged_file_path(program_, "9.9.12")));
  EXPECT_EQ(test::read_file(program_), "newest");

  // Once only what staging wrote is there, the folder goes too.
  for (const std::string& name : users) fs::remove(dir / name);
  ASSERT_FALSE(stage_and_swap(program_, "9.9.13", "another", no_rename).has_value());
  EXPECT_TRUE(remove_update_leftovers_at(program_).empty());
  EXPECT_FALSE(fs::exists(dir));
}

// Whichever step of the install a kill -9 interrupts, the program path holds
// a program that starts: the installing process is a real child, stopped at
// each step in turn and killed there.
TEST_F(UpdateSwap, AKillAtEachInstallStepLeavesAProgramThatStarts) {
  const std::string old_program = "#!/bin/sh\necho old\n";
  const std::string new_program = "#!/bin/sh\necho new\n";
  struct Case {
    const char* step;
    std::vector<std::string> may_answer;
  };
  const Case cases[] = {
      {"staged", {"old\n"}},
      {"linked", {"old\n"}},
      {"replaced", {"new\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    test::write_file(program_, old_program);
    fs::permissions(program_, fs::perms::owner_all);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      (void)stage_and_swap(program_, "9.9.9", new_program, {}, [&](std::string_view step) {
        if (step != c.step) return;
        (void)!::write(fds[1], "s", 1);
        for (;;) ::pause();
      });
      ::_exit(3);
    }
    ::close(fds[1]);
    char got = 0;
    const ssize_t n = ::read(fds[0], &got, 1);
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(n, 1) << "the installing child never reached the step";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto run = run_process({program_.string()}, std::chrono::seconds(30));
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_THAT(c.may_answer, ::testing::Contains(run->out));
  }
}

// Needs a private mount namespace (see tests/unit/update/CMakeLists.txt):
// the program folder is bind-mounted read-only over itself, which stops root too.
class UpdateReadOnlyFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* outer = std::getenv("QB_OUTER_NS");
    std::error_code ec;
    const auto own = fs::read_symlink("/proc/self/ns/mnt", ec).string();
    if (outer == nullptr || ec || std::string(outer).find(own) != std::string::npos) {
      GTEST_SKIP() << "needs a private mount namespace (ctest update_read_only_folder)";
    }
    folder_ = dir_.path() / "bin";
    program_ = folder_ / "quillBOARD";
    fs::create_directories(folder_);
    test::write_file(program_, "installed");
  }
  void make_read_only() {
    ASSERT_EQ(::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted_ = true;
    ASSERT_EQ(::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);
  }
  void TearDown() override {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  test::TempDir dir_;
  fs::path folder_;
  fs::path program_;
  bool mounted_ = false;
};

TEST_F(UpdateReadOnlyFolder, UpdatesAreOffAndStagingFails) {
  EXPECT_EQ(update_off_reason(program_), std::nullopt);
  make_read_only();
  EXPECT_EQ(update_off_reason(program_),
            fmt::format("{} is not writable by this user, so this copy cannot replace itself; put "
                        "quillBOARD somewhere of your own, such as ~/.local/bin",
                        folder_.string()));

  auto r = stage_and_swap(program_, "9.9.9", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().starts_with(fmt::format("cannot create {}: ", update_dir_of(program_).string())))
      << r.error();
  EXPECT_EQ(test::read_file(program_), "installed");
}

TEST_F(UpdateReadOnlyFolder, AnUpdateFolderMadeBeforeIsNotWritableEither) {
  fs::create_directories(update_dir_of(program_));
  make_read_only();
  auto r = stage_and_swap(program_, "9.9.9", "new");
  ASSERT_FALSE(r.has_value());
  // Staging writes its record first, so the refusal names the record.
  EXPECT_TRUE(r.error().starts_with(
      fmt::format("cannot stage the update at {}: ",
                  (update_dir_of(program_) / ".quillBOARD-staging").string())))
      << r.error();
  EXPECT_EQ(test::read_file(program_), "installed");
  EXPECT_EQ(remove_update_leftovers_at(program_),
            std::vector<std::string>{fmt::format("could not clear {}: Read-only file system",
                                                 update_dir_of(program_).string())});
}

}  // namespace
}  // namespace qb
